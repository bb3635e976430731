// The camera panel's image settings, video format and capture, against the simulated ONVIF
// camera on 127.0.0.1 and real file and RTSP cameras; the camera address carries a login.
#include <atomic>
#include <future>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "pairs/borne.hpp"
#include "app/sources_essai.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/commun/texte.hpp"

namespace essai_app {
namespace {

using namespace vistrel;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

const std::string REGLAGES =
    "<timg:GetImagingSettingsResponse><timg:ImagingSettings>"
    "<tt:Brightness>40</tt:Brightness><tt:Contrast>60</tt:Contrast>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode></tt:Exposure>"
    "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";
const std::string OPTIONS =
    "<timg:GetOptionsResponse><timg:ImagingOptions>"
    "<tt:Brightness><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:Brightness>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Mode>MANUAL</tt:Mode></tt:Exposure>"
    "</timg:ImagingOptions></timg:GetOptionsResponse>";
const std::string CONFIGURATIONS =
    "<trt:GetVideoEncoderConfigurationsResponse><trt:Configurations token=\"Enc_1\"><tt:Encoding>H264</tt:Encoding>"
    "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution><tt:RateControl>"
    "<tt:FrameRateLimit>25.0</tt:FrameRateLimit><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>"
    "</trt:Configurations></trt:GetVideoEncoderConfigurationsResponse>";
const std::string OPTIONS_ENCODEUR =
    "<trt:Options><tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
    "</tt:ResolutionsAvailable><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>25</tt:Max></tt:FrameRateRange>"
    "</tt:H264></trt:Options>";

// The simulated camera with the imaging and media services a motorised ONVIF camera offers.
struct CameraReglable {
    essai::CameraOnvif cam{"admin", "secret"};
    std::mutex m;
    std::string reglages = REGLAGES;
    std::vector<std::string> formats;
    CameraReglable() {
        cam.ajouter_operation("GetVideoSources", [](const RequeteOnvif&) {
            return ReponseOnvif{200, "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"Source_A\"/>"
                                     "</trt:GetVideoSourcesResponse>"};
        });
        cam.ajouter_operation("GetImagingSettings", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            return ReponseOnvif{200, reglages};
        });
        cam.ajouter_operation("GetOptions", [](const RequeteOnvif&) { return ReponseOnvif{200, OPTIONS}; });
        cam.ajouter_operation("GetVideoEncoderConfigurations",
                              [](const RequeteOnvif&) { return ReponseOnvif{200, CONFIGURATIONS}; });
        cam.ajouter_operation("GetVideoEncoderConfigurationOptions",
                              [](const RequeteOnvif&) { return ReponseOnvif{200, OPTIONS_ENCODEUR}; });
        cam.ajouter_operation("SetVideoEncoderConfiguration", [this](const RequeteOnvif& r) {
            std::lock_guard l(m);
            formats.push_back(r.corps);
            return ReponseOnvif{200, "<trt:SetVideoEncoderConfigurationResponse/>"};
        });
    }
    std::vector<std::string> ecrits() {
        std::lock_guard l(m);
        return formats;
    }
};

class ImageCamera : public Sources {
protected:
    // A motorised ONVIF camera of the book at `source`, opened and selected.
    std::int64_t ouvrir_onvif(AppSources& app, const Json& source) {
        const auto id = app.cameras->add("Chaire", source)["id"].get<std::int64_t>();
        {
            std::lock_guard l(app.cameras->_lock);
            for (auto& e : app.cameras->_cameras)
                if (e["id"] == id) {
                    e["role"] = "ptz";
                    e["ptz"] = Json{{"backend", "onvif"}, {"host", "127.0.0.1"}, {"port", camera.cam.port()},
                                    {"username", "admin"}, {"password", "secret"}};
                }
        }
        EXPECT_TRUE(app.studio->open_camera(id));
        app.studio->select(id);
        return id;
    }
    static Json rtsp_injoignable() { return Json{{"source", "rtsp"}, {"url", "rtsp://admin:secret@127.0.0.1:9/flux"}}; }

    CameraReglable camera;
};

TEST_F(ImageCamera, SansCameraNiReglages) {
    auto app = construire();
    EXPECT_EQ(app->image_settings(), Json::parse(R"({"available": false, "reason": "aucune caméra"})"));
    EXPECT_EQ(app->video_format(), Json::parse(R"({"available": false})"));
    app->open_source(fichier(clip()));
    EXPECT_EQ(app->image_settings(), Json::parse(R"({"available": false, "camera_id": -1, "camera": "Fichier mire.mp4",
                                                     "role": "fixe", "reason": "caméra fixe — pas de réglages ONVIF"})"));
    EXPECT_EQ(app->video_format(), Json::parse(R"({"available": false})"));
}

TEST_F(ImageCamera, CameraQuiRepond) {
    auto app = construire();
    const auto id = ouvrir_onvif(*app, rtsp_injoignable());
    const Json img = app->image_settings();
    EXPECT_EQ(img["available"], true) << img.dump();
    EXPECT_EQ(img["camera_id"], id) << "la caméra lue";
    EXPECT_EQ(img["brightness"]["value"], 40.0) << img.dump();
    EXPECT_EQ(img["camera"], "Chaire");
    EXPECT_EQ(img["role"], "ptz");
    EXPECT_EQ(img["exposure_inverted"], true) << "vrai sans réglage";
    const Json fmt = app->video_format();
    EXPECT_EQ(fmt["available"], true) << fmt.dump();
    EXPECT_EQ(fmt["current"]["width"], 1920);
    EXPECT_EQ(fmt["camera"], "Chaire");
}

TEST_F(ImageCamera, ExpositionInverseeDeLaConfiguration) {
    for (const auto& [valeur, attendu] : {std::pair{Json(0), false}, {Json(true), true}, {Json("non"), true}}) {
        Json cfg = config_minimale();
        cfg["ptz"]["exposure_inverted"] = valeur;
        auto app = construire(cfg);
        ouvrir_onvif(*app, rtsp_injoignable());
        EXPECT_EQ(app->image_settings()["exposure_inverted"], attendu) << valeur;
    }
}

TEST_F(ImageCamera, CameraMuette) {
    auto app = construire();
    const auto id = ouvrir_onvif(*app, rtsp_injoignable());
    camera.cam.refuser();
    const Json img = app->image_settings();
    EXPECT_EQ(img, Json::parse(R"({"available": false, "camera_id": )" + std::to_string(id) +
                               R"(, "camera": "Chaire", "role": "ptz", "exposure_inverted": true})"));
    EXPECT_EQ(app->video_format(), Json::parse(R"({"available": false, "camera": "Chaire"})"));
}

TEST_F(ImageCamera, ErreurDeLectureCoupeeSansIdentifiants) {
    auto app = construire();
    ouvrir_onvif(*app, rtsp_injoignable());
    {
        std::lock_guard l(camera.m);
        camera.reglages = "<timg:GetImagingSettingsResponse><timg:ImagingSettings><tt:Brightness>rtsp://admin:secret@"
                          "10.0.0.9/" + std::string(200, 'z') + "</tt:Brightness></timg:ImagingSettings>"
                          "</timg:GetImagingSettingsResponse>";
    }
    const Json img = app->image_settings();
    EXPECT_EQ(img["available"], false);
    EXPECT_EQ(img["camera"], "Chaire");
    EXPECT_EQ(img["role"], "ptz");
    const std::string raison = img["reason"].get<std::string>();
    EXPECT_EQ(longueur(raison), 120u) << raison;
    EXPECT_EQ(raison.find("secret"), std::string::npos) << raison;
    EXPECT_NE(raison.find("rtsp://10.0.0.9/"), std::string::npos) << raison;
    EXPECT_FALSE(img.contains("exposure_inverted"));
}

TEST_F(ImageCamera, FormatSurCameraReseauRouvreLeMemeFlux) {
    essai::ServeurRtsp serveur(std::string(VISTREL_TEST_TOOLS_DIR) + "/serveur_rtsp");
    serveur.demarrer();
    auto app = construire();
    const auto id = ouvrir_onvif(*app, Json{{"source", "rtsp"}, {"url", serveur.url("admin:secret")}});
    auto rt = app->studio->runtime(id);
    ASSERT_TRUE(essai::attendre([&] { return rt->online(); })) << *rt->error.load();
    const auto avant = rt->source.load();
    std::vector<double> pauses;
    app->_attendre = [&](double s) { pauses.push_back(s); };
    app->apply_camera_video_format(rt, 0, 0, 0, 2000);
    EXPECT_EQ(pauses, std::vector<double>{1.0});
    const auto ecrits = camera.ecrits();
    ASSERT_EQ(ecrits.size(), 1u);
    EXPECT_NE(ecrits[0].find("<tt:Width>1920</tt:Width>"), std::string::npos) << "0 garde la valeur de la caméra";
    EXPECT_NE(ecrits[0].find("<tt:BitrateLimit>2000</tt:BitrateLimit>"), std::string::npos);
    EXPECT_EQ(messages(*app->hub).back(), "Chaire : format 0x0 @ 0 fps");
    EXPECT_TRUE(essai::attendre([&] {
        auto s = rt->source.load();
        return s && s != avant;
    })) << "le flux rouvert";
    EXPECT_EQ(tout(*app->hub).find("secret"), std::string::npos);
}

TEST_F(ImageCamera, FormatPendantLaPauseCameraRemplacee) {
    auto app = construire();
    const auto id = ouvrir_onvif(*app, rtsp_injoignable());
    auto ancienne = app->studio->runtime(id);
    std::shared_ptr<studio::CameraRuntime> nouvelle;
    app->_attendre = [&](double) {
        app->studio->close_camera(id);
        ASSERT_TRUE(app->studio->open_camera(id));
        nouvelle = app->studio->runtime(id);
        nouvelle->_reouvrir.clear();
    };
    app->apply_camera_video_format(ancienne, 1280, 720, 25, 0);
    ASSERT_TRUE(nouvelle);
    EXPECT_FALSE(nouvelle->_reouvrir.is_set()) << "seule la caméra réglée est rouverte";
    EXPECT_EQ(messages(*app->hub).back(), "Chaire : format 1280x720 @ 25 fps");
}

// A format job still at work on the camera's settings thread when the application goes: the
// application waits for it before it is gone, so the job's last line reaches a page log that is
// still there.
TEST_F(ImageCamera, LApplicationAttendLeFormatEnCours) {
    auto app = construire();
    ouvrir_onvif(*app, rtsp_injoignable());
    app->_attendre = [](double) {};
    std::atomic<bool> dans_la_camera{false};
    std::promise<void> liberer;
    std::shared_future<void> libere = liberer.get_future().share();
    camera.cam.ajouter_operation("SetVideoEncoderConfiguration", [&, libere](const RequeteOnvif&) {
        dans_la_camera.store(true);
        libere.wait();
        return ReponseOnvif{200, "<trt:SetVideoEncoderConfigurationResponse/>"};
    });
    const auto hub = app->hub;
    const auto rt = app->studio->selected_runtime();
    const auto file = ptz::camera_queue(*rt);
    app->apply(Json{{"action", "set_vformat"}, {"width", 1280}, {"height", 720}, {"fps", 25}, {"bitrate", 0}});
    ASSERT_TRUE(essai::attendre([&] { return dans_la_camera.load(); }));
    std::atomic<bool> partie{false};
    std::thread depart([&] {
        app.reset();
        partie.store(true);
    });
    // Longer than the cameras' own closing bound (2 s here): the application is still there.
    EXPECT_FALSE(essai::attendre([&] { return partie.load(); }, 3.0));
    liberer.set_value();
    depart.join();
    EXPECT_TRUE(file->wait_idle(10.0));
    // The camera's release outlived its bound behind the held request: it ends before the
    // simulated camera and the process go, or its thread would run on past the test.
    EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    EXPECT_EQ(messages(*hub).back(), "Chaire : format 1280x720 @ 25 fps");
}

TEST_F(ImageCamera, FormatSansEffet) {
    auto app = construire();
    std::vector<double> pauses;
    app->_attendre = [&](double s) { pauses.push_back(s); };
    app->apply_camera_video_format(nullptr, 1280, 720, 25, 0);
    // A fixed camera has no encoder; a closed one is left alone.
    app->open_source(fichier(clip()));
    app->apply_camera_video_format(app->studio->runtime(studio::ADHOC_ID), 1280, 720, 25, 0);
    const auto id = ouvrir_onvif(*app, rtsp_injoignable());
    auto rt = app->studio->runtime(id);
    app->studio->close_camera(id);
    const auto lignes = app->hub->recent_log(200).size();
    app->apply_camera_video_format(rt, 1280, 720, 25, 0);
    EXPECT_TRUE(camera.ecrits().empty());
    EXPECT_EQ(app->hub->recent_log(200).size(), lignes);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ImageCamera, FormatRefuseRemonteSansLigne) {
    auto app = construire();
    const auto id = ouvrir_onvif(*app, rtsp_injoignable());
    const auto lignes = app->hub->recent_log(200).size();
    std::vector<double> pauses;
    app->_attendre = [&](double s) { pauses.push_back(s); };
    camera.cam.refuser();
    EXPECT_ANY_THROW(app->apply_camera_video_format(app->studio->runtime(id), 1280, 720, 25, 0));
    EXPECT_EQ(app->hub->recent_log(200).size(), lignes);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ImageCamera, FormatSurCameraFichierSansPause) {
    auto app = construire();
    const auto id = ouvrir_onvif(*app, fichier(clip()));
    std::vector<double> pauses;
    app->_attendre = [&](double s) { pauses.push_back(s); };
    app->apply_camera_video_format(app->studio->runtime(id), 640, 480, 15, 1000);
    EXPECT_EQ(camera.ecrits().size(), 1u);
    EXPECT_EQ(messages(*app->hub).back(), "Chaire : format 640x480 @ 15 fps");
    EXPECT_TRUE(pauses.empty());
}

// The quantisation tables of a JPEG: they follow from its quality alone.
std::string tables(const std::vector<unsigned char>& jpeg) {
    std::string t;
    for (std::size_t i = 2; i + 4 < jpeg.size();) {
        if (jpeg[i] != 0xFF) break;
        const unsigned marque = jpeg[i + 1];
        const std::size_t n = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (marque == 0xDB) t.append(reinterpret_cast<const char*>(&jpeg[i + 4]), n - 2);
        if (marque == 0xDA) break;
        i += 2 + n;
    }
    return t;
}

TEST_F(ImageCamera, CapturePleineTaille) {
    auto app = construire();
    const std::string chemin = (dossier / "uhd.mp4").string();
    ASSERT_EQ(essai::clip_mpeg4(chemin, 3840, 2160, 1), "");
    app->open_source(fichier(chemin));
    auto rt = app->studio->runtime(studio::ADHOC_ID);
    ASSERT_TRUE(essai::attendre([&] { return !rt->latest_image().empty(); }));
    const server::Jpeg jpeg = app->capture_camera(Json(studio::ADHOC_ID));
    ASSERT_TRUE(jpeg);
    const cv::Mat image = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(image.cols, 3840);
    EXPECT_EQ(image.rows, 2160);
    std::vector<unsigned char> reference;
    cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), reference, {cv::IMWRITE_JPEG_QUALITY, 95});
    EXPECT_EQ(tables(*jpeg), tables(reference)) << "qualité 95";
    EXPECT_TRUE(app->capture_camera(Json("-1"))) << "l'identifiant en texte décimal";

    EXPECT_FALSE(app->capture_camera(Json(42)));
    EXPECT_THROW(app->capture_camera(Json("deux")), ErreurValeur);
    EXPECT_THROW(app->capture_camera(Json("3.9")), ErreurValeur);
    // A camera without an image yet.
    const auto id = app->cameras->add("Muette", rtsp_injoignable())["id"].get<std::int64_t>();
    ASSERT_TRUE(app->studio->open_camera(id));
    EXPECT_FALSE(app->capture_camera(Json(id)));
}

}  // namespace
}  // namespace essai_app
