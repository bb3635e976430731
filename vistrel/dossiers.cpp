#include "vistrel/dossiers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace vistrel::dossiers {

namespace fs = std::filesystem;

namespace {

Json refus(std::string raison) { return Json{{"ok", false}, {"raison", std::move(raison)}}; }

std::string sonde() {
    static const char* hex = "0123456789abcdef";
    std::random_device rd;
    std::string nom = ".tessarine-essai-";
    for (int i = 0; i < 12; ++i) nom += hex[rd() % 16];
    return nom;
}

}  // namespace

Json verifier(const std::string& dossier) {
    std::string t = dossier;
    auto d = t.find_first_not_of(" \t\r\n");
    if (d == std::string::npos) return refus("dossier invalide");
    if (t[0] == '~' && (t.size() == 1 || t[1] == '/')) {
        const char* maison = std::getenv("HOME");
        if (!maison || !*maison) return refus("dossier invalide");
        t = std::string(maison) + t.substr(1);
    }
    fs::path p(t);
    if (!p.is_absolute()) return refus("dossier invalide");
    std::error_code ec;
    bool existe = fs::is_directory(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return refus("dossier illisible (" + ec.message() + ")");
    if (!existe) return refus("dossier introuvable");
    const fs::path essai = p / sonde();
    int fd = ::open(essai.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return refus(std::string("écriture impossible dans ce dossier (") + std::strerror(errno) + ")");
    static const char octets[] = "Tessarine Studio";
    bool ecrit = ::write(fd, octets, 16) == 16;
    int erreur = ecrit ? 0 : errno;
    if (::close(fd) != 0 && ecrit) {
        ecrit = false;
        erreur = errno;
    }
    fs::remove(essai, ec);
    if (!ecrit) return refus(std::string("écriture impossible dans ce dossier (") + std::strerror(erreur) + ")");
    if (ec) return refus("écriture impossible dans ce dossier (" + ec.message() + ")");
    return Json{{"ok", true}};
}

}  // namespace vistrel::dossiers
