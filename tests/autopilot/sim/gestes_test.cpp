// The operator's gestures on the bench, its journal sentences and its state for a dashboard.
#include <gtest/gtest.h>

#include <limits>

#include "vistrel/autopilot/sim/sim.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Drives a bench through the calls an operator has, then compares the journal, the camera states
// and the exported JSON with exact expected values. Gestures act on the room or the director at
// once and write their sentence in the journal, while walks and travels advance only when steps
// are played. The export tests read everything through etat(), sometimes after writing straight
// into the target table or a camera's state, so that no scene has to be played first.
constexpr double Inf = std::numeric_limits<double>::infinity();

std::vector<std::string> textes(const Simulation& sim) {
    std::vector<std::string> l;
    for (const auto& e : sim.journal) l.push_back(e.type + " " + e.texte);
    return l;
}

// The order of the keys is part of what is tested: Json must keep insertion order, since a sorted
// object would not start with "t".
std::vector<std::string> cles(const Json& objet) {
    std::vector<std::string> l;
    for (const auto& [cle, valeur] : objet.items()) l.push_back(cle);
    return l;
}

// Ids count up from 1 and are not given again: after number 1 leaves, the next to enter is 6, not
// 1. An empty name counts as no identity.
TEST(GestesBanc, WalkOnsEnterWalkAndLeave) {
    Simulation sim;
    EXPECT_EQ(sim.ajouter_figurant(1.7, -0.2), 1);
    EXPECT_EQ(sim.ajouter_figurant(0.25, 0.5, "Le curé"), 2);
    EXPECT_EQ(sim.ajouter_figurant(0.25, 0.5, ""), 3);
    // Coordinates may come as text or null. What gives no finite number becomes 0, infinity
    // included, whereas a finite value out of range goes to the nearest edge: 1.7 becomes 1 and
    // -0.2 becomes 0.
    EXPECT_EQ(sim.ajouter_figurant("quart", Inf), 4);
    EXPECT_EQ(sim.ajouter_figurant("0.5", nullptr), 5);
    // This refers to the live list, so it follows later changes. Once number 1 is removed, index 0
    // is number 2, which is why f is not read after that.
    const auto& f = sim.monde->figurants;
    EXPECT_EQ(f[0].x, 1.0);
    EXPECT_EQ(f[0].y, 0.0);
    EXPECT_EQ(f[1].identite, "Le curé");
    EXPECT_FALSE(f[2].identite);
    EXPECT_EQ(f[3].x, 0.0);
    EXPECT_EQ(f[3].y, 0.0);
    EXPECT_EQ(f[4].x, 0.5);
    EXPECT_FALSE(f[0].vers);

    EXPECT_FALSE(sim.deplacer(99, 0.5, 0.5));
    EXPECT_TRUE(sim.deplacer(1, 2.0, 0.333));
    EXPECT_EQ(f[0].vers, (Paire{1.0, 0.333}));
    EXPECT_EQ(f[0].x, 1.0);  // walks only in the following steps
    EXPECT_TRUE(sim.retirer(1));
    EXPECT_FALSE(sim.retirer(1));
    EXPECT_EQ(sim.ajouter_figurant(0.1, 0.1), 6);
    // The refused calls, moving 99 and removing 1 twice, leave no sentence. Coordinates are
    // written with two decimals, so 0.333 reads 0.33 while the goal keeps its full value.
    EXPECT_EQ(textes(sim), (std::vector<std::string>{
                               "monde Figurant 1 entre en (1.00, 0.00)",
                               "monde Figurant 2 (Le curé) entre en (0.25, 0.50)",
                               "monde Figurant 3 entre en (0.25, 0.50)",
                               "monde Figurant 4 entre en (0.00, 0.00)",
                               "monde Figurant 5 entre en (0.50, 0.00)",
                               "monde Figurant 1 se dirige vers (1.00, 0.33)",
                               "monde Figurant 1 sort",
                               "monde Figurant 6 entre en (0.10, 0.10)",
                           }));
}

TEST(GestesBanc, CamerasGoOfflineAndComeBack) {
    Simulation sim;
    EXPECT_FALSE(sim.mettre_en_ligne("demo:aucune", false));
    EXPECT_TRUE(sim.mettre_en_ligne("demo:fond", false));
    // Repeating a state is accepted and written again: the journal records each gesture, not each
    // change.
    EXPECT_TRUE(sim.mettre_en_ligne("demo:fond", false));
    EXPECT_FALSE(sim.monde->camera("demo:fond")->en_ligne);
    EXPECT_TRUE(sim.mettre_en_ligne("demo:fond"));
    EXPECT_TRUE(sim.monde->camera("demo:fond")->en_ligne);
    EXPECT_EQ(textes(sim), (std::vector<std::string>{"monde Fond ne répond plus", "monde Fond ne répond plus",
                                                     "monde Fond revient en ligne"}));
}

TEST(GestesBanc, SuspensionStopsEveryHeldCameraUntilResumed) {
    // With no camera held there is nothing to stop, yet the suspension still takes effect and is
    // written with the default reason.
    Simulation vide;
    EXPECT_TRUE(vide.suspendre().empty());
    EXPECT_EQ(textes(vide),
              (std::vector<std::string>{"auto Auto pilot suspendu — Geste manuel : arrêt franc des moteurs"}));
    EXPECT_TRUE(vide.realisateur->suspendu());

    // Someone at the ambo: "Nef" is sent to frame him and travels.
    Simulation sim;
    sim.ajouter_figurant(0.67, 0.6);
    ASSERT_TRUE(sim.jusqu_a([](const Simulation& s) { return s.etats.at("demo:nef").trajet.has_value(); }));
    // One more step puts the camera on its way, so the pose read next is where the stop must leave
    // it, not the end of the travel.
    sim.pas();
    const Pose atteinte = sim.etats.at("demo:nef").pose;
    const auto avant = sim.journal.size();
    const auto ordres = sim.suspendre("Régie");
    ASSERT_EQ(ordres.size(), 1u);
    EXPECT_EQ(ordres[0].kind, "arret");
    EXPECT_EQ(ordres[0].camera_key, "demo:nef");
    EXPECT_EQ(ordres[0].raison, "Régie");
    const auto& nef = sim.etats.at("demo:nef");
    EXPECT_FALSE(nef.trajet);
    EXPECT_EQ(nef.pose, atteinte);
    // One sentence for the stopped camera, then one for the suspension itself, in that order.
    ASSERT_EQ(sim.journal.size(), avant + 2);
    EXPECT_EQ(sim.journal[avant].type + " " + sim.journal[avant].texte, "decision Nef — Régie");
    EXPECT_EQ(sim.journal[avant + 1].texte, "Auto pilot suspendu — Régie");
    EXPECT_EQ(sim.etat()["raison_suspension"], "Régie");
    for (int k = 0; k < 50; ++k) EXPECT_TRUE(sim.pas().empty());
    sim.reprendre();
    EXPECT_EQ(sim.journal.back().texte, "Auto pilot repris");
    EXPECT_FALSE(sim.realisateur->suspendu());
    // The director need not give an order on the first step after resuming, so up to 50 steps are
    // allowed.
    bool ordonne = false;
    for (int k = 0; k < 50 && !ordonne; ++k) ordonne = !sim.pas().empty();
    EXPECT_TRUE(ordonne);
}

TEST(JournalBanc, SentencesOfEventsAndArrivals) {
    Simulation sim;
    Cible c;
    c.zone_id = 1;
    c.camera_key = "demo:nef";
    c.sujet = 4;
    EXPECT_EQ(sim._phrase_evenement("confirmee", c), "« L'ambon » déclenchée sur Nef (sujet 4)");
    EXPECT_EQ(sim._phrase_evenement("disparue", c), "« L'ambon » : le sujet est parti, retour en veille");
    EXPECT_EQ(sim._phrase_evenement("reprise", c), "« L'ambon » : reprise");
    // An unknown zone still gives a sentence, built from its number: "zone 42" for an event, but
    // the bare "42" for an arrival.
    c.zone_id = 42;
    EXPECT_EQ(sim._phrase_evenement("confirmee", c), "« zone 42 » déclenchée sur Nef (sujet 4)");

    EtatSimule e;
    e.camera_key = "demo:fond";
    e.etat = "tracking";
    e.cible = 2;
    EXPECT_EQ(sim._phrase_arrivee(e), "Fond est arrivée sur « Le lutrin »");
    e.cible = 42;
    EXPECT_EQ(sim._phrase_arrivee(e), "Fond est arrivée sur « 42 »");
    // The state chooses the sentence: in "veille" the target still set to 42 is ignored.
    e.etat = "veille";
    EXPECT_EQ(sim._phrase_arrivee(e), "Fond est de retour en veille");
}

TEST(ExportBanc, TheStateInItsOrder) {
    Simulation sim;
    sim.ajouter_figurant(0.123456, 0.5);
    sim.deplacer(1, 0.9, 0.1);
    const Json e = sim.etat();
    EXPECT_EQ(cles(e), (std::vector<std::string>{"t", "pas_s", "projet", "antenne", "en_fondu", "suspendu",
                                                 "raison_suspension", "figurants", "cameras", "zones", "tableau",
                                                 "a_suivre", "journal"}));
    EXPECT_EQ(e["projet"], "Démonstration");
    EXPECT_TRUE(e["antenne"].is_null());
    EXPECT_EQ(e["en_fondu"], false);
    EXPECT_EQ(e["suspendu"], false);
    EXPECT_EQ(e["raison_suspension"], "");
    const Json& f = e["figurants"][0];
    EXPECT_EQ(cles(f), (std::vector<std::string>{"id", "x", "y", "pieds_x", "pieds_y", "largeur", "hauteur",
                                                 "identite", "vers"}));
    // Positions are exported with four decimals: 0.123456 becomes 0.1235. The feet are the same
    // point as x and y.
    EXPECT_EQ(f["x"], 0.1235);
    EXPECT_EQ(f["pieds_x"], f["x"]);
    EXPECT_EQ(f["pieds_y"], f["y"]);
    EXPECT_EQ(f["vers"], Json::array({0.9, 0.1}));
    EXPECT_TRUE(f["identite"].is_null());
    ASSERT_EQ(e["cameras"].size(), 2u);
    const Json& nef = e["cameras"][0];
    EXPECT_EQ(cles(nef), (std::vector<std::string>{"camera_key", "nom", "role", "en_ligne", "etat", "pose", "champ",
                                                   "cible", "cible_nom", "cadre", "vues", "antenne", "depuis"}));
    for (const auto& c : e["cameras"]) EXPECT_EQ(c["antenne"], false);
    const Json& zones = e["zones"];
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(cles(zones[0]), (std::vector<std::string>{"id", "name", "kind", "camera_key", "camera", "rang",
                                                        "enabled", "dessinee", "rect", "monde", "identite", "phase",
                                                        "occupants", "sujet"}));
    EXPECT_EQ(zones[0]["name"], "L'ambon");
    EXPECT_EQ(zones[1]["name"], "Le lutrin");
    EXPECT_EQ(zones[2]["name"], "Le curé");
    EXPECT_EQ(zones[2]["identite"], "Le curé");
    EXPECT_EQ(zones[0]["phase"], "repos");
    EXPECT_EQ(zones[0]["monde"].size(), 8u);
    EXPECT_TRUE(zones[2]["rect"].is_null());
    EXPECT_EQ(zones[1]["camera"], "Fond");
    EXPECT_TRUE(e["tableau"].empty());
    EXPECT_EQ(e["journal"].size(), 2u);
}

TEST(ExportBanc, CamerasAndZonesEdges) {
    // A room camera without a state, a project camera the room lacks, two zones of one rank.
    auto projet = std::make_shared<Projet>(projet_demo());
    projet->zone(2)->rang = 1;
    auto monde = std::make_shared<Monde>(Monde::depuis_projet(*projet));
    // Removes "Fond" from the room only; the project still has it.
    monde->cameras.erase(monde->cameras.begin() + 1);
    OptionsSimulation o;
    o.monde = monde;
    Simulation sim(projet, o);
    // Added once the bench is built, so etats has no entry for it and the export must fall back on
    // the rest pose, with a field of 1 and no target.
    monde->cameras.push_back(CameraMonde{"demo:sans", "Sans état", "fixe"});
    const Json e = sim.etat();
    ASSERT_EQ(e["cameras"].size(), 2u);
    const Json& sans = e["cameras"][1];
    EXPECT_EQ(sans["etat"], "veille");
    EXPECT_EQ(sans["pose"], (Json{{"pan", 0.0}, {"tilt", 0.0}, {"zoom", 0.0}}));
    EXPECT_EQ(sans["vues"], 0);
    EXPECT_EQ(sans["depuis"], 0.0);
    EXPECT_EQ(sans["champ"], 1.0);
    EXPECT_TRUE(sans["cible"].is_null() && sans["cible_nom"].is_null() && sans["cadre"].is_null());
    // With equal ranks, zone 1 stays ahead of zone 2. The camera's name below comes from the
    // project, as the room no longer has "Fond".
    EXPECT_EQ(e["zones"][0]["id"], 1);
    EXPECT_EQ(e["zones"][1]["id"], 2);
    EXPECT_EQ(e["zones"][1]["camera"], "Fond");

    struct Champ {
        double zoom;
        double attendu;
    };
    // The field is rounded to four decimals, 1 / 10.5 = 0.09524 giving 0.0952, which is what makes
    // exact comparison possible.
    const Champ champs[] = {{0.0, 1.0}, {1.0, 0.05}, {0.5, 0.0952}};
    for (const auto& c : champs) {
        sim.etats.at("demo:nef").pose.zoom = c.zoom;
        EXPECT_EQ(sim._camera_dict(*monde->camera("demo:nef"))["champ"], c.attendu) << c.zoom;
    }
}

TEST(ExportBanc, FramedCameraAndRegisteredTarget) {
    Simulation sim;
    // Changes made through this handle reach the table itself, so the export below shows them
    // without a step being played.
    auto cible = sim.table->cible(2);
    cible->phase = "confirmee";
    cible->sujet = 7;
    cible->occupants = 1;
    cible->depuis = 1.0;
    sim.t = 3.456;
    sim._cadrer(sim.etats.at("demo:fond"), 2);
    sim._basculer_antenne("demo:fond", "");
    const Json e = sim.etat();
    const Json& fond = e["cameras"][1];
    EXPECT_EQ(fond["cible"], 2);
    EXPECT_EQ(fond["cible_nom"], "Le lutrin");
    EXPECT_EQ(fond["cadre"].size(), 4u);
    EXPECT_EQ(fond["antenne"], true);
    EXPECT_EQ(e["antenne"], "demo:fond");
    ASSERT_EQ(e["tableau"].size(), 1u);
    // In the target, depuis is a start time; in the export it is the time elapsed, with two
    // decimals: 3.456 - 1.0 = 2.456, written 2.46. The two zones left at rest are not listed.
    EXPECT_EQ(e["tableau"][0], (Json{{"zone_id", 2}, {"zone", "Le lutrin"}, {"camera_key", "demo:fond"},
                                     {"phase", "confirmee"}, {"occupants", 1}, {"sujet", 7}, {"depuis", 2.46}}));
    EXPECT_EQ(e["zones"][1]["sujet"], 7);
}

}  // namespace
}  // namespace vistrel::autopilot::sim
