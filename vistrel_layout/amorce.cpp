/*
 * Gates the start of a source checkout: the host check runs first, then the tidy-up of the old
 * layout, so an unsuitable Mac is refused before a file moves. Both report a refusal by throwing;
 * demarrage_depuis_les_sources turns it into one printed line and the code 2, while an empty
 * result means the start goes on.
 */
#include "vistrel_layout/amorce.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>

#include "vistrel/macos.hpp"
#include "vistrel_layout/rangement.hpp"

namespace vistrel_layout {

namespace {

// Compared component by component: {13, 6} is below {14}, while {14} and {14, 1} pass.
const std::vector<int> MACOS_MIN = {14};

std::string machine() {
    utsname u{};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

}  // namespace

void status(const std::string& message) {
    std::fputs((PREFIX + message + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void verifier_interpreteur(const QuestionsMac& q) {
    bool rosetta = false;
    std::optional<std::vector<int>> version;
    try {
        rosetta = q.sous_rosetta ? q.sous_rosetta() : vistrel::macos::sous_rosetta();
        version = q.version_macos ? q.version_macos() : vistrel::macos::version_macos();
    } catch (const std::exception&) {
        // rosetta may already be true when the version query is the one that throws, so both are
        // reset.
        rosetta = false;
        version.reset();
    }
    if (rosetta) {
        const std::string arch = q.architecture ? q.architecture() : machine();
        throw SetupError("Ce moteur est une version Intel (" + arch +
                         ") qui tourne sous Rosetta. Installez un moteur construit pour puce Apple (arm64, ou « brew "
                         "install cmake ninja » depuis /opt/homebrew), puis relancez.");
    }
    if (version && *version < MACOS_MIN) {
        std::string texte;
        for (std::size_t i = 0; i < version->size(); ++i) texte += (i ? "." : "") + std::to_string((*version)[i]);
        throw SetupError("macOS 14 Sonoma ou plus récent requis (trouvé " + texte +
                         "). Mettez à jour macOS, puis relancez.");
    }
}

std::optional<int> demarrage_depuis_les_sources(const fs::path& root) {
    if (!source_layout(root)) return std::nullopt;
    // Other exception types pass through to the caller; SetupError is caught here as an
    // ErreurExecution.
    try {
        verifier_interpreteur();
        migrate(root);
    } catch (const vistrel::ErreurExecution& e) {
        status(std::string("ERROR : ") + e.what());
        return 2;
    } catch (const vistrel::ErreurOS& e) {
        status(std::string("ERROR : ") + e.what());
        return 2;
    } catch (const std::filesystem::filesystem_error& e) {
        status(std::string("ERROR : ") + e.what());
        return 2;
    }
    return std::nullopt;
}

}  // namespace vistrel_layout
