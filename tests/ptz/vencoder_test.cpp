/*
 * Runs VideoEncoder against a simulated ONVIF camera on the loopback address and checks what it
 * reports and the XML it writes. Each test builds a CameraEncodeur, edits its canned replies when
 * it needs another kind of camera, then asks it for an encoder. The handlers look at those fields
 * on each request, so a change made in mid-test shows at the next read. Writes are kept as raw
 * text in order of arrival, which lets a test compare the exact body or prove that none was sent.
 */
#include "vistrel/ptz/vencoder.hpp"

#include <gtest/gtest.h>

#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

namespace {

// The handlers registered by the constructor capture this, so an instance must stay where it was
// built and outlive the calls of its encoder.
struct CameraEncodeur {
    essai::CameraOnvif cam;
    std::mutex m;
    // The frame rate is given as 25.0 on purpose: it has to come out as the integer 25, both in
    // the description and in the XML written back.
    std::string configurations =
        "<trt:Configurations token=\"Enc_1\"><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width>"
        "<tt:Height>1080</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>25.0</tt:FrameRateLimit>"
        "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl></trt:Configurations>";
    // Two entries are there to be corrected: the third resolution has no height and is left out of
    // the description, and the minimum rate of 0 is reported as 1.
    std::string options =
        "<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
        "<tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
        "<tt:ResolutionsAvailable><tt:Width>640</tt:Width></tt:ResolutionsAvailable>"
        "<tt:FrameRateRange><tt:Min>0</tt:Min><tt:Max>25</tt:Max></tt:FrameRateRange></tt:H264>";
    std::vector<std::string> ecritures;
    // Replaced by a fault that still carries status 200 to test refusals told only by the body.
    ReponseOnvif reponse_ecriture{200, "<trt:SetVideoEncoderConfigurationResponse/>"};
    // Any value but 200 turns the configurations read into a fault with that status; the options
    // read keeps answering 200.
    int statut_lecture = 200;
    CameraEncodeur() {
        cam.ajouter_operation("GetVideoEncoderConfigurations", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            if (statut_lecture != 200) return ReponseOnvif{statut_lecture, essai::corps_faute("Erreur interne")};
            return ReponseOnvif{200, "<trt:GetVideoEncoderConfigurationsResponse>" + configurations + "</trt:GetVideoEncoderConfigurationsResponse>"};
        });
        cam.ajouter_operation("GetVideoEncoderConfigurationOptions", [this](const RequeteOnvif&) {
            std::lock_guard l(m);
            return ReponseOnvif{200, "<trt:Options>" + options + "</trt:Options>"};
        });
        cam.ajouter_operation("SetVideoEncoderConfiguration", [this](const RequeteOnvif& r) {
            std::lock_guard l(m);
            // The 8 is the length of "<s:Body>", so the text kept starts right after the opening
            // tag and leaves out the envelope.
            auto debut = r.corps.find("<s:Body>") + 8;
            ecritures.push_back(r.corps.substr(debut, r.corps.find("</s:Body>") - debut));
            return reponse_ecriture;
        });
    }
    VideoEncoder encodeur() { return VideoEncoder("127.0.0.1", cam.port(), "admin", "secret", "", 2.0); }
};

}  // namespace

TEST(FormatVideo, Description) {
    CameraEncodeur c;
    auto e = c.encodeur();
    Json d = e.describe();
    // The bitrate bounds 500 and 20000 do not come from the camera, whose canned options give no
    // bitrate range; the encoder supplies them.
    EXPECT_EQ(d, Json::parse(R"({"available":true,"encoding":"H264",
        "current":{"width":1920,"height":1080,"fps":25,"bitrate":4096},
        "resolutions":[{"w":1920,"h":1080},{"w":1280,"h":720}],
        "fps_min":1,"fps_max":25,"bitrate_min":500,"bitrate_max":20000})"));
    c.cam.refuser();
    // The two answers may differ: describe() tells how this read went, while available() keeps the
    // result of the earlier successful one.
    EXPECT_EQ(e.describe(), Json::parse(R"({"available":false})"));
    EXPECT_TRUE(e.available());
}

TEST(FormatVideo, NombreIllisiblePasDeDescription) {
    // A reply whose numbers do not read is a configuration that cannot be read, not an error.
    for (const char* options : {"<tt:ResolutionsAvailable><tt:Width>large</tt:Width><tt:Height>1</tt:Height></tt:ResolutionsAvailable>",
                                "<tt:ResolutionsAvailable><tt:Width>1e99</tt:Width><tt:Height>1</tt:Height></tt:ResolutionsAvailable>",
                                "<tt:FrameRateRange><tt:Min>?</tt:Min><tt:Max>25</tt:Max></tt:FrameRateRange>"}) {
        CameraEncodeur c;
        // The configurations reply stays valid, so only the options can cause the failure. "large"
        // and "?" are not numbers, and 1e99 is one that no integer field can hold.
        c.options = options;
        auto e = c.encodeur();
        EXPECT_EQ(e.describe(), Json::parse(R"({"available":false})")) << options;
    }
}

TEST(FormatVideo, AbsenceDiteUneFois) {
    CameraEncodeur c;
    // This read succeeds with status 200 but lists nothing. No earlier read found a configuration
    // either, so available() is false here.
    c.configurations = "";
    auto e = c.encodeur();
    EXPECT_EQ(e.describe(), Json::parse(R"({"available":false})"));
    EXPECT_FALSE(e.connect());
    EXPECT_FALSE(e.available());
}

// The panel reads the format every 8 s while the Camera tab is shown: a minute of reads of a
// camera that refuses them says so once, in words, and again only after a read succeeded.
TEST(FormatVideo, LectureRefuseeDiteUneFoisParEpisode) {
    essai::CaptureJournal capture;
    CameraEncodeur c;
    auto e = c.encodeur();
    const std::string refus = "Format vidéo indisponible : la caméra refuse la lecture du format (erreur 500)";
    const std::string absence = "Format vidéo indisponible : la caméra n'annonce aucune configuration d'encodeur";
    const std::string avec = c.configurations;
    // Both fields change under one lock, so a handler cannot pair the new status with the old
    // configurations.
    auto camera = [&](int statut, std::string configurations) {
        std::lock_guard l(c.m);
        c.statut_lecture = statut;
        c.configurations = std::move(configurations);
    };
    camera(500, avec);
    // 60 / 8 + 1 is 8 reads, the ones due at 0, 8, ... 56 s. They run without waiting, since only
    // their number matters.
    for (int i = 0; i < 60 / 8 + 1; ++i) EXPECT_EQ(e.describe(), Json::parse(R"({"available":false})"));
    EXPECT_EQ(capture.compter(refus), 1);
    // An empty list has its own message, logged once, but does not count as a successful read: the
    // refusals that follow still belong to the first episode.
    camera(200, "");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.connect());
    EXPECT_EQ(capture.compter(absence), 1);
    camera(500, avec);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.connect());
    EXPECT_EQ(capture.compter(refus), 1) << "the same episode until a read succeeds";
    camera(200, avec);
    // Finding a configuration is what closes the episode, so the same refusal may be logged a
    // second time below.
    EXPECT_TRUE(e.connect());
    camera(500, avec);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.connect());
    EXPECT_EQ(capture.compter(refus), 2) << "a new episode after the success";
    EXPECT_TRUE(e.available()) << "a failed read keeps what the last one found";
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("HTTP Error"), std::string::npos) << m;
}

TEST(FormatVideo, ApplicationComplete) {
    CameraEncodeur c;
    auto e = c.encodeur();
    // A zero keeps the camera's own value: 1920×1080, 25 and 4096 come from the canned
    // configuration. Nothing was read beforehand, so apply() fetches it itself. Quality 50, length
    // 15 and profile Main are filled in by the encoder.
    e.apply(0, 0, 0, 0);
    ASSERT_EQ(c.ecritures.size(), 1u);
    // The whole text is compared because ONVIF types are XML sequences, where the order of the
    // elements counts.
    EXPECT_EQ(c.ecritures[0],
              "<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"Enc_1\"><tt:Encoding>H264</tt:Encoding>"
              "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution><tt:Quality>50</tt:Quality>"
              "<tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
              "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>15</tt:GovLength>"
              "<tt:H264Profile>Main</tt:H264Profile></tt:H264></trt:Configuration><trt:ForcePersistence>true"
              "</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>");
    e.apply(1280, 720, 30, 3000, 10, std::string("Baseline"));
    EXPECT_NE(c.ecritures[1].find("<tt:Width>1280</tt:Width><tt:Height>720</tt:Height>"), std::string::npos);
    EXPECT_NE(c.ecritures[1].find("<tt:GovLength>10</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile>"), std::string::npos);
}

TEST(FormatVideo, RefusSansCameraEtFauteDetectee) {
    CameraEncodeur c;
    c.configurations = "";
    auto e = c.encodeur();
    // With no configuration there is no token to write to, so apply() must throw before sending;
    // the empty list of writes proves it did.
    EXPECT_THROW(e.apply(1920, 1080, 30, 6000), ErreurExecution) << "aucune configuration devinée sous un jeton vide";
    EXPECT_TRUE(c.ecritures.empty());
    CameraEncodeur d;
    // The status is 200, so the refusal can be seen only by finding the fault in the body. Its
    // text then ends the exception's message.
    d.reponse_ecriture = {200, essai::corps_faute("Résolution refusée")};
    auto f = d.encodeur();
    try {
        f.apply(999, 999, 30, 6000);
        ADD_FAILURE();
    } catch (const ErreurExecution& err) {
        EXPECT_STREQ(err.what(), "La caméra a refusé le format vidéo : Résolution refusée");
    }
}
