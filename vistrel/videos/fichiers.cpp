/*
 * Decides which entries of a clip folder count as clips, which names are accepted and whether a
 * stored name still leads to a file inside the folder. The listing, the re-read names and the path
 * check share one extension test, so they agree on what a clip is. The listing and the path check
 * raise disk errors, except for an entry already absent at its first status read, which is skipped
 * or refused. Nothing is kept between calls.
 */
#include "vistrel/videos/fichiers.hpp"

#include <cerrno>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;

namespace {

bool reserve(const std::string& nom) {
    // con, prn, aux, nul, com0-9, lpt0-9, alone or before a dot, in any letter case.
    std::string m;
    // Only ASCII letters are folded, so the result does not depend on the locale. Five characters
    // cover the longest prefix compared, and a shorter name simply fails to match.
    for (char c : nom.substr(0, 5)) m += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Called once the first n characters have matched, so nom[n] is read only when it exists.
    // "con" and "con.x" are caught, "console" is not.
    auto suivi = [&](std::size_t n) { return nom.size() == n || nom[n] == '.'; };
    for (const char* r : {"con", "prn", "aux", "nul"})
        if (m.compare(0, 3, r) == 0 && suivi(3)) return true;
    // "com1" and "com1.x" are reserved, but "com10" passes because its fifth character is neither
    // the end nor a dot.
    if ((m.compare(0, 3, "com") == 0 || m.compare(0, 3, "lpt") == 0) && m.size() >= 4 && m[3] >= '0' && m[3] <= '9')
        return suivi(4);
    return false;
}

}  // namespace

bool entree_absente(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

std::string extension_de(const fs::path& chemin) {
    const std::string nom = chemin.filename().string();
    const auto point = nom.rfind('.');
    if (point == std::string::npos || point == 0 || point + 1 == nom.size()) return {};
    std::string ext = nom.substr(point);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool extension_video(const fs::path& chemin) {
    const std::string ext = extension_de(chemin);
    for (std::string_view e : EXTENSIONS)
        if (ext == e) return true;
    return false;
}

std::string nom_valide(const Json& valeur) {
    const ErreurValeur refus("Nom de fichier invalide");
    if (!valeur.is_string()) throw refus;
    const std::string nom = valeur.get<std::string>();
    if (nom.empty() || longueur(nom) > 150 || nettoyer(nom) != nom) throw refus;
    if (nom.front() == '.' || nom.back() == '.') throw refus;
    // The bytes are taken as unsigned: where char is signed, the UTF-8 bytes of an accented letter
    // would be negative and fall below 0x20, refusing the name.
    for (unsigned char c : nom) {
        if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            throw refus;
    }
    if (reserve(nom)) throw refus;
    return nom;
}

std::optional<std::string> nom_relu(const Json& valeur) {
    if (!valeur.is_string()) return std::nullopt;
    const std::string nom = valeur.get<std::string>();
    // A NUL would cut the path short once it is handed to the system as a C string.
    if (nom.empty() || nom.find('\0') != std::string::npos || nom == "." || nom == ".." || nom.front() == '.')
        return std::nullopt;
    if (nom.find('/') != std::string::npos) return std::nullopt;
    if (!extension_video(nom)) return std::nullopt;
    return nom;
}

Signature signature(const fs::path& chemin) {
    struct stat st {};
    if (::stat(chemin.c_str(), &st) != 0) lever_errno(errno, chemin.string());
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    return {static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Json signature_json(const Signature& s) { return Json::array({s[0], s[1]}); }

std::optional<std::uint32_t> drapeaux_fichier(const fs::path& chemin) {
#ifdef __APPLE__
    struct stat st {};
    if (::stat(chemin.c_str(), &st) != 0) return std::nullopt;
    return st.st_flags;
#else
    (void)chemin;
    return std::nullopt;
#endif
}

bool reste_dans_le_nuage(const fs::path& chemin, const LecteurDrapeaux& drapeaux) {
    try {
        const auto d = drapeaux(chemin);
        return d && (*d & SF_DATALESS) != 0;
    } catch (...) {
        return false;
    }
}

fs::path chemin_video(const fs::path& dossier, const std::string& fichier) {
    const ErreurValeur refus("Fichier absent ou chemin non autorisé");
    if (!dossier.is_absolute() || fichier.empty()) throw refus;
    // An absolute `fichier` replaces the folder here, and "../x.mp4" climbs out of it; the
    // comparison of resolved parents below refuses both when they end elsewhere.
    const fs::path chemin = dossier / fs::path(fichier);
    std::error_code ec;
    // The link itself is examined, not its target, so a link fails the regular file test even when
    // it points to a clip.
    const auto etat = fs::symlink_status(chemin, ec);
    if (ec && !entree_absente(ec)) lever_errno(ec.value(), chemin.string());
    if (ec || etat.type() != fs::file_type::regular) throw refus;
    const fs::path parent = fs::canonical(chemin, ec).parent_path();
    if (ec) lever_errno(ec.value(), chemin.string());
    const fs::path base = fs::canonical(dossier, ec);
    if (ec) lever_errno(ec.value(), dossier.string());
    if (parent != base) throw refus;
    if (!extension_video(chemin)) throw refus;
    return chemin;
}

std::map<std::string, Signature> inventorier(const fs::path& dossier) {
    std::map<std::string, Signature> fichiers;
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    if (ec) lever_errno(ec.value(), dossier.string());
    // A failed increment leaves the iterator at the end and the loop stops as if the listing were
    // complete; the test after the loop tells the two apart.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) lever_errno(ec.value(), dossier.string());
        const fs::path chemin = it->path();
        const std::string nom = chemin.filename().string();
        // The name tests come first, sparing a status read for entries that cannot be clips.
        if (nom.empty() || nom.front() == '.' || !extension_video(nom)) continue;
        const auto lien = fs::symlink_status(chemin, ec);
        if (ec) {
            // Gone before its tests: skipped.
            if (entree_absente(ec)) continue;
            lever_errno(ec.value(), chemin.string());
        }
        if (lien.type() != fs::file_type::regular) continue;
        fichiers[nom] = signature(chemin);
    }
    if (ec) lever_errno(ec.value(), dossier.string());
    return fichiers;
}

}  // namespace vistrel::videos
