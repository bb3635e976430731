#pragma once
// The engine's entry: command line, logging, configuration, application, exit codes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel {
class VistrelApp;
}

namespace vistrel_main {

inline constexpr int DESCRIPTEURS_VISES = 4096;

// The logs folder, fixed from the data folder the first time it is asked (at load).
const std::filesystem::path& LOG_DIR();

struct Arguments {
    std::string config = "config.yaml";
    bool dry_run = false;
    std::optional<std::string> video;
    bool no_display = false;
    bool no_server = false;
    std::optional<long long> port;
    std::optional<std::string> host;
    std::optional<std::string> tracker;
    bool verbose = false;
};

// Thrown by parse_args for -h (code 0, text for standard output) and for a malformed command
// line (code 2, usage and error line for standard error).
struct FinArguments {
    int code;
    std::string texte;
};

Arguments parse_args(const std::vector<std::string>& arguments, const std::string& programme = "TessarineEngine");

// Applies the command-line overrides to the configuration, in place.
void appliquer_arguments(vistrel::Json& cfg, const Arguments& a);

// Raises the soft open-file limit toward DESCRIPTEURS_VISES; never throws.
void _relever_descripteurs();
struct Limites {
    unsigned long long souple, dure;  // RLIM_INFINITY for unlimited
};
// The limits to set, or nothing when the soft limit stays.
std::optional<Limites> limites_visees(Limites actuelles);

// What tests may change in the entry; the engine itself uses the defaults.
struct Reglages {
    std::function<std::shared_ptr<vistrel::VistrelApp>(vistrel::Json)> fabrique;
    std::function<void(int)> sortie;
};

// Runs the whole engine; returns 0, 1 or 2. A second stop signal leaves with DemandeSortie.
int main(const std::vector<std::string>& arguments, const Reglages& reglages = {});

// The library's C entry calls this: main() plus the outermost error hook and the log flush.
int entree(int argc, char** argv, const Reglages& reglages = {});

}  // namespace vistrel_main
