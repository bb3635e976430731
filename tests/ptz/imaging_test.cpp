#include "vistrel/ptz/imaging.hpp"

#include <gtest/gtest.h>

#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/ptz/onvif_soap.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::CameraOnvif;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

namespace {

const std::string REGLAGES =
    "<timg:GetImagingSettingsResponse><timg:ImagingSettings>"
    "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode></tt:BacklightCompensation>"
    "<tt:Brightness>40</tt:Brightness><tt:ColorSaturation>55</tt:ColorSaturation><tt:Contrast>60</tt:Contrast>"
    "<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:ExposureTime>20</tt:ExposureTime><tt:Gain>3</tt:Gain><tt:Iris>9</tt:Iris></tt:Exposure>"
    "<tt:Focus><tt:AutoFocusMode>MANUAL</tt:AutoFocusMode></tt:Focus>"
    "<tt:Sharpness>6</tt:Sharpness>"
    "<tt:WhiteBalance><tt:Mode>AUTO</tt:Mode></tt:WhiteBalance>"
    "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";

const std::string OPTIONS =
    "<timg:GetOptionsResponse><timg:ImagingOptions>"
    "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Mode>ON</tt:Mode></tt:BacklightCompensation>"
    "<tt:Brightness><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:Brightness>"
    "<tt:ColorSaturation><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:ColorSaturation>"
    "<tt:Contrast><tt:Min>0</tt:Min></tt:Contrast>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Mode>MANUAL</tt:Mode><tt:ExposureTime><tt:Min>1</tt:Min><tt:Max>40</tt:Max>"
    "</tt:ExposureTime><tt:Gain><tt:Min>0</tt:Min><tt:Max>15</tt:Max></tt:Gain></tt:Exposure>"
    "<tt:IrCutFilterModes>ON</tt:IrCutFilterModes><tt:IrCutFilterModes>OFF</tt:IrCutFilterModes>"
    "<tt:IrCutFilterModes>AUTO</tt:IrCutFilterModes>"
    "</timg:ImagingOptions></timg:GetOptionsResponse>";

// The focus moves of a motorised lens.
const std::string DEPLACEMENTS =
    "<timg:GetMoveOptionsResponse><timg:MoveOptions><tt:Continuous><tt:Speed><tt:Min>-1</tt:Min><tt:Max>1</tt:Max>"
    "</tt:Speed></tt:Continuous></timg:MoveOptions></timg:GetMoveOptionsResponse>";

// A camera with the imaging and media services of a PTZ camera.
struct CameraImage {
    CameraOnvif cam;
    std::string reglages = REGLAGES, options = OPTIONS;
    std::string sources = "<trt:VideoSources token=\"Source_A\"/><trt:VideoSources token=\"Source_B\"/>";
    std::vector<std::string> ecritures;
    std::mutex m;
    int statut_sources = 200;
    CameraImage() {
        cam.ajouter_operation("GetVideoSources", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            if (statut_sources != 200) return ReponseOnvif{statut_sources, essai::corps_faute("Erreur interne")};
            return ReponseOnvif{200, "<trt:GetVideoSourcesResponse>" + sources + "</trt:GetVideoSourcesResponse>"};
        });
        cam.ajouter_operation("GetImagingSettings", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            return ReponseOnvif{200, reglages};
        });
        cam.ajouter_operation("GetOptions", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            return ReponseOnvif{200, options};
        });
        for (const char* op : {"SetImagingSettings", "Move", "Stop"}) {
            cam.ajouter_operation(op, [this](const RequeteOnvif& r) {
                std::lock_guard l(m);
                auto debut = r.corps.find("<s:Body>") + 8;
                ecritures.push_back(r.corps.substr(debut, r.corps.find("</s:Body>") - debut));
                return ReponseOnvif{200, "<timg:Reponse/>"};
            });
        }
    }
    OnvifImaging imaging(double timeout = 2.0) { return OnvifImaging("127.0.0.1", cam.port(), "admin", "secret", "", timeout); }
    std::vector<std::string> ecrit() {
        std::lock_guard l(m);
        return ecritures;
    }
};

}  // namespace

TEST(ImagingLecteurs, ModesOffertsEtCourants) {
    using V = std::vector<std::string>;
    EXPECT_EQ(_modes_offerts("<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Mode>ON</tt:Mode></tt:BacklightCompensation>",
                             "BacklightCompensation"),
              (V{"OFF", "ON"}));
    EXPECT_EQ(_modes_offerts(OPTIONS, "IrCutFilter"), (V{"AUTO", "OFF", "ON"}));
    EXPECT_EQ(_modes_offerts("<a:WideDynamicRange><a:Mode> auto </a:Mode></a:WideDynamicRange>", "WideDynamicRange"), (V{"AUTO"}));
    EXPECT_EQ(_modes_offerts("<X>ON</X><X>on</X>", "X"), (V{"ON"}));
    for (const char* rien : {"<X>0</X>", "<X>A_1</X>", "<Y>ON</Y>"}) EXPECT_TRUE(_modes_offerts(rien, "X").empty()) << rien;
    EXPECT_EQ(_mode_courant("<tt:BacklightCompensation></tt:BacklightCompensation>", "BacklightCompensation", true), std::nullopt);
    EXPECT_EQ(_mode_courant("<tt:IrCutFilter>  </tt:IrCutFilter>", "IrCutFilter", false), std::nullopt);
    EXPECT_EQ(_mode_courant("<tt:IrCutFilter> AUTO </tt:IrCutFilter>", "IrCutFilter", false), "AUTO");
    EXPECT_EQ(_exposure_mode("<x/>"), "AUTO");
    EXPECT_EQ(_exposure_mode("<tt:exposure><tt:Mode></tt:Mode></tt:exposure>"), "AUTO");
    EXPECT_EQ(_exposure_mode(REGLAGES), "MANUAL") << "</tt:ExposureTime> ne ferme pas le bloc";
    EXPECT_EQ(_backlight("<x/>"), "OFF");
}

TEST(ImagingConnexion, SourceEtAbsenceDiteUneFois) {
    essai::CaptureJournal capture;
    CameraImage c;
    auto im = c.imaging();
    EXPECT_TRUE(im.connect());
    EXPECT_EQ(im.token(), "Source_A");
    EXPECT_EQ(capture.compter("Réglages d'image ONVIF disponibles (source Source_A)"), 1);
    c.sources = "";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(im.connect());
    const std::string absence = "Réglages d'image indisponibles : la caméra n'annonce aucune source vidéo";
    EXPECT_EQ(capture.compter(absence), 1);
    EXPECT_EQ(im.token(), "Source_A") << "un échec garde le jeton";
    c.sources = "<trt:VideoSources token=\"S\"/>";
    EXPECT_TRUE(im.connect());
    c.sources = "";
    EXPECT_FALSE(im.connect());
    EXPECT_EQ(capture.compter(absence), 2);
}

// The panel reads the image settings every 8 s: a camera that refuses the read is said once, in
// words, until a read finds its source again.
TEST(ImagingConnexion, RefusDitUneFoisParEpisode) {
    essai::CaptureJournal capture;
    CameraImage c;
    auto im = c.imaging();
    const std::string refus = "Réglages d'image indisponibles : la caméra refuse la lecture des réglages d'image (erreur 500)";
    auto statut = [&](int s) {
        std::lock_guard l(c.m);
        c.statut_sources = s;
    };
    statut(500);
    for (int i = 0; i < 60 / 8 + 1; ++i) EXPECT_FALSE(im.describe().value("available", true));
    EXPECT_EQ(capture.compter(refus), 1);
    statut(200);
    EXPECT_TRUE(im.connect());
    statut(500);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(im.connect());
    EXPECT_EQ(capture.compter(refus), 2);
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("HTTP Error"), std::string::npos) << m;
}

TEST(ImagingDescription, EnregistrementComplet) {
    CameraImage c;
    auto im = c.imaging();
    Json d = im.describe();
    EXPECT_EQ(d["available"], true);
    EXPECT_EQ(d["brightness"], Json::parse(R"({"value":40.0,"min":0.0,"max":100.0})"));
    EXPECT_EQ(d["contrast"]["max"], nullptr) << "un Min sans Max";
    EXPECT_FALSE(d.contains("sharpness")) << "pas de plage annoncée";
    EXPECT_EQ(d["focus_mode"], "MANUAL");
    EXPECT_EQ(d["focus"], false) << "GetMoveOptions refusé : pas de moteur de mise au point";
    EXPECT_EQ(d["exposure_mode"], "MANUAL");
    EXPECT_EQ(d["backlight"], Json::parse(R"({"value":"OFF","choix":["OFF","ON"]})"));
    EXPECT_EQ(d["ircut"], Json::parse(R"({"value":"AUTO","choix":["AUTO","OFF","ON"]})")) << "sans mode courant : le premier choix";
    EXPECT_FALSE(d.contains("wdr"));
    EXPECT_EQ(d["exposure_time"], Json::parse(R"({"value":20.0,"min":1.0,"max":40.0})"));
    EXPECT_FALSE(d.contains("iris"));
    std::vector<std::string> cles;
    for (auto& [k, v] : d.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"available", "brightness", "contrast", "saturation", "focus_mode", "exposure_mode",
                                              "wb_mode", "backlight", "ircut", "exposure_time", "gain", "focus"}));
    c.cam.ajouter_operation("GetMoveOptions", [](const RequeteOnvif&) { return ReponseOnvif{200, DEPLACEMENTS}; });
    EXPECT_EQ(im.describe()["focus"], true) << "une optique motorisée";
    c.cam.ajouter_operation("GetMoveOptions", [](const RequeteOnvif&) {
        return ReponseOnvif{200, "<timg:GetMoveOptionsResponse><timg:MoveOptions/></timg:GetMoveOptionsResponse>"};
    });
    EXPECT_EQ(im.describe()["focus"], false) << "aucun déplacement continu offert";
    c.reglages = "<x/>";
    Json sans = im.describe();
    EXPECT_EQ(sans["focus_mode"], "AUTO");
    EXPECT_EQ(sans["backlight"], Json::parse(R"({"value":"OFF","choix":["OFF","ON"]})"));
    c.cam.refuser();
    EXPECT_EQ(im.describe(), Json::parse(R"({"available":false})"));
    EXPECT_TRUE(im.available()) << "une lecture manquée ne déconnecte pas";
}

TEST(ImagingEcriture, ScalairesLusJamaisDevines) {
    CameraImage c;
    auto im = c.imaging();
    im.set_scalar("brightness", 49.6);
    ASSERT_EQ(c.ecrit().size(), 1u);
    EXPECT_EQ(c.ecrit()[0],
              "<timg:SetImagingSettings><timg:VideoSourceToken>Source_A</timg:VideoSourceToken><timg:ImagingSettings>"
              "<tt:Brightness>50</tt:Brightness><tt:Contrast>60</tt:Contrast><tt:ColorSaturation>55</tt:ColorSaturation>"
              "<tt:Sharpness>6</tt:Sharpness></timg:ImagingSettings><timg:ForcePersistence>true</timg:ForcePersistence>"
              "</timg:SetImagingSettings>")
        << "la netteté lue est renvoyée même sans plage annoncée";
    // A setting the camera does not report is left out, not written as a guess.
    c.reglages = "<tt:Brightness>40</tt:Brightness>";
    im.set_scalar("contrast", 70);
    EXPECT_EQ(c.ecrit()[1].find("Sharpness"), std::string::npos);
    EXPECT_NE(c.ecrit()[1].find("<tt:Brightness>40</tt:Brightness><tt:Contrast>70</tt:Contrast></timg:ImagingSettings>"),
              std::string::npos);
    const auto avant = c.cam.requetes().size();
    EXPECT_THROW(im.set_scalar("hue", 1), ErreurValeur);
    EXPECT_EQ(c.cam.requetes().size(), avant) << "aucune requête pour un nom inconnu";
    EXPECT_THROW(im.set_scalar("brightness", NAN), ErreurValeur);
    c.cam.fautes(1, 500, "panne");
    EXPECT_THROW(im.set_scalar("brightness", 10), ErreurExecution) << "valeurs actuelles illisibles : refus";
    EXPECT_EQ(c.ecrit().size(), 2u);
    c.reglages = "<tt:Brightness></tt:Brightness>";
    EXPECT_THROW(im.set_scalar("brightness", 10), ErreurValeur) << "une valeur vide ne se lit pas comme un nombre";
    EXPECT_EQ(c.ecrit().size(), 2u);
}

TEST(ImagingEcriture, ExpositionModesMiseAuPoint) {
    CameraImage c;
    auto im = c.imaging();
    const auto avant = c.cam.requetes().size();
    EXPECT_THROW(im.set_exposure_param("shutter", 5), ErreurValeur);
    EXPECT_EQ(c.cam.requetes().size(), avant + 3) << "connexion et deux lectures, puis le refus";
    im.set_exposure_param("gain", 7);
    EXPECT_EQ(c.ecrit().back(),
              "<timg:SetImagingSettings><timg:VideoSourceToken>Source_A</timg:VideoSourceToken><timg:ImagingSettings>"
              "<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:ExposureTime>20</tt:ExposureTime><tt:Gain>7</tt:Gain><tt:Iris>9</tt:Iris>"
              "</tt:Exposure></timg:ImagingSettings></timg:SetImagingSettings>");
    c.reglages = "<x/>";
    im.set_exposure_param("gain", 2);
    EXPECT_NE(c.ecrit().back().find("<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:Gain>2</tt:Gain></tt:Exposure>"), std::string::npos)
        << c.ecrit().back();
    im.set_mode("ircut", "auto");
    EXPECT_NE(c.ecrit().back().find("<timg:ImagingSettings><tt:IrCutFilter>AUTO</tt:IrCutFilter></timg:ImagingSettings>"),
              std::string::npos);
    im.set_mode("wdr", "on");
    EXPECT_NE(c.ecrit().back().find("<tt:WideDynamicRange><tt:Mode>ON</tt:Mode></tt:WideDynamicRange>"), std::string::npos);
    im.set_mode("backlight", "<x&y>");
    EXPECT_NE(c.ecrit().back().find("<tt:Mode>&lt;X&amp;Y&gt;</tt:Mode>"), std::string::npos);
    EXPECT_THROW(im.set_mode("teinte", "ON"), ErreurValeur);
    im.set_focus_mode(false);
    EXPECT_NE(c.ecrit().back().find("<tt:Focus><tt:AutoFocusMode>MANUAL</tt:AutoFocusMode></tt:Focus></timg:ImagingSettings></timg:SetImagingSettings>"),
              std::string::npos);
    im.set_exposure_mode(true);
    EXPECT_NE(c.ecrit().back().find("<tt:Exposure><tt:Mode>AUTO</tt:Mode></tt:Exposure>"), std::string::npos);
    struct Cas {
        double vitesse;
        const char* texte;
    };
    for (auto v : {Cas{3, "1.00"}, Cas{-2, "-1.00"}, Cas{-0.257, "-0.26"}}) {
        im.focus_move(v.vitesse);
        EXPECT_NE(c.ecrit().back().find(std::string("<tt:Speed>") + v.texte + "</tt:Speed>"), std::string::npos);
    }
    EXPECT_THROW(im.focus_move(INFINITY), ErreurValeur);
    im.focus_stop();
    EXPECT_EQ(c.ecrit().back(), "<timg:Stop><timg:VideoSourceToken>Source_A</timg:VideoSourceToken></timg:Stop>");
}

TEST(ImagingTransport, ParLeBackendVivant) {
    CameraImage c;
    ParametresOnvif p = c.cam.parametres();
    p.profile_token = "Profile_1";
    auto b = OnvifSoapBackend::creer(p);
    auto im = c.imaging();
    im.describe();
    EXPECT_EQ(b->echanges_depuis(0, true).size(), 4u) << "les requêtes d'image passent par le transport de la caméra";
    EXPECT_EQ(c.cam.requetes()[1].chemin, "/onvif/imaging_service");
    OnvifImaging autre("127.0.0.1", c.cam.port(), "autre", "secret");
    EXPECT_EQ(autre._envoyeur(), nullptr) << "un autre utilisateur envoie lui-même";
    b.reset();
    EXPECT_EQ(im._envoyeur(), nullptr);
    EXPECT_EQ(im.describe()["available"], true) << "sans backend : requêtes directes";
}
