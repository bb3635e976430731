#include "vistrel/app/performance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/output/compteurs.hpp"
#include "vistrel/regularite.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/base.hpp"
#include "vistrel/video/tampon.hpp"

using namespace vistrel;
using app::CameraPerformance;
using app::EntreesPerformance;

namespace {

std::vector<std::string> cles(const Json& o) {
    std::vector<std::string> v;
    for (const auto& [k, x] : o.items()) v.push_back(k);
    return v;
}

struct Streamer final : output::CompteursDiffusion {
    std::optional<std::string> encodeur;
    std::string repli;
    std::shared_ptr<Regularite> reg;
    std::vector<std::shared_ptr<const video::CurseurSortie>> curseurs;
    std::optional<std::string> encoder_used() const override { return encodeur; }
    std::string encoder_fallback() const override { return repli; }
    std::optional<double> fps() const override { return 30.0; }
    std::optional<double> encode_ms() const override { return 4.5; }
    std::shared_ptr<const Regularite> regularite() const override { return reg; }
    std::vector<std::shared_ptr<const video::CurseurSortie>> curseurs_sortie() const override { return curseurs; }
    std::int64_t tranches_rattrapees() const override { return 2; }
    std::int64_t tranches_sautees() const override { return 1; }
    double retard_reveil_pire_ms() const override { return 3.25; }
};

std::shared_ptr<const video::CurseurSortie> curseur(std::int64_t r, std::int64_t s, std::int64_t t, std::int64_t m) {
    auto c = std::make_shared<video::CurseurSortie>();
    c->repetees = r;
    c->sautees = s;
    c->tenues = t;
    c->manques = m;
    return c;
}

}  // namespace

TEST(PanneauPerformance, SansCameraNiDiffusion) {
    EntreesPerformance e;
    e.systeme = lire_json(R"({"cpu_machine": 12.5})");
    e.stream_width = 960;
    const Json p = app::performance_payload(e);
    EXPECT_EQ(cles(p), (std::vector<std::string>{"systeme", "cameras", "affichage", "diffusion", "regularite", "calcul"}));
    EXPECT_EQ(p, lire_json(R"({"systeme": {"cpu_machine": 12.5}, "cameras": [],)"
                           R"( "affichage": {"largeur": 960, "fps": 30.0, "programme_regarde": false, "programme_h264": {}},)"
                           R"( "diffusion": {"active": false, "encodeur": null, "repli": "", "fps": null, "encode_ms": null},)"
                           R"( "regularite": {"programme": null, "retour_une_sur": 1, "camera_fps": null, "sortie": null},)"
                           R"( "calcul": {"mode": "auto", "analyse": null, "encodage": null}})"));
    EXPECT_TRUE(p["affichage"]["fps"].is_number_float());
}

TEST(PanneauPerformance, Diffusion) {
    auto st = std::make_shared<Streamer>();
    EntreesPerformance e;
    e.streamer = st;
    e.diffuse = true;
    // Encoder not open yet, no regularity measured.
    Json p = app::performance_payload(e);
    EXPECT_TRUE(p["diffusion"]["encodeur"].is_null());
    EXPECT_EQ(p["diffusion"]["repli"], "");
    EXPECT_EQ(p["diffusion"]["fps"], 30.0);
    EXPECT_TRUE(p["calcul"]["encodage"].is_null());
    EXPECT_TRUE(p["regularite"]["sortie"].is_null());
    // Opened, after a fall-back, with a meter and no camera read yet.
    st->encodeur = "libx264";
    st->repli = "h264_vaapi refusé";
    double t = 50.0;
    st->reg = std::make_shared<Regularite>([&t] { return t; });
    p = app::performance_payload(e);
    EXPECT_EQ(p["diffusion"], lire_json(R"({"active": true, "encodeur": "libx264", "repli": "h264_vaapi refusé",)"
                                        R"( "fps": 30.0, "encode_ms": 4.5})"));
    EXPECT_EQ(p["calcul"]["encodage"], "libx264");
    const Json sortie = p["regularite"]["sortie"];
    EXPECT_EQ(cles(sortie), (std::vector<std::string>{"par_min", "totaux", "pire_ecart_ms", "ecart_median_ms", "depuis_s",
                                                      "tranches_rattrapees", "tranches_sautees",
                                                      "retard_reveil_pire_ms", "derive", "fps"}));
    EXPECT_EQ(sortie["derive"], lire_json(R"({"repetees": 0, "sautees": 0, "tenues": 0, "manques": 0})"));
    EXPECT_EQ(sortie["retard_reveil_pire_ms"], 3.2);
    EXPECT_EQ(sortie["tranches_rattrapees"], 2);
    // Cursors summed.
    st->curseurs = {curseur(1, 2, 3, 4), nullptr, curseur(10, 20, 30, 40)};
    EXPECT_EQ(app::performance_payload(e)["regularite"]["sortie"]["derive"],
              lire_json(R"({"repetees": 11, "sautees": 22, "tenues": 33, "manques": 44})"));
}

TEST(PanneauPerformance, RegulariteDuProgramme) {
    double t = 10.0;
    Regularite programme([&t] { return t; }, "mur");
    programme.image(1, 4);
    t += 0.04;
    programme.image(1, 6);
    const Json r = app::_regularite_snapshot(&programme, 2, 29.971, nullptr);
    EXPECT_EQ(cles(r), (std::vector<std::string>{"programme", "retour_une_sur", "camera_fps", "sortie"}));
    EXPECT_EQ(r["programme"]["pire_ecart_ms"], 40.0);
    EXPECT_EQ(r["retour_une_sur"], 2);
    EXPECT_EQ(r["camera_fps"], 29.97);
    EXPECT_TRUE(r["sortie"].is_null());
}

TEST(PanneauPerformance, Camera) {
    CameraPerformance c;
    c.id = 4;
    c.nom = "Scène";
    c.largeur = 1920;
    c.hauteur = 1080;
    c.fps = 29.96;
    c.timings = lire_json(R"({"detection": 8.5})");
    c.decodage = "processeur";
    c.conversion_fps = 15.0;
    c.h264 = true;
    c.reserve = lire_json(R"({"retard_ms": 0})");
    c.analyse_demandee = 10.0;
    Json r = app::_camera_performance(c, 100.0);
    EXPECT_EQ(cles(r), (std::vector<std::string>{"id", "nom", "size", "fps", "analyse_fps", "analyse_ms", "etapes", "h264",
                                                 "conversion_fps", "decodage", "conversions_evitees", "reserve",
                                                 "analyse_age_ms", "analyse_demandee"}));
    EXPECT_EQ(ecrire_json(r["size"]), "[1920, 1080]");
    EXPECT_EQ(r["fps"], 30.0);
    // Never analysed: 0 as an integer, none for the time and the age.
    EXPECT_TRUE(r["analyse_fps"].is_number_integer());
    EXPECT_EQ(r["analyse_fps"], 0);
    EXPECT_TRUE(r["analyse_ms"].is_null());
    EXPECT_TRUE(r["analyse_age_ms"].is_null());
    // Analysing now.
    c.infer_frais = true;
    c.infer_fps = 12.34;
    c.infer_ms = 20.05;
    c.analyse_date = 99.9;
    r = app::_camera_performance(c, 100.0);
    EXPECT_EQ(r["analyse_fps"], 12.3);
    EXPECT_EQ(r["analyse_ms"], 20.1);
    EXPECT_EQ(r["analyse_age_ms"], 100);
    EXPECT_TRUE(r["analyse_age_ms"].is_number_integer());
    // Stopped 3 s ago: rates fall back while the age keeps growing.
    c.infer_frais = false;
    r = app::_camera_performance(c, 103.0);
    EXPECT_EQ(r["analyse_fps"], 0);
    EXPECT_TRUE(r["analyse_ms"].is_null());
    EXPECT_EQ(r["analyse_age_ms"], 3100);
    // A source kind without relay and conversion fields, not opened yet.
    CameraPerformance brut;
    r = app::_camera_performance(brut, 1.0);
    EXPECT_EQ(ecrire_json(r["size"]), "[0, 0]");
    EXPECT_EQ(r["h264"], false);
    EXPECT_TRUE(r["conversion_fps"].is_null());
    EXPECT_EQ(r["conversions_evitees"], 0);
}

TEST(PanneauPerformance, AnalyseDemandee) {
    const Json on(10.0), off(2.0);
    struct Cas {
        std::int64_t id;
        bool track_all;
        Json attendu;
    };
    for (const auto& c : std::vector<Cas>{{1, false, on}, {2, false, on}, {3, false, 0}, {3, true, off}, {2, true, on}})
        EXPECT_EQ(app::analyse_demandee(c.id, 1, 2, c.track_all, on, off), c.attendu) << c.id;
    EXPECT_EQ(app::analyse_demandee(1, std::nullopt, std::nullopt, false, on, off), 0);
}

TEST(PanneauPerformance, UnSeulInstrumentPourDeuxFils) {
    std::atomic<int> faits{0};
    HorlogeEssai h;
    app::PerformancePartagee partagee([&] {
        ++faits;
        return std::make_unique<PerformanceSysteme>(lecteur_proc(), h);
    });
    PerformanceSysteme* vus[2] = {nullptr, nullptr};
    std::thread a([&] { vus[0] = &partagee(); });
    std::thread b([&] { vus[1] = &partagee(); });
    a.join();
    b.join();
    EXPECT_EQ(faits, 1);
    EXPECT_EQ(vus[0], vus[1]);
    // Two requests within a second: the same gauges from the cache.
    EXPECT_EQ(partagee().snapshot(), partagee().snapshot());
}

TEST(PanneauPerformance, Mesurer) {
    // Without an instrument the block runs and nothing is noted.
    int passe = 0;
    {
        auto m = app::_mesurer(nullptr, "retour");
        ++passe;
    }
    EXPECT_EQ(passe, 1);
    // With one, a block that throws still has its time noted, and its error goes on.
    Charge charge(1.0);
    EXPECT_THROW(
        {
            auto m = app::_mesurer(&charge, "composition", std::string("Sortie"));
            throw std::runtime_error("image refusée");
        },
        std::runtime_error);
    charge.tourner(perf_s() + 2.0);
    const auto detail = charge.detail("composition");
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].first, "Sortie");
}

namespace {

// A source with an H.264 relay and a conversion cap.
class SourceEssai final : public video::VideoSource {
public:
    void open() override {}
    video::FramePtr read() override { return nullptr; }
    void close() override {}
    std::pair<int, int> size() const override { return {1280, 720}; }
    std::optional<std::string> decodage() const override { return std::string("carte graphique"); }
    bool porte_relais() const override { return true; }
    bool accepte_conversion_fps() const override { return true; }
    double conversion_fps() const override { return 12.5; }
    std::int64_t conversions_evitees() const override { return 42; }
};

}  // namespace

TEST(PanneauPerformance, LectureDUneCamera) {
    auto rt = studio::CameraRuntime::creer(Json{{"id", 6}, {"name", "Chœur"}}, Json::object());
    // Not opened yet, never analysed.
    CameraPerformance c = app::lire_camera(6, *rt, horloge_video(), 0);
    Json r = app::_camera_performance(c, horloge_video());
    EXPECT_EQ(r["nom"], "Chœur");
    EXPECT_EQ(ecrire_json(r["size"]), "[0, 0]");
    EXPECT_EQ(r["h264"], false);
    EXPECT_TRUE(r["conversion_fps"].is_null());
    EXPECT_TRUE(r["decodage"].is_null());
    EXPECT_EQ(r["conversions_evitees"], 0);
    EXPECT_EQ(r["etapes"], Json::object());
    EXPECT_EQ(r["analyse_fps"], 0);
    EXPECT_TRUE(r["analyse_age_ms"].is_null());
    EXPECT_TRUE(r["reserve"].contains("retard_ms"));
    // A source with its relay, an analysed picture 250 ms old.
    rt->source.store(std::make_shared<SourceEssai>());
    auto image = std::make_shared<video::Frame>();
    const double now = horloge_video();
    image->timestamp = now - 0.25;
    rt->_image_analysee.store(image);
    rt->timings.store(std::make_shared<const studio::DureesEtapes>(studio::DureesEtapes{{"detection", 7.5}}));
    c = app::lire_camera(6, *rt, now, 10.0);
    r = app::_camera_performance(c, now);
    EXPECT_EQ(r["h264"], true);
    EXPECT_EQ(r["conversion_fps"], 12.5);
    EXPECT_EQ(r["decodage"], "carte graphique");
    EXPECT_EQ(r["conversions_evitees"], 42);
    EXPECT_EQ(r["etapes"], lire_json(R"({"detection": 7.5})"));
    EXPECT_EQ(r["analyse_age_ms"], 250);
    EXPECT_EQ(r["analyse_demandee"], 10.0);
}
