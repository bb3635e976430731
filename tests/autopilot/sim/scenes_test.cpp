// The Auto pilot end to end on the bench: the demonstration project, the real target table and
// the real director, whole scenes played step by step. Each scene's final state (its journal
// included) is checked against its file in scenes/; VISTREL_SCENES_ECRIRE=1 writes the files
// anew, to be read and reviewed before they are committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "vistrel/autopilot/sim/sim.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::autopilot::sim {
namespace {

using Scene = std::function<void(Simulation&)>;

bool a_l_antenne(const Simulation& s, std::string_view cle) { return s.antenne && *s.antenne == cle; }

std::string phase(const Simulation& s, std::int64_t zone_id) { return s.table->cible(zone_id)->phase; }

// Someone walks in below the ambo, climbs to it, is framed by "Nef" and put on air, then leaves.
void scene_ambon(Simulation& s) {
    const auto f = s.ajouter_figurant(0.4, 0.9);
    s.deplacer(f, 0.67, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef") && phase(b, 1) == "servie"; }));
    EXPECT_EQ(s.etats.at("demo:nef").etat, "tracking");
    EXPECT_EQ(s.etats.at("demo:nef").cible, 1);
    s.avancer(8.0);
    s.deplacer(f, 0.4, 0.95);
    s.avancer(6.0);
    s.retirer(f);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return phase(b, 1) == "repos"; }));
    s.avancer(5.0);
}

// Someone at the lectern while "Nef" holds its shot of the ambo; the lectern has the air once
// the ambo empties.
void scene_lutrin(Simulation& s) {
    const auto a = s.ajouter_figurant(0.67, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef") && phase(b, 1) == "servie"; }));
    const auto l = s.ajouter_figurant(0.23, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return b.etats.at("demo:fond").cible == 2; }));
    s.avancer(3.0);
    EXPECT_TRUE(a_l_antenne(s, "demo:nef"));
    EXPECT_EQ(phase(s, 2), "attente");
    s.retirer(a);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:fond"); }));
    s.avancer(10.0);
    EXPECT_EQ(phase(s, 2), "servie");
    s.retirer(l);
    s.avancer(8.0);
}

// The recognised priest, wherever "Nef" can see him.
void scene_cure(Simulation& s) {
    const auto c = s.ajouter_figurant(0.45, 0.85, "Le curé");
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return phase(b, 3) == "servie"; }));
    EXPECT_TRUE(a_l_antenne(s, "demo:nef"));
    s.deplacer(c, 0.3, 0.8);
    s.avancer(10.0);
    s.retirer(c);
    s.avancer(10.0);
}

// "Fond" unplugged while it shows the lectern, then plugged back.
void scene_fond_debranche(Simulation& s) {
    s.ajouter_figurant(0.23, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:fond") && phase(b, 2) == "servie"; }));
    s.avancer(6.0);
    s.mettre_en_ligne("demo:fond", false);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return !a_l_antenne(b, "demo:fond"); }));
    s.avancer(10.0);
    s.mettre_en_ligne("demo:fond", true);
    s.avancer(15.0);
}

// A shot held past the longest allowed: a movement breaks it.
void scene_plan_long(Simulation& s) {
    s.ajouter_figurant(0.67, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef") && phase(b, 1) == "servie"; }));
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return b.etats.at("demo:fond").etat == "divertissement"; },
                          s.projet->reglages.plan_maximum_s + 5.0));
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:fond"); }, 10.0));
    s.avancer(20.0);
}

// The manual gesture: its stops, no order until the Auto pilot is given back.
void scene_suspension(Simulation& s) {
    s.ajouter_figurant(0.67, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return b.etats.at("demo:nef").trajet.has_value(); }));
    s.pas();
    const auto arrets = s.suspendre();
    EXPECT_FALSE(arrets.empty());
    for (const auto& d : arrets) EXPECT_EQ(d.kind, "arret");
    for (int k = 0; k < 100; ++k) EXPECT_TRUE(s.pas().empty());
    s.reprendre();
    // "Nef" was stopped in the middle of its travel: sent back to rest, it frames the ambo again
    // once the director's rest after a lost order has passed.
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef") && phase(b, 1) == "servie"; }));
    s.avancer(5.0);
}

// "Fond" shows the lectern when the operator takes over, and the lectern empties meanwhile: given
// back, the Auto pilot leaves the empty crop as soon as the minimum shot allows.
void scene_lutrin_vide_a_la_reprise(Simulation& s) {
    const auto l = s.ajouter_figurant(0.23, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:fond") && phase(b, 2) == "servie"; }));
    s.avancer(3.0);
    s.suspendre();
    s.retirer(l);
    s.avancer(8.0);
    EXPECT_EQ(phase(s, 2), "repos");
    s.reprendre();
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef"); }, 6.0));
    s.avancer(5.0);
}

// The ambo empties, then the lectern: when "Nef" leaves the ambo, the lectern is only held, with
// nobody in it, and the programme does not cut to its empty crop.
void scene_lutrin_retenu(Simulation& s) {
    const auto a = s.ajouter_figurant(0.67, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return a_l_antenne(b, "demo:nef") && phase(b, 1) == "servie"; }));
    const auto l = s.ajouter_figurant(0.23, 0.6);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return b.etats.at("demo:fond").cible == 2; }));
    s.avancer(3.0);
    s.retirer(a);
    s.avancer(2.0);
    s.retirer(l);
    ASSERT_TRUE(s.jusqu_a([](const Simulation& b) { return phase(b, 1) == "repos"; }));
    EXPECT_EQ(phase(s, 2), "retenue");
    EXPECT_FALSE(a_l_antenne(s, "demo:fond"));
    s.avancer(10.0);
}

// One bench, two scenes with a reset between them.
void scene_reinitialisation(Simulation& s) {
    scene_ambon(s);
    s.reinitialiser();
    EXPECT_EQ(s.journal.size(), 1u);
    scene_cure(s);
}

struct Cas {
    const char* nom;
    Scene jouer;
};

const Cas SCENES[] = {
    {"ambon", scene_ambon},
    {"lutrin", scene_lutrin},
    {"cure", scene_cure},
    {"fond_debranche", scene_fond_debranche},
    {"plan_long", scene_plan_long},
    {"suspension", scene_suspension},
    {"reinitialisation", scene_reinitialisation},
    {"lutrin_vide_a_la_reprise", scene_lutrin_vide_a_la_reprise},
    {"lutrin_retenu", scene_lutrin_retenu},
};

std::string jouer(const Scene& scene) {
    Simulation s;
    scene(s);
    return ecrire_json(s.etat(), FormeJson::fichier) + "\n";
}

std::filesystem::path fichier(const char* nom) {
    return std::filesystem::path(VISTREL_SOURCE_DIR) / "tests/autopilot/sim/scenes" / (std::string(nom) + ".json");
}

TEST(ScenesBanc, EachSceneReplaysItsCheckedInState) {
    const char* ecrire = std::getenv("VISTREL_SCENES_ECRIRE");
    for (const auto& c : SCENES) {
        SCOPED_TRACE(c.nom);
        const std::string premier = jouer(c.jouer);
        // Two fresh benches on the same calls: the same text to the last digit.
        EXPECT_EQ(jouer(c.jouer), premier);
        if (ecrire && std::string(ecrire) == "1") {
            std::ofstream(fichier(c.nom), std::ios::binary) << premier;
            continue;
        }
        std::ifstream entree(fichier(c.nom), std::ios::binary);
        ASSERT_TRUE(entree) << fichier(c.nom);
        std::stringstream attendu;
        attendu << entree.rdbuf();
        EXPECT_EQ(premier, attendu.str());
    }
}

}  // namespace
}  // namespace vistrel::autopilot::sim
