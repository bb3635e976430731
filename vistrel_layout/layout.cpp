/*
 * Resolves where the engine's files lie, starting from the folder of the loaded binary. ROOT feeds
 * source_layout, which tells a checkout from an install; repository, data_dir and the resource
 * search branch on that answer. The bundled_* lookups follow VISTREL_BUNDLED_MODELS instead when
 * it is set, and then refuse what does not resolve inside that folder. The environment is read
 * again at each call, whereas ROOT is computed once and kept.
 */
#include "vistrel_layout/layout.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel_layout {

const fs::path MAC_DATA_DIR = fs::path("Library") / "Application Support" / APP_FOLDER / "data";
const fs::path DONNEES_LINUX = fs::path(".local") / "share" / APP_FOLDER / "data";
const std::vector<std::string> TECHNICAL_NAMES = {
    ".git", ".github", ".gitignore", ".gitattributes", ".dockerignore", ".claude", ".agents",
    ".vscode", ".idea", ".codex_tmp", ".venv", ".vistrel-setup.lock", "logiciel"};
const std::vector<std::string> LEGACY_FOLDERS = {"electron", "vistrel", "tools", "ui", "assets",
                                                 "__pycache__", "interne", "livraison-client"};

namespace {

std::string env(const char* nom) {
    const char* v = std::getenv(nom);
    return v ? std::string(v) : std::string();
}

fs::path dossier_maison() {
    std::string h = env("HOME");
    return h.empty() ? fs::path("/") : fs::path(h);
}

bool fichier_regulier(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether `p` lies under `base` (both already absolute and normalised).
bool sous(const fs::path& p, const fs::path& base) {
    // The relative form starts with ".." when p lies outside: from /a/b, /a/c gives "../c". p
    // equal to base gives "." and counts as under it.
    auto rel = p.lexically_relative(base);
    if (rel.empty()) return false;
    auto premier = *rel.begin();
    return premier != "..";
}

// Links are resolved in the part of the path that exists and the rest is only normalised, so a
// missing file still gets a comparable path.
fs::path resolu(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(fs::absolute(p), ec);
    return ec ? fs::absolute(p).lexically_normal() : r;
}

// Does nothing; its address lies in this binary, which lets dladdr name the file that holds it.
void marqueur_racine() {}

}  // namespace

const fs::path& ROOT() {
    static const fs::path racine = [] {
        Dl_info info{};
        // A relative name from dladdr is resolved against the working directory of the first call.
        // If this fails, the program's own path is tried, then the current folder.
        if (dladdr(reinterpret_cast<void*>(&marqueur_racine), &info) && info.dli_fname && info.dli_fname[0]) {
            std::error_code ec;
            auto p = fs::canonical(fs::path(info.dli_fname), ec);
            if (!ec) return p.parent_path();
        }
        std::error_code ec;
        auto p = fs::canonical("/proc/self/exe", ec);
        return ec ? fs::current_path() : p.parent_path();
    }();
    return racine;
}

bool source_layout(const fs::path& root) {
    // Names only, the disk is not consulted. A trailing slash makes filename() empty, so such a
    // root is not recognised.
    return root.filename() == "Fichiers" && root.parent_path().filename() == APP_FOLDER;
}

fs::path repository(const fs::path& root) {
    // In a checkout, /x/Tessarine Studio/Fichiers gives /x, two levels up; any other root gives
    // its parent.
    return source_layout(root) ? root.parent_path().parent_path() : root.parent_path();
}

fs::path data_dir(const fs::path& root) {
    // The variable wins over the layout and is used as given, neither made absolute nor checked.
    std::string v = env("VISTREL_DATA_DIR");
    if (!v.empty()) return fs::path(v);
    if (source_layout(root)) return root / "donnees";
    return dossier_maison() / DONNEES_LINUX;
}

fs::path filesystem_path(const std::string& value, std::optional<bool> windows) {
    // Unset means false here: the value comes back untouched unless the caller asks for the
    // Windows form.
    if (!windows.value_or(false)) return fs::path(value);
    // Windows absolute form, computed textually (this host is not Windows).
    std::string s = value;
    for (auto& c : s)
        if (c == '/') c = '\\';
    // Already in extended form: only the slashes were converted, its "." and ".." stay.
    if (s.rfind("\\\\?\\", 0) == 0) return fs::path(s);
    std::string prefixe;
    std::string reste;
    if (s.rfind("\\\\", 0) == 0) {
        prefixe = "\\\\?\\UNC\\";
        reste = s.substr(2);
    } else {
        prefixe = "\\\\?\\";
        reste = s;
    }
    // Normalise "." and ".." components and doubled separators.
    std::vector<std::string> parties;
    std::string tete;
    std::size_t debut = 0;
    // A prefix of 4 characters is the non-UNC one, where a drive may lead. "C:/a/./b/../c" keeps
    // "C:" apart, collects a and c, and gives "\\?\C:\a\c"; "//srv/part/x" gives
    // "\\?\UNC\srv\part\x".
    if (prefixe.size() == 4 && reste.size() >= 2 && reste[1] == ':') {
        tete = reste.substr(0, 2);
        debut = 2;
    }
    std::string morceau;
    for (std::size_t i = debut; i <= reste.size(); ++i) {
        // The loop runs one step past the end so that the last component is stored too.
        if (i == reste.size() || reste[i] == '\\') {
            if (morceau == "..") {
                // With nothing left to remove, ".." is dropped and cannot eat into the drive or
                // the prefix.
                if (!parties.empty()) parties.pop_back();
            } else if (!morceau.empty() && morceau != ".") {
                parties.push_back(morceau);
            }
            morceau.clear();
        } else {
            morceau += reste[i];
        }
    }
    std::string r = prefixe + tete;
    for (std::size_t i = 0; i < parties.size(); ++i) {
        if (i > 0 || !tete.empty()) r += '\\';
        r += parties[i];
    }
    return fs::path(r);
}

bool app_running(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Writable only means the attempt has ended, refused connections included; SO_ERROR tells
        // which. A timeout or an interrupted poll counts as not running.
        if (::poll(&p, 1, 300) == 1) {
            int err = 0;
            socklen_t l = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

namespace {

// The places where a shipped resource may lie, in order; `convient` says what is looked for.
std::string chercher_ressource(const std::string& value, const fs::path& root, bool (*convient)(const fs::path&)) {
    fs::path p(value);
    // A value that fits as it stands is returned first, a relative one being tried from the
    // working directory.
    if (convient(p)) return value;
    if (!source_layout(root)) return value;
    fs::path repo = repository(root);
    fs::path rel = p;
    if (p.is_absolute()) {
        // An absolute path outside the repository is not ours to relocate.
        if (!sous(p.lexically_normal(), repo.lexically_normal())) return value;
        rel = p.lexically_normal().lexically_relative(repo.lexically_normal());
        // An old absolute path loses its "logiciel" step: <repo>/logiciel/models/a.pt becomes
        // models/a.pt, which is then tried below root first.
        if (!rel.empty() && *rel.begin() == "logiciel") {
            fs::path sans;
            bool premier = true;
            for (auto& c : rel) {
                if (premier) {
                    premier = false;
                    continue;
                }
                sans /= c;
            }
            rel = sans;
        }
    }
    std::vector<fs::path> candidats{root / rel};
    // User media may lie in a data folder set elsewhere, so it is tried right after root and
    // before the two older places.
    if (!rel.empty()) {
        auto tete = *rel.begin();
        if (tete == "captures" || tete == "projects") candidats.push_back(data_dir(root) / rel);
    }
    candidats.push_back(repo / "logiciel" / rel);
    candidats.push_back(repo / rel);
    for (auto& c : candidats)
        if (convient(c)) return c.string();
    // Nothing fits: the input comes back unchanged, so a returned path is no proof that the file
    // exists.
    return value;
}

bool est_dossier(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::string resource_path(const std::string& value, const fs::path& root) {
    return chercher_ressource(value, root, fichier_regulier);
}

std::string resource_dir(const std::string& value, const fs::path& root) {
    return chercher_ressource(value, root, est_dossier);
}

std::string bundled_model(const std::string& value) {
    std::string dossier = env("VISTREL_BUNDLED_MODELS");
    // Without an install folder this falls back to the search, which does not report a missing
    // file.
    if (dossier.empty()) return resource_path(value);
    fs::path models = resolu(dossier);
    // Only the file name is kept, so folders in the value play no part in an install.
    std::string nom = fs::path(value).filename().string();
    fs::path candidat = resolu(models / nom);
    // Checked after links are resolved: a link in the models folder that leads out of it is
    // treated as missing.
    if (!sous(candidat, models) || !fichier_regulier(candidat)) {
        throw vistrel::ErreurFichierIntrouvable("Modèle manquant dans l’installation : " + nom +
                                                ". Réinstallez le logiciel fourni par le vendeur.");
    }
    return candidat.string();
}

std::string bundled_export(const std::string& value) {
    fs::path p(value);
    std::vector<std::string> formes;
    if (p.extension() == ".pt") {
        for (const char* ext : {".torchscript", ".onnx"}) formes.push_back(fs::path(p).replace_extension(ext).string());
    } else {
        formes.push_back(value);
    }
    const bool installe = !env("VISTREL_BUNDLED_MODELS").empty();
    std::string cherches;
    for (const auto& forme : formes) {
        if (installe) {
            try {
                // A missing form is no failure yet: the catch lets the loop record its name and
                // try the next one, so .torchscript wins over .onnx when both exist.
                return bundled_model(forme);
            } catch (const vistrel::ErreurFichierIntrouvable&) {
            }
        } else {
            std::string chemin = resource_path(forme);
            // Tested again because resource_path returns its input when it finds nothing.
            if (fichier_regulier(chemin)) return chemin;
        }
        const std::string nom = installe ? fs::path(forme).filename().string() : forme;
        cherches += (cherches.empty() ? "" : " ou ") + nom;
    }
    if (installe) {
        throw vistrel::ErreurFichierIntrouvable("Modèle manquant dans l’installation : " + cherches +
                                                ". Réinstallez le logiciel fourni par le vendeur.");
    }
    throw vistrel::ErreurFichierIntrouvable("Modèle introuvable : " + cherches +
                                            (formes.size() > 1 ? " (pour " + value + ")" : std::string()));
}

std::map<std::string, std::string> bundled_face_root(const std::string& model) {
    std::string dossier = env("VISTREL_BUNDLED_MODELS");
    if (dossier.empty()) return {};
    fs::path face_root = resolu(dossier) / "insightface";
    fs::path pack = resolu(face_root / "models" / model);
    int onnx = 0;
    // A model name whose folder resolves outside face_root is not listed, and is refused below
    // like a pack with fewer than two .onnx files.
    if (sous(pack, face_root)) {
        std::error_code ec;
        for (fs::directory_iterator it(pack, ec), fin; !ec && it != fin; it.increment(ec)) {
            if (it->path().extension() == ".onnx") ++onnx;
        }
    }
    if (!sous(pack, face_root) || onnx < 2) {
        throw vistrel::ErreurFichierIntrouvable("Modèles de visage absents de l’installation : " + model);
    }
    return {{"root", face_root.string()}};
}

}  // namespace vistrel_layout
