// The field-of-view curve (construction, changes, field at a zoom, stored form, shared
// copy-on-write) and the pointing solvers, on the geometry of cameras whose field is known.
#include "vistrel/ptz/fov.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/projection.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

using Points = std::vector<PointFov>;
const double NAN_ = std::nan("");

// The refusal's message, or "" when the call succeeded.
std::string refus(const std::function<void()>& f) {
    try {
        f();
    } catch (const ErreurValeur& e) {
        return e.what();
    }
    return "";
}

bool commence_par(const std::string& texte, const std::string& debut) { return texte.rfind(debut, 0) == 0; }

// ---------------------------------------------------------------------------------------------
// Curve

TEST(CourbeFov, ConstructionTrieEtRefuseUneCourbeQuiNeDecroitPas) {
    CourbeFov a({{1.0, 6.0}, {0.0, 60.0}});
    EXPECT_EQ(a.points(), (Points{{0.0, 60.0}, {1.0, 6.0}}));
    EXPECT_FALSE(a.rejetee());
    CourbeFov b({{0.0, 60.0}, {0.5, 60.0}}, Json::parse(R"({"0.0": "angle", "0.5": "zoom"})"));
    EXPECT_TRUE(b.points().empty());
    EXPECT_TRUE(b.rejetee());
    EXPECT_EQ(b.origines().size(), 2u);  // the origins are kept
    EXPECT_TRUE(CourbeFov({{0.0, 30.0}, {0.5, 40.0}}).rejetee());
}

TEST(CourbeFov, ChampsImpossiblesEtZoomsBornes) {
    CourbeFov c({{0.1, 0.05}, {0.2, 179.0}, {0.3, 178.9}, {0.4, 0.06}, {0.5, 0.0}, {0.6, NAN_}, {0.7, -20.0}});
    EXPECT_EQ(c.points(), (Points{{0.3, 178.9}, {0.4, 0.06}}));
    EXPECT_FALSE(c.rejetee());
    CourbeFov e({{-0.2, 60.0}, {1.7, 6.0}});
    EXPECT_EQ(e.points(), (Points{{0.0, 60.0}, {1.0, 6.0}}));
    EXPECT_EQ(CourbeFov().ajouter(1.7, 6.0).points(), (Points{{1.0, 6.0}}));
    EXPECT_EQ(CourbeFov().ajouter(-0.2, 60.0).points(), (Points{{0.0, 60.0}}));
    CourbeFov f({{0.0, 60.0}, {1.0, 6.0}});
    EXPECT_EQ(f.hfov(-0.2), 60.0);
    EXPECT_EQ(f.hfov(1.7), 6.0);
}

TEST(CourbeFov, Origines) {
    CourbeFov c({}, Json::parse(R"({"0.250": "angle", "x": "zoom", " 0.5004 ": "zoom", "nan": "angle"})"));
    EXPECT_EQ(c.origines(), (std::map<std::int64_t, std::string>{{250, "angle"}, {500, "zoom"}}));
    EXPECT_EQ(c.origine(0.2501), "angle");
    EXPECT_EQ(c.origine(0.3), "");
    // A label that is not a text is kept as its text form.
    EXPECT_EQ(CourbeFov({}, Json::parse(R"({"0.1": 3})")).origine(0.1), "3");
}

TEST(CourbeFov, AjouterRemplaceUnPointProche) {
    CourbeFov c = CourbeFov({{0.0, 60.0}, {0.5, 20.0}}, Json::parse(R"({"0.500": "angle", "0.000": "angle"})"));
    CourbeFov d = c.ajouter(0.52, 19.0, "zoom");
    EXPECT_EQ(d.points(), (Points{{0.0, 60.0}, {0.52, 19.0}}));
    EXPECT_EQ(d.origine(0.5), "");
    EXPECT_EQ(d.origine(0.52), "zoom");
    CourbeFov e = c.ajouter(0.60, 17.0);
    EXPECT_EQ(e.points(), (Points{{0.0, 60.0}, {0.5, 20.0}, {0.6, 17.0}}));
    EXPECT_EQ(e.origine(0.6), "");  // no label given: no origin
    EXPECT_EQ(e.origine(0.5), "angle");
    // The original is untouched: a change is a new curve.
    EXPECT_EQ(c.points(), (Points{{0.0, 60.0}, {0.5, 20.0}}));
    // Adding checks nothing: a growing curve is kept, and refused when read back.
    CourbeFov f = c.ajouter(1.0, 30.0, "angle");
    EXPECT_EQ(f.points().size(), 3u);
    EXPECT_FALSE(f.rejetee());
    EXPECT_TRUE(CourbeFov::from_dict(f.to_dict()).rejetee());
}

TEST(CourbeFov, OublierEmporteLesPointsSansOrigine) {
    CourbeFov c({{0.0, 60.0}, {0.5, 20.0}, {1.0, 6.0}}, Json::parse(R"({"0.000": "angle", "0.500": "zoom"})"));
    auto r = c.oublier("zoom");
    EXPECT_EQ(r.retires, 2);
    EXPECT_EQ(r.courbe.points(), (Points{{0.0, 60.0}}));
    EXPECT_EQ(r.courbe.origines(), (std::map<std::int64_t, std::string>{{0, "angle"}}));
    // Points stored without origins go with either label.
    const Json stocke = Json::parse(R"({"points": [[0, 60], [1, 6]], "points_v": [[0, 34], [1, 3.4]]})");
    for (const char* label : {"angle", "zoom"}) {
        EXPECT_EQ(CourbeFov::from_dict(stocke).oublier(label).retires, 2);
        EXPECT_EQ(CourbeFov::from_dict(stocke, "points_v").oublier(label).retires, 2);
    }
}

TEST(CourbeFov, ChampAUnZoom) {
    EXPECT_FALSE(CourbeFov().hfov(0.5));
    CourbeFov c({{0.0, 60.0}, {1.0, 6.0}});
    EXPECT_NEAR(*c.hfov(0.5), std::sqrt(360.0), 1e-12);  // geometric between the two fields
    EXPECT_NEAR(*c.hfov(0.25), 33.740, 5e-4);
    EXPECT_NEAR(*c.hfov(0.0), 60.0, 0.0);
    EXPECT_NEAR(*c.hfov(1.0), 6.0, 0.0);
    CourbeFov m({{0.0, 60.0}, {0.4, 30.0}, {1.0, 6.0}});
    EXPECT_NEAR(*m.hfov(0.4), 30.0, 1e-12);
}

TEST(CourbeFov, AuDelaDesPointsLaFormeDuModele) {
    CourbeFov c({{0.5, 20.0}});
    for (double z : {0.0, 0.3, 0.5, 1.0}) EXPECT_EQ(*c.hfov(z), 20.0);
    auto modele = [](double a, double b) {
        return [a, b](double z) { return z == 0.5 ? a : b; };
    };
    EXPECT_NEAR(*c.hfov(0.0, modele(10.0, 30.0)), 60.0, 1e-12);
    EXPECT_FALSE(c.hfov(0.0, modele(1.0, 20.0)));  // 400°: impossible
    EXPECT_EQ(*c.hfov(0.0, modele(0.0, 20.0)), 20.0);
    // Beyond a two-point curve the model is scaled through the nearest point.
    CourbeFov d({{0.2, 40.0}, {0.6, 10.0}});
    auto lineaire = [](double z) { return 60.0 - 50.0 * z; };
    EXPECT_NEAR(*d.hfov(0.0, lineaire), 40.0 * 60.0 / 50.0, 1e-12);
    EXPECT_NEAR(*d.hfov(1.0, lineaire), 10.0 * 10.0 / 30.0, 1e-12);
}

TEST(CourbeFov, Possible) {
    EXPECT_FALSE(CourbeFov::_possible(179.0));
    EXPECT_EQ(*CourbeFov::_possible(178.99), 178.99);
    EXPECT_FALSE(CourbeFov::_possible(0.05));
    EXPECT_FALSE(CourbeFov::_possible(NAN_));
    EXPECT_FALSE(CourbeFov::_possible(INFINITY));
}

TEST(CourbeFov, FormeStockee) {
    CourbeFov c = CourbeFov().ajouter(0.12345, 33.3333, "zoom");
    EXPECT_EQ(ecrire_json(c.to_dict()), R"({"points": [[0.123, 33.33]], "origines": {"0.123": "zoom"}})");
    CourbeFov r = CourbeFov::from_dict(c.to_dict());
    EXPECT_EQ(r.points(), (Points{{0.123, 33.33}}));
    EXPECT_EQ(r.origine(0.123), "zoom");
    CourbeFov o({{0.25, 30.0}, {1.0, 5.0}}, Json::parse(R"({"1": "zoom", "0.25": "angle", "0.9": "zoom"})"));
    EXPECT_EQ(ecrire_json(o.to_dict()),
              R"({"points": [[0.25, 30.0], [1.0, 5.0]], "origines": {"0.250": "angle", "0.900": "zoom", "1.000": "zoom"}})");
    // The vertical curve reads its own key and the shared origins.
    const Json stocke = Json::parse(R"({"points": [[0, 60]], "points_v": [[0, 34]], "origines": {"0.000": "angle"}})");
    CourbeFov v = CourbeFov::from_dict(stocke, "points_v");
    EXPECT_EQ(v.points(), (Points{{0.0, 34.0}}));
    EXPECT_EQ(v.origine(0.0), "angle");
    // Numeric texts read as numbers.
    EXPECT_EQ(CourbeFov::from_dict(Json::parse(R"({"points": [["0.5", "20"]]})")).points(), (Points{{0.5, 20.0}}));
}

TEST(CourbeFov, LectureIllisibleDonneUneCourbeVide) {
    for (const char* texte : {R"({"points": [[0.5]]})", R"({"points": [["a", 30]]})", R"({"points": [[0.5, null]]})",
                              R"({"points": [[0.1, 30, 2]]})", R"({"points": 3})", R"([[0, 60]])", "null", "{}",
                              R"({"points": null, "origines": {"0.5": "zoom"}})"}) {
        CourbeFov c = CourbeFov::from_dict(Json::parse(texte));
        EXPECT_TRUE(c.points().empty()) << texte;
        EXPECT_FALSE(c.rejetee()) << texte;
    }
}

TEST(CourbeFov, RejeterGardeLesOrigines) {
    CourbeFov c({{0.0, 60.0}}, Json::parse(R"({"0": "angle"})"));
    CourbeFov r = c.rejeter();
    EXPECT_TRUE(r.points().empty());
    EXPECT_TRUE(r.rejetee());
    EXPECT_EQ(r.origine(0.0), "angle");
}

TEST(CourbeFovPartagee, UnLecteurGardeLaCourbeQuIlATenue) {
    CourbeFovPartagee p(CourbeFov({{0.0, 60.0}, {1.0, 6.0}}));
    auto tenue = p.lire();
    p.ajouter(0.5, 20.0, "angle");
    EXPECT_EQ(tenue->points().size(), 2u);  // never changed in place
    EXPECT_EQ(p.lire()->points().size(), 3u);
    EXPECT_NEAR(*p.hfov(0.5), 20.0, 1e-12);
    EXPECT_EQ(p.oublier("angle"), 3);
    EXPECT_TRUE(p.lire()->points().empty());
    EXPECT_EQ(tenue->points().size(), 2u);
    p.remplacer(CourbeFov({{0.5, 20.0}}));
    EXPECT_EQ(p.to_dict()["points"].dump(), "[[0.5,20.0]]");
}

TEST(CourbeFovPartagee, ChangementsSimultanesSansPerte) {
    // Four calibration threads add points while a motor thread reads fields: no change is lost
    // and every curve a reader sees is whole.
    CourbeFovPartagee p;
    std::atomic<bool> fin{false};
    std::atomic<long> lectures{0};
    std::thread lecteur([&] {
        while (!fin.load()) {
            auto c = p.lire();
            const auto& pts = c->points();
            for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_LT(pts[i - 1].first, pts[i].first);
            p.hfov(0.37);
            lectures.fetch_add(1);
        }
    });
    // The writers start once the reader runs, so that reads and changes really overlap.
    while (lectures.load() == 0) std::this_thread::yield();
    std::vector<std::thread> ecrivains;
    for (int t = 0; t < 4; ++t) {
        ecrivains.emplace_back([&, t] {
            for (int k = 0; k < 4; ++k) {
                const int i = 4 * k + t;  // 16 zooms 0.06 apart
                p.ajouter(i * 0.06, 100.0 - i, t % 2 ? "zoom" : "angle");
            }
        });
    }
    for (auto& e : ecrivains) e.join();
    fin.store(true);
    lecteur.join();
    const auto c = p.lire();
    ASSERT_EQ(c->points().size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(c->points()[i].first, i * 0.06, 1e-12);
        EXPECT_EQ(c->origine(i * 0.06), (i % 4) % 2 ? "zoom" : "angle");
    }
    EXPECT_GT(lectures.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Two pointings and reframing

TEST(DeuxPointages, ChampDeReference) {
    EXPECT_NEAR(hfov_deux_pointages(-0.5, 0.5, 32.20422750397203), 60.0, 1e-9);
    EXPECT_NEAR(hfov_deux_pointages(-0.5, 0.5, -32.20422750397203), 60.0, 1e-9);
    EXPECT_NEAR(hfov_deux_pointages(0.5, -0.5, 32.20422750397203), 60.0, 1e-9);
    // Both pointings on one side: the smallest t that fits (t ≈ 0.1095).
    EXPECT_NEAR(hfov_deux_pointages(0.9, 0.1, 5), 12.4956, 1e-4);
    EXPECT_NEAR(std::tan(hfov_deux_pointages(0.9, 0.1, 5) * std::numbers::pi / 360.0), 0.1095, 1e-4);
}

TEST(DeuxPointages, Refus) {
    EXPECT_EQ(refus([] { hfov_deux_pointages(0.1, 0.2, 10); }),
              "pointages trop proches (0.10 de largeur d'image) : déplacez davantage le détail entre les deux clics");
    EXPECT_EQ(refus([] { hfov_deux_pointages(-0.5, 0.5, 0.1); }),
              "la caméra n'a presque pas tourné entre les deux pointages");
    EXPECT_NE(refus([] { hfov_deux_pointages(-0.5, 0.5, 0.2); }),
              "la caméra n'a presque pas tourné entre les deux pointages");
    EXPECT_EQ(refus([] { hfov_deux_pointages(-0.5, 0.5, 179.0); }),
              "rotation trop grande : le détail ne peut pas être resté dans le champ");
    EXPECT_EQ(refus([] { hfov_deux_pointages(0.9, 0.1, 20); }),
              "rotation incompatible avec le déplacement observé — vérifiez que c'est bien le même détail");
    // The first failing check is the one reported.
    EXPECT_TRUE(commence_par(refus([] { hfov_deux_pointages(0.1, 0.2, 500); }), "pointages trop proches ("));
    // The search ends at t = 60 (a field of 178.09°): a wider field does not fit.
    EXPECT_EQ(refus([] { hfov_deux_pointages(-1.0, 1.0, 178.5); }),
              "rotation incompatible avec le déplacement observé — vérifiez que c'est bien le même détail");
    EXPECT_NEAR(hfov_deux_pointages(-1.0, 1.0, 178.0), 178.0, 1e-9);
}

TEST(DeuxPointages, DeuxAxes) {
    const ChampsMesures h = mesure_deux_axes(-0.5, 0.1, 0.5, 0.1, 32.20422750397203, 0.0);
    ASSERT_TRUE(h.hfov_deg);
    EXPECT_NEAR(*h.hfov_deg, 60.0, 1e-9);
    EXPECT_FALSE(h.vfov_deg);
    // A diagonal movement measures both.
    const ChampsMesures d = mesure_deux_axes(-0.5, -0.5, 0.5, 0.5, 32.20422750397203, 32.20422750397203);
    EXPECT_NEAR(*d.hfov_deg, 60.0, 1e-9);
    EXPECT_NEAR(*d.vfov_deg, 60.0, 1e-9);
    EXPECT_EQ(refus([] { mesure_deux_axes(-0.5, 0.1, 0.5, 0.1, 0.0, 0.0); }),
              "horizontal : la caméra n'a presque pas tourné entre les deux pointages ; vertical : pointages trop "
              "proches (0.00 de largeur d'image) : déplacez davantage le détail entre les deux clics");
}

TEST(Recadrage, ChampAuZoomDArrivee) {
    EXPECT_NEAR(hfov_par_recadrage(60, 0.2, 0.4), 32.20422750397203, 1e-9);
    EXPECT_NEAR(hfov_par_recadrage(60, 0.4, 0.2), 98.2132, 1e-4);
    EXPECT_NEAR(hfov_par_recadrage(60, 0.2, 0.4, 0.3, 0.6), 32.20422750397203, 1e-9);
    EXPECT_NEAR(hfov_par_recadrage(60, 0.2, 0.4, 0.3, 0.64), 31.2323, 1e-4);
    // Heights of 0, a negative starting height or one height alone are ignored.
    for (auto [hd, ha] : std::vector<std::pair<std::optional<double>, std::optional<double>>>{
             {0.0, 0.6}, {0.3, 0.0}, {-0.3, 0.6}, {0.3, -0.6}, {0.3, std::nullopt}, {std::nullopt, 0.6}}) {
        EXPECT_NEAR(hfov_par_recadrage(60, 0.2, 0.4, hd, ha), 32.20422750397203, 1e-9);
    }
    // A ratio equal to the limit passes.
    EXPECT_NO_THROW(hfov_par_recadrage(60, 1.0, 1.15));
}

TEST(Recadrage, Refus) {
    EXPECT_EQ(refus([] { hfov_par_recadrage(60, 0.2, 0.4, 0.3, 0.75); }),
              "la largeur et la hauteur du cadre ne disent pas la même chose (22 % d'écart) : les deux tracés "
              "n'entourent pas le même détail");
    const std::string peu = "le cadre n'a pas assez changé de taille : zoomez davantage entre les deux tracés (au moins 15 %)";
    EXPECT_EQ(refus([] { hfov_par_recadrage(60, 0.2, 0.22); }), peu);
    EXPECT_EQ(refus([] { hfov_par_recadrage(60, 0.22, 0.2); }), peu);
    for (double l : {0.0, -0.1}) {
        EXPECT_EQ(refus([l] { hfov_par_recadrage(0, l, 0.4); }), "un cadre de largeur nulle ne mesure rien");
        EXPECT_EQ(refus([l] { hfov_par_recadrage(0, 0.4, l); }), "un cadre de largeur nulle ne mesure rien");
    }
    for (double f : {0.0, 180.0, -5.0}) {
        EXPECT_EQ(refus([f] { hfov_par_recadrage(f, 0.2, 0.4); }), "champ de départ hors du possible");
    }
}

// ---------------------------------------------------------------------------------------------
// Three pointings

TEST(TroisPointages, ChampEtEchelleDeReference) {
    const ChampEchelle r = resoudre_trois_pointages(0.3, 0.05, -0.9, 0.048075896121937446, 0.17123884453553634);
    EXPECT_NEAR(r.champ_deg, 60.0, 1e-9);
    EXPECT_NEAR(r.deg_par_unite, 170.0, 1e-9);
    const ChampEchelle n = resoudre_trois_pointages(0.3, 0.05, -0.9, -0.048075896121937446, 0.17123884453553634);
    EXPECT_NEAR(n.champ_deg, 60.0, 1e-9);
    EXPECT_NEAR(n.deg_par_unite, 170.0, 1e-9);
}

TEST(TroisPointages, ChampEtEchelleDUneCameraSimulee) {
    // Rotations computed from a known lens and scale are solved back.
    for (auto [champ, echelle] : std::vector<std::pair<double, double>>{{40.0, 170.0}, {90.0, 60.0}, {70.0, 240.0}}) {
        const double t = std::tan(champ * std::numbers::pi / 360.0);
        const double u1 = 0.2, u2 = -0.1, u3 = 0.95;
        auto angle = [t](double a, double b) { return std::fabs(std::atan(a * t) - std::atan(b * t)) * 180.0 / std::numbers::pi; };
        const ChampEchelle r = resoudre_trois_pointages(u1, u2, u3, angle(u1, u2) / echelle, -angle(u2, u3) / echelle);
        EXPECT_NEAR(r.champ_deg, champ, 1e-9);
        EXPECT_NEAR(r.deg_par_unite, echelle, 1e-8);
    }
}

TEST(TroisPointages, LaGrilleSArreteAT100) {
    const double u1 = 0.3, u2 = 0.05, u3 = -0.9;
    auto rapport = [&](double t) {
        return std::fabs(std::atan(u1 * t) - std::atan(u2 * t)) / std::fabs(std::atan(u2 * t) - std::atan(u3 * t));
    };
    // t = 90 lies on the grid's last step: solved, then refused as no real lens; t = 150 beyond it.
    EXPECT_EQ(refus([&] { resoudre_trois_pointages(u1, u2, u3, rapport(90.0), 1.0); }),
              "champ résolu hors de toute optique réelle — recommencez les pointages");
    EXPECT_EQ(refus([&] { resoudre_trois_pointages(u1, u2, u3, rapport(150.0), 1.0); }),
              "rotations incompatibles avec les déplacements — vérifiez que c'est bien le même détail aux trois pointages");
}

TEST(TroisPointages, Refus) {
    EXPECT_EQ(refus([] { resoudre_trois_pointages(0.3, 0.2, -0.9, 0.1, 0.2); }),
              "chaque déplacement doit couvrir au moins 15 % de l'image : déplacez davantage le détail");
    EXPECT_EQ(refus([] { resoudre_trois_pointages(0.3, 0.05, -0.9, 0.00005, 0.2); }),
              "la caméra n'a presque pas tourné sur l'un des deux déplacements");
    EXPECT_EQ(refus([] { resoudre_trois_pointages(0.3, 0.05, -0.9, 0.25 / 0.95, 1.0); }),
              "impossible de séparer champ et échelle : faites cette mesure au GRAND ANGLE (dézoomez à fond), avec un "
              "premier déplacement PETIT près du centre et un second GRAND jusqu'au bord");
    EXPECT_EQ(refus([] { resoudre_trois_pointages(0.3, 0.05, -0.9, 0.9, 0.1); }),
              "rotations incompatibles avec les déplacements — vérifiez que c'est bien le même détail aux trois pointages");
    EXPECT_EQ(refus([] { resoudre_trois_pointages(0.3, 0.05, -0.9, 0.11462335769574027, 1.0); }),
              "champ résolu hors de toute optique réelle — recommencez les pointages");
}

// ---------------------------------------------------------------------------------------------
// Elevation from a pan

struct Clics {
    double u1, v1, u2, v2;
};

// Two clicks on one fixed detail: the first at pan 0 and tilt e0, the second after the turn.
Clics cliquer(double u1, double v1, double e0, double dpan, double dtilt, double demi_h, double demi_v) {
    const Point dir = pixel_vers_angles((u1 + 1.0) / 2.0, (v1 + 1.0) / 2.0, 0.0, e0, demi_h, demi_v);
    const auto p = angles_vers_pixel(dir.x, dir.y, dpan, e0 + dtilt, demi_h, demi_v);
    EXPECT_TRUE(p);
    return {u1, v1, 2.0 * p->x - 1.0, 2.0 * p->y - 1.0};
}

TEST(Horizon, ElevationRetrouvee) {
    struct Cas {
        double u1, v1, e0, dpan, dtilt, demi_h, demi_v;
    };
    for (const Cas& k : std::vector<Cas>{{0.6, -0.4, 20.0, 30.0, 0.0, 30.0, 17.0},
                                         {-0.6, 0.5, -35.0, -25.0, 4.0, 28.0, 16.0},
                                         {0.7, 0.6, 47.3, 12.0, -2.0, 20.0, 11.5},
                                         {0.5, -0.2, 8.6, 40.0, 0.0, 32.0, 18.0}}) {
        const Clics c = cliquer(k.u1, k.v1, k.e0, k.dpan, k.dtilt, k.demi_h, k.demi_v);
        ASSERT_GE(std::fabs(c.u2 - c.u1), ECART_MIN);
        const Elevation r = elevation_par_panoramique(c.u1, c.v1, c.u2, c.v2, k.dpan, k.demi_h, k.demi_v, k.dtilt);
        EXPECT_NEAR(r.elevation_deg, k.e0, 1e-6) << k.e0;
        EXPECT_LT(r.residu, 1e-9) << k.e0;
        EXPECT_GT(r.precision_deg, 0.0);
        EXPECT_LE(r.precision_deg, HORIZON_PRECISION_MAX);
    }
}

TEST(Horizon, Refus) {
    EXPECT_EQ(refus([] { elevation_par_panoramique(0.5, 0.0, -0.5, 0.0, 2.9, 30, 17); }),
              "la caméra n'a presque pas tourné : faites un panoramique d'au moins un quart d'image");
    EXPECT_EQ(refus([] { elevation_par_panoramique(-0.5, 0.0, 0.5, 0.0, 20.0, 30, 17); }),
              "le détail est parti du même côté que la caméra : le sens du pan publié par cette caméra est inversé "
              "par rapport à la convention ONVIF");
    EXPECT_EQ(refus([] { elevation_par_panoramique(0.5, 0.0, 0.4, 0.0, 20.0, 30, 17); }),
              "le détail n'a presque pas bougé à l'écran : tournez davantage");
}

TEST(Horizon, AucuneElevationNExpliqueLesClics) {
    // The second click on another detail.
    Clics c = cliquer(0.6, -0.4, 20.0, 30.0, 0.0, 30.0, 17.0);
    const std::string m = refus([&] { elevation_par_panoramique(c.u1, c.v1, c.u2, c.v2 + 0.12, 30.0, 30.0, 17.0); });
    EXPECT_TRUE(commence_par(m, "aucune élévation n'explique ce déplacement (écart ")) << m;
    EXPECT_NE(m.find(" % d'image) : avez-vous recliqué le MÊME détail, sans zoomer ?"), std::string::npos) << m;
    // Nothing visible anywhere on the grid: the residual is infinite.
    EXPECT_EQ(refus([] { elevation_par_panoramique(0.5, 0.0, -0.5, 0.0, 20.0, 0.0, 17.0); }),
              "aucune élévation n'explique ce déplacement (écart inf % d'image) : avez-vous recliqué le MÊME détail, "
              "sans zoomer ?");
}

TEST(Horizon, PanoramiqueTropCourtPourLireLElevation) {
    Clics c = cliquer(0.3, 0.0, 0.0, 3.0, 0.0, 5.0, 3.0);
    EXPECT_NEAR(c.u2, -0.299, 1e-3);
    const std::string m = refus([&] { elevation_par_panoramique(c.u1, c.v1, c.u2, c.v2, 3.0, 5.0, 3.0); });
    EXPECT_TRUE(commence_par(m, "panoramique trop court pour lire l'élévation (±")) << m;
    EXPECT_NE(m.find("°) : tournez davantage, jusqu'à l'autre bord de l'image"), std::string::npos) << m;
}

// ---------------------------------------------------------------------------------------------
// Values that are not finite numbers are refused before any search.

TEST(NonFinis, ChaqueSolveurRefuse) {
    const std::vector<std::function<void()>> appels = {
        [] { hfov_deux_pointages(NAN_, 0.5, 32.2); },
        [] { hfov_deux_pointages(-0.5, 0.5, NAN_); },
        [] { hfov_deux_pointages(-0.5, INFINITY, 32.2); },
        [] { mesure_deux_axes(-0.5, 0.1, 0.5, 0.1, 32.2, NAN_); },
        [] { mesure_deux_axes(-0.5, NAN_, 0.5, 0.1, 32.2, 0.0); },
        [] { hfov_par_recadrage(60, NAN_, 0.4); },
        [] { hfov_par_recadrage(60, 0.2, NAN_); },
        [] { hfov_par_recadrage(NAN_, 0.2, 0.4); },
        [] { hfov_par_recadrage(60, 0.2, 0.4, NAN_, 0.6); },
        [] { hfov_par_recadrage(60, 0.2, 0.4, 0.3, INFINITY); },
        [] { resoudre_trois_pointages(0.3, NAN_, -0.9, 0.05, 0.17); },
        [] { resoudre_trois_pointages(0.3, 0.05, -0.9, NAN_, 0.17); },
        [] { resoudre_trois_pointages(0.3, 0.05, -0.9, 0.05, -INFINITY); },
        [] { elevation_par_panoramique(0.5, 0.0, -0.5, NAN_, 20.0, 30, 17); },
        [] { elevation_par_panoramique(0.5, 0.0, -0.5, 0.0, 20.0, NAN_, 17); },
        [] { elevation_par_panoramique(0.5, 0.0, -0.5, 0.0, 20.0, 30, 17, NAN_); },
    };
    for (std::size_t i = 0; i < appels.size(); ++i) EXPECT_EQ(refus(appels[i]), MESURE_NON_FINIE) << "appel " << i;
}

}  // namespace
