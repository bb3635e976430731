// The project file: its top level, the repairs made on reading, the two ways of opening it,
// the atomic save, and the projects folder.
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "vistrel/projet/disposition.hpp"
#include "vistrel/projet/model/projet.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/store.hpp"

namespace vistrel::autopilot {

namespace {

const char* const ILLISIBLE = "Projet illisible ; le travail en cours est conservé";

// Every layout is bounded again on its way in and out; other device names never pass.
Json regie_bornee(const Json& regie) {
    Json r = Json::object();
    if (!regie.is_object()) return r;
    for (auto it = regie.begin(); it != regie.end(); ++it) {
        if (std::find(REGIE_APPAREILS.begin(), REGIE_APPAREILS.end(), it.key()) != REGIE_APPAREILS.end())
            r[it.key()] = disposition_regie(it.value());
    }
    return r;
}

// Gives anew each identifier taken twice, not positive, or beyond what the interface carries,
// above every identifier of the group, so a replacement never meets one still to be visited
// (and, should that reach the limit, the smallest free one). The records carry somebody's
// work: renumbered, never dropped.
template <typename T>
void reparer_ids(const std::vector<std::shared_ptr<T>>& groupe) {
    std::int64_t libre = 0, bas = 1;
    std::set<std::int64_t> pris;
    for (const auto& r : groupe) {
        // Identifiers at or beyond ID_MAX are left out of the maximum, so the increment below
        // cannot pass ID_MAX. With 3, 3, 7 the next free number is 8, and the second 3 becomes 8.
        if (r->id < ID_MAX) libre = std::max(libre, r->id);
        pris.insert(r->id);
    }
    ++libre;
    const auto suivant = [&] {
        if (libre < ID_MAX) return libre++;
        while (pris.contains(bas)) ++bas;
        // `bas` is not advanced here: the caller inserts the result into `pris`, which makes the
        // next call move past it. `pris` also holds the identifiers still to be visited, so none
        // of them is handed out.
        return bas;
    };
    std::set<std::int64_t> vus;
    for (const auto& r : groupe) {
        // The first record met keeps a valid identifier; only later holders of the same one are
        // renumbered.
        if (r->id <= 0 || r->id >= ID_MAX || vus.contains(r->id)) {
            const std::int64_t neuf = suivant();
            log_modele().warning("Identifiant %s en double, réattribué à %d", std::to_string(r->id), neuf);
            r->id = neuf;
            pris.insert(neuf);
        }
        vus.insert(r->id);
    }
}

// Letters go by Unicode category, and anything with a numeric value is accepted as well, so "é"
// and "½" pass. A combining accent on its own is neither and is refused.
bool alphanumerique(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    switch (u_charType(u)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: return true;
        default: return u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    }
}

}  // namespace

Json Projet::to_dict() const {
    Json c = Json::array();
    for (const auto& p : cameras) c.push_back(p->to_dict());
    Json r = Json::object();
    for (const auto n : REGIE_APPAREILS) {
        if (const auto it = regie.find(n); regie.is_object() && it != regie.end()) r[std::string(n)] = disposition_regie(*it);
    }
    return Membres(6)
        ("version", VERSION)
        ("nom", nom)
        ("cameras", std::move(c))
        ("reglages", reglages.to_dict())
        ("dossier_videos", dossier_videos ? Json(*dossier_videos) : Json(nullptr))
        ("regie", std::move(r))
        .fin();
}

// Unusable cameras are left out and the remaining fields fall back through their own readers. The
// repairs come last because they work across all the plans, which must be loaded first.
Projet Projet::from_dict(const Json& data) {
    if (!data.is_object()) return Projet("");
    Projet p;
    for (const auto& e : _liste(_membre(data, "cameras"))) {
        if (auto plan = PlanCamera::from_dict(e)) p.cameras.push_back(std::make_shared<PlanCamera>(std::move(*plan)));
    }
    p.nom = _texte(_membre(data, "nom"), 60);
    p.reglages = Reglages::from_dict(_membre(data, "reglages"));
    if (const Json& d = _membre(data, "dossier_videos"); d.is_string()) p.dossier_videos = d.get<std::string>();
    p.regie = regie_bornee(_membre(data, "regie"));
    p._deduplique_ids();
    p.renumeroter_rangs();
    return p;
}

void Projet::_deduplique_ids() {
    // Zones and movements are repaired as two separate groups, each across all cameras, so a zone
    // and a movement may share a number. The lists hold shared pointers, so a new identifier
    // reaches the record inside its plan.
    reparer_ids(toutes_zones());
    Divertissements tous;
    for (const auto& plan : cameras) tous.insert(tous.end(), plan->divertissements.begin(), plan->divertissements.end());
    reparer_ids(tous);
    std::vector<std::shared_ptr<Divertissement>> favoris;
    // This follows the identifier repair because the favourite is designated by its identifier,
    // which must point to one movement only. The first favourite in the movement order wins.
    for (const auto& d : divertissements_par_ordre()) {
        if (d->favori) favoris.push_back(d);
    }
    if (favoris.size() > 1) {
        log_modele().warning("%d divertissements favoris, un seul est gardé : « %s »", favoris.size(), favoris[0]->name);
        definir_favori(favoris[0]->id);
    }
}

// With `strict`, a missing or unreadable project throws ProjetRefuse; otherwise it gives an empty
// project named after the file.
Projet Projet::charger(const fs::path& path, bool strict) {
    const std::string stem = path.stem().string();
    std::error_code ec;
    const auto statut = fs::status(path, ec);
    // Any error other than a missing path is raised in both modes. Taken for a missing file, a
    // project that merely could not be reached would open as an empty one.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        lever_errno(ec.value(), path.string());
    if (!fs::exists(statut)) {
        if (strict) throw ProjetRefuse("Projet introuvable");
        return Projet(stem);
    }
    const auto donnees = store::_lire_json(path, "Projet « " + stem + " »");
    if (strict) {
        // from_dict is tolerant and would turn `{}` into an empty project without complaint, so
        // strict opening checks for a camera list beforehand.
        const bool projet = donnees && donnees->is_object() && _membre(*donnees, "cameras").is_array();
        if (!projet) throw ProjetRefuse(ILLISIBLE);
    }
    if (!donnees) return Projet(stem);
    Projet p;
    try {
        p = from_dict(*donnees);
    } catch (const std::exception& e) {
        if (strict) {
            ProjetRefuse refus(ILLISIBLE);
            refus.avec_cause(std::current_exception());
            throw refus;
        }
        log_modele().warning("Projet illisible (%s), on repart à vide", e.what());
        return Projet(stem);
    }
    // A project stored without a name takes that of its file: "gala.json" opens as "gala".
    if (p.nom.empty()) p.nom = stem;
    return p;
}

bool Projet::enregistrer(const fs::path& path, bool nouveau) const {
    try {
        // A bare file name has an empty parent path, so there is no folder to prepare. A failure
        // here is logged and reported as false, before any writing is tried.
        if (!path.parent_path().empty()) store::dossier_prive(path.parent_path());
    } catch (const std::exception& e) {
        log_modele().error("Enregistrement du projet impossible : %s", e.what());
        return false;
    }
    return store::_ecrire_json(path, to_dict(), "du projet", !nouveau);
}

fs::path dossier_projets() {
    const fs::path dossier = store::data_dir() / "projects";
    try {
        store::dossier_prive(dossier);
    } catch (const ErreurOS& e) {
        // The path is returned even when the folder could not be prepared, so the failure shows up
        // again when a caller uses it.
        log_modele().warning("Dossier des projets impossible à créer (%s)", e.what());
    }
    return dossier;
}

// Turns a project name into a file path by keeping only letters, numbers, spaces, hyphens and
// underscores. Dots and slashes disappear, so the name remains a single path component: "../Gala"
// gives "Gala.json".
fs::path chemin_projet(const Json& nom) {
    const std::string texte = _texte(nom, 60);
    std::string garde;
    for (std::size_t i = 0; i < texte.size();) {
        const std::size_t debut = i;
        // lire_point moves `i` past the character it reads, so the bytes from `debut` to `i` are
        // that character's original encoding and are copied as they stand. Invalid sequences are
        // dropped.
        const char32_t c = lire_point(texte, i);
        if (c == U' ' || c == U'-' || c == U'_' || (c != POINT_INVALIDE && alphanumerique(c)))
            garde.append(texte, debut, i - debut);
    }
    // Only outer spaces are trimmed, inner ones stay. A name with nothing left becomes "projet",
    // so different names can lead to the same file.
    const auto premier = garde.find_first_not_of(' ');
    const std::string propre = premier == std::string::npos ? "" : garde.substr(premier, garde.find_last_not_of(' ') - premier + 1);
    return dossier_projets() / ((propre.empty() ? std::string("projet") : propre) + ".json");
}

fs::path chemin_projet(std::string_view nom) { return chemin_projet(Json(std::string(nom))); }

std::vector<fs::path> lister_projets() {
    const fs::path dossier = dossier_projets();
    std::vector<fs::path> r;
    std::error_code ec;
    fs::directory_iterator it(dossier, ec), fin;
    // The error-code form of increment keeps a failure in the middle of the listing from throwing;
    // it ends the loop and is dealt with below.
    for (; !ec && it != fin; it.increment(ec)) {
        const std::string nom = it->path().filename().string();
        if (nom.size() >= 5 && nom.compare(nom.size() - 5, 5, ".json") == 0) r.push_back(it->path());
    }
    // Any error discards the names already collected, so a partial list is never returned. A
    // missing or forbidden folder gives an empty list without a log entry.
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::permission_denied &&
            ec != std::errc::operation_not_permitted)
            log_modele().warning("Dossier des projets illisible (%s)", ec.message());
        return {};
    }
    // UTF-8 bytes sort as their code points.
    std::sort(r.begin(), r.end(), [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return r;
}

}  // namespace vistrel::autopilot
