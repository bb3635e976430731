#include "vistrel/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::store {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.store"); }

std::mutex& verrou_crochet() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::shared_ptr<const Crochet>& crochet_courant() {
    static auto* c = new std::shared_ptr<const Crochet>;
    return *c;
}

std::string partie_aleatoire() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 8; ++i) s += alphabet[gen() % (sizeof alphabet - 1)];
    return s;
}

// Every byte, or the errno of the failure.
void ecrire_tout(int fd, const std::string& texte, const std::string& chemin) {
    std::size_t fait = 0;
    while (fait < texte.size()) {
        ssize_t n = ::write(fd, texte.data() + fait, texte.size() - fait);
        if (n < 0) {
            if (errno == EINTR) continue;
            lever_errno(errno, chemin);
        }
        fait += static_cast<std::size_t>(n);
    }
}

void synchroniser_dossier(const fs::path& dossier) {
    int fd = ::open(dossier.empty() ? "." : dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path data_dir() { return vistrel_layout::data_dir(); }

void dossier_prive(const fs::path& dossier) {
    fs::path courant;
    for (const auto& morceau : dossier) {
        courant /= morceau;
        if (::mkdir(courant.c_str(), 0700) != 0 && errno != EEXIST) lever_errno(errno, courant.string());
    }
    struct stat st{};
    if (::stat(dossier.c_str(), &st) != 0) lever_errno(errno, dossier.string());
    if (!S_ISDIR(st.st_mode)) lever_errno(ENOTDIR, dossier.string());
    if (st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX) && (st.st_mode & 07777) != 0700) {
        ::chmod(dossier.c_str(), 0700);
    }
}

std::string lire_octets(const fs::path& chemin) {
    int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) lever_errno(errno, chemin.string());
    std::string contenu;
    char tampon[65536];
    for (;;) {
        ssize_t n = ::read(fd, tampon, sizeof tampon);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            lever_errno(e, chemin.string());
        }
        if (n == 0) break;
        contenu.append(tampon, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contenu;
}

void signaler_echec(Crochet crochet) {
    std::lock_guard l(verrou_crochet());
    crochet_courant() = crochet ? std::make_shared<const Crochet>(std::move(crochet)) : nullptr;
}

void appeler_crochet(const std::string& texte) {
    std::shared_ptr<const Crochet> c;
    {
        std::lock_guard l(verrou_crochet());
        c = crochet_courant();
    }
    if (!c) return;
    try {
        (*c)(texte);
    } catch (...) {
        // A failing hook changes nothing for the caller.
    }
}

void _echec(const std::string& quoi, const std::string& erreur) {
    log().error("Enregistrement %s impossible : %s", quoi, erreur);
    appeler_crochet("Enregistrement " + quoi + " impossible : " + tronquer(erreur, 160));
}

bool _ecrire_json(const fs::path& path, const Json& donnees, const std::string& quoi, bool remplacer) {
    const fs::path dossier = path.parent_path();
    fs::path tmp;
    int fd = -1;
    for (int essai = 0; essai < 100; ++essai) {
        tmp = (dossier.empty() ? fs::path(".") : dossier) / (path.filename().string() + "." + partie_aleatoire() + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        _echec(quoi, message_erreur(erreur_errno(errno, tmp.string())));
        return false;
    }
    try {
        std::string texte = ecrire_json(donnees, FormeJson::fichier);
        ecrire_tout(fd, texte, tmp.string());
        // Forced to the disk before the rename, so a power cut never leaves an empty target.
        if (::fsync(fd) != 0) lever_errno(errno, tmp.string());
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) lever_errno(errno, tmp.string());
        if (remplacer) {
            if (::rename(tmp.c_str(), path.c_str()) != 0) lever_errno(errno, path.string());
        } else {
            if (::link(tmp.c_str(), path.c_str()) != 0) lever_errno(errno, path.string());
            ::unlink(tmp.c_str());
        }
        synchroniser_dossier(dossier);
        return true;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        _echec(quoi, e.what());
        ::unlink(tmp.c_str());
        return false;
    }
}

fs::path nom_de_cote(const fs::path& chemin, int rang) {
    fs::path p = chemin;
    p += ".corrompu";
    if (rang > 1) p += "." + std::to_string(rang);
    return p;
}

fs::path mettre_de_cote(const fs::path& chemin) {
    for (int rang = 1; rang < 10000; ++rang) {
        const fs::path cible = nom_de_cote(chemin, rang);
        if (::renameat2(AT_FDCWD, chemin.c_str(), AT_FDCWD, cible.c_str(), RENAME_NOREPLACE) == 0) {
            synchroniser_dossier(chemin.parent_path());
            return cible;
        }
        int e = errno;
        if (e == EEXIST) continue;
        if (e != EINVAL && e != ENOSYS) lever_errno(e, chemin.string());
        // A file system without the no-replace rename: a link never replaces either; a
        // folder cannot be linked, so test the name first.
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(chemin, ec))) {
            if (fs::exists(fs::symlink_status(cible, ec))) continue;
            if (::rename(chemin.c_str(), cible.c_str()) != 0) lever_errno(errno, chemin.string());
        } else {
            if (::link(chemin.c_str(), cible.c_str()) != 0) {
                if (errno == EEXIST) continue;
                lever_errno(errno, chemin.string());
            }
            ::unlink(chemin.c_str());
        }
        synchroniser_dossier(chemin.parent_path());
        return cible;
    }
    lever_errno(EEXIST, nom_de_cote(chemin, 1).string());
}

std::optional<Json> _lire_json(const fs::path& path, const std::string& quoi) {
    std::error_code ec;
    auto statut = fs::symlink_status(path, ec);
    if (ec || !fs::exists(statut)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            lever_errno(ec.value(), path.string());
        return std::nullopt;
    }
    std::string erreur;
    try {
        Json v = lire_json(lire_octets(path));
        if (v.is_null()) return std::nullopt;
        return v;
    } catch (const std::exception& e) {
        erreur = e.what();
    }
    std::string message;
    try {
        fs::path mis_de_cote = mettre_de_cote(path);
        message = quoi + " illisible (" + tronquer(erreur, 80) + ") — fichier mis de côté dans " +
                  mis_de_cote.filename().string() + ", on repart à vide";
    } catch (const std::exception&) {
        message = quoi + " illisible (" + tronquer(erreur, 80) + ")";
    }
    log().warning("%s", message);
    appeler_crochet(message);
    return std::nullopt;
}

std::string url_sans_identifiants(std::string_view texte) {
    static const Regex identifiants(R"(\b([a-z][a-z0-9+.\-]*://)[^/\s?#]*@)", Regex::SANS_CASSE);
    static const Regex secrets(R"(([?&](?:password|passwd|pass|pwd|user|username|usr|token|key)=)[^&#\s]*)",
                               Regex::SANS_CASSE);
    // Invalid bytes would stop the patterns: read them as replacement characters first.
    std::string propre = utf8_valide(texte) ? std::string(texte) : decoder_remplacement(texte);
    return secrets.remplacer(identifiants.remplacer(propre, "$1"), "$1***");
}

std::string url_sans_identifiants_valeur(const Json& valeur) {
    if (valeur.is_null()) return "";
    if (valeur.is_string()) return url_sans_identifiants(valeur.get_ref<const std::string&>());
    return url_sans_identifiants(texte_de(valeur));
}

}  // namespace vistrel::store
