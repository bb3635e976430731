// Identity commands, and the identity actions of an engine without identity service.
#include "vistrel/server/commandes/identites.hpp"

#include <memory>
#include <string>

#include <fmt/printf.h>

#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::server::commandes {

namespace {

// A name, mode or kind: a text unchanged, null as the empty text (never a person named
// "None"), any other value as its text form.
std::string texte_identite(const Json& cmd, const char* nom, const std::string& defaut = {}) {
    const Json* v = champ(cmd, nom);
    if (!v) return defaut;
    return v->is_null() ? std::string() : texte_de(*v);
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
    commande(t, "name_identity")(_cmd_name_identity);
    commande(t, "identity_mode")(_cmd_identity_mode);
    commande(t, "identity_ref_remove")(_cmd_identity_ref_remove);
    commande(t, "identity_add_live")(_cmd_identity_add_live);
    commande(t, "set_reid_seuils")(_cmd_set_reid_seuils);
    commande(t, "forget_identity")(_cmd_forget_identity);
}

// ---- the actions of an engine without identity service -------------------------------------------

void Application::name_current_identity(const std::string& name, const Json& /*mode*/) {
    // The gallery trims and cuts the name; nothing to name is silent.
    if (nettoyer(name).empty()) return;
    const Runtime rt = runtime(piste_designee_camera().value_or(-1));
    if (!rt || !rt->identity.load() || !piste_designee()) {
        page(*this, "error", "Personne à nommer : cliquez d'abord quelqu'un sur l'image");
        return;
    }
    // No gallery yet, so no track has an identity.
    page(*this, "error", "Identité pas encore établie — laisse une seconde au ReID");
}

bool Application::identity_mode(const std::string& /*name*/, const std::string& /*mode*/) { return false; }

bool Application::identity_ref_remove(const std::string& /*name*/, const std::string& /*kind*/, std::int64_t /*index*/) {
    return false;
}

bool Application::identity_add_live(const std::string& /*name*/, const Json& /*camera_id*/, const Json& /*track_id*/,
                                    bool /*corps*/, bool /*visage*/, const Json& /*mode*/) {
    page(*this, "warn", "Référence impossible : le modèle d'apparence n'est pas chargé");
    return false;
}

void Application::set_reid_seuils(const Json& corps, const Json& visage) {
    studio::Studio* s = studio();
    if (!s) return;
    const auto actuels = s->reid_seuils.load();
    Json seuils = actuels && actuels->is_object() ? *actuels : Json::object();
    if (!corps.is_null()) seuils["corps"] = corps;
    if (!visage.is_null()) seuils["visage"] = visage;
    // Bounded; what does not read as a number takes its default, not the previous value.
    auto bornes = std::make_shared<const Json>(studio::_reid_seuils(seuils));
    s->reid_seuils.store(bornes);
    s->save_prefs();
    page(*this, "info",
         fmt::sprintf("Seuils de reconnaissance : corps %.2f, visage %.2f", (*bornes)["corps"].get<double>(),
                      (*bornes)["visage"].get<double>()));
}

void Application::forget_identity(const std::string& /*name*/) {}

}  // namespace vistrel::server::commandes
