// The command table: registration, dispatch, refusals, bounds, and the interface commands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commandes/essai_commandes.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppEssai;

TEST(Table, CoreCommandsInTheirOrderAndDuplicatesRefused) {
    const std::vector<std::string> attendus = {
        "designer_piste", "set_pid",          "set_framing",  "set_echelle_axe",      "set_cadrage",
        "calibrate_speeds", "_reload_camera", "set_zoom_adaptatif", "set_etalonnage_vitesse", "stop",
        "suivre_piste",   "set_remote_authority", "set_capture_dir", "cadrage_point",  "camera_ptz",
        "ui_note",        "ui_trace",         "ui_error",     "veille_capture",       "veille_goto",
        "shutdown",       "_role_fixe"};
    // The core registers first; the domain modules follow.
    const auto noms = _COMMANDES().noms();
    ASSERT_GE(noms.size(), attendus.size());
    EXPECT_EQ(std::vector<std::string>(noms.begin(), noms.begin() + static_cast<std::ptrdiff_t>(attendus.size())), attendus);
    EXPECT_EQ(_COMMANDES().trouver("stop"), &_cmd_stop);
    EXPECT_EQ(_COMMANDES().trouver("Stop"), nullptr);

    TableCommandes t;
    EXPECT_EQ(commande(t, "stop")(&_cmd_stop), &_cmd_stop);
    try {
        commande(t, "stop")(&_cmd_shutdown);
        FAIL() << "registered twice";
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "commande 'stop' définie deux fois");
    }
    EXPECT_EQ(t.trouver("stop"), &_cmd_stop);
    // The whole core registered twice stops at its first name.
    EXPECT_THROW(enregistrer_socle(t), ErreurExecution);
}

TEST(Table, UnknownOrMissingActionWarnsOnce) {
    essai::CaptureJournal capture;
    struct Cas {
        Json commande;
        std::string journal;
        std::string page;
    };
    const std::vector<Cas> cas = {
        {{{"action", "studio_nope"}}, "Action inconnue : 'studio_nope'", "studio_nope"},
        {Json::object(), "Action inconnue : None", "None"},
        {{{"action", "Stop"}}, "Action inconnue : 'Stop'", "Stop"},
        {{{"action", 7}}, "Action inconnue : 7", "7"},
        {{{"action", true}}, "Action inconnue : True", "True"},
    };
    for (const auto& c : cas) {
        AppEssai app;
        commandes::apply(app, c.commande);
        EXPECT_EQ(app.page("warn"),
                  std::vector<std::string>{"Commande « " + c.page +
                                           " » inconnue du moteur — fermez et relancez le logiciel (mise à jour)"})
            << c.journal;
        EXPECT_TRUE(app.page("error").empty());
        EXPECT_FALSE(app.arrete);
        const auto lignes = capture.messages("vistrel.server.commands");
        EXPECT_NE(std::find(lignes.begin(), lignes.end(), c.journal), lignes.end()) << c.journal;
    }
}

std::string accentue(int a, int e) {
    std::string s(static_cast<std::size_t>(a), 'a');
    for (int i = 0; i < e; ++i) s += "é";
    return s;
}
void echoue_long(Application&, const Json&) { throw ErreurValeur(accentue(150, 150)); }
void note(Application& app, const Json& cmd) { app.hub()->log("info", "vu " + cmd.value("n", std::string())); }
void echoue_adresse(Application&, const Json&) {
    throw ErreurConnexion("ouverture impossible de rtsp://regie:secret@127.0.0.1:8554/flux\nligne forgée");
}

void refuse(Application&, const Json&) { throw ErreurValeur("pas maintenant"); }
void confirme(Application& app, const Json&) { app.hub()->log("info", "Prise"); }

// A page that sends one refused command again and again: its refusal is written once in each log,
// then once a second with the count it stands for; an accepted command's lines are bounded too, a
// few a second, the next one telling how many were left out.
TEST(Table, RepeatedRefusalsCollapseWithTheirCount) {
    essai::CaptureJournal capture;
    TableCommandes t;
    commande(t, "refuse")(&refuse);
    commande(t, "confirme")(&confirme);
    HorlogeEssai horloge;
    AppEssai app;
    app.hub_ = std::make_shared<Hub>(64, horloge);
    auto rafale = [&](int n) {
        for (int i = 0; i < n; ++i)
            for (const char* nom : {"refuse", "confirme"}) commandes::apply(app, {{"action", nom}}, t);
    };
    rafale(100);
    horloge.avancer(1.0);
    rafale(1);
    EXPECT_EQ(app.page("error"), (std::vector<std::string>{
                                     "Commande « refuse » refusée : ValueError — pas maintenant",
                                     "Commande « refuse » refusée : ValueError — pas maintenant (×100)"}));
    std::vector<std::string> prises(vistrel::journal::BorneDebit::LIGNES_MAX, "Prise");
    prises.push_back("Prise (+" + std::to_string(100 - vistrel::journal::BorneDebit::LIGNES_MAX) + " semblables omises)");
    EXPECT_EQ(app.page("info"), prises);
    EXPECT_EQ(capture.messages("vistrel.server.commands"),
              (std::vector<std::string>{"Commande 'refuse' ignorée : pas maintenant",
                                        "Commande 'refuse' ignorée : pas maintenant (×100)"}));
    std::size_t copies = 0;
    for (const auto& m : capture.messages("regie")) copies += m.rfind("Commande « refuse »", 0) == 0;
    EXPECT_EQ(copies, 2u);
}

TEST(Table, RefusalCutAtCharactersAndTheNextCommandRuns) {
    essai::CaptureJournal capture;
    TableCommandes t;
    commande(t, "note")(&note);
    commande(t, "long")(&echoue_long);
    AppEssai app;
    for (const Json& c : {Json{{"action", "note"}, {"n", "1"}}, Json{{"action", "long"}}, Json{{"action", "note"}, {"n", "3"}}})
        commandes::apply(app, c, t);
    const auto lignes = app.page();
    ASSERT_EQ(lignes.size(), 3u);
    EXPECT_EQ(lignes[0], "vu 1");
    EXPECT_EQ(lignes[2], "vu 3");
    const std::string tete = "Commande « long » refusée : ValueError — ";
    ASSERT_EQ(lignes[1].substr(0, tete.size()), tete);
    const std::string coupe = lignes[1].substr(tete.size());
    EXPECT_EQ(longueur(coupe), 160u);
    EXPECT_TRUE(utf8_valide(coupe));
    EXPECT_EQ(coupe, accentue(150, 10));
    // The engine line keeps the whole message and the trace.
    bool vu = false;
    for (const auto& e : capture.lignes())
        if (e.nom == "vistrel.server.commands" && e.message.rfind("Commande 'long' ignorée : ", 0) == 0) {
            vu = true;
            EXPECT_EQ(longueur(e.message), longueur("Commande 'long' ignorée : ") + 300);
            EXPECT_NE(e.trace.find("ValueError"), std::string::npos);
        }
    EXPECT_TRUE(vu);
}

void note_marquee(Application& app, const Json&) { app.hub()->log_volet(volets::SON, "info", "vu son"); }

// A panel's command answers that panel: its refusal and the lines it writes while it runs carry
// the panel's mark, a line marked by its writer keeps its own; a command of no panel marks
// nothing, and the mark ends with the command.
TEST(Table, APanelsCommandsLinesCarryItsMark) {
    TableCommandes t;
    commande(t, "note", volets::SOURCES)(&note);
    commande(t, "long", volets::SOURCES)(&echoue_long);
    commande(t, "marquee", volets::SOURCES)(&note_marquee);
    commande(t, "regie")(&note);
    EXPECT_EQ(t.volet("note"), "sources");
    EXPECT_EQ(t.volet("regie"), "");
    EXPECT_EQ(t.volet("inconnue"), "");
    AppEssai app;
    const std::pair<Json, std::string> cas[] = {
        {{{"action", "note"}, {"n", "1"}}, "sources"},
        {{{"action", "long"}}, "sources"},
        {{{"action", "marquee"}}, "son"},
        {{{"action", "regie"}, {"n", "2"}}, ""},
        {{{"action", "inconnue"}}, ""},
    };
    for (const auto& [c, volet] : cas) {
        commandes::apply(app, c, t);
        EXPECT_EQ(app.hub()->recent_log(1).at(0).volet, volet) << c;
    }
    app.hub()->log("info", "après");
    EXPECT_EQ(app.hub()->recent_log(1).at(0).volet, "");
}

// Each panel's commands in the engine's table, and the control room's of none.
TEST(Table, TheEnginesCommandsAndTheirPanels) {
    const std::pair<const char*, const char*> cas[] = {
        {"add_camera", "sources"},       {"rename_camera", "sources"},     {"delete_saved", "sources"},
        {"name_identity", "personnes"},  {"forget_identity", "personnes"}, {"video_play", "videos"},
        {"video_stop", "videos"},        {"start_stream", "direct"},       {"stop_stream", "direct"},
        {"set_audio", "son"},            {"set_casque", "son"},            {"test_clap", "synchro"},
        {"set_synchro_video", "synchro"}, {"set_image", "camera"},         {"set_pid", "camera"},
        {"set_camera_role", "camera"},   {"calibrate_speeds", "etalonnage"}, {"autopilot_toggle", "autopilot"},
        {"divert_create", "autopilot"},  {"telecommande_reseau", "performances"},
        {"studio_transition", ""},       {"studio_take", ""},              {"studio_select", ""},
        {"veille_goto", ""},             {"shutdown", ""},
    };
    for (const auto& [nom, volet] : cas) {
        EXPECT_NE(_COMMANDES().trouver(nom), nullptr) << nom;
        EXPECT_EQ(_COMMANDES().volet(nom), volet) << nom;
    }
}

TEST(Table, RefusalsNeverQuoteCredentialsNorForgeLines) {
    essai::CaptureJournal capture;
    TableCommandes t;
    commande(t, "ouvrir")(&echoue_adresse);
    AppEssai app;
    commandes::apply(app, {{"action", "ouvrir"}}, t);
    const auto erreurs = app.page("error");
    ASSERT_EQ(erreurs.size(), 1u);
    EXPECT_EQ(erreurs[0].find("secret"), std::string::npos) << erreurs[0];
    EXPECT_NE(erreurs[0].find("Commande « ouvrir » refusée : ConnectionError — "), std::string::npos);
    for (const auto& e : capture.lignes()) {
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
        EXPECT_EQ(e.trace.find("secret"), std::string::npos) << e.trace;
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
    }
}

TEST(Table, ListActionIsRefusedNotLookedUp) {
    AppEssai app;
    commandes::apply(app, {{"action", Json::array({"stop"})}});
    ASSERT_EQ(app.page("error").size(), 1u);
    EXPECT_EQ(app.page("error")[0].rfind("Commande « ['stop'] » refusée : TypeError — ", 0), 0u);
}

TEST(Bornes, ClampParam) {
    struct Cas {
        std::string nom;
        Json valeur;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {"kp", 9999, 5.0},
        {"kp", -1, 0.0},
        {"kp", "2.5", 2.5},
        {"kp", true, 1.0},
        {"max_speed", 0, 0.02},
        {"pan_range_deg", 5, 20.0},
        {"tilt_range_deg", 400, 360.0},
        {"tilt_zero_deg", 2.5, 2.5},
        {"inconnu", 12345.5, 12345.5},
        {"inconnu", 5e12, 1e9},
        {"inconnu", -5e12, -1e9},
    };
    for (const auto& c : cas) EXPECT_DOUBLE_EQ(clamp_param(c.nom, c.valeur), c.attendu) << c.nom << " " << c.valeur;
    for (const Json& v : {Json(std::numeric_limits<double>::infinity()), Json("nan"), Json("-inf")}) {
        try {
            clamp_param("kp", v);
            FAIL() << v;
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
        }
    }
    EXPECT_THROW(clamp_param("kp", "abc"), ErreurValeur);
    EXPECT_THROW(clamp_param("kp", Json()), ErreurType);
    EXPECT_EQ(_LIMITS().size(), 16u);
    EXPECT_EQ(ANGLES_AXES(), (std::vector<std::string>{"pan_min_deg", "pan_zero_deg", "pan_max_deg", "pan_range_deg",
                                                       "tilt_min_deg", "tilt_zero_deg", "tilt_max_deg",
                                                       "tilt_range_deg"}));
}

TEST(Interface, NotesErrorsFolderAndShutdown) {
    essai::CaptureJournal capture;
    AppEssai app;
    std::string mille;
    for (int i = 0; i < 1000; ++i) mille += "è";
    commandes::apply(app, {{"action", "ui_note"}, {"message", mille}});
    commandes::apply(app, {{"action", "ui_note"}});
    commandes::apply(app, {{"action", "ui_note"}, {"message", 42}});
    commandes::apply(app, {{"action", "ui_trace"}, {"message", mille}});
    auto info = app.page("info");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0], "Interface : " + tronquer(mille, 300));
    EXPECT_EQ(info[1], "Interface : ");
    EXPECT_EQ(info[2], "Interface : 42");
    const auto traces = capture.messages("vistrel.server.commands");
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "Page : " + tronquer(mille, 800));

    commandes::apply(app, {{"action", "set_capture_dir"}, {"value", ""}});
    commandes::apply(app, {{"action", "set_capture_dir"}, {"value", "/nulle/part"}});
    info = app.page("info");
    EXPECT_EQ(info[3], "Captures enregistrées dans vos Images");
    EXPECT_EQ(info[4], "Captures enregistrées dans /nulle/part");

    commandes::apply(app, {{"action", "shutdown"}});
    commandes::apply(app, {{"action", "shutdown"}});
    EXPECT_TRUE(app.arrete);
    EXPECT_EQ(app.page("info").back(), "Arrêt demandé depuis l'interface");
    EXPECT_EQ(app.page("info").size(), 7u);
}

TEST(Interface, ArretCauseParUnePanneLaNomme) {
    AppEssai app;
    app.panne_ = "interface web impossible (bind: Address already in use)";
    commandes::apply(app, {{"action", "shutdown"}});
    EXPECT_TRUE(app.arrete);
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Arrêt du moteur : interface web impossible (bind: Address already in use)"});
    EXPECT_TRUE(app.page("info").empty()) << "personne n'a demandé l'arrêt";
}

TEST(Interface, TelemetryDiagnosticsOnlyWhenMentioned) {
    AppEssai app;
    app.hub_->noter_retard_serveur(0.25);
    commandes::apply(app, {{"action", "ui_error"}, {"message", "la télémétrie ne vient plus"}});
    commandes::apply(app, {{"action", "ui_error"}, {"message", "La Télémétrie"}});
    commandes::apply(app, {{"action", "ui_error"}, {"message", std::string(400, 'x') + "télémétrie"}});
    const auto erreurs = app.page("error");
    ASSERT_EQ(erreurs.size(), 3u);
    // Nothing sent to a page and nothing published yet: no age parts.
    EXPECT_EQ(erreurs[0], "Interface : la télémétrie ne vient plus · retard serveur 0.25 s (pire 10 s : 0.25 s)");
    EXPECT_EQ(erreurs[1], "Interface : La Télémétrie");
    EXPECT_EQ(erreurs[2], "Interface : " + std::string(400, 'x'));

    const double maintenant = app.hub_->horloge().monotone().secondes();
    app.hub_->telemetrie_publiee_a.store(maintenant - 12.0);
    commandes::apply(app, {{"action", "ui_error"}, {"message", "télémétrie"}});
    const std::string l = app.page("error").back();
    EXPECT_EQ(l.find("dernier envoi à la page"), std::string::npos);
    EXPECT_NE(l.find(" · dernier état du moteur il y a 12.0 s"), std::string::npos) << l;
}

TEST(Interface, PageTextMakesOneEngineLine) {
    essai::CaptureJournal capture;
    AppEssai app;
    const std::string forge = "bonjour\n2026-12-26 10:00:00 ERROR vistrel: faux\r\x1b[2J";
    commandes::apply(app, {{"action", "ui_trace"}, {"message", forge}});
    commandes::apply(app, {{"action", "ui_note"}, {"message", forge}});
    commandes::apply(app, {{"action", forge}});
    // The pages get it as the engine log writes it: one clean line.
    EXPECT_EQ(app.page("info"), std::vector<std::string>{"Interface : " + echapper_controles(forge)});
    int vues = 0;
    for (const auto& e : capture.lignes()) {
        EXPECT_EQ(e.message.find_first_of("\r\n\x1b"), std::string::npos) << e.nom << ": " << e.message;
        if (e.message.find("faux") != std::string::npos) ++vues;
    }
    // The trace, the hub's copy of the note, the unknown action's warning and its page line's copy.
    EXPECT_EQ(vues, 4);
    EXPECT_EQ(echapper_controles(forge), "bonjour\\n2026-12-26 10:00:00 ERROR vistrel: faux\\r\\x1b[2J");
}

}  // namespace
}  // namespace vistrel::server::commandes
