/*
 * Erases, stores, reapplies and reports the calibration data of the cameras, and runs the speed
 * measurement that makes a camera move. Web requests come in through the providers set by fournir,
 * and etalonnage_api turns an action name into one of the erase, axis or profile gestures. A
 * gesture resolves the selected camera, then changes its stored block under that camera's mutex,
 * keeping three places in step: the values in force on the runtime, the runtime's copy of the
 * camera entry, and the camera book. The trace and position calls only report, the latter through
 * a small cache that spares the motors. The speed measurement runs on its own thread, guarded by
 * the runtime's calibrating flag, and merges its result into the stored block at the end.
 */
#include "vistrel/app/calibration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

#include "vistrel/app.hpp"
#include "vistrel/app/calibration_outils.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/calibration.hpp"
#include "vistrel/ptz/fov.hpp"
#include "vistrel/ptz/inventaire.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/profils.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::app {

namespace {

using studio::CameraRuntime;

using outils::bloc;
using outils::poser_entree;
using outils::refus;
using outils::texte_membre;

const char* const AUCUNE = "aucune caméra réglée";

// Works only inside a catch block: it describes the exception being handled at that moment.
std::string texte_erreur_courante() { return studio::texte_erreur(std::current_exception()); }

// Both axes stay present with a null value instead of disappearing. A whole new object is swapped
// in, so a thread still holding the former one keeps a consistent picture.
void vider_champs(CameraRuntime& rt) {
    rt.fov_courses.store(std::make_shared<const Json>(Json{{"pan", nullptr}, {"tilt", nullptr}}));
}

}  // namespace

// Fills in the clock and the sleep when the caller gives none. The system clock is not owned,
// hence the deleter that does nothing; the sleep holds the clock it uses, so a test that supplies
// its own clock gets matching sleeps. The result has to live in a shared_ptr, because fournir and
// start_calibration call shared_from_this.
std::shared_ptr<CalibrationActions> CalibrationActions::creer(ContexteCalibration contexte) {
    if (!contexte.horloge) contexte.horloge = std::shared_ptr<const Horloge>(&horloge_systeme(), [](const Horloge*) {});
    if (!contexte.dormir) contexte.dormir = [h = contexte.horloge](double s) { h->dormir(s); };
    return std::shared_ptr<CalibrationActions>(new CalibrationActions(std::move(contexte)));
}

CalibrationActions::CalibrationActions(ContexteCalibration contexte) : c_(std::move(contexte)) {}

std::shared_ptr<CalibrationActions> CalibrationActions::de(VistrelApp& app) {
    // The context takes the parts it needs one by one and keeps no reference to the application
    // itself, so its closures do not depend on the application object's lifetime.
    ContexteCalibration c;
    // Weak: a speed calibration still running never keeps the control room alive.
    const std::weak_ptr<studio::Studio> regie = app.studio;
    // Once the control room is gone this gives null, which the callers treat like no camera
    // selected and answer with a refusal.
    c.camera_reglee = [regie]() -> RuntimeCalibre {
        const auto s = regie.lock();
        return s ? s->selected_runtime() : nullptr;
    };
    // Copies the pairs out, so the caller walks a list of its own that shares ownership of the
    // runtimes and is unaffected if the control room's set changes meanwhile. The list is empty
    // once the control room is gone.
    c.runtimes = [regie] {
        std::vector<std::pair<std::int64_t, RuntimeCalibre>> r;
        if (const auto s = regie.lock()) {
            const auto runtimes = s->runtimes();
            for (const auto& [id, rt] : *runtimes) r.emplace_back(id, rt);
        }
        return r;
    };
    c.cameras = app.cameras;
    c.profils = app.profils;
    c.hub = app.hub;
    // Loads the configuration at each call instead of capturing its current value, so a
    // configuration replaced later is seen by the next request.
    c.cfg = [partage = app.partage] { return partage->cfg.load(); };
    return creer(std::move(c));
}

void CalibrationActions::log(const std::string& level, const std::string& message) const {
    if (c_.hub) c_.hub->log_volet(server::volets::ETALONNAGE, level, message);
}

// One mutex per camera, made at first use, so that work on one camera does not hold up another.
// The map keeps its own reference, which is why callers may lock through the temporary pointer
// returned here. verrous_m_ protects the map only and is released before the camera's mutex is
// taken. That mutex is not recursive: a method holding it must not call another one that takes it
// for the same camera.
std::shared_ptr<std::mutex> CalibrationActions::verrou_calibration(std::int64_t camera_id) {
    std::lock_guard l(verrous_m_);
    auto& v = verrous_[camera_id];
    if (!v) v = std::make_shared<std::mutex>();
    return v;
}

void CalibrationActions::fournir(server::FournisseursWeb& f) {
    // Each provider holds a strong reference, so these actions live at least as long as the
    // providers that call them.
    const auto moi = shared_from_this();
    f.etalonnage_provider = [moi](const Json& p) { return moi->etalonnage_api(p); };
    f.inventaire_provider = [moi](const Json& p) { return moi->inventaire_api(p); };
    f.trace_provider = [moi](const Json& curseurs) { return moi->ptz_trace(curseurs); };
    f.position_provider = [moi](std::optional<std::int64_t> id) { return moi->ptz_position(id); };
    f.fov_reset_provider = [moi] { return moi->fov_reset(); };
    f.fov_provider = [moi](const Json& p) { return moi->fov_measure(p); };
    f.fov_courbe_provider = [moi](const Json& p) { return moi->fov_courbe(p); };
    f.fov_zoom_provider = [moi](const Json& p) { return moi->fov_aller_zoom(p); };
    f.fov_recadrage_provider = [moi](const Json& p) { return moi->fov_recadrage(p); };
}

// ---- the door ------------------------------------------------------------------------------

Json CalibrationActions::etalonnage_api(const Json& payload) {
    // The view is taken before and after the gesture, so that the reply can show both. It is null
    // when no camera is selected.
    const auto vue = [](const RuntimeCalibre& rt) { return rt ? rt->etalonnage(true) : Json(); };
    const Json avant = vue(c_.camera_reglee());
    const std::string action = nettoyer(texte_membre(payload, "action"));
    const std::string nom = texte_membre(payload, "nom");
    // With an empty action no gesture runs and the reply is a plain reading of the current state.
    Json r = Json{{"ok", true}};
    if (action == "effacer_champ") {
        r = fov_reset();
    } else if (action == "effacer_angle" || action == "effacer_zoom") {
        // The part after the underscore is the origin to forget: "effacer_angle" gives "angle" and
        // "effacer_zoom" gives "zoom".
        r = fov_oublier(action.substr(action.find('_') + 1));
    } else if (action == "effacer_coefficient") {
        r = coefficient_reset(texte_membre(payload, "axe"), texte_membre(payload, "cote"));
    } else if (action == "effacer_vitesse") {
        r = vitesse_reset();
    } else if (action == "axe") {
        r = fov_axe(payload);
    } else if (action == "profil_enregistrer") {
        r = profil_enregistrer(nom);
    } else if (action == "profil_appliquer") {
        r = profil_appliquer(nom);
    } else if (action == "profil_supprimer") {
        r = profil_supprimer(nom);
    } else if (!action.empty()) {
        r = refus("geste inconnu : " + action);
    }
    // The camera selected now: the gesture may have been slow.
    const RuntimeCalibre apres = c_.camera_reglee();
    // These members are added to refusals as well, so the page can refresh itself from any answer.
    // Only "avant" gives way to a value the gesture has already put in the reply.
    r["etat"] = vue(apres);
    r["camera"] = apres ? apres->name.texte() : std::string();
    r["profils"] = c_.profils ? c_.profils->liste() : Json::array();
    if (!r.contains("avant")) r["avant"] = avant;
    return r;
}

// ---- targeted erasures ---------------------------------------------------------------------

Json CalibrationActions::fov_reset() {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    {
        // The lock covers the runtime, the entry and the book together, so another gesture on this
        // camera cannot read the block half erased and write the old measures back.
        std::lock_guard l(*verrou_calibration(rt->id));
        rt->fov_mesure.remplacer(ptz::CourbeFov());
        rt->fov_mesure_v.remplacer(ptz::CourbeFov());
        vider_champs(*rt);
        // Without a measured axis the optical centre falls back to the middle of the picture, in
        // fractions of its width and height.
        rt->axe_optique.store(std::make_shared<const ptz::Point>(ptz::Point{0.5, 0.5}));
        poser_entree(*rt, "fov_calibration", std::nullopt);
        c_.cameras->set_fov_calibration(rt->id, Json::object());
    }
    log("info", "Mesure du champ effacée sur " + rt->name);
    return Json{{"ok", true}, {"points", Json::array()}};
}

// Forgets only the points of one origin, "angle" or "zoom", together with the figures that go with
// that origin. The block is edited as a copy and stored once at the end, so the members belonging
// to the other origin survive.
Json CalibrationActions::fov_oublier(const std::string& origine) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    int partis = 0;
    {
        std::lock_guard l(*verrou_calibration(rt->id));
        // The count reported to the user comes from this curve alone; points forgotten in
        // fov_mesure_v below are not added to it.
        partis = rt->fov_mesure.oublier(origine);
        Json copie = bloc(*rt, "fov_calibration");
        const Json reste = rt->fov_mesure.to_dict();
        // The points and their origins are replaced together from the same snapshot, since one
        // describes the other.
        copie["points"] = reste["points"];
        copie["origines"] = reste["origines"];
        if (origine == "angle") {
            rt->fov_mesure_v.oublier("angle");
            copie["points_v"] = rt->fov_mesure_v.to_dict()["points"];
            // The travels, the slopes per side, the tilt zero and the horizons go with the turning
            // measures. The loops below build names such as "pente_pan_bas" and
            // "pentes_tilt_haut", eight in all.
            for (const char* m : {"course_pan", "course_tilt", "courses_pan", "courses_tilt"}) copie.erase(m);
            for (const char* axe : {"pan", "tilt"})
                for (const char* cote : {"bas", "haut"}) {
                    copie.erase(std::string("pente_") + axe + "_" + cote);
                    copie.erase(std::string("pentes_") + axe + "_" + cote);
                }
            copie.erase("tilt_zero_deg");
            copie.erase("horizons");
            vider_champs(*rt);
        } else {
            // The other origin owns the optical centre, so forgetting it also puts the axis in
            // force back to the middle of the picture.
            copie.erase("centre");
            rt->axe_optique.store(std::make_shared<const ptz::Point>(ptz::Point{0.5, 0.5}));
        }
        // Tells whether a member is there and holds something: an absent member and an empty list
        // both count for nothing.
        const auto compte = [&](const char* m) {
            const Json* v = membre(copie, m);
            return v && vrai(*v);
        };
        // The tilt zero is compared with null instead of being tested for truth, because 0 degrees
        // is a legitimate measured value.
        const Json* zero = membre(copie, "tilt_zero_deg");
        const bool reste_utile = compte("points") || compte("points_v") || compte("course_pan") || compte("centre") ||
                                 (zero && !zero->is_null());
        if (reste_utile) {
            poser_entree(*rt, "fov_calibration", c_.cameras->set_fov_calibration(rt->id, copie));
        } else {
            // With nothing useful left the block is cleared as a whole, as fov_reset does, so the
            // camera does not keep a block made of empty lists.
            poser_entree(*rt, "fov_calibration", std::nullopt);
            c_.cameras->set_fov_calibration(rt->id, Json::object());
        }
    }
    log("info", std::string("Mesures ") + (origine == "angle" ? "en tournant" : "en zoomant") + " effacées sur " + rt->name +
                    " (" + std::to_string(partis) + " point" + (partis > 1 ? "s" : "") + ")");
    return Json{{"ok", true}, {"partis", partis}};
}

// Erases one coefficient, whether it was measured or typed by hand. An empty side means the whole
// travel of the axis; "bas" or "haut" means one side of it. Both names are checked first because
// they are pasted into member names below.
Json CalibrationActions::coefficient_reset(const std::string& axe, const std::string& cote) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    if ((axe != "pan" && axe != "tilt") || (!cote.empty() && cote != "bas" && cote != "haut"))
        return refus("coefficient inconnu");
    std::vector<std::string> mesures, manuels;
    if (cote.empty()) {
        // For "pan" without a side this removes course_pan and courses_pan from the measures, and
        // pan_range_deg, pan_min_deg and pan_max_deg from the settings. For "tilt" with "bas" the
        // other branch removes pente_tilt_bas, pentes_tilt_bas and tilt_min_deg.
        mesures = {"course_" + axe, "courses_" + axe};
        manuels = {axe + "_range_deg", axe + "_min_deg", axe + "_max_deg"};
    } else {
        mesures = {"pente_" + axe + "_" + cote, "pentes_" + axe + "_" + cote};
        manuels = {axe + (cote == "bas" ? "_min_deg" : "_max_deg")};
    }
    {
        std::lock_guard l(*verrou_calibration(rt->id));
        Json champ = bloc(*rt, "fov_calibration");
        const auto t = rt->tuning.load();
        Json tuning = t && t->is_object() ? *t : Json::object();
        // Becomes true as soon as one of the members held a value other than null. If none did,
        // the gesture is refused; only local copies have been edited by then, so nothing needs
        // undoing.
        bool tenait = false;
        const auto retirer = [&tenait](Json& objet, const std::string& m) {
            if (const Json* v = membre(objet, m); v && !v->is_null()) tenait = true;
            objet.erase(m);
        };
        for (const auto& m : mesures) retirer(champ, m);
        for (const auto& m : manuels) retirer(tuning, m);
        if (!tenait) return refus("ce coefficient n'est pas mesuré");
        // The settings first: when the book refuses them nothing has changed anywhere, and the
        // runtime never runs on settings the book does not hold.
        Json tuning_stocke = c_.cameras->set_tuning(rt->id, tuning);
        const Json champ_stocke = c_.cameras->set_fov_calibration(rt->id, champ);
        rt->tuning.store(std::make_shared<const Json>(tuning));
        poser_entree(*rt, "fov_calibration", champ_stocke);
        poser_entree(*rt, "tuning", tuning_stocke);
        // Comes last, once the settings in force and both blocks of the entry have lost the
        // coefficient, so that the reread does not bring it back.
        rt->relire_etalonnage();
    }
    log("info", "Coefficient " + (cote.empty() ? axe : axe + " " + cote) + " effacé sur " + rt->name);
    return Json{{"ok", true}};
}

// Drops the pan, tilt and zoom speed curves together, because they share one stored block. The
// field of view measures are in another block and are left alone.
Json CalibrationActions::vitesse_reset() {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    {
        std::lock_guard l(*verrou_calibration(rt->id));
        rt->calibration.store(nullptr);
        rt->tilt_calibration.store(nullptr);
        rt->zoom_calibration.store(nullptr);
        poser_entree(*rt, "speed_calibration", std::nullopt);
        c_.cameras->set_calibration(rt->id, Json::object());
    }
    log("info", "Mesure des vitesses effacée sur " + rt->name);
    return Json{{"ok", true}};
}

// ---- optical axis --------------------------------------------------------------------------

Json CalibrationActions::fov_axe(const Json& payload) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    // A missing coordinate and one that cannot be read as a number get the same refusal; both are
    // settled before the lock is taken and before anything changes.
    double x = 0.0, y = 0.0;
    try {
        const Json* jx = membre(payload, "x");
        const Json* jy = membre(payload, "y");
        if (!jx || !jy) return refus("axe incomplet");
        x = en_reel(*jx);
        y = en_reel(*jy);
    } catch (const ErreurValeur&) {
        return refus("axe incomplet");
    } catch (const ErreurType&) {
        return refus("axe incomplet");
    }
    // The bounds are exclusive, so 0.1 itself is refused. Writing the test as the negation of a
    // conjunction also refuses NaN, for which every comparison is false.
    if (!(0.1 < x && x < 0.9 && 0.1 < y && y < 0.9)) return refus("axe optique hors de l'image");
    {
        std::lock_guard l(*verrou_calibration(rt->id));
        Json champ = bloc(*rt, "fov_calibration");
        // Only the stored copy is rounded: 0.512345 is saved as 0.5123, while the axis in force
        // below keeps the value received.
        champ["centre"] = Json::array({arrondi(x, 4), arrondi(y, 4)});
        poser_entree(*rt, "fov_calibration", c_.cameras->set_fov_calibration(rt->id, champ));
        rt->axe_optique.store(std::make_shared<const ptz::Point>(ptz::Point{x, y}));
    }
    log("info", "Axe optique de " + rt->name + " : " + fmt::sprintf("%.1f%%", x * 100.0) + " · " +
                    fmt::sprintf("%.1f%%", y * 100.0));
    return Json{{"ok", true}};
}

// ---- profiles ------------------------------------------------------------------------------

Json CalibrationActions::profil_enregistrer(const std::string& nom) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    const Json etat = rt->etalonnage();
    // One kind of measure is enough: a zoom point, a speed point or a known pan angle. The members
    // are read without checking that they exist, so etalonnage() has to supply all three.
    const bool mesuree = etat["zoom"]["points"].get<std::int64_t>() != 0 ||
                         etat["vitesse"]["points"].get<std::int64_t>() != 0 || !etat["angle"]["pan"].is_null();
    if (!mesuree) return refus("cette caméra n'a aucune mesure à enregistrer");
    const auto entree = rt->camera.load();
    const auto retenu = c_.profils->enregistrer(Json(nom), entree ? *entree : Json::object());
    if (!retenu) return refus("il faut un nom");
    log("info", "Profil « " + *retenu + " » enregistré depuis " + rt->name);
    return Json{{"ok", true}, {"nom", *retenu}, {"profils", c_.profils->liste()}};
}

// Lays a profile over the selected camera: settings are merged member by member, while the field
// and speed blocks are replaced except for what belongs to this camera's mounting. Parts that are
// absent or empty in the profile leave the camera's own values untouched.
Json CalibrationActions::profil_appliquer(const std::string& nom) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt) return refus(AUCUNE);
    const auto profil = c_.profils->get(Json(nom));
    if (!profil) return refus("profil « " + nom + " » introuvable");
    Json pose = Json::array();
    {
        std::lock_guard l(*verrou_calibration(rt->id));
        if (const Json* t = membre(*profil, "tuning"); t && t->is_object() && !t->empty()) {
            const auto actuel = rt->tuning.load();
            Json tuning = actuel && actuel->is_object() ? *actuel : Json::object();
            // Settings the profile does not name stay: {a: 1, b: 2} overlaid with {b: 3} gives {a:
            // 1, b: 3}.
            for (auto it = t->begin(); it != t->end(); ++it) tuning[it.key()] = it.value();
            // Saved first, then put in force: the camera never runs on settings the book lacks.
            Json stocke = c_.cameras->set_tuning(rt->id, tuning);
            rt->tuning.store(std::make_shared<const Json>(tuning));
            rt->apply_tuning();
            poser_entree(*rt, "tuning", stocke);
            pose.push_back("moteurs");
        }
        for (const auto& [champ, mot] : {std::pair{"fov_calibration", "champ"}, std::pair{"speed_calibration", "vitesses"}}) {
            const Json* b = membre(*profil, champ);
            if (!b || !b->is_object() || b->empty()) continue;
            Json copie = *b;
            // The block records which profile it came from.
            copie["profil"] = nom;
            const Json actuel = bloc(*rt, champ);
            // The members listed in MONTAGE depend on how this camera is installed, so the values
            // it already holds win over the profile's.
            for (const char* m : store::ProfilStore::MONTAGE)
                if (const Json* v = membre(actuel, m)) copie[m] = *v;
            const std::string c = champ;
            Json stocke = c == "fov_calibration" ? c_.cameras->set_fov_calibration(rt->id, copie)
                                                 : c_.cameras->set_calibration(rt->id, copie);
            poser_entree(*rt, champ, stocke);
            pose.push_back(mot);
        }
        // Refusing here leaves the camera as it was, since every write above is paired with a word
        // added to the list.
        if (pose.empty()) return refus("ce profil ne contient aucune mesure");
        rt->relire_etalonnage();
    }
    std::string parts;
    for (const auto& p : pose) parts += (parts.empty() ? "" : ", ") + p.get<std::string>();
    log("info", "Profil « " + nom + " » appliqué à " + rt->name + " (" + parts + ")");
    return Json{{"ok", true}, {"pose", pose}};
}

Json CalibrationActions::profil_supprimer(const std::string& nom) {
    if (!c_.profils->supprimer(Json(nom))) return refus("profil introuvable");
    log("info", "Profil « " + nom + " » supprimé");
    return Json{{"ok", true}, {"profils", c_.profils->liste()}};
}

// ---- inventory, trace, position ------------------------------------------------------------

Json CalibrationActions::inventaire_api(const Json& payload) {
    RuntimeCalibre rt;
    // A camera id that is given but matches no open camera is refused; it does not fall back to
    // the selected camera. An absent or null id does mean the selected one.
    if (const Json* id = membre(payload, "camera_id"); id && !id->is_null()) {
        const std::int64_t cherche = en_entier(*id);
        for (const auto& [cid, r] : c_.runtimes())
            if (cid == cherche) rt = r;
    } else {
        rt = c_.camera_reglee();
    }
    if (!rt) return refus("aucune caméra sélectionnée");
    // The backend stays held in this local for the whole inventory, so replacing the runtime's
    // motors meanwhile does not release it while its service is being read.
    const auto backend = rt->ptz.load();
    const auto lire = backend ? backend->lecture_service() : ptz::PTZBackend::LectureService();
    if (!lire)
        return Json{{"ok", false},
                    {"camera", rt->name.texte()},
                    {"raison", "cette caméra n'a pas de moteurs ONVIF joignables — l'inventaire passe par son service ONVIF"}};
    Json r = ptz::inventorier(lire);
    r["camera"] = rt->name.texte();
    return r;
}

// Gives the motor exchanges recorded since the caller's last poll, for all open cameras in one
// list ordered by time. The caller sends back the "curseurs" of the previous answer, one number
// per camera id; a camera without a cursor is read from 0. The reserved member "_lectures" travels
// in the same object and asks for the reads too.
Json CalibrationActions::ptz_trace(const Json& curseurs_recus) {
    Json curseurs = curseurs_recus.is_object() ? curseurs_recus : Json::object();
    bool avec_lectures = false;
    if (const Json* l = membre(curseurs, "_lectures")) avec_lectures = vrai(*l);
    curseurs.erase("_lectures");

    // The lines stay in their cameras' deltas; only their order is sorted, and only the kept
    // ones become JSON: the call runs on the web server's own thread.
    std::vector<std::vector<ptz::Echange>> deltas;
    std::vector<std::pair<std::string, std::int64_t>> noms;
    Json suivants = Json::object();
    Json cameras = Json::array();
    for (const auto& [id, rt] : c_.runtimes()) {
        const std::string cle = std::to_string(id);
        const std::string nom = rt->name.texte();
        Json etat = Json{{"camera", nom}, {"camera_id", id}};
        const auto backend = rt->ptz.load();
        if (!backend) {
            const auto role = rt->role.load();
            // A camera without motors stays in the list with its reason, but gets no cursor, so
            // once its motors connect it is read from the start.
            etat["muette"] = role && *role == studio::FIXED ? "caméra fixe : aucun moteur à commander"
                                                            : "moteurs pas encore connectés";
            cameras.push_back(std::move(etat));
            continue;
        }
        // The counter first: what is recorded during this call belongs to the next poll.
        const std::int64_t borne = backend->echange_seq();
        const Json* c = membre(curseurs, cle);
        const std::int64_t depuis = c ? en_entier(*c) : 0;
        auto delta = backend->echanges_depuis(depuis, avec_lectures);
        // Without this trim a line could be shown twice. Say the counter read 120 and exchange 121
        // is recorded just before the delta is taken: 121 is dropped here, the cursor returned is
        // 120, and the next poll delivers it.
        std::erase_if(delta, [borne](const ptz::Echange& e) { return e.seq > borne; });
        deltas.push_back(std::move(delta));
        noms.emplace_back(nom, id);
        suivants[cle] = borne;
        etat["muette"] = nullptr;
        etat["ordres"] = backend->nombre_echanges();
        etat["lectures"] = backend->nombre_lectures();
        cameras.push_back(std::move(etat));
    }
    // By time; equal times keep the camera order, then the number order.
    struct Place {
        double t;
        // A place points at a line through its indexes, the camera's position in deltas and the
        // line's rank there, so sorting moves small records instead of whole exchanges. The same
        // camera index finds the name in noms, which is filled in step with deltas.
        std::uint32_t camera, rang;
    };
    std::vector<Place> ordre;
    for (std::uint32_t i = 0; i < deltas.size(); ++i)
        for (std::uint32_t j = 0; j < deltas[i].size(); ++j) ordre.push_back({deltas[i][j].t, i, j});
    // No two places share both camera and rank, so the order is total and the result does not
    // depend on std::sort, which is not stable.
    std::sort(ordre.begin(), ordre.end(), [](const Place& a, const Place& b) {
        return a.t != b.t ? a.t < b.t : a.camera != b.camera ? a.camera < b.camera : a.rang < b.rang;
    });
    // Keeps the most recent lines when there are too many: with a limit of 500, 620 lines would
    // start at index 120. The cursors already point past the ones left out.
    const std::size_t debut = ordre.size() > TRACE_MAX ? ordre.size() - TRACE_MAX : 0;
    Json echanges = Json::array();
    for (std::size_t k = debut; k < ordre.size(); ++k) {
        const Place& p = ordre[k];
        Json l = deltas[p.camera][p.rang].en_json();
        l["camera"] = noms[p.camera].first;
        l["camera_id"] = noms[p.camera].second;
        echanges.push_back(std::move(l));
    }
    Json r = Json::object();
    r["echanges"] = std::move(echanges);
    r["curseurs"] = std::move(suivants);
    r["cameras"] = std::move(cameras);
    return r;
}

// Reports where a camera points, from its motors or from the answer kept since the last reading.
// The cached part is what the camera had to be asked for; the trace and the compensation state are
// in memory and are added afresh each time. A failure becomes an answer with "available" false and
// a reason.
Json CalibrationActions::ptz_position(std::optional<std::int64_t> camera_id) {
    RuntimeCalibre rt;
    if (camera_id) {
        for (const auto& [cid, r] : c_.runtimes())
            if (cid == *camera_id) rt = r;
    } else {
        rt = c_.camera_reglee();
    }
    if (!rt) return Json{{"available", false}, {"reason", "aucune caméra"}};
    const auto role = rt->role.load();
    const Json role_json = role ? Json(*role) : Json();
    const auto trace = [&rt] {
        Json t = Json::array();
        for (const auto& e : rt->trace_publiee()) t.push_back(Json::array({e[0], e[1], e[2]}));
        return t;
    };
    // Takes the record by value, so refreshing a cached answer does not alter the copy in the
    // cache. The compensation members are written last and replace any of the same name.
    const auto completer = [&](Json r) {
        r["trace"] = trace();
        const Json comp = rt->compensation_etat();
        for (auto it = comp.begin(); it != comp.end(); ++it) r[it.key()] = it.value();
        return r;
    };
    const auto backend = rt->ptz.load();
    if (!backend)
        return Json{{"available", false},
                    {"camera", rt->name.texte()},
                    {"role", role_json},
                    {"reason", "caméra fixe — pas de moteurs"},
                    {"trace", trace()}};

    double base = POSITION_POLL_MS / 1000.0;
    // The configured interval is read at each call and replaces the built-in one; a missing or
    // null setting keeps the default.
    if (const auto cfg = c_.cfg ? c_.cfg() : nullptr) {
        const Json* p = membre(*cfg, "ptz");
        const Json* v = p && p->is_object() ? membre(*p, "position_poll_ms") : nullptr;
        if (v && !v->is_null()) base = en_reel(*v) / 1000.0;
    }
    std::optional<Json> tenu;
    {
        // The lock covers only the lookup and the copy, not the question to the motors further
        // down, so a camera slow to answer does not block readers of the others.
        std::lock_guard l(cache_m_);
        if (auto it = _position_cache.find(rt->id); it != _position_cache.end()) {
            const double ecoule = horloge().monotone().secondes() - it->second.first;
            const Json* ms = membre(it->second.second, "read_ms");
            // The wait is the longer of the poll interval and the time the last reading took: with
            // an interval of 400 ms, a camera that needed 900 ms is left alone for 900 ms.
            const double attente = std::max(base, ms && ms->is_number() ? ms->get<double>() / 1000.0 : 0.0);
            if (ecoule < attente) tenu = it->second.second;
        }
    }
    // Held: the camera is not asked faster than it answers; the in-memory members are fresh.
    if (tenu) return completer(std::move(*tenu));
    const double depart = horloge().monotone().secondes();
    std::optional<ptz::Position> pos;
    std::string raison;
    try {
        pos = backend->get_position();
        if (!pos) {
            // An empty position has two explanations: a recorded motor error is quoted if there is
            // one, otherwise the camera is taken not to publish its position.
            const auto erreur = rt->ptz_erreur();
            raison = erreur && !erreur->empty() ? "les moteurs ne répondent pas (" + *erreur + ")"
                                                : "cette caméra ne publie pas sa position (GetStatus)";
        }
    } catch (...) {
        pos.reset();
        raison = studio::texte_erreur(std::current_exception(), RAISON_MAX);
    }
    // Failed readings are timed as well, and their answer is cached like a good one, so motors
    // that take 3 s to fail are not asked again for another 3 s.
    const double read_ms = arrondi((horloge().monotone().secondes() - depart) * 1000.0, 1);
    Json r = Json::object();
    if (!pos) {
        r["available"] = false;
        r["camera"] = rt->name.texte();
        r["role"] = role_json;
        r["reason"] = raison;
        r["read_ms"] = read_ms;
    } else {
        rt->note_position(*pos);
        const auto bornes = rt->bornes_deg();
        r["available"] = true;
        r["camera"] = rt->name.texte();
        r["role"] = role_json;
        r["speed_factor"] = rt->speed_factor();
        r["echelle_deg"] = Json{{"pan", rt->echelle_deg("pan")}, {"tilt", rt->echelle_deg("tilt")}};
        r["fov_deg"] = arrondi(rt->fov_deg(), 1);
        const auto grossi = rt->grossissement();
        r["zoom_x"] = grossi ? Json(*grossi) : Json();
        const auto calib = rt->calibration.load();
        r["calibrated"] = calib && calib->usable();
        r["pan_min_deg"] = bornes[0];
        r["pan_max_deg"] = bornes[1];
        r["tilt_min_deg"] = bornes[2];
        r["tilt_max_deg"] = bornes[3];
        r["horizon_deg"] = rt->horizon_deg();
        // Pan and tilt are judged separately: an axis the camera did not report becomes null,
        // while the other still gets its degrees.
        r["pan_deg"] = pos->pan ? Json(arrondi(rt->degres("pan", *pos->pan), 1)) : Json();
        r["tilt_deg"] = pos->tilt ? Json(arrondi(rt->degres("tilt", *pos->tilt), 1)) : Json();
        r["read_ms"] = read_ms;
        // The raw position is copied in last, so its members take precedence over any set above
        // under the same name.
        const Json brut = pos->en_json();
        for (auto it = brut.begin(); it != brut.end(); ++it) r[it.key()] = it.value();
    }
    r = completer(std::move(r));
    {
        std::lock_guard l(cache_m_);
        // Stamped with the time after the answer, so the wait runs from the end of the reading:
        // one that finished at 10.0 s and took 0.9 s is repeated at 10.9 s at the earliest,
        // whatever time the request was sent.
        _position_cache[rt->id] = {horloge().monotone().secondes(), r};
    }
    return r;
}

// ---- speed calibration ---------------------------------------------------------------------

void CalibrationActions::start_calibration() {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt || !rt->ptz.load()) {
        log("error", "Étalonnage : aucune caméra motorisée sélectionnée");
        return;
    }
    bool attendu = false;
    // Test and set in one step: of two simultaneous requests only one starts a measurement, so two
    // threads never drive the same motors through this path.
    if (!rt->calibrating.compare_exchange_strong(attendu, true)) {
        log("warn", rt->name + " : étalonnage déjà en cours");
        return;
    }
    try {
        // The thread holds the runtime and these actions: it may outlive the camera's closing.
        Fil("calibration", [moi = shared_from_this(), rt] { moi->_etalonner(rt); }, true);
    } catch (...) {
        // No thread exists to release the flag in this case; left set, it would have every later
        // request refused as already in progress.
        rt->calibrating.store(false);
        throw;
    }
}

// Body of the calibration thread, entered with the calibrating flag already set; each way out must
// clear it. Pan is required and its failure ends the run, while tilt and zoom are optional and
// only cost a warning. Each curve is put in force as soon as it is measured, and the stored block
// is written once at the end.
void CalibrationActions::_etalonner(const RuntimeCalibre& rt) {
    const std::string nom = rt->name.texte();
    log("info", "🎯 Étalonnage de " + nom + " — la caméra va bouger");
    const ptz::Progression progres = [this](const std::string& texte) { log("info", texte); };
    const ptz::Sommeil sommeil = c_.dormir;
    try {
        const auto backend = rt->ptz.load();
        if (!backend) throw ErreurExecution("moteurs déconnectés");
        ptz::OptionsMesure pan;
        // The measurement wants the full travel, so the scale is doubled: 170 becomes 340 degrees.
        pan.pan_range_deg = 2.0 * rt->echelle_deg("pan");
        pan.sleep = sommeil;
        pan.progress = progres;
        const ptz::SpeedCalibration courbe = ptz::measure(*backend, pan);
        if (!courbe.usable()) {
            log("error", nom + " : étalonnage raté — la caméra n'a pas bougé ou ne publie pas sa position");
            // This return leaves before the common release at the end, so it clears the flag
            // itself. Nothing has been replaced yet, and the former curves stay in force.
            rt->calibrating.store(false);
            return;
        }
        rt->calibration.store(std::make_shared<const ptz::SpeedCalibration>(courbe));

        std::optional<ptz::SpeedCalibration> tilt;
        try {
            // Same sleep and progress as for pan; only the axis and its travel differ.
            ptz::OptionsMesure o = pan;
            o.axis = "tilt";
            o.pan_range_deg = 2.0 * rt->echelle_deg("tilt");
            ptz::SpeedCalibration t = ptz::measure(*backend, o);
            // Thrown to reach the handler just below, so that an unusable curve and a failed
            // measurement are treated alike: a warning, the former tilt curve untouched, and the
            // run goes on to the zoom.
            if (!t.usable()) throw ErreurValeur("pas assez de vitesses mesurables");
            rt->tilt_calibration.store(std::make_shared<const ptz::SpeedCalibration>(t));
            tilt = std::move(t);
        } catch (...) {
            log("warn", "Tilt non réétalonné : " + texte_erreur_courante() +
                            " ; ancienne courbe conservée si disponible, sinon estimation");
        }

        std::optional<ptz::ZoomCalibration> zoom;
        try {
            ptz::OptionsMesureZoom o;
            o.sleep = sommeil;
            o.progress = progres;
            ptz::ZoomCalibration z = ptz::measure_zoom(*backend, o);
            // An unusable zoom curve is left out without an exception; the test after the handler
            // then warns and leaves the former zoom curve in force.
            if (z.usable()) zoom = std::move(z);
        } catch (...) {
            log("warn", "Zoom non étalonné : " + texte_erreur_courante());
        }
        if (zoom) {
            rt->zoom_calibration.store(std::make_shared<const ptz::ZoomCalibration>(*zoom));
            log("info", "✓ zoom mesuré : " + fmt::sprintf("%.2f", zoom->max_units_s()) +
                            " de course par seconde en pleine vitesse");
        } else {
            log("warn", nom + " : zoom non mesurable — les travellings avec changement de focale garderont une vitesse "
                              "estimée");
        }

        {
            // The block as stored now, so that what changed it during the measures stays.
            std::lock_guard l(*verrou_calibration(rt->id));
            // Merged member by member over what is stored. "tilt" and "zoom" are written only when
            // measured this time, so a run where the tilt failed does not overwrite the earlier
            // tilt with an empty one.
            Json b = bloc(*rt, "speed_calibration");
            const Json p = courbe.to_dict();
            for (auto it = p.begin(); it != p.end(); ++it) b[it.key()] = it.value();
            if (tilt) b["tilt"] = tilt->to_dict();
            if (zoom) b["zoom"] = zoom->to_dict();
            poser_entree(*rt, "speed_calibration", c_.cameras->set_calibration(rt->id, b));
        }
        log("info", "✓ " + nom + " étalonnée : démarre à " + fmt::sprintf("%.2f", courbe.min_speed()) + ", " +
                        fmt::sprintf("%.0f", courbe.max_deg_s()) +
                        " °/s en pleine vitesse sur le pan. Les mesures du pan, du tilt et du zoom sont conservées "
                        "séparément.");
    } catch (...) {
        log("error", "Étalonnage : " + texte_erreur_courante());
    }
    // Reached after success and after a caught failure alike; from here a new calibration of this
    // camera can start.
    rt->calibrating.store(false);
}

}  // namespace vistrel::app
