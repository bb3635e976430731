#include "vistrel/dossiers.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "vistrel/commun/texte.hpp"
#include "vistrel/macos.hpp"

namespace vistrel::dossiers {

namespace fs = std::filesystem;

namespace {

Json refus(std::string raison) { return Json{{"ok", false}, {"raison", std::move(raison)}}; }

// The plain sentence of the system for that error, else the prefix and the system's text.
std::string raison_de(int erreur, const std::string& prefixe) {
    if (auto phrase = macos::explication_fichiers(std::make_exception_ptr(std::system_error(erreur, std::generic_category())))) {
        return *phrase;
    }
    return prefixe + " (" + std::strerror(erreur) + ")";
}

std::string sonde() {
    static const char* hex = "0123456789abcdef";
    std::random_device rd;
    std::string nom = ".tessarine-essai-";
    for (int i = 0; i < 12; ++i) nom += hex[rd() % 16];
    return nom;
}

fs::path maison() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* p = ::getpwuid(::getuid()); p && p->pw_dir) return p->pw_dir;
    return {};
}

std::vector<std::string> composants(const fs::path& p) {
    std::vector<std::string> r;
    for (const auto& c : p.lexically_normal()) {
        if (!c.empty()) r.push_back(c.string());
    }
    return r;
}

// Absolute, links followed where the path exists.
fs::path resolu(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// The probe: created exclusively, 16 bytes, closed, deleted; the error number of the step that
// failed, 0 when all went through. A probe that stays is deleted once more.
int essayer(const fs::path& essai) {
    const int fd = ::open(essai.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;  // nothing of ours to delete
    static const char octets[] = "Tessarine Studio";
    int erreur = ::write(fd, octets, 16) == 16 ? 0 : errno;
    if (::close(fd) != 0 && erreur == 0) erreur = errno;
    if (::unlink(essai.c_str()) != 0 && erreur == 0) erreur = errno;
    if (erreur != 0) ::unlink(essai.c_str());
    return erreur;
}

}  // namespace

bool _sous(const fs::path& chemin, const fs::path& racine) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(fs::absolute(racine, ec), ec);
    if (ec) return false;
    const auto c = composants(chemin), cr = composants(r);
    if (cr.size() > c.size()) return false;
    for (std::size_t i = 0; i < cr.size(); ++i) {
        if (c[i] != cr[i]) return false;
    }
    return true;
}

std::optional<std::string> service_synchronise(const fs::path& chemin, const std::optional<fs::path>& home,
                                               const std::optional<std::map<std::string, std::string>>& env) {
    const fs::path h = home ? *home : maison();
    const fs::path p = resolu(chemin);
    const fs::path bibliotheque = h / "Library";
    if (_sous(p, bibliotheque / "Mobile Documents")) return "iCloud Drive";
    if (_sous(p, bibliotheque / "CloudStorage")) return "un stockage en ligne (OneDrive, Google Drive, Dropbox…)";
    for (const char* nom : {"Desktop", "Documents"}) {
        std::error_code ec;
        if (fs::is_directory(bibliotheque / "Mobile Documents" / "com~apple~CloudDocs" / nom, ec) && _sous(p, h / nom)) {
            return "iCloud (Bureau et Documents)";
        }
    }
    for (const char* variable : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        std::string valeur;
        if (env) {
            if (auto it = env->find(variable); it != env->end()) valeur = it->second;
        } else if (const char* v = std::getenv(variable)) {
            valeur = v;
        }
        if (!valeur.empty() && _sous(p, valeur)) return "OneDrive";
    }
    std::vector<std::string> bas;
    for (const auto& c : composants(p)) bas.push_back(minuscules(c));
    const auto contient = [&bas](const char* nom) {
        for (const auto& c : bas) {
            if (c == nom) return true;
        }
        return false;
    };
    if (contient("dropbox")) return "Dropbox";
    if (contient("google drive") || contient("my drive")) return "Google Drive";
    return std::nullopt;
}

Json verifier(const std::string& dossier) {
    std::string t = dossier;
    if (t.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return refus("dossier invalide");
    if (t[0] == '~' && (t.size() == 1 || t[1] == '/')) {
        const fs::path h = maison();
        if (h.empty()) return refus("dossier invalide");
        t = h.string() + t.substr(1);
    }
    const fs::path p(t);
    if (!p.is_absolute()) return refus("dossier invalide");
    std::error_code ec;
    const bool existe = fs::is_directory(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return refus(raison_de(ec.value(), "dossier illisible"));
    }
    if (!existe) return refus("dossier introuvable");
    if (const int erreur = essayer(p / sonde())) return refus(raison_de(erreur, "écriture impossible dans ce dossier"));
    Json r = {{"ok", true}};
    if (const auto service = service_synchronise(p)) {
        r["avertissement"] = "Ce dossier est synchronisé par " + *service +
                             " : l'enregistrement (plusieurs Go) serait envoyé en ligne PENDANT le direct, qui peut "
                             "alors saccader. Préférez un dossier local, par exemple Vidéos.";
    }
    return r;
}

}  // namespace vistrel::dossiers
