#include "vistrel/store/cameras.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"

namespace vistrel::store {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.store"); }

constexpr const char* LECTURE = "Carnet de caméras";
constexpr const char* ECRITURE = "du carnet";

// A JSON integer id above 0 (never a boolean, a real or a text).
std::optional<std::int64_t> id_entier(const Json& entree) {
    if (!entree.is_object()) return std::nullopt;
    const Json* id = membre(entree, "id");
    if (!id || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned()) {
        auto u = id->get<std::uint64_t>();
        if (u >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    auto v = id->get<std::int64_t>();
    if (v <= 0 || v == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return v;
}

bool a_id(const Json& entree, std::int64_t camera_id) {
    auto id = id_entier(entree);
    return id && *id == camera_id;
}

// The address that needs the credential store: a text that the scrubber changes.
std::optional<std::string> adresse_secrete(const Json& entree) {
    const Json* url = membre(entree, "url");
    if (!url || !url->is_string()) return std::nullopt;
    const auto& texte = url->get_ref<const std::string&>();
    if (url_sans_identifiants(texte) == texte) return std::nullopt;
    return texte;
}

Json device_ou_vide(const Json& entree) {
    const Json* d = membre(entree, "device");
    return d ? *d : Json("");
}

bool meme_source(const Json& stockee, const Json& nouvelle) {
    for (const char* cle : {"kind", "url", "index"}) {
        const Json* a = membre(stockee, cle);
        if (!a || *a != nouvelle[cle]) return false;
    }
    return device_ou_vide(stockee) == device_ou_vide(nouvelle);
}

Json copie_objet(const Json& v) { return v.is_object() ? v : Json::object(); }

}  // namespace

std::string horodatage(const Horloge& horloge) {
    double t = horloge.murale();
    time_t s = static_cast<time_t>(std::floor(t));
    struct tm local {};
    localtime_r(&s, &local);
    char tampon[32];
    std::size_t n = std::strftime(tampon, sizeof tampon, "%Y-%m-%d %H:%M", &local);
    return std::string(tampon, n);
}

CameraStore::CameraStore(fs::path p, std::shared_ptr<CoffreIdentifiants> coffre, const Horloge& horloge)
    : path(p.empty() ? data_dir() / "cameras.json" : std::move(p)), coffre_(std::move(coffre)), horloge_(&horloge) {
    if (!coffre_) coffre_ = ouvrir_coffre(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    _load();
}

void CameraStore::_load() {
    // Before the reading, which sets a damaged file aside.
    std::error_code ec;
    absent.store(!fs::exists(path, ec) && !ec);
    auto valeur = _lire_json(path, LECTURE);
    const Json* cams = (valeur && valeur->is_object()) ? membre(*valeur, "cameras") : nullptr;
    std::int64_t plus_grand = 0;
    bool entier = cams && cams->is_array();
    if (cams && cams->is_array()) {
        for (const auto& e : *cams) {
            auto id = id_entier(e);
            if (!id) {
                entier = false;
                continue;
            }
            _cameras.push_back(e);
            connus_.insert(*id);
            plus_grand = std::max(plus_grand, *id);
        }
    }
    lu_entier_ = entier;
    fiable.store(entier);
    // The counter never goes past ID_MAX + 1 (every id used): a larger one in the file, or a
    // kept entry beyond the bound, reads as that.
    _next_id = std::min(plus_grand, ID_MAX) + 1;
    if (valeur && valeur->is_object()) {
        const Json* n = membre(*valeur, "next_id");
        Json suivant = n ? *n : Json(1);
        try {
            _next_id = std::max(_next_id, std::min(en_entier(suivant), ID_MAX + 1));
        } catch (const ErreurDepassement&) {
            // A whole number too large for 64 bits is still beyond the bound.
            try {
                const double r = en_reel(suivant);
                if (std::isfinite(r) && r > 0) _next_id = ID_MAX + 1;
            } catch (const std::exception&) {
            }
        } catch (const std::exception&) {
            // A counter that does not read leaves the one the ids require.
        }
    }
    // The whole addresses come back from the credential store when they still match the file.
    for (auto& e : _cameras) {
        const Json* url = membre(e, "url");
        if (!url || !url->is_string()) continue;
        std::optional<std::string> complete;
        try {
            complete = coffre_->lire(*id_entier(e));
        } catch (const std::exception&) {
        }
        if (complete && url_sans_identifiants(*complete) == url->get_ref<const std::string&>()) {
            e["url"] = *complete;
            deposes_[*id_entier(e)] = *complete;
        }
    }
}

Json CameraStore::_document_fichier(const std::vector<Json>& entrees) {
    Json liste = Json::array();
    for (const auto& e : entrees) {
        Json f = e;
        if (auto complete = adresse_secrete(e)) {
            const std::int64_t id = *id_entier(e);
            auto it = deposes_.find(id);
            if (it == deposes_.end() || it->second != *complete) {
                coffre_->mettre(id, *complete);
                deposes_[id] = *complete;
            }
            f["url"] = url_sans_identifiants(*complete);
        }
        if (const Json* label = membre(e, "label"); label && label->is_string())
            f["label"] = url_sans_identifiants(label->get_ref<const std::string&>());
        liste.push_back(std::move(f));
    }
    Json doc = Json::object();
    doc["cameras"] = std::move(liste);
    doc["next_id"] = _next_id;
    return doc;
}

void CameraStore::_nettoyer_coffre() {
    // The file now holds what memory holds, whatever the first reading found.
    fiable.store(true);
    try {
        std::set<std::int64_t> gardes;
        for (const auto& e : _cameras) {
            connus_.insert(*id_entier(e));
            if (adresse_secrete(e)) gardes.insert(*id_entier(e));
        }
        for (auto id : coffre_->identifiants()) {
            if (gardes.count(id)) continue;
            // A book read damaged may have lost entries that the set-aside copy still holds:
            // only the ids seen in this run are forgotten then.
            if (!lu_entier_ && !connus_.count(id)) continue;
            coffre_->retirer(id);
            deposes_.erase(id);
        }
    } catch (const std::exception& e) {
        log().warning("Identifiants de caméras retirées non effacés : %s", premiere_ligne_erreur(e));
    }
}

bool CameraStore::_save() {
    Json doc;
    try {
        doc = _document_fichier(_cameras);
    } catch (const std::exception& e) {
        _echec(ECRITURE, e.what());
        return false;
    }
    if (!_ecrire_json(path, doc, ECRITURE)) return false;
    _nettoyer_coffre();
    return true;
}

Json* CameraStore::trouver(std::int64_t camera_id) {
    for (auto& e : _cameras)
        if (a_id(e, camera_id)) return &e;
    return nullptr;
}

Json CameraStore::list() {
    std::lock_guard l(_lock);
    Json v = Json::array();
    for (const auto& e : _cameras) v.push_back(e);
    return v;
}

std::optional<Json> CameraStore::get(std::int64_t camera_id) {
    std::lock_guard l(_lock);
    if (Json* e = trouver(camera_id)) return *e;
    return std::nullopt;
}

std::optional<Json> CameraStore::default_() {
    std::lock_guard l(_lock);
    for (const auto& e : _cameras) {
        const Json* a = membre(e, "autostart");
        if (a && vrai(*a)) return e;
    }
    return std::nullopt;
}

Json CameraStore::add(const std::string& name, const Json& source) {
    std::lock_guard l(_lock);
    const Json src = copie_objet(source);
    auto champ = [&](const char* cle) -> const Json* { return membre(src, cle); };

    Json entree = Json::object();
    entree["id"] = _next_id;
    std::string nom = tronquer(nettoyer(name), 60);
    if (nom.empty()) {
        // Only a text names a camera, and never with its control characters: the name reaches
        // the log and the page.
        const Json* label = champ("label");
        if (label && label->is_string())
            nom = tronquer(nettoyer(sans_controles(url_sans_identifiants(label->get_ref<const std::string&>()))), 60);
    }
    if (nom.empty()) nom = "Caméra " + std::to_string(_next_id);
    entree["name"] = nom;
    entree["kind"] = champ("source") ? *champ("source") : Json("rtsp");
    entree["url"] = champ("url") ? *champ("url") : Json("");
    entree["index"] = champ("index") ? en_entier(*champ("index")) : 0;
    entree["label"] = champ("label") ? *champ("label") : Json("");
    entree["autostart"] = false;
    if (entree["kind"] == "usb") {
        const Json* device = champ("device");
        if (device && vrai(*device)) {
            std::string d = nettoyer(texte_de(*device));
            if (!d.empty()) entree["device"] = tronquer(d, 120);
        }
    }
    if (const Json* role = champ("role"); role && vrai(*role)) entree["role"] = *role;

    for (auto& e : _cameras) {
        if (!meme_source(e, entree)) continue;
        const bool renomme = !nettoyer(name).empty();
        const std::optional<Json> ancien_nom = e.contains("name") ? std::optional<Json>(e["name"]) : std::nullopt;
        if (renomme) e["name"] = entree["name"];
        if (!_save()) {
            if (renomme) {
                if (ancien_nom)
                    e["name"] = *ancien_nom;
                else
                    e.erase("name");
            }
            throw ErreurExecution("Caméra non enregistrée : écriture du carnet impossible");
        }
        Json copie = e;
        copie["deja_connue"] = true;
        return copie;
    }

    if (_next_id > ID_MAX) {
        throw ErreurExecution("Caméra non ajoutée : plus aucun identifiant libre dans le carnet (le plus grand, " +
                              std::to_string(ID_MAX) + ", est déjà donné)");
    }
    _next_id += 1;
    _cameras.push_back(entree);
    if (!_save()) {
        _cameras.pop_back();
        _next_id -= 1;
        throw ErreurExecution("Caméra non ajoutée : écriture du carnet impossible");
    }
    return entree;
}

void CameraStore::remove(std::int64_t camera_id) {
    std::lock_guard l(_lock);
    std::vector<Json> avant = _cameras;
    std::vector<Json> gardees;
    for (auto& e : _cameras)
        if (!a_id(e, camera_id)) gardees.push_back(e);
    _cameras = std::move(gardees);
    if (!_save()) {
        _cameras = std::move(avant);
        throw ErreurExecution("Suppression non enregistrée dans le carnet de caméras");
    }
}

void CameraStore::reserver_identifiants(const std::vector<std::int64_t>& ids) {
    std::lock_guard l(_lock);
    std::int64_t prochain = _next_id;
    for (auto id : ids)
        prochain = std::max(prochain, std::min(id, ID_MAX) + 1);
    if (prochain == _next_id) return;
    std::int64_t avant = _next_id;
    _next_id = prochain;
    if (!_save()) {
        _next_id = avant;
        throw ErreurExecution("Compteur de caméras non enregistré");
    }
}

// ---- per-camera settings ----

void CameraStore::set_role(std::int64_t camera_id, const Json& role) {
    const std::string r = minuscules(texte_de(role)) == "ptz" ? "ptz" : "fixe";
    std::lock_guard l(_lock);
    Json* e = trouver(camera_id);
    if (!e) return;
    (*e)["role"] = r;
    (*e)["role_confirme"] = true;
    _save();
}

Json CameraStore::set_tuning(std::int64_t camera_id, const Json& data) {
    std::lock_guard l(_lock);
    Json* e = trouver(camera_id);
    if (!e) throw ErreurCle("Caméra absente du carnet : " + std::to_string(camera_id));
    const bool avait = e->contains("tuning");
    Json avant = avait ? (*e)["tuning"] : Json();
    Json bloc = Json::object();
    if (data.is_object())
        for (auto& [cle, v] : data.items())
            if (v.is_number() || v.is_string() || v.is_boolean()) bloc[cle] = v;
    (*e)["tuning"] = bloc;
    if (!_save()) {
        if (avait)
            (*e)["tuning"] = std::move(avant);
        else
            e->erase("tuning");
        throw ErreurExecution("Réglages non enregistrés dans le carnet de caméras");
    }
    return bloc;
}

Json CameraStore::_dater(const Json& data, const Horloge& horloge) {
    if (!data.is_object() || data.empty()) return data.is_object() ? data : Json::object();
    Json bloc = data;
    bloc["mesure_le"] = horodatage(horloge);
    return bloc;
}

Json CameraStore::set_axes(std::int64_t camera_id, const Json& data) {
    Json filtre = Json::object();
    if (data.is_object()) {
        for (auto& [cle, v] : data.items()) {
            double x;
            if (v.is_boolean())
                x = v.get<bool>() ? 1.0 : 0.0;
            else if (v.is_number())
                x = v.get<double>();
            else
                continue;
            if (x == 1.0) filtre[cle] = 1;
            else if (x == -1.0) filtre[cle] = -1;
        }
    }
    Json bloc = _dater(filtre, *horloge_);
    std::lock_guard l(_lock);
    if (Json* e = trouver(camera_id)) {
        (*e)["axes"] = bloc;
        _save();
    }
    return bloc;
}

Json CameraStore::set_calibration(std::int64_t camera_id, const Json& data) {
    Json bloc = _dater(data, *horloge_);
    std::lock_guard l(_lock);
    if (Json* e = trouver(camera_id)) {
        (*e)["speed_calibration"] = bloc;
        _save();
    }
    return bloc;
}

Json CameraStore::set_fov_calibration(std::int64_t camera_id, const Json& data) {
    Json bloc = _dater(data, *horloge_);
    std::lock_guard l(_lock);
    if (Json* e = trouver(camera_id)) {
        (*e)["fov_calibration"] = bloc;
        _save();
    }
    return bloc;
}

void CameraStore::rename(std::int64_t camera_id, const Json& name) {
    std::string nom = tronquer(nettoyer(texte_de(name)), 60);
    if (nom.empty()) return;
    std::lock_guard l(_lock);
    if (Json* e = trouver(camera_id)) {
        (*e)["name"] = nom;
        _save();
    }
}

void CameraStore::set_autostart(std::int64_t camera_id, bool on) {
    std::lock_guard l(_lock);
    for (auto& e : _cameras) e["autostart"] = a_id(e, camera_id) ? on : false;
    _save();
}

std::optional<Json> CameraStore::to_source_cfg(std::int64_t camera_id) {
    auto entree = get(camera_id);
    if (!entree) return std::nullopt;
    auto exiger = [&](const char* cle) -> const Json& {
        const Json* v = membre(*entree, cle);
        if (!v) throw ErreurCle(std::string("'") + cle + "'");
        return *v;
    };
    Json cfg = Json::object();
    cfg["source"] = exiger("kind");
    if (cfg["source"] == "usb") {
        cfg["index"] = exiger("index");
        cfg["label"] = exiger("label");
        if (const Json* d = membre(*entree, "device"); d && vrai(*d)) cfg["device"] = *d;
    } else {
        cfg["url"] = exiger("url");
    }
    return cfg;
}

}  // namespace vistrel::store
