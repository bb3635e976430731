// The field-of-view assistants on real camera books, camera runtimes on a test clock and a
// synthetic geometry: a known field, axis scales and horizon, the clicks on one fixed detail
// computed with the engine's own projection and measured back. The zoom drive runs against the
// simulated ONVIF and VISCA cameras on the clock its sleeps move; the providers through the real
// web server.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <thread>

#include "app/calibration_essai.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/visca_camera.hpp"
#include "server/client_web.hpp"
#include <fmt/printf.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/ptz/fov.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/projection.hpp"
#include "vistrel/ptz/visca.hpp"

using namespace vistrel;
using essai_calibration::Calibration;
using essai_moteurs::MoteurEssai;
using vistrel::app::CalibrationActions;
using vistrel::studio::CameraRuntime;

namespace {

constexpr double RAD = std::numbers::pi / 180.0;

double deg_atan(double x) { return std::atan(x) / RAD; }

// Where a fixed detail (azimuth, elevation) shows, in signed half-size fractions, in a camera
// turned to (pan, tilt) degrees with these half fields.
std::pair<double, double> voir(ptz::Point detail, double pan, double tilt, double demi_h, double demi_v) {
    const auto p = ptz::angles_vers_pixel(detail.x, detail.y, pan, tilt, demi_h, demi_v);
    EXPECT_TRUE(p);
    return {2.0 * p->x - 1.0, 2.0 * p->y - 1.0};
}

// The detail seen at (u, v) by a camera turned to (pan, tilt).
ptz::Point detail_vu(double u, double v, double pan, double tilt, double demi_h, double demi_v) {
    return ptz::pixel_vers_angles((u + 1.0) / 2.0, (v + 1.0) / 2.0, pan, tilt, demi_h, demi_v);
}

// Raw positions that bring a detail seen at u[0] (from raw n0) to u[1] then u[2], for a lens of
// that field and an axis of `k` degrees per raw unit: turning right moves the detail left.
std::array<double, 3> bruts(const std::array<double, 3>& u, double champ, double k, double n0) {
    const double t = std::tan(champ / 2.0 * RAD);
    const double n1 = n0 + (deg_atan(u[0] * t) - deg_atan(u[1] * t)) / k;
    const double n2 = n1 + (deg_atan(u[1] * t) - deg_atan(u[2] * t)) / k;
    return {n0, n1, n2};
}

// Three pointings of one detail on a horizontal gesture (tilt 0, the detail on the horizon),
// each click read with the projection from the camera's true pan `k` × raw.
Json pointages_pan(double champ, double k, double n0, const std::array<double, 3>& u = {0.3, 0.05, -0.9}) {
    const auto n = bruts(u, champ, k, n0);
    const double demi = champ / 2.0;
    const ptz::Point detail = detail_vu(u[0], 0.0, k * n[0], 0.0, demi, 20.0);
    Json l = Json::array();
    for (double brut : n) {
        const auto [x, y] = voir(detail, k * brut, 0.0, demi, 20.0);
        l.push_back(Json{{"u", x}, {"v", y}, {"pan", brut}, {"tilt", 0.0}});
    }
    return l;
}

// The same on the vertical axis (pan 0, the detail on the vertical through the centre); raising
// the tilt moves the detail down.
Json pointages_tilt(double champ, double k, double n0, const std::array<double, 3>& v = {-0.3, -0.05, 0.9}) {
    const auto n = bruts({-v[0], -v[1], -v[2]}, champ, k, n0);
    const double demi = champ / 2.0;
    const ptz::Point detail = detail_vu(0.0, v[0], 0.0, k * n[0], 20.0, demi);
    Json l = Json::array();
    for (double brut : n) {
        const auto [x, y] = voir(detail, 0.0, k * brut, 20.0, demi);
        l.push_back(Json{{"u", x}, {"v", y}, {"pan", 0.0}, {"tilt", brut}});
    }
    return l;
}

// Raw rotations that the solver reads as exactly `k` degrees per unit: the scale of a gesture is
// proportional to its rotations, and the last binary digits are found by nudging.
Json pointages_echelle_exacte(double k) {
    const std::array<double, 3> u = {0.3, 0.05, -0.9};
    auto n = bruts(u, 60.0, k, 0.0);
    double d1 = n[1] - n[0], d2 = n[2] - n[1];
    for (int i = 0; i < 200; ++i) {
        const double trouve = ptz::resoudre_trois_pointages(u[0], u[1], u[2], d1, d2).deg_par_unite;
        if (trouve == k) break;
        if (i < 20) {
            d1 *= trouve / k;
            d2 *= trouve / k;
        } else {
            d1 = std::nextafter(d1, trouve > k ? 1e9 : 0.0);
        }
    }
    EXPECT_EQ(ptz::resoudre_trois_pointages(u[0], u[1], u[2], d1, d2).deg_par_unite, k);
    Json l = Json::array();
    const double bruts_[3] = {0.0, d1, d1 + d2};
    for (int i = 0; i < 3; ++i) l.push_back(Json{{"u", u[i]}, {"v", 0.0}, {"pan", bruts_[i]}, {"tilt", 0.0}});
    return l;
}

class Champ : public Calibration {
protected:
    void SetUp() override {
        Calibration::SetUp();
        // A pan of 340° and a tilt of 120° over the raw course, a 60° lens.
        ptz_cfg = Json{{"backend", "essai"}, {"pan_range_deg", 340.0}, {"tilt_range_deg", 120.0}};
    }

    // One horizon gesture: the camera at raw tilt `tilt` looks at `elevation` degrees, pans from
    // raw 0 to 0.2 (34°) while a fixed detail first seen at (0.6, −0.4) is clicked twice.
    Json horizon(const std::shared_ptr<CameraRuntime>& rt, double elevation, double tilt) {
        const auto [dh, dv] = rt->demi_champ_a(0.0);
        const double a1 = rt->degres("pan", 0.0), a2 = rt->degres("pan", 0.2);
        const ptz::Point detail = detail_vu(0.6, -0.4, a1, elevation, dh, dv);
        const auto [u2, v2] = voir(detail, a2, elevation, dh, dv);
        return Json{{"u1", 0.6}, {"v1", -0.4}, {"u2", u2}, {"v2", v2}, {"pan1", 0.0},
                    {"tilt1", tilt}, {"pan2", 0.2}, {"tilt2", tilt}};
    }
    // The elevation a camera at raw tilt `tilt` looks at when its horizon is `zero`, by its model.
    static double elevation(const std::shared_ptr<CameraRuntime>& rt, double zero, double tilt) {
        return zero + rt->degres("tilt", tilt) - rt->horizon_deg();
    }
    Json champ_de(const std::shared_ptr<CameraRuntime>& rt) { return entree(rt, "fov_calibration"); }
};

// ---- two pointings ---------------------------------------------------------------------------

TEST_F(Champ, DeuxPointagesMesurentLeChampConnu) {
    auto rt = ouvrir("Caméra 2");
    // A lens of 58.3° by 34.1°; the detail seen at (−0.4, −0.3) from pan 10°, tilt 0°, then
    // from pan −15°, tilt 10°.
    const double dh = 58.3 / 2.0, dv = 34.1 / 2.0;
    const ptz::Point detail = detail_vu(-0.4, -0.3, 10.0, 0.0, dh, dv);
    const auto [u2, v2] = voir(detail, -15.0, 10.0, dh, dv);
    const Json r = actions->fov_measure(Json{{"u1", -0.4}, {"v1", -0.3}, {"u2", u2}, {"v2", v2}, {"p1_deg", 10.0},
                                             {"p2_deg", -15.0}, {"t1_deg", 0.0}, {"t2_deg", "10"}, {"zoom", 0.25}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["zoom"], 0.25);
    EXPECT_NEAR(r["hfov_deg"].get<double>(), 58.3, 0.05);
    EXPECT_NEAR(r["vfov_deg"].get<double>(), 34.1, 0.05);
    EXPECT_TRUE(journal_contient("info Champ mesuré sur Caméra 2 : H 58.3° · V 34.1° à zoom 0.25"));
    const Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["points"], r["points"]);
    EXPECT_EQ(b["points"], Json({{0.25, r["hfov_deg"]}}));
    EXPECT_EQ(b["points_v"], Json({{0.25, r["vfov_deg"]}}));
    EXPECT_EQ(b["origines"], Json({{"0.250", "angle"}}));
    EXPECT_TRUE(b.contains("mesure_le"));
    EXPECT_EQ(champ_de(rt), b);
    EXPECT_NEAR(rt->fov_deg(0.25), 58.3, 0.05);

    // A purely horizontal gesture: the horizontal field alone, at the last zoom read.
    rt->note_zoom(0.6);
    const ptz::Point d2 = detail_vu(-0.5, 0.0, 0.0, 0.0, dh, dv);
    const Json h = actions->fov_measure(Json{{"u1", -0.5}, {"u2", voir(d2, -30.0, 0.0, dh, dv).first}, {"p1_deg", "0"},
                                             {"p2_deg", -30.0}, {"t1_deg", nullptr}});
    ASSERT_EQ(h["ok"], true) << h;
    EXPECT_FALSE(h.contains("vfov_deg"));
    EXPECT_NEAR(h["hfov_deg"].get<double>(), 58.3, 1e-6);
    EXPECT_TRUE(journal_contient("info Champ mesuré sur Caméra 2 : H 58.3° à zoom 0.60"));
    EXPECT_EQ(livre(rt, "fov_calibration")["points_v"], b["points_v"]);
    EXPECT_EQ(h["points"].size(), 2u);

    // A purely vertical one, at a zoom near 0.25: its vertical point replaces the one there.
    const ptz::Point d3 = detail_vu(0.0, -0.5, 5.0, -10.0, dh, dv);
    const Json v = actions->fov_measure(Json{{"u1", 0.0}, {"v1", -0.5}, {"u2", 0.0}, {"v2", voir(d3, 5.0, 8.0, dh, dv).second},
                                             {"p1_deg", 5.0}, {"p2_deg", 5.0}, {"t1_deg", -10.0}, {"t2_deg", 8.0},
                                             {"zoom", 0.27}, {"horizon", Json::object()}, {"pointages", Json::array()}});
    ASSERT_EQ(v["ok"], true) << v;
    EXPECT_FALSE(v.contains("hfov_deg"));
    EXPECT_NEAR(v["vfov_deg"].get<double>(), 34.1, 1e-6);
    EXPECT_TRUE(journal_contient("info Champ mesuré sur Caméra 2 : V 34.1° à zoom 0.27"));
    EXPECT_EQ(livre(rt, "fov_calibration")["points_v"], Json({{0.27, 34.1}}));
    EXPECT_EQ(livre(rt, "fov_calibration")["points"], h["points"]);
}

TEST_F(Champ, DeuxPointagesRefus) {
    auto rt = ouvrir("Caméra 2");
    const Json avant = livre(rt, "fov_calibration");
    const std::size_t lignes = journal_page().size();
    struct Cas {
        Json requete;
        std::string raison;
    };
    const Json base = Json{{"u1", -0.5}, {"u2", 0.5}, {"p1_deg", 0.0}, {"p2_deg", 30.0}};
    auto sans = [&base](const char* cle) {
        Json j = base;
        j.erase(cle);
        return j;
    };
    auto avec = [&base](const char* cle, Json v) {
        Json j = base;
        j[cle] = std::move(v);
        return j;
    };
    for (const Cas& c : std::vector<Cas>{
             {Json::object(), "pointage incomplet"},
             {sans("u1"), "pointage incomplet"},
             {sans("p2_deg"), "pointage incomplet"},
             {avec("v1", nullptr), "pointage incomplet"},
             {avec("u2", Json::array({0.5})), "pointage incomplet"},
             {avec("u2", "abc"), "impossible de convertir en nombre : 'abc'"},
             {avec("p2_deg", 0.1),
              "horizontal : la caméra n'a presque pas tourné entre les deux pointages ; vertical : pointages trop proches "
              "(0.00 de largeur d'image) : déplacez davantage le détail entre les deux clics"},
         }) {
        EXPECT_EQ(actions->fov_measure(c.requete), Json({{"ok", false}, {"raison", c.raison}})) << c.requete;
    }
    // A zoom that is no number reaches the route, and nothing changed.
    EXPECT_THROW(actions->fov_measure(avec("zoom", "loin")), ErreurValeur);
    EXPECT_EQ(livre(rt, "fov_calibration"), avant);
    EXPECT_TRUE(rt->fov_mesure.lire()->points().empty());
    EXPECT_EQ(journal_page().size(), lignes);

    // No motors: refused in every mode.
    ouvrir("Fixe", Json::object(), false);
    for (const Json& r : {base, Json{{"pointages", Json::array({1, 2, 3})}}, Json{{"horizon", Json{{"u1", 0}}}}})
        EXPECT_EQ(actions->fov_measure(r)["raison"], "aucune caméra motorisée réglée");
}

// ---- three pointings -------------------------------------------------------------------------

TEST_F(Champ, TroisPointagesParCote) {
    auto rt = ouvrir("Caméra 1");
    // A lens of 57.9° on a pan of 169.2° per raw unit, the gesture above zero, horizontal only.
    const Json r = actions->fov_measure(Json{{"pointages", pointages_pan(57.9, 169.2, 0.1)}, {"zoom", 0.0}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_NEAR(r["hfov_deg"].get<double>(), 57.9, 1e-6);
    EXPECT_FALSE(r.contains("vfov_deg"));
    EXPECT_EQ(r["course_pan"], 338.4);
    EXPECT_EQ(r["course_tilt"], nullptr);
    EXPECT_EQ(r["pentes"], Json::parse(R"({"pan": {"bas": null, "haut": 169.2}, "tilt": {"bas": null, "haut": null}})"));
    EXPECT_EQ(r["avertissements"],
              Json({"vertical : chaque déplacement doit couvrir au moins 15 % de l'image : déplacez davantage le détail"}));
    EXPECT_TRUE(journal_contient("info Champ ET échelle mesurés sur Caméra 1 : H 57.9°, courses 338.4° / —°"));
    std::vector<std::string> cles;
    for (auto it = r.begin(); it != r.end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (std::vector<std::string>{"ok", "zoom", "hfov_deg", "course_pan", "course_tilt", "points", "pentes",
                                              "avertissements"}));
    Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["pentes_pan_haut"], Json({169.2}));
    EXPECT_EQ(b["pente_pan_haut"], 169.2);
    EXPECT_EQ(b["courses_pan"], Json({338.4}));
    EXPECT_EQ(b["points"], r["points"]);
    EXPECT_EQ(champ_de(rt), b);
    EXPECT_EQ(*rt->fov_courses.load(), Json({{"pan", 338.4}, {"tilt", nullptr}}));
    // Used at once: the measured side above zero, the course below.
    EXPECT_NEAR(rt->degres("pan", 1.0), 169.2, 1e-9);
    EXPECT_NEAR(rt->degres("pan", -1.0), -169.2, 1e-9);

    // Below zero on the pan with a slope of 150, while the tilt is the one wanted above zero:
    // only the tilt would be checked, and it is not measured.
    const Json bas = actions->fov_measure(
        Json{{"pointages", pointages_pan(57.9, 150.0, -0.9)}, {"axe", "tilt"}, {"cote", "haut"}, {"zoom", 0.0}});
    ASSERT_EQ(bas["ok"], true) << bas;
    b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["pentes_pan_bas"], Json({150.0}));
    EXPECT_EQ(b["pentes_pan_haut"], Json({169.2}));
    EXPECT_EQ(b["courses_pan"], Json({338.4, 300.0}));
    EXPECT_EQ(b["course_pan"], 338.4);
    EXPECT_NEAR(rt->degres("pan", -1.0), -150.0, 1e-9);

    // The tilt, measured alone below zero: "V" in the line and its course.
    const Json t = actions->fov_measure(Json{{"pointages", pointages_tilt(34.0, 60.0, -0.5)}, {"zoom", 0.0}});
    ASSERT_EQ(t["ok"], true) << t;
    EXPECT_NEAR(t["vfov_deg"].get<double>(), 34.0, 1e-6);
    EXPECT_EQ(t["course_tilt"], 120.0);
    EXPECT_EQ(t["pentes"]["tilt"], Json({{"bas", 60.0}, {"haut", nullptr}}));
    EXPECT_TRUE(journal_contient("info Champ ET échelle mesurés sur Caméra 1 : V 34.0°, courses 338.4° / 120.0°"));
    EXPECT_EQ(livre(rt, "fov_calibration")["points_v"], Json({{0.0, 34.0}}));
}

TEST_F(Champ, TroisPointagesCotesEtMedianes) {
    EXPECT_EQ(CalibrationActions::_cote_de({0.0, 0.0, 0.0}), "haut");
    EXPECT_EQ(CalibrationActions::_cote_de({}), "haut");
    EXPECT_EQ(CalibrationActions::_cote_de({-0.1, 0.0, -0.5}), "bas");
    EXPECT_EQ(CalibrationActions::_cote_de({-0.1, 0.0, 0.2}), std::nullopt);

    auto rt = ouvrir("Caméra 1");
    // Across zero: refused when that side of the pan is wanted, nothing stored or logged.
    const Json travers = pointages_pan(60.0, 170.0, -0.05);
    ASSERT_LT(travers[0]["pan"].get<double>(), 0.0);
    ASSERT_GT(travers[2]["pan"].get<double>(), 0.0);
    const std::size_t lignes = journal_page().size();
    EXPECT_EQ(actions->fov_measure(Json{{"pointages", travers}, {"axe", "pan"}, {"cote", "haut"}})["raison"],
              "ce coefficient se mesure au-dessus de zéro, et le geste est à cheval sur zéro — refaites les trois "
              "pointages du bon côté");
    EXPECT_EQ(actions->fov_measure(Json{{"pointages", pointages_pan(60.0, 170.0, 0.1)}, {"axe", "pan"}, {"cote", "bas"}})["raison"],
              "ce coefficient se mesure sous zéro, et le geste est au-dessus de zéro — refaites les trois pointages du "
              "bon côté");
    EXPECT_EQ(livre(rt, "fov_calibration"), Json());
    EXPECT_TRUE(rt->fov_mesure.lire()->points().empty());
    EXPECT_EQ(journal_page().size(), lignes);
    // Without a wanted side the same gesture feeds the course alone.
    ASSERT_EQ(actions->fov_measure(Json{{"pointages", travers}})["ok"], true);
    Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["courses_pan"], Json({340.0}));
    EXPECT_FALSE(b.contains("pentes_pan_haut") || b.contains("pentes_pan_bas"));

    // Medians of one, two and ten passes above zero: the upper middle value, the last nine kept.
    for (int i = 0; i < 10; ++i) {
        const Json r = actions->fov_measure(Json{{"pointages", pointages_pan(60.0, 160.0 + i, 0.1)}});
        ASSERT_EQ(r["ok"], true) << r;
        b = livre(rt, "fov_calibration");
        if (i == 0) {
            EXPECT_EQ(b["pentes_pan_haut"], Json({160.0}));
            EXPECT_EQ(b["pente_pan_haut"], 160.0);
        }
        if (i == 1) {
            EXPECT_EQ(b["pente_pan_haut"], 161.0);
        }
    }
    EXPECT_EQ(b["pentes_pan_haut"], Json({161.0, 162.0, 163.0, 164.0, 165.0, 166.0, 167.0, 168.0, 169.0}));
    EXPECT_EQ(b["pente_pan_haut"], 165.0);
    EXPECT_EQ(b["courses_pan"].size(), 9u);
    EXPECT_EQ(b["course_pan"], 330.0);

    // A stored history that holds no number reaches the route; nothing is stored.
    Json abime = champ_de(rt);
    abime["courses_pan"] = Json({1.0, "x"});
    ouvrir("Abîmée", Json{{"fov_calibration", abime}});
    EXPECT_THROW(actions->fov_measure(Json{{"pointages", pointages_pan(60.0, 170.0, 0.1)}}), ErreurType);
}

TEST_F(Champ, TroisPointagesPlausibiliteEtRefus) {
    auto rt = ouvrir("Caméra 1");
    for (double k : {5.0, 360.0}) {
        const Json r = actions->fov_measure(Json{{"pointages", pointages_echelle_exacte(k)}});
        ASSERT_EQ(r["ok"], true) << k << " " << r;
        EXPECT_EQ(r["course_pan"], arrondi(2.0 * k, 1));
    }
    const Json bas = actions->fov_measure(Json{{"pointages", pointages_pan(60.0, 4.99, 0.0)}});
    EXPECT_EQ(bas["raison"],
              "pan : coefficient de 5 °/unité, hors du possible (5 à 360) — pointages trop rapprochés, ou un autre détail "
              "recliqué ; vertical : chaque déplacement doit couvrir au moins 15 % de l'image : déplacez davantage le "
              "détail");

    // The pan measured, the tilt at 412 °/unit: only a warning.
    Json p = pointages_pan(60.0, 170.0, 0.1);
    const Json t = pointages_tilt(34.0, 412.0, 0.0);
    for (int i = 0; i < 3; ++i) {
        p[i]["v"] = t[i]["v"];
        p[i]["tilt"] = t[i]["tilt"];
    }
    const Json r = actions->fov_measure(Json{{"pointages", p}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["avertissements"], Json({"tilt : coefficient de 412 °/unité, hors du possible (5 à 360) — pointages trop "
                                         "rapprochés, ou un autre détail recliqué"}));
    EXPECT_EQ(r["course_tilt"], nullptr);

    // Counted before anything is read; members that are missing or do not read.
    for (int n : {2, 4}) {
        Json l = Json::array();
        for (int i = 0; i < n; ++i) l.push_back("rien");
        EXPECT_EQ(actions->fov_measure(Json{{"pointages", l}})["raison"], "il faut exactement trois pointages");
    }
    Json manque = pointages_pan(60.0, 170.0, 0.1);
    manque[1].erase("u");
    manque[2]["tilt"] = "haut";
    EXPECT_EQ(actions->fov_measure(Json{{"pointages", manque}})["raison"],
              "horizontal : 'u' ; vertical : impossible de convertir en nombre : 'haut'");
    EXPECT_EQ(actions->fov_measure(Json{{"pointages", Json::array({1, 2, 3})}})["raison"],
              "horizontal : un pointage est un objet, pas entier ; vertical : un pointage est un objet, pas entier");
    EXPECT_THROW(actions->fov_measure(Json{{"pointages", 5}}), ErreurType);
    // A zoom that does not read reaches the route, nothing stored.
    const Json avant = livre(rt, "fov_calibration");
    EXPECT_THROW(actions->fov_measure(Json{{"pointages", pointages_pan(60.0, 170.0, 0.1)}, {"zoom", "tele"}}), ErreurValeur);
    EXPECT_EQ(livre(rt, "fov_calibration"), avant);
}

TEST(PentesManquantes, Rapport) {
    const auto rapport = [](const char* bloc) { return CalibrationActions::_pentes_manquantes(Json::parse(bloc)); };
    EXPECT_EQ(rapport("{}"), Json::parse(R"({"pan": {"bas": null, "haut": null}, "tilt": {"bas": null, "haut": null}})"));
    EXPECT_EQ(rapport(R"({"pente_tilt_haut": 61.5})")["tilt"], Json::parse(R"({"bas": null, "haut": 61.5})"));
    EXPECT_EQ(rapport(R"({"pente_pan_bas": null, "pente_pan_haut": "vite"})")["pan"],
              Json::parse(R"({"bas": null, "haut": "vite"})"));
}

// ---- horizon ---------------------------------------------------------------------------------

TEST_F(Champ, HorizonMesureEtSignes) {
    auto rt = ouvrir("Caméra 3");
    // The camera's tilt 0 looks 2.5° below the horizontal; at raw tilt 0.2 it looks at +9.5°.
    const double e = elevation(rt, -2.5, 0.2);
    ASSERT_NEAR(e, 9.5, 1e-12);
    const Json h = horizon(rt, e, 0.2);
    const auto [dh, dv] = rt->demi_champ_a(0.0);
    const ptz::Elevation attendu = ptz::elevation_par_panoramique(h["u1"], h["v1"], h["u2"], h["v2"], 34.0, dh, dv);
    const Json r = actions->fov_measure(Json{{"horizon", h}});
    EXPECT_EQ(r, Json({{"ok", true},
                       {"elevation_deg", 9.5},
                       {"precision_deg", arrondi(attendu.precision_deg, 2)},
                       {"tilt_zero_deg", -2.5},
                       {"mesures", 1},
                       {"pente_tilt_vue", nullptr},
                       {"avertissement", nullptr}}));
    EXPECT_TRUE(journal_contient("info Horizon mesuré sur Caméra 3 : la caméra regardait à +9.5° (±" +
                                 fmt::sprintf("%.1f", attendu.precision_deg) + "°) — tilt 0 = -2.5°"));
    const Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["horizons"], Json({{0.2, 9.5, arrondi(attendu.precision_deg, 2)}}));
    EXPECT_EQ(b["tilt_zero_deg"], -2.5);
    EXPECT_EQ(champ_de(rt), b);
    EXPECT_DOUBLE_EQ(rt->horizon_deg(), -2.5);

    // A positive horizon keeps its sign too.
    auto autre = ouvrir("Caméra 4");
    ASSERT_EQ(actions->fov_measure(Json{{"horizon", horizon(autre, elevation(autre, 3.0, 0.0), 0.0)}})["ok"], true);
    EXPECT_NE(journal_page().back().find("— tilt 0 = +3.0°"), std::string::npos) << journal_page().back();
    EXPECT_NE(journal_page().back().find("regardait à +3.0° (±"), std::string::npos) << journal_page().back();
}

TEST_F(Champ, HorizonMesuresGardees) {
    struct Cas {
        const char* nom;
        Json stockees;  // the stored measures before this one
        double tilt;    // raw tilt of the new measure, whose horizon is 1.5°
        Json tuning;
        double zero;              // expected horizon
        std::size_t mesures;      // expected number kept
        Json pente;               // expected observed slope
        const char* avert;        // expected warning, "" for none
    };
    // At raw tilt 0.16 the camera looks at 1.5 + 9.6 = 11.1°.
    const std::vector<Cas> cas = {
        {"deux", Json({{0.0, 1.0, 0.3}}), 0.05, Json::object(), 1.5, 2, nullptr, ""},
        {"deux, la plus haute", Json({{0.0, 3.0, 0.3}}), 0.05, Json::object(), 3.0, 2, nullptr, ""},
        {"écart 0.15", Json({{0.0, 30.0, 0.3}}), 0.15, Json::object(), 30.0, 2, nullptr, ""},
        {"écart 0.16", Json({{0.0, 1.5, 0.3}}), 0.16, Json::object(), 1.5, 2, 60.0, ""},
        {"pente négative", Json({{0.0, 14.1, 0.3}}), 0.16, Json::object(), 14.1, 2, -18.8,
         "le tilt monte quand sa position baisse : le sens du tilt de cette caméra est inversé — passez `invert_tilt` à "
         "true dans config.yaml, effacez l'angle et remesurez"},
        {"10 %", Json({{0.0, 0.54, 0.3}}), 0.16, Json::object(), 1.5, 2, 66.0, ""},
        {"20 %", Json({{0.0, -0.42, 0.3}}), 0.16, Json::object(), 1.5, 2, 72.0,
         "les mesures donnent 72 °/unité en tilt contre 60 utilisés : corrigez les angles des butées (onglet Étalonnage)"},
        {"modèle plat, 0.1 °/unité", Json({{0.0, 1.484, 0.3}}), 0.16, Json{{"tilt_range_deg", 0.0}}, 1.5, 2, 0.1, ""},
        {"modèle plat, 1 °/unité", Json({{0.0, 1.34, 0.3}}), 0.16, Json{{"tilt_range_deg", 0.0}}, 1.5, 2, 1.0,
         "les mesures donnent 1 °/unité en tilt contre 0 utilisés : corrigez les angles des butées (onglet Étalonnage)"},
        {"entrées abîmées", Json::array({5, Json::object({{"a", 1}}), Json::array({1.0}), Json::array({0.0, 1.5, 0.3, "note"})}), 0.05, Json::object(), 1.5, 2, nullptr, ""},
    };
    for (const Cas& c : cas) {
        Json blocs = Json{{"fov_calibration", Json{{"horizons", c.stockees}, {"centre", {0.5, 0.5}}}}};
        if (!c.tuning.empty()) blocs["tuning"] = c.tuning;
        auto rt = ouvrir(c.nom, blocs);
        // The model's slope: 60 °/unit, or none with a flat tilt.
        const double e = c.tuning.empty() ? 1.5 + 60.0 * c.tilt : 1.5;
        const Json r = actions->fov_measure(Json{{"horizon", horizon(rt, e, c.tilt)}});
        ASSERT_EQ(r["ok"], true) << c.nom << " " << r;
        EXPECT_EQ(r["tilt_zero_deg"], c.zero) << c.nom;
        EXPECT_EQ(r["mesures"], c.mesures) << c.nom;
        if (c.pente.is_null()) {
            EXPECT_EQ(r["pente_tilt_vue"], nullptr) << c.nom;
        } else {
            EXPECT_NEAR(r["pente_tilt_vue"].get<double>(), c.pente.get<double>(), 0.051) << c.nom;
        }
        EXPECT_EQ(r["avertissement"], *c.avert ? Json(c.avert) : Json()) << c.nom;
        const Json b = livre(rt, "fov_calibration");
        EXPECT_EQ(b["horizons"].size(), c.mesures) << c.nom;
        EXPECT_EQ(b["centre"], Json({0.5, 0.5})) << c.nom;
        if (*c.avert) {
            EXPECT_NE(journal_page().back().find(std::string(" ; ") + c.avert), std::string::npos) << c.nom;
        }
    }
    // The malformed entries are dropped without a word; a longer one stays whole.
    EXPECT_EQ(livre(reglee, "fov_calibration")["horizons"][0], Json({0.0, 1.5, 0.3, "note"}));

    // The tenth measure pushes the oldest out.
    Json neuf = Json::array();
    for (int i = 0; i < 9; ++i) neuf.push_back(Json{0.0, 1.0 + i, 0.3});
    auto rt = ouvrir("Dixième", Json{{"fov_calibration", Json{{"horizons", neuf}}}});
    const Json r = actions->fov_measure(Json{{"horizon", horizon(rt, 1.5 + 3.0, 0.05)}});
    EXPECT_EQ(r["mesures"], 9);
    const Json h = livre(rt, "fov_calibration")["horizons"];
    EXPECT_EQ(h[0], Json({0.0, 2.0, 0.3}));
    EXPECT_EQ(h[8][0], 0.05);
    // Horizons 2..9 and 1.5: the median of nine is the fifth.
    EXPECT_EQ(r["tilt_zero_deg"], 5.0);
}

TEST_F(Champ, HorizonRefus) {
    auto rt = ouvrir("Caméra 3");
    const Json bon = horizon(rt, 5.0, 0.0);
    const std::size_t lignes = journal_page().size();
    Json texte = bon;
    for (auto it = texte.begin(); it != texte.end(); ++it) it.value() = fixe(it.value().get<double>(), 12);
    EXPECT_EQ(actions->_fov_horizon(rt, texte)["ok"], true);
    ASSERT_EQ(journal_page().size(), lignes + 1);
    const Json apres = livre(rt, "fov_calibration");

    Json manque = bon;
    manque.erase("tilt2");
    Json illisible = bon;
    illisible["u2"] = "gauche";
    Json nul = bon;
    nul["pan1"] = nullptr;
    for (const Json& h : {Json::array({1, 2}), Json(5), Json("abc"), manque, illisible, nul})
        EXPECT_EQ(actions->fov_measure(Json{{"horizon", h}}), Json({{"ok", false}, {"raison", "pointage incomplet"}})) << h;
    Json court = bon;
    court["pan2"] = 0.005;
    EXPECT_EQ(actions->fov_measure(Json{{"horizon", court}})["raison"],
              "la caméra n'a presque pas tourné : faites un panoramique d'au moins un quart d'image");
    Json zoom = bon;
    zoom["zoom"] = "moitié";
    EXPECT_THROW(actions->fov_measure(Json{{"horizon", zoom}}), ErreurValeur);
    EXPECT_EQ(livre(rt, "fov_calibration"), apres);
    EXPECT_EQ(journal_page().size(), lignes + 1);
}

// ---- zoom curve ------------------------------------------------------------------------------

TEST_F(Champ, CourbeDuZoom) {
    ptz_cfg["zoom_ratio"] = 20.0;
    auto rt = ouvrir("Caméra 5");
    Json r = actions->fov_courbe(Json{{"largeur_ref", 0.2}, {"zoom_ref", "0"}});
    ASSERT_EQ(r["ok"], true);
    ASSERT_EQ(r["courbe"].size(), 51u);
    EXPECT_EQ(r["courbe"][0], Json({{"z", 0.0}, {"mesure", 1.0}, {"estime", 1.0}, {"largeur_mesure", 0.2}, {"largeur_estime", 0.2}}));
    EXPECT_EQ(r["courbe"][50]["z"], 1.0);
    EXPECT_EQ(r["courbe"][50]["estime"], 20.0);
    EXPECT_EQ(r["courbe"][50]["largeur_estime"], 4.0);
    EXPECT_EQ(r["courbe"][25]["z"], 0.5);
    for (const Json& s : r["courbe"]) EXPECT_EQ(s["mesure"], s["estime"]) << s;
    EXPECT_EQ(r["points"], Json::array());
    EXPECT_EQ(r["mesuree"], false);
    EXPECT_EQ(r["zoom"], nullptr);

    // A measured curve: what the engine knows beside what it believes.
    rt->fov_mesure.remplacer(ptz::CourbeFov({{0.0, 60.0}, {1.0, 10.0}}));
    rt->note_zoom(0.3);
    r = actions->fov_courbe();
    EXPECT_EQ(r["mesuree"], true);
    EXPECT_EQ(r["points"], Json({{0.0, 60.0}, {1.0, 10.0}}));
    EXPECT_EQ(r["zoom"], 0.3);
    EXPECT_NEAR(r["courbe"][50]["mesure"].get<double>(), std::tan(30 * RAD) / std::tan(5 * RAD), 1e-4);
    EXPECT_FALSE(r["courbe"][0].contains("largeur_mesure"));
    // A partial or unreadable reference is ignored.
    for (const Json& p : {Json{{"largeur_ref", 0.2}}, Json{{"largeur_ref", 0.2}, {"zoom_ref", "abc"}}}) {
        const Json sans = actions->fov_courbe(p);
        EXPECT_EQ(sans["ok"], true);
        EXPECT_FALSE(sans["courbe"][3].contains("largeur_estime")) << p;
    }
    ouvrir("Fixe", Json::object(), false);
    EXPECT_EQ(actions->fov_courbe(), Json({{"ok", false}, {"raison", "aucune caméra motorisée réglée"}}));
}

// ---- reframing -------------------------------------------------------------------------------

TEST_F(Champ, Recadrage) {
    Json bloc = Json{{"centre", {0.48, 0.52}}, {"course_pan", 340.0}, {"tilt_zero_deg", 4.0}, {"horizons", {{0.0, 4.0, 0.3}}}};
    auto rt = ouvrir("Caméra 6", Json{{"fov_calibration", bloc}});
    const auto pas = [&](double z0, double z1, Json l0, Json l1) {
        return actions->fov_recadrage(
            Json{{"recadrage", true}, {"zoom_depart", z0}, {"zoom_arrivee", z1}, {"largeur_depart", l0}, {"largeur_arrivee", l1}});
    };
    EXPECT_EQ(pas(0.3, 0.3, 0.2, 0.5)["raison"], "le zoom n'a pas bougé entre les deux tracés");
    EXPECT_EQ(pas(0.2, 0.5, 0.3, 0.2)["raison"],
              "en zoomant, le cadre doit grandir : il est passé de 30% à 20% de la largeur d'image. Avez-vous bien encadré "
              "le MÊME détail ?");
    EXPECT_EQ(pas(0.5, 0.2, 0.2, 0.3)["raison"],
              "en dézoomant, le cadre doit rétrécir : il est passé de 20% à 30% de la largeur d'image. Avez-vous bien "
              "encadré le MÊME détail ?");
    EXPECT_EQ(pas(0.2, 0.5, 0.2, 0.22)["raison"],
              "le cadre n'a pas assez changé de taille : zoomez davantage entre les deux tracés (au moins 15 %)");
    EXPECT_EQ(pas(0.2, 0.5, 0.0, 0.22)["raison"], "un cadre de largeur nulle ne mesure rien");
    EXPECT_EQ(actions->fov_recadrage(Json{{"zoom_depart", 0.2}, {"zoom_arrivee", 0.5}, {"largeur_depart", 0.2}})["raison"],
              "mesure incomplète");
    EXPECT_EQ(pas(0.2, 0.5, "large", 0.3)["raison"], "mesure incomplète");
    EXPECT_EQ(pas(0.2, 0.5, nullptr, 0.3)["raison"], "mesure incomplète");
    // Heights of another kind, or a zoom of no number kind, reach the route.
    EXPECT_THROW(actions->fov_recadrage(Json{{"zoom_depart", 0.2}, {"zoom_arrivee", 0.6}, {"largeur_depart", 0.2},
                                             {"largeur_arrivee", 0.5}, {"hauteur_depart", "0.3"}, {"hauteur_arrivee", 0.75}}),
                 ErreurType);
    EXPECT_TRUE(rt->fov_mesure.lire()->points().empty());
    const Json avant = livre(rt, "fov_calibration");

    // A 60° lens everywhere by the estimate: from zoom 0.2 to 0.6 the frame grew 2.5 times.
    const Json r = pas(0.2, 0.6, "0.2", 0.5);
    ASSERT_EQ(r["ok"], true) << r;
    const double attendu = 2.0 * std::atan(std::tan(30.0 * RAD) / 2.5) / RAD;
    EXPECT_EQ(r, Json({{"ok", true}, {"zoom", 0.6}, {"hfov_deg", arrondi(attendu, 2)}, {"rapport", 2.5},
                       {"points", {{0.2, 60.0}, {0.6, arrondi(attendu, 2)}}}}));
    const Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["points"], r["points"]);
    EXPECT_EQ(b["origines"], Json({{"0.200", "zoom"}, {"0.600", "zoom"}}));
    for (const char* m : {"centre", "course_pan", "tilt_zero_deg", "horizons"}) EXPECT_EQ(b[m], avant[m]) << m;
    EXPECT_TRUE(b.contains("mesure_le"));
    EXPECT_EQ(champ_de(rt), b);
    EXPECT_TRUE(journal_contient("info Champ mesuré sur Caméra 6 par recadrage : " + fmt::sprintf("%.2f", attendu) +
                                 "° à zoom 0.60 (× 2.50 depuis zoom 0.20)"));
    // The next step starts from the measured curve.
    EXPECT_NEAR(rt->fov_deg(0.6), attendu, 0.01);

    // From 0.40 to 0.43 the arrival point replaces the start one.
    const Json proche = pas(0.40, 0.43, 0.2, 0.3);
    ASSERT_EQ(proche["ok"], true) << proche;
    int pres = 0;
    for (const Json& p : proche["points"])
        if (std::fabs(p[0].get<double>() - 0.415) < 0.05) ++pres;
    EXPECT_EQ(pres, 1);
    EXPECT_EQ(proche["points"].size(), 3u);

    ouvrir("Fixe", Json::object(), false);
    EXPECT_EQ(pas(0.2, 0.6, 0.2, 0.5)["raison"], "aucune caméra motorisée réglée");
}

TEST_F(Champ, RecadrageSurUnEtalonnageAbime) {
    // A stored curve whose fields grow is set aside: the step is measured from the estimate and
    // the new points replace it.
    auto rt = ouvrir("Caméra 6", Json{{"fov_calibration", Json{{"points", {{0.0, 30.0}, {0.5, 40.0}}}}}});
    const Json r = actions->fov_recadrage(
        Json{{"zoom_depart", 0.0}, {"zoom_arrivee", 0.5}, {"largeur_depart", 0.2}, {"largeur_arrivee", 0.4}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(livre(rt, "fov_calibration")["points"], Json({{0.0, 60.0}, {0.5, 32.2}}));
    // A configured field no lens has: the operator is sent to erase the field measures.
    ptz_cfg["fov_wide_deg"] = 0.04;
    ouvrir("Caméra 7");
    EXPECT_EQ(actions->fov_recadrage(Json{{"zoom_depart", 0.0}, {"zoom_arrivee", 0.5}, {"largeur_depart", 0.2},
                                          {"largeur_arrivee", 0.4}})["raison"],
              "l'étalonnage enregistré est incohérent (champ de 0° à ce zoom). Effacez les mesures de champ, puis "
              "recommencez.");
}

// ---- zoom drive ------------------------------------------------------------------------------

class Zoom : public Champ {
protected:
    // A camera on the simulated ONVIF camera, its motion on the test clock: the lens moves
    // `taux` × the order in zoom units per second.
    std::shared_ptr<CameraRuntime> onvif(double taux = 0.24) {
        cam.horloge(horloge);
        cam.vitesses([taux](int axe, double c) { return axe == 2 ? taux * c : 0.5 * c; });
        auto rt = ouvrir("Optique", Json::object(), false);
        ptz::ParametresOnvif p = cam.parametres();
        p.timeout = 3.0;
        backend = ptz::OnvifSoapBackend::creer(p);
        backend->connect();
        rt->ptz.store(backend);
        return rt;
    }
    // The camera placed there, then the absolute move refused or not.
    void placer(double pan, double tilt, double zoom, bool refuse) {
        cam.refuser_absolu(false);
        ASSERT_EQ(backend->absolute_move(pan, tilt, zoom), true);
        cam.refuser_absolu(refuse);
        debut_ = cam.requetes().size();
    }
    // Operations received since the placement.
    std::vector<std::string> operations() {
        const auto r = cam.operations();
        return {r.begin() + static_cast<std::ptrdiff_t>(debut_), r.end()};
    }
    essai::CameraOnvif cam;
    std::shared_ptr<ptz::OnvifSoapBackend> backend;
    std::size_t debut_ = 0;
};

TEST_F(Zoom, AbsoluRenvoieLePanEtLeTiltLus) {
    auto rt = onvif();
    for (const auto& [demande, cible] : std::vector<std::pair<Json, double>>{{0.7, 0.7}, {1.7, 1.0}, {-0.3, 0.0}, {"0.4", 0.4}}) {
        placer(0.25, -0.125, 0.5, false);
        const Json r = actions->fov_aller_zoom(Json{{"aller_zoom", demande}});
        EXPECT_EQ(r, Json({{"ok", true}, {"zoom", cible}, {"voie", "absolu"}})) << demande;
        const auto req = cam.requetes().back();
        EXPECT_EQ(req.operation, "AbsoluteMove");
        EXPECT_NE(req.corps.find("<tt:PanTilt x=\"0.2500\" y=\"-0.1250\"/><tt:Zoom x=\"" + fixe(cible, 4) + "\"/>"),
                  std::string::npos)
            << req.corps;
    }
    for (const Json& mauvais : {Json("loin"), Json("nan"), Json::array()})
        EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", mauvais}})["raison"], "zoom demandé illisible") << mauvais;
    EXPECT_EQ(actions->fov_aller_zoom(Json::object())["raison"], "zoom demandé illisible");
}

TEST_F(Zoom, BoucleFermeeQuandLAbsoluEstRefuse) {
    auto rt = onvif();
    // Already there: no order at all.
    placer(0.0, 0.0, 0.51, true);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 0.5}}), Json({{"ok", true}, {"zoom", 0.51}, {"voie", "déjà là"}}));
    EXPECT_EQ(operations(), (std::vector<std::string>{"GetStatus", "AbsoluteMove", "GetStatus"}));

    // The lens moves 0.024 a step: the arrival is read 0.005 short of the target, no further.
    struct Cas {
        double depart, cible, final_;
    };
    for (const Cas& c : std::vector<Cas>{{0.5, 0.6, 0.596}, {0.498, 0.6, 0.618}, {0.4, 0.3, 0.304}, {0.402, 0.3, 0.282}}) {
        placer(0.1, 0.2, c.depart, true);
        const double t0 = horloge->monotone().secondes();
        const Json r = actions->fov_aller_zoom(Json{{"aller_zoom", c.cible}});
        EXPECT_EQ(r, Json({{"ok", true}, {"zoom", c.final_}, {"voie", "vitesse"}})) << c.depart;
        const auto ops = operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "ContinuousMove"), 1) << c.depart;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "Stop"), 1) << c.depart;
        EXPECT_EQ(ops[ops.size() - 2], "Stop") << c.depart;
        EXPECT_NEAR(horloge->monotone().secondes() - t0, 0.2 * std::round(std::fabs(c.final_ - c.depart) / 0.024), 1e-9);
        // Pan and tilt untouched, the lens stopped.
        const auto pos = cam.position();
        horloge->avancer(1.0);
        EXPECT_EQ(cam.position(), pos);
        EXPECT_NEAR(pos[0], 0.1, 1e-9);
    }
}

TEST_F(Zoom, ButeeEtPlafond) {
    auto rt = onvif();
    // An end stop at 0.93 on the way to 1.0 is close enough; at 0.85 it is a failure.
    cam.butee_zoom(0.93);
    placer(0.0, 0.0, 0.7, true);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 1.0}}), Json({{"ok", true}, {"zoom", 0.93}, {"voie", "vitesse"}}));
    cam.butee_zoom(0.85);
    placer(0.0, 0.0, 0.7, true);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 1.0}}),
              Json({{"ok", false},
                    {"zoom", 0.85},
                    {"raison", "le zoom s'est arrêté à 85% au lieu de 100% — butée, ou moteur qui ne suit pas"}}));
    const auto ops = operations();
    // Five still reads after the end stop, then the stop and the final read.
    EXPECT_EQ(ops.back(), "GetStatus");
    EXPECT_EQ(ops[ops.size() - 2], "Stop");
}

TEST_F(Zoom, PlafondDeQuinzeSecondes) {
    // 0.0028 a step: never still, never there.
    auto rt = onvif(0.028);
    placer(0.0, 0.0, 0.1, true);
    const double t0 = horloge->monotone().secondes();
    const Json r = actions->fov_aller_zoom(Json{{"aller_zoom", 0.9}});
    const double duree = horloge->monotone().secondes() - t0;
    EXPECT_GE(duree, CalibrationActions::_ZOOM_PLAFOND_S - 1e-9);
    EXPECT_LE(duree, CalibrationActions::_ZOOM_PLAFOND_S + CalibrationActions::_ZOOM_PAS_S + 1e-9);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NEAR(r["zoom"].get<double>(), 0.1 + 0.014 * duree, 0.002);
    EXPECT_EQ(r["raison"], "le zoom s'est arrêté à 31% au lieu de 90% — butée, ou moteur qui ne suit pas");
}

TEST_F(Zoom, SansAbsoluOuSansZoom) {
    // A VISCA camera zooms continuously but goes to no position.
    essai::CameraVisca visca;
    auto rt = ouvrir("Visca", Json::object(), false);
    auto b = std::make_shared<ptz::ViscaIPBackend>("127.0.0.1", visca.port());
    b->connect();
    rt->ptz.store(b);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 0.5}}),
              Json({{"ok", false}, {"raison", "cette caméra ne sait pas aller à une position"}}));
    ouvrir("Fixe", Json::object(), false);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 0.5}})["raison"], "aucune caméra motorisée réglée");

    // The closed loop on scripted motors.
    auto s = ouvrir("Scriptée");
    auto m = moteur(s);
    EXPECT_EQ(actions->fov_aller_zoom(Json{{"aller_zoom", 0.5}})["raison"], "cette caméra ne sait pas aller à une position");
    m->placer(0.0, 0.0, std::nullopt);
    EXPECT_EQ(actions->_zoom_en_vitesse(s, 0.5)["raison"], "cette caméra ne publie pas son zoom");
    EXPECT_TRUE(m->recus().empty());

    // A lens that stops publishing its zoom during the loop has not been seen to arrive.
    m->placer(0.0, 0.0, 0.2);
    int base = m->lectures;
    m->pendant_lecture = [&m, &base] {
        if (m->lectures == base + 2) m->position = ptz::Position{0.0, 0.0, std::nullopt, false};
    };
    EXPECT_EQ(actions->_zoom_en_vitesse(s, 0.8), Json({{"ok", false}, {"raison", "cette caméra ne publie pas son zoom"}}));
    EXPECT_EQ(m->recus(), (std::vector<std::string>{"zoom 0.5", "stop"}));

    // A zoom that never starts: five still reads from the start position end the loop.
    m->oublier();
    m->pendant_lecture = nullptr;
    m->placer(0.0, 0.0, 0.2);
    const int lues = m->lectures;
    EXPECT_EQ(actions->_zoom_en_vitesse(s, 0.8)["raison"],
              "le zoom s'est arrêté à 20% au lieu de 80% — butée, ou moteur qui ne suit pas");
    EXPECT_EQ(m->lectures - lues, 7);

    // A read error inside the loop: the stop goes first, then the error reaches the caller.
    m->oublier();
    base = m->lectures;
    m->pendant_lecture = [&m, &base] {
        if (m->lectures == base + 2) m->erreur_position = "lien coupé";
    };
    EXPECT_THROW(actions->_zoom_en_vitesse(s, 0.8), ErreurConnexion);
    EXPECT_EQ(m->recus(), (std::vector<std::string>{"zoom 0.5", "stop"}));
}

// ---- through the web server ------------------------------------------------------------------

TEST_F(Champ, ParLeServeurWeb) {
    auto rt = ouvrir("Caméra 8");
    server::FournisseursWeb f;
    actions->fournir(f);
    essai_web::ServeurEssai s(f);
    const auto post = [&](const Json& corps) {
        const auto r = essai_web::requete(s.port, "POST", "/api/fov", ecrire_json(corps));
        EXPECT_EQ(r.status, 200) << r.corps;
        return lire_json(r.corps);
    };
    EXPECT_EQ(post(Json{{"courbe", true}})["courbe"].size(), 51u);
    EXPECT_EQ(post(Json{{"aller_zoom", 0}})["raison"], "cette caméra ne sait pas aller à une position");
    EXPECT_EQ(post(Json{{"recadrage", true}, {"zoom_depart", 0.2}})["raison"], "mesure incomplète");
    EXPECT_EQ(post(Json::object())["raison"], "pointage incomplet");

    // Two horizon measures posted at once on one camera: both are kept.
    const Json h = Json{{"horizon", horizon(rt, 5.0, 0.0)}};
    for (int tour = 0; tour < 3; ++tour) {
        std::thread a([&] { EXPECT_EQ(post(h)["ok"], true); });
        std::thread b([&] { EXPECT_EQ(post(h)["ok"], true); });
        a.join();
        b.join();
    }
    EXPECT_EQ(livre(rt, "fov_calibration")["horizons"].size(), 6u);
    EXPECT_EQ(champ_de(rt)["horizons"].size(), 6u);
}

}  // namespace
