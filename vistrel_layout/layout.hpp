#pragma once
// Where the engine's files lie: install folder, data folder, shipped models, old media paths.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vistrel_layout {

namespace fs = std::filesystem;

inline constexpr const char* APP_FOLDER = "Tessarine Studio";
// Per-user data folder below the home folder (macOS form; Linux uses DONNEES_LINUX).
extern const fs::path MAC_DATA_DIR;
extern const fs::path DONNEES_LINUX;
extern const std::vector<std::string> TECHNICAL_NAMES;
extern const std::vector<std::string> LEGACY_FOLDERS;

// The folder holding the engine's code (the shared library, or the program it is linked
// into), absolute with links resolved.
const fs::path& ROOT();

bool source_layout(const fs::path& root = ROOT());
fs::path repository(const fs::path& root = ROOT());
fs::path data_dir(const fs::path& root = ROOT());
fs::path filesystem_path(const std::string& value, std::optional<bool> windows = std::nullopt);
// true when something accepts a TCP connection on 127.0.0.1:port within 0.3 s.
bool app_running(int port = 8137);
std::string resource_path(const std::string& value, const fs::path& root = ROOT());
// The same search for a folder (a face pack, for one).
std::string resource_dir(const std::string& value, const fs::path& root = ROOT());
// Throws vistrel::ErreurFichierIntrouvable with the operator's sentence.
std::string bundled_model(const std::string& value);
// The weights file of a shipped model exported for the engine: a name ending in ".pt" is looked
// up as the same stem with ".torchscript", then ".onnx", each through bundled_model; any other
// name as it is. Nothing found: ErreurFichierIntrouvable naming every form looked for (in an
// install, with bundled_model's sentence).
std::string bundled_export(const std::string& value);
std::map<std::string, std::string> bundled_face_root(const std::string& model);

}  // namespace vistrel_layout
