// Image-setting and focus commands against the simulated ONVIF camera: every exchange on the
// settings queue of the camera's image service, a waiting job replaced by its key, the urgent
// stop first, each outcome on the page log and no credential in any line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commandes/essai_commandes.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/server/commandes/image.hpp"

namespace vistrel::server::commandes {
namespace {

using essai::CameraOnvif;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

const std::string REGLAGES =
    "<timg:GetImagingSettingsResponse><timg:ImagingSettings>"
    "<tt:Brightness>40</tt:Brightness><tt:ColorSaturation>55</tt:ColorSaturation><tt:Contrast>60</tt:Contrast>"
    "<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:ExposureTime>20</tt:ExposureTime><tt:Gain>3</tt:Gain><tt:Iris>9</tt:Iris>"
    "</tt:Exposure><tt:Sharpness>6</tt:Sharpness>"
    "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";

// A camera whose writes (settings, focus move, focus stop) are recorded in order; the next write
// can be held until the test lets it go, as a slow camera holds its queue.
struct CameraLente {
    CameraOnvif cam;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ecritures;
    bool retenir = false, retenue = false;
    std::string faute;  // the next write fails with this text

    CameraLente() {
        cam.ajouter_operation("GetVideoSources", [](const RequeteOnvif&) {
            return ReponseOnvif{200, "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"S\"/></trt:GetVideoSourcesResponse>"};
        });
        cam.ajouter_operation("GetImagingSettings", [](const RequeteOnvif&) { return ReponseOnvif{200, REGLAGES}; });
        cam.ajouter_operation("GetOptions", [](const RequeteOnvif&) {
            return ReponseOnvif{200, "<timg:GetOptionsResponse/>"};
        });
        for (const char* op : {"SetImagingSettings", "Move", "Stop"}) {
            cam.ajouter_operation(op, [this](const RequeteOnvif& r) {
                std::unique_lock l(m);
                const auto debut = r.corps.find("<s:Body>") + 8;
                ecritures.push_back(r.corps.substr(debut, r.corps.find("</s:Body>") - debut));
                if (retenir) {
                    retenir = false;
                    retenue = true;
                    cv.notify_all();
                    cv.wait(l, [this] { return !retenue; });
                }
                if (!faute.empty()) {
                    const std::string texte = std::exchange(faute, std::string());
                    return ReponseOnvif{400, essai::corps_faute(texte)};
                }
                return ReponseOnvif{200, "<timg:Reponse/>"};
            });
        }
    }
    // Waits (bounded) until a held write has arrived.
    bool attendre_retenue() {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [this] { return retenue; });
    }
    void lacher() {
        std::lock_guard l(m);
        retenue = false;
        cv.notify_all();
    }
    std::vector<std::string> ecrit() {
        std::lock_guard l(m);
        return ecritures;
    }
    // The kind of each write: "Move", "Stop", or the first setting element written.
    std::vector<std::string> genres() {
        std::vector<std::string> r;
        for (const auto& e : ecrit()) {
            if (e.starts_with("<timg:Move")) {
                r.push_back("Move");
            } else if (e.starts_with("<timg:Stop")) {
                r.push_back("Stop");
            } else {
                const auto d = e.find("<timg:ImagingSettings><tt:") + 26;
                r.push_back(e.substr(d, e.find_first_of(">", d) - d));
            }
        }
        return r;
    }
};

struct AppImage : essai_commandes::AppEssai {
    std::shared_ptr<ptz::OnvifImaging> image;
    std::shared_ptr<ptz::OnvifImaging> imaging() override { return image; }
};

class Image : public ::testing::Test {
protected:
    void SetUp() override {
        app.image = std::make_shared<ptz::OnvifImaging>("127.0.0.1", camera.cam.port(), "admin", "secret", "", 10.0);
        ASSERT_TRUE(app.image->connect());
    }
    void TearDown() override {
        camera.lacher();
        EXPECT_TRUE(ptz::camera_queue(*app.image)->wait_idle(10.0));
    }
    void appliquer(const Json& cmd) { commandes::apply(app, cmd); }
    bool fini() { return ptz::camera_queue(*app.image)->wait_idle(10.0); }

    CameraLente camera;
    AppImage app;
};

TEST_F(Image, NothingWithoutTheImageServiceOfASelectedCamera) {
    AppImage sans;
    for (const char* nom : {"set_image", "focus_move", "focus_stop"})
        commandes::apply(sans, {{"action", nom}, {"name", "brightness"}, {"value", 3}});
    EXPECT_TRUE(sans.page().empty());
}

TEST_F(Image, WaitingJobReplacedByItsKeyAndTheUrgentStopFirst) {
    camera.retenir = true;
    appliquer({{"action", "set_image"}, {"name", "brightness"}, {"value", 10}});
    ASSERT_TRUE(camera.attendre_retenue());
    // While the camera is busy: the slider's values, another setting, a focus move and its stop.
    appliquer({{"action", "set_image"}, {"name", "brightness"}, {"value", 20}});
    appliquer({{"action", "set_image"}, {"name", "brightness"}, {"value", 30}});
    appliquer({{"action", "set_image"}, {"name", "contrast"}, {"value", 5}});
    appliquer({{"action", "focus_move"}, {"speed", 0.5}});
    appliquer({{"action", "focus_stop"}});
    EXPECT_TRUE(app.page().empty()) << "the control-room thread waited for nothing";
    camera.lacher();
    ASSERT_TRUE(fini());
    EXPECT_EQ(camera.genres(), (std::vector<std::string>{"Brightness", "Stop", "Brightness", "Brightness"}));
    const auto ecrit = camera.ecrit();
    EXPECT_NE(ecrit[2].find("<tt:Brightness>30</tt:Brightness><tt:Contrast>60</tt:Contrast>"), std::string::npos);
    EXPECT_NE(ecrit[3].find("<tt:Brightness>40</tt:Brightness><tt:Contrast>5</tt:Contrast>"), std::string::npos);
    EXPECT_EQ(app.page("info"),
              (std::vector<std::string>{"Image : Luminosité réglée", "Image : Luminosité réglée", "Image : Contraste réglé"}));

    // A move submitted while its stop still waits replaces the stop in turn.
    camera.retenir = true;
    appliquer({{"action", "set_image"}, {"name", "gain"}, {"value", 6}});
    ASSERT_TRUE(camera.attendre_retenue());
    appliquer({{"action", "focus_stop"}});
    appliquer({{"action", "focus_move"}, {"speed", 3}});
    camera.lacher();
    ASSERT_TRUE(fini());
    const auto g = camera.genres();
    ASSERT_EQ(g.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(g.begin() + 4, g.end()), (std::vector<std::string>{"Exposure", "Focus", "Move"}));
    EXPECT_NE(camera.ecrit()[5].find("<tt:AutoFocusMode>MANUAL</tt:AutoFocusMode>"), std::string::npos);
    EXPECT_NE(camera.ecrit()[6].find("<tt:Speed>1.00</tt:Speed>"), std::string::npos);
    EXPECT_EQ(app.page("info").back(), "Image : Gain réglé");
}

TEST_F(Image, EachSettingAndItsValue) {
    struct Cas {
        Json cmd;
        std::string ecrit;  // a piece of the write; empty: nothing written
        std::string ligne;
    };
    const std::vector<Cas> cas = {
        {{{"name", "ircut"}}, "<tt:IrCutFilter>OFF</tt:IrCutFilter>", "Image : Filtre infrarouge réglé"},
        {{{"name", "wdr"}, {"value", "on"}}, "<tt:WideDynamicRange><tt:Mode>ON</tt:Mode>", "Image : Grande dynamique réglée"},
        {{{"name", "focus_mode"}, {"auto", false}}, "<tt:AutoFocusMode>MANUAL</tt:AutoFocusMode>", "Image : Mise au point automatique réglée"},
        {{{"name", "focus_mode"}}, "<tt:AutoFocusMode>AUTO</tt:AutoFocusMode>", "Image : Mise au point automatique réglée"},
        {{{"name", "focus_mode"}, {"auto", "false"}}, "<tt:AutoFocusMode>AUTO</tt:AutoFocusMode>", "Image : Mise au point automatique réglée"},
        {{{"name", "exposure_mode"}, {"auto", 0}}, "<tt:Exposure><tt:Mode>MANUAL</tt:Mode></tt:Exposure>",
         "Image : Exposition automatique réglée"},
        {{{"name", "gain"}, {"value", "6"}}, "<tt:Gain>6</tt:Gain>", "Image : Gain réglé"},
        {{{"name", "sharpness"}, {"value", 7.6}}, "<tt:Sharpness>8</tt:Sharpness>", "Image : Netteté réglée"},
        {{{"name", "brightness"}}, "", "Réglage image refusé : membre requis absent : value"},
        {{{"name", "brightness"}, {"value", "inf"}}, "", "Réglage image refusé : une valeur numérique finie est requise"},
        {{{"name", "iris"}, {"value", "-nan"}}, "", "Réglage image refusé : une valeur numérique finie est requise"},
        {{{"name", "brightness"}, {"value", Json::array()}}, "", ""},
        {{{"name", "hue"}, {"value", 3}}, "", "Réglage image refusé : Réglage inconnu : hue"},
        {{{"value", 3}}, "", "Réglage image refusé : Réglage inconnu : None"},
    };
    for (auto c : cas) {
        c.cmd["action"] = "set_image";
        const auto avant = camera.ecrit().size();
        app.oublier();
        appliquer(c.cmd);
        ASSERT_TRUE(fini());
        const auto ecrit = camera.ecrit();
        if (c.ecrit.empty()) {
            EXPECT_EQ(ecrit.size(), avant) << c.cmd.dump();
        } else {
            ASSERT_EQ(ecrit.size(), avant + 1) << c.cmd.dump();
            EXPECT_NE(ecrit.back().find(c.ecrit), std::string::npos) << ecrit.back();
        }
        const auto lignes = app.page();
        ASSERT_EQ(lignes.size(), 1u) << c.cmd.dump();
        if (!c.ligne.empty()) EXPECT_EQ(lignes[0], c.ligne);
        else EXPECT_EQ(lignes[0].rfind("Réglage image refusé : ", 0), 0u) << lignes[0];
    }

    // A focus move without speed moves at 0.
    appliquer({{"action", "focus_move"}});
    ASSERT_TRUE(fini());
    EXPECT_NE(camera.ecrit().back().find("<tt:Speed>0.00</tt:Speed>"), std::string::npos);
}

// No page or engine line carries a credential; the setting's own line has the failure's whole
// text, the focus lines are the queue's report (first 160 characters, and an engine warning).
TEST_F(Image, FailuresSaidWithoutCredentials) {
    essai::CaptureJournal capture;
    const std::string longue(200, 'x');
    const std::string nom = "rtsp://admin:secret@127.0.0.1:554/" + longue;
    appliquer({{"action", "set_image"}, {"name", nom}, {"value", 1}});
    ASSERT_TRUE(fini());
    camera.faute = "Opération refusée";
    appliquer({{"action", "set_image"}, {"name", "contrast"}, {"value", 1}});
    ASSERT_TRUE(fini());
    camera.faute = "Opération refusée";
    appliquer({{"action", "focus_move"}, {"speed", -0.3}});
    ASSERT_TRUE(fini());
    camera.faute = "Opération refusée";
    appliquer({{"action", "focus_stop"}});
    ASSERT_TRUE(fini());

    EXPECT_EQ(app.page("error"),
              (std::vector<std::string>{"Réglage image refusé : Réglage inconnu : rtsp://127.0.0.1:554/" + longue,
                                        "Réglage image refusé : HTTP Error 400", "Réglage image refusé : HTTP Error 400",
                                        "Réglage image refusé : HTTP Error 400"}));
    EXPECT_TRUE(app.page("info").empty());
    // The setting reports its own failure; the queue reports the focus ones.
    EXPECT_EQ(capture.compter_contenant("Réglage image refusé : HTTP Error 400", journal::Niveau::WARNING), 2);
    EXPECT_FALSE(capture.contient("secret"));
    EXPECT_EQ(camera.genres(), (std::vector<std::string>{"Brightness", "Focus", "Stop"}))
        << "the move stopped at its failed mode switch";
}

// A long failure of a focus job is cut at 160 characters by the queue's report.
TEST_F(Image, FocusFailureCutAt160Characters) {
    const std::string longue(300, 'y');
    socle()._imaging_en_fond(app, *app.image, "focus", [longue] { throw ErreurExecution(longue); }, false);
    ASSERT_TRUE(fini());
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Réglage image refusé : " + longue.substr(0, 160)});
}

TEST_F(Image, FullQueueRefusesThroughTheTable) {
    camera.retenir = true;
    appliquer({{"action", "set_image"}, {"name", "brightness"}, {"value", 1}});
    ASSERT_TRUE(camera.attendre_retenue());
    for (int i = 0; i < 32; ++i) appliquer({{"action", "set_image"}, {"name", "n" + std::to_string(i)}, {"value", 1}});
    appliquer({{"action", "set_image"}, {"name", "brightness"}, {"value", 2}});
    appliquer({{"action", "focus_move"}});
    EXPECT_EQ(app.page("error"),
              (std::vector<std::string>{
                  "Commande « set_image » refusée : RuntimeError — trop de réglages caméra en attente",
                  "Commande « focus_move » refusée : RuntimeError — trop de réglages caméra en attente"}));
    appliquer({{"action", "focus_stop"}});  // never refused: it takes the last place
    EXPECT_EQ(app.page("error").size(), 2u);
    camera.lacher();
    ASSERT_TRUE(fini());
    EXPECT_EQ(camera.genres()[1], "Stop");
}

}  // namespace
}  // namespace vistrel::server::commandes
