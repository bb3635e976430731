#include "vistrel/ptz/zone_monde.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/axe.hpp"

namespace vistrel::ptz {
namespace {

using Coins = std::array<Point, 4>;
using V = std::vector<double>;

// Corner order is top-left, top-right, bottom-right, bottom-left, with tilt growing upwards, so
// the top corners carry 0.5 and the bottom ones 0.2.
const Coins QUATRE{Point{0.1, 0.5}, Point{0.4, 0.5}, Point{0.4, 0.2}, Point{0.1, 0.2}};

TEST(Coins, HuitNombresOuAncienneBoite) {
    EXPECT_EQ(coins(V{0.1, 0.5, 0.4, 0.5, 0.4, 0.2, 0.1, 0.2}), QUATRE);
    // Four numbers a, b, c, d are expanded to (a, d), (c, d), (c, b), (a, b). Here 0.1, 0.2, 0.4,
    // 0.5 gives (0.1, 0.5) first and (0.1, 0.2) last.
    EXPECT_EQ(coins(V{0.1, 0.2, 0.4, 0.5}), QUATRE);
    // The older box is not reordered.
    EXPECT_EQ(coins(V{0.4, 0.5, 0.1, 0.2}),
              (Coins{Point{0.4, 0.2}, Point{0.1, 0.2}, Point{0.1, 0.5}, Point{0.4, 0.5}}));
    // The JSON entry point also takes numbers written as text, even with a leading blank.
    EXPECT_EQ(coins_valeur(Json::array({"0.1", 0.2, " 0.4", 0.5})), QUATRE);
}

TEST(Coins, MauvaisNombresDeValeurs) {
    // Only four and eight values have a meaning; six lies between them and nine just past the end.
    for (const V& v : {V{}, V{1, 2, 3}, V{1, 2, 3, 4, 5, 6}, V(9, 0.0)}) {
        EXPECT_THROW(coins(v), ErreurValeur) << v.size();
    }
    try {
        coins(V{1, 2, 3});
        FAIL();
    } catch (const ErreurValeur& e) {
        // The message has to show how many values were received, here 3.
        EXPECT_NE(std::string(e.what()).find('3'), std::string::npos) << e.what();
    }
    // Two kinds of error are kept apart: a null, alone or as an element, is a type error, while
    // text that is not a number is a value error.
    EXPECT_THROW(coins_valeur(Json(nullptr)), ErreurType);
    EXPECT_THROW(coins_valeur(Json::array({0.1, "x", 0.4, 0.5})), ErreurValeur);
    EXPECT_THROW(coins_valeur(Json::array({0.1, nullptr, 0.4, 0.5})), ErreurType);
}

TEST(Bord, EchantillonsDeAVersBExclu) {
    EXPECT_EQ(detail::bord({0.3, 0.7}, {1, 2}, 1), (std::vector<Point>{Point{0.3, 0.7}}));
    // Sample i lies at a + (b - a) * i / n, so with n = 4 the first step is (0.25, 0.5). The end
    // point is left out because the next edge starts there; including it would double each corner
    // of an outline.
    EXPECT_EQ(detail::bord({0, 0}, {1, 2}, 4),
              (std::vector<Point>{{0, 0}, {0.25, 0.5}, {0.5, 1}, {0.75, 1.5}}));
    EXPECT_TRUE(detail::bord({0, 0}, {1, 2}, 0).empty());
    EXPECT_TRUE(detail::bord({0, 0}, {1, 2}, -2).empty());
}

TEST(Contour, EchantillonsParBord) {
    const V monde{0.1, 0.5, 0.4, 0.5, 0.4, 0.2, 0.1, 0.2};
    std::vector<Point> demandes;
    // Despite its name the callback doubles both coordinates, so an outline that skipped the
    // conversion would not match. It also records each direction it is asked for.
    const VersPixel identite = [&](double pan, double tilt) -> std::optional<Point> {
        demandes.push_back({pan, tilt});
        return Point{pan * 2, tilt * 2};
    };
    const auto quatre = contour(monde, identite);
    ASSERT_TRUE(quatre);
    EXPECT_EQ(*quatre, (std::vector<Point>{{0.2, 1.0}, {0.8, 1.0}, {0.8, 0.4}, {0.2, 0.4}}));
    // A count of zero or less still gives the four corners, although bord itself returns nothing
    // for such counts.
    for (int par_bord : {0, -3}) {
        const auto c = contour(monde, identite, par_bord);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), 4u);
    }
    // The earlier calls filled the list too, and the indices below count from the first sample of
    // this outline.
    demandes.clear();
    const auto douze = contour(monde, identite, 3);
    ASSERT_TRUE(douze);
    ASSERT_EQ(douze->size(), 12u);
    EXPECT_EQ(demandes.front(), (Point{0.1, 0.5}));
    // Inner samples carry rounding, since 0.1 + 0.3 / 3 need not be exactly 0.2. Corners, at
    // indices 0, 3, 6 and 9, must be exact.
    EXPECT_NEAR(demandes[1].x, 0.2, 1e-15);
    EXPECT_EQ(demandes[3], (Point{0.4, 0.5}));
    EXPECT_EQ(demandes[9], (Point{0.1, 0.2}));
}

TEST(Contour, UnEchantillonSansImageDonneRien) {
    const V monde{0.1, 0.5, 0.4, 0.5, 0.4, 0.2, 0.1, 0.2};
    int appels = 0;
    const VersPixel derriere = [&](double pan, double) -> std::optional<Point> {
        ++appels;
        if (pan > 0.3) return std::nullopt;
        return Point{pan, 0};
    };
    EXPECT_FALSE(contour(monde, derriere, 3));
    // Top-left, two inner samples, then the top-right corner fails: nothing after it is asked.
    EXPECT_EQ(appels, 3);
}

TEST(Contient, AncienneBoiteDemiOuverte) {
    const V boite{0.1, 0.2, 0.4, 0.5};
    struct Cas {
        double pan, tilt;
        bool dedans;
    };
    // Low edges belong to the zone and high edges do not, so two zones sharing a side never both
    // hold a direction on it. Of the four corners only (0.1, 0.2) is inside.
    const Cas cas[] = {
        {0.1, 0.3, true},   {0.2, 0.2, true},   {0.4, 0.3, false},  {0.2, 0.5, false},
        {0.1, 0.2, true},   {0.4, 0.2, false},  {0.4, 0.5, false},  {0.1, 0.5, false},
        {0.25, 0.35, true}, {0.0999, 0.3, false}, {0.3999, 0.4999, true}, {-0.2, 0.3, false},
    };
    for (const Cas& c : cas) {
        EXPECT_EQ(contient(boite, c.pan, c.tilt), c.dedans) << c.pan << " " << c.tilt;
        // The same box written as eight numbers must give the same answer, edges included.
        EXPECT_EQ(contient(V{0.1, 0.5, 0.4, 0.5, 0.4, 0.2, 0.1, 0.2}, c.pan, c.tilt), c.dedans);
    }
}

TEST(Contient, CasLimites) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const V boite{0.1, 0.2, 0.4, 0.5};
    // A NaN direction belongs to no zone, whichever coordinate it is in.
    EXPECT_FALSE(contient(boite, nan, 0.3));
    EXPECT_FALSE(contient(boite, 0.2, nan));
    // Four identical corners enclose no area, so even their common point is outside.
    EXPECT_FALSE(contient(V(8, 0.3), 0.3, 0.3));
    // A zone seen from a tilted camera is not a box: the test follows its slanted edges.
    const V penche{0.0, 0.6, 0.4, 0.5, 0.4, 0.1, 0.0, 0.2};
    // The top edge falls from 0.6 to 0.5 over 0.4 of pan, so at pan 0.35 it is at 0.5125 and 0.52
    // is above it. At pan 0.05 it is at 0.5875 and the bottom edge at 0.1875, which decides the
    // next three cases.
    EXPECT_FALSE(contient(penche, 0.35, 0.52));
    EXPECT_TRUE(contient(penche, 0.05, 0.58));
    EXPECT_FALSE(contient(penche, 0.05, 0.15));
    EXPECT_TRUE(contient(penche, 0.05, 0.25));
    // Crossed corners follow the even-odd rule: the bow tie holds its left and right lobes.
    const V noeud{0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0};
    EXPECT_TRUE(contient(noeud, 0.1, 0.5));
    EXPECT_TRUE(contient(noeud, 0.9, 0.5));
    // At tilt 0.2 the diagonals are at pan 0.2 and 0.8. A ray going right from 0.5 meets one
    // diagonal and the right side, two crossings, hence outside.
    EXPECT_FALSE(contient(noeud, 0.5, 0.2));
    EXPECT_FALSE(contient(noeud, 0.5, 0.8));
    // No wrap-around at the stops.
    EXPECT_FALSE(contient(V{0.9, -0.1, -0.9, 0.1}, 0.95, 0.0));
}

TEST(Ancrer, QuatreCoinsDansLOrdre) {
    std::vector<Point> demandes;
    // Adding the call number to x makes the result depend on the order of calls: the second corner
    // gives 0.75 * 10 + 2 = 9.5.
    const VersMonde conversion = [&](double x, double y) -> std::optional<Point> {
        demandes.push_back({x, y});
        return Point{x * 10 + demandes.size(), -y};
    };
    // The drawn zone is x, y, width, height, so the far corner is 0.25 + 0.5 = 0.75 on both axes.
    const auto monde = ancrer(V{0.25, 0.25, 0.5, 0.5}, conversion);
    EXPECT_EQ(demandes,
              (std::vector<Point>{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}));
    ASSERT_TRUE(monde);
    EXPECT_EQ(*monde, (std::array<double, 8>{3.5, -0.25, 9.5, -0.25, 10.5, -0.75, 6.5, -0.75}));
    // Read back, the corners are the conversion's answers, in order.
    EXPECT_EQ(coins(*monde),
              (Coins{Point{3.5, -0.25}, Point{9.5, -0.25}, Point{10.5, -0.75}, Point{6.5, -0.75}}));
    // The call counter goes on from 4, so the second corner is now call 6 and gives 7.5 + 6 =
    // 13.5.
    EXPECT_EQ(ancrer_valeur(Json::array({0.25, "0.25", 0.5, 0.5}), conversion)->at(2), 13.5);
}

TEST(Ancrer, UnCoinSansDirection) {
    int appels = 0;
    const VersMonde premier_perdu = [&](double x, double y) -> std::optional<Point> {
        return ++appels == 1 ? std::nullopt : std::optional<Point>(Point{x, y});
    };
    EXPECT_FALSE(ancrer(V{0.25, 0.25, 0.5, 0.5}, premier_perdu));
    // All four corners are asked for even though the first has no direction.
    EXPECT_EQ(appels, 4);
    // The callback would answer by now, its counter being past 1, so the exception can only come
    // from the three values.
    EXPECT_THROW(ancrer(V{0.1, 0.2, 0.3}, premier_perdu), ErreurValeur);
    EXPECT_THROW(ancrer_valeur(Json::array({0.1, "a", 0.3, 0.4}), premier_perdu), ErreurValeur);
}

// A zone drawn on a camera and anchored through the real chain (projection then axis model)
// is found again at the same place by the outline and contains the directions seen inside it.
TEST(Ancrer, ChaineCompleteAvecLeModeleDAxe) {
    const Axe pan{"pan", -170, 0, 170};
    // The two sides of the tilt's zero have unequal spans, 30 and 90, which makes the raw scale
    // bend at zero.
    const Axe tilt{"tilt", -30, 0, 90};
    // The zone spans the tilt's zero, where the slope changes.
    const double pose_pan = 20, pose_tilt = 2, demi_h = 30, demi_v = 17.5;
    const VersMonde vers_monde = [&](double x, double y) -> std::optional<Point> {
        const Point d = pixel_vers_angles(x, y, pose_pan, pose_tilt, demi_h, demi_v);
        return Point{pan.brut(d.x), tilt.brut(d.y)};
    };
    const auto monde = ancrer(V{0.2, 0.3, 0.4, 0.4}, vers_monde);
    ASSERT_TRUE(monde);
    const VersPixel vers_pixel = [&](double p, double t) {
        return angles_vers_pixel(pan.degres(p), tilt.degres(t), pose_pan, pose_tilt, demi_h,
                                 demi_v);
    };
    const auto c = contour(*monde, vers_pixel);
    ASSERT_TRUE(c);
    const std::vector<Point> attendu{{0.2, 0.3}, {0.6, 0.3}, {0.6, 0.7}, {0.2, 0.7}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR((*c)[i].x, attendu[i].x, 1e-9);
        EXPECT_NEAR((*c)[i].y, attendu[i].y, 1e-9);
    }
    // Column 0.4 lies between the zone's sides at 0.2 and 0.6, and 0.65 is just past the right
    // one. Both go through the same conversion, so the comparison is in raw axis units.
    const auto dedans = vers_monde(0.4, 0.5);
    const auto dehors = vers_monde(0.65, 0.5);
    EXPECT_TRUE(contient(*monde, dedans->x, dedans->y));
    EXPECT_FALSE(contient(*monde, dehors->x, dehors->y));
}

// Frames of the zone (-10, 5), (10, 5), (10, -5), (-10, -5), half fields 30 and 17.5.
const Coins ZONE{Point{-10, 5}, Point{10, 5}, Point{10, -5}, Point{-10, -5}};

// The reference values are given to six decimals.
void attendre_cadre(const std::optional<Cadre>& c, const Cadre& attendu,
                    double tolerance = 5e-7) {
    // ASSERT leaves only this helper, not the calling test; it is what keeps the loop from reading
    // an empty optional.
    ASSERT_TRUE(c);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*c)[i], attendu[i], tolerance) << i;
}

Coins decale(const Coins& z, double daz, double del = 0) {
    Coins r = z;
    // The shift does not wrap: moving by 180 gives azimuths 170 and 190, and cadre_rigide has to
    // reduce them itself.
    for (Point& p : r) p = {p.x + daz, p.y + del};
    return r;
}

TEST(CadreRigide, ValeursDeReference) {
    // The width comes from the angle between the middles of the left and right sides: tan 10 / tan
    // 30 = 0.305407. The middle of the top side, seen along the sphere, sits slightly above 5
    // degrees, so the height is tan 5 / cos 10 / tan 17.5 = 0.281759.
    const double w = 0.305407, h = 0.281759;
    attendre_cadre(cadre_rigide(ZONE, 0, 0, 30, 17.5), {0.347296, 0.359120, w, h});
    attendre_cadre(cadre_rigide(ZONE, -10, 0, 30, 17.5), {0.5, 0.359120, w, h});
    attendre_cadre(cadre_rigide(ZONE, -20, 0, 30, 17.5), {0.662504, 0.359120, w, h});
    // The centre is 20 degrees above the axis, so the frame's top is above the picture and y is
    // negative; nothing is clipped.
    attendre_cadre(cadre_rigide(ZONE, 0, -20, 30, 17.5), {0.347296, -0.218063, w, h});
    attendre_cadre(cadre_rigide(ZONE, 0, 0, 15, 8.75), {0.170969, 0.211404, 0.658061, 0.577192});
    // Centred on the picture's middle, exactly.
    const auto c = cadre_rigide(ZONE, 0, 0, 30, 17.5);
    EXPECT_NEAR((*c)[0] + (*c)[2] / 2, 0.5, 1e-12);
    EXPECT_NEAR((*c)[1] + (*c)[3] / 2, 0.5, 1e-12);
    // The size follows the ratio of tangents, not of angles.
    const auto serre = cadre_rigide(ZONE, 0, 0, 15, 8.75);
    const double rapport =
        std::tan(30 * std::numbers::pi / 180) / std::tan(15 * std::numbers::pi / 180);
    EXPECT_NEAR((*serre)[2] / (*c)[2], rapport, 1e-9);
    EXPECT_NEAR(rapport, 2.1547, 5e-5);
}

TEST(CadreRigide, PanEtTiltSepares) {
    const auto origine = cadre_rigide(ZONE, 0, 0, 30, 17.5);
    for (double pan : {-40.0, -5.0, 12.0, 60.0}) {
        const auto c = cadre_rigide(ZONE, pan, 0, 30, 17.5);
        ASSERT_TRUE(c);
        // Panning may move only x and tilting only y. The other three values are compared exactly,
        // because the size must not change at all while the camera turns.
        EXPECT_NE((*c)[0], (*origine)[0]);
        EXPECT_EQ((*c)[1], (*origine)[1]);
        EXPECT_EQ((*c)[2], (*origine)[2]);
        EXPECT_EQ((*c)[3], (*origine)[3]);
    }
    for (double tilt : {-40.0, -5.0, 12.0, 60.0}) {
        const auto c = cadre_rigide(ZONE, 0, tilt, 30, 17.5);
        ASSERT_TRUE(c);
        EXPECT_EQ((*c)[0], (*origine)[0]);
        EXPECT_NE((*c)[1], (*origine)[1]);
        EXPECT_EQ((*c)[2], (*origine)[2]);
        EXPECT_EQ((*c)[3], (*origine)[3]);
    }
}

TEST(CadreRigide, ZoneHauteEtroiteEtTourComplet) {
    const Coins haute{Point{-10, 45}, Point{10, 45}, Point{10, 35}, Point{-10, 35}};
    const auto c = cadre_rigide(haute, 0, 40, 30, 17.5);
    ASSERT_TRUE(c);
    // Twenty degrees of azimuth cover less of the sphere at elevation 40: the half angle's sine is
    // cos 40 * sin 10 = 0.133, and its tangent over tan 30 gives 0.2325 instead of 0.3054 on the
    // horizon.
    EXPECT_NEAR((*c)[2], 0.232467, 5e-7);
    // Wrapped: a centre at azimuth 179 seen from pan -179 is 2 degrees left of the axis.
    const auto tour = cadre_rigide(decale(ZONE, 179), -179, 0, 30, 17.5);
    ASSERT_TRUE(tour);
    EXPECT_NEAR((*tour)[0], 0.317054, 5e-7);
}

TEST(CadreRigide, HorsChampOuArgumentsInutilisables) {
    // The tangent grows without bound near 90 degrees, so a centre 89 degrees off the axis gives
    // no frame, while 88.9 still does, some 45 picture widths away.
    EXPECT_FALSE(cadre_rigide(decale(ZONE, 89.0), 0, 0, 30, 17.5));
    EXPECT_FALSE(cadre_rigide(decale(ZONE, -89.0), 0, 0, 30, 17.5));
    EXPECT_FALSE(cadre_rigide(ZONE, 0, 89.0, 30, 17.5));
    // Directly behind the camera the tangent is zero again, so without the angle limit this zone
    // would appear centred.
    EXPECT_FALSE(cadre_rigide(decale(ZONE, 180), 0, 0, 30, 17.5));
    const auto loin = cadre_rigide(decale(ZONE, 88.9), 0, 0, 30, 17.5);
    ASSERT_TRUE(loin);
    EXPECT_NEAR((*loin)[0], 45.45, 5e-3);
    EXPECT_FALSE(cadre_rigide(std::span<const Point>(ZONE.data(), 3), 0, 0, 30, 17.5));
    // A zero half field would divide by tan 0, and beyond 90 degrees a half field has no flat
    // picture.
    EXPECT_FALSE(cadre_rigide(ZONE, 0, 0, 0, 17.5));
    EXPECT_FALSE(cadre_rigide(ZONE, 0, 0, 30, 0));
    EXPECT_FALSE(cadre_rigide(ZONE, 0, 0, 120, 17.5));
}

TEST(CadreRigide, OutilsDeDirections) {
    struct Cas {
        double deg, ecart;
    };
    // Differences are brought into the range from -180 included to 180 excluded: 180 becomes -180,
    // and 719 becomes 719 - 720 = -1.
    for (const Cas& c : {Cas{180, -180}, Cas{-180, -180}, Cas{190, -170}, Cas{-190, 170},
                         Cas{179.5, 179.5}, Cas{-540, -180}, Cas{719, -1}, Cas{0, 0}}) {
        EXPECT_EQ(detail::ecart(c.deg), c.ecart) << c.deg;
    }
    const std::array<double, 3> u{0.0, 0.0, 1.0}, oppose{-0.0, -0.0, -1.0};
    // Opposite directions add up to nothing and have no middle; the zero vector is returned
    // instead of a division by a zero length.
    EXPECT_EQ(detail::milieu(u, oppose), (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(detail::angle_entre(u, u), 0.0);
    EXPECT_EQ(detail::angle_entre(u, oppose), std::numbers::pi);
    const auto m = detail::milieu({1, 0, 0}, {0, 0, 1});
    EXPECT_NEAR(m[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(m[2], std::sqrt(0.5), 1e-15);
}

TEST(Boite, EnveloppeDUnContour) {
    // A missing outline and an empty one both give no box, whereas a single point gives a box of
    // zero size.
    EXPECT_FALSE(boite(std::optional<std::vector<Point>>()));
    EXPECT_FALSE(boite(std::vector<Point>{}));
    EXPECT_EQ(boite(std::vector<Point>{{0.2, 0.3}}), (Cadre{0.2, 0.3, 0.0, 0.0}));
    // The box runs from the smallest to the largest coordinate, 1.2 - 0.1 = 1.1 wide, and may
    // leave the 0 to 1 picture.
    const auto b = boite(std::optional<std::vector<Point>>({{0.1, 0.2}, {0.5, -0.1}, {1.2, 0.4}}));
    attendre_cadre(b, {0.1, -0.1, 1.1, 0.5}, 1e-12);
}

}  // namespace
}  // namespace vistrel::ptz
