/*
 * Drives the load accounting with times chosen by the tests instead of waiting on the real clock.
 * Milliseconds noted for a station, with or without a contributor, gather in an open window;
 * tourner closes it once it has lasted 1 s, and the readers then show that closed window. Hence
 * the order most tests follow: a first tourner to set a known start, the notes, a second tourner,
 * then the checks.
 */
#include "vistrel/charge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

using namespace vistrel;

namespace {

// A whole number of seconds after the counter's reading: window lengths then stay exact.
double origine() { return std::ceil(perf_s()); }

}  // namespace

// The 500 ms sit in a window that is still open, so they show nowhere. The publication keeps its
// full shape all the same: the listed stations at 0.0, an empty detail and a null bottleneck.
TEST(Charge, AvantLaPremiereFermeture) {
    Charge c;
    c.noter("decodage", 500.0, std::string("cam"));
    EXPECT_EQ(c.part("decodage"), 0.0);
    EXPECT_TRUE(c.detail("decodage").empty());
    EXPECT_EQ(c.occupation("decodage"), 0.0);
    EXPECT_FALSE(c.goulot());
    const Json p = c.publier(8);
    EXPECT_EQ(ecrire_json(p, FormeJson::serree),
              R"({"postes":{"encodage":0.0,"analyse":0.0,"decodage":0.0,"retour":0.0,"composition":0.0},)"
              R"("occupation":{"encodage":0.0,"analyse":0.0,"decodage":0.0,"retour":0.0,"composition":0.0},)"
              R"("monofil":["encodage","analyse","retour"],"detail":{},"coeurs":8,"machine":null,)"
              R"("unite":"temps_ecoule","total":0.0,"goulot":null})");
}

TEST(Charge, FenetresFermeesSurLeTempsDonne) {
    Charge c;
    // The window opened at the counter's reading at construction: place ourselves on it.
    const double t0 = origine();
    c.tourner(t0 + 2.0);  // closes the first window, the next one starts at t0 + 2
    const double debut = t0 + 2.0;
    // Noted after the first close, so the time belongs to the window starting at debut, whose two
    // ends are both set by the test.
    c.noter("analyse", 500.0);
    c.tourner(debut + 0.999);
    EXPECT_EQ(c.part("analyse"), 0.0) << "a window shorter than 1 s stays open";
    // The start must stay where it was: moved back to debut - 5, the window would last 7.5 s at
    // the next close and give 6.67 instead of 20.
    c.tourner(debut - 5.0);
    EXPECT_EQ(c.part("analyse"), 0.0) << "a time before the start closes nothing";
    c.tourner(debut + 2.5);
    EXPECT_DOUBLE_EQ(c.part("analyse"), 20.0) << "one late window divided by its real 2.5 s";
    // The next window starts at the close; exactly one window later closes it.
    c.noter("analyse", 100.0);
    c.tourner(debut + 3.5);
    EXPECT_DOUBLE_EQ(c.part("analyse"), 10.0);
    c.tourner(debut + 4.5);
    EXPECT_DOUBLE_EQ(c.part("analyse"), 0.0) << "an empty window publishes zeros";
}

TEST(Charge, PartsOccupationEtGoulot) {
    struct Cas {
        const char* quoi;
        std::vector<std::tuple<std::string, double, std::optional<std::string>>> notes;
        std::string poste;
        double part, occupation;
        std::optional<std::string> goulot;
    };
    // Shares are percentages of the window and may pass 100: four cameras at 300 ms in 1 s give
    // 120, with an occupation of 30. The bottleneck follows the occupation, from 70 up, so that
    // case has none.
    const Cas cas[] = {
        {"four cameras decoding",
         {{"decodage", 300, "a"}, {"decodage", 300, "b"}, {"decodage", 300, "c"}, {"decodage", 300, "d"}},
         "decodage", 120.0, 30.0, std::nullopt},
        {"single-thread station", {{"analyse", 400, "a"}, {"analyse", 100, "b"}}, "analyse", 50.0, 50.0,
         std::nullopt},
        {"no contributor", {{"composition", 750, std::nullopt}}, "composition", 75.0, 75.0, "composition"},
        {"tie keeps the first station", {{"analyse", 700, "a"}, {"decodage", 700, "b"}}, "analyse", 70.0, 70.0,
         "analyse"},
        {"69.9 is no bottleneck", {{"retour", 699, std::nullopt}}, "retour", 69.9, 69.9, std::nullopt},
    };
    for (const auto& k : cas) {
        Charge c;
        const double t0 = origine();
        // Closes the window opened at construction, whose length is not exact. The next one lasts
        // exactly 1000 ms, so 10 ms noted count for 1 %.
        c.tourner(t0 + 10.0);
        for (const auto& [poste, ms, quoi] : k.notes) c.noter(poste, ms, quoi);
        c.tourner(t0 + 11.0);
        EXPECT_NEAR(c.part(k.poste), k.part, 1e-9) << k.quoi;
        EXPECT_NEAR(c.occupation(k.poste), k.occupation, 1e-9) << k.quoi;
        const auto g = c.goulot();
        EXPECT_EQ(g ? std::optional<std::string>(g->first) : std::nullopt, k.goulot) << k.quoi;
    }
}

TEST(Charge, Publication) {
    Charge c;
    const double t0 = origine();
    c.tourner(t0 + 10.0);
    // 10.04 % is published as 10.0. The raw sum 10.04 + 85 + 10.04 would round to 105.1, so the
    // total of 105.0 shows that rounding comes before adding.
    c.noter("encodage", 100.4);
    c.noter("retour", 100.4);
    c.noter("analyse", 400.0, std::string("Cam 1"));
    c.noter("analyse", 450.0, std::string("Cam 0"));
    // A zero note adds nothing and leaves Cam 1 in its first place.
    c.noter("analyse", 0.0, std::string("Cam 1"));
    // At 99.9 this would beat analyse as bottleneck if stations outside the list took part in the
    // choice.
    c.noter("inconnu", 999.0);
    c.tourner(t0 + 11.0);
    EXPECT_DOUBLE_EQ(c.part("inconnu"), 99.9) << "a station outside the list is still counted";
    const Json p = c.publier(0);
    EXPECT_EQ(p["postes"]["encodage"], 10.0);
    EXPECT_EQ(p["total"], 105.0) << "sum of the rounded figures (10.0 + 85.0 + 10.0)";
    // Zero cores given are published as 1.
    EXPECT_EQ(p["coeurs"], 1);
    EXPECT_EQ(ecrire_json(p["detail"], FormeJson::serree), R"({"analyse":{"Cam 1":40.0,"Cam 0":45.0}})")
        << "contributors in their order of arrival";
    EXPECT_EQ(p["goulot"]["poste"], "analyse");
    EXPECT_EQ(p["goulot"]["part"], 85.0);
    EXPECT_EQ(p["goulot"]["nom"], "Analyse d'image");
    EXPECT_EQ(p["goulot"]["levier"],
              "baissez la cadence antenne, la cadence hors antenne, ou la résolution d'analyse (levier quadratique)");
    std::vector<std::string> ordre;
    for (const auto& [cle, v] : p["goulot"].items()) ordre.push_back(cle);
    EXPECT_EQ(ordre, (std::vector<std::string>{"poste", "part", "nom", "levier"}));
    EXPECT_FALSE(p["postes"].contains("inconnu"));
    EXPECT_FALSE(p["occupation"].contains("inconnu"));
}

TEST(Charge, ArrondiPairEtMesureDUnBlocQuiEchoue) {
    Charge c;
    const double t0 = origine();
    c.tourner(t0 + 10.0);
    c.noter("retour", 2.5);  // 0.25 %
    // The object returned by mesurer notes the time when it is destroyed, which happens while the
    // exception unwinds the block. The real duration is unpredictable, so only the contributor's
    // presence is checked.
    EXPECT_THROW(
        {
            auto m = c.mesurer("composition", std::string("Régie"));
            throw std::runtime_error("bloc");
        },
        std::runtime_error);
    c.tourner(t0 + 11.0);
    const Json p = c.publier(4);
    EXPECT_EQ(p["postes"]["retour"], 0.2) << "an exact half goes to the even tenth";
    EXPECT_EQ(c.detail("composition").size(), 1u) << "the failed block's time is still noted";
}
