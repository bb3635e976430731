/*
 * Drives the simulated PTZ backend with a clock that moves only when a test advances it, so
 * positions can be checked as exact numbers. An order sets speeds that stay held; the time elapsed
 * since then becomes movement at 0.5 unit per second for full speed, within the axis limits. Each
 * test therefore gives an order, advances the clock, then reads the position or the raw state.
 * Orders are also counted and may be logged, which the captured journal lets the tests check.
 */
#include "vistrel/ptz/null.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

// Built anew for each test, so the clock and the journal carry nothing over; backends within one
// test share both.
class Simule : public ::testing::Test {
protected:
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    // Debug level is needed here, or the line written by move would not be captured.
    essai::CaptureJournal capture{{.noms = {"vistrel.ptz.null"}, .racine_debug = true}};
};

}  // namespace

TEST_F(Simule, UnNouveauBackendEstAuCentre) {
    NullBackend b(false, 0.0, horloge);
    // A long idle time must not move anything while the speeds are zero.
    horloge->avancer(100.0);
    auto p = b.get_position();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->en_json().dump(), R"({"pan":0.0,"tilt":0.0,"zoom":0.0,"moving":false,"simulated":true})");
    EXPECT_EQ(b.latency_ms(), 0.0);
}

TEST_F(Simule, LesVitessesTenuesSIntegrent) {
    NullBackend b(false, 0.0, horloge);
    EXPECT_FALSE(b.move(1.0, 0.0).has_value());  // answers nothing
    horloge->avancer(1.0);
    auto p = b.get_position();
    EXPECT_EQ(p->pan, 0.5);
    EXPECT_EQ(p->moving, true);
    horloge->avancer(1.0);
    EXPECT_EQ(b.get_position()->pan, 1.0);
    // Unbounded, these 32 seconds would give 16.0; pan stays at its limit of 1.0.
    horloge->avancer(30.0);
    EXPECT_EQ(b.get_position()->pan, 1.0);

    NullBackend c(false, 0.0, horloge);
    c.move(0.5, -0.25);
    horloge->avancer(1.0);
    p = c.get_position();
    EXPECT_EQ(p->pan, 0.25);
    EXPECT_EQ(p->tilt, -0.125);

    NullBackend d(false, 0.0, horloge);
    d.move(1.0, 0.0);
    horloge->avancer(1.0);
    // The second already elapsed has to be integrated at the old speed before zero replaces it,
    // otherwise pan would stay at 0.0 instead of 0.5.
    d.move(0.0, 0.0);
    horloge->avancer(5.0);
    p = d.get_position();
    EXPECT_EQ(p->pan, 0.5);
    EXPECT_EQ(p->moving, false);
}

TEST_F(Simule, LeZoomResteDansSesBornes) {
    NullBackend b(false, 0.0, horloge);
    // Zoom runs from 0 to 1 and starts at 0, so zooming out has nowhere to go.
    b.zoom(-1.0);
    horloge->avancer(1.0);
    EXPECT_EQ(b.get_position()->zoom, 0.0);
    b.zoom(1.0);
    horloge->avancer(2.0);
    EXPECT_EQ(b.get_position()->zoom, 1.0);
    horloge->avancer(2.0);
    EXPECT_EQ(b.get_position()->zoom, 1.0);
    // No excess was stored: the reverse moves it away at once.
    b.zoom(-1.0);
    horloge->avancer(0.5);
    // 1.0 - 0.5 × 0.5 = 0.75. With the two extra seconds stored as 2.0, the reading would still be
    // stuck at 1.0.
    EXPECT_EQ(b.get_position()->zoom, 0.75);
}

TEST_F(Simule, VitessesBorneesEtLigneDeDebogage) {
    // The first argument turns on the debug line; the backend built with false further down stays
    // silent.
    NullBackend b(true, 0.0, horloge);
    b.move(3.0, -2.0);
    EXPECT_EQ(b.etat().last_pan, 1.0);
    EXPECT_EQ(b.etat().last_tilt, -1.0);
    ASSERT_EQ(capture.taille(), 1u);
    EXPECT_EQ(capture.messages()[0], "move  pan=+1.000 tilt=-1.000");
    b.zoom(0.5);
    EXPECT_EQ(capture.taille(), 1u);  // zoom writes nothing

    NullBackend muet(false, 0.0, horloge);
    muet.move(0.1, 0.1);
    EXPECT_EQ(capture.taille(), 1u);
}

TEST_F(Simule, StopFigeLaPositionSansCompter) {
    NullBackend b(false, 0.0, horloge);
    b.move(0.5, 0.5);
    b.zoom(0.5);
    horloge->avancer(1.0);
    // Stopping first settles the second already run, then clears the speeds of all three axes.
    b.stop();
    const auto fige = b.get_position();
    horloge->avancer(10.0);
    EXPECT_EQ(b.get_position(), fige);
    EXPECT_EQ(fige->moving, false);
    // Only move and zoom count; stop adds nothing.
    EXPECT_EQ(b.command_count(), 2);
}

TEST_F(Simule, CompteLesOrdresEtLeDitALaFermeture) {
    NullBackend b(false, 0.0, horloge);
    b.connect();
    b.move(0.1, 0.0);
    b.zoom(0.1);
    EXPECT_FALSE(b.move_all(0.2, 0.0, 0.3).has_value());
    b.stop();
    // One for move, one for zoom and two for move_all, which counts its pan/tilt and zoom parts
    // separately.
    EXPECT_EQ(b.command_count(), 4);
    b.move(1.0, 0.0);
    b.close();
    EXPECT_EQ(capture.messages().front(), "Backend PTZ simulé (aucun paquet ne sera envoyé)");
    EXPECT_EQ(capture.messages().back(), "Backend simulé fermé après 5 commandes");
    // Still moving after close.
    const double avant = *b.get_position()->pan;
    horloge->avancer(0.5);
    EXPECT_GT(*b.get_position()->pan, avant);
    // Never a failure nor an exchange.
    EXPECT_TRUE(b.echanges_depuis(0, true).empty());
    EXPECT_EQ(b.echecs(), 0);
    EXPECT_EQ(b.echecs_suite(), 0);
    EXPECT_FALSE(b.derniere_erreur());
}

TEST_F(Simule, UneVitesseNonFinieEstRefuseeSansRienChanger) {
    NullBackend b(false, 0.0, horloge);
    b.move(0.5, 0.25);
    try {
        // The pan value is valid and comes first, so this catches a backend that stores it before
        // checking tilt.
        b.move(0.9, std::numeric_limits<double>::quiet_NaN());
        FAIL();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
    }
    EXPECT_THROW(b.zoom(std::numeric_limits<double>::infinity()), ErreurValeur);
    const auto e = b.etat();
    EXPECT_EQ(e.last_pan, 0.5);
    EXPECT_EQ(e.last_tilt, 0.25);
    EXPECT_EQ(e.last_zoom, 0.0);
    // A refused order is not counted either.
    EXPECT_EQ(e.command_count, 1);
}

TEST_F(Simule, ArrondiAQuatreDecimalesALaPaireExacte) {
    // 0.03125 is exact in binary: a true tie, to even; 0.24687 lies just above its midpoint.
    for (auto [cible, attendu] : std::vector<std::pair<double, double>>{{0.03125, 0.0312}, {0.24687, 0.2469}}) {
        NullBackend b(false, 0.0, horloge);
        b.move(1.0, 0.0);
        // Twice the target in seconds, since full speed covers 0.5 unit per second.
        horloge->avancer(cible * 2.0);
        b.stop();
        EXPECT_NEAR(b.etat().pos_pan, cible, 1e-12);
        // Taken before the read, to show that rounding applies to the answer and not to the state
        // the next movement starts from.
        const double garde = b.etat().pos_pan;
        EXPECT_EQ(b.get_position()->pan, attendu);
        EXPECT_EQ(b.etat().pos_pan, garde);  // the stored position keeps its precision
    }
}

// A reader thread and repeated orders compete to integrate the same slices of time. The speed
// never changes, so the total depends only on the clock: 1000 × 0.0005 s at 0.5 unit per second is
// 0.25. A slice taken twice would give more, a lost one less.
TEST_F(Simule, AppelsConcurrentsSansIntegrerDeuxFois) {
    NullBackend b(false, 0.0, horloge);
    b.move(1.0, 0.0);
    std::thread lecteur([&] {
        for (int i = 0; i < 2000; ++i) b.get_position();
    });
    for (int i = 0; i < 1000; ++i) {
        horloge->avancer(0.0005);
        b.move(1.0, 0.0);
    }
    lecteur.join();
    b.stop();
    EXPECT_NEAR(b.etat().pos_pan, 0.25, 1e-9);
}
