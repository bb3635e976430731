#pragma once
// A real control room whose two cameras read a clip FFmpeg made, one fixed ("Nef"), one whose
// motors are the simulated ONVIF camera on 127.0.0.1 ("Tribune", a 20× zoom from 60°); SetUp
// returns once the motors are connected and both cameras have a picture. The bridge is the test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pairs/borne.hpp"
#include "autopilot/projet_essai.hpp"
#include "pairs/camera_onvif.hpp"
#include "studio/essai_runtime.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/local.hpp"

namespace essai_regie_onvif {

namespace fs = std::filesystem;
using namespace vistrel;

class RegieOnvif : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        const fs::path clip = dir / "clip.mp4";
        ASSERT_EQ(executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x90:rate=25", "-frames:v", "50", "-c:v", "mpeg4",
                                     clip.string()},
                                    60.0)
                      .code,
                  0);
        hub = std::make_shared<server::Hub>();
        carnet = std::make_shared<store::CameraStore>(fs::path{}, coffre);
        // Network cameras of the book, whose pictures come from the clip; the motorised one's
        // motors are the simulated ONVIF camera's.
        nef = carnet->add("Nef", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/nef"}})["id"].get<std::int64_t>();
        tribune =
            carnet->add("Tribune", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/tribune"}})["id"].get<std::int64_t>();
        carnet->set_role(nef, "fixe");
        carnet->set_role(tribune, "ptz");
        const Json cfg{{"ptz",
                        {{"backend", "onvif"}, {"port", camera.port()}, {"username", "admin"}, {"password", "secret"},
                         {"zoom_ratio", 20}, {"fov_wide_deg", 60}}}};
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.runtime.fabrique_source = [clip](const Json&) -> std::unique_ptr<video::VideoSource> {
            return std::make_unique<video::FileSource>(clip.string());
        };
        studio = std::make_unique<studio::Studio>(cfg, hub, carnet, nullptr, o);
        ASSERT_TRUE(studio->open_camera(nef));
        ASSERT_TRUE(studio->open_camera(tribune));
        ASSERT_TRUE(essai_runtime::attendre_que([&] { return studio->runtime(tribune)->ptz.load() != nullptr; }, 20.0));
        ASSERT_TRUE(essai_runtime::attendre_que([&] {
            return studio->runtime(nef)->latest() && studio->runtime(tribune)->latest();
        }, 20.0));
    }
    void TearDown() override {
        pont.reset();
        if (studio) {
            studio->close_all(0.0);
            for (auto& f : studio->_fermetures) EXPECT_TRUE(f->wait_stopped(essai::BORNE_S));
        }
        studio.reset();
        carnet.reset();
        essai::DossierDonnees::TearDown();
    }
    // The project most tests run: zone 1 "Ambon" drawn on Nef's picture, zone 3 "Chaire" anchored
    // in Tribune's room; the bridge over it, its background work on threads.
    void ouvrir_ambon_chaire() {
        namespace maquette = autopilot::maquette;
        auto zone_nef = maquette::zone(1, 1, "Ambon");
        zone_nef->rect = autopilot::Quatre{0.25, 0.25, 0.4, 0.2};
        auto zone_tribune = maquette::zone(3, 2, "Chaire");
        zone_tribune->monde = autopilot::Huit{0.1, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 0.1};
        projet = std::make_shared<autopilot::Projet>(
            "", autopilot::Projet::Plans{maquette::plan("cam:" + std::to_string(nef), "fixe", 1, {zone_nef}),
                                         maquette::plan("cam:" + std::to_string(tribune), "ptz", 2, {zone_tribune})});
        autopilot::OptionsPasserelle op;
        op.projet = projet;
        pont = std::make_unique<autopilot::Passerelle>(hub, studio.get(), op);
    }
    std::vector<essai::RequeteOnvif> mouvements() {
        std::vector<essai::RequeteOnvif> r;
        for (auto& q : camera.requetes())
            if (q.operation == "AbsoluteMove") r.push_back(q);
        return r;
    }
    std::vector<std::string> page() const {
        std::vector<std::string> r;
        for (auto& e : hub->recent_log(200)) r.push_back(e.msg);
        return r;
    }

    essai::CameraOnvif camera;
    std::shared_ptr<store::CoffreMemoire> coffre = std::make_shared<store::CoffreMemoire>();
    std::shared_ptr<server::Hub> hub;
    std::shared_ptr<store::CameraStore> carnet;
    std::unique_ptr<studio::Studio> studio;
    std::shared_ptr<autopilot::Projet> projet;
    std::unique_ptr<autopilot::Passerelle> pont;
    std::int64_t nef = 0, tribune = 0;
};

}  // namespace essai_regie_onvif
