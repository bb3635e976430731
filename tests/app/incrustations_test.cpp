#include "vistrel/app/incrustations.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/control/framing.hpp"
#include "vistrel/overlay.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/repere.hpp"
#include "vistrel/vision/tete.hpp"

using namespace vistrel;
using namespace vistrel::app;

namespace {

std::shared_ptr<studio::CameraRuntime> camera(std::int64_t id = 1) {
    return studio::CameraRuntime::creer(Json{{"id", id}}, Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/x"}});
}

cv::Mat noir() { return cv::Mat(360, 640, CV_8UC3, cv::Scalar(0, 0, 0)); }

cv::Vec3b bgr(const cv::Scalar& s) {
    return cv::Vec3b(static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2]));
}

int de_couleur(const cv::Mat& m, const cv::Scalar& c) {
    cv::Mat masque;
    cv::inRange(m, c, c, masque);
    return cv::countNonZero(masque);
}

// One person: box (100, 50)–(200, 300), track 7.
std::shared_ptr<const cv::Mat> une_piste() {
    cv::Mat t = (cv::Mat_<float>(1, 7) << 100, 50, 200, 300, 7, 0.9f, 0);
    return std::make_shared<const cv::Mat>(t);
}

}  // namespace

TEST(Incrustation, SallePersonneSansZoneMorteRendLaMemeImage) {
    const auto rt = camera();
    const cv::Mat image = noir();
    for (const bool suivi : {false, true}) {
        const cv::Mat sortie = _overlay_camera(*rt, image, vision::Repere(), {.show_tracks = suivi});
        EXPECT_EQ(sortie.data, image.data) << suivi;
    }
    rt->last_tracks.store(std::make_shared<const cv::Mat>());  // no row: empty as well
    EXPECT_EQ(_overlay_camera(*rt, image, vision::Repere(), {.show_tracks = true}).data, image.data);
}

TEST(Incrustation, ZoneMorteDansUneSalleVideVerteSansControleur) {
    const auto rt = camera();
    const cv::Mat image = noir();
    const cv::Mat sortie = _overlay_camera(*rt, image, vision::Repere(), {.show_deadzone = true});
    ASSERT_NE(sortie.data, image.data);
    EXPECT_EQ(sortie.at<cv::Vec3b>(118, 320), bgr(overlay::_GREEN));
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);  // the input is never written

    rt->last_control.store(std::make_shared<const control::ControlOutput>(control::ControlOutput{.in_deadzone = false}));
    EXPECT_EQ(_overlay_camera(*rt, image, vision::Repere(), {.show_deadzone = true}).at<cv::Vec3b>(118, 320),
              bgr(overlay::_ORANGE));
}

TEST(Incrustation, PistesSansControleurDessineesSansLaZoneMorte) {
    const auto rt = camera();
    rt->last_tracks.store(une_piste());
    const cv::Mat avec = _overlay_camera(*rt, noir(), vision::Repere(), {.show_tracks = true});
    EXPECT_GT(de_couleur(avec, overlay::_JAUNE), 100);
    EXPECT_EQ(de_couleur(avec, overlay::_GREEN), 0);
    const cv::Mat sans = _overlay_camera(*rt, noir(), vision::Repere(), {.show_deadzone = true});
    EXPECT_EQ(de_couleur(sans, overlay::_JAUNE), 0);
    EXPECT_GT(de_couleur(sans, overlay::_GREEN), 0);
}

TEST(Incrustation, SqueletteSeulementAvecSonInterrupteur) {
    const auto rt = camera();
    rt->last_tracks.store(une_piste());
    cv::Mat points(17, 3, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 17; ++i) {
        points.at<float>(i, 0) = 120.0f + 3.0f * static_cast<float>(i);
        points.at<float>(i, 1) = 80.0f + 10.0f * static_cast<float>(i);
        points.at<float>(i, 2) = 0.9f;
    }
    rt->last_skeleton.store(std::make_shared<const cv::Mat>(points));
    const cv::Mat sans = _overlay_camera(*rt, noir(), vision::Repere(), {.show_tracks = true});
    const cv::Mat avec = _overlay_camera(*rt, noir(), vision::Repere(), {.show_tracks = true, .show_skeleton = true});
    rt->last_skeleton.store(nullptr);
    const cv::Mat jamais = _overlay_camera(*rt, noir(), vision::Repere(), {.show_tracks = true});
    EXPECT_EQ(cv::norm(sans, jamais, cv::NORM_L1), 0.0);
    EXPECT_GT(cv::norm(avec, sans, cv::NORM_L1), 0.0);
}

TEST(Incrustation, HauteurDeLaRegleDepuisLImageQuandLaCameraNeLaConnaitPas) {
    const auto rt = camera();
    double vue = -1;
    ReglagesIncrustation r{.show_deadzone = true};
    r.regle_de = [&](const studio::CameraRuntime&, double hauteur) {
        vue = hauteur;
        return Json{{"target_x", 0.25}, {"target_y", 0.5}};
    };
    const cv::Mat sortie = _overlay_camera(*rt, noir(), vision::Repere(), r);
    EXPECT_EQ(vue, 360.0);
    EXPECT_EQ(sortie.at<cv::Vec3b>(180, 160), bgr(overlay::_GREEN));  // the aim cross follows the rule
}

TEST(Incrustation, LaTeteDeLaPersonneSuivieParLAutoPilotEnBleuCiel) {
    const auto rt = camera();
    rt->last_tracks.store(une_piste());
    auto tetes = std::make_shared<std::map<int, vision::Tete>>();
    tetes->emplace(7, vision::Tete(vision::Point{150, 90}, 40));
    rt->last_heads.store(tetes);
    // The head of the target alone is not "followed": only the Auto pilot's state says so.
    control::Target cible;
    cible.track_id = 7;
    rt->last_target.store(std::make_shared<const control::Target>(cible));
    const auto dessin = [&] { return _overlay_camera(*rt, noir(), vision::Repere(), {.show_tracks = true}); };
    const cv::Mat sans_etat = dessin();
    rt->etats_visages.store(std::make_shared<const std::map<int, Json>>(
        std::map<int, Json>{{7, Json{{"etat", "Suivi"}, {"detail", "Dans la zone Chœur"}}}}));
    const cv::Mat suivie = dessin();
    rt->etats_visages.store(std::make_shared<const std::map<int, Json>>(std::map<int, Json>{{7, Json{{"etat", "Repos"}}}}));
    const cv::Mat au_repos = dessin();
    EXPECT_GT(de_couleur(suivie, overlay::_BLEU_CIEL), de_couleur(au_repos, overlay::_BLEU_CIEL));
    EXPECT_GT(de_couleur(au_repos, overlay::_GRIS), de_couleur(suivie, overlay::_GRIS));
    EXPECT_EQ(cv::norm(sans_etat, au_repos, cv::NORM_L1), 0.0);
}
