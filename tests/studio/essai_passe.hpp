#pragma once
// A control room whose cameras get their images from the test: each camera's decode thread
// finds nothing, and the test stores frames on the runtime itself, dated on the test clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "pairs/scene_suivi.hpp"
#include "studio/essai_studio.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/tracker.hpp"

namespace essai_passe {

using vistrel::Json;

// Counts its calls and remembers the first pixel of each image it was shown (the tests paint
// each camera's images with its id).
class DetecteurCompteur : public vistrel::vision::Detecteur {
public:
    std::vector<int> vus;
    // Run inside each detection (a test clock moved on: an analysis that takes time).
    std::function<void()> pendant;
    std::optional<vistrel::vision::Detection> detect_with_points(const cv::Mat& image) override {
        vus.push_back(image.empty() ? -1 : image.at<cv::Vec3b>(0, 0)[0]);
        if (pendant) pendant();
        return vistrel::vision::Detection(cv::Mat(0, 6, CV_32F), {});
    }
    cv::Mat detect(const cv::Mat&) override { return cv::Mat(0, 6, CV_32F); }
};

class Passe : public essai_studio::Regie {
protected:
    vistrel::studio::Studio& ouvrir_avec_vision(Json cfg = Json::object()) {
        if (studio) {
            studio->close_all(0.0);
            studio.reset();
        }
        auto o = options();
        o.horloge_analyse = horloge;
        o.runtime.envoi_manuel = envoi_manuel;
        studio = std::make_unique<vistrel::studio::Studio>(cfg, hub, carnet, essai::outils_scene, o);
        return *studio;
    }
    // An open camera whose decode thread waits inside a read, so only the test gives it images.
    std::int64_t camera(const std::string& nom, const std::string& role = "fixe") {
        liberer_scripts = false;
        const std::string url = "rtsp://127.0.0.1:9/" + nom;
        auto id = ajouter(nom, url, role);
        EXPECT_TRUE(studio->open_camera(id));
        auto s = script(url);
        EXPECT_TRUE(essai_studio::attendre_que([&] { return s->lire([&] { return s->bloquee; }); }));
        // A motorised camera stores its backend from a connection thread of its own: a test that
        // then puts its own backend in place must come after it, or be replaced by it.
        if (role == "ptz") {
            EXPECT_TRUE(essai_studio::attendre_que([&] { return studio->runtime(id)->ptz.load() != nullptr; }));
        }
        return id;
    }
    std::shared_ptr<vistrel::studio::CameraRuntime> rt(std::int64_t id) { return studio->runtime(id); }
    // A new frame on the camera, dated now on the test clock, painted with `peinture`.
    vistrel::video::FramePtr image(std::int64_t id, int largeur = 64, int hauteur = 36, int peinture = -1,
                                   std::optional<std::int64_t> index = std::nullopt) {
        auto f = std::make_shared<vistrel::video::Frame>();
        const int p = peinture >= 0 ? peinture : static_cast<int>(id % 256);
        f->image = cv::Mat(hauteur, largeur, CV_8UC3, cv::Scalar(p, p, p));
        f->timestamp = horloge->video().secondes();
        f->index = index ? *index : ++indices[id];
        if (index) indices[id] = *index;
        rt(id)->_store(f);
        return f;
    }
    vistrel::vision::ModelesVision vision() {
        vistrel::vision::ModelesVision v;
        v.detector = detecteur;
        return v;
    }
    // True: motor orders stay in the speed slot, where the test reads them.
    bool envoi_manuel = false;
    std::map<std::int64_t, std::int64_t> indices;
    std::shared_ptr<DetecteurCompteur> detecteur = std::make_shared<DetecteurCompteur>();
};

}  // namespace essai_passe
