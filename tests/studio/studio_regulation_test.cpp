// Load regulation, motor watch, settings, tracks for the page and thumbnails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>
#include <atomic>

#include "studio/essai_passe.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/tete.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
using essai_passe::Passe;

IdCamera id_bus(std::int64_t v) { return static_cast<int>(v); }

class Regulation : public Passe {
protected:
    // The camera's analysis counts for `charge` percent.
    void charger(std::int64_t id, double charge) {
        auto r = rt(id);
        r->_image_analysee.store(image(id));
        r->_infer_stamp = horloge->perf().secondes();
        r->infer_ms = charge;
        r->infer_fps = 10.0;
    }
};

TEST_F(Regulation, LowersOffAirFirstThenOnAirToItsFloorAndRaisesOnAirFirst) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    s.set_on_air_fps(30);
    s.set_off_air_fps(30);
    charger(a, 100.0);
    EXPECT_DOUBLE_EQ(s.load(), 100.0);
    double t = 10.0;
    std::vector<std::pair<double, double>> vus;
    for (int i = 0; i < 9; ++i) {
        s._regulate(t += 1.0);
        vus.emplace_back(s.off_air_fps.load(), s.on_air_fps.load());
    }
    const std::vector<std::pair<double, double>> baisse = {{15, 30},  {7.5, 30}, {3.75, 30}, {1.875, 30}, {1, 30},
                                                           {1, 15},   {1, 7.5},  {1, 5},     {1, 5}};
    EXPECT_EQ(vus, baisse);
    EXPECT_TRUE(s._throttled.load());
    const std::vector<std::string> page_attendue = {
        "Machine saturée : suivi hors antenne ramené à 15 fps", "Machine saturée : suivi hors antenne ramené à 8 fps",
        "Machine saturée : suivi hors antenne ramené à 4 fps", "Machine saturée : suivi hors antenne ramené à 2 fps",
        "Machine saturée : suivi hors antenne ramené à 1 fps",
        "Machine toujours saturée : suivi de l'antenne ramené à 15 fps",
        "Machine toujours saturée : suivi de l'antenne ramené à 8 fps",
        "Machine toujours saturée : suivi de l'antenne ramené à 5 fps"};
    EXPECT_EQ(page("warn"), page_attendue);
    // Two steps less than a second apart: the second does nothing.
    charger(a, 50.0);
    s._regulate(t + 0.5);
    EXPECT_DOUBLE_EQ(s.on_air_fps.load(), 5.0);
    vus.clear();
    for (int i = 0; i < 8; ++i) {
        s._regulate(t += 1.0);
        vus.emplace_back(s.off_air_fps.load(), s.on_air_fps.load());
    }
    const std::vector<std::pair<double, double>> hausse = {{1, 10}, {1, 20}, {1, 30}, {2, 30},
                                                           {4, 30}, {8, 30}, {16, 30}, {30, 30}};
    EXPECT_EQ(vus, hausse);
    EXPECT_FALSE(s._throttled.load());
    EXPECT_EQ(page("warn").size(), page_attendue.size());  // raising back is silent
}

TEST_F(Regulation, ThresholdsAreStrictAndTheSwitchStopsEverything) {
    struct Cas {
        double charge;
        bool freine;
        double off_avant, off_apres;
    };
    const std::vector<Cas> cas = {
        {90.0, false, 10.0, 10.0}, {90.1, false, 10.0, 5.0}, {55.0, true, 5.0, 5.0}, {54.9, true, 5.0, 10.0},
        {95.0, false, 1.5, 1.0},
    };
    for (const auto& c : cas) {
        Studio& s = ouvrir_avec_vision();
        auto a = camera("a" + std::to_string(int(c.charge * 10)) + std::to_string(int(c.off_avant * 10)));
        s.set_off_air_fps(10);
        s.off_air_fps = c.off_avant;
        s._throttled = c.freine;
        charger(a, c.charge);
        s._regulate(100.0);
        EXPECT_DOUBLE_EQ(s.off_air_fps.load(), c.off_apres) << c.charge;
    }
    Studio& s = ouvrir_avec_vision();
    auto a = camera("z");
    s.auto_throttle = false;
    s.set_off_air_fps(8);
    charger(a, 500.0);
    s._regulate(100.0);
    EXPECT_DOUBLE_EQ(s.off_air_fps.load(), 8.0);
    EXPECT_EQ(s._derniere_regulation, 0.0);
    const auto dits = page("warn").size();
    // An on-air target under the floor is never lowered; nothing is said.
    s.auto_throttle = true;
    s.set_on_air_fps(2);
    s.set_off_air_fps(1);
    s._regulate(200.0);
    EXPECT_DOUBLE_EQ(s.on_air_fps.load(), 2.0);
    EXPECT_EQ(page("warn").size(), dits);
}

TEST_F(Regulation, ACameraNoLongerAnalysedStopsCounting) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    charger(a, 100.0);
    EXPECT_DOUBLE_EQ(s.load(), 100.0);
    horloge->avancer(1.0);
    EXPECT_DOUBLE_EQ(s.load(), 0.0);
}

TEST_F(Regulation, CompositionTimeAndTheSameInstrument) {
    Studio& s = ouvrir_avec_vision();
    EXPECT_EQ(s.charge(), s.charge());
    s._noter_composition(InstantPerf(horloge->perf().secondes() + 5.0));  // comes out negative
    horloge->avancer(1.5);
    s.charge()->tourner(horloge->perf().secondes());
    EXPECT_DOUBLE_EQ(s.charge()->part("composition"), 0.0);
}

// ---- motor watch -----------------------------------------------------------------------------------

TEST_F(Regulation, MuteMotorsAreAnnouncedOncePerEpisode) {
    Studio& s = ouvrir_avec_vision();
    auto c = camera("Chaire", "ptz");
    auto f = camera("Nef", "fixe");
    auto r = rt(c);
    r->ptz.store(std::make_shared<essai_studio::BackendEssai>());
    r->_ptz_erreur_locale.store(std::make_shared<const std::string>("délai dépassé"));
    for (int n = 1; n <= 4; ++n) {
        r->_ptz_echecs_suite_locaux = n;
        s._surveiller_moteurs();
        EXPECT_EQ(page("error").size(), n >= 3 ? 1u : 0u) << n;
    }
    EXPECT_EQ(page("error")[0], "« Chaire » : les moteurs ne répondent plus (délai dépassé)");
    // Fewer lost in a row while the error stays: still mute, nothing said.
    r->_ptz_echecs_suite_locaux = 1;
    s._surveiller_moteurs();
    EXPECT_TRUE(page("info").empty() || page("info").back() != "« Chaire » : moteurs à nouveau joignables");
    r->_ptz_erreur_locale.store(nullptr);
    s._surveiller_moteurs();
    s._surveiller_moteurs();
    auto infos = page("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "« Chaire » : moteurs à nouveau joignables"), 1);
    EXPECT_FALSE(s._moteurs_muets.contains(c));
    EXPECT_FALSE(s._moteurs_muets.contains(f));
    // A PTZ camera whose connection failed is mute at once, with the connection's error.
    r->ptz.store(nullptr);
    r->_ptz_echec_a = r->mono();
    r->_ptz_erreur_locale.store(std::make_shared<const std::string>("connexion refusée"));
    rt(f)->_ptz_echec_a = r->mono();
    rt(f)->_ptz_erreur_locale.store(std::make_shared<const std::string>("connexion refusée"));
    s._surveiller_moteurs();
    EXPECT_EQ(page("error").back(), "« Chaire » : les moteurs ne répondent plus (connexion refusée)");
    EXPECT_EQ(page("error").size(), 2u);
    // Closed while mute: no return message.
    s.close_camera(c);
    EXPECT_FALSE(s._moteurs_muets.contains(c));
}

// ---- settings ------------------------------------------------------------------------------------------

TEST_F(Regulation, CadenceSettingsAreBoundedAndCancelTheThrottle) {
    Studio& s = ouvrir_avec_vision();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<Json, double>> on = {
        {0, 1.0}, {100, 60.0}, {"12.5", 12.5}, {std::nan(""), 60.0}, {-inf, 1.0}};
    for (const auto& [v, attendu] : on) {
        s._throttled = true;
        s.set_on_air_fps(v);
        EXPECT_DOUBLE_EQ(s.on_air_fps.load(), attendu) << v.dump();
        EXPECT_DOUBLE_EQ(s._on_air_target.load(), attendu);
        EXPECT_FALSE(s._throttled.load());
    }
    s.set_off_air_fps(0);
    EXPECT_DOUBLE_EQ(s.off_air_fps.load(), 0.0);
    s.set_off_air_fps(45);
    EXPECT_DOUBLE_EQ(s._off_air_target.load(), 30.0);
    // A value that does not convert changes nothing.
    s.on_air_fps = 5.0;
    EXPECT_THROW(s.set_on_air_fps("abc"), ErreurValeur);
    EXPECT_DOUBLE_EQ(s.on_air_fps.load(), 5.0);
    // The saved cadence is the operator's, not the throttled one.
    s.set_on_air_fps(30);
    s.on_air_fps = 5.0;
    EXPECT_EQ(s._prefs_courantes()["on_air_fps"], 30.0);
}

TEST_F(Regulation, WidthsQualityAndCaptureFolder) {
    Studio& s = ouvrir_avec_vision();
    s.set_infer_width(-5);
    EXPECT_EQ(s.infer_width.load(), 0);
    s.set_infer_width(640.9);
    EXPECT_EQ(s.infer_width.load(), 640);
    s.set_infer_width(" 800 ");
    EXPECT_EQ(s.infer_width.load(), 800);
    EXPECT_THROW(s.set_infer_width("3.5"), ErreurValeur);
    EXPECT_THROW(s.set_infer_width(nullptr), ErreurType);
    EXPECT_EQ(s.infer_width.load(), 800);
    s.set_apercu(2560, 100);
    EXPECT_EQ(s.apercu_width.load(), 1920);
    EXPECT_EQ(s.apercu_quality.load(), 95);
    s.set_apercu(-1, -1);
    EXPECT_EQ(s.apercu_width.load(), 0);
    EXPECT_EQ(s.apercu_quality.load(), 0);
    s.set_capture_dir("  /home/régie/Captures  ");
    EXPECT_EQ(s.capture_dir, "/home/régie/Captures");
    s.set_capture_dir(nullptr);
    EXPECT_EQ(s.capture_dir, "");
    // A relative path is refused before anything changes.
    s.set_capture_dir("/srv/captures");
    for (const char* refuse : {"captures", "../etc", "~/Images"}) {
        EXPECT_THROW(s.set_capture_dir(refuse), ErreurValeur) << refuse;
        EXPECT_EQ(s.capture_dir, "/srv/captures");
    }
    s.vider_prefs();
    EXPECT_EQ(fichier_prefs()["capture_dir"], "/srv/captures");
    EXPECT_EQ(fichier_prefs()["infer_width"], 800);
}

// ---- tracks and thumbnails -------------------------------------------------------------------------

class Pistes : public Passe {
protected:
    void SetUp() override {
        Passe::SetUp();
        ouvrir_avec_vision();
        c = camera("a");
    }
    void pistes(std::vector<std::array<float, 5>> lignes) {
        cv::Mat m(0, 7, CV_32F);
        for (auto& l : lignes) {
            cv::Mat row = (cv::Mat_<float>(1, 7) << l[0], l[1], l[2], l[3], l[4], 0.9f, 0.f);
            m.push_back(row);
        }
        rt(c)->last_tracks.store(std::make_shared<const cv::Mat>(m));
        rt(c)->_image_analysee.store(rt(c)->latest());
        rt(c)->_infer_stamp = horloge->perf().secondes();
    }
    std::array<double, 4> boite(const Json& r) { return {r["x1"], r["y1"], r["x2"], r["y2"]}; }
    std::int64_t c = 0;
};

TEST_F(Pistes, ProgrammeFractionsThroughCropThenLetterbox) {
    struct Cas {
        int w, h;
        Json crop;
        std::array<float, 4> b;
        std::array<double, 4> attendu;
    };
    const std::vector<Cas> cas = {
        {1920, 1080, nullptr, {480, 270, 960, 810}, {0.25, 0.25, 0.5, 0.75}},
        {1440, 1080, nullptr, {0, 0, 1440, 1080}, {0.125, 0.0, 0.875, 1.0}},
        {1080, 1920, nullptr, {0, 0, 1080, 1920}, {0.341796875, 0.0, 0.658203125, 1.0}},
        {1920, 1080, Json{0.25, 0.20, 0.5, 0.5}, {960, 486, 1200, 756}, {0.5, 0.5, 0.75, 1.0}},
        {1920, 1080, Json{0.25, 0.20, 0.5, 0.5}, {100, 100, 300, 500}, {-0.3958333333, -0.2148148148, -0.1875, 0.5259259259}},
    };
    for (const auto& k : cas) {
        image(c, k.w, k.h);
        rt(c)->active_shot.store(k.crop.is_null() ? nullptr : std::make_shared<const Json>(Json{{"crop", k.crop}}));
        pistes({{k.b[0], k.b[1], k.b[2], k.b[3], 5}});
        Json l = studio->pistes_programme();
        ASSERT_EQ(l.size(), 1u);
        auto b = boite(l[0]);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], k.attendu[i], 1e-9) << k.w << "×" << k.h << " " << i;
        EXPECT_EQ(l[0]["id"], 5);
    }
    // The tuning monitor: the camera's own frame, whatever its crop.
    image(c, 1920, 1080);
    pistes({{480, 270, 960, 810, 5}});
    studio->detail_camera = id_bus(c);
    auto d = studio->pistes_de(c);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(boite(d[0]), (std::array<double, 4>{0.25, 0.25, 0.5, 0.75}));
    EXPECT_TRUE(studio->pistes_de(std::nullopt).empty());
    EXPECT_TRUE(studio->pistes_de(999).empty());
}

TEST_F(Pistes, LabelsFromStateStaleAndRefusal) {
    image(c, 640, 360);
    pistes({{10, 10, 100, 200, 1}, {200, 10, 300, 200, 2}});
    auto tetes = std::make_shared<std::map<int, vision::Tete>>();
    tetes->emplace(1, vision::Tete(vision::Point{55, 40}, 20));
    rt(c)->last_heads.store(tetes);
    auto etats = std::make_shared<const std::map<int, Json>>(std::map<int, Json>{
        {1, Json{{"etat", "Suivi"}, {"detail", "Dans la zone Chœur"}, {"zone", 3}}}});
    rt(c)->etats_visages.store(etats);
    rt(c)->taille_refus.store(std::make_shared<const std::map<int, std::string>>(
        std::map<int, std::string>{{1, "Trop petit"}, {2, "Trop grand"}}));
    Json l = studio->pistes_programme();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["etat"], "Trop petit");
    EXPECT_EQ(l[0]["detail"], "Trop petit");
    EXPECT_EQ(l[0]["zone"], 3);
    ASSERT_TRUE(l[0].contains("tete"));
    std::vector<std::string> cles;
    for (auto it = l[0].begin(); it != l[0].end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (std::vector<std::string>{"id", "etat", "detail", "zone", "tete", "x1", "y1", "x2", "y2"}));
    EXPECT_EQ(l[1]["etat"], "Hors zone");  // a refusal replaces only "Suivi"
    EXPECT_EQ(l[1]["detail"], "Aucune zone ne retient cette personne");
    EXPECT_FALSE(l[1].contains("tete"));
    EXPECT_EQ(rt(c)->etats_visages.load()->at(1)["etat"], "Suivi");
    // Stale: every record says so, head boxes kept.
    horloge->avancer(1.0);
    l = studio->pistes_programme();
    EXPECT_EQ(l[0]["etat"], "Détection périmée");
    EXPECT_EQ(l[0]["detail"], "En attente d'une nouvelle analyse");
    EXPECT_FALSE(l[0].contains("zone"));
    EXPECT_TRUE(l[0].contains("tete"));
}

TEST_F(Pistes, ThumbnailsOfTheCamerasAskedFor) {
    auto b = camera("b");
    image(c, 640, 360);
    auto t = studio->thumbnails(320, std::nullopt);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].first, c);
    EXPECT_EQ(t[0].second.size(), cv::Size(320, 180));
    EXPECT_EQ(t[1].first, b);
    EXPECT_TRUE(t[1].second.empty());
    EXPECT_TRUE(studio->thumbnails(320, std::set<std::int64_t>{}).empty());
    auto u = studio->thumbnails(160, std::set<std::int64_t>{b, 999});
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].first, b);
}

// The loop, the analysis thread and a web worker may all ask for the load instrument first: they
// must end up measuring into the same one.
TEST_F(Regulation, OneLoadInstrumentWhicheverThreadAsksFirst) {
    Studio& s = ouvrir_avec_vision();
    std::atomic<int> prets{0};
    std::vector<std::shared_ptr<Charge>> vus(8);
    std::vector<std::thread> fils;
    for (std::size_t i = 0; i < vus.size(); ++i)
        fils.emplace_back([&, i] {
            prets.fetch_add(1);
            while (prets.load() < static_cast<int>(vus.size())) std::this_thread::yield();
            vus[i] = s.charge();
        });
    for (auto& f : fils) f.join();
    ASSERT_NE(vus[0], nullptr);
    for (const auto& c : vus) EXPECT_EQ(c, vus[0]);
}

}  // namespace

namespace {

using namespace vistrel;
using namespace vistrel::studio;

class DescriptionRegie : public essai_passe::Passe {};

TEST_F(DescriptionRegie, TheTwentyNineMembersInOrder) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    auto b = camera("b");
    s._order.push_back(4242);  // an id without a camera is skipped
    s.set_transition("mix", 1001);
    s.selected = 4243;
    Json d = s.describe();
    std::vector<std::string> cles;
    for (auto it = d.begin(); it != d.end(); ++it) cles.push_back(it.key());
    const std::vector<std::string> attendues = {
        "cameras",       "reid_seuils",  "selected",       "retour_une_sur", "track_all",    "economie_hors_antenne",
        "acceleration",  "off_air_fps",  "on_air_fps",     "off_air_target", "on_air_target", "infer_width",
        "apercu_width",  "apercu_quality", "throttled",    "load",           "charge",       "capture_dir",
        "program_width", "program_height", "program",      "program_video",  "preview",      "transition",
        "transition_pinned", "transition_ms", "in_transition", "width",      "height"};
    EXPECT_EQ(cles, attendues);
    ASSERT_EQ(d["cameras"].size(), 2u);
    EXPECT_TRUE(d["selected"].is_null());
    EXPECT_EQ(d["program"], a);
    EXPECT_EQ(d["preview"], b);
    EXPECT_EQ(d["program_video"], "");
    EXPECT_EQ(d["transition_ms"], 1000);
    EXPECT_EQ(d["transition"], "mix");
    EXPECT_EQ(d["width"], 1280);
    EXPECT_EQ(d["program_height"], 720);
    EXPECT_GE(d["charge"]["coeurs"].get<int>(), 1);
    s.set_transition(std::nullopt, 500);
    EXPECT_EQ(s.describe()["transition_ms"], 500);
}

}  // namespace
