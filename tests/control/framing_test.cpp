// The framing controller: the followed subject's aim point, construction from the configuration,
// the update chain (gap test, smoothing, dead zone with hysteresis, PID, cap, ramp), the head
// size and zoom rate, the lost-target phases, disarming, run-time tuning, and a closed loop
// against a simulated camera.
#include "vistrel/control/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/config.hpp"

using namespace vistrel;
using namespace vistrel::control;
using vistrel::vision::CourbeProfondeur;
using vistrel::vision::ReglesCadrage;

namespace {

const double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double DT = 1.0 / 30.0;
constexpr double W = 1920.0;
constexpr double H = 1080.0;

std::unique_ptr<FramingController> cadreur(const Json& framing = Json::object(), const Json& pid = Json::object()) {
    return std::make_unique<FramingController>(framing, pid);
}

// A body box without head.
Target boite(std::int64_t id, double x1, double y1, double x2, double y2) {
    Target t;
    t.track_id = id;
    t.x1 = x1;
    t.y1 = y1;
    t.x2 = x2;
    t.y2 = y2;
    return t;
}

// A subject whose head centre is at (x, y) pixels, its head `taille` pixels high, its body box
// below it.
Target sujet(double x, double y, double taille = 100.0, std::int64_t id = 1) {
    Target t;
    t.track_id = id;
    t.x1 = x - 150;
    t.x2 = x + 150;
    t.y1 = y - taille * 0.6;
    t.y2 = t.y1 + taille / 0.15;
    t.head = std::array<double, 4>{x - taille * 0.4, y - taille / 2, x + taille * 0.4, y + taille / 2};
    return t;
}

// The vertical place the controller aims at with its default settings (no curve).
constexpr double Y_VISE = 0.33 * H;

template <typename E>
std::string refus(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Target

TEST(Target, BodyBoxAndAimPoint) {
    Target t = boite(3, 100, 200, 300, 700);
    EXPECT_EQ(t.center(), std::make_pair(200.0, 450.0));
    EXPECT_EQ(t.width(), 200.0);
    EXPECT_EQ(t.height(), 500.0);
    EXPECT_FALSE(t.head_height().has_value());
    EXPECT_EQ(t.head_point(), std::make_pair(200.0, 260.0));
    EXPECT_EQ(t.point_de_visee(), std::make_pair(200.0, 260.0));
    EXPECT_EQ(t.point_de_visee(0.2), std::make_pair(200.0, 300.0));
    EXPECT_EQ(t.point_de_visee(0.0), std::make_pair(200.0, 200.0));
    EXPECT_EQ(t.confidence, 1.0);
    EXPECT_FALSE(t.head_from_face);
    EXPECT_FALSE(t.group_zoom_limit.has_value());
    EXPECT_EQ(Target::TETE_SOUS_LE_HAUT, 0.12);

    t.head = std::array<double, 4>{180, 210, 220, 270};
    EXPECT_EQ(t.head_height(), 60.0);
    EXPECT_EQ(t.point_de_visee(0.2), std::make_pair(200.0, 240.0));
    EXPECT_EQ(t.head_point(), std::make_pair(200.0, 240.0));

    t.head = std::array<double, 4>{180, 250, 220, 250};
    EXPECT_FALSE(t.head_height().has_value());
    EXPECT_EQ(t.point_de_visee(), std::make_pair(200.0, 250.0));
}

TEST(Target, DegenerateBodyBox) {
    const Target t = boite(1, 100, 700, 300, 200);
    EXPECT_EQ(t.height(), -500.0);
    EXPECT_EQ(t.point_de_visee(), std::make_pair(200.0, 640.0));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(FramingConstruction, EmptySectionsGiveTheDefaults) {
    const auto c = cadreur();
    const ReglagesCadreur r = c->reglages();
    EXPECT_EQ(r.target_x, 0.5);
    EXPECT_EQ(r.target_y, 0.33);
    EXPECT_EQ(r.deadzone_x, 0.08);
    EXPECT_EQ(r.deadzone_y, 0.08);
    EXPECT_EQ(r.max_speed, 0.55);
    EXPECT_EQ(r.reactivite, 1.0);
    EXPECT_EQ(r.zoom_reactivite, 1.0);
    EXPECT_EQ(r.lissage_s, 0.12);
    EXPECT_EQ(r.lost_coast_ms, 250.0);
    EXPECT_EQ(r.lost_timeout_ms, 1500.0);
    EXPECT_EQ(c->slew_pan().max_rate, 2.5);
    EXPECT_EQ(c->slew_tilt().max_rate, 2.5);
    for (const PID& p : {c->pid_pan(), c->pid_tilt()}) {
        EXPECT_EQ(p.kp, 1.0);
        EXPECT_EQ(p.ki, 0.0);
        EXPECT_EQ(p.kd, 0.0);
        EXPECT_EQ(p.output_limit, 1.0);
        EXPECT_EQ(p.integral_limit, 0.3);
        EXPECT_EQ(p.derivative_alpha, 0.6);
    }
    EXPECT_FALSE(c->regles());
    EXPECT_FALSE(c->courbe());
    const EtatCadreur e = c->etat();
    EXPECT_FALSE(e._last_time || e._last_target_time || e._current_id || e._aim_lisse || e._zoom_marge);
    EXPECT_EQ(e._corrige_zoom, 0);
    // Null sections count as empty.
    EXPECT_EQ(FramingController(Json(), Json()).reglages().max_speed, 0.55);
}

TEST(FramingConstruction, SectionsAndSubSections) {
    const auto c = cadreur(Json::parse(R"({"max_speed": "0.7", "lost_coast_ms": 300, "slew_rate": 4,
                                           "inconnue": "x"})"),
                           Json::parse(R"({"pan": {"kp": 2, "derivative_alpha": 0.1}, "slew_rate": 9,
                                           "tilt": {"ki": 0.5, "integral_limit": 0.2}})"));
    EXPECT_EQ(c->reglages().max_speed, 0.7);
    EXPECT_EQ(c->reglages().lost_coast_ms, 300.0);
    EXPECT_EQ(c->slew_pan().max_rate, 4.0);
    EXPECT_EQ(c->slew_tilt().max_rate, 4.0);
    EXPECT_EQ(c->pid_pan().kp, 2.0);
    EXPECT_EQ(c->pid_pan().ki, 0.0);
    EXPECT_EQ(c->pid_pan().derivative_alpha, 0.6);
    EXPECT_EQ(c->pid_tilt().kp, 1.0);
    EXPECT_EQ(c->pid_tilt().ki, 0.5);
    EXPECT_EQ(c->pid_tilt().integral_limit, 0.2);
}

TEST(FramingConstruction, NonFiniteOrUnreadableValuesAreRefusedNamingTheKey) {
    struct Cas {
        const char* framing;
        const char* pid;
        const char* message;
    };
    const std::vector<Cas> valeurs = {
        {R"({"max_speed": NaN})", "{}", "Configuration framing.max_speed : une valeur numérique finie est requise"},
        {R"({"slew_rate": "inf"})", "{}", "Configuration framing.slew_rate : une valeur numérique finie est requise"},
        {"{}", R"({"pan": {"kp": Infinity}})", "Configuration pid.pan.kp : une valeur numérique finie est requise"},
        {"{}", R"({"tilt": {"output_limit": "nan"}})",
         "Configuration pid.tilt.output_limit : une valeur numérique finie est requise"},
        {R"({"reactivite": "vite"})", "{}",
         "Configuration framing.reactivite : impossible de convertir en nombre : 'vite'"},
    };
    for (const auto& c : valeurs) {
        EXPECT_EQ(refus<ErreurValeur>([&] { FramingController(lire_json(c.framing), lire_json(c.pid)); }),
                  c.message);
    }
    for (const auto& [framing, pid] : std::vector<std::pair<const char*, const char*>>{
             {R"({"lissage_s": null})", "{}"},
             {R"({"target_x": [0.5]})", "{}"},
             {"{}", R"({"pan": 3})"},
             {"[1]", "{}"},
         }) {
        const std::string m =
            refus<ErreurType>([&] { FramingController(Json::parse(framing), Json::parse(pid)); });
        EXPECT_EQ(m.rfind("Configuration ", 0), 0u) << framing << " " << pid << " → " << m;
    }
}

TEST(FramingConstruction, BundledConfigurationGivesBothAxesTheirGains) {
    const Json cfg = config::load_config(std::string(VISTREL_SOURCE_DIR) + "/config.yaml");
    const FramingController c(cfg["framing"], cfg["pid"]);
    for (const PID& p : {c.pid_pan(), c.pid_tilt()}) {
        EXPECT_EQ(p.kp, 0.9);
        EXPECT_EQ(p.ki, 0.0);
        EXPECT_EQ(p.kd, 0.1);
    }
    EXPECT_EQ(c.reglages().max_speed, cfg["framing"]["max_speed"].get<double>());
}

// ---------------------------------------------------------------------------------------------
// Update: time steps and frame size

TEST(FramingUpdate, FirstUpdateAndGapsGiveTheNeutralOutput) {
    const ControlOutput neutre;
    auto c = cadreur();
    EXPECT_EQ(c->update(sujet(1500, 500), {W, H}, 10.0), neutre);
    EXPECT_FALSE(c->etat()._current_id.has_value());
    const ControlOutput suivant = c->update(sujet(1500, 500), {W, H}, 10.0 + DT);
    EXPECT_TRUE(suivant.has_target);
    EXPECT_GT(suivant.pan, 0.0);
    EXPECT_EQ(c->update(sujet(1500, 500), {W, H}, 10.0 + DT), neutre) << "same timestamp";
    EXPECT_EQ(c->update(sujet(1500, 500, 100, 2), {W, H}, 13.0), neutre) << "more than 2.5 s";
    EXPECT_EQ(c->etat()._current_id, 1) << "a gap does not register the target";
    EXPECT_EQ(c->slew_pan()._value, 0.0);
    // Exactly 2.5 s still counts as continuous tracking.
    const ControlOutput apres = c->update(sujet(1500, 500, 100, 2), {W, H}, 15.5);
    EXPECT_TRUE(apres.has_target);
    EXPECT_EQ(c->etat()._current_id, 2);
    EXPECT_FALSE(cadreur()->update(std::nullopt, {W, H}, 1.0).has_target);
}

TEST(FramingUpdate, FrameWithoutSizeDisarmsAndGivesTheNeutralOutput) {
    for (const auto& taille : std::vector<std::pair<double, double>>{{0, 0}, {W, 0}, {0, H}, {-1, H}, {NAN_, H}}) {
        auto c = cadreur();
        c->update(sujet(1500, 500), {W, H}, 0.0);
        ASSERT_GT(c->update(sujet(1500, 500), {W, H}, DT).pan, 0.0);
        const ControlOutput o = c->update(sujet(1500, 500), taille, 2 * DT);
        EXPECT_EQ(o, ControlOutput()) << taille.first << "×" << taille.second;
        EXPECT_EQ(c->slew_pan()._value, 0.0);
        EXPECT_FALSE(std::isnan(c->update(sujet(1500, 500), {W, H}, 3 * DT).pan));
    }
}

// ---------------------------------------------------------------------------------------------
// Update: dead zone, PID, cap, ramp

TEST(FramingUpdate, DeadZoneWithHysteresisOnA1920PixelImage) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    double t = 0.0;
    c->update(std::nullopt, {W, H}, t);
    const auto passe = [&](double x) {
        t += DT;
        return c->update(sujet(x, Y_VISE), {W, H}, t);
    };
    EXPECT_TRUE(passe(820).in_deadzone);
    EXPECT_FALSE(c->etat()._corrige[0]);
    const ControlOutput depart = passe(800);
    EXPECT_FALSE(depart.in_deadzone);
    EXPECT_LT(depart.pan, 0.0);
    EXPECT_TRUE(c->etat()._corrige[0]);
    EXPECT_FALSE(c->etat()._corrige[1]);
    EXPECT_FALSE(passe(880).in_deadzone);
    EXPECT_TRUE(passe(900).in_deadzone);
    EXPECT_FALSE(c->etat()._corrige[0]);
}

TEST(FramingUpdate, HorsZoneAtItsBounds) {
    auto c = cadreur();
    const double zone = 0.08 * 2.0;
    EXPECT_FALSE(c->_hors_zone(0, (820 / W - 0.5) * 2, zone));
    EXPECT_TRUE(c->_hors_zone(0, (800 / W - 0.5) * 2, zone));
    EXPECT_TRUE(c->_hors_zone(0, (880 / W - 0.5) * 2, zone));
    EXPECT_FALSE(c->_hors_zone(0, (900 / W - 0.5) * 2, zone));
    // The flag is per axis.
    EXPECT_TRUE(c->_hors_zone(1, 0.2, zone));
    EXPECT_FALSE(c->_hors_zone(0, 0.1, zone));
    EXPECT_TRUE(c->_hors_zone(1, 0.1, zone));
    // Reaching the zone exactly starts a correction.
    EXPECT_TRUE(c->_hors_zone(0, -0.5, 0.5));
}

TEST(FramingUpdate, FirstRampedPanOfTheWorkedExample) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->update(std::nullopt, {W, H}, 0.0);
    const ControlOutput o = c->update(sujet(1152, Y_VISE), {W, H}, DT);
    EXPECT_NEAR(o.error_x, 0.2, 1e-12);
    EXPECT_NEAR(o.pan, 2.5 / 30.0, 1e-12);
    EXPECT_NEAR(o.pan, 0.0833, 1e-4);
    EXPECT_FALSE(o.in_deadzone);
    EXPECT_TRUE(o.has_target);

    // Without the ramp's limit the command is the effective error 0.2 − 0.064.
    auto libre = cadreur(Json::parse(R"({"lissage_s": 0, "slew_rate": 1000})"));
    libre->update(std::nullopt, {W, H}, 0.0);
    EXPECT_NEAR(libre->update(sujet(1152, Y_VISE), {W, H}, DT).pan, 0.136, 1e-12);
}

TEST(FramingUpdate, SignsOfTheCommands) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->update(std::nullopt, {W, H}, 0.0);
    const ControlOutput o = c->update(sujet(1500, 800), {W, H}, DT);
    EXPECT_GT(o.error_x, 0.0);
    EXPECT_GT(o.error_y, 0.0);
    EXPECT_GT(o.pan, 0.0);
    EXPECT_LT(o.tilt, 0.0);
}

TEST(FramingUpdate, OneAxisInsideItsZone) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"), Json::parse(R"({"pan": {"ki": 1}, "tilt": {"ki": 1}})"));
    c->update(std::nullopt, {W, H}, 0.0);
    for (int i = 1; i <= 5; ++i) c->update(sujet(1500, 800), {W, H}, i * DT);
    EXPECT_NE(c->pid_tilt()._integral, 0.0);
    const double tilt_avant = c->slew_tilt()._value;
    // Vertically back at its place, still far right.
    const ControlOutput o = c->update(sujet(1500, Y_VISE), {W, H}, 6 * DT);
    EXPECT_FALSE(o.in_deadzone);
    EXPECT_EQ(c->pid_tilt()._integral, 0.0);
    EXPECT_NE(c->pid_pan()._integral, 0.0);
    EXPECT_NEAR(o.tilt, std::min(0.0, tilt_avant + 2.5 * DT), 1e-12);
    EXPECT_GT(o.pan, 0.0);
}

TEST(FramingUpdate, BothAxesInsideRampDownAndKeepTheErrors) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->update(std::nullopt, {W, H}, 0.0);
    double t = 0.0;
    for (int i = 0; i < 20; ++i) c->update(sujet(1700, 900), {W, H}, t += DT);
    double pan = c->slew_pan()._value, tilt = c->slew_tilt()._value;
    ASSERT_GT(pan, 0.3);
    ASSERT_LT(tilt, -0.3);
    for (int i = 0; i < 20; ++i) {
        const ControlOutput o = c->update(sujet(970, Y_VISE + 10), {W, H}, t += DT);
        EXPECT_TRUE(o.in_deadzone);
        EXPECT_TRUE(o.has_target);
        EXPECT_NEAR(o.error_x, (970 / W - 0.5) * 2, 1e-12);
        EXPECT_NEAR(o.error_y, ((Y_VISE + 10) / H - 0.33) * 2, 1e-12);
        EXPECT_NEAR(o.pan, std::max(0.0, pan - 2.5 * DT), 1e-12);
        EXPECT_NEAR(o.tilt, std::min(0.0, tilt + 2.5 * DT), 1e-12);
        pan = o.pan;
        tilt = o.tilt;
    }
    EXPECT_EQ(pan, 0.0);
    EXPECT_EQ(tilt, 0.0);
}

TEST(FramingUpdate, ZeroDeadZoneCorrectsTheWholeError) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0, "slew_rate": 1000})"));
    vision::Visee v;
    v.target_y = 0.33;
    v.deadzone_x = 0.0;
    c->placer(v);
    c->update(std::nullopt, {W, H}, 0.0);
    const ControlOutput o = c->update(sujet(980, Y_VISE), {W, H}, DT);
    EXPECT_FALSE(o.in_deadzone);
    EXPECT_NEAR(o.pan, (980 / W - 0.5) * 2, 1e-12);
    const ControlOutput centre = c->update(sujet(960, Y_VISE), {W, H}, 2 * DT);
    EXPECT_FALSE(centre.in_deadzone);
    EXPECT_EQ(centre.pan, 0.0);
}

TEST(FramingUpdate, SpeedCapAfterTheReactivity) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0, "slew_rate": 1000, "reactivite": 4})"));
    c->update(std::nullopt, {W, H}, 0.0);
    // Effective error 0.2: a PID output of 0.2, × 4 = 0.8, capped.
    const double x = (0.5 + (0.2 + 0.064) / 2) * W;
    EXPECT_NEAR(c->update(sujet(x, Y_VISE), {W, H}, DT).pan, 0.55, 1e-12);
}

TEST(FramingUpdate, AimPointSmoothing) {
    auto c = cadreur();
    EXPECT_EQ(c->_lisser(100, 200, 0.0), std::make_pair(100.0, 200.0));
    const auto [x, y] = c->_lisser(200, 400, DT);
    const double alpha = 1 - std::exp(-DT / 0.12);
    EXPECT_NEAR(alpha, 0.243, 1e-3);
    EXPECT_NEAR(x, 100 + 100 * alpha, 1e-9);
    EXPECT_NEAR(y, 200 + 200 * alpha, 1e-9);
    EXPECT_NEAR(1 - std::exp(-0.125 / 0.12), 0.647, 1e-3);
    // A negative step weighs nothing.
    EXPECT_EQ(c->_lisser(900, 900, -1.0), std::make_pair(x, y));

    c->regler("lissage_s", 0);
    EXPECT_EQ(c->_lisser(5, 6, DT), std::make_pair(5.0, 6.0));
    EXPECT_EQ(c->etat()._aim_lisse, std::make_pair(5.0, 6.0));
}

TEST(FramingUpdate, HeadOffsetMemoryStandsInWhenTheHeadDropsOut) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->update(std::nullopt, {W, H}, 0.0);
    // Head centre 50 px below a body top at 300, body 1000 px high: offset 0.05, not 0.12.
    Target t = boite(4, 900, 300, 1100, 1300);
    t.head = std::array<double, 4>{970, 320, 1030, 380};
    double ts = 0.0;
    for (int i = 0; i < 10; ++i) c->update(t, {W, H}, ts += DT);
    ASSERT_TRUE(c->etat()._decalage_tete.has_value());
    EXPECT_NEAR(*c->etat()._decalage_tete, 0.05, 1e-12);
    const ControlOutput avec = c->update(t, {W, H}, ts += DT);
    t.head.reset();
    const ControlOutput sans = c->update(t, {W, H}, ts += DT);
    EXPECT_NEAR(sans.error_y, avec.error_y, 1e-9);
    EXPECT_NEAR(sans.error_y, ((300 + 0.05 * 1000) / H - 0.33) * 2, 1e-9);

    // A body of no height never teaches an offset.
    auto d = cadreur();
    d->update(std::nullopt, {W, H}, 0.0);
    Target plat = boite(5, 900, 300, 1100, 300);
    plat.head = std::array<double, 4>{970, 320, 1030, 380};
    d->update(plat, {W, H}, DT);
    EXPECT_FALSE(d->etat()._decalage_tete.has_value());
}

TEST(FramingUpdate, AnatomicalOffsetBeforeAnyHead) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->update(std::nullopt, {W, H}, 0.0);
    const Target t = boite(4, 900, 300, 1100, 1300);
    EXPECT_NEAR(c->update(t, {W, H}, DT).error_y, ((300 + 0.12 * 1000) / H - 0.33) * 2, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Head size and zoom rate

TEST(FramingTete, MemoryWeight) {
    EXPECT_NEAR(FramingController::_poids_memoire(DT), 0.1993, 1e-4);
    EXPECT_NEAR(FramingController::_poids_memoire(0.125), 0.5654, 1e-4);
    EXPECT_EQ(FramingController::_poids_memoire(0.0), 0.0);
    EXPECT_EQ(FramingController::_poids_memoire(-1.0), 0.0);
}

TEST(FramingTete, ReadsAndAdvances) {
    auto c = cadreur();
    const Target t = sujet(960, 400, 108);
    EXPECT_NEAR(c->taille_tete(t, H), 0.1, 1e-12);
    EXPECT_FALSE(c->etat()._taille_tete_lissee.has_value());
    EXPECT_NEAR(c->taille_tete(t, H, DT), 0.1, 1e-12);
    EXPECT_NEAR(c->taille_tete(sujet(960, 400, 216), H), 0.1, 1e-12) << "a read returns the retained size";
    const double lissee = c->taille_tete(sujet(960, 400, 216), H, DT);
    const double poids = 1 - std::exp(-DT / 0.35);
    EXPECT_NEAR(poids, 0.0908, 1e-4);
    EXPECT_NEAR(lissee, std::exp(std::log(0.1) + poids * std::log(2.0)), 1e-12);
    EXPECT_EQ(c->taille_tete(t, 0.0, DT), 0.0);
    EXPECT_NEAR(1 - std::exp(-0.125 / 0.35), 0.3003, 1e-4);
}

TEST(FramingTete, BodyEstimateUsesTheRatioOfThisSubject) {
    auto c = cadreur();
    Target t = boite(1, 800, 100, 1100, 900);
    t.head = std::array<double, 4>{930, 110, 970, 210};  // ratio 100 / 800 = 0.125
    const double premiere = c->taille_tete(t, H, DT);
    EXPECT_NEAR(*c->etat()._rapport_tete, 0.125, 1e-12);
    t.head.reset();
    EXPECT_NEAR(c->taille_tete(t, H, DT), premiere, 1e-12);

    auto d = cadreur();
    const Target sans_tete = boite(1, 800, 100, 1100, 820);
    EXPECT_NEAR(d->taille_tete(sans_tete, H, DT), 720 / H * 0.15, 1e-12);
    EXPECT_FALSE(d->etat()._rapport_tete.has_value());
}

TEST(FramingTete, BodyOfNoHeightKeepsThePreviousSize) {
    auto c = cadreur();
    const Target plat = boite(1, 800, 100, 1100, 100);
    EXPECT_EQ(c->taille_tete(plat, H, DT), 0.0);
    EXPECT_FALSE(c->etat()._taille_tete_lissee.has_value());
    const double vue = c->taille_tete(sujet(960, 400, 108), H, DT);
    EXPECT_EQ(c->taille_tete(plat, H, DT), vue);
    EXPECT_EQ(c->etat()._taille_tete_lissee, vue);
}

TEST(FramingTete, WantedHeightFromTheCurve) {
    auto c = cadreur();
    const Target t = sujet(960, 400, 108);
    EXPECT_EQ(c->_hauteur_visee(t, H), 0.33);
    c->poser_courbe(std::make_shared<const CourbeProfondeur>(CourbeProfondeur({{0.05, 0.2}, {0.15, 0.4}})));
    EXPECT_NEAR(c->_hauteur_visee(t, H), 0.3, 1e-12);
    EXPECT_EQ(c->_hauteur_visee(t, 0.0), 0.33);
    EXPECT_FALSE(c->etat()._taille_tete_lissee.has_value()) << "a read";
}

namespace {

std::shared_ptr<const ReglesCadrage> regles_tete(double tete, double marge = 0.1) {
    ReglesCadrage r;
    r.hauteur_tete = tete;
    r.zoom_marge = marge;
    return std::make_shared<const ReglesCadrage>(r);
}

}  // namespace

TEST(FramingZoom, CatchUpOfTheWorkedExample) {
    auto c = cadreur();
    c->poser_regles(regles_tete(0.2));
    EXPECT_NEAR(c->_taux_zoom(sujet(960, 400, 108), H, 5.0), 0.43668, 1e-5);
    EXPECT_EQ(c->etat()._corrige_zoom, 1);
    EXPECT_NEAR(*c->etat()._zoom_marge, 0.09531, 1e-5);
    auto d = cadreur();
    d->poser_regles(regles_tete(0.2));
    EXPECT_NEAR(d->_taux_zoom(sujet(960, 400, 432), H, 5.0), -0.43668, 1e-5);
    EXPECT_EQ(d->etat()._corrige_zoom, -1);
    // Twice as reactive doubles the catch-up.
    d->regler("zoom_reactivite", 2);
    EXPECT_NEAR(d->_taux_zoom(sujet(960, 400, 432), H, 5.0), -0.8, 1e-12);
}

TEST(FramingZoom, DeadBandAndHysteresis) {
    auto c = cadreur();
    c->poser_regles(regles_tete(0.2));
    const double marge = std::log1p(0.1), retour = marge * 0.4;
    // A head seen at size s gives a gap ln(0.2 / s).
    const auto vu = [&](double ecart) { return sujet(960, 400, 0.2 / std::exp(ecart) * H); };
    EXPECT_EQ(c->_taux_zoom(vu(marge * 0.999), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
    EXPECT_GT(c->_taux_zoom(vu(marge * 1.001), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 1);
    // Once correcting it carries on under the band, down to the return threshold.
    EXPECT_NEAR(c->_taux_zoom(vu(retour * 1.5), H, 1.0), retour * 0.5 / 1.5, 1e-9);
    EXPECT_EQ(c->etat()._corrige_zoom, 1);
    EXPECT_EQ(c->_taux_zoom(vu(retour * 0.999), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
    // A reversal beyond the band restarts at once the other way.
    c->_taux_zoom(vu(0.5), H, 1.0);
    EXPECT_LT(c->_taux_zoom(vu(-0.5), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, -1);
    // A new margin restarts from rest.
    c->poser_regles(regles_tete(0.2, 0.2));
    EXPECT_EQ(c->_taux_zoom(vu(-0.15), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
}

TEST(FramingZoom, BoundsAndNeutralCases) {
    auto c = cadreur();
    EXPECT_EQ(c->_taux_zoom(sujet(960, 400, 20), H, 1.0), 0.0) << "no rules";
    c->poser_regles(regles_tete(0.9));
    EXPECT_EQ(c->_taux_zoom(sujet(960, 400, 20), H, 1.0), 0.8);
    EXPECT_EQ(c->_taux_zoom(sujet(960, 400, 20), 0.0, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
    c->_taux_zoom(sujet(960, 400, 20), H, 1.0);
    ReglesCadrage manuel = *regles_tete(0.9);
    manuel.zoom_auto = false;
    c->poser_regles(std::make_shared<const ReglesCadrage>(manuel));
    EXPECT_EQ(c->_taux_zoom(sujet(960, 400, 20), H, 1.0), 0.0);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
    c->poser_regles(regles_tete(0.02));
    EXPECT_EQ(c->_taux_zoom(sujet(960, 400, 1000), H, 1.0), -0.8);
}

TEST(FramingZoom, GroupCapRemovesTheAnticipation) {
    ReglesCadrage r;
    r.osc = true;
    auto c = cadreur();
    c->poser_regles(std::make_shared<const ReglesCadrage>(r));
    Target t = sujet(960, 400, 0.05 * H);
    t.group_zoom_limit = 0.06;
    const double attendu = (std::log(0.06 / 0.05) - std::log1p(0.08) * 0.4) / 1.5;
    EXPECT_NEAR(c->_taux_zoom(t, H, 10.0), attendu, 1e-9);
}

TEST(FramingZoom, AnticipationFollowsTheBreathing) {
    ReglesCadrage r;
    r.osc = true;
    auto c = cadreur();
    c->poser_regles(std::make_shared<const ReglesCadrage>(r));
    // Seen at the wanted size: only the anticipation remains.
    const Target t = sujet(960, 400, r.hauteur_tete_visee(10.0) * H);
    EXPECT_NEAR(c->_taux_zoom(t, H, 10.0), 0.0491, 1e-4);
    EXPECT_EQ(c->etat()._corrige_zoom, 0);
}

TEST(FramingZoom, UpdatePassesTheRateEvenInsideTheDeadZone) {
    auto c = cadreur();
    c->poser_regles(regles_tete(0.2));
    c->update(std::nullopt, {W, H}, 0.0);
    const ControlOutput o = c->update(sujet(960, Y_VISE, 108), {W, H}, DT);
    EXPECT_TRUE(o.in_deadzone);
    EXPECT_NEAR(o.zoom, 0.43668, 1e-5);
    EXPECT_EQ(c->etat()._dernier_zoom, o.zoom);
}

// ---------------------------------------------------------------------------------------------
// Loss, target change, disarming

namespace {

// A controller that has followed subject 7 far right for a few passes, last at t = 10.
std::unique_ptr<FramingController> en_suivi(ControlOutput* derniere = nullptr) {
    auto c = cadreur(Json::parse(R"({"lissage_s": 0})"));
    c->poser_regles(regles_tete(0.2));
    double t = 10.0 - 12 * DT;
    c->update(std::nullopt, {W, H}, t);
    ControlOutput o;
    for (int i = 0; i < 11; ++i) o = c->update(sujet(1600, 700, 108, 7), {W, H}, t += DT);
    o = c->update(sujet(1600, 700, 108, 7), {W, H}, 10.0);
    if (derniere) *derniere = o;
    return c;
}

}  // namespace

TEST(FramingPerte, ASingleMissedImageCoasts) {
    ControlOutput avant;
    auto c = en_suivi(&avant);
    ASSERT_GT(avant.pan, 0.0);
    ASSERT_LT(avant.tilt, 0.0);
    ASSERT_GT(avant.zoom, 0.0);
    const ControlOutput o = c->update(std::nullopt, {W, H}, 10.0 + DT);
    EXPECT_EQ(o.pan, avant.pan);
    EXPECT_EQ(o.tilt, avant.tilt);
    EXPECT_EQ(o.zoom, avant.zoom);
    EXPECT_EQ(o.error_x, 0.0);
    EXPECT_TRUE(o.in_deadzone);
    EXPECT_FALSE(o.has_target);
}

TEST(FramingPerte, PhasesAtTheirStrictBounds) {
    ControlOutput avant;
    auto c = en_suivi(&avant);
    c->update(std::nullopt, {W, H}, 10.2);
    const ControlOutput juste_avant = c->update(std::nullopt, {W, H}, 10.249);
    EXPECT_EQ(juste_avant.zoom, avant.zoom);
    EXPECT_EQ(juste_avant.pan, avant.pan);
    // At exactly 250 ms the deceleration starts.
    const ControlOutput decel = c->update(std::nullopt, {W, H}, 10.25);
    EXPECT_EQ(decel.zoom, 0.0);
    EXPECT_NEAR(decel.pan, std::max(0.0, avant.pan - 2.5 * 0.001), 1e-12);
    EXPECT_EQ(c->etat()._dernier_zoom, 0.0);
    double pan = decel.pan, tilt = decel.tilt, t = 10.25;
    while (t + DT < 1.5 + 10.0) {
        t += DT;
        const ControlOutput o = c->update(std::nullopt, {W, H}, t);
        EXPECT_EQ(o.zoom, 0.0);
        EXPECT_LE(std::abs(o.pan - pan), 2.5 * DT + 1e-12);
        EXPECT_LE(std::abs(o.tilt - tilt), 2.5 * DT + 1e-12);
        EXPECT_LE(o.pan, pan);
        EXPECT_GE(o.tilt, tilt);
        pan = o.pan;
        tilt = o.tilt;
    }
    EXPECT_EQ(pan, 0.0);
    EXPECT_TRUE(c->etat()._current_id.has_value());
    // At exactly 1500 ms the controller forgets the subject.
    EXPECT_EQ(c->update(std::nullopt, {W, H}, 11.5), ControlOutput());
    const EtatCadreur e = c->etat();
    EXPECT_FALSE(e._current_id.has_value());
    EXPECT_FALSE(e._last_target_time.has_value());
    EXPECT_FALSE(e._taille_tete_lissee.has_value());
    EXPECT_TRUE(e._zoom_marge.has_value());
    // The same track id is a new target now.
    essai::CaptureJournal capture({.noms = {"vistrel.control.framing"}});
    c->update(sujet(1600, 700, 108, 7), {W, H}, 11.5 + DT);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Cible : None → 7"});
}

TEST(FramingPerte, LossBeforeAnyTargetChangesNothing) {
    auto c = cadreur();
    c->update(std::nullopt, {W, H}, 0.0);
    const EtatCadreur avant = c->etat();
    EXPECT_EQ(c->update(std::nullopt, {W, H}, DT), ControlOutput());
    const EtatCadreur apres = c->etat();
    EXPECT_EQ(apres._last_time, DT);
    EXPECT_FALSE(apres._current_id || apres._last_target_time);
    EXPECT_EQ(apres._corrige, avant._corrige);
    EXPECT_EQ(c->_handle_lost(5.0, DT), ControlOutput());
}

TEST(FramingPerte, TargetChangeKeepsTheRampsAndTheZoomRate) {
    essai::CaptureJournal capture({.noms = {"vistrel.control.framing"}});
    auto c = en_suivi();
    const double pan = c->_last_pan(), tilt = c->_last_tilt(), zoom = c->etat()._dernier_zoom;
    c->_on_target_change(8);
    EXPECT_EQ(c->_last_pan(), pan);
    EXPECT_EQ(c->_last_tilt(), tilt);
    const EtatCadreur e = c->etat();
    EXPECT_EQ(e._dernier_zoom, zoom);
    EXPECT_EQ(e._current_id, 8);
    EXPECT_FALSE(e._aim_lisse || e._taille_tete_lissee || e._rapport_tete || e._decalage_tete);
    EXPECT_EQ(e._corrige, (std::array<bool, 2>{false, false}));
    EXPECT_EQ(e._corrige_zoom, 0);
    EXPECT_EQ(c->pid_pan()._integral, 0.0);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Cible : None → 7", "Cible : 7 → 8"}));
    EXPECT_EQ(capture.lignes()[0].niveau, journal::Niveau::INFO);
}

TEST(FramingDesarmement, DisarmKeepsTheMeasurement) {
    auto c = en_suivi();
    const EtatCadreur avant = c->etat();
    c->desarmer();
    const EtatCadreur e = c->etat();
    EXPECT_EQ(c->_last_pan(), 0.0);
    EXPECT_EQ(c->_last_tilt(), 0.0);
    EXPECT_EQ(e._dernier_zoom, 0.0);
    EXPECT_EQ(e._corrige_zoom, 0);
    EXPECT_EQ(e._corrige, (std::array<bool, 2>{false, false}));
    EXPECT_EQ(e._aim_lisse, avant._aim_lisse);
    EXPECT_EQ(e._taille_tete_lissee, avant._taille_tete_lissee);
    EXPECT_EQ(e._current_id, 7);
    EXPECT_EQ(e._last_target_time, avant._last_target_time);
    // The next pass with the same target starts from zero through the ramps.
    const ControlOutput o = c->update(sujet(1600, 700, 108, 7), {W, H}, 10.0 + DT);
    EXPECT_NEAR(o.pan, 2.5 * DT, 1e-12);
    EXPECT_NEAR(o.tilt, -2.5 * DT, 1e-12);
}

TEST(FramingDesarmement, ByAxisGroup) {
    auto c = en_suivi();
    const EtatCadreur avant = c->etat();
    c->desarmer_axes(true, false);
    EXPECT_EQ(c->_last_pan(), 0.0);
    EXPECT_EQ(c->etat()._dernier_zoom, avant._dernier_zoom);
    EXPECT_EQ(c->etat()._corrige_zoom, avant._corrige_zoom);

    auto d = en_suivi();
    const double pan = d->_last_pan();
    d->desarmer_axes(false, true);
    EXPECT_EQ(d->_last_pan(), pan);
    EXPECT_TRUE(d->etat()._corrige[0]);
    EXPECT_EQ(d->etat()._dernier_zoom, 0.0);
    EXPECT_EQ(d->etat()._corrige_zoom, 0);

    auto e = en_suivi();
    const EtatCadreur etat = e->etat();
    e->desarmer_axes();
    EXPECT_EQ(e->etat()._corrige, etat._corrige);
    EXPECT_EQ(e->etat()._dernier_zoom, etat._dernier_zoom);
}

// ---------------------------------------------------------------------------------------------
// Run-time tuning

TEST(FramingReglage, KnownNamesSetTheirField) {
    auto c = en_suivi();
    EXPECT_TRUE(c->regler("slew_rate", 5));
    EXPECT_EQ(c->slew_pan().max_rate, 5.0);
    EXPECT_EQ(c->slew_tilt().max_rate, 5.0);
    EXPECT_TRUE(c->regler("kd", "0.3"));
    EXPECT_TRUE(c->regler("ki", 0.2));
    c->update(sujet(1600, 700, 108, 7), {W, H}, 10.0 + DT);
    ASSERT_NE(c->pid_pan()._integral, 0.0);
    EXPECT_TRUE(c->regler("kp", 0.5));
    for (const PID& p : {c->pid_pan(), c->pid_tilt()}) {
        EXPECT_EQ(p.kp, 0.5);
        EXPECT_EQ(p.ki, 0.2);
        EXPECT_EQ(p.kd, 0.3);
        EXPECT_EQ(p._integral, 0.0);
        EXPECT_FALSE(p._prev_measurement.has_value());
    }
    EXPECT_TRUE(c->regler("max_speed", 0.3));
    EXPECT_TRUE(c->regler("reactivite", 2));
    EXPECT_TRUE(c->regler("zoom_reactivite", true));
    EXPECT_TRUE(c->regler("lissage_s", 0.5));
    EXPECT_TRUE(c->regler("lost_coast_ms", 400));
    EXPECT_TRUE(c->regler("lost_timeout_ms", "2000"));
    const ReglagesCadreur r = c->reglages();
    EXPECT_EQ(r.max_speed, 0.3);
    EXPECT_EQ(r.reactivite, 2.0);
    EXPECT_EQ(r.zoom_reactivite, 1.0);
    EXPECT_EQ(r.lissage_s, 0.5);
    EXPECT_EQ(r.lost_coast_ms, 400.0);
    EXPECT_EQ(r.lost_timeout_ms, 2000.0);
    // No state is reset by a setting other than a gain.
    EXPECT_EQ(c->etat()._current_id, 7);
}

TEST(FramingReglage, OtherNamesAreSkippedOrIgnoredWithAWarning) {
    essai::CaptureJournal capture({.noms = {"vistrel.control.framing"}});
    auto c = cadreur();
    const ReglagesCadreur avant = c->reglages();
    for (const char* nom : {"zoom_adaptatif", "pan_range_deg", "tilt_max_deg", "target_x", "deadzone_y"}) {
        EXPECT_FALSE(c->regler(nom, 0.9)) << nom;
    }
    EXPECT_TRUE(capture.vide());
    for (const char* nom : {"pid_pan", "courbe", "output_limit", "lost_frames", "regles"}) {
        EXPECT_FALSE(c->regler(nom, 3)) << nom;
    }
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "Réglage inconnu ignoré par le cadreur : pid_pan",
                                      "Réglage inconnu ignoré par le cadreur : courbe",
                                      "Réglage inconnu ignoré par le cadreur : output_limit",
                                      "Réglage inconnu ignoré par le cadreur : lost_frames",
                                      "Réglage inconnu ignoré par le cadreur : regles",
                                  }));
    EXPECT_EQ(capture.lignes()[0].niveau, journal::Niveau::WARNING);
    const ReglagesCadreur apres = c->reglages();
    EXPECT_EQ(apres.target_x, avant.target_x);
    EXPECT_EQ(apres.deadzone_y, avant.deadzone_y);
    EXPECT_EQ(apres.lost_timeout_ms, avant.lost_timeout_ms);
    EXPECT_EQ(apres.lost_coast_ms, avant.lost_coast_ms);
    EXPECT_EQ(c->pid_pan().output_limit, 1.0);
}

TEST(FramingReglage, NonFiniteValuesAreRefused) {
    auto c = cadreur();
    EXPECT_EQ(refus<ErreurValeur>([&] { c->regler("max_speed", NAN_); }),
              "Réglage max_speed : une valeur numérique finie est requise");
    EXPECT_EQ(refus<ErreurValeur>([&] { c->regler("kp", "inf"); }),
              "Réglage kp : une valeur numérique finie est requise");
    EXPECT_EQ(refus<ErreurValeur>([&] { c->regler("slew_rate", "vite"); }),
              "Réglage slew_rate : impossible de convertir en nombre : 'vite'");
    EXPECT_NE(refus<ErreurType>([&] { c->regler("lissage_s", Json()); }), "");
    EXPECT_EQ(c->reglages().max_speed, 0.55);
    EXPECT_EQ(c->pid_pan().kp, 1.0);
    EXPECT_EQ(c->slew_pan().max_rate, 2.5);
}

TEST(FramingReglage, PlacementAndRules) {
    auto c = cadreur();
    ReglesCadrage r;
    r.morte_largeur = 0.1;
    r.morte_forme = 2.0;
    r.courbe = std::make_shared<const CourbeProfondeur>(CourbeProfondeur({{0.1, 0.4}}));
    const auto regles = std::make_shared<const ReglesCadrage>(r);
    c->placer(vision::visee(*regles));
    c->poser_regles(regles);
    const ReglagesCadreur g = c->reglages();
    EXPECT_EQ(g.target_x, 0.5);
    EXPECT_EQ(g.target_y, 0.4);
    EXPECT_EQ(g.deadzone_x, 0.1);
    EXPECT_EQ(g.deadzone_y, 0.2);
    EXPECT_EQ(c->regles(), regles);
    EXPECT_EQ(c->courbe(), regles->courbe);
    c->poser_regles(nullptr);
    EXPECT_FALSE(c->courbe());
}

TEST(FramingReglage, DisarmAndTuningFromAnotherThreadDuringUpdates) {
    auto c = cadreur();
    c->poser_regles(regles_tete(0.2));
    std::atomic<bool> fin{false};
    std::thread regie([&] {
        int i = 0;
        while (!fin.load()) {
            c->desarmer();
            c->regler("kp", 0.5 + (i++ % 10) * 0.1);
            c->regler("slew_rate", 3);
            c->desarmer_axes(true, false);
        }
    });
    double t = 0.0;
    for (int i = 0; i < 3000; ++i) {
        const ControlOutput o = c->update(sujet(1500 + (i % 50), 700, 108, 1), {W, H}, t += DT);
        ASSERT_FALSE(std::isnan(o.pan) || std::isnan(o.tilt) || std::isnan(o.zoom));
        ASSERT_LE(std::abs(o.pan), 0.55 + 1e-12);
    }
    fin.store(true);
    regie.join();
}

// ---------------------------------------------------------------------------------------------
// Closed loop

// A camera whose pan and tilt integrate the speed commands: speed 1 is 60° per second, the
// image spans 60° × 33.75° over 1920 × 1080 pixels. A subject walks across the image, then stops.
// The detection box shimmers by a few pixels, as a real detector's does: without it the
// correction would only approach the edge of the return band without ever crossing it.
TEST(FramingBoucle, SubjectCrossesThenStops) {
    const Json cfg = config::load_config(std::string(VISTREL_SOURCE_DIR) + "/config.yaml");
    FramingController c(cfg["framing"], cfg["pid"]);
    const auto regles = std::make_shared<const ReglesCadrage>();
    c.placer(vision::visee(*regles));
    c.poser_regles(regles);
    const double slew = c.slew_pan().max_rate;
    const double degres_par_pixel = 60.0 / W;
    const double vitesse_pleine = 60.0;  // degrees per second at speed 1

    double pan = -20.0, tilt = 0.0;  // camera, degrees
    double sujet_pan = -20.0;        // subject, degrees
    const double sujet_tilt = -3.0;
    double t = 0.0;
    ControlOutput avant;
    double pire_erreur = 0.0;
    double repos_depuis = -1.0;  // since when every output is at rest
    ControlOutput o;
    for (int i = 0; i < 30 * 12; ++i) {
        t += DT;
        const bool marche = t < 4.0;
        if (marche) sujet_pan += 10.0 * DT;  // 10° per second, a brisk walk at a few metres
        const double x = W / 2 + (sujet_pan - pan) / degres_par_pixel + 3.0 * std::sin(i * 2.1);
        const double y = H * 0.33 + (tilt - sujet_tilt) / degres_par_pixel + 3.0 * std::cos(i * 1.7);
        o = c.update(sujet(x, y, 0.105 * H), {W, H}, t);
        if (i > 0) {
            EXPECT_LE(std::abs(o.pan - avant.pan), slew * DT + 1e-9) << "t=" << t;
            EXPECT_LE(std::abs(o.tilt - avant.tilt), slew * DT + 1e-9) << "t=" << t;
        }
        if (marche && t > 1.0) pire_erreur = std::max(pire_erreur, std::abs(o.error_x));
        if (!o.in_deadzone) {
            repos_depuis = -1.0;
        } else if (repos_depuis < 0.0) {
            repos_depuis = t;
        }
        EXPECT_LE(std::abs(o.pan), c.reglages().max_speed + 1e-12);
        pan += o.pan * vitesse_pleine * DT;
        tilt += o.tilt * vitesse_pleine * DT;
        avant = o;
    }
    EXPECT_GT(pire_erreur, 0.0);
    EXPECT_LT(pire_erreur, 0.5) << "the subject stays well inside the picture";
    // At rest inside the dead zone, motors stopped, and staying so.
    EXPECT_TRUE(o.in_deadzone);
    EXPECT_GT(repos_depuis, 4.0);
    EXPECT_LT(repos_depuis, 10.0);
    EXPECT_LT(std::abs(o.error_x), 0.08 * 2.0);
    EXPECT_LT(std::abs(o.error_y), 0.08 * 2.0);
    EXPECT_EQ(o.pan, 0.0);
    EXPECT_EQ(o.tilt, 0.0);
    EXPECT_EQ(o.zoom, 0.0) << "seen at the wanted head size";
}
