#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include <fstream>
#include <functional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/pairs/capture_journal.hpp"
#include "tests/pairs/variable_environnement.hpp"
#include "tests/vision/onnx_essai.hpp"
#include "tests/vision/visages_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/head.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel::vision;
using essai::onnx::Graphe;

const std::string ABSENT = "Modèles de visage absents de l’installation : ";
using namespace essai::visages;

// A 256 × 192 image (detection scale 0.5) with one 80 × 96 face planted at input (88, 48, 168, 144).
const Plantee A{8, 8, 6, 0, 0.9f, {2.5f, 3, 2.5f, 3}, {-1, -1, 1, -1, 0, 0, -0.8f, 1, 0.8f, 1}};
const std::vector<Plantee> SCENE = {
    A,
    {8, 9, 6, 1, 0.7f, {2.5f, 3, 2.5f, 3}},                          // weaker, overlapping A: suppressed
    {16, 2, 1, 0, 0.8f, {0.609375f, 0.609375f, 0.609375f, 0.609375f}},  // 39 × 39: too small
    {32, 3, 2, 0, 0.6f, {0.3125f, 0.09375f, 0.3125f, 0.09375f}},      // 40 × 12: kept
    {16, 6, 5, 1, 0.5f, {0.46875f, 0.703125f, 0.46875f, 0.703125f}},  // 30 × 45: kept
    {8, 2, 10, 0, 0.3f, {2, 2, 2, 2}},                                // below det_thresh
    {32, 0, 0, 1, 0.95f, {NAN, 1, 1, 1}},                             // not finite
};
const cv::Scalar COULEUR(40, 120, 200);

using essai::Variable;

class Visages : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("vistrel-visages-" + std::to_string(::getpid()));
        fs::remove_all(base);
        modeles = base / "modeles";
        pack = modeles / "insightface" / "models" / "buffalo_sc";
        installe = std::make_unique<Variable>("VISTREL_BUNDLED_MODELS", modeles.c_str());
    }
    void TearDown() override {
        installe.reset();
        fs::remove_all(base);
    }
    // The file names are swapped on purpose: graphs are told apart by what they declare.
    void pack_complet(OptionsDetecteur o = {}) {
        ecrire_detecteur(pack / "w600k_mbf.onnx", SCENE, o);
        ecrire_reconnaisseur(pack / "det_500m.onnx");
    }
    std::string erreur(const std::string& model, bool reconnaissance = true) {
        try {
            FaceDetector f(model, "cpu", TAILLE, 40, 0.35, reconnaissance);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    fs::path base, modeles, pack;
    std::unique_ptr<Variable> installe;
};

TEST_F(Visages, CraftedDetectorOutputsBecomeFacesInInputPixels) {
    pack_complet();
    const FaceDetector f("buffalo_sc", "cpu", TAILLE, 40, 0.35, true);
    EXPECT_EQ(f.dossier(), fs::canonical(pack));
    const cv::Mat image(192, 256, CV_8UC3, COULEUR);
    const auto vus = f.detecter(image);
    ASSERT_EQ(vus.size(), 3u);
    const std::array<double, 4> attendues[3] = {{88, 48, 168, 144}, {172, 122, 212, 134}, {177, 137.5, 207, 182.5}};
    const double scores[3] = {0.9, 0.6, 0.5};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(vus[i].boite[j], attendues[i][j], 1e-3) << i << " " << j;
        EXPECT_NEAR(*vus[i].confiance, scores[i], 1e-6);
        ASSERT_EQ(vus[i].points.rows, 5);
        ASSERT_EQ(vus[i].points.cols, 2);
    }
    const double reperes[5][2] = {{112, 80}, {144, 80}, {128, 96}, {115.2, 112}, {140.8, 112}};
    for (int j = 0; j < 5; ++j) {
        EXPECT_NEAR(vus[0].points.at<double>(j, 0), reperes[j][0], 1e-3);
        EXPECT_NEAR(vus[0].points.at<double>(j, 1), reperes[j][1], 1e-3);
    }

    // The print of a uniform face: the recogniser's weights applied to its normalised RGB mean.
    ASSERT_EQ(vus[0].empreinte.total(), 512u);
    EXPECT_NEAR(cv::norm(vus[0].empreinte), 1.0, 1e-5);
    const double m[3] = {(200 - 127.5) / 127.5, (120 - 127.5) / 127.5, (40 - 127.5) / 127.5};
    cv::Mat attendue(1, 512, CV_64F);
    for (int j = 0; j < 512; ++j) attendue.at<double>(0, j) = m[0] * poids(0, j) + m[1] * poids(1, j) + m[2] * poids(2, j);
    attendue /= cv::norm(attendue);
    cv::Mat obtenue;
    vus[0].empreinte.convertTo(obtenue, CV_64F);
    EXPECT_LT(cv::norm(obtenue - attendue), 1e-4);
    // Landmarks all at one place give no alignment, hence no print.
    EXPECT_TRUE(vus[1].empreinte.empty());

    const cv::Mat boites = f.detect(image);
    ASSERT_EQ(boites.rows, 3);
    ASSERT_EQ(boites.cols, 5);
    EXPECT_EQ(boites.type(), CV_32F);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(boites.at<float>(i, 4), 1.0f);
    EXPECT_NEAR(boites.at<float>(0, 2), 168, 1e-3);

    EXPECT_EQ(f.providers(), std::vector<std::string>{"CPUExecutionProvider"});
    EXPECT_FALSE(f.sur_gpu());
    EXPECT_THROW(f.detecter(cv::Mat()), vistrel::ErreurValeur);
}

TEST_F(Visages, MinimumSizeThresholdAndLandmarksAreSettings) {
    pack_complet();
    const cv::Mat image(192, 256, CV_8UC3, COULEUR);
    const FaceDetector bas("buffalo_sc", "cpu", TAILLE, 39, 0.25, false);
    const auto vus = bas.detecter(image);
    ASSERT_EQ(vus.size(), 5u);  // the 39 × 39 face and the 0.3 one stay
    EXPECT_NEAR(*vus[1].confiance, 0.8, 1e-6);
    for (const auto& v : vus) EXPECT_TRUE(v.empreinte.empty());  // recognition off
    EXPECT_FALSE(bas.reconnaissance());

    fs::remove_all(pack);
    pack_complet({.avec_reperes = false});
    const FaceDetector sans("buffalo_sc", "cpu", TAILLE, 40, 0.35, true);
    const auto r = sans.detecter(image);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].points.empty());
    EXPECT_TRUE(r[0].empreinte.empty());
}

TEST_F(Visages, TwoThreadsMayDetectAtOnce) {
    pack_complet();
    const FaceDetector f("buffalo_sc", "cpu", TAILLE, 40, 0.35, true);
    const cv::Mat image(192, 256, CV_8UC3, COULEUR);
    const auto reference = f.detecter(image);
    std::atomic<int> differents{0};
    auto travail = [&] {
        for (int i = 0; i < 20; ++i) {
            const auto v = f.detecter(image);
            if (v.size() != reference.size() || cv::norm(v[0].empreinte, reference[0].empreinte) > 1e-6) ++differents;
        }
    };
    std::thread a(travail), b(travail);
    a.join();
    b.join();
    EXPECT_EQ(differents.load(), 0);
}

TEST_F(Visages, MissingOrIncompletePacksAreNeverFetched) {
    ecrire_detecteur(pack / "det.onnx", SCENE);
    EXPECT_EQ(erreur("buffalo_sc"), ABSENT + "buffalo_sc");  // one ONNX file only
    ecrire_reconnaisseur(pack / "rec.onnx");
    EXPECT_EQ(erreur("buffalo_sc"), "");
    EXPECT_EQ(erreur("../../modeles/insightface/models/buffalo_sc"),
              ABSENT + "../../modeles/insightface/models/buffalo_sc");
    EXPECT_EQ(erreur("buffalo_l"), ABSENT + "buffalo_l");
    try {
        FaceDetector f("buffalo_l", "cpu");
        ADD_FAILURE();
    } catch (const vistrel::ErreurFichierIntrouvable&) {
    }

    // Outside an install: an insightface/models/<pack> folder where models are found, and
    // never a path that climbs out of it.
    Variable hors("VISTREL_BUNDLED_MODELS", nullptr);
    EXPECT_EQ(erreur("buffalo_sc"), ABSENT + "buffalo_sc");
    for (const char* nom : {"..", "../buffalo_sc", "/etc", ""}) EXPECT_EQ(erreur(nom), ABSENT + nom) << nom;
}

TEST_F(Visages, GraphsOfUnexpectedShapesAreNamed) {
    const struct {
        const char* nom;
        std::function<void(const fs::path&)> ecrire;
        std::string attendu;
    } cas[] = {
        {"boîtes de 5 valeurs", [](const fs::path& p) { ecrire_detecteur(p / "a.onnx", SCENE, {.largeur_boites = 5}); },
         "Graphe de visages inattendu : "},
        {"sept sorties",
         [](const fs::path& p) { ecrire_detecteur(p / "a.onnx", SCENE, {.avec_reperes = false, .sorties_en_trop = 1}); },
         "Graphe de visages inattendu : "},
        {"fichier abîmé", [](const fs::path& p) { std::ofstream(p / "a.onnx") << "pas un modèle"; },
         "Modèle ONNX illisible : "},
        {"aucun détecteur", [](const fs::path& p) { ecrire_reconnaisseur(p / "a.onnx"); },
         "Aucun graphe de détection de visages dans "},
    };
    for (const auto& c : cas) {
        fs::remove_all(pack);
        fs::create_directories(pack);
        c.ecrire(pack);
        ecrire_reconnaisseur(pack / "rec.onnx");
        const std::string e = erreur("buffalo_sc");
        EXPECT_EQ(e.rfind(c.attendu, 0), 0u) << c.nom << " : " << e;
        const std::string nomme = c.attendu.rfind("Aucun", 0) == 0 ? fs::canonical(pack).string() : "a.onnx";
        EXPECT_NE(e.find(nomme), std::string::npos) << c.nom << " : " << e;
    }
    // A pack without a recogniser still detects when recognition is off; other graphs are left aside.
    fs::remove_all(pack);
    ecrire_detecteur(pack / "det.onnx", SCENE);
    ecrire_reconnaisseur(pack / "2d106det.onnx", 192, 212);
    EXPECT_EQ(erreur("buffalo_sc", false), "");
    EXPECT_EQ(erreur("buffalo_sc", true).rfind("Aucun graphe de reconnaissance des visages dans ", 0), 0u);
}

TEST_F(Visages, ProvidersSayWhatReallyRuns) {
    pack_complet();
    {
        essai::CaptureJournal journal({.noms = {"vistrel.vision.head"}, .racine_debug = true});
        const FaceDetector f("buffalo_sc", "cuda:1", TAILLE);
        // CUDA asked, the processor obtained: said, not hidden.
        EXPECT_EQ(f.providers(), std::vector<std::string>{"CPUExecutionProvider"});
        EXPECT_FALSE(f.sur_gpu());
        EXPECT_EQ(journal.compter("Exposition des DLL CUDA impossible : pas de chemin de recherche des DLL sur cette plateforme"), 1);
        EXPECT_EQ(journal.compter("Chargement du détecteur de visages buffalo_sc…"), 1);
        EXPECT_EQ(journal.compter("Détecteur de visages prêt"), 1);
        EXPECT_FALSE(FaceDetector::dlls_exposees());
    }
    {
        essai::CaptureJournal journal({.noms = {"vistrel.vision.head"}, .racine_debug = true});
        for (const char* device : {"cpu", "mps"}) FaceDetector f("buffalo_sc", device, TAILLE);
        EXPECT_EQ(journal.compter_contenant("Exposition des DLL CUDA"), 0);
    }
    const std::vector<std::string> deux = {"CUDAExecutionProvider", "CPUExecutionProvider"};
    const auto tous = fournisseurs_distincts({deux, deux});
    EXPECT_EQ(tous, (std::vector<std::string>{"CPUExecutionProvider", "CUDAExecutionProvider"}));
    EXPECT_TRUE(fournisseurs_sur_gpu(tous));
    EXPECT_TRUE(fournisseurs_sur_gpu({"TensorrtExecutionProvider"}));
    EXPECT_FALSE(fournisseurs_sur_gpu({"CPUExecutionProvider"}));
    EXPECT_TRUE(fournisseurs_distincts({}).empty());
    EXPECT_FALSE(fournisseurs_sur_gpu({}));
}

// --- Aligned crop ---

const double MODELE[5][2] = {{38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041}};

// The template moved by a rotation of 20°, a scale of 1.7 and a shift of (300, 200).
cv::Mat deplace(int n = 5) {
    const double a = 20 * M_PI / 180, s = 1.7;
    cv::Mat p(n, 2, CV_64F, cv::Scalar(0));
    for (int i = 0; i < std::min(n, 5); ++i) {
        p.at<double>(i, 0) = s * (std::cos(a) * MODELE[i][0] - std::sin(a) * MODELE[i][1]) + 300;
        p.at<double>(i, 1) = s * (std::sin(a) * MODELE[i][0] + std::cos(a) * MODELE[i][1]) + 200;
    }
    return p;
}

TEST(Entree, KnownSimilarityMapsBackOntoTheTemplate) {
    const cv::Mat p = deplace();
    const auto m = FaceDetector::alignement(p);
    ASSERT_TRUE(m);
    for (int i = 0; i < 5; ++i) {
        const cv::Vec3d q(p.at<double>(i, 0), p.at<double>(i, 1), 1);
        const cv::Vec2d r = (*m) * q;
        EXPECT_NEAR(r[0], MODELE[i][0], 0.5);
        EXPECT_NEAR(r[1], MODELE[i][1], 0.5);
    }

    // On an image: five bright spots at the moved landmarks land on the template in the crop.
    cv::Mat image(640, 640, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 5; ++i)
        cv::circle(image, cv::Point2d(p.at<double>(i, 0), p.at<double>(i, 1)), 5, cv::Scalar::all(255), cv::FILLED,
                   cv::LINE_AA, 0);
    const cv::Mat crop = FaceDetector::entree(image, p);
    ASSERT_EQ(crop.size(), cv::Size(112, 112));
    EXPECT_EQ(crop.type(), CV_8UC3);
    cv::Mat gris;
    cv::extractChannel(crop, gris, 0);
    for (int i = 0; i < 5; ++i) {
        const cv::Rect zone(static_cast<int>(MODELE[i][0]) - 7, static_cast<int>(MODELE[i][1]) - 7, 15, 15);
        const cv::Moments mo = cv::moments(gris(zone));
        ASSERT_GT(mo.m00, 0);
        EXPECT_NEAR(zone.x + mo.m10 / mo.m00, MODELE[i][0], 0.5) << i;
        EXPECT_NEAR(zone.y + mo.m01 / mo.m00, MODELE[i][1], 0.5) << i;
    }

    // Six landmarks: the first five are used.
    cv::Mat six = deplace(6);
    six.at<double>(5, 0) = 5000;
    EXPECT_LT(cv::norm(cv::Mat(*FaceDetector::alignement(six)) - cv::Mat(*m)), 1e-9);
}

TEST(Entree, NoCropWithoutAUsableTransform) {
    const cv::Mat image(200, 200, CV_8UC3, cv::Scalar::all(90));
    cv::Mat nan = deplace();
    nan.at<double>(2, 1) = NAN;
    const struct {
        const char* nom;
        cv::Mat points;
    } cas[] = {
        {"aucun", cv::Mat()},
        {"quatre", deplace(4).rowRange(0, 4).clone()},
        {"tous au même endroit", cv::Mat(5, 2, CV_64F, cv::Scalar(50))},
        {"non fini", nan},
        {"une colonne", cv::Mat(5, 1, CV_64F, cv::Scalar(3))},
        {"type texte", cv::Mat(5, 2, CV_8SC1, cv::Scalar(3))},
    };
    for (const auto& c : cas) {
        EXPECT_TRUE(FaceDetector::entree(image, c.points).empty()) << c.nom;
        EXPECT_FALSE(FaceDetector::alignement(c.points)) << c.nom;
    }
    EXPECT_TRUE(FaceDetector::entree(cv::Mat(), deplace()).empty());
    // Points as 32-bit floats work as well.
    cv::Mat f;
    deplace().convertTo(f, CV_32F);
    EXPECT_EQ(FaceDetector::entree(image, f).size(), cv::Size(112, 112));
}

}  // namespace
