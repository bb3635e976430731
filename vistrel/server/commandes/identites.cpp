// Identity commands: each hands its members to one identity action of the application.
#include "vistrel/server/commandes/identites.hpp"

#include <string>

#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/commandes/membres.hpp"

namespace vistrel::server::commandes {

namespace {

// A name, mode or kind: a text unchanged, null as the empty text (never a person named
// "None"), any other value as its text form; a person's name is kept, so each follows the rule
// of kept texts.
std::string texte_identite(const Json& cmd, const char* nom, const std::string& defaut = {}) {
    const Json* v = champ(cmd, nom);
    if (!v) return defaut;
    return texte_exterieur(nom, v->is_null() ? std::string() : texte_de(*v), TEXTE_MAX);
}

}  // namespace

// ---- handlers --------------------------------------------------------------------------------------

void _cmd_name_identity(Application& app, const Json& cmd) {
    const std::string name = texte_identite(cmd, "name");
    app.name_current_identity(name, tel_quel(cmd, "mode"));
}

void _cmd_identity_mode(Application& app, const Json& cmd) {
    const std::string name = texte_identite(cmd, "name");
    app.identity_mode(name, texte_identite(cmd, "mode"));
}

void _cmd_identity_ref_remove(Application& app, const Json& cmd) {
    const std::string name = texte_identite(cmd, "name");
    const std::string kind = texte_identite(cmd, "kind", "corps");
    app.identity_ref_remove(name, kind, entier_ou(cmd, "index", -1));
}

void _cmd_identity_add_live(Application& app, const Json& cmd) {
    const std::string name = texte_identite(cmd, "name");
    const Json camera_id = tel_quel(cmd, "camera_id");
    const Json track_id = tel_quel(cmd, "track_id");
    const bool corps = verite(cmd, "corps", true);
    const bool visage = verite(cmd, "visage", true);
    app.identity_add_live(name, camera_id, track_id, corps, visage, tel_quel(cmd, "mode"));
}

void _cmd_set_reid_seuils(Application& app, const Json& cmd) {
    app.set_reid_seuils(tel_quel(cmd, "corps"), tel_quel(cmd, "visage"));
}

void _cmd_forget_identity(Application& app, const Json& cmd) { app.forget_identity(texte_identite(cmd, "name")); }

void enregistrer_identites(TableCommandes& t) {
    commande(t, "name_identity", volets::PERSONNES)(_cmd_name_identity);
    commande(t, "identity_mode", volets::PERSONNES)(_cmd_identity_mode);
    commande(t, "identity_ref_remove", volets::PERSONNES)(_cmd_identity_ref_remove);
    commande(t, "identity_add_live", volets::PERSONNES)(_cmd_identity_add_live);
    commande(t, "set_reid_seuils", volets::PERSONNES)(_cmd_set_reid_seuils);
    commande(t, "forget_identity", volets::PERSONNES)(_cmd_forget_identity);
}

}  // namespace vistrel::server::commandes
