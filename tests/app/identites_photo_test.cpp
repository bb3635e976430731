// References from a photo through the real web server and a Beast client: a PNG of two people
// found by a tiny pose model made here, their faces by a face pack made here, the body prints by
// a tiny re-identification model; the refusals, the held photo, a HEIC made with heif-enc, and
// the identities file read back by a new gallery.
#include <gtest/gtest.h>
#include <torch/script.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "server/client_web.hpp"
#include "vision/visages_essai.hpp"
#include "vistrel/app.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/photo.hpp"
#include "vistrel/vision/reid.hpp"

using namespace vistrel;

namespace {

namespace fs = std::filesystem;

// Two people in the pose model's per-anchor layout: the extent of the green pixels (confidence
// 0.87654) and of the blue ones (0.9), each with 17 keypoints down its middle.
const char* DEUX_PERSONNES = R"(
def forward(self, x):
    r = x[0, 0]
    g = x[0, 1]
    b = x[0, 2]
    out = torch.zeros([1, 56, 64])
    masques = [(g > 0.7) & (r < 0.3) & (b < 0.3), (b > 0.7) & (r < 0.3) & (g < 0.3)]
    confiances = [0.87654, 0.9]
    for j in range(2):
        m = masques[j]
        lignes = torch.nonzero(torch.any(m, 1))
        colonnes = torch.nonzero(torch.any(m, 0))
        if lignes.size(0) > 0:
            y1 = lignes.min().float()
            y2 = lignes.max().float() + 1.0
            x1 = colonnes.min().float()
            x2 = colonnes.max().float() + 1.0
            h = y2 - y1
            out[0, 0, j] = (x1 + x2) / 2.0
            out[0, 1, j] = (y1 + y2) / 2.0
            out[0, 2, j] = x2 - x1
            out[0, 3, j] = h
            out[0, 4, j] = confiances[j]
            for k in range(17):
                out[0, 5 + 3 * k, j] = (x1 + x2) / 2.0
                out[0, 6 + 3 * k, j] = y1 + h * (0.05 + 0.05 * k)
                out[0, 7 + 3 * k, j] = 0.9
    return out
)";

// The face the pack plants in a 256 × 256 photo: (88, 48)–(168, 144), the green person's head.
const essai::visages::Plantee VISAGE{8, 8, 6, 0, 0.9f, {2.5f, 3, 2.5f, 3}, {-1, -1, 1, -1, 0, 0, -0.8f, 1, 0.8f, 1}};

// Colours are in OpenCV's blue, green, red order and fully saturated, so each rectangle passes one
// of the pose model's masks (one channel above 0.7, the other two below 0.3). The green person
// covers x 70 to 190 and y 40 to 250, the blue one x 204 to 248 and y 100 to 250; moving either
// changes the boxes and the face expected below.
cv::Mat photo_deux_personnes() {
    cv::Mat m(256, 256, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::rectangle(m, cv::Rect(70, 40, 120, 210), cv::Scalar(0, 255, 0), cv::FILLED);
    cv::rectangle(m, cv::Rect(204, 100, 44, 150), cv::Scalar(255, 0, 0), cv::FILLED);
    return m;
}

// Binary mode keeps the picture's bytes as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string octets_de(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::stringstream o;
    o << f.rdbuf();
    return o.str();
}

// Starts the application with its web server for each test, but without analysis models: a test
// calls charger_modeles, or stores its own identity manager, when it needs them. The requests go
// over HTTP, while the test also reads the application's objects directly to see what a request
// changed.
class PhotoReference : public essai_app::DossierDonnees {
protected:
    void SetUp() override {
        essai_app::DossierDonnees::SetUp();
        fs::create_directories(dossier / "modeles");
        // Both variables are set before the application is built and stay set until it is
        // destroyed. The token is the same one the requests send in their Authorization header.
        jeton = std::make_unique<essai::Variable>("VISTREL_WEB_TOKEN", CLE.c_str());
        modeles = std::make_unique<essai::Variable>("VISTREL_BUNDLED_MODELS", (dossier / "modeles").c_str());
        Json cfg = essai_app::config_minimale();
        cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
        app = std::make_unique<VistrelApp>(std::move(cfg));
        app->_start_server();
        // With port 0 in the configuration the system picks the port, so it is known only once the
        // server listens. The condition also stores it in the member that every request uses. If
        // the wait fails, the test body is skipped but TearDown still runs.
        ASSERT_TRUE(essai::attendre([&] { return (port = app->server->port_ecoute()) > 0; }));
    }
    void TearDown() override {
        // The reverse of SetUp: the application stops and is destroyed while its variables and its
        // data directory still exist.
        app->shutdown();
        app.reset();
        modeles.reset();
        jeton.reset();
        essai_app::DossierDonnees::TearDown();
    }

    // The analysis models, as the model loading leaves them.
    void charger_modeles() {
        // The model is compiled from the source text above and saved, because the detector takes a
        // file path. No model has to be supplied with the tests.
        const fs::path pose = dossier / "modeles" / "deux.torchscript";
        torch::jit::Module m("Deux");
        m.define(DEUX_PERSONNES);
        m.save(pose.string());
        app->detector.store(std::make_shared<vision::PersonDetector>(pose.string(), "cpu", 0.35, 0.5, std::nullopt,
                                                                     true, 480));
        const fs::path pack = dossier / "modeles" / "insightface" / "models" / "buffalo_sc";
        // The detector of this pack is written to plant VISAGE. The FaceDetector below receives
        // the pack's name, not this path, so the directory name and that argument must stay the
        // same.
        essai::visages::ecrire_detecteur(pack / "det.onnx", {VISAGE});
        essai::visages::ecrire_reconnaisseur(pack / "rec.onnx");
        app->face_detector.store(
            std::make_shared<vision::FaceDetector>("buffalo_sc", "cpu", essai::visages::TAILLE, 40, 0.35, true));
        // Channel means of the model's input and a constant 1.
        const fs::path reid = dossier / "modeles" / "reid.torchscript";
        // Each crop gives four values, three channel means and the 1, so a print is never all
        // zeros, whatever the crop's colour.
        torch::jit::Module r("Reid");
        r.define(R"(
def forward(self, x):
    return torch.cat([x.mean(dim=[2, 3]), torch.ones(x.size(0), 1)], dim=1)
)");
        r.save(reid.string());
        // The fixture keeps its own pointer to the gallery given to the application, so a test can
        // check what a request left in it.
        galerie = std::make_shared<vision::IdentityGallery>();
        app->identity.store(std::make_shared<vision::IdentityManager>(
            std::make_shared<vision::BoxmotReID>(reid.string(), "cpu", false), galerie, 1, 0, 0.0));
        // The same path is read back by a second gallery at the end of the choice test.
        app->_identity_path.store(std::make_shared<const fs::path>(fichier()));
    }
    fs::path fichier() const { return donnees() / "identities.json"; }

    // Photos and choices go to the same route and differ by their content type. A refusal is also
    // a 200, with ok at false and a reason in the body, so the status check applies to every
    // answer. A body that is not JSON makes the parse throw, which fails the test.
    Json envoyer(const std::string& corps, const std::string& type) {
        const auto r = essai_web::requete(port, "POST", "/api/photo", corps,
                                          {{"Authorization", "Bearer " + CLE}, {"Content-Type", type}});
        EXPECT_EQ(r.status, 200) << r.corps;
        return Json::parse(r.corps);
    }
    Json analyser(const std::string& octets, const std::string& type = "image/png") { return envoyer(octets, type); }
    Json choisir(const Json& choix) { return envoyer(choix.dump(), "application/json"); }
    // Compared as a whole object: a refusal carrying any other key fails the test.
    static Json refus(const std::string& raison) { return Json{{"ok", false}, {"raison", raison}}; }

    const std::string CLE = "cle-d-essai-des-photos-de-reference-0123456789";
    std::unique_ptr<essai::Variable> jeton, modeles;
    std::unique_ptr<VistrelApp> app;
    // Null until charger_modeles or the test itself creates it.
    std::shared_ptr<vision::IdentityGallery> galerie;
    int port = 0;
};

// The steps depend on each other: the refusals come before any photo is held, then one held photo
// goes through refused choices to a successful one, and the last part reads back what the earlier
// choices saved. Moving a step changes the answers expected after it.
TEST_F(PhotoReference, DeuxPersonnesPuisLeChoix) {
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", photo_deux_personnes(), png));
    const std::string photo(png.begin(), png.end());
    EXPECT_EQ(analyser(photo), refus("les modèles ne sont pas encore chargés — réessayez dans un instant"));
    charger_modeles();
    EXPECT_EQ(analyser("ceci n'est pas une image", "image/jpeg"),
              refus("image illisible (formats acceptés : JPEG, PNG, BMP, WebP, HEIC)"));
    // Neither photo sent so far is held: the first came before the models, the second could not be
    // decoded.
    EXPECT_EQ(choisir({{"i", 0}, {"nom", "Léa"}}), refus("aucune photo analysée"));

    const Json a = analyser(photo);
    ASSERT_EQ(a["ok"], true) << a.dump();
    std::vector<std::string> cles;
    for (const auto& [k, v] : a.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"ok", "largeur", "hauteur", "personnes"})) << "pas d'aperçu pour un PNG";
    EXPECT_EQ(a["largeur"], 256);
    EXPECT_EQ(a["hauteur"], 256);
    ASSERT_EQ(a["personnes"].size(), 2u);
    int verte = -1, bleue = -1;
    // The order of the people is not assumed: each index is taken from the answer and recognised
    // by its confidence. The model's 0.87654 comes back rounded to three decimals, 0.877, and
    // anything else counts as the blue person. An index left at -1 stops the test just below.
    for (const auto& p : a["personnes"]) (p["conf"] == 0.877 ? verte : bleue) = p["i"].get<int>();
    ASSERT_GE(verte, 0);
    ASSERT_GE(bleue, 0);
    const Json& v = a["personnes"][static_cast<std::size_t>(verte)];
    // Coordinates are fractions of the photo's size: 70 / 256 is about 0.273 and 190 / 256 about
    // 0.742. The tolerance of 0.01 is about two and a half pixels here.
    EXPECT_NEAR(v["x1"].get<double>(), 70.0 / 256, 0.01);
    EXPECT_NEAR(v["y1"].get<double>(), 40.0 / 256, 0.01);
    EXPECT_NEAR(v["x2"].get<double>(), 190.0 / 256, 0.01);
    EXPECT_NEAR(v["y2"].get<double>(), 250.0 / 256, 0.01);
    // The planted face, (88, 48) to (168, 144), lies wholly inside the green box and to the left
    // of the blue one, which starts at x = 204. Only the green person can own it.
    EXPECT_EQ(v["visage"], true);
    EXPECT_EQ(a["personnes"][static_cast<std::size_t>(bleue)]["conf"], 0.9);
    EXPECT_EQ(a["personnes"][static_cast<std::size_t>(bleue)]["visage"], false);

    // Refusals leave the photo held: a corrected choice then succeeds.
    EXPECT_EQ(choisir({{"i", 2}, {"nom", "Léa"}}), refus("personne inconnue sur cette photo"));
    // An index of the wrong type gets the same refusal as one out of range.
    EXPECT_EQ(choisir({{"i", "x"}, {"nom", "Léa"}}), refus("personne inconnue sur cette photo"));
    EXPECT_EQ(choisir({{"i", verte}, {"nom", "   "}}), refus("il faut un nom"));
    // The face alone is asked of the person who has none, so nothing can be taken. The next choice
    // asks for neither print and gets a different reason.
    EXPECT_EQ(choisir({{"i", bleue}, {"nom", "Paul"}, {"corps", false}, {"visage", true}}),
              refus("aucun visage vu sur cette personne"));
    EXPECT_EQ(choisir({{"i", bleue}, {"nom", "Paul"}, {"corps", false}, {"visage", false}}),
              refus("aucune référence prise"));
    EXPECT_EQ(galerie->id_for_name(Json("Paul")), std::nullopt) << "aucun nom laissé sans référence";
    // The choice names neither corps nor visage, and both are taken: leaving them out means yes.
    const Json r = choisir({{"i", verte}, {"nom", "Léa"}, {"mode", "visage"}});
    // The inner braces hold two plain strings, so the JSON library builds an array from them, not
    // a key with its value. The two references are one body print plus one face print.
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"nom", "Léa"},
                       {"geste", "créée"},
                       {"ajouts", {"corps", "visage"}},
                       {"references", 2},
                       {"corps", 1},
                       {"visages", 1}}));
    const auto page = app->hub->recent_log(5);
    EXPECT_EQ(page.back().msg, "Référence créée pour « Léa » depuis une photo (corps + visage)");
    EXPECT_EQ(choisir({{"i", verte}, {"nom", "Léa"}}), refus("aucune photo analysée")) << "une photo, une référence";

    // A known name is enriched; giving up releases the photo.
    ASSERT_EQ(analyser(photo)["ok"], true);
    // Only a body print is added: Léa goes to two body prints and keeps one face, the counts read
    // back from the file below. This choice gives no mode, and the one set at creation must
    // survive it.
    EXPECT_EQ(choisir({{"i", bleue}, {"nom", "Léa"}, {"visage", false}})["geste"], "enrichie");
    EXPECT_EQ(app->hub->recent_log(1).back().msg, "Référence ajoutée pour « Léa » depuis une photo (corps)");
    ASSERT_EQ(analyser(photo)["ok"], true);
    EXPECT_EQ(choisir({{"abandon", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(choisir({{"i", 0}, {"nom", "Léa"}}), refus("aucune photo analysée"));

    // The identities file, read by a gallery of a new start: name, mode and thumbnails.
    vision::IdentityGallery relue;
    // This gallery shares nothing with the application's but the file, so what it shows was really
    // written. One person is loaded: the refused choices for Paul left no entry.
    ASSERT_EQ(relue.load(fichier()), 1);
    const Json fiche = relue.fiches()[0];
    EXPECT_EQ(fiche["name"], "Léa");
    EXPECT_EQ(fiche["mode"], "visage");
    EXPECT_EQ(fiche["corps"], 2);
    EXPECT_EQ(fiche["visages"], 1);
    const auto taille = [](const Json& vignette) {
        // The stored thumbnail is bare base64, without the data URL prefix that the HEIC preview
        // has. Bytes that are not a picture decode to an empty image, whose 0 × 0 size then fails
        // the comparison.
        const std::string jpeg = ptz::base64_decoder(vignette.get<std::string>());
        return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR).size();
    };
    EXPECT_EQ(taille(fiche["vignettes_corps"][0]), cv::Size(128, 256));
    EXPECT_EQ(taille(fiche["vignettes_visage"][0]), cv::Size(112, 112));

    // The people list of the web server, on its event loop.
    const auto l = essai_web::requete(port, "GET", "/api/identities", {}, {{"Authorization", "Bearer " + CLE}});
    ASSERT_EQ(l.status, 200);
    const Json liste = Json::parse(l.corps);
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0]["name"], "Léa");
    // This test opens no camera, so Léa is listed but seen nowhere.
    EXPECT_EQ(liste[0]["visible"], false);
}

TEST_F(PhotoReference, HeicAvecSonApercu) {
    charger_modeles();
    const fs::path png = dossier / "photo.png", heic = dossier / "photo.heic";
    ASSERT_TRUE(cv::imwrite(png.string(), photo_deux_personnes()));
    // Needs the heif-enc command: without it the test fails, it is not skipped. The encoding loses
    // some detail, and the high quality keeps the flat colours well within the pose model's
    // thresholds.
    const auto r = executer_commande({"heif-enc", "-q", "95", "-o", heic.string(), png.string()}, 60.0);
    ASSERT_EQ(r.code, 0) << r.erreurs;
    const Json a = analyser(octets_de(heic), "image/heic");
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_TRUE(a.contains("apercu"));
    const std::string url = a["apercu"].get<std::string>();
    ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the prefix checked just above; the base64 text starts right after its
    // comma.
    const std::string jpeg = ptz::base64_decoder(url.substr(23));
    const cv::Mat apercu = cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(apercu.size(), cv::Size(256, 256));
    EXPECT_LE(std::max(apercu.cols, apercu.rows), vision::APERCU_MAX);
    EXPECT_EQ(a["personnes"].size(), 2u);
}

// One print per box, chosen by the box's left edge.
class ParBord final : public vision::ReIDExtractor {
public:
    // Sets a single 1 in a row of eight zeros, at the column given by the left edge in hundreds: 0
    // gives column 0, 100 column 1, 200 column 2. The picture is ignored, so equal boxes give
    // equal prints. Left edges are expected to be zero or more, since the result is used as a
    // column index.
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override {
        cv::Mat b;
        boxes.convertTo(b, CV_32F);
        cv::Mat r(b.rows, 8, CV_32F, cv::Scalar(0.f));
        for (int i = 0; i < b.rows; ++i) r.at<float>(i, static_cast<int>(b.at<float>(i, 0)) / 100 % 8) = 1.f;
        return r;
    }
    // Must equal the number of columns embed returns, and the length of the print the test adds by
    // hand.
    int dim() const override { return 8; }
};

// The people list on the web server's event loop while another thread keeps replacing the
// camera's track table and the gallery's references and people (run under ThreadSanitizer too).
TEST_F(PhotoReference, ListeDesPersonnesPendantLAnalyse) {
    // No pose or face model is loaded here. The application's manager and the camera's manager
    // below are two objects over this one gallery, so the requests and the analysis thread meet on
    // it.
    galerie = std::make_shared<vision::IdentityGallery>();
    const auto extracteur = std::make_shared<ParBord>();
    app->identity.store(std::make_shared<vision::IdentityManager>(extracteur, galerie, 1, 0, 0.0));
    const std::string clip = (dossier / "plateau.mp4").string();
    ASSERT_EQ(essai::clip_mpeg4(clip, 320, 240, 3), "");
    const Json e = app->cameras->add("Plateau", Json{{"source", "file"}, {"url", clip}, {"label", "Plateau"}});
    ASSERT_TRUE(app->studio->open_camera(e["id"].get<std::int64_t>()));
    const auto rt = app->studio->runtime(e["id"].get<std::int64_t>());
    auto gestionnaire = std::make_shared<vision::IdentityManager>(extracteur, galerie, 1, 0, 0.0);
    rt->identity.store(gestionnaire);
    const cv::Mat image(240, 320, CV_8UC3, cv::Scalar(30, 60, 90));
    const vision::Empreinte unite = {1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};

    std::atomic<bool> fin{false};
    std::atomic<int> tours{0};
    std::thread analyse([&] {
        for (int t = 0; !fin.load(); ++t) {
            // The positions repeat every three rounds and the track numbers every five, so tracks
            // keep changing place and print. Round 4 gives x = 100, with track 4 at 100 to 190 and
            // track 14 at 200 to 290.
            const float x = static_cast<float>(100 * (t % 3));
            const cv::Mat pistes = (cv::Mat_<float>(2, 7) << x, 0, x + 90, 100, t % 5, 0.9f, 0,  //
                                    x + 100, 0, x + 190, 100, 10 + t % 5, 0.9f, 0);
            gestionnaire->update(pistes, image, {}, 1000.0 + t);
            // Four names are used in turn, and each round adds a body reference and then removes
            // the first one. Forgetting happens every seventh round, at 0, 7, 14 and 21, which
            // hits names 0, 3, 2 and 1: all four get deleted and created again while the list is
            // being read.
            const int id = galerie->creer_nommee(Json("Personne " + std::to_string(t % 4)));
            galerie->ajouter_reference(id, unite, std::string("vignette"));
            galerie->retirer_reference(id, "corps", 0);
            if (t % 7 == 0) galerie->forget(id);
            tours.fetch_add(1);
        }
    });
    int reponses = 0;
    // Forty answers at least, and on until the other thread has been through a few rounds: on a
    // loaded machine its first round (the gallery written to disk) may outlast forty answers.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The 60 second limit ends the loop even when a target is not reached; the two checks after
    // the join then report which one.
    for (int i = 0; (i < 40 || tours.load() < 3) && std::chrono::steady_clock::now() < limite; ++i) {
        const auto r = essai_web::requete(port, "GET", "/api/identities", {}, {{"Authorization", "Bearer " + CLE}});
        ASSERT_EQ(r.status, 200);
        const Json liste = Json::parse(r.corps);
        ASSERT_TRUE(liste.is_array());
        // The content changes between requests, so no fixed list can be expected. What must hold
        // in every entry is that its two fields agree: visible exactly when a camera is named.
        for (const auto& f : liste) EXPECT_EQ(f["visible"].get<bool>(), !f["camera_id"].is_null());
        ++reponses;
    }
    // The thread only stops on this flag, so it must be set before the join, which would otherwise
    // never return.
    fin.store(true);
    analyse.join();
    EXPECT_GE(reponses, 40);
    EXPECT_GE(tours.load(), 3);
    app->studio->close_all(3.0);
}

}  // namespace
