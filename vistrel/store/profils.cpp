/*
 * Keeps named calibration profiles in two layers: a factory table that never changes and the
 * user's own profiles, loaded from a JSON file at construction. A user profile hides the factory
 * one of the same name, both in the merged list and in `get`. Saving and deleting touch only the
 * user layer and rewrite the file under `_lock`, which is not re-entrant; the factory table is
 * const and read without it.
 */
#include "vistrel/store/profils.hpp"

#include <map>

#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"

namespace vistrel::store {

namespace {

// A member followed down a path of keys; null when any step is missing or not an object.
Json descendre(const Json& v, std::initializer_list<const char*> cles) {
    const Json* p = &v;
    for (const char* c : cles) {
        // Checked before each step but not after the last, so the value reached may be of any
        // type.
        if (!p->is_object()) return Json();
        p = membre(*p, c);
        if (!p) return Json();
    }
    return *p;
}

std::int64_t nombre_elements(const Json& v) {
    return (v.is_array() || v.is_object()) ? static_cast<std::int64_t>(v.size()) : 0;
}

}  // namespace

// A factory table that is not an object becomes an empty one, so later lookups need no check. Only
// the clock's address is kept: the clock must outlive the store.
ProfilStore::ProfilStore(Json modeles, fs::path p, const Horloge& horloge)
    : path(p.empty() ? data_dir() / "profiles.json" : std::move(p)),
      modeles_(modeles.is_object() ? std::move(modeles) : Json::object()),
      horloge_(&horloge) {
    _load();
}

void ProfilStore::_load() {
    auto valeur = _lire_json(path, "Profils d'étalonnage");
    if (!valeur || !valeur->is_object()) return;
    const Json* profils = membre(*valeur, "profils");
    // Only the outer object is checked; single profiles may still be of any type, which is why
    // `liste` and `get` test them again.
    if (profils && profils->is_object()) _profils = *profils;
}

void ProfilStore::_save() {
    Json doc = Json::object();
    doc["profils"] = _profils;
    _ecrire_json(path, doc, "des profils d'étalonnage");
}

Json ProfilStore::_tous() {
    Json utilisateur;
    {
        // The lock covers only the copy; merging then works on that private snapshot.
        std::lock_guard l(_lock);
        utilisateur = _profils;
    }
    // std::string orders by unsigned bytes: the code-point order of UTF-8 names.
    std::map<std::string, Json> tous;
    for (auto& [nom, p] : modeles_.items()) tous[nom] = p;
    // Must come after the factory loop so that the user's version wins. With factory A and B and
    // user B and C, the rows are A, B (user's) and C.
    for (auto& [nom, p] : utilisateur.items()) tous[nom] = p;
    Json paires = Json::array();
    // The third element tells whether the user layer holds the name; `liste` derives `usine` from
    // it.
    for (auto& [nom, p] : tous) paires.push_back(Json::array({nom, p, utilisateur.contains(nom)}));
    return paires;
}

Json ProfilStore::liste() {
    Json lignes = Json::array();
    for (auto& paire : _tous()) {
        const std::string nom = paire[0].get<std::string>();
        const Json& p = paire[1];
        const bool utilisateur = paire[2].get<bool>();
        Json ligne = Json::object();
        ligne["nom"] = nom;
        ligne["usine"] = !utilisateur && modeles_.contains(nom);
        const Json* cree = p.is_object() ? membre(p, "cree") : nullptr;
        const Json* source = p.is_object() ? membre(p, "source") : nullptr;
        ligne["cree"] = cree ? *cree : Json("");
        ligne["source"] = source ? *source : Json("");
        Json points = descendre(p, {"fov_calibration", "points"});
        ligne["points_champ"] = vrai(points) ? nombre_elements(points) : 0;
        ligne["vitesse"] = vrai(descendre(p, {"speed_calibration", "points"}));
        ligne["vitesse_zoom"] = vrai(descendre(p, {"speed_calibration", "zoom", "points"}));
        ligne["axe"] = vrai(descendre(p, {"fov_calibration", "centre"}));
        Json tuning = descendre(p, {"tuning"});
        ligne["moteurs"] = vrai(tuning) ? nombre_elements(tuning) : 0;
        lignes.push_back(std::move(ligne));
    }
    return lignes;
}

std::optional<std::string> ProfilStore::enregistrer(const Json& nom, const Json& camera) {
    // Names alike after cleaning and cutting to 60 share one key, so the later save replaces the
    // earlier.
    const std::string propre = tronquer(nettoyer(texte_de(nom)), 60);
    if (propre.empty()) return std::nullopt;
    Json record = Json::object();
    record["cree"] = horodatage(*horloge_);
    const Json* name = camera.is_object() ? membre(camera, "name") : nullptr;
    record["source"] = (name && vrai(*name)) ? texte_de(*name) : "";
    for (const char* champ : CHAMPS) {
        const Json* bloc = camera.is_object() ? membre(camera, champ) : nullptr;
        if (!bloc || !bloc->is_object() || bloc->empty()) continue;
        Json copie = *bloc;
        // Works on a copy, leaving the camera's entry intact, and removes only top-level keys. A
        // block holding nothing but `tilt_zero_deg` ends up empty and is left out.
        for (const char* cle : MONTAGE) copie.erase(cle);
        if (!copie.empty()) record[champ] = std::move(copie);
    }
    std::lock_guard l(_lock);
    _profils[propre] = std::move(record);  // a replaced profile keeps its place
    _save();
    return propre;
}

std::optional<Json> ProfilStore::get(const Json& nom) {
    // The name is not cleaned or cut here, nor in `supprimer`: pass the one that `enregistrer`
    // returned.
    const std::string n = texte_de(nom);
    {
        std::lock_guard l(_lock);
        const Json* p = membre(_profils, n);
        // The copy is made while the lock is still held. A user entry that is not an object falls
        // through to the factory table.
        if (p && p->is_object()) return *p;
    }
    const Json* f = membre(modeles_, n);
    if (f && f->is_object()) return *f;
    return std::nullopt;
}

bool ProfilStore::supprimer(const Json& nom) {
    const std::string n = texte_de(nom);
    std::lock_guard l(_lock);
    // A name known only to the factory table gives false. Removing a user profile that hid a
    // factory one makes the latter visible again.
    if (!_profils.contains(n)) return false;
    _profils.erase(n);
    _save();
    return true;
}

}  // namespace vistrel::store
