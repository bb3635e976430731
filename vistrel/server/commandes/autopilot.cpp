/*
 * Turns the Auto pilot's JSON commands into calls on the bridge, or on the clip service for
 * library clips. The table filled at the end maps each command name to a handler; the dispatcher
 * finds it there and runs it with the application and the raw command. A handler converts the
 * members it needs and looks up the bridge, which may be null: then a bridge command ends without
 * a line of its own. Conversion errors are not caught here: they climb to apply(), which reports
 * the command as refused. Project changes must first get past a running save, and manual camera
 * work suspends the Auto pilot before it starts.
 */
#include "vistrel/server/commandes/autopilot.hpp"

#include <string>
#include <vector>

#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/requetes.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::server::commandes {

namespace {

// Passed for the names of new zones and new shots. Project names and the name checks of the update
// commands give no length and so take nom_membre's own default.
constexpr std::size_t NOM_MAX = 40;
// The zone model keeps the first 60 characters of the person a zone expects.
constexpr std::size_t IDENTITE_MAX = 60;

// Goes through the shared helper table instead of app.autopilot() directly, so a helper replaced
// in socle() serves these commands too. The result may be null and callers must test it.
app::Passerelle* pont(Application& app) { return socle()._autopilot(app); }

// A frame: a non-empty list as its elements, a false value as no frame (null).
Json cadre(const Json& cmd) {
    // An absent member and a false value both end as null; any other value must be a list, so a
    // text such as "abc" throws. The list is handed on whole: neither its length nor its elements
    // are examined here.
    const Json* v = champ(cmd, "rect");
    if (!v || !vrai(*v)) return Json();
    if (!v->is_array()) throw ErreurType("cadre [x, y, l, h] attendu, reçu : " + nom_genre(*v));
    return *v;
}

// The member "ids" as whole numbers in their order; a false value as an empty list.
std::vector<std::int64_t> ids_entiers(const Json& cmd) {
    // The list is built in full before any bridge call, so an element whose conversion throws
    // leaves the current order untouched. Duplicates are kept as sent.
    std::vector<std::int64_t> r;
    const Json* v = champ(cmd, "ids");
    if (!v || !vrai(*v)) return r;
    if (!v->is_array()) throw ErreurType("liste d'identifiants attendue, reçu : " + nom_genre(*v));
    for (const auto& e : *v) r.push_back(en_entier(e));
    return r;
}

std::string nom_projet(const Json& cmd) { return nom_membre(cmd, "nom"); }

// The person a zone expects: none (null), or a kept text; it goes into every project saved after.
Json identite_zone(const Json& cmd) {
    // Only an absent member or null means "no person" here; unlike the frame above, other false
    // values still go through texte_garde.
    const Json* v = champ(cmd, "identite");
    if (!v || v->is_null()) return Json();
    return texte_garde(cmd, "identite", IDENTITE_MAX, "", Longueur::couper);
}

// A running save holds a load, creation or deletion back only so long; then the operator retries.
bool sauvegardes_libres(Application& app, app::Passerelle& p) {
    // Blocks the calling loop for at most ATTENTE_SAUVEGARDE_S, 2 seconds. On false the page has
    // already been told, so a caller just returns without touching the project.
    if (p.attendre_sauvegardes(ATTENTE_SAUVEGARDE_S)) return true;
    page(app, "warn", "Sauvegarde de projet en cours : réessayez");
    return false;
}

// Forwards a movement command nearly as it came: the other members are not converted here, so
// checking them is left to commander_mouvement.
void ordre_mouvement(Application& app, const Json& cmd, const char* action) {
    auto* p = pont(app);
    if (!p) return;
    // Works on a copy because the command is const, and starts from an empty object when it is not
    // one, since setting a member by key needs an object.
    Json ordre = cmd.is_object() ? cmd : Json::object();
    ordre["action"] = action;
    p->commander_mouvement(ordre);
}

}  // namespace

// ---- arming, settings and projects ----------------------------------------------------------------

void _cmd_autopilot_toggle(Application& app, const Json& cmd) {
    // Read before the bridge is looked up, so a bad value is refused even when there is no bridge.
    // False is the fallback: arming has to be asked for explicitly.
    const bool on = verite(cmd, "value", false);
    if (auto* p = pont(app)) p->armer(on);
}

void _cmd_autopilot_resume(Application& app, const Json&) {
    if (auto* p = pont(app)) p->reprendre();
}

void _cmd_autopilot_settings(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    // Settings go first and the history is cleared after: if this call throws, the old history
    // stays with the old rule.
    p->reglages_modifier(sans_action(cmd));
    // A new choice rule starts from an empty history, even when the value is the same.
    if (champ(cmd, "choix_divertissement"))
        if (auto* r = p->realisateur()) r->reinitialiser_historique();
}

void _cmd_project_list(Application& app, const Json&) {
    if (auto* p = pont(app)) p->recharger_projets();
}

void _cmd_project_load(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    // The name is converted before the state checks, so a bad name is refused as such whether or
    // not a broadcast is running.
    const std::string nom = nom_projet(cmd);
    // Tested before the wait for saves, so a load that a broadcast forbids anyway does not hold
    // the loop for up to 2 seconds.
    if (app.diffusion_presente()) {
        page(app, "warn", "Impossible de charger un projet pendant un direct");
        return;
    }
    if (!sauvegardes_libres(app, *p)) return;
    // Confirmed only when the bridge returns true; on false this handler adds no line.
    if (p->charger_projet(nom)) page(app, "info", "Projet « " + nom + " » chargé");
}

void _cmd_project_new(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    const std::string nom = nom_projet(cmd);
    if (app.diffusion_presente()) {
        page(app, "warn", "Impossible de créer un projet pendant un direct");
        return;
    }
    // Same guards in the same order as a load, but no confirmation is written here after the
    // creation.
    if (!sauvegardes_libres(app, *p)) return;
    p->nouveau_projet(nom);
}

void _cmd_project_delete(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    const std::string nom = nom_projet(cmd);
    // Deletion waits for a running save like load and creation, yet has no broadcast check: it
    // stays possible during a live show.
    if (!sauvegardes_libres(app, *p)) return;
    p->supprimer_projet(nom);
}

void _cmd_project_save(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    const std::string nom = nom_projet(cmd);
    // Saving neither waits for another save nor looks at the broadcast; only a true result is
    // confirmed to the page.
    if (p->enregistrer_projet(nom)) page(app, "info", "Projet « " + nom + " » enregistré");
}

// ---- zones and shots ------------------------------------------------------------------------------

void _cmd_overlay_zones(Application& app, const Json& cmd) {
    const bool on = verite(cmd, "value", false);
    if (auto* p = pont(app)) p->set_overlay_zones(on);
}

void _cmd_zone_add(Application& app, const Json& cmd) {
    // All members are converted before the bridge is called, so a refused member never leaves a
    // half-described zone behind.
    const std::int64_t camera_id = entier_requis(cmd, "camera_id");
    const std::string kind = texte_ou_defaut(cmd, "kind", "anonyme");
    const std::string name = nom_membre(cmd, "name", NOM_MAX);
    const Json rect = cadre(cmd);
    const Json identite = identite_zone(cmd);
    // Passed on as raw JSON when given, without conversion here; when it is not, the zone gets 1.
    // A command with neither "kind" nor "max_personnes" thus asks for an "anonyme" zone for 1
    // person.
    const Json* max_personnes = present(cmd, "max_personnes");
    if (auto* p = pont(app))
        p->zone_ajouter(camera_id, kind, name, rect, identite, max_personnes ? *max_personnes : Json(1));
}

void _cmd_zone_update(Application& app, const Json& cmd) {
    const std::int64_t zone_id = entier_requis(cmd, "zone_id");
    // The bridge takes the name under either key.
    for (const char* cle : {"nom", "name"}) nom_membre(cmd, cle);
    // The names returned by the loop above are dropped, so its only possible effect is to throw;
    // the members travel here as they were sent. Members the page left out stay out, which lets
    // the bridge tell them from changed ones.
    Json champs = sans_action(cmd, "zone_id");
    // Only a member that was sent is rewritten. identite_zone gives null for an absent one, so
    // doing this unconditionally would add a null person to an update that merely renames the
    // zone.
    if (champ(cmd, "identite")) champs["identite"] = identite_zone(cmd);
    if (auto* p = pont(app)) p->zone_modifier(zone_id, champs);
}

void _cmd_zone_redraw(Application& app, const Json& cmd) {
    const std::int64_t zone_id = entier_requis(cmd, "zone_id");
    // A missing or false frame is not refused here: it reaches zone_recadrer as null.
    const Json rect = cadre(cmd);
    if (auto* p = pont(app)) p->zone_recadrer(zone_id, rect);
}

void _cmd_zone_remove(Application& app, const Json& cmd) {
    const std::int64_t zone_id = entier_requis(cmd, "zone_id");
    if (auto* p = pont(app)) p->zone_retirer(zone_id);
}

void _cmd_zones_reorder(Application& app, const Json& cmd) {
    const auto ids = ids_entiers(cmd);
    if (auto* p = pont(app)) p->zones_reordonner(ids);
}

void _cmd_zone_taille_capturer(Application& app, const Json& cmd) {
    const std::int64_t zone_id = entier_requis(cmd, "zone_id");
    if (auto* p = pont(app)) p->zone_taille_capturer(zone_id);
}

void _cmd_zone_capture_plan(Application& app, const Json& cmd) {
    const std::int64_t zone_id = entier_requis(cmd, "zone_id");
    if (auto* p = pont(app)) p->zone_capturer_plan(zone_id);
}

void _cmd_regie_disposition(Application& app, const Json& cmd) {
    const std::string appareil = texte_ou_defaut(cmd, "appareil", "");
    // The whole command is handed over, "action" and "appareil" included, unlike the settings and
    // update commands, which strip theirs.
    if (auto* p = pont(app)) p->regie_disposer(appareil, cmd);
}

void _cmd_plan_ajouter(Application& app, const Json& cmd) {
    const std::int64_t camera_id = entier_requis(cmd, "camera_id");
    const std::string nom = nom_membre(cmd, "nom", NOM_MAX);
    if (auto* p = pont(app)) p->plan_ajouter(camera_id, nom);
}

void _cmd_plan_aller(Application& app, const Json& cmd) {
    auto* p = pont(app);
    if (!p) return;
    // A copy, because the name and id are still needed after the list or lookup result of the
    // branch has gone out of scope.
    app::ZoneVue zone;
    // A shot is asked for by number or by zone id. The number wins when both are sent, and
    // "zone_id" is required only without it.
    if (const Json* n = present(cmd, "numero")) {
        const auto plans = p->plans_numerotes();
        const std::int64_t numero = en_entier(*n);
        // Numbers count from 1: with 3 shots, 1 reads index 0 and 3 reads index 2, while 0 and 4
        // are turned away, as is any number when the list is empty. The size is cast to signed so
        // that a negative number compares as negative.
        if (numero < 1 || numero > static_cast<std::int64_t>(plans.size())) {
            page(app, "warn", "Aucun plan n° " + std::to_string(numero));
            return;
        }
        zone = plans[static_cast<std::size_t>(numero - 1)];
    } else {
        // Both lookups finish before the suspension below, so an unknown shot leaves the Auto
        // pilot running.
        const auto trouvee = p->zone(entier_requis(cmd, "zone_id"));
        if (!trouvee) {
            page(app, "warn", "Plan introuvable");
            return;
        }
        zone = *trouvee;
    }
    // The operator's shot takes the motors first, even when the bridge then refuses it.
    socle()._suspendre_autopilot(app, "Plan « " + zone.name + " » demandé");
    p->plan_aller(zone.id);
}

// ---- camera movements -----------------------------------------------------------------------------

void _cmd_divert_point(Application& app, const Json& cmd) {
    // The operator is about to move the camera by hand: suspended before anything is read.
    socle()._suspendre_autopilot(app, "Création d'un mouvement");
    // If this throws, the suspension made above remains in force: nothing here lifts it.
    const std::int64_t camera_id = entier_requis(cmd, "camera_id");
    const std::string point = texte_ou_defaut(cmd, "point", "a");
    const bool creer = verite(cmd, "creer", false);
    if (auto* p = pont(app)) p->divert_point(camera_id, point, creer);
}

void _cmd_divert_create(Application& app, const Json& cmd) {
    const std::int64_t camera_id = entier_requis(cmd, "camera_id");
    // The text is read under the bridge's own limit, so the two cannot drift apart.
    const std::string requete = texte_ou_defaut(cmd, "requete", "", app::Passerelle::REQUETE_MAX);
    if (auto* p = pont(app)) p->divert_creer(camera_id, requete);
}

void _cmd_divert_cancel(Application& app, const Json& cmd) {
    const std::int64_t camera_id = entier_requis(cmd, "camera_id");
    if (auto* p = pont(app)) p->divert_annuler(camera_id);
}

void _cmd_divert_update(Application& app, const Json& cmd) {
    const std::int64_t divert_id = entier_requis(cmd, "divert_id");
    // The result is dropped: the call matters only if it throws. The name itself goes on with the
    // other members below.
    nom_membre(cmd, "name");
    if (auto* p = pont(app)) p->divert_modifier(divert_id, sans_action(cmd, "divert_id"));
}

void _cmd_divert_remove(Application& app, const Json& cmd) {
    const std::int64_t divert_id = entier_requis(cmd, "divert_id");
    if (auto* p = pont(app)) p->divert_retirer(divert_id);
}

void _cmd_divert_reorder(Application& app, const Json& cmd) {
    const auto ids = ids_entiers(cmd);
    if (auto* p = pont(app)) p->divert_reordonner(ids);
}

void _cmd_divert_favori(Application& app, const Json& cmd) {
    const std::int64_t divert_id = entier_requis(cmd, "divert_id");
    // Falls back to true, contrary to the on/off commands above: without "value" the movement is
    // marked as a favourite.
    const bool valeur = verite(cmd, "value", true);
    if (auto* p = pont(app)) p->divert_favori(divert_id, valeur);
}

// The three movement orders differ only in the action written into the forwarded command.
void _cmd_divert_play(Application& app, const Json& cmd) { ordre_mouvement(app, cmd, "divert_play"); }
void _cmd_divert_direct(Application& app, const Json& cmd) { ordre_mouvement(app, cmd, "divert_direct"); }
void _cmd_divert_stop(Application& app, const Json& cmd) { ordre_mouvement(app, cmd, "divert_stop"); }

void _cmd_divert_historique_reset(Application& app, const Json&) {
    // The same reset follows a settings command that carries "choix_divertissement". Both the
    // bridge and its realisateur may be null.
    if (auto* p = pont(app))
        if (auto* r = p->realisateur()) r->reinitialiser_historique();
}

// ---- library clips --------------------------------------------------------------------------------

void _cmd_video(Application& app, const Json& cmd) {
    studio::VideosDivertissement* videos = app.videos();
    if (!videos) return;
    // A null bridge does not end this command: clips are served without one, so it is tested again
    // before the history is touched.
    app::Passerelle* p = pont(app);
    const std::string ouvert = p ? p->nom_projet() : std::string();
    // Read before the project check, because a refusal is stored under this id too.
    const std::string id = identifiant_requete(cmd, studio::VideosDivertissement::REQUETE_MAX);

    // A page showing another project asks nothing: the answer is in the results, nothing logged.
    const Json* projet = champ(cmd, "projet");
    // A missing or non-text project counts as a different one. The type is tested first so that
    // get<std::string>() is never called on another kind of value.
    if (!projet || !projet->is_string() || projet->get<std::string>() != ouvert) {
        videos->commandes.stocker(id, Json{{"ok", false}, {"message", "Le projet a changé"}});
        return;
    }
    // Must be asked before commander runs: afterwards, a result stored for this very request could
    // make a first play look like a repeat. An empty id is never a repeat.
    const bool deja = !id.empty() && videos->commandes.contient(id);
    const Json r = videos->commander(cmd, app.horloge().perf());
    // A repeated request still goes through commander but ends here, so one play is not noted
    // twice in the history.
    if (deja) return;
    const Json* clip = champ(cmd, "id");
    // Only a successful play with a usable clip id counts, not a stop. The prefix marks the entry
    // as a clip: id "intro" is noted as "video:intro".
    if (booleen_ou(r, "ok", false) && texte_ou(cmd, "action", "") == "video_play" && clip && vrai(*clip) && p)
        if (auto* realisateur = p->realisateur()) realisateur->noter_joue("video:" + texte_de(*clip));
}

void _cmd_video_prepare(Application& app, const Json& cmd) {
    // No project comparison and no stored result here, in contrast to play and stop.
    if (auto* videos = app.videos()) videos->preparer(texte_ou_defaut(cmd, "id", ""));
}

// ---- registration ---------------------------------------------------------------------------------

void enregistrer_autopilot(TableCommandes& table) {
    // Each name must equal the "action" text the page sends, since the dispatcher looks it up as
    // is. The table keeps the order of these lines and throws on a name registered twice. The
    // panel given here marks the lines a command writes while it runs.
    commande(table, "autopilot_toggle", volets::AUTOPILOT)(&_cmd_autopilot_toggle);
    commande(table, "autopilot_resume", volets::AUTOPILOT)(&_cmd_autopilot_resume);
    commande(table, "overlay_zones", volets::AUTOPILOT)(&_cmd_overlay_zones);
    commande(table, "zone_add", volets::AUTOPILOT)(&_cmd_zone_add);
    commande(table, "zone_update", volets::AUTOPILOT)(&_cmd_zone_update);
    commande(table, "zone_taille_capturer", volets::AUTOPILOT)(&_cmd_zone_taille_capturer);
    commande(table, "zone_capture_plan", volets::AUTOPILOT)(&_cmd_zone_capture_plan);
    commande(table, "plan_aller", volets::AUTOPILOT)(&_cmd_plan_aller);
    commande(table, "plan_ajouter", volets::AUTOPILOT)(&_cmd_plan_ajouter);
    commande(table, "regie_disposition", volets::AUTOPILOT)(&_cmd_regie_disposition);
    commande(table, "zone_redraw", volets::AUTOPILOT)(&_cmd_zone_redraw);
    commande(table, "zone_remove", volets::AUTOPILOT)(&_cmd_zone_remove);
    // Stop and play share one handler, which reads "action" again to tell them apart.
    commande(table, "video_stop", volets::VIDEOS)(&_cmd_video);
    commande(table, "video_play", volets::VIDEOS)(&_cmd_video);
    commande(table, "divert_historique_reset", volets::AUTOPILOT)(&_cmd_divert_historique_reset);
    commande(table, "video_prepare", volets::VIDEOS)(&_cmd_video_prepare);
    commande(table, "divert_point", volets::AUTOPILOT)(&_cmd_divert_point);
    commande(table, "divert_cancel", volets::AUTOPILOT)(&_cmd_divert_cancel);
    commande(table, "divert_update", volets::AUTOPILOT)(&_cmd_divert_update);
    commande(table, "divert_remove", volets::AUTOPILOT)(&_cmd_divert_remove);
    commande(table, "divert_create", volets::AUTOPILOT)(&_cmd_divert_create);
    commande(table, "divert_direct", volets::AUTOPILOT)(&_cmd_divert_direct);
    commande(table, "divert_stop", volets::AUTOPILOT)(&_cmd_divert_stop);
    commande(table, "divert_play", volets::AUTOPILOT)(&_cmd_divert_play);
    commande(table, "divert_reorder", volets::AUTOPILOT)(&_cmd_divert_reorder);
    commande(table, "divert_favori", volets::AUTOPILOT)(&_cmd_divert_favori);
    commande(table, "zones_reorder", volets::AUTOPILOT)(&_cmd_zones_reorder);
    commande(table, "autopilot_settings", volets::AUTOPILOT)(&_cmd_autopilot_settings);
    commande(table, "project_list", volets::AUTOPILOT)(&_cmd_project_list);
    commande(table, "project_load", volets::AUTOPILOT)(&_cmd_project_load);
    commande(table, "project_new", volets::AUTOPILOT)(&_cmd_project_new);
    commande(table, "project_delete", volets::AUTOPILOT)(&_cmd_project_delete);
    commande(table, "project_save", volets::AUTOPILOT)(&_cmd_project_save);
}

}  // namespace vistrel::server::commandes
