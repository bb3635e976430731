// The core's commands: manual motion and motor authority, interface notes, capture folder and
// shutdown, target designation, servo tuning and the control room's own maintenance commands.
#include <string>
#include <tuple>

#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/server/commandes/raison_arret.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::server::commandes {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.commands"); }

// [-1, 1] after the finite check; 0.0 when absent.
double vitesse(const Json& cmd, const char* nom) {
    const Json* v = champ(cmd, nom);
    return v ? ptz::clamp(*v) : 0.0;
}

// The mapping of bounded values of the keys present, in the keys' order.
Json valeurs_bornees(const Json& cmd, const std::vector<std::string>& cles) {
    Json v = Json::object();
    for (const auto& cle : cles)
        if (const Json* m = champ(cmd, cle.c_str())) v[cle] = clamp_param(cle, *m);
    return v;
}

Runtime camera_reglee(Application& app) {
    Runtime rt = app.selected_runtime();
    return rt ? rt : socle()._program(app);
}

}  // namespace

// ---- manual motion and motor authority ------------------------------------------------------------

void _cmd_camera_ptz(Application& app, const Json& cmd) {
    const Runtime rt = app.runtime(entier_requis(cmd, "camera_id"));
    if (!rt) return;
    const Json* k = champ(cmd, "kind");
    const std::string kind = k ? texte_de(*k) : "move";
    double pan = 0.0, tilt = 0.0, speed = 0.0;
    // Every check before anything changes.
    if (kind == "move") {
        pan = vitesse(cmd, "pan");
        tilt = vitesse(cmd, "tilt");
    } else if (kind == "zoom") {
        speed = vitesse(cmd, "speed");
    } else if (kind != "stop") {
        throw ErreurValeur("commande PTZ inconnue");
    }
    if (!rt->ptz.load()) {
        if (kind == "stop") {
            rt->stop_motors();
            return;
        }
        const auto erreur = rt->_ptz_erreur_locale.load();
        throw ErreurExecution("Moteurs indisponibles sur " + rt->name + " : " +
                              (erreur && !erreur->empty()
                                   ? *erreur
                                   : std::string("vérifiez le rôle PTZ et la connexion dans les réglages caméra")));
    }
    // A gesture beats every automatic pilot.
    socle()._suspendre_autopilot(app, "Pilotage de " + rt->name);
    if (app::Passerelle* p = socle()._autopilot(app)) p->reprendre_manuel(rt);
    if (rt->suivi.load()) {
        rt->lacher_suivi();
        rt->stop_motors();
    }
    if (kind != "stop") {
        const auto autorite = rt->remote_authority();
        if (autorite && !*autorite) {
            rt->set_remote_authority(true);
            page(app, "info", rt->name + " : la régie prend les moteurs de l'iPhone");
        }
    }
    if (kind == "move")
        rt->geste_manuel(pan, tilt);
    else if (kind == "zoom")
        rt->zoom_manuel(speed);
    else
        rt->stop_motors();
}

void _cmd_set_remote_authority(Application& app, const Json& cmd) {
    const Runtime rt = app.runtime(entier_requis(cmd, "camera_id"));
    if (!rt) throw ErreurValeur("Caméra absente de la régie : sélectionnez une caméra ouverte");
    const bool demande = verite(cmd, "value", false);
    rt->set_remote_authority(demande);
    page(app, "info",
         "« " + rt->name + (demande ? " » : moteurs demandés par la régie" : " » : moteurs rendus à son suivi"));
}

void _cmd_veille_capture(Application& app, const Json& cmd) {
    const std::int64_t id = entier_requis(cmd, "camera_id");
    app::Passerelle* p = socle()._autopilot(app);
    if (!p || !p->capturer_veille(id)) page(app, "warn", "Pose de veille : caméra inconnue du projet");
}

void _cmd_veille_goto(Application& app, const Json& cmd) {
    socle()._suspendre_autopilot(app, "Retour en veille");
    const std::int64_t id = entier_requis(cmd, "camera_id");
    if (app::Passerelle* p = socle()._autopilot(app)) p->rejoindre_veille(id);
}

// ---- interface notes, capture folder, shutdown ----------------------------------------------------

// A page may send its notes as fast as it likes: their lines are bounded as every command's are.
void _cmd_ui_note(Application& app, const Json& cmd) {
    page(app, "info", "Interface : " + texte_relaye(cmd, "message", 300));
}

void _cmd_ui_trace(Application& /*app*/, const Json& cmd) {
    log().info("%s", "Page : " + texte_journal(texte_membre(cmd, "message", 800)));
}

void _cmd_ui_error(Application& app, const Json& cmd) {
    std::string texte = texte_relaye(cmd, "message", 400);
    if (texte.find("télémétrie") != std::string::npos) {
        if (auto h = app.hub()) {
            const double maintenant = h->horloge().monotone().secondes();
            texte += " · retard serveur " + fixe(h->retard_serveur(), 2) + " s (pire 10 s : " +
                     fixe(h->retard_serveur_pire(), 2) + " s)";
            const std::pair<const char*, double> ages[] = {
                {"dernier envoi à la page", h->telemetrie_envoyee_a.load()},
                {"dernier état du moteur", h->telemetrie_publiee_a.load()},
            };
            for (const auto& [libelle, a] : ages)
                if (a != 0.0) texte += std::string(" · ") + libelle + " il y a " + fixe(maintenant - a, 1) + " s";
        }
    }
    page(app, "error", "Interface : " + texte);
}

void _cmd_set_capture_dir(Application& app, const Json& cmd) {
    app.set_capture_dir(texte_garde(cmd, "value", ADRESSE_MAX));
    const std::string dossier = app.capture_dir();
    page(app, "info", "Captures enregistrées dans " + (dossier.empty() ? std::string("vos Images") : dossier));
}

void _cmd_shutdown(Application& app, const Json& /*cmd*/) {
    if (const auto panne = app.panne()) {
        page(app, "error", "Arrêt du moteur : " + *panne);
    } else {
        const auto raison = raison_arret();
        page(app, "info", raison ? "Arrêt demandé (" + *raison + ")" : std::string("Arrêt demandé depuis l'interface"));
    }
    app.arreter();
}

// ---- target designation ---------------------------------------------------------------------------

void _cmd_designer_piste(Application& app, const Json& cmd) {
    // Both conversions first: a bad camera id leaves the designation as it was.
    const auto piste = entier_ou_rien(cmd, "track_id");
    const auto camera = entier_ou_rien(cmd, "camera_id");
    app.designer_piste(piste, camera);
    if (!piste) return;
    const std::string nom = app.piste_designee_nom();
    page(app, "info", "Personne désignée : #" + std::to_string(*piste) + (nom.empty() ? "" : " — « " + nom + " »"));
}

void _cmd_suivre_piste(Application& app, const Json& cmd) {
    const auto id = entier_ou_rien(cmd, "camera_id");
    const Runtime rt = id ? app.runtime(*id) : nullptr;
    if (!rt) {
        page(app, "warn", "Suivre au clic : aucune caméra sous l'image");
        return;
    }
    const Json* piste = present(cmd, "track_id");
    if (!piste) {
        if (rt->suivi.load()) page(app, "info", rt->name + " : suivi au clic relâché");
        rt->suivre_au_clic(std::nullopt);
        return;
    }
    if (!rt->ptz.load()) {
        page(app, "warn", rt->name + " n'a pas de moteurs : rien à suivre");
        return;
    }
    socle()._suspendre_autopilot(app, "Suivi au clic sur " + rt->name);
    const std::int64_t t = en_entier(*piste);
    rt->suivre_au_clic(t);
    page(app, "info", rt->name + " suit #" + std::to_string(t) + " — au clic, sans zone");
}

void _cmd_cadrage_point(Application& app, const Json& cmd) {
    const Json* t = champ(cmd, "taille");
    const double taille = t ? finite_float(*t) : 0.0;
    const bool retirer = verite(cmd, "retirer", false);
    const Json* h = champ(cmd, "hauteur");
    app.cadrage_point(Json(taille), h ? *h : Json(), retirer);
    page(app, "info", std::string("Courbe de profondeur : point ") + (retirer ? "retiré" : "posé"));
}

void _cmd_stop(Application& app, const Json& /*cmd*/) {
    for (const auto& [id, rt] : app.runtimes()) {
        const auto suivi = rt->suivi.load();
        if (suivi && suivi->au_clic()) rt->suivre_au_clic(std::nullopt);
        rt->stop_motors();
    }
    // Each controller serialises its operations: the analysis thread's update never interleaves.
    const auto controleurs = socle()._controllers(app);
    for (const auto& c : controleurs) c->reset();
}

// ---- servo tuning and maintenance -----------------------------------------------------------------

void _cmd_set_pid(Application& app, const Json& cmd) {
    const Json v = valeurs_bornees(cmd, {"kp", "ki", "kd"});
    if (v.empty()) return;
    const std::string nom = socle()._regle(app, v, Json());
    std::string gains;
    for (const char* cle : {"kp", "ki", "kd"})
        if (v.contains(cle)) gains += (gains.empty() ? "" : " ") + std::string(cle) + "=" + fixe(v[cle].get<double>(), 2);
    page(app, "info", "PID de " + nom + " : " + gains);
}

void _cmd_set_framing(Application& app, const Json& cmd) {
    const Json v = valeurs_bornees(cmd, {"max_speed", "slew_rate", "reactivite", "zoom_reactivite", "lissage_s"});
    if (v.empty()) return;
    socle()._regle(app, v, Json());
}

void _cmd_set_zoom_adaptatif(Application& app, const Json& cmd) {
    const bool actif = verite(cmd, "value", true);
    const Json* id = present(cmd, "camera_id");
    const std::string nom = socle()._regle(app, Json{{"zoom_adaptatif", actif}}, id ? *id : Json());
    page(app, "info", "Zoom adaptatif de " + nom + " : " + (actif ? "activé" : "désactivé"));
}

void _cmd_set_echelle_axe(Application& app, const Json& cmd) {
    const Json v = valeurs_bornees(cmd, ANGLES_AXES());
    if (v.empty()) return;
    const Runtime rt = camera_reglee(app);
    app::Passerelle* pont = socle()._autopilot(app);
    // Where the zones are seen now, before the new angles move every projection.
    const Json boites = rt && pont ? pont->boites_a_l_ecran(rt->id) : Json::object();
    const std::string nom = socle()._regle(app, v, Json());
    const int recalees = rt && pont ? pont->reancrer(rt->id, boites) : 0;
    std::string angles;
    for (const auto& cle : ANGLES_AXES())
        if (v.contains(cle))
            angles += (angles.empty() ? "" : " ") + cle.substr(0, cle.size() - 4) + " " +
                      fixe(v[cle].get<double>(), 0) + "°";
    std::string ligne = "Angles des axes de " + nom + " : " + angles;
    if (recalees > 0) {
        const char* s = recalees > 1 ? "s" : "";
        ligne += " — " + std::to_string(recalees) + " zone" + s + " recalée" + s;
    }
    page(app, "info", ligne);
}

void _cmd_set_cadrage(Application& app, const Json& cmd) {
    Json champs = Json::object();
    if (cmd.is_object())
        for (auto it = cmd.begin(); it != cmd.end(); ++it)
            if (it.key() != "action") champs[it.key()] = it.value();
    if (champs.empty()) return;
    app.set_cadrage(champs);
    page(app, "info", "Règles de cadrage mises à jour");
}

void _cmd_set_etalonnage_vitesse(Application& app, const Json& cmd) {
    const Runtime rt = app.selected_runtime();
    if (!rt) return;
    const bool utilise = verite(cmd, "value", true);
    rt->etalonnage_vitesse.store(utilise);
    if (utilise)
        page(app, "info", rt->name + " : courbes de vitesse de nouveau utilisées");
    else
        page(app, "warn", rt->name + " : courbes de vitesse IGNORÉES (essai — rétabli au redémarrage)");
}

void _cmd_calibrate_speeds(Application& app, const Json& /*cmd*/) { app.start_calibration(); }

void _cmd__reload_camera(Application& app, const Json& cmd) { app.reload_camera(entier_requis(cmd, "camera_id")); }

void _cmd__role_fixe(Application& app, const Json& cmd) { app._role_fixe(entier_requis(cmd, "camera_id")); }

void enregistrer_socle(TableCommandes& table) {
    // Of no panel: the rest pose (the Auto pilot's and the Camera panel's alike), the page's own
    // reports, the engine's stop.
    const std::tuple<const char*, Handler, const char*> socle[] = {
        {"designer_piste", _cmd_designer_piste, volets::CAMERA},
        {"set_pid", _cmd_set_pid, volets::CAMERA},
        {"set_framing", _cmd_set_framing, volets::CAMERA},
        {"set_echelle_axe", _cmd_set_echelle_axe, volets::CAMERA},
        {"set_cadrage", _cmd_set_cadrage, volets::CAMERA},
        {"calibrate_speeds", _cmd_calibrate_speeds, volets::ETALONNAGE},
        {"_reload_camera", _cmd__reload_camera, ""},
        {"set_zoom_adaptatif", _cmd_set_zoom_adaptatif, volets::CAMERA},
        {"set_etalonnage_vitesse", _cmd_set_etalonnage_vitesse, volets::CAMERA},
        {"stop", _cmd_stop, volets::CAMERA},
        {"suivre_piste", _cmd_suivre_piste, volets::CAMERA},
        {"set_remote_authority", _cmd_set_remote_authority, volets::CAMERA},
        {"set_capture_dir", _cmd_set_capture_dir, volets::CAMERA},
        {"cadrage_point", _cmd_cadrage_point, volets::CAMERA},
        {"camera_ptz", _cmd_camera_ptz, volets::CAMERA},
        {"ui_note", _cmd_ui_note, ""},
        {"ui_trace", _cmd_ui_trace, ""},
        {"ui_error", _cmd_ui_error, ""},
        {"veille_capture", _cmd_veille_capture, ""},
        {"veille_goto", _cmd_veille_goto, ""},
        {"shutdown", _cmd_shutdown, ""},
        // Pushed by the control room's role probe when a camera turns out to have no motors.
        {"_role_fixe", _cmd__role_fixe, volets::CAMERA},
    };
    for (const auto& [nom, fn, volet] : socle) commande(table, nom, volet)(fn);
}

}  // namespace vistrel::server::commandes
