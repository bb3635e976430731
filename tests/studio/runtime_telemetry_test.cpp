// A camera's description for the page and the provenance of its calibrations: members in order,
// values for every absence, rounding, counts by origin, and consistent copies while the
// calibration extends a curve on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "studio/essai_moteurs.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::studio {
namespace {

using essai_moteurs::BancMoteur;
using essai_moteurs::camera;
using std::nullopt;

std::vector<std::string> cles(const Json& o) {
    std::vector<std::string> r;
    for (auto it = o.begin(); it != o.end(); ++it) r.push_back(it.key());
    return r;
}

class SourceComptee : public video::VideoSource {
public:
    void open() override {}
    video::FramePtr read() override { return nullptr; }
    void close() override {}
    std::pair<int, int> size() const override { return {0, 0}; }
    std::int64_t reconnexions() const override { return 3; }
    std::int64_t erreurs_decodage() const override { return 5; }
};

TEST(Description, ThirtyTwoMembersInOrderForAStoppedCamera) {
    BancMoteur b(camera({{"role", "PTZ"}}), Json{{"backend", "essai"}}, false);
    b.rt->stop();
    const Json d = b.rt->describe();
    EXPECT_EQ(cles(d), (std::vector<std::string>{
                           "id",          "etalonnage",     "name",       "role",         "role_inconnu",
                           "online",      "state",          "error",      "fps",          "width",
                           "height",      "has_ptz",        "tracking",   "suivi_clic",   "suivi_piste",
                           "ptz_error",   "ptz_echecs",     "tracks",     "infer_ms",     "infer_fps",
                           "age_ms",      "reconnexions",   "erreurs_decodage", "tuning", "control",
                           "calibrated",  "etalonnage_vitesse", "calibrating", "fov_points", "fov_points_v",
                           "fov_horizon", "remote_authority"}));
    EXPECT_EQ(d["role"], Json());
    EXPECT_TRUE(d["role_inconnu"].get<bool>());
    EXPECT_EQ(d["state"], "stopped");
    EXPECT_EQ(d["width"], 0);
    EXPECT_EQ(d["age_ms"], 0.0);
    EXPECT_EQ(d["has_ptz"], false);
    EXPECT_EQ(d["ptz_error"], Json());
    EXPECT_EQ(d["ptz_echecs"], 0);
    EXPECT_EQ(d["remote_authority"], Json());
    EXPECT_EQ(d["tracks"], 0);
    EXPECT_EQ(d["control"], Json());
    EXPECT_EQ(d["reconnexions"], 0);
    EXPECT_EQ(d["fov_points"], Json::array());
    EXPECT_EQ(d["fov_horizon"], Json());
}

TEST(Description, MotorFailuresAndFollow) {
    BancMoteur b(camera(), Json{{"backend", "essai"}}, false);
    b.rt->_ptz_erreur_locale.store(std::make_shared<const std::string>("connexion refusée"));
    EXPECT_EQ(b.rt->describe()["ptz_error"], "connexion refusée");
    b.rt->ptz.store(b.moteur);
    b.rt->_ptz_erreur_locale.store(std::make_shared<const std::string>("liaison perdue"));
    b.rt->_ptz_echecs_locaux = 2;
    Json d = b.rt->describe();
    EXPECT_EQ(d["ptz_error"], "liaison perdue");
    EXPECT_EQ(d["ptz_echecs"], 2);
    EXPECT_EQ(d["has_ptz"], true);
    EXPECT_EQ(d["role"], "ptz");
    b.rt->suivre_au_clic(7);
    d = b.rt->describe();
    EXPECT_EQ(d["tracking"], true);
    EXPECT_EQ(d["suivi_clic"], true);
    EXPECT_EQ(d["suivi_piste"], 7);
    b.rt->suivre(2, nullopt);
    d = b.rt->describe();
    EXPECT_EQ(d["suivi_clic"], false);
    EXPECT_EQ(d["suivi_piste"], Json());
}

TEST(Description, AnalysisCostOnlyWhileFreshAndTheControllerError) {
    BancMoteur b;
    auto image = std::make_shared<video::Frame>();
    image->timestamp = b.maintenant();
    b.rt->_image_analysee.store(image);
    b.rt->note_inference(12.34);
    EXPECT_EQ(b.rt->describe()["infer_ms"], 12.3);
    b.avancer(3.5);
    EXPECT_EQ(b.rt->describe()["infer_ms"], 0.0);
    EXPECT_EQ(b.rt->describe()["infer_fps"], 0.0);
    control::ControlOutput sortie;
    sortie.error_x = 0.23219;
    b.rt->last_control.store(std::make_shared<const control::ControlOutput>(sortie));
    b.rt->last_tracks.store(std::make_shared<const cv::Mat>(cv::Mat::zeros(3, 7, CV_32F)));
    const Json d = b.rt->describe();
    EXPECT_EQ(d["control"], (Json{{"error_x", 0.2322}}));
    EXPECT_EQ(d["tracks"], 3);
    b.rt->source.store(std::make_shared<SourceComptee>());
    EXPECT_EQ(b.rt->describe()["reconnexions"], 3);
    EXPECT_EQ(b.rt->describe()["erreurs_decodage"], 5);
}

TEST(Description, FieldPointsRoundedAndTheMeasuredHorizon) {
    BancMoteur b(camera({{"fov_calibration", {{"points", {{0.50049, 61.337}}}, {"tilt_zero_deg", 12.5}}},
                         {"speed_calibration", {{"points", {{0.1, 1}, {0.5, 20}, {1.0, 80}}}}}}));
    Json d = b.rt->describe();
    EXPECT_EQ(d["fov_points"], Json::array({Json::array({0.5, 61.34})}));
    EXPECT_EQ(d["fov_horizon"], 12.5);
    EXPECT_EQ(d["calibrated"], true);
    EXPECT_EQ(d["etalonnage"]["vitesse"]["points"], 3);
    EXPECT_EQ(d["etalonnage"]["vitesse"]["courbe"], Json::array());
    b.rt->tuning.store(std::make_shared<const Json>(Json{{"tilt_zero_deg", 4}}));
    EXPECT_EQ(b.rt->describe()["fov_horizon"], Json());
}

TEST(Provenance, NothingStored) {
    BancMoteur b;
    const Json e = b.rt->etalonnage(true);
    EXPECT_EQ(cles(e), (std::vector<std::string>{"vitesse", "angle", "zoom"}));
    EXPECT_EQ(cles(e["vitesse"]),
              (std::vector<std::string>{"points", "courbe", "tilt", "tilt_courbe", "zoom", "zoom_courbe", "le", "profil"}));
    EXPECT_EQ(cles(e["angle"]), (std::vector<std::string>{"pan", "tilt", "pan_min_deg", "pan_zero_deg", "pan_max_deg",
                                                           "tilt_min_deg", "tilt_zero_deg", "tilt_max_deg", "horizon",
                                                           "horizons", "sens", "mesuree", "source", "pentes", "points",
                                                           "points_v", "courbe", "le", "profil"}));
    EXPECT_EQ(cles(e["zoom"]), (std::vector<std::string>{"points", "courbe", "axe", "le", "profil"}));
    EXPECT_EQ(e["vitesse"]["points"], 0);
    EXPECT_EQ(e["vitesse"]["le"], "");
    EXPECT_EQ(e["angle"]["pan"], Json());
    EXPECT_EQ(e["angle"]["horizon"], Json());
    EXPECT_EQ(e["angle"]["pan_min_deg"], -170.0);
    EXPECT_EQ(e["angle"]["tilt_max_deg"], 60.0);
    EXPECT_EQ(e["angle"]["mesuree"], false);
    EXPECT_EQ(e["angle"]["source"], Json::parse(R"({"pan": {"bas": "defaut", "haut": "defaut"},
                                                     "tilt": {"bas": "defaut", "haut": "defaut"}})"));
    EXPECT_EQ(e["angle"]["pentes"], Json::parse(R"({"pan": {"bas": null, "haut": null},
                                                     "tilt": {"bas": null, "haut": null}})"));
    EXPECT_EQ(e["angle"]["sens"]["pan"]["etabli"], false);
    EXPECT_EQ(e["zoom"]["axe"], Json());
}

TEST(Provenance, CurvesOnlyOnRequestAndCountsByOrigin) {
    Json points = Json::array();
    for (int i = 0; i < 18; ++i) points.push_back(Json::array({0.05 * (i + 1), 2.0 * (i + 1)}));
    const Json fc{{"points", {{0.0, 60}, {0.2, 50}, {0.4996, 40}, {0.6, 30}, {0.8, 20}, {1.0, 10}}},
                  {"origines", {{"0.000", "angle"}, {"0.200", "angle"}, {"0.500", "angle"}, {"0.600", "zoom"},
                                {"0.800", "zoom"}}},
                  {"points_v", {{0.0, 35}}},
                  {"horizons", {{1}, {2}}},
                  {"centre", {0.48, 0.52}},
                  {"mesure_le", "2026-12-01 10:15"},
                  {"profil", "Nef"}};
    BancMoteur b(camera({{"speed_calibration", {{"points", points}, {"tilt", {{"points", points}}},
                                                {"mesure_le", "2026-12-02 09:00"}}},
                         {"fov_calibration", fc}}));
    for (bool courbes : {false, true}) {
        const Json e = b.rt->etalonnage(courbes);
        EXPECT_EQ(e["vitesse"]["points"], 18);
        EXPECT_EQ(e["vitesse"]["tilt"], 18);
        EXPECT_EQ(e["vitesse"]["courbe"].size(), courbes ? 18u : 0u);
        EXPECT_EQ(e["vitesse"]["tilt_courbe"].size(), courbes ? 18u : 0u);
        EXPECT_EQ(e["vitesse"]["le"], "2026-12-02 09:00");
        EXPECT_EQ(e["vitesse"]["profil"], "");
        EXPECT_EQ(e["angle"]["points"], 3);
        EXPECT_EQ(e["zoom"]["points"], 2);
        EXPECT_EQ(e["angle"]["courbe"].size(), courbes ? 6u : 0u);
        EXPECT_EQ(e["zoom"]["courbe"], e["angle"]["courbe"]);
        EXPECT_EQ(e["angle"]["points_v"], 1);
        EXPECT_EQ(e["angle"]["horizons"], 2);
        EXPECT_EQ(e["angle"]["profil"], "Nef");
        EXPECT_EQ(e["zoom"]["le"], "2026-12-01 10:15");
        EXPECT_EQ(e["zoom"]["axe"], Json::array({0.48, 0.52}));
    }
    EXPECT_EQ(b.rt->etalonnage(true)["angle"]["courbe"][2], Json::array({0.4996, 40.0}));
}

TEST(Provenance, MeasuredAxesAndTheirSources) {
    const struct {
        Json extra;
        bool mesuree;
    } cas[] = {
        {Json{{"fov_calibration", {{"course_pan", 0}}}}, false},
        {Json{{"fov_calibration", {{"course_pan", 170}}}}, true},
        {Json{{"tuning", {{"tilt_min_deg", -30}, {"tilt_max_deg", 90}}}}, true},
        {Json{{"tuning", {{"tilt_min_deg", -30}}}}, false},
    };
    for (const auto& k : cas) {
        BancMoteur b(camera(k.extra));
        EXPECT_EQ(b.rt->etalonnage()["angle"]["mesuree"], k.mesuree) << k.extra.dump();
    }
    BancMoteur m(camera({{"fov_calibration", {{"pente_tilt_bas", 55}}}}), Json{{"backend", "essai"}, {"tilt_max_deg", 80}});
    const Json e = m.rt->etalonnage();
    EXPECT_EQ(e["angle"]["source"]["tilt"], (Json{{"bas", "mesure"}, {"haut", "config"}}));
    EXPECT_EQ(e["angle"]["pentes"]["tilt"], (Json{{"bas", 55}, {"haut", nullptr}}));
    EXPECT_EQ(e["angle"]["tilt_min_deg"], -55.0);
    EXPECT_EQ(e["angle"]["mesuree"], false);
}

TEST(Provenance, SetAsideCurveAndWrongKinds) {
    BancMoteur b(camera({{"fov_calibration", {{"points", {{0.0, 95.0}, {1.0, 20.0}}},
                                              {"points_v", {{0.0, 50}}},
                                              {"horizons", "beaucoup"},
                                              {"profil", "Chœur"}}},
                         {"speed_calibration", "abîmé"}}),
                 Json());
    const Json e = b.rt->etalonnage(true);
    EXPECT_EQ(e["angle"]["points"], 0);
    EXPECT_EQ(e["angle"]["courbe"], Json::array());
    EXPECT_EQ(e["angle"]["points_v"], 1);
    EXPECT_EQ(e["angle"]["horizons"], 0);
    EXPECT_EQ(e["angle"]["profil"], "Chœur");
    EXPECT_EQ(e["vitesse"]["points"], 0);
}

TEST(Provenance, ConsistentWhileAnotherThreadExtendsTheCurve) {
    BancMoteur b;
    std::atomic<bool> fin{false};
    std::thread assistant([&] {
        for (int i = 0; !fin.load(); ++i) {
            const double z = (i % 200) / 200.0;
            b.rt->fov_mesure.ajouter(z, 60.0 - 40.0 * z, i % 2 ? "angle" : "zoom");
        }
    });
    for (int n = 0; n < 300; ++n) {
        const Json d = b.rt->describe();
        const Json& p = d["fov_points"];
        for (std::size_t i = 1; i < p.size(); ++i) ASSERT_LT(p[i - 1][0].get<double>(), p[i][0].get<double>());
        const Json e = b.rt->etalonnage(true);
        ASSERT_GE(e["angle"]["courbe"].size(),
                  e["angle"]["points"].get<std::size_t>() + e["zoom"]["points"].get<std::size_t>());
    }
    fin = true;
    assistant.join();
}

}  // namespace
}  // namespace vistrel::studio
