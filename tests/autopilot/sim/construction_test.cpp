// The bench's construction, its reset, its camera states and names, and the bound of the
// operator's scene coordinates.
#include <gtest/gtest.h>

#include <limits>

#include "vistrel/autopilot/sim/sim.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Checks what a bench holds once built and after a reset. The constructor takes or creates a
// project, a room and a generator, builds one state for each room camera from the project's rest
// poses, and shares the generator with the director. The later tests read this set through its
// helpers: directions from a camera's state, names and motors from the room before the project,
// journal lines with a bounded length, and coordinates forced into 0 to 1. A reset clears the run
// but keeps the project, the room's cameras and the generator's progress.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The step length is passed as a Json value because the bench also accepts text and has to refuse
// null.
OptionsSimulation options(Json pas_s, std::shared_ptr<Monde> monde = nullptr, std::shared_ptr<Alea> alea = nullptr) {
    OptionsSimulation o;
    o.pas_s = std::move(pas_s);
    o.monde = std::move(monde);
    o.alea = std::move(alea);
    return o;
}

// Plans are built behind shared pointers, the form in which the project holds them; an empty rest
// pose stands for a camera without one.
std::shared_ptr<PlanCamera> plan(std::string cle, std::string nom, std::string role,
                                 std::optional<Pose> veille = std::nullopt) {
    auto p = std::make_shared<PlanCamera>();
    p->camera_key = std::move(cle);
    p->nom = std::move(nom);
    p->role = std::move(role);
    p->veille = veille;
    return p;
}

// Built with no argument, the bench makes its own project and room. The room's cameras come from
// that project, while the walk-ons start empty.
TEST(SimulationBanc, ANewBenchPlaysTheDemonstrationAtRest) {
    Simulation sim;
    EXPECT_EQ(sim.projet->nom, "Démonstration");
    EXPECT_EQ(*sim.projet, projet_demo());
    ASSERT_EQ(sim.monde->cameras.size(), 2u);
    for (const auto& c : sim.monde->cameras) EXPECT_TRUE(c.en_ligne);
    EXPECT_TRUE(sim.monde->figurants.empty());
    EXPECT_EQ(sim.pas_s, 0.1);
    EXPECT_EQ(sim.t, 0.0);
    EXPECT_FALSE(sim.antenne);
    EXPECT_TRUE(sim.journal.empty());
    EXPECT_EQ(sim._fondu_fin, 0.0);
    // Walk-on ids start at 1.
    EXPECT_EQ(sim._prochain_figurant, 1);
    ASSERT_EQ(sim.etats.size(), 2u);
    for (const auto& e : sim.etats) {
        EXPECT_EQ(e.etat, "veille");
        EXPECT_EQ(e.pose, Pose{});
        EXPECT_FALSE(e.cible || e.cadre || e.divert || e.trajet);
        EXPECT_EQ(e.vues, 0);
    }
    EXPECT_EQ(sim.etats.begin()->camera_key, "demo:nef");
    EXPECT_EQ(sim.table->cibles().size(), 3u);
    // The director must hold the same generator object, not a copy: with two copies the draws of
    // the bench and of the director would no longer form one sequence.
    EXPECT_EQ(sim.realisateur->alea, sim.alea);
    EXPECT_FALSE(sim.realisateur->suspendu());
    // Seeded with 1789: the same draws as a generator of that seed.
    Alea temoin(GRAINE);
    // Both generators advance by one draw in each pass, so one extra draw on either side would
    // shift the rest of the sequence.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(sim.alea->choice(1000), temoin.choice(1000));
}

TEST(SimulationBanc, StepLengthIsANumberRaisedToTheFloor) {
    struct Cas {
        Json valeur;
        double attendu;
    };
    // The floor 0.001 keeps a step from being zero or negative. NaN fails every comparison, so it
    // has to end on the floor explicitly. Text is read as a number, surrounding spaces included.
    const Cas cas[] = {{0.0, 0.001}, {-1.0, 0.001}, {NaN, 0.001}, {"0.25", 0.25}, {" 0.5 ", 0.5}, {0.2, 0.2}};
    for (const auto& c : cas) {
        Simulation sim(nullptr, options(c.valeur));
        EXPECT_EQ(sim.pas_s, c.attendu) << c.valeur.dump();
    }
    // Unreadable text and a value of the wrong type raise two different errors, so callers can
    // tell them apart.
    EXPECT_THROW(Simulation(nullptr, options("vite")), ErreurValeur);
    EXPECT_THROW(Simulation(nullptr, options(nullptr)), ErreurType);
}

TEST(SimulationBanc, GivenProjectRoomAndGeneratorAreKept) {
    auto projet = std::make_shared<Projet>(projet_demo());
    auto monde = std::make_shared<Monde>();
    // The room shares "demo:fond" with the project, lacks "demo:nef" and adds "demo:autre", which
    // covers the three ways the two lists can differ.
    monde->cameras = {CameraMonde{"demo:fond", "Fond", "fixe"}, CameraMonde{"demo:autre", "Autre"}};
    auto alea = std::make_shared<Alea>(7);
    // One draw is made before the generator is handed over. Had the bench seeded it again, its
    // next draw would be the first of seed 7 and not the second.
    alea->choice(10);
    Simulation sim(projet, options(0.1, monde, alea));
    EXPECT_EQ(sim.projet, projet);
    EXPECT_EQ(sim.monde, monde);
    EXPECT_EQ(sim.alea, alea);
    // Not re-seeded: its sequence goes on.
    Alea temoin(7);
    temoin.choice(10);
    EXPECT_EQ(alea->choice(1000), temoin.choice(1000));
    // Project cameras the room lacks get no state; room cameras the project lacks start at zero.
    ASSERT_EQ(sim.etats.size(), 2u);
    EXPECT_FALSE(sim.etats.trouver("demo:nef"));
    EXPECT_EQ(sim.etats.at("demo:autre").pose, Pose{});
    EXPECT_EQ(sim.etats.at("demo:autre").etat, "veille");
    // Lookup by at() raises on a missing key while trouver() gives an empty result; use the second
    // when the camera may be absent.
    EXPECT_THROW(sim.etats.at("demo:nef"), ErreurCle);

    // Two benches on the same calls draw the same choices.
    Simulation a, b;
    // Each bench has its own generator with the same starting seed, so runs can be repeated
    // without sharing anything.
    for (int k = 0; k < 50; ++k) EXPECT_EQ(a.realisateur->alea->choice(7), b.realisateur->alea->choice(7));
}

// The state takes a copy of the rest pose. If it pointed at the plan's pose, moving the camera
// would rewrite the project.
TEST(SimulationBanc, RestPosesAreCopied) {
    auto projet = std::make_shared<Projet>(
        "p", Projet::Plans{plan("a", "A", "ptz", Pose{0.2, 0.3, 0.4}), plan("b", "B", "fixe")});
    Simulation sim(projet);
    EXPECT_EQ(sim.etats.at("a").pose, (Pose{0.2, 0.3, 0.4}));
    EXPECT_EQ(sim.etats.at("b").pose, Pose{});
    sim.etats.at("a").pose.pan = -0.9;
    EXPECT_EQ(projet->plan("a")->veille->pan, 0.2);
}

TEST(SimulationBanc, DirectionsOnlyFromAFreshPosition) {
    Simulation sim;
    Personne tete;
    tete.tete = std::make_pair(0.75, 0.25);
    const auto fixe = sim._monde_de("demo:fond", tete);
    ASSERT_TRUE(fixe);
    EXPECT_DOUBLE_EQ(fixe->x, 0.5);
    EXPECT_DOUBLE_EQ(fixe->y, 0.5);

    // A PTZ reads the point through its pose.
    sim.etats.at("demo:nef").pose = Pose{0.2, 0.1, 0.5};
    const auto [sx, sy] = vers_scene(Pose{0.2, 0.1, 0.5}, 0.75, 0.25);
    const auto ptz = sim._monde_de("demo:nef", tete);
    ASSERT_TRUE(ptz);
    EXPECT_EQ(ptz->x, scene_vers_monde(sx, sy).first);
    EXPECT_EQ(ptz->y, scene_vers_monde(sx, sy).second);

    EXPECT_FALSE(sim._monde_de("demo:inconnue", tete));
    // During a travel the pose is changing, so an image point cannot be tied to a direction and
    // the result is empty.
    sim.etats.at("demo:nef").etat = "transition";
    EXPECT_FALSE(sim._monde_de("demo:nef", tete));
    sim.monde->camera("demo:fond")->en_ligne = false;
    EXPECT_FALSE(sim._monde_de("demo:fond", tete));
    // The table itself asks the bench.
    sim.monde->camera("demo:fond")->en_ligne = true;
    // An empty room gives no camera states, so even a key known to the project has no direction.
    Simulation autre(nullptr, options(0.1, std::make_shared<Monde>()));
    EXPECT_FALSE(autre._monde_de("demo:fond", tete));
}

TEST(SimulationBanc, JournalLinesExportTheirTimeRounded) {
    const Json a = Evenement{0.30000000000000004, "cible", "x"}.to_dict();
    EXPECT_EQ(a.dump(), R"({"t":0.3,"type":"cible","texte":"x"})");
    // 0.125 lies exactly halfway between two hundredths and goes to the even one, 0.12, not 0.13.
    EXPECT_EQ(Evenement({0.125, "auto", "y"}).to_dict()["t"], 0.12);
    Simulation sim;
    sim.t = 12.345678;
    // The journal keeps the last 400 lines: with 401 written, line "0" is dropped and "1" becomes
    // the first.
    for (int k = 0; k < 401; ++k) sim._journaliser("monde", std::to_string(k));
    ASSERT_EQ(sim.journal.size(), 400u);
    EXPECT_EQ(sim.journal.front().texte, "1");
    // The line keeps its full time; rounding to hundredths takes place on export.
    EXPECT_EQ(sim.journal.front().t, 12.345678);
    EXPECT_EQ(sim.journal.front().to_dict()["t"], 12.35);
}

// Values outside 0 to 1 are held at the nearest bound, but whatever is not a finite number becomes
// 0. Plus infinity therefore gives 0, not 1.
TEST(SimulationBanc, BoundsOfSceneCoordinates) {
    struct Cas {
        const char* quoi;
        double obtenu;
        double attendu;
    };
    const Cas cas[] = {
        {"texte 0.25", _borne("0.25"), 0.25},
        {"texte illisible", _borne("quart"), 0.0},
        {"texte vide", _borne(std::string_view("")), 0.0},
        {"rien", _borne(std::nullopt), 0.0},
        {"infini", _borne(Inf), 0.0},
        {"moins l'infini", _borne(-Inf), 0.0},
        {"NaN", _borne(NaN), 0.0},
        {"-3", _borne(-3.0), 0.0},
        {"7", _borne(7.0), 1.0},
        {"1.0", _borne(1.0), 1.0},
        {"0.4", _borne(0.4), 0.4},
        {"valeur texte", _borne_valeur("0.5"), 0.5},
        {"valeur entière", _borne_valeur(1), 1.0},
        {"valeur vraie", _borne_valeur(true), 1.0},
        {"valeur nulle", _borne_valeur(nullptr), 0.0},
        {"valeur liste", _borne_valeur(Json::array({0.5})), 0.0},
        {"valeur NaN", _borne_valeur(NaN), 0.0},
    };
    for (const auto& c : cas) EXPECT_EQ(c.obtenu, c.attendu) << c.quoi;
}

// The name comes from the room, then from the plan, then from the key itself, and an empty name
// counts as missing. With no key at all the answer is "personne".
TEST(SimulationBanc, NamesAndMotorsAskTheRoomFirst) {
    auto projet = std::make_shared<Projet>(
        "p", Projet::Plans{plan("vide", "Plan nommé", "ptz"), plan("nommee", "Autre nom", "ptz"),
                           plan("ptz_fixe", "", "ptz"), plan("fixe_ptz", "", "fixe"), plan("plan_seul", "Seul", "ptz")});
    auto monde = std::make_shared<Monde>();
    monde->cameras = {CameraMonde{"vide", "", "ptz"}, CameraMonde{"nommee", "Caméra", "ptz"},
                      CameraMonde{"ptz_fixe", "", "fixe"}, CameraMonde{"fixe_ptz", "", "ptz"}};
    Simulation sim(projet, options(0.1, monde));
    struct Nom {
        std::optional<std::string> cle;
        std::string attendu;
    };
    const Nom noms[] = {{std::nullopt, "personne"},    {"inconnue", "inconnue"},     {"vide", "Plan nommé"},
                        {"nommee", "Caméra"},          {"ptz_fixe", "ptz_fixe"},     {"plan_seul", "Seul"}};
    for (const auto& n : noms) EXPECT_EQ(sim._nom(n.cle), n.attendu) << n.attendu;
    struct Moteur {
        const char* cle;
        bool attendu;
    };
    // The room's role wins when the camera is in the room: "ptz_fixe" is a ptz in the project and
    // fixed in the room, so it has no motors. The plan decides just for a camera the room lacks,
    // and an unknown key has none.
    const Moteur moteurs[] = {{"ptz_fixe", false}, {"fixe_ptz", true}, {"plan_seul", true}, {"inconnue", false}};
    for (const auto& m : moteurs) EXPECT_EQ(sim._motorisee(m.cle), m.attendu) << m.cle;
}

// Every piece of run state is first moved away from its starting value, so that a field the reset
// forgot would show.
TEST(SimulationBanc, ResetReturnsToZeroAndKeepsTheSet) {
    Simulation sim;
    const auto projet = sim.projet;
    const auto* table = sim.table.get();
    sim.t = 42.0;
    sim.antenne = "demo:nef";
    sim._fondu_fin = 42.6;
    sim._prochain_figurant = 4;
    sim.monde->figurants.push_back(Figurant{3, 0.5, 0.5});
    sim.monde->camera("demo:fond")->en_ligne = false;
    sim._journaliser("monde", "avant");
    sim.etats.at("demo:nef").etat = "tracking";
    sim.etats.at("demo:nef").pose = Pose{0.5, 0.5, 0.5};
    sim.realisateur->suspendre(42.0);
    sim.alea->choice(5);
    // The witness makes the same single draw as the bench, which lets the last check tell a
    // generator that continues from one seeded again.
    Alea temoin(GRAINE);
    temoin.choice(5);

    sim.reinitialiser();
    EXPECT_EQ(sim.t, 0.0);
    EXPECT_FALSE(sim.antenne);
    EXPECT_EQ(sim._fondu_fin, 0.0);
    EXPECT_EQ(sim._prochain_figurant, 1);
    EXPECT_TRUE(sim.monde->figurants.empty());
    ASSERT_EQ(sim.journal.size(), 1u);
    // The journal is emptied before the reset writes its own line, and the clock is already back
    // at 0 by then.
    EXPECT_EQ(sim.journal[0], (Evenement{0.0, "auto", "Simulation réinitialisée"}));
    // The room's cameras keep their condition: one that was offline stays offline across a reset.
    EXPECT_FALSE(sim.monde->camera("demo:fond")->en_ligne);
    EXPECT_EQ(sim.projet, projet);
    // The table is replaced, so a pointer or reference taken from it before a reset must not be
    // followed afterwards.
    EXPECT_NE(sim.table.get(), table);
    EXPECT_FALSE(sim.realisateur->suspendu());
    EXPECT_EQ(sim.realisateur->alea, sim.alea);
    EXPECT_EQ(sim.etats.at("demo:nef").etat, "veille");
    EXPECT_EQ(sim.etats.at("demo:nef").pose, Pose{});
    EXPECT_EQ(sim.pas_s, 0.1);
    EXPECT_EQ(sim.alea->choice(1000), temoin.choice(1000));
}

}  // namespace
}  // namespace vistrel::autopilot::sim
