// The operator's actions on the camera book, kept consistent with the control room: a book change
// that touches an open camera is carried over to its runtime or to the control room. Also the
// factory calibration laid on a newly added camera and the axis signs stored once established.
#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/modeles.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

std::int64_t id_entree(const Json& entree) {
    const Json* id = membre(entree, "id");
    return id && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

// The copy without its transient mark; whether the source was already in the book.
bool retirer_deja_connue(Json& entree) {
    const Json* d = membre(entree, "deja_connue");
    const bool deja = d && vrai(*d);
    entree.erase("deja_connue");
    return deja;
}

std::string nom_entree(const Json& entree) { return texte_ou(entree, "name", ""); }

bool designe_camera(const Json& valeur, std::int64_t camera_id) {
    return valeur.is_number() && valeur.get<double>() == static_cast<double>(camera_id);
}

}  // namespace

void VistrelApp::add_camera(const std::string& name, const Json& source_cfg, const std::string& modele) {
    Json entree = cameras->add(name, source_cfg);
    const bool deja = retirer_deja_connue(entree);
    const std::int64_t id = id_entree(entree);
    // A line already in the book keeps its own curves.
    if (!modele.empty() && !deja) _poser_modele(id, modele);
    if (!studio || !studio->open_camera(id))
        throw ErreurValeur("Caméra enregistrée mais ouverture impossible : consultez son état");
    // Also carries a rename of a known line over to its camera, which opening left as it was.
    if (auto rt = studio->runtime(id)) rt->name = nom_entree(entree);
    hub->log("info", "« " + nom_entree(entree) + " » : " + (deja ? "déjà dans la régie" : "ajoutée à la régie"));
    _annoncer_regie();
}

void VistrelApp::save_current_camera(const std::string& name) {
    if (_last_source_cfg.empty()) {
        hub->log("warn", "Testez d'abord une source : rien à enregistrer");
        return;
    }
    Json entree = cameras->add(name, _last_source_cfg);
    const std::int64_t id = id_entree(entree);
    if (retirer_deja_connue(entree)) {
        hub->log("warn", "Cette adresse est déjà dans le carnet — ligne renommée « " + nom_entree(entree) +
                             " », rien d'ajouté. Deux caméras du même modèle sortent d'usine avec la même IP : "
                             "changez l'adresse de l'une des deux (interface web de la caméra) avant de la brancher.");
    } else {
        hub->log("info", "Caméra enregistrée : « " + nom_entree(entree) + " »");
    }
    if (!studio) return;
    studio->close_camera(studio::ADHOC_ID);
    source_label.clear();
    if (studio->open_camera(id)) studio->mixer.set_program(id);
    _annoncer_regie();
}

Json VistrelApp::saved_cameras() {
    const Json liste = cameras->list();
    // The control room's published map: the loop replaces it whole, never changes it.
    const auto runtimes = studio ? studio->runtimes() : nullptr;
    Json resultat = Json::array();
    for (Json e : liste) {
        const auto* trouve = runtimes ? runtimes->trouver(id_entree(e)) : nullptr;
        const std::shared_ptr<studio::CameraRuntime> rt = trouve ? *trouve : nullptr;
        e["connected"] = rt && rt->online();
        std::string erreur;
        if (rt)
            if (auto t = rt->error.load()) erreur = *t;
        e["error"] = store::url_sans_identifiants(erreur);
        const Json* role = membre(e, "role");
        e["role"] = role ? *role : Json(nullptr);
        for (const char* cle : {"speed_calibration", "fov_calibration", "ptz"}) e.erase(cle);
        const Json* url = membre(e, "url");
        e["url"] = url && !url->is_null() ? store::url_sans_identifiants_valeur(*url) : std::string();
        if (const Json* label = membre(e, "label"); label && label->is_string())
            e["label"] = store::url_sans_identifiants(label->get_ref<const std::string&>());
        resultat.push_back(std::move(e));
    }
    return resultat;
}

void VistrelApp::rename_saved_camera(std::int64_t camera_id, const Json& name) {
    cameras->rename(camera_id, name);
    const std::string nom = tronquer(nettoyer(texte_de(name)), 60);
    if (nom.empty() || !studio) return;
    if (auto rt = studio->runtime(camera_id)) rt->name = nom;
}

void VistrelApp::set_camera_role(std::int64_t camera_id, const Json& role) {
    cameras->set_role(camera_id, role);
    // The role decides whether the camera connects motors: it reopens in place.
    if (studio) studio->reload_camera(camera_id);
    // The role the book kept, as the tiles name it, and the camera it went to.
    const bool ptz = minuscules(texte_de(role)) == "ptz";
    const auto entree = cameras->get(camera_id);
    const std::string nom = entree ? nom_entree(*entree) : std::to_string(camera_id);
    hub->log("info", "Rôle de la caméra « " + nom + " » : " + (ptz ? "PTZ" : "Fixe"));
}

void VistrelApp::set_camera_autostart(std::int64_t camera_id, bool on) { cameras->set_autostart(camera_id, on); }

void VistrelApp::delete_saved_camera(std::int64_t camera_id) {
    // The Auto pilot's queued saves are awaited before anything, and only so long: the control
    // room waits for this command.
    if (autopilot && !autopilot->attendre_sauvegardes(ATTENTE_SAUVEGARDES_SUPPRESSION_S)) {
        hub->log("warn",
                 "Caméra non supprimée : le pilote automatique enregistre encore ses projets — réessayez dans un instant");
        return;
    }
    const std::string cle = std::to_string(camera_id);
    Json flux = _stream_cfg;
    if (flux.contains("synchro_video") && flux["synchro_video"].is_object()) {
        Json& sv = flux["synchro_video"];
        if (sv.contains("offsets_ms") && sv["offsets_ms"].is_object()) sv["offsets_ms"].erase(cle);
    }
    bool son_de_la_camera = false;
    if (flux.contains("audio") && flux["audio"].is_object()) {
        Json& audio = flux["audio"];
        const Json* camera = membre(audio, "camera");
        const bool sa_camera = camera && designe_camera(*camera, camera_id);
        son_de_la_camera = sa_camera && audio.value("source", Json()) == "camera";
        if (sa_camera) audio["camera"] = nullptr;
        if (son_de_la_camera) audio["source"] = "silence";
    }
    const auto retirer = [&] {
        std::lock_guard verrou(cameras->_lock);
        std::vector<Json> restantes;
        for (const auto& e : cameras->_cameras)
            if (id_entree(e) != camera_id) restantes.push_back(e);
        transactions::Documents documents;
        documents.emplace_back(cameras->path, cameras->_document_fichier(restantes));
        documents.emplace_back(_stream_store->path, flux);
        if (autopilot)
            autopilot->retirer_camera(camera_id, documents);
        else
            transactions::ecrire_transaction(documents);
        cameras->_cameras = std::move(restantes);
        cameras->_nettoyer_coffre();
        _stream_cfg = std::move(flux);
        etat_direct->generation_reglages.fetch_add(1);
    };
    // Under the settings writer's write lock: a deferred snapshot of the record being replaced
    // can no longer land on the file after the grouped write. The Auto pilot's projects lock
    // outer, the book lock inner: the order of a project's loading, which reads the book.
    actions_direct().exclusif_ecriture([&] {
        if (autopilot)
            autopilot->sous_projets(retirer);
        else
            retirer();
    });
    if (studio) studio->close_camera(camera_id);
    _annoncer_regie();
    if (son_de_la_camera) {
        _fermer_audio();
        _rebrancher_audio();
        _appliquer_casque();
    }
    appliquer_synchro_video();
    if (piste_designee_camera && *piste_designee_camera == camera_id) {
        piste_designee_camera.reset();
        piste_designee.reset();
    }
    hub->log("info", "Caméra supprimée avec ses zones, divertissements et réglages");
}

void VistrelApp::_poser_modele(std::int64_t camera_id, const std::string& modele) {
    const Json profil = ptz::profil(modele).value_or(Json::object());
    const Json* courbe = membre(profil, "speed_calibration");
    if (!courbe || !courbe->is_object() || courbe->empty()) {
        hub->log("warn", "Modèle « " + modele + " » inconnu : caméra ajoutée sans étalonnage d'usine");
        return;
    }
    Json marquee = *courbe;
    marquee["profil"] = modele;
    cameras->set_calibration(camera_id, marquee);
    std::vector<std::string> pose = {"vitesses"};
    const Json* angles = membre(profil, "tuning");
    if (angles && angles->is_object() && !angles->empty()) {
        Json tuning = Json::object();
        if (auto e = cameras->get(camera_id))
            if (const Json* t = membre(*e, "tuning"); t && t->is_object()) tuning = *t;
        for (auto it = angles->begin(); it != angles->end(); ++it) tuning[it.key()] = it.value();
        cameras->set_tuning(camera_id, tuning);
        pose.push_back("angles de course");
    }
    std::string liste;
    for (const auto& p : pose) liste += (liste.empty() ? "" : ", ") + p;
    hub->log("info", "Étalonnage d'usine « " + modele + " » appliqué (" + liste +
                         ") — un étalonnage sur place donnera mieux");
}

void VistrelApp::_ranger_axes() {
    const auto runtimes = studio ? studio->runtimes() : nullptr;
    if (!runtimes) return;
    for (const auto& [id, rt] : *runtimes) {
        // Cleared before the signs are read: a sign established meanwhile flags the next pass.
        if (!rt || !rt->axes_a_ranger.exchange(false)) continue;
        try {
            const Json bloc = cameras->set_axes(rt->id, rt->sens_axes.to_dict());
            rt->modifier_camera([&](Json& entree) { entree["axes"] = bloc; });
        } catch (const std::exception& e) {
            log().warning("Axes de %s non rangés : %s", rt->name.texte(), store::url_sans_identifiants(e.what()));
            continue;
        }
        std::string inverses;
        for (const char* axe : {"pan", "tilt"})
            if (rt->sens(axe) < 0) inverses += (inverses.empty() ? "" : " et ") + std::string(axe);
        hub->log("info", rt->name + " : sens des axes établi d'après le retour de position — " +
                             (inverses.empty() ? std::string("convention ONVIF respectée")
                                               : inverses + " INVERSÉ(S) par rapport à la convention ONVIF, "
                                                            "l'ancrage en tient compte"));
    }
}

}  // namespace vistrel
