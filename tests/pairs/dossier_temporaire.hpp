#pragma once
// A folder of the test's own under /tmp, removed with everything in it at the end.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace essai {

struct DossierTemporaire {
    std::filesystem::path chemin;
    DossierTemporaire() {
        char modele[] = "/tmp/vistrel-essai-XXXXXX";
        if (!::mkdtemp(modele)) throw std::runtime_error("dossier temporaire");
        chemin = modele;
    }
    ~DossierTemporaire() {
        std::error_code ec;
        std::filesystem::remove_all(chemin, ec);
    }
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;
    std::string operator/(const std::string& nom) const { return (chemin / nom).string(); }
};

}  // namespace essai
