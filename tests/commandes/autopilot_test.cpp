// The Auto pilot's commands against a recording bridge, director and clip service: what each
// command asks of them, the conversions that refuse it first, the confirmations it writes
// itself, the bounded wait for project saves and the repeat rules of requests.
#include <gtest/gtest.h>

#include "commandes/essai_commandes.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/server/commandes/autopilot.hpp"
#include "vistrel/server/commandes/direct.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppEssai;
using essai_commandes::PontEssai;

// Joins the ids without spaces, so the text looks like a compact JSON list: {9, 6} gives "[9,6]"
// and an empty list gives "[]". The comma is added before an id once r holds something, which
// keeps one from leading or trailing. The expected call strings rely on this exact form.
std::string ids_texte(const std::vector<std::int64_t>& ids) {
    std::string r;
    for (auto i : ids) r += (r.empty() ? "" : ",") + std::to_string(i);
    return "[" + r + "]";
}

struct RealisateurEssai : app::Realisateur {
    std::vector<std::string> joues;
    int remises = 0;
    void noter_joue(const std::string& cle) override { joues.push_back(cle); }
    void reinitialiser_historique() override { ++remises; }
};

// A bridge that records every call; movement orders and creations go through the real repeat
// rules of the base.
struct PontAuto : PontEssai {
    // Handed out by address through realisateur(), so it has to live as long as the bridge.
    RealisateurEssai director;
    std::string projet;
    // Returned by _projet_courant(). A bridge that raises it inside _creer_mouvement plays a
    // project change that happens while a creation is running.
    std::uint64_t generation = 1;
    // The answers given by charger_projet, enregistrer_projet and attendre_sauvegardes. Setting
    // one to false plays a refusal or a save still running; the call itself is recorded all the
    // same.
    bool charge = true, enregistre = true, sauvegarde_finie = true;
    std::vector<double> attentes;
    std::vector<app::ZoneVue> plans;
    std::vector<app::ZoneVue> zones;
    // What _creer_mouvement returns; an empty value plays a creation that fails.
    std::optional<std::int64_t> cree = 40;
    int creations = 0;
    // Model for the outcome of a movement order, copied for each order so that a test can change
    // it between two commands.
    Json resultat = {{"ok", true}};
    std::vector<std::pair<std::string, std::string>> lignes;

    // Answers at once whatever the bound, so a test of the bound costs no real time. The bound
    // goes to attentes and not to appels, which leaves the call lists of the project tests with
    // the orders alone.
    bool attendre_sauvegardes(double t) override {
        attentes.push_back(t);
        return sauvegarde_finie;
    }
    void armer(bool on) override { appels.push_back(std::string("armer ") + (on ? "true" : "false")); }
    void reprendre() override { appels.push_back("reprendre"); }
    // The changes are recorded as serialised text, so member order counts: a command giving
    // plan_minimum_s before inconnu must reach the bridge in that order and without its "action"
    // member.
    bool reglages_modifier(const Json& c) override {
        appels.push_back("reglages_modifier " + c.dump());
        return true;
    }
    app::Realisateur* realisateur() override { return &director; }
    std::string nom_projet() const override { return projet; }
    std::vector<std::string> recharger_projets() override {
        appels.push_back("recharger_projets");
        return {"a"};
    }
    // The call is noted before the answer is given, so a refused load still shows in appels and a
    // test can tell it from a load that never reached the bridge.
    bool charger_projet(const std::string& n) override {
        appels.push_back("charger_projet '" + n + "'");
        return charge;
    }
    bool nouveau_projet(const std::string& n) override {
        appels.push_back("nouveau_projet '" + n + "'");
        return true;
    }
    bool supprimer_projet(const std::string& n) override {
        appels.push_back("supprimer_projet '" + n + "'");
        return true;
    }
    bool enregistrer_projet(const std::string& n) override {
        appels.push_back("enregistrer_projet '" + n + "'");
        return enregistre;
    }
    void set_overlay_zones(bool v) override { appels.push_back(std::string("overlay_zones ") + (v ? "true" : "false")); }
    // The frame, identity and person count are dumped as JSON, which makes an absent member
    // visible as null and keeps the text "Anne" in its quotes. The name stands between single
    // quotes so that an empty one can still be seen.
    std::optional<std::int64_t> zone_ajouter(std::int64_t c, const std::string& k, const std::string& n, const Json& r,
                                             const Json& i, const Json& m) override {
        appels.push_back("zone_ajouter " + std::to_string(c) + " " + k + " '" + n + "' " + r.dump() + " " + i.dump() + " " +
                         m.dump());
        return 1;
    }
    bool zone_modifier(std::int64_t z, const Json& c) override {
        appels.push_back("zone_modifier " + std::to_string(z) + " " + c.dump());
        return true;
    }
    bool zone_recadrer(std::int64_t z, const Json& r) override {
        appels.push_back("zone_recadrer " + std::to_string(z) + " " + r.dump());
        return true;
    }
    bool zone_retirer(std::int64_t z) override {
        appels.push_back("zone_retirer " + std::to_string(z));
        return true;
    }
    std::vector<std::int64_t> zones_reordonner(const std::vector<std::int64_t>& ids) override {
        appels.push_back("zones_reordonner " + ids_texte(ids));
        return ids;
    }
    bool zone_taille_capturer(std::int64_t z) override {
        appels.push_back("zone_taille_capturer " + std::to_string(z));
        return true;
    }
    bool zone_capturer_plan(std::int64_t z) override {
        appels.push_back("zone_capturer_plan " + std::to_string(z));
        return true;
    }
    bool regie_disposer(const std::string& a, const Json& d) override {
        appels.push_back("regie_disposer '" + a + "' " + d.dump());
        return true;
    }
    bool plan_ajouter(std::int64_t c, const std::string& n) override {
        appels.push_back("plan_ajouter " + std::to_string(c) + " '" + n + "'");
        return true;
    }
    std::vector<app::ZoneVue> plans_numerotes() const override { return plans; }
    // Looks in zones and not in plans, so a test can hold a zone that exists but has no number. An
    // unknown id gives an empty result, which the shot command turns into its "Plan introuvable"
    // line.
    std::optional<app::ZoneVue> zone(std::int64_t id) const override {
        for (const auto& z : zones)
            if (z.id == id) return z;
        return std::nullopt;
    }
    bool plan_aller(std::int64_t z) override {
        appels.push_back("plan_aller " + std::to_string(z));
        return true;
    }
    // The creation flag adds a word only when it is set, so an expected text without "creer" also
    // proves that the flag was false.
    bool divert_point(std::int64_t c, const std::string& p, bool creer) override {
        appels.push_back("divert_point " + std::to_string(c) + " '" + p + "'" + (creer ? " creer" : ""));
        return true;
    }
    void divert_annuler(std::int64_t c) override { appels.push_back("divert_annuler " + std::to_string(c)); }
    bool divert_modifier(std::int64_t d, const Json& c) override {
        appels.push_back("divert_modifier " + std::to_string(d) + " " + c.dump());
        return true;
    }
    bool divert_retirer(std::int64_t d) override {
        appels.push_back("divert_retirer " + std::to_string(d));
        return true;
    }
    std::vector<std::int64_t> divert_reordonner(const std::vector<std::int64_t>& ids) override {
        appels.push_back("divert_reordonner " + ids_texte(ids));
        return ids;
    }
    // Gives back the id when the favourite is set and nothing when it is cleared.
    std::optional<std::int64_t> divert_favori(std::int64_t d, bool v) override {
        appels.push_back("divert_favori " + std::to_string(d) + (v ? " true" : " false"));
        return v ? std::optional<std::int64_t>(d) : std::nullopt;
    }

protected:
    // Called by the base once its repeat rule has let the order through, so the number of
    // "mouvement" entries is the number of orders really carried out. A repeat answered from
    // memory leaves no entry. The action is written into a copy, so resultat stays as the test set
    // it.
    Json _executer_mouvement(const Json& c) override {
        appels.push_back("mouvement " + c.dump());
        Json r = resultat;
        r["action"] = c.value("action", "");
        return r;
    }
    // Counts the attempt before giving the answer, so a creation that fails counts too. That is
    // how the tests see whether a remembered failure was tried again.
    std::optional<std::int64_t> _creer_mouvement(std::int64_t camera_id) override {
        ++creations;
        appels.push_back("creer " + std::to_string(camera_id));
        return cree;
    }
    std::uint64_t _projet_courant() const override { return generation; }
    // Keeps the lines written by the base's own rules on the bridge, apart from the app's page. A
    // movement refusal is therefore looked up in lignes and not with app.page().
    void _page(const std::string& level, const std::string& texte) override { lignes.emplace_back(level, texte); }
};

// A clip service without a library, where every play request the repeat rule lets through
// starts a clip (unless told to refuse) and every stop is accepted.
struct ClipsEssai : studio::VideosDivertissement {
    // Both count requests that reached _executer without being refused; a repeat or a request from
    // another project leaves them as they were.
    int lancements = 0, arrets = 0;
    // When set, the sentence with which _executer refuses; it stays in force until the test resets
    // it.
    std::optional<std::string> refus;
    std::vector<std::string> preparations;
    void preparer(const std::string& ident) override { preparations.push_back(ident); }

protected:
    // The refusal comes before the counters, so a refused play is not counted as a launch. The
    // answer returned here is the one the service then keeps under the request id.
    Json _executer(const Json& c, InstantPerf, std::optional<double>) override {
        if (refus) return Json{{"ok", false}, {"message", *refus}};
        const std::string action = c.value("action", "");
        if (action == "video_play") ++lancements;
        if (action == "video_stop") ++arrets;
        return Json{{"ok", true}};
    }
};

// An app wired to the recording bridge and clip service it owns. The base's pointer and the
// journal's lambda both refer to this very object, so it must stay where it was built: a copy
// would still point at the first one.
struct AppAuto : AppEssai {
    PontAuto bridge;
    ClipsEssai clips;
    bool diffuse = false;
    AppAuto() {
        pont = &bridge;
        // Sends the clip service's own lines to the hub's log, where app.page() finds them.
        // Without it the refusals written by the service would not show in the tests.
        clips.journal = [this](const std::string& level, const std::string& texte) { hub_->log(level, texte); };
    }
    bool diffusion_presente() const override { return diffuse; }
    studio::VideosDivertissement* videos() override { return &clips; }
    // Goes through the same entry as a real command, which turns a failed conversion into an error
    // line on the page. That is why the tests read page("error") and do not expect an exception.
    void commande(const Json& c) { commandes::apply(*this, c); }
};

// The names are compared as an ordered list, so moving a registration fails this test even when no
// command is missing.
TEST(Autopilot, ThirtyThreeNamesThenTheLiveOnesInTheEnginesTable) {
    TableCommandes t;
    enregistrer_autopilot(t);
    const std::vector<std::string> attendus = {
        "autopilot_toggle", "autopilot_resume", "overlay_zones", "zone_add", "zone_update", "zone_taille_capturer",
        "zone_capture_plan", "plan_aller", "plan_ajouter", "regie_disposition", "zone_redraw", "zone_remove",
        "video_stop", "video_play", "divert_historique_reset", "video_prepare", "divert_point", "divert_cancel",
        "divert_update", "divert_remove", "divert_create", "divert_direct", "divert_stop", "divert_play",
        "divert_reorder", "divert_favori", "zones_reorder", "autopilot_settings", "project_list", "project_load",
        "project_new", "project_delete", "project_save"};
    EXPECT_EQ(t.noms(), attendus);
    // Play and stop share one handler, which has to tell them apart by the command's action.
    EXPECT_EQ(t.trouver("video_play"), &_cmd_video);
    EXPECT_EQ(t.trouver("video_stop"), &_cmd_video);

    // The engine's table: the core's 22, then these, then the live module's ten.
    const auto noms = _COMMANDES().noms();
    // Stops the test here if the table is too short, because the lines below index it directly, up
    // to position 64 (22 + 33 + 10 = 65 names).
    ASSERT_GE(noms.size(), 22u + 33u + 10u);
    // The end of the range is excluded: positions 22 to 54 hold the 33 names, so the live module
    // starts at 55.
    EXPECT_EQ(std::vector<std::string>(noms.begin() + 22, noms.begin() + 55), attendus);
    EXPECT_EQ(noms[55], "start_stream");
    EXPECT_EQ(noms[64], "stop_stream");
}

// The table also fixes the conversions made on the way. An absent switch is false and so is an
// empty list, but any text that is not empty is true, even "non". An id may be the text "3" or the
// number 3.9, and both give 3. Members the command does not know are passed on for the model to
// judge.
TEST(Autopilot, EachCommandBecomesOneBridgeCall) {
    struct Cas {
        Json commande;
        std::vector<std::string> appels;
    };
    // Ten characters over the limit: the two commands that take a name cut it to its first 40.
    const std::string nom50(50, 'n');
    const std::vector<Cas> cas = {
        {{{"action", "autopilot_toggle"}}, {"armer false"}},
        {{{"action", "autopilot_toggle"}, {"value", 1}}, {"armer true"}},
        {{{"action", "autopilot_toggle"}, {"value", "non"}}, {"armer true"}},
        {{{"action", "autopilot_toggle"}, {"value", Json::array()}}, {"armer false"}},
        {{{"action", "autopilot_resume"}, {"value", false}}, {"reprendre"}},
        {{{"action", "autopilot_settings"}, {"plan_minimum_s", 8}, {"inconnu", 1}},
         {R"(reglages_modifier {"plan_minimum_s":8,"inconnu":1})"}},
        {{{"action", "project_list"}}, {"recharger_projets"}},
        {{{"action", "overlay_zones"}}, {"overlay_zones false"}},
        {{{"action", "overlay_zones"}, {"value", "1"}}, {"overlay_zones true"}},
        {{{"action", "zone_add"}, {"camera_id", "3"}},
         {"zone_ajouter 3 anonyme '' null null 1"}},
        {{{"action", "zone_add"}, {"camera_id", 3.9}, {"kind", "reconnaissance"}, {"name", nom50},
          {"rect", {0.1, 0.2, 0.3, 0.4}}, {"identite", "Anne"}, {"max_personnes", 40}},
         {"zone_ajouter 3 reconnaissance '" + nom50.substr(0, 40) + "' [0.1,0.2,0.3,0.4] \"Anne\" 40"}},
        // A false frame is no frame; a zero-width one goes on to the model, which reads it as none.
        {{{"action", "zone_add"}, {"camera_id", 3}, {"rect", 0}}, {"zone_ajouter 3 anonyme '' null null 1"}},
        {{{"action", "zone_add"}, {"camera_id", 3}, {"rect", {0.1, 0.2, 0, 0.4}}},
         {"zone_ajouter 3 anonyme '' [0.1,0.2,0,0.4] null 1"}},
        {{{"action", "zone_update"}, {"zone_id", 5}, {"nom", "Chœur"}, {"id", 9}, {"camera_key", "cam:2"}},
         {R"(zone_modifier 5 {"nom":"Chœur","id":9,"camera_key":"cam:2"})"}},
        {{{"action", "zone_redraw"}, {"zone_id", 5}}, {"zone_recadrer 5 null"}},
        {{{"action", "zone_redraw"}, {"zone_id", "5"}, {"rect", {0, 0, 1, 1}}}, {"zone_recadrer 5 [0,0,1,1]"}},
        {{{"action", "zone_remove"}, {"zone_id", 7}}, {"zone_retirer 7"}},
        {{{"action", "zones_reorder"}, {"ids", {5}}}, {"zones_reordonner [5]"}},
        {{{"action", "zones_reorder"}}, {"zones_reordonner []"}},
        {{{"action", "zones_reorder"}, {"ids", {"7", 3.2, 5}}}, {"zones_reordonner [7,3,5]"}},
        {{{"action", "zone_taille_capturer"}, {"zone_id", 2}}, {"zone_taille_capturer 2"}},
        {{{"action", "zone_capture_plan"}, {"zone_id", 2}}, {"zone_capturer_plan 2"}},
        {{{"action", "regie_disposition"}, {"appareil", "telephone"}, {"mode", "libre"}},
         {R"(regie_disposer 'telephone' {"action":"regie_disposition","appareil":"telephone","mode":"libre"})"}},
        {{{"action", "regie_disposition"}, {"mode", "grille"}},
         {R"(regie_disposer '' {"action":"regie_disposition","mode":"grille"})"}},
        {{{"action", "plan_ajouter"}, {"camera_id", 4}, {"nom", nom50}}, {"plan_ajouter 4 '" + nom50.substr(0, 40) + "'"}},
        {{{"action", "plan_ajouter"}, {"camera_id", 4}}, {"plan_ajouter 4 ''"}},
        {{{"action", "divert_point"}, {"camera_id", 4}}, {"divert_point 4 'a'"}},
        {{{"action", "divert_point"}, {"camera_id", 4}, {"point", "b"}, {"creer", 1}}, {"divert_point 4 'b' creer"}},
        {{{"action", "divert_cancel"}, {"camera_id", 4}}, {"divert_annuler 4"}},
        {{{"action", "divert_update"}, {"divert_id", 6}, {"duree_s", 100000}, {"v_pan", 3}},
         {R"(divert_modifier 6 {"duree_s":100000,"v_pan":3})"}},
        {{{"action", "divert_remove"}, {"divert_id", 6}}, {"divert_retirer 6"}},
        {{{"action", "divert_reorder"}, {"ids", {9, 6}}}, {"divert_reordonner [9,6]"}},
        {{{"action", "divert_favori"}, {"divert_id", 6}}, {"divert_favori 6 true"}},
        {{{"action", "divert_favori"}, {"divert_id", 99}, {"value", false}}, {"divert_favori 99 false"}},
        {{{"action", "divert_create"}, {"camera_id", 4}}, {"creer 4"}},
        // The orders carry their own name, whatever else the command holds.
        {{{"action", "divert_play"}, {"divert_id", 6}, {"libre", true}},
         {R"(mouvement {"action":"divert_play","divert_id":6,"libre":true})"}},
        {{{"action", "divert_direct"}, {"divert_id", 6}, {"projet", "Messe"}},
         {R"(mouvement {"action":"divert_direct","divert_id":6,"projet":"Messe"})"}},
        {{{"action", "divert_stop"}}, {R"(mouvement {"action":"divert_stop"})"}},
    };
    for (const auto& c : cas) {
        // A new app for each case, so that calls, page lines and remembered requests do not leak
        // into the next one. It starts disarmed, which is why divert_point shows no suspension
        // here.
        AppAuto app;
        app.commande(c.commande);
        EXPECT_EQ(app.bridge.appels, c.appels) << c.commande;
        // None of these commands writes a line of its own: the bridge is left to report what it
        // did.
        EXPECT_TRUE(app.page().empty()) << c.commande;
    }
}

// A command is converted whole before the bridge is called. For {5, "x"} the valid 5 must not go
// through alone, or a bad list would leave a half-applied order.
TEST(Autopilot, MembersOfTheWrongKindRefuseBeforeTheBridge) {
    struct Cas {
        Json commande;
        std::string page;
    };
    // An empty page text means that just the presence of one error is checked, not its wording.
    // The text "1.5" is refused as an id although the number 3.9 is accepted and cut to 3. The
    // name holding a null byte is built with its length, 5, because a plain literal would end at
    // that byte and become a valid "Ch".
    const std::vector<Cas> cas = {
        {{{"action", "zone_add"}}, "Commande « zone_add » refusée : KeyError — membre requis absent : camera_id"},
        {{{"action", "zone_add"}, {"camera_id", "trois"}}, ""},
        {{{"action", "zone_add"}, {"camera_id", 3}, {"rect", "0,0,1,1"}},
         "Commande « zone_add » refusée : TypeError — cadre [x, y, l, h] attendu, reçu : texte"},
        {{{"action", "zone_update"}, {"zone_id", "deux"}}, ""},
        {{{"action", "zone_redraw"}, {"zone_id", 1}, {"rect", {{"x", 1}}}}, ""},
        {{{"action", "zone_remove"}, {"zone_id", nullptr}}, ""},
        {{{"action", "zones_reorder"}, {"ids", {5, "x"}}}, ""},
        {{{"action", "zones_reorder"}, {"ids", 5}},
         "Commande « zones_reorder » refusée : TypeError — liste d'identifiants attendue, reçu : entier"},
        {{{"action", "plan_ajouter"}, {"camera_id", Json::array()}}, ""},
        {{{"action", "divert_update"}}, "Commande « divert_update » refusée : KeyError — membre requis absent : divert_id"},
        {{{"action", "divert_reorder"}, {"ids", {1.5, Json::object()}}}, ""},
        {{{"action", "divert_favori"}, {"value", true}}, ""},
        {{{"action", "divert_create"}, {"camera_id", "x"}}, ""},
        {{{"action", "divert_cancel"}}, ""},
        {{{"action", "zone_taille_capturer"}, {"zone_id", "1.5"}}, ""},
        {{{"action", "zone_capture_plan"}}, ""},
        // Names: texts without control characters.
        {{{"action", "zone_add"}, {"camera_id", 3}, {"name", std::string("Ch\0ur", 5)}},
         "Commande « zone_add » refusée : ValueError — name : un nom ne peut pas contenir de caractères de contrôle"},
        {{{"action", "zone_add"}, {"camera_id", 3}, {"name", {{"x", 1}}}},
         "Commande « zone_add » refusée : TypeError — name : un texte est requis, pas dictionnaire"},
        {{{"action", "zone_update"}, {"zone_id", 5}, {"nom", "Chœur\r"}},
         "Commande « zone_update » refusée : ValueError — nom : un nom ne peut pas contenir de caractères de contrôle"},
        {{{"action", "zone_update"}, {"zone_id", 5}, {"name", {"Chœur"}}},
         "Commande « zone_update » refusée : TypeError — name : un texte est requis, pas liste"},
        {{{"action", "plan_ajouter"}, {"camera_id", 4}, {"nom", "Plan\x7f"}},
         "Commande « plan_ajouter » refusée : ValueError — nom : un nom ne peut pas contenir de caractères de contrôle"},
        {{{"action", "project_new"}, {"nom", "Messe\t2"}},
         "Commande « project_new » refusée : ValueError — nom : un nom ne peut pas contenir de caractères de contrôle"},
        {{{"action", "project_save"}, {"nom", {{"x", 1}}}},
         "Commande « project_save » refusée : TypeError — nom : un texte est requis, pas dictionnaire"},
        {{{"action", "project_load"}, {"nom", {"Messe"}}},
         "Commande « project_load » refusée : TypeError — nom : un texte est requis, pas liste"},
    };
    for (const auto& c : cas) {
        AppAuto app;
        app.commande(c.commande);
        EXPECT_TRUE(app.bridge.appels.empty()) << c.commande;
        const auto erreurs = app.page("error");
        // Must be an ASSERT: the next check reads the first entry, which does not exist if the
        // command was wrongly accepted.
        ASSERT_EQ(erreurs.size(), 1u) << c.commande;
        if (!c.page.empty()) {
            EXPECT_EQ(erreurs[0], c.page);
        }
    }
}

TEST(Autopilot, SettingsResetTheHistoryOnlyForAChoiceRule) {
    AppAuto app;
    // A setting other than the choice rule reaches the bridge but keeps the history of what was
    // played.
    app.commande({{"action", "autopilot_settings"}, {"inconnu", true}});
    EXPECT_EQ(app.bridge.director.remises, 0);
    app.commande({{"action", "autopilot_settings"}, {"choix_divertissement", "aleatoire"}});
    // The presence of the member is what counts, not its value: even null resets the history, so
    // the count goes from 1 to 2.
    app.commande({{"action", "autopilot_settings"}, {"choix_divertissement", nullptr}});
    EXPECT_EQ(app.bridge.director.remises, 2);
    app.commande({{"action", "divert_historique_reset"}});
    EXPECT_EQ(app.bridge.director.remises, 3);
    // Three settings commands, three bridge calls. The explicit reset speaks to the director alone
    // and adds none.
    EXPECT_EQ(app.bridge.appels.size(), 3u);
}

TEST(Autopilot, ProjectConfirmationsAndTheLiveOutputRule) {
    AppAuto app;
    app.commande({{"action", "project_load"}, {"nom", "Messe"}});
    app.commande({{"action", "project_save"}, {"nom", "Concert"}});
    app.commande({{"action", "project_new"}, {"nom", "Vide"}});
    app.commande({{"action", "project_delete"}, {"nom", "Ancien"}});
    // Four commands but two lines: the handlers of creation and deletion write no confirmation
    // themselves.
    EXPECT_EQ(app.page("info"), (std::vector<std::string>{"Projet « Messe » chargé", "Projet « Concert » enregistré"}));

    // Refused by the bridge: no confirmation. An absent name is the empty one.
    app.bridge.charge = false;
    app.bridge.enregistre = false;
    app.commande({{"action", "project_load"}});
    app.commande({{"action", "project_save"}, {"nom", "_travail"}});
    // Still the two lines from before, although both refused calls did reach the bridge, as the
    // list below shows.
    EXPECT_EQ(app.page("info").size(), 2u);
    EXPECT_EQ(app.bridge.appels,
              (std::vector<std::string>{"charger_projet 'Messe'", "enregistrer_projet 'Concert'", "nouveau_projet 'Vide'",
                                        "supprimer_projet 'Ancien'", "charger_projet ''", "enregistrer_projet '_travail'"}));

    // A live output, connecting or sending: no load, no creation; deletion and save go on.
    app.bridge.appels.clear();
    // Set back to true after the refusals above, otherwise the save made during the live output
    // would write no confirmation and the last check would fail.
    app.bridge.enregistre = true;
    app.diffuse = true;
    app.commande({{"action", "project_load"}, {"nom", "Messe"}});
    app.commande({{"action", "project_new"}, {"nom", "Autre"}});
    app.commande({{"action", "project_delete"}, {"nom", "Ancien"}});
    // A number is accepted as a name and written as text, "12", whereas a list or a dictionary is
    // refused.
    app.commande({{"action", "project_save"}, {"nom", 12}});
    EXPECT_EQ(app.page("warn"), (std::vector<std::string>{"Impossible de charger un projet pendant un direct",
                                                          "Impossible de créer un projet pendant un direct"}));
    // The refused load and creation are stopped before the bridge is called, so the open project
    // is not touched while the output is live.
    EXPECT_EQ(app.bridge.appels, (std::vector<std::string>{"supprimer_projet 'Ancien'", "enregistrer_projet '12'"}));
    EXPECT_EQ(app.page("info").back(), "Projet « 12 » enregistré");
}

TEST(Autopilot, ASaveThatNeverEndsHoldsNoCommandPastTheBound) {
    AppAuto app;
    // Every wait now reports that the save has not finished in time.
    app.bridge.sauvegarde_finie = false;
    app.commande({{"action", "project_delete"}, {"nom", "Messe"}});
    app.commande({{"action", "project_load"}, {"nom", "Messe"}});
    app.commande({{"action", "project_new"}, {"nom", "Messe"}});
    // One wait of at most 2.0 s for each of the three commands. The command gives up after a
    // single wait and asks the user to try again; it does not loop.
    EXPECT_EQ(app.bridge.attentes, (std::vector<double>{2.0, 2.0, 2.0}));
    // The wait comes before the order, so a timeout leaves the projects untouched.
    EXPECT_TRUE(app.bridge.appels.empty());
    EXPECT_EQ(app.page("warn"), std::vector<std::string>(3, "Sauvegarde de projet en cours : réessayez"));
    // A named save only queues: it never waits.
    app.commande({{"action", "project_save"}, {"nom", "Messe"}});
    EXPECT_EQ(app.bridge.attentes.size(), 3u);
    EXPECT_EQ(app.bridge.appels, std::vector<std::string>{"enregistrer_projet 'Messe'"});
}

// A number is a position in the numbered list, counted from 1: with zones 11 and 12 listed, 2
// means zone 12. It wins over zone_id when both are given, and a null number counts as absent. 0
// and -1 are refused and must not wrap round to the end of the list.
TEST(Autopilot, ShotByNumberOrZone) {
    struct Cas {
        Json membres;
        std::vector<std::string> appels;
        std::string avertissement;
    };
    const std::vector<Cas> cas = {
        {{{"numero", 2}}, {"suspendre Plan « Ambon » demandé", "plan_aller 12"}, ""},
        {{{"numero", "1"}, {"zone_id", 12}}, {"suspendre Plan « Autel » demandé", "plan_aller 11"}, ""},
        {{{"numero", nullptr}, {"zone_id", 12}}, {"suspendre Plan « Ambon » demandé", "plan_aller 12"}, ""},
        // A zone with no memorised framing: suspended, then the bridge's own refusal.
        {{{"zone_id", 13}}, {"suspendre Plan « Nef » demandé", "plan_aller 13"}, ""},
        {{{"numero", 0}}, {}, "Aucun plan n° 0"},
        {{{"numero", -1}}, {}, "Aucun plan n° -1"},
        {{{"numero", 3}}, {}, "Aucun plan n° 3"},
        {{{"zone_id", 99}}, {}, "Plan introuvable"},
    };
    for (const auto& c : cas) {
        AppAuto app;
        // Armed, so the suspension shows in appels and its place before plan_aller can be checked.
        // For an unknown shot the list stays empty: a mistaken number must not suspend the Auto
        // pilot.
        app.bridge.arme = true;
        app.bridge.plans = {{11, "Autel"}, {12, "Ambon"}};
        // Zone 13 is here but not in plans: it can be reached by its id and has no number.
        app.bridge.zones = {{11, "Autel"}, {12, "Ambon"}, {13, "Nef"}};
        Json commande_ = c.membres;
        commande_["action"] = "plan_aller";
        app.commande(commande_);
        EXPECT_EQ(app.bridge.appels, c.appels) << c.membres;
        EXPECT_EQ(app.page("warn"), c.avertissement.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.avertissement})
            << c.membres;
    }
    // A number that does not convert refuses the command, after the list was read, before any suspension.
    AppAuto app;
    app.bridge.arme = true;
    app.commande({{"action", "plan_aller"}, {"numero", "deux"}});
    // With neither a number nor a zone there is nothing to look up, and the command is refused
    // like the one that does not convert.
    app.commande({{"action", "plan_aller"}});
    EXPECT_TRUE(app.bridge.appels.empty());
    EXPECT_EQ(app.page("error").size(), 2u);
    // Disarmed: the shot goes, nothing to suspend.
    app.bridge.arme = false;
    app.bridge.zones = {{11, "Autel"}};
    app.commande({{"action", "plan_aller"}, {"zone_id", 11}});
    EXPECT_EQ(app.bridge.appels, std::vector<std::string>{"plan_aller 11"});
}

TEST(Autopilot, StartPoseSuspendsBeforeItsMembersAreRead) {
    AppAuto app;
    app.bridge.arme = true;
    // The camera does not convert, so no start pose is taken, yet the suspension has already
    // happened and stays.
    app.commande({{"action", "divert_point"}, {"camera_id", "quatre"}});
    EXPECT_EQ(app.bridge.appels, std::vector<std::string>{"suspendre Création d'un mouvement"});
    EXPECT_EQ(app.page("error").size(), 1u);
    app.commande({{"action", "divert_point"}, {"camera_id", 4}, {"point", "depart"}});
    EXPECT_EQ(app.bridge.appels.back(), "divert_point 4 'depart'");
    // The second command adds its own call and no second suspension. The point's name is handed on
    // as written.
    EXPECT_EQ(app.bridge.appels.size(), 2u);
}

TEST(Autopilot, MovementOrderRepeatedWithItsIdIsCarriedOutOnce) {
    AppAuto app;
    // A failing outcome, to show that refusals are remembered under their id just like successes.
    app.bridge.resultat = {{"ok", false}, {"message", "Mouvement introuvable"}};
    const Json jouer = {{"action", "divert_play"}, {"divert_id", 6}, {"requete", "r1"}};
    app.commande(jouer);
    app.commande(jouer);
    // The second order, with the same id, is answered from memory and does not reach
    // _executer_mouvement.
    EXPECT_EQ(app.bridge.appels.size(), 1u);
    // The refusal was written once, by the first order only.
    EXPECT_EQ(app.bridge.lignes, (std::vector<std::pair<std::string, std::string>>{{"warn", "Mouvement introuvable"}}));

    // Without an id every order is carried out; ids are cut to 80 characters.
    app.bridge.resultat = {{"ok", true}};
    app.commande({{"action", "divert_play"}, {"divert_id", 6}});
    app.commande({{"action", "divert_play"}, {"divert_id", 6}, {"requete", nullptr}});
    // One order from the first part plus these two: a null id counts as no id, so the second is
    // not taken for a repeat of the first.
    EXPECT_EQ(app.bridge.appels.size(), 3u);
    // Both ids below become the same 80 letters once cut, the second losing its "yyy", so the
    // second order is a repeat and the total goes from 3 to 4 only.
    const std::string longue(100, 'x');
    app.commande({{"action", "divert_direct"}, {"requete", longue}});
    app.commande({{"action", "divert_direct"}, {"requete", longue.substr(0, 80) + "yyy"}});
    EXPECT_EQ(app.bridge.appels.size(), 4u);

    // 32 outcomes are kept: the oldest id is forgotten and carried out again.
    for (int i = 0; i < 31; ++i) app.commande({{"action", "divert_stop"}, {"requete", "s" + std::to_string(i)}});
    // 4 + 31 = 35. The ids seen are now r1, the long one and s0 to s30, which makes 33, one more
    // than is kept, so r1 has just dropped out.
    EXPECT_EQ(app.bridge.appels.size(), 35u);
    app.commande(jouer);
    EXPECT_EQ(app.bridge.appels.size(), 36u);
}

TEST(Autopilot, CreationRepeatedWithItsIdCreatesOnce) {
    AppAuto app;
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c1"}});
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c1"}});
    // Another camera but the same id: the id alone decides, so nothing is created for camera 5.
    app.commande({{"action", "divert_create"}, {"camera_id", 5}, {"requete", "c1"}});
    EXPECT_EQ(app.bridge.creations, 1);

    // A failure (no start pose) is remembered: the same id creates nothing afterwards.
    app.bridge.cree.reset();
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c2"}});
    // A creation would succeed from here on. The count staying at 2 shows that the second c2 is
    // answered from the remembered failure and is not tried again.
    app.bridge.cree = 41;
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c2"}});
    EXPECT_EQ(app.bridge.creations, 2);
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c3"}});
    EXPECT_EQ(app.bridge.creations, 3);

    // A creation that crossed a project change is not remembered.
    struct PontChangeant : PontAuto {
        // The project number is one thing before the creation and another after it, so the result
        // belongs to a project that is no longer the open one.
        std::optional<std::int64_t> _creer_mouvement(std::int64_t c) override {
            ++generation;
            return PontAuto::_creer_mouvement(c);
        }
    } changeant;
    // Commands now go to this bridge, which has its own memory and its own count starting at 0;
    // app.bridge stays at 3 creations.
    app.pont = &changeant;
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c4"}});
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c4"}});
    // The same id ran twice, since the first result was not kept.
    EXPECT_EQ(changeant.creations, 2);

    // A creation that failed with an error is remembered as creating nothing.
    struct PontLevant : PontAuto {
        // The base version runs first so that the attempt is counted before the error leaves.
        std::optional<std::int64_t> _creer_mouvement(std::int64_t c) override {
            PontAuto::_creer_mouvement(c);
            throw ErreurExecution("disque plein");
        }
    } levant;
    // Called on the bridge directly, because the command entry would turn the exception into a
    // page line and hide it from the test.
    EXPECT_THROW(levant.divert_creer(4, "c6"), ErreurExecution);
    // The repeat returns an empty result and does not throw again, and the count below stays at 1.
    EXPECT_EQ(levant.divert_creer(4, "c6"), std::nullopt);
    EXPECT_EQ(levant.creations, 1);

    // Eight creations are kept.
    app.pont = &app.bridge;
    for (int i = 0; i < 8; ++i) app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "n" + std::to_string(i)}});
    // 3 + 8 = 11. The eight new ids fill the memory and push out the three older ones.
    EXPECT_EQ(app.bridge.creations, 11);
    // c3 is the latest of the ids pushed out, so this would fail if even nine creations were kept.
    app.commande({{"action", "divert_create"}, {"camera_id", 4}, {"requete", "c3"}});
    EXPECT_EQ(app.bridge.creations, 12);
}

// ---- library clips --------------------------------------------------------------------------------

TEST(Videos, SamePlayTwiceStartsOneClipAndNotesItOnce) {
    AppAuto app;
    app.bridge.projet = "Messe";
    const Json jouer = {{"action", "video_play"}, {"projet", "Messe"}, {"requete", "v1"}, {"id", "orgue"}};
    app.commande(jouer);
    app.commande(jouer);
    EXPECT_EQ(app.clips.lancements, 1);
    // The director's key is the clip id behind "video:". The repeated play must not add a second
    // note, or the clip would count as played twice in the choice of the next one.
    EXPECT_EQ(app.bridge.director.joues, std::vector<std::string>{"video:orgue"});
    ASSERT_EQ(app.clips.commandes.size(), 1u);
    EXPECT_EQ(*app.clips.commandes.trouver("v1"), (Json{{"ok", true}}));

    // Stop of that play, then a refused play: neither notes anything.
    app.commande({{"action", "video_stop"}, {"projet", "Messe"}, {"requete", "v2"}, {"id", "orgue"}, {"lecture", "v1"}});
    EXPECT_EQ(app.clips.arrets, 1);
    app.clips.refus = "Transition en cours";
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", "v3"}, {"id", "orgue"}});
    EXPECT_EQ(app.bridge.director.joues.size(), 1u);
    // A refusal is stored like a success, so sending v3 again would give this same answer even
    // once the transition is over.
    EXPECT_EQ(*app.clips.commandes.trouver("v3"), (Json{{"ok", false}, {"message", "Transition en cours"}}));
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Transition en cours"});
    // A play without a clip id notes nothing either.
    app.clips.refus.reset();
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", "v4"}, {"id", ""}});
    // v1 and v4 were launched; the refused v3 is not counted.
    EXPECT_EQ(app.clips.lancements, 2);
    EXPECT_EQ(app.bridge.director.joues.size(), 1u);
}

TEST(Videos, AnotherProjectsPageGetsOnlyAStoredAnswer) {
    AppAuto app;
    app.bridge.projet = "";
    struct Cas {
        Json projet;  // null: member absent
        bool accepte;
    };
    // An unnamed project: only the empty name matches; an absent member never does.
    const std::vector<Cas> cas = {{Json(), false}, {"", true}, {"Concert", false}, {0, false}};
    int n = 0;
    for (const auto& c : cas) {
        // A new id for each case, p0 to p3, so that no answer comes from a previous one.
        Json jouer = {{"action", "video_stop"}, {"requete", "p" + std::to_string(n++)}, {"id", "orgue"}};
        if (!c.projet.is_null()) jouer["projet"] = c.projet;
        // The service is shared by the cases, so the difference is checked and not the total.
        const int avant = app.clips.arrets;
        app.commande(jouer);
        EXPECT_EQ(app.clips.arrets - avant, c.accepte ? 1 : 0) << jouer;
        if (!c.accepte) {
            EXPECT_EQ(*app.clips.commandes.trouver(jouer["requete"].get<std::string>()),
                      (Json{{"ok", false}, {"message", "Le projet a changé"}}));
        }
    }
    // A page showing another project gets its answer through the stored result; nothing is written
    // for everyone to read.
    EXPECT_TRUE(app.page().empty());

    // The refused id stays refused, even from the right page: a fresh id is needed.
    app.commande({{"action", "video_play"}, {"requete", "p2"}, {"projet", ""}, {"id", "orgue"}});
    EXPECT_EQ(app.clips.lancements, 0);
    EXPECT_TRUE(app.bridge.director.joues.empty());
}

TEST(Videos, AThousandStaleRequestsLeaveAtMostThirtyTwoResults) {
    AppAuto app;
    app.bridge.projet = "Messe";
    for (int i = 0; i < 1000; ++i)
        app.commande({{"action", "video_play"}, {"projet", "Ancien"}, {"requete", "r" + std::to_string(i)}, {"id", "x"}});
    EXPECT_EQ(app.clips.commandes.size(), 32u);
    // 1000 - 32 = 968: r968 to r999 remain, the oldest in front.
    EXPECT_EQ(app.clips.commandes.entrees().front().first, "r968");
    EXPECT_EQ(app.clips.lancements, 0);

    // After 32 newer ids an old one is forgotten and carried out again.
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", "ancienne"}, {"id", "x"}});
    for (int i = 0; i < 32; ++i)
        app.commande({{"action", "video_stop"}, {"projet", "Messe"}, {"requete", "s" + std::to_string(i)}});
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", "ancienne"}, {"id", "x"}});
    EXPECT_EQ(app.clips.lancements, 2);
}

TEST(Videos, RequestIdsMissingOrLong) {
    AppAuto app;
    app.bridge.projet = "Messe";
    // The project matches, so the missing id is what refuses the command, and nothing is stored.
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"id", "orgue"}});
    EXPECT_EQ(app.page("error"), std::vector<std::string>{
                                     "Commande « video_play » refusée : ValueError — Identifiant de commande manquant"});
    EXPECT_EQ(app.clips.commandes.size(), 0u);
    EXPECT_EQ(app.clips.lancements, 0);
    // Without "requete" and from another project: stored under the empty id.
    app.commande({{"action", "video_play"}, {"id", "orgue"}});
    EXPECT_NE(app.clips.commandes.trouver(""), nullptr);

    // 150 letters are cut to 120, which is exactly the id sent by the second play, so that one is
    // a repeat and a single clip starts.
    const std::string longue(150, 'q');
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", longue}, {"id", "orgue"}});
    app.commande({{"action", "video_play"}, {"projet", "Messe"}, {"requete", longue.substr(0, 120)}, {"id", "orgue"}});
    EXPECT_EQ(app.clips.lancements, 1);
    EXPECT_NE(app.clips.commandes.trouver(longue.substr(0, 120)), nullptr);
}

TEST(Videos, WithoutALibraryEveryRequestIsRefusedOnThePage) {
    // Uses the real service and not ClipsEssai, so the refusals checked here are the service's
    // own.
    struct AppSansBibliotheque : AppEssai {
        studio::VideosDivertissement clips;
        studio::VideosDivertissement* videos() override { return &clips; }
    } app;
    app.clips.journal = [&app](const std::string& l, const std::string& t) { app.hub_->log(l, t); };
    commandes::apply(app, {{"action", "video_play"}, {"projet", ""}, {"requete", "a"}, {"id", "x"}});
    // Names play "a", which was refused and never started. A stop is judged by the clip now
    // playing, hence a sentence different from the play's.
    commandes::apply(app, {{"action", "video_stop"}, {"projet", ""}, {"requete", "b"}, {"id", "x"}, {"lecture", "a"}});
    EXPECT_EQ(app.page("error"), (std::vector<std::string>{"Vidéo désactivée ou indisponible",
                                                           "Cette lecture n'est plus en cours"}));
    EXPECT_EQ(app.clips.commandes.size(), 2u);
    // The Auto pilot's launch is refused with the same sentence.
    try {
        app.clips.lancer("x", 12.5, "auto:12.5", true);
        // Reached only when no exception was thrown. The try block is there so that the message
        // can be compared as well as the type.
        ADD_FAILURE() << "lancer accepted a clip without a library";
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "Vidéo désactivée ou indisponible");
    }
}

TEST(Videos, PrepareHandsTheClipIdOnly) {
    AppAuto app;
    app.bridge.projet = "Messe";
    // The page's project is not compared here: "Autre" differs from the open "Messe" and the clip
    // is prepared all the same.
    app.commande({{"action", "video_prepare"}, {"id", "orgue"}, {"projet", "Autre"}});
    app.commande({{"action", "video_prepare"}});
    app.commande({{"action", "video_prepare"}, {"id", 7}});
    // An absent id is handed on as the empty text, and the number 7 as "7".
    EXPECT_EQ(app.clips.preparations, (std::vector<std::string>{"orgue", "", "7"}));
    // Preparing takes no request id and leaves no result, so it cannot push a play or a stop out
    // of the memory.
    EXPECT_EQ(app.clips.commandes.size(), 0u);
    EXPECT_TRUE(app.page().empty());
}

}  // namespace
}  // namespace vistrel::server::commandes
