// Speed curves (dead zone, inversion, stored form) and their measurement through the motor
// contract, with a virtual sleep: against a recording bench, the simulated backend and the
// simulated VISCA camera.
#include "vistrel/ptz/calibration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "pairs/visca_camera.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/ptz/visca.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

using Points = std::vector<PointVitesse>;

// Compares two curves point by point; a tolerance of 0 asks for exact equality. The size check
// comes first because the loop indexes both lists. A failed ASSERT leaves this helper, not the
// test that called it.
void attendre_points(const Points& obtenus, const Points& attendus, double tolerance = 1e-9) {
    ASSERT_EQ(obtenus.size(), attendus.size());
    for (std::size_t i = 0; i < attendus.size(); ++i) {
        EXPECT_NEAR(obtenus[i].first, attendus[i].first, tolerance) << "point " << i;
        EXPECT_NEAR(obtenus[i].second, attendus[i].second, tolerance) << "point " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Curves

TEST(Courbe, ConstructionFiltreEtTrie) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    SpeedCalibration c({{0.5, 10.0}, {1.0, 40.0}, {0.0, 5.0}, {-0.3, 4.0}, {1.2, 50.0}, {nan, 5.0}, {0.3, 0.0},
                        {0.3, -2.0}, {0.3, inf}, {0.3, nan}, {0.25, 4.0}, {0.5, 9.0}});
    // A point needs a command above 0 and at most 1, and a finite speed above 0. The command 1.2
    // is dropped, not brought down to 1. The rest is sorted by command, then by speed, so 9 comes
    // before 10 at 0.5.
    attendre_points(c.points(), {{0.25, 4.0}, {0.5, 9.0}, {0.5, 10.0}, {1.0, 40.0}}, 0.0);
    EXPECT_TRUE(c.usable());
    EXPECT_EQ(c.min_speed(), 0.25);
    EXPECT_EQ(c.max_deg_s(), 40.0);
}

TEST(Courbe, FiltreDeZoneMorte) {
    // The tremble at the start threshold goes (slope 6 < 0.25 × 50); 50 is not under 0.25 × 61.1.
    SpeedCalibration a({{0.05, 0.3}, {0.1, 5.0}, {0.18, 11.0}, {0.3, 20.0}});
    // A slope here is the speed divided by the command: 0.3 / 0.05 = 6, then 5 / 0.1 = 50 and 11 /
    // 0.18 = 61.1. A leading point goes when its slope is under a quarter of the next one's.
    attendre_points(a.points(), {{0.1, 5.0}, {0.18, 11.0}, {0.3, 20.0}}, 0.0);
    EXPECT_TRUE(a.usable());
    EXPECT_EQ(a.min_speed(), 0.1);
    // Two leading points go, one by one; a single point left is not a usable curve.
    SpeedCalibration b({{0.1, 0.1}, {0.2, 2.0}, {0.3, 60.0}});
    // The test restarts on what is left: slope 1 is under a quarter of 10, then 10 is under a
    // quarter of 200. The last point has no neighbour to be compared with and stays.
    attendre_points(b.points(), {{0.3, 60.0}}, 0.0);
    EXPECT_FALSE(b.usable());
    // The test is strict: 4 is not under 0.25 × 16.
    SpeedCalibration c({{0.25, 1.0}, {0.5, 8.0}});
    EXPECT_EQ(c.points().size(), 2u);
    // Both points are kept, yet a curve needs three to be usable.
    EXPECT_FALSE(c.usable());
    // Only leading points: a low slope further up stays.
    SpeedCalibration d({{0.1, 5.0}, {0.2, 10.0}, {0.3, 10.5}, {0.9, 11.0}});
    EXPECT_EQ(d.points().size(), 4u);
    EXPECT_EQ(SpeedCalibration::_sans_zone_morte({{0.05, 0.3}, {0.1, 5.0}}), (Points{{0.1, 5.0}}));
    EXPECT_TRUE(SpeedCalibration::_sans_zone_morte({}).empty());
}

TEST(Courbe, Exposant) {
    // The exponent p of a law speed = k × command^p through two points: ln(4 / 1) / ln(0.2 / 0.1)
    // = 2. The refusals below cover a zero, which has no logarithm, equal commands, which would
    // divide by zero, and speeds that do not rise.
    EXPECT_NEAR(*SpeedCalibration::_exposant(0.1, 1.0, 0.2, 4.0), 2.0, 1e-12);
    EXPECT_FALSE(SpeedCalibration::_exposant(0.0, 1.0, 0.2, 4.0));
    EXPECT_FALSE(SpeedCalibration::_exposant(0.2, 1.0, 0.2, 4.0));
    EXPECT_FALSE(SpeedCalibration::_exposant(0.1, 0.0, 0.2, 4.0));
    EXPECT_FALSE(SpeedCalibration::_exposant(0.1, 4.0, 0.2, 4.0));
    EXPECT_FALSE(SpeedCalibration::_exposant(0.5, 30.0, 0.75, 31.0));  // a plateau: p ≈ 0.08
}

TEST(Courbe, InversionEtLectureDirecte) {
    SpeedCalibration c({{0.05, 0.3}, {0.1, 5.0}, {0.18, 11.0}, {0.3, 20.0}});
    // 2 °/s is slower than the slowest measured speed, 5 °/s. By default the answer is raised to
    // the smallest command known to move the head.
    EXPECT_EQ(c.speed_for(2.0), 0.1);
    // Without the floor the command is taken in proportion below the first point: 0.1 × 2 / 5 =
    // 0.04.
    EXPECT_NEAR(c.speed_for(2.0, false), 0.04, 1e-15);
    EXPECT_EQ(c.speed_for(25.0), 0.3);  // the fastest measured command, not 1.0
    EXPECT_EQ(c.speed_for(-3.0), 0.0);
    EXPECT_EQ(c.speed_for(0.0), 0.0);
    // Reading is not the mirror of that proportion: a command under the first point is taken as
    // not moving at all.
    EXPECT_EQ(c.deg_s_for(0.05), 0.0);
    EXPECT_EQ(c.deg_s_for(0.1), 5.0);
    // The sign of a command is ignored, so the answer is a magnitude. A negative speed, above,
    // asks for no motion.
    EXPECT_EQ(c.deg_s_for(-0.3), 20.0);
    EXPECT_EQ(c.deg_s_for(0.0), 0.0);
    EXPECT_EQ(c.deg_s_for(1.0), 20.0);
    // A speed and its command answer each other across the curve, with or without the floor.
    for (double v : {5.0, 5.5, 8.0, 11.0, 13.7, 19.99, 20.0}) {
        EXPECT_NEAR(c.deg_s_for(c.speed_for(v)), v, 1e-9) << v;
        EXPECT_NEAR(c.deg_s_for(c.speed_for(v, false)), v, 1e-9) << v;
    }
    // On a power-law segment the interpolation follows the curve, not its chord.
    SpeedCalibration p({{0.1, 1.0}, {0.2, 4.0}, {0.4, 16.0}});
    // The exponent is 2 here, so 0.15 gives 1 × 1.5² = 2.25, where a chord between the two points
    // would give 2.5. The inverse takes the root: 0.2 × √(9 / 4) = 0.3.
    EXPECT_NEAR(p.deg_s_for(0.15), 2.25, 1e-12);
    EXPECT_NEAR(p.speed_for(9.0), 0.3, 1e-12);
}

TEST(Courbe, SegmentPlatInterpoleEnLigneDroite) {
    SpeedCalibration c({{0.25, 20.0}, {0.5, 30.0}, {0.75, 31.0}});
    // From 0.5 to 0.75 the speed rises only from 30 to 31, too flat for a power law. The straight
    // line puts 30.5 halfway, at 0.625.
    EXPECT_NEAR(c.speed_for(30.5), 0.625, 1e-12);
    EXPECT_NEAR(c.deg_s_for(0.625), 30.5, 1e-12);
}

TEST(Courbe, CommandesEgalesGardeesToutesDeux) {
    SpeedCalibration c({{0.5, 10.0}, {0.5, 12.0}, {1.0, 40.0}});
    EXPECT_EQ(c.points().size(), 3u);
    // 11 lies between the two speeds measured at 0.5, so the segment has no width and both its
    // ends give the same command. Reading 0.5 back answers the faster of the two.
    EXPECT_EQ(c.speed_for(11.0), 0.5);
    EXPECT_EQ(c.deg_s_for(0.5), 12.0);
}

TEST(Courbe, CourbeVide) {
    SpeedCalibration c;
    EXPECT_FALSE(c.usable());
    // An empty curve answers 0 everywhere, so a caller that does not check usable() gets no motion
    // from it.
    EXPECT_EQ(c.speed_for(10.0), 0.0);
    EXPECT_EQ(c.deg_s_for(0.5), 0.0);
    EXPECT_EQ(c.min_speed(), 0.0);
    EXPECT_EQ(c.max_deg_s(), 0.0);
    EXPECT_EQ(ZoomCalibration().max_units_s(), 0.0);
    EXPECT_EQ(c.to_dict().dump(), R"({"points":[]})");
}

TEST(Courbe, FormeStockee) {
    SpeedCalibration c({{0.1004999, 5.004}, {0.2, 10.125}, {0.3333333, 22.0}, {0.5, 30.0049}});
    // Commands are stored with three decimals and speeds with two. 10.125 is an exact tie and goes
    // to the even digit, 10.12.
    EXPECT_EQ(ecrire_json(c.to_dict()), R"({"points": [[0.1, 5.0], [0.2, 10.12], [0.333, 22.0], [0.5, 30.0]]})");
    auto relu = SpeedCalibration::from_dict(c.to_dict());
    ASSERT_TRUE(relu);
    attendre_points(relu->points(), {{0.1, 5.0}, {0.2, 10.12}, {0.333, 22.0}, {0.5, 30.0}}, 0.0);
    // A speed that rounds to 0.00 on writing is dropped on reading.
    SpeedCalibration z({{0.1, 0.004}, {0.2, 0.02}, {0.3, 0.03}, {0.4, 0.04}});
    // 0.004 / 0.1 = 0.04 is not under a quarter of 0.02 / 0.2 = 0.1, so the dead-zone filter keeps
    // the first point. Its loss below is due to rounding alone.
    EXPECT_EQ(z.points().size(), 4u);
    auto zr = ZoomCalibration::from_dict(z.to_dict());
    ASSERT_TRUE(zr);
    EXPECT_EQ(zr->points().size(), 3u);
    EXPECT_EQ(zr->max_units_s(), 0.04);
}

TEST(Courbe, FromDictStrict) {
    const Json bonne = Json::parse(R"([[0.1, 5], [0.2, 10], [0.3, 15]])");
    // Wraps a list of points in the stored form, an object with a "points" member.
    auto avec = [&](Json points) {
        Json d = Json::object();
        d["points"] = std::move(points);
        return d;
    };
    // One bad pair refuses the whole curve. Skipping it would bend the curve between its
    // neighbours without a word.
    const std::vector<Json> illisibles = {
        Json::object(),
        Json::parse(R"({"tilt": {"points": [[0.1, 5], [0.2, 10], [0.3, 15]]}})"),
        Json(),
        bonne,
        avec(Json("0.1, 5")),
        avec(Json::parse(R"([[0.1, 5], [0.2], [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], [0.2, 10, 1], [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], [0.2, "dix"], [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], [0.2, null], [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], "0.2 10", [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], [0.2, [10]], [0.3, 15]])")),
        avec(Json::parse(R"([[0.1, 5], [0.3, 15]])")),  // readable, but fewer than 3 points
    };
    for (const auto& d : illisibles) {
        EXPECT_FALSE(SpeedCalibration::from_dict(d)) << d.dump();
        EXPECT_FALSE(ZoomCalibration::from_dict(d)) << d.dump();
    }
    // Numeric texts read as numbers; unknown members are ignored.
    Json textes = avec(Json::parse(R"([["0.1", " 5 "], ["0.2", "10"], [0.3, "1.5e1"]])"));
    // Stands for the extra members that can sit beside the points in a stored object.
    textes["mesure_le"] = "2026-09-11";
    auto c = SpeedCalibration::from_dict(textes);
    ASSERT_TRUE(c);
    attendre_points(c->points(), {{0.1, 5.0}, {0.2, 10.0}, {0.3, 15.0}}, 0.0);
    std::optional<ZoomCalibration> z = ZoomCalibration::from_dict(avec(bonne));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->max_units_s(), 15.0);
}

TEST(Courbe, RelectureDeLObjetStocke) {
    // The pan curve at the top level, tilt and zoom as sub-objects of the same shape.
    const Json stocke = Json::parse(R"({"points": [[0.1, 5], [0.2, 10], [0.3, 15]],
        "zoom": {"points": [[0.2, 0.1], [0.5, 0.2], [1.0, 0.4]]}, "mesure_le": "2026-09-11 10:00"})");
    EXPECT_TRUE(SpeedCalibration::from_dict(stocke));
    // A missing curve comes through value() as null, which from_dict turns into no curve instead
    // of an exception.
    EXPECT_FALSE(SpeedCalibration::from_dict(stocke.value("tilt", Json())));
    auto zoom = ZoomCalibration::from_dict(stocke["zoom"]);
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->max_units_s(), 0.4);
    const Json vide = Json::object();
    EXPECT_FALSE(SpeedCalibration::from_dict(vide));
    EXPECT_FALSE(SpeedCalibration::from_dict(vide.value("tilt", Json())));
    EXPECT_FALSE(ZoomCalibration::from_dict(vide.value("zoom", Json())));
}

// ---------------------------------------------------------------------------------------------
// Measurement against a recording bench: every order and every wait in one journal.

std::string nombre(double x) { return repr_reel(x); }

// A motorised head in virtual time: each axis turns at loi(held command) units per second while
// the measurement sleeps; the positions are bounded by the end stops.
class Banc : public PTZBackend {
public:
    using Loi = std::function<double(double)>;
    // By default a full command covers half a unit per second on each axis, which keeps the
    // expected speeds easy to work out.
    Loi loi_pan = [](double c) { return 0.5 * c; };
    Loi loi_tilt = [](double c) { return 0.5 * c; };
    Loi loi_zoom = [](double c) { return 0.5 * c; };
    double pan = 0.0, tilt = 0.0, zoom_pos = 0.0;
    bool publie = true, publie_tilt = true, publie_zoom = true;
    // The answer to each motion order (empty: cannot tell).
    std::function<Resultat(const std::string&)> reponse = [](const std::string&) { return Resultat(); };
    // Raised by an order when set (the order is journaled first).
    std::function<bool(const std::string&)> leve = [](const std::string&) { return false; };
    std::vector<std::string> journal;
    // Counts the calls to get_position, those that publish nothing included.
    int lectures = 0;

    void connect() override {}
    void close() override {}
    Resultat move(double p, double t) override {
        // The command is held before the order is journaled and answered, so the bench moves even
        // when it then refuses or raises. ZoomIgnoreLesRefus depends on this.
        vp_ = p;
        vt_ = t;
        return ordre("move(" + nombre(p) + ", " + nombre(t) + ")");
    }
    Resultat zoom(double s) override {
        vz_ = s;
        return ordre("zoom(" + nombre(s) + ")");
    }
    Resultat stop() override {
        vp_ = vt_ = vz_ = 0.0;
        return ordre("stop");
    }
    std::optional<Position> get_position() override {
        ++lectures;
        if (!publie) return std::nullopt;
        Position p;
        p.pan = pan;
        // A missing tilt or zoom is left unset rather than set to 0, which would pass for a real
        // position.
        if (publie_tilt) p.tilt = tilt;
        if (publie_zoom) p.zoom = zoom_pos;
        return p;
    }
    void dormir(double s) {
        // This is the one place where the bench moves: the commands held since the last order act
        // for s seconds, then the end stops cut the result. Pan and tilt stay within −1 to 1, zoom
        // within 0 to 1.
        journal.push_back("sleep(" + nombre(s) + ")");
        pan = std::max(-1.0, std::min(1.0, pan + loi_pan(vp_) * s));
        tilt = std::max(-1.0, std::min(1.0, tilt + loi_tilt(vt_) * s));
        zoom_pos = std::max(0.0, std::min(1.0, zoom_pos + loi_zoom(vz_) * s));
    }
    Sommeil sommeil() {
        // The function returned points to this bench, which must therefore outlive the options
        // that carry it.
        return [this](double s) { dormir(s); };
    }

private:
    Resultat ordre(const std::string& texte) {
        // Journaled before the exception and the answer, so that an order that fails is still seen
        // as sent.
        journal.push_back(texte);
        if (leve(texte)) throw ErreurConnexion("liaison perdue : " + texte);
        return reponse(texte);
    }
    double vp_ = 0.0, vt_ = 0.0, vz_ = 0.0;
};

class Mesure : public ::testing::Test {
protected:
    // Options for pan and tilt, wired to the bench. Progress texts go to the same journal as
    // orders and waits, so one comparison checks the order of all three.
    OptionsMesure options(std::vector<double> speeds) {
        OptionsMesure o;
        o.speeds = std::move(speeds);
        o.sleep = banc.sommeil();
        o.progress = [this](const std::string& t) { banc.journal.push_back("progress: " + t); };
        return o;
    }
    OptionsMesureZoom options_zoom(std::vector<double> speeds) {
        OptionsMesureZoom o;
        o.speeds = std::move(speeds);
        o.sleep = banc.sommeil();
        o.progress = [this](const std::string& t) { banc.journal.push_back("progress: " + t); };
        return o;
    }

    Banc banc;
    // Collects what the calibration logger writes, for the tests that check its messages.
    essai::CaptureJournal capture{{.noms = {"vistrel.ptz.calibration"}}};
};

using Journal = std::vector<std::string>;

TEST_F(Mesure, OrdreExactDesOrdresPan) {
    // Each command is held 1.1 s forward then 1.1 s back, with a 0.35 s pause after each stop, so
    // the head ends about where it began.
    const SpeedCalibration c = measure(banc, options({0.5}));
    EXPECT_EQ(banc.journal, (Journal{
                                "progress: Étalonnage pan 1/1 — consigne 0.50",
                                "move(0.5, 0.0)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",    // forward
                                "move(-0.5, 0.0)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",  // back
                                "move(0.0, 0.0)", "stop",                                          // cleanup
                            }));
    // Start re-centring, two reads per segment, the re-centring after the point.
    EXPECT_EQ(banc.lectures, 6);
    // 0.25 units/s over the half travel of 170°.
    attendre_points(c.points(), {{0.5, 42.5}});
    EXPECT_FALSE(c.usable());
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Étalonnage : consigne 0.50 → 42.5 °/s"}));
}

TEST_F(Mesure, TiltCommandeLeSecondAxe) {
    auto o = options({0.3});
    // The tilt command must go out as the second argument of move, with pan held at 0.
    o.axis = "tilt";
    o.pan_range_deg = 120.0;
    const SpeedCalibration c = measure(banc, o);
    EXPECT_EQ(banc.journal, (Journal{
                                "progress: Étalonnage tilt 1/1 — consigne 0.30",
                                "move(0.0, 0.3)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",
                                "move(0.0, -0.3)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",
                                "move(0.0, 0.0)", "stop",
                            }));
    // The travel passed in sets the scale: 0.3 gives 0.15 units per second, times half of 120°,
    // which is 9 °/s.
    attendre_points(c.points(), {{0.3, 0.15 * 60.0}});
}

TEST_F(Mesure, CourbeCompleteParDefaut) {
    // A motor with a start threshold: still under 0.08, then 0.6 units/s per unit of command.
    banc.loi_pan = [](double c) { return std::fabs(c) < 0.08 ? 0.0 : 0.6 * c; };
    std::vector<std::string> textes;
    // The speeds are left alone here, so this run uses the default list of seven commands.
    OptionsMesure o;
    o.sleep = banc.sommeil();
    o.progress = [&](const std::string& t) { textes.push_back(t); };
    const SpeedCalibration c = measure(banc, o);
    EXPECT_EQ(textes, (std::vector<std::string>{
                          "Étalonnage pan 1/7 — consigne 0.05", "Étalonnage pan 2/7 — consigne 0.10",
                          "Étalonnage pan 3/7 — consigne 0.18", "Étalonnage pan 4/7 — consigne 0.30",
                          "Étalonnage pan 5/7 — consigne 0.50", "Étalonnage pan 6/7 — consigne 0.75",
                          "Étalonnage pan 7/7 — consigne 1.00"}));
    // The command 0.05 did not move the motor and has no point. The next gives 0.6 × 0.1 = 0.06
    // units per second, times 170, or 10.2 °/s.
    attendre_points(c.points(), {{0.1, 10.2}, {0.18, 18.36}, {0.3, 30.6}, {0.5, 51.0}, {0.75, 76.5}, {1.0, 102.0}});
    EXPECT_TRUE(c.usable());
    EXPECT_EQ(capture.messages().front(), "Étalonnage : consigne 0.05 → immobile");
    EXPECT_EQ(banc.journal.back(), "stop");
}

TEST_F(Mesure, PointDeReferenceEtLigneDuJournal) {
    // 0.1 raw units per 1.1 s segment over 340°: 0.0909… × 170 = 15.4545… °/s.
    banc.loi_pan = [](double c) { return (c > 0 ? 0.1 : -0.1) / 1.1; };
    const SpeedCalibration c = measure(banc, options({0.3}));
    ASSERT_EQ(c.points().size(), 1u);
    // The curve keeps the full value, while the log line below shows it rounded to one decimal.
    EXPECT_NEAR(c.points()[0].second, 0.1 / 1.1 * 170.0, 1e-9);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Étalonnage : consigne 0.30 → 15.5 °/s"}));
}

TEST_F(Mesure, ImmobileSansRecentrage) {
    // 0.0012 forward and 0.0027 back average 0.00195 < 0.002.
    banc.loi_pan = [](double c) { return c > 0 ? 0.0012 / 1.1 : (c < 0 ? -0.0027 / 1.1 : 0.0); };
    const SpeedCalibration c = measure(banc, options({0.05}));
    // Under the threshold a travel counts as noise, and its command gets no point rather than a
    // point at a tiny speed.
    EXPECT_TRUE(c.points().empty());
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Étalonnage : consigne 0.05 → immobile"}));
    // One read for the first re-centring and two for each of the two segments.
    EXPECT_EQ(banc.lectures, 5);  // no re-centring read after a still command
}

TEST_F(Mesure, Recentrage) {
    struct Cas {
        double depart;
        Journal attendu;
    };
    // Re-centring starts at 0.55, that value included: −0.55 moves and 0.5499 does not. It drives
    // at 0.6 towards the centre for 1.5 s per unit of distance, so 1.2 s from 0.8.
    const std::vector<Cas> cas = {
        {0.8, {"move(-0.6, 0.0)", "sleep(" + nombre(0.8 * 1.5) + ")", "move(0.0, 0.0)", "sleep(0.35)",
               "move(0.0, 0.0)", "stop"}},
        {-0.55, {"move(0.6, 0.0)", "sleep(" + nombre(0.55 * 1.5) + ")", "move(0.0, 0.0)", "sleep(0.35)",
                 "move(0.0, 0.0)", "stop"}},
        {0.5499, {"move(0.0, 0.0)", "stop"}},
        {-0.5499, {"move(0.0, 0.0)", "stop"}},
    };
    for (const auto& k : cas) {
        // A bench of its own for each case, so that positions, journals and read counts do not add
        // up.
        Banc b;
        b.pan = k.depart;
        OptionsMesure o;
        o.speeds = {};  // an empty list still re-centres once and cleans up
        o.sleep = b.sommeil();
        const SpeedCalibration c = measure(b, o);
        EXPECT_TRUE(c.points().empty());
        EXPECT_EQ(b.journal, k.attendu) << k.depart;
        EXPECT_EQ(b.lectures, 1) << k.depart;  // the position is not read again afterwards
    }
    // Pins the text that the journal compares: the product is not exactly 0.825, and a shorter
    // form of the number would hide a change in the calculation.
    EXPECT_EQ(nombre(0.55 * 1.5), "0.8250000000000001");
}

TEST_F(Mesure, RecentrageApresChaquePoint) {
    // A fast axis that ends its forward segment far out: the next command starts re-centred.
    banc.loi_pan = [](double c) { return c > 0 ? 0.7 : (c < 0 ? -0.05 : 0.0); };
    // The first command goes out 0.77 and comes back 0.055. The 0.715 left is past 0.55, which
    // calls for a re-centring of 0.715 × 1.5 = 1.0725 s.
    measure(banc, options({0.5, 1.0}));
    const Journal attendu_debut = {
        "progress: Étalonnage pan 1/2 — consigne 0.50",
        "move(0.5, 0.0)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",
        "move(-0.5, 0.0)", "sleep(1.1)", "move(0.0, 0.0)", "sleep(0.35)",
        // 0.77 − 0.055 = 0.715 from the centre
        "move(-0.6, 0.0)", "sleep(" + nombre(std::fabs(0.7 * 1.1 - 0.05 * 1.1) * 1.5) + ")", "move(0.0, 0.0)",
        "sleep(0.35)",
        "progress: Étalonnage pan 2/2 — consigne 1.00",
    };
    // The copy below takes that many entries from the journal, so a shorter journal must stop the
    // test here.
    ASSERT_GE(banc.journal.size(), attendu_debut.size());
    EXPECT_EQ(Journal(banc.journal.begin(), banc.journal.begin() + static_cast<long>(attendu_debut.size())),
              attendu_debut);
}

TEST_F(Mesure, AxeInconnuRefuseAvantToutOrdre) {
    // Names are matched exactly, capitals included, and "zoom" is refused because it has a
    // measurement of its own.
    for (const char* axe : {"zoom", "Pan", ""}) {
        auto o = options({0.5});
        o.axis = axe;
        try {
            measure(banc, o);
            ADD_FAILURE() << axe;
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "axe pan ou tilt requis");
        }
    }
    EXPECT_TRUE(banc.journal.empty());
    // The refusal comes before the first read as well, so the camera hears nothing at all, not
    // even the cleanup.
    EXPECT_EQ(banc.lectures, 0);
}

TEST_F(Mesure, DureeNonPositiveRefusee) {
    // NaN is in the list because it compares false with everything: a test written as d <= 0 would
    // let it through.
    for (double d : {0.0, -1.0, std::nan("")}) {
        auto o = options({0.5});
        o.duration = d;
        EXPECT_THROW(measure(banc, o), ErreurValeur);
        auto z = options_zoom({0.5});
        z.duration = d;
        EXPECT_THROW(measure_zoom(banc, z), ErreurValeur);
    }
    EXPECT_TRUE(banc.journal.empty());
}

TEST_F(Mesure, SansPositionSeulsLesOrdresDeNettoyage) {
    banc.publie = false;
    try {
        measure(banc, options({0.5}));
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "cette caméra ne publie pas sa position (GetStatus)");
    }
    // The cleanup runs even though no motion had been ordered, and no progress text is sent before
    // the position is known.
    EXPECT_EQ(banc.journal, (Journal{"move(0.0, 0.0)", "stop"}));
}

TEST_F(Mesure, PanSansTiltPublie) {
    banc.publie_tilt = false;
    // Only the measured axis has to be published: pan works without tilt, and tilt then fails as
    // if there were no position.
    EXPECT_EQ(measure(banc, options({0.5})).points().size(), 1u);
    auto o = options({0.5});
    o.axis = "tilt";
    // Drops the entries of the pan run so that the check below sees the tilt run alone.
    banc.journal.clear();
    try {
        measure(banc, o);
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "cette caméra ne publie pas sa position (GetStatus)");
    }
    EXPECT_EQ(banc.journal, (Journal{"move(0.0, 0.0)", "stop"}));
}

TEST_F(Mesure, OrdreRefuseArreteLeMoteur) {
    // An explicit false is a refusal. The empty answers used by the other tests mean "cannot tell"
    // and do not stop the run.
    banc.reponse = [](const std::string& o) { return o == "stop" ? Resultat(true) : Resultat(false); };
    try {
        measure(banc, options({0.05}));
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "ordre moteur refusé pendant l'étalonnage");
    }
    // The cleanup's own refusal is ignored and the stop still leaves, last.
    EXPECT_EQ(banc.journal, (Journal{"progress: Étalonnage pan 1/1 — consigne 0.05", "move(0.05, 0.0)",
                                     "move(0.0, 0.0)", "stop"}));
}

TEST_F(Mesure, OrdresAcceptesMesures) {
    banc.reponse = [](const std::string&) { return Resultat(true); };
    // A plain acceptance must lead to the same measurement as an empty answer.
    EXPECT_EQ(measure(banc, options({0.5})).points().size(), 1u);
}

TEST_F(Mesure, ErreurDuBackendPropageeApresLArret) {
    // Every motion order raises: the error reaches the caller unchanged, the stop still leaves.
    banc.leve = [](const std::string& o) { return o != "stop"; };
    EXPECT_THROW(measure(banc, options({0.5})), ErreurConnexion);
    EXPECT_EQ(banc.journal, (Journal{"progress: Étalonnage pan 1/1 — consigne 0.50", "move(0.5, 0.0)",
                                     "move(0.0, 0.0)", "stop"}));
}

TEST_F(Mesure, ErreurDuSommeilPropageeApresLArret) {
    auto o = options({0.5});
    // A wait that throws is how a run gets interrupted, here while the motor is turning, which
    // makes the stop matter most.
    o.sleep = [](double) { throw ErreurExecution("interrompu"); };
    try {
        measure(banc, o);
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "interrompu");
    }
    EXPECT_EQ(banc.journal, (Journal{"progress: Étalonnage pan 1/1 — consigne 0.50", "move(0.5, 0.0)",
                                     "move(0.0, 0.0)", "stop"}));
}

// ---------------------------------------------------------------------------------------------
// Zoom

TEST_F(Mesure, OrdreExactDesOrdresZoom) {
    // Zoom is measured one way only. The lens first goes back to the wide end, 2.5 s at full speed
    // plus a 0.5 s pause, then holds the command for 1.2 s.
    const ZoomCalibration z = measure_zoom(banc, options_zoom({0.5}));
    EXPECT_EQ(banc.journal, (Journal{
                                "progress: Zoom 1/1 — consigne 0.50",
                                "zoom(-1.0)", "sleep(2.5)", "zoom(0.0)", "sleep(0.5)",  // back to the wide end
                                "zoom(0.5)", "sleep(1.2)", "zoom(0.0)", "sleep(0.5)",   // one segment
                                "zoom(0.0)", "stop",                                    // cleanup
                            }));
    EXPECT_EQ(banc.lectures, 3);
    // The speed stays in zoom units per second, with no conversion to degrees: 0.3 covered in 1.2
    // s is 0.25.
    attendre_points(z.points(), {{0.5, 0.25}});
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Étalonnage zoom : consigne 0.50 → 0.250 unité/s"}));
}

TEST_F(Mesure, ZoomCompletDepuisLeGrandAngle) {
    // At 0.5 units per second the 2.5 s return can cover 1.25, more than the whole travel, so it
    // reaches the wide end from any start.
    banc.zoom_pos = 0.7;  // the first command starts from the wide end all the same
    auto o = options_zoom({SPEEDS.begin(), SPEEDS.end()});
    // An empty progress function must be accepted, not called.
    o.progress = {};
    const ZoomCalibration z = measure_zoom(banc, o);
    attendre_points(z.points(), {{0.05, 0.025}, {0.1, 0.05}, {0.18, 0.09}, {0.3, 0.15}, {0.5, 0.25}, {0.75, 0.375},
                                 {1.0, 0.5}});
    EXPECT_TRUE(z.usable());
    EXPECT_NEAR(z.max_units_s(), 0.5, 1e-12);
    int retours = 0;
    // The comparison adds 1 for each return to the wide end; there must be one before each of the
    // seven commands.
    for (const auto& l : banc.journal) retours += l == "zoom(-1.0)";
    EXPECT_EQ(retours, 7);
}

TEST_F(Mesure, ZoomImmobileEtButee) {
    // With this law 0.5 covers 0.6 in 1.2 s, but 1.0 would need 1.2 and is cut at 1. Taken as a
    // speed, that would give 0.83 instead of 1, so the point is dropped.
    banc.loi_zoom = [](double c) { return std::fabs(c) < 0.1 ? 0.0 : c; };
    const ZoomCalibration z = measure_zoom(banc, options_zoom({0.05, 0.5, 1.0}));
    // 1.0 reaches the tele end within 1.2 s: a large travel, but against the stop.
    attendre_points(z.points(), {{0.5, 0.5}});
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Étalonnage zoom : consigne 0.05 → immobile",
                                                         "Étalonnage zoom : consigne 0.50 → 0.500 unité/s",
                                                         "Étalonnage zoom : consigne 1.00 → butée atteinte, point ignoré"}));
}

TEST_F(Mesure, ZoomSansPosition) {
    banc.publie_zoom = false;
    try {
        measure_zoom(banc, options_zoom({0.5}));
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "cette caméra ne publie pas son zoom (GetStatus)");
    }
    // Raised after the first return to the wide end.
    EXPECT_EQ(banc.journal, (Journal{"progress: Zoom 1/1 — consigne 0.50", "zoom(-1.0)", "sleep(2.5)", "zoom(0.0)",
                                     "sleep(0.5)", "zoom(0.0)", "stop"}));
}

TEST_F(Mesure, ZoomIgnoreLesRefus) {
    // Unlike measure, measure_zoom does not stop on an order answered false: what counts is the
    // travel it reads.
    banc.reponse = [](const std::string&) { return Resultat(false); };
    const ZoomCalibration z = measure_zoom(banc, options_zoom({0.5}));
    attendre_points(z.points(), {{0.5, 0.25}});
}

TEST_F(Mesure, ArretEnvoyeQuandLeZoomNulEchoue) {
    // The zoom stop raises, in the run and again in the cleanup: the general stop still leaves.
    banc.leve = [](const std::string& o) { return o == "zoom(0.0)"; };
    EXPECT_THROW(measure_zoom(banc, options_zoom({0.5})), ErreurConnexion);
    EXPECT_EQ(banc.journal, (Journal{"progress: Zoom 1/1 — consigne 0.50", "zoom(-1.0)", "sleep(2.5)", "zoom(0.0)",
                                     "zoom(0.0)", "stop"}));
}

TEST_F(Mesure, ArretEnvoyeQuandLeZoomNulEchoueAuNettoyage) {
    // Only the cleanup's zoom stop raises: the run succeeds and the stop is still sent.
    int zooms_nuls = 0;
    // The first zero follows the return to the wide end, the second ends the segment and the third
    // belongs to the cleanup. The count moves on zoom(0.0) alone, because && skips the increment
    // for other orders.
    banc.leve = [&](const std::string& o) { return o == "zoom(0.0)" && ++zooms_nuls == 3; };
    const ZoomCalibration z = measure_zoom(banc, options_zoom({0.5}));
    EXPECT_EQ(z.points().size(), 1u);
    EXPECT_EQ(Journal(banc.journal.end() - 2, banc.journal.end()), (Journal{"zoom(0.0)", "stop"}));
}

// ---------------------------------------------------------------------------------------------
// Against the simulated backend, its clock moved by the measurement's sleep.

TEST(MesureSimulee, PanTiltEtZoomDuBackendSimule) {
    // The backend and the measurement's sleep share this clock, so the simulated head moves
    // without any real waiting.
    auto horloge = std::make_shared<HorlogeEssai>();
    NullBackend ptz(false, 0.0, horloge);
    ptz.connect();
    OptionsMesure o;
    o.sleep = [&](double s) { horloge->avancer(s); };
    const double debut = horloge->maintenant();
    // The simulated head turns 0.5 units/s per unit of command: 85 °/s per unit over 340°.
    const SpeedCalibration pan = measure(ptz, o);
    Points attendu;
    // Half a unit per second over a half travel of 170° makes 85 °/s at full command. The list is
    // rebuilt for tilt, 0.5 × 60 = 30, and for zoom, which keeps its units.
    for (double c : SPEEDS) attendu.emplace_back(c, 85.0 * c);
    attendre_points(pan.points(), attendu, 1e-6);
    // Seven commands, two segments each, 1.45 s per segment: 20.3 s in all. A single re-centring
    // would add to this and fail the check.
    EXPECT_NEAR(horloge->maintenant() - debut, 7 * 2 * (1.1 + 0.35), 1e-9);
    o.axis = "tilt";
    o.pan_range_deg = 120.0;
    attendu.clear();
    for (double c : SPEEDS) attendu.emplace_back(c, 30.0 * c);
    attendre_points(measure(ptz, o).points(), attendu, 1e-6);

    OptionsMesureZoom z;
    z.sleep = o.sleep;
    const ZoomCalibration zoom = measure_zoom(ptz, z);
    attendu.clear();
    for (double c : SPEEDS) attendu.emplace_back(c, 0.5 * c);
    attendre_points(zoom.points(), attendu, 1e-6);
    // Everything stopped at the end.
    const auto e = ptz.etat();
    // These are the commands the backend still holds, so zeros show that the cleanup reached all
    // three axes.
    EXPECT_EQ(e.last_pan, 0.0);
    EXPECT_EQ(e.last_tilt, 0.0);
    EXPECT_EQ(e.last_zoom, 0.0);
    ptz.close();
}

// ---------------------------------------------------------------------------------------------
// Against the simulated VISCA camera: the orders go over UDP and the camera's datagrams are
// checked byte by byte. VISCA publishes no position; the test's head model, driven by the
// orders the driver accepted and by the virtual sleep, stands in for it.

using essai::CameraVisca;
using essai::Octets;

// The two datagrams that end each cleanup. The first has the same bytes as drive(1, 1, 3, 3), so a
// zero move followed by stop shows up as two equal datagrams in a row.
const Octets ARRET_PT = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
const Octets ARRET_ZOOM = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};

class ViscaPositionnee : public ViscaIPBackend {
public:
    using ViscaIPBackend::ViscaIPBackend;
    Resultat move(double p, double t) override {
        const Resultat r = ViscaIPBackend::move(p, t);
        // An empty answer counts as sent; only an explicit false leaves the model at its former
        // speed.
        if (r.value_or(true)) {
            vp_ = vitesse(p, max_pan());
            vt_ = vitesse(t, max_tilt());
        }
        return r;
    }
    Resultat zoom(double s) override {
        const Resultat r = ViscaIPBackend::zoom(s);
        if (r.value_or(true)) vz_ = vitesse(s, max_zoom());
        return r;
    }
    Resultat stop() override {
        // The model stops before the order goes out, whatever the driver then answers.
        vp_ = vt_ = vz_ = 0.0;
        return ViscaIPBackend::stop();
    }
    std::optional<Position> get_position() override {
        Position p;
        p.pan = pan_;
        p.tilt = tilt_;
        p.zoom = zoom_;
        return p;
    }
    // The same motion in virtual time as Banc, but at the speeds that the camera's whole steps
    // allow.
    void dormir(double s) {
        pan_ = std::max(-1.0, std::min(1.0, pan_ + vp_ * s));
        tilt_ = std::max(-1.0, std::min(1.0, tilt_ + vt_ * s));
        zoom_ = std::max(0.0, std::min(1.0, zoom_ + vz_ * s));
    }

private:
    // The camera turns by whole speed steps: 0.5 units/s at the top step.
    static double vitesse(double c, int max) {
        // A command of 0.5 on 24 steps gives step 12 and 0.5 × 12 / 24 = 0.25 units per second.
        // copysign gives the result the direction of the command.
        return 0.5 * std::copysign(static_cast<double>(_scale(c, max)) / max, c);
    }
    double vp_ = 0.0, vt_ = 0.0, vz_ = 0.0;
    double pan_ = 0.0, tilt_ = 0.0, zoom_ = 0.0;
};

class MesureVisca : public ::testing::Test {
protected:
    // Connects a backend of the type asked for and hands it over with the camera's list emptied,
    // so that a test counts from its own first order.
    template <typename B>
    std::unique_ptr<B> connecte() {
        // The driver's clock never moves: no resend of an unchanged drive, no silence verdict.
        auto b = std::make_unique<B>("127.0.0.1", cam.port(), 1, true, 24, 20, 7, 60.0, 0.5, horloge);
        b->connect();
        EXPECT_TRUE(cam.attendre_recus(1, 3.0));  // the sequence RESET
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Waits until the driver no longer has an answer pending, 3 s at most. The limit uses real
        // time because the driver's own clock stands still.
        while (b->attente_depuis() && std::chrono::steady_clock::now() < fin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must come after the waits above: a connection datagram that arrived later would be
        // counted among the test's orders.
        cam.effacer();
        return b;
    }
    // Waits for n datagrams, which travel on a real socket, then returns the payloads of
    // everything received since the last clearing. An extra datagram already received shows up as
    // a difference.
    std::vector<Octets> charges(std::size_t n) {
        EXPECT_TRUE(cam.attendre_recus(n, 3.0));
        std::vector<Octets> v;
        for (const auto& r : cam.recus()) v.push_back(cam.charge(r.octets));
        return v;
    }

    CameraVisca cam;
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
};

// Builds the pan and tilt datagram the camera should get: the two speed steps, then the two
// direction codes.
Octets drive(std::uint8_t vp, std::uint8_t vt, std::uint8_t sp, std::uint8_t st) {
    return {0x81, 0x01, 0x06, 0x01, vp, vt, sp, st, 0xFF};
}
Octets zoom_visca(std::uint8_t zz) { return {0x81, 0x01, 0x04, 0x07, zz, 0xFF}; }

TEST_F(MesureVisca, PanMesureParLaCamera) {
    auto b = connecte<ViscaPositionnee>();
    OptionsMesure o;
    o.speeds = {0.5};
    // The sleep moves the head model alone, so the run takes no real time apart from the network.
    o.sleep = [&](double s) { b->dormir(s); };
    const SpeedCalibration c = measure(*b, o);
    // Step 12 of 24 is exactly half, so the rounding to whole steps does not show here, unlike in
    // the zoom test below.
    attendre_points(c.points(), {{0.5, 0.25 * 170.0}});
    // Speed step 12 of 24 right, then left; each segment ends on a stop drive; then the cleanup.
    EXPECT_EQ(charges(7), (std::vector<Octets>{drive(12, 1, 2, 3), drive(1, 1, 3, 3), drive(12, 1, 1, 3),
                                               drive(1, 1, 3, 3), drive(1, 1, 3, 3), ARRET_PT, ARRET_ZOOM}));
    b->close();
}

TEST_F(MesureVisca, ZoomMesureParLaCamera) {
    auto b = connecte<ViscaPositionnee>();
    OptionsMesureZoom o;
    o.speeds = {0.5};
    o.sleep = [&](double s) { b->dormir(s); };
    const ZoomCalibration z = measure_zoom(*b, o);
    // Step 4 of 7 tele: 0.5 × 4/7 units/s.
    attendre_points(z.points(), {{0.5, 0.5 * 4.0 / 7.0}});
    EXPECT_EQ(charges(7), (std::vector<Octets>{zoom_visca(0x36), zoom_visca(0x00), zoom_visca(0x23), zoom_visca(0x00),
                                               zoom_visca(0x00), ARRET_PT, ARRET_ZOOM}));
    b->close();
}

TEST_F(MesureVisca, SansPositionLaCameraEstArretee) {
    // The plain driver, without the head model, has no position to give.
    auto b = connecte<ViscaIPBackend>();
    OptionsMesure o;
    o.sleep = [](double) {};
    try {
        measure(*b, o);
        ADD_FAILURE();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "cette caméra ne publie pas sa position (GetStatus)");
    }
    // The failure comes before any motion, so the camera gets the cleanup alone: the zero drive,
    // then the two datagrams of stop.
    EXPECT_EQ(charges(3), (std::vector<Octets>{drive(1, 1, 3, 3), ARRET_PT, ARRET_ZOOM}));
    OptionsMesureZoom z;
    z.speeds = {0.5};
    z.sleep = o.sleep;
    EXPECT_THROW(measure_zoom(*b, z), ErreurExecution);
    // The camera's list was not cleared, so the first three datagrams are still there. The zoom
    // run adds five: the return to wide and its stop, then the cleanup.
    EXPECT_EQ(charges(8), (std::vector<Octets>{drive(1, 1, 3, 3), ARRET_PT, ARRET_ZOOM, zoom_visca(0x36),
                                               zoom_visca(0x00), zoom_visca(0x00), ARRET_PT, ARRET_ZOOM}));
    b->close();
}

}  // namespace
