// The person detector against tiny TorchScript models made here, whose outputs are crafted in
// the network's input pixels, so that boxes and keypoints come back through the letterbox.
#include "vistrel/vision/detector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/script.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <opencv2/core.hpp>

#include "pairs/capture_journal.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace fs = std::filesystem;
using namespace vistrel::vision;
using ::testing::HasSubstr;
using Niveau = vistrel::journal::Niveau;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

class Detecteur : public ::testing::Test {
protected:
    void SetUp() override {
        dossier = fs::temp_directory_path() / ("vistrel-detecteur-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dossier);
        fs::create_directories(dossier);
    }
    void TearDown() override { fs::remove_all(dossier); }

    // A model whose forward gives `sortie` whatever the input.
    std::string modele_fixe(const std::string& nom, const torch::Tensor& sortie,
                            const torch::jit::ExtraFilesMap& extra = {}) {
        torch::jit::Module m("Fixe");
        m.register_buffer("sortie", sortie);
        m.define(R"(
def forward(self, x):
    return self.sortie
)");
        const fs::path chemin = dossier / nom;
        m.save(chemin.string(), extra);
        return chemin.string();
    }
    std::string modele_code(const std::string& nom, const std::string& code) {
        torch::jit::Module m("Code");
        m.define(code);
        const fs::path chemin = dossier / nom;
        m.save(chemin.string());
        return chemin.string();
    }

    fs::path dossier;
    essai::CaptureJournal journal{{.noms = {"vistrel.vision.detector"}}};
};

// Per-anchor pose output (1, 4 + classes + 17 × d, n), all zero.
torch::Tensor par_ancre(int classes, int d, int n) { return torch::zeros({1, 4 + classes + 17 * d, n}); }

void ancre(torch::Tensor& t, int i, float cx, float cy, float w, float h, std::vector<float> scores) {
    auto a = t.accessor<float, 3>();
    a[0][0][i] = cx;
    a[0][1][i] = cy;
    a[0][2][i] = w;
    a[0][3][i] = h;
    for (std::size_t c = 0; c < scores.size(); ++c) a[0][4 + c][i] = scores[c];
}

// Keypoint k of anchor i at (x, y[, s]) in input pixels.
void point(torch::Tensor& t, int classes, int d, int i, int k, float x, float y, float s = 0.f) {
    auto a = t.accessor<float, 3>();
    const int base = 4 + classes + k * d;
    a[0][base][i] = x;
    a[0][base + 1][i] = y;
    if (d == 3) a[0][base + 2][i] = s;
}

cv::Mat image(int largeur, int hauteur, cv::Scalar bgr = cv::Scalar(30, 60, 90)) {
    return cv::Mat(hauteur, largeur, CV_8UC3, bgr);
}

std::vector<float> ligne(const cv::Mat& m, int r) { return {m.ptr<float>(r), m.ptr<float>(r) + m.cols}; }

TEST(Cadrage, LetterboxAuxMultiplesDe32) {
    struct Cas {
        cv::Size image;
        int imgsz;
        Cadrage attendu;
    };
    for (const Cas& c : {Cas{{1920, 1080}, 960, {960, 544, 0.5, 0, 2}}, Cas{{640, 360}, 640, {640, 384, 1.0, 0, 12}},
                         Cas{{360, 640}, 640, {384, 640, 1.0, 12, 0}}, Cas{{1280, 720}, 640, {640, 384, 0.5, 0, 12}},
                         Cas{{1088, 612}, 1088, {1088, 640, 1.0, 0, 14}}, Cas{{100, 100}, 1000, {1024, 1024, 10.0, 12, 12}}}) {
        const Cadrage r = PersonDetector::cadrage(c.image, c.imgsz);
        SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height));
        EXPECT_EQ(r.largeur, c.attendu.largeur);
        EXPECT_EQ(r.hauteur, c.attendu.hauteur);
        EXPECT_DOUBLE_EQ(r.echelle, c.attendu.echelle);
        EXPECT_EQ(r.gauche, c.attendu.gauche);
        EXPECT_EQ(r.haut, c.attendu.haut);
    }
}

TEST(Cadrage, ImagesDePrechauffage) {
    const std::vector<std::pair<int, cv::Size>> cas = {{480, {480, 270}},  {640, {640, 360}},   {736, {736, 414}},
                                                       {832, {832, 468}},  {960, {960, 540}},   {1088, {1088, 612}},
                                                       {1280, {1280, 720}}};
    for (const auto& [taille, attendu] : cas) EXPECT_EQ(PersonDetector::taille_prechauffage(taille), attendu);
}

TEST_F(Detecteur, BoitesEtPointsParAncreDansLesPixelsDeLImage) {
    torch::Tensor t = par_ancre(1, 3, 80);
    // Two overlapping people (the weaker is suppressed), a third apart, one under the threshold,
    // rows with a non-finite box or score.
    ancre(t, 0, 320, 192, 100, 200, {0.9f});
    ancre(t, 1, 322, 194, 100, 200, {0.8f});
    ancre(t, 2, 100, 100, 40, 80, {0.6f});
    ancre(t, 3, 500, 200, 40, 80, {0.3f});
    ancre(t, 4, NaN, 200, 40, 80, {0.95f});
    ancre(t, 5, 600, 200, INF, 80, {0.95f});
    ancre(t, 6, 600, 300, 40, 80, {NaN});
    for (int k = 0; k < 17; ++k) {
        point(t, 1, 3, 0, k, 300.f + k, 112.f + k, 0.5f);
        point(t, 1, 3, 2, k, 90.f, 70.f + k, 0.25f);
    }
    PersonDetector d(modele_fixe("pose.torchscript", t), "cpu", 0.35, 0.5, std::nullopt, true, 960);
    EXPECT_TRUE(d.avec_pose());
    EXPECT_FALSE(d.half());  // half precision only on CUDA
    EXPECT_EQ(d.classes(), std::vector<int>{0});
    EXPECT_EQ(journal.compter("Chargement du détecteur " + (dossier / "pose.torchscript").string() + " sur cpu"), 1);
    EXPECT_EQ(journal.compter("Squelette : oui, dans la même passe"), 1);
    EXPECT_EQ(journal.compter("Détecteur préchauffé"), 1);

    // 1280 × 720 at 640: scale 0.5, 12 grey rows above.
    d.set_imgsz(640);
    const Detection r = *d.detect_with_points(image(1280, 720));
    ASSERT_EQ(r.boxes().rows, 2);
    ASSERT_EQ(r.boxes().type(), CV_32F);
    EXPECT_EQ(ligne(r.boxes(), 0), (std::vector<float>{540, 160, 740, 560, 0.9f, 0}));
    EXPECT_EQ(ligne(r.boxes(), 1), (std::vector<float>{160, 96, 240, 256, 0.6f, 0}));
    ASSERT_EQ(r.points().size(), 2u);
    ASSERT_EQ(r.points()[0].size(), cv::Size(3, 17));
    EXPECT_EQ(ligne(r.points()[0], 0), (std::vector<float>{600, 200, 0.5f}));
    EXPECT_EQ(ligne(r.points()[0], 16), (std::vector<float>{632, 232, 0.5f}));
    EXPECT_EQ(ligne(r.points()[1], 3), (std::vector<float>{180, 122, 0.25f}));

    // The same output read as a portrait image: 12 grey columns on the left, no scaling.
    const Detection p = *d.detect_with_points(image(360, 640));
    ASSERT_EQ(p.boxes().rows, 2);
    EXPECT_EQ(ligne(p.boxes(), 0), (std::vector<float>{258, 92, 358, 292, 0.9f, 0}));
    EXPECT_EQ(ligne(p.points()[1], 0), (std::vector<float>{78, 70, 0.25f}));
    // Boxes leaving the image are cut at its edges.
    const Detection bande = *d.detect_with_points(image(640, 64));
    ASSERT_EQ(bande.boxes().rows, 2);
    EXPECT_EQ(ligne(bande.boxes(), 0), (std::vector<float>{270, 64, 370, 64, 0.9f, 0}));
    EXPECT_EQ(ligne(bande.boxes(), 1), (std::vector<float>{80, 60, 120, 64, 0.6f, 0}));

    // The copies are the caller's: the next inference changes neither.
    const cv::Mat avant = r.points()[0].clone();
    d.detect_with_points(image(640, 360));
    EXPECT_EQ(cv::norm(avant, r.points()[0], cv::NORM_INF), 0.0);
    EXPECT_EQ(d.points_dernier_appel().size(), 2u);
    EXPECT_EQ(d.detect(image(1280, 720)).rows, 2);
    EXPECT_EQ(journal.compter_contenant("Points-clés", Niveau::WARNING), 0);
}

TEST_F(Detecteur, ConfiancesAbsentesValentUn) {
    torch::Tensor t = par_ancre(1, 2, 60);
    ancre(t, 0, 320, 192, 100, 200, {0.7f});
    for (int k = 0; k < 17; ++k) point(t, 1, 2, 0, k, 320.f, 100.f + 4 * k);
    PersonDetector d(modele_fixe("pose_xy.torchscript", t), "cpu", 0.35, 0.5, std::nullopt, false, 640);
    EXPECT_TRUE(d.avec_pose());
    const Detection r = *d.detect_with_points(image(640, 360));
    ASSERT_EQ(r.points().size(), 1u);
    for (int k = 0; k < 17; ++k) {
        EXPECT_EQ(ligne(r.points()[0], k), (std::vector<float>{320, 88.f + 4 * k, 1.0f}));
    }
}

TEST_F(Detecteur, PointsIllisiblesAvertisUneFois) {
    torch::Tensor t = par_ancre(1, 3, 60);
    ancre(t, 0, 320, 192, 100, 200, {0.7f});
    point(t, 1, 3, 0, 4, NaN, 100, 0.9f);
    // The warm-up of the constructor already meets the unreadable points.
    PersonDetector d(modele_fixe("pose_nan.torchscript", t), "cpu", 0.35, 0.5, std::nullopt, false, 640);
    for (const cv::Mat& img : {image(640, 360), image(320, 320, cv::Scalar(200, 10, 10))}) {
        const Detection r = *d.detect_with_points(img);
        EXPECT_EQ(r.boxes().rows, 1);
        EXPECT_TRUE(r.points().empty());
    }
    EXPECT_EQ(journal.messages(Niveau::WARNING),
              std::vector<std::string>{"Points-clés illisibles : valeur non finie (personne 0, point 4)"});
}

TEST_F(Detecteur, ModeleSansTeteDePoseFiltreLesClasses) {
    // 3 classes: the best of each anchor decides its class.
    torch::Tensor t = torch::zeros({1, 7, 50});
    ancre(t, 0, 100, 100, 20, 20, {0.9f, 0.1f, 0.1f});
    ancre(t, 1, 300, 100, 20, 20, {0.1f, 0.1f, 0.8f});
    ancre(t, 2, 500, 100, 20, 20, {0.2f, 0.7f, 0.3f});
    const std::string chemin = modele_fixe("detect.torchscript", t);
    {
        PersonDetector d(chemin, "cpu", 0.35, 0.5, std::nullopt, false, 640);
        EXPECT_FALSE(d.avec_pose());
        const Detection r = *d.detect_with_points(image(640, 640));
        ASSERT_EQ(r.boxes().rows, 1);
        EXPECT_EQ(ligne(r.boxes(), 0), (std::vector<float>{90, 90, 110, 110, 0.9f, 0}));
        EXPECT_TRUE(r.points().empty());
    }
    PersonDetector d(chemin, "cpu", 0.35, 0.5, std::vector<int>{0, 2}, false, 640);
    EXPECT_EQ(d.classes(), (std::vector<int>{0, 2}));
    const Detection r = *d.detect_with_points(image(640, 640));
    ASSERT_EQ(r.boxes().rows, 2);
    EXPECT_EQ(r.boxes().at<float>(1, 5), 2.f);
    EXPECT_TRUE(r.points().empty());
    EXPECT_EQ(journal.compter("Squelette : non (modèle sans tête de pose)"), 2);
    EXPECT_TRUE(journal.messages(Niveau::WARNING).empty());
}

TEST_F(Detecteur, LaTacheDesMetadonneesDecide) {
    // 4 + 2 + 51 = 57 rows: without metadata, a 53-class detector; the export says pose.
    torch::Tensor t = par_ancre(2, 3, 80);
    ancre(t, 0, 100, 100, 20, 40, {0.1f, 0.9f});
    for (int k = 0; k < 17; ++k) point(t, 2, 3, 0, k, 100, 90, 0.6f);
    PersonDetector sans(modele_fixe("sans.torchscript", t), "cpu", 0.35, 0.5, std::nullopt, false, 640);
    EXPECT_FALSE(sans.avec_pose());
    EXPECT_TRUE(sans.detect(image(640, 640)).empty());  // keypoints read as scores: class 2 wins, filtered

    PersonDetector avec(modele_fixe("avec.torchscript", t,
                                    {{"config.txt", R"({"task": "pose", "kpt_shape": [17, 3], "names": {"0": "a", "1": "b"}})"}}),
                        "cpu", 0.35, 0.5, std::nullopt, false, 640);
    EXPECT_TRUE(avec.avec_pose());
    const Detection r = *avec.detect_with_points(image(640, 640));
    ASSERT_EQ(r.boxes().rows, 1);
    EXPECT_EQ(r.boxes().at<float>(0, 5), 1.f);  // no class filter with a pose head
    ASSERT_EQ(r.points().size(), 1u);
    EXPECT_EQ(ligne(r.points()[0], 7), (std::vector<float>{100, 90, 0.6f}));
}

TEST_F(Detecteur, SortieDeBoutEnBoutDansLOrdreDuModele) {
    torch::Tensor t = torch::zeros({1, 300, 57});
    auto a = t.accessor<float, 3>();
    const std::vector<std::vector<float>> lignes = {{100, 112, 200, 312, 0.9f, 0}, {100, 112, 200, 312, 0.8f, 0},
                                                    {NaN, 112, 200, 312, 0.7f, 0}, {10, 20, 30, 40, 0.2f, 0}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 6; ++c) a[0][r][c] = lignes[r][c];
        for (int k = 0; k < 17; ++k) {
            a[0][r][6 + 3 * k] = 150;
            a[0][r][7 + 3 * k] = 112.f + k;
            a[0][r][8 + 3 * k] = 0.4f;
        }
    }
    PersonDetector d(modele_fixe("e2e.torchscript", t), "cpu", 0.35, 0.5, std::nullopt, false, 640);
    EXPECT_TRUE(d.avec_pose());
    const Detection r = *d.detect_with_points(image(640, 360));
    // Already suppressed by the model: both equal boxes stay, in its order.
    ASSERT_EQ(r.boxes().rows, 2);
    EXPECT_EQ(ligne(r.boxes(), 0), (std::vector<float>{100, 100, 200, 300, 0.9f, 0}));
    EXPECT_EQ(ligne(r.boxes(), 1), (std::vector<float>{100, 100, 200, 300, 0.8f, 0}));
    ASSERT_EQ(r.points().size(), 2u);
    EXPECT_EQ(ligne(r.points()[1], 2), (std::vector<float>{150, 102, 0.4f}));
}

TEST_F(Detecteur, ImageSansPersonne) {
    PersonDetector d(modele_fixe("vide.torchscript", par_ancre(1, 3, 60)), "cpu", 0.35, 0.5, std::nullopt, false, 480);
    const Detection r = *d.detect_with_points(image(640, 360));
    EXPECT_EQ(r.boxes().size(), cv::Size(6, 0));
    EXPECT_EQ(r.boxes().type(), CV_32F);
    EXPECT_TRUE(r.points().empty());
    EXPECT_TRUE(d.points_dernier_appel().empty());
}

TEST_F(Detecteur, ImagesRefusees) {
    PersonDetector d(modele_fixe("vide.torchscript", par_ancre(1, 3, 60)), "cpu", 0.35, 0.5, std::nullopt, false, 480);
    for (const cv::Mat& m : {cv::Mat(), cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), cv::Mat(40, 40, CV_32FC3)}) {
        EXPECT_THROW(d.detect_with_points(m), vistrel::ErreurValeur);
    }
    // Still usable afterwards: the lock was released.
    EXPECT_EQ(d.detect(image(64, 64)).rows, 0);
}

TEST_F(Detecteur, ConstructionsRefusees) {
    const fs::path texte = dossier / "pas_un_modele.torchscript";
    std::ofstream(texte) << "ceci n'est pas un modèle";
    struct Cas {
        std::string modele;
        std::string morceau;
    };
    const std::string absent = (dossier / "absent").string();
    const std::vector<Cas> cas = {
        {texte.string(), "Modèle du détecteur illisible (export TorchScript attendu) : " + texte.string()},
        {modele_fixe("plat.torchscript", torch::zeros({3, 4})), "de forme inattendue (3, 4)"},
        {modele_fixe("etroit.torchscript", torch::zeros({1, 5, 2})), "de forme inattendue (1, 5, 2)"},
        {modele_fixe("e2e8.torchscript", torch::zeros({1, 300, 8})), "de forme inattendue (1, 300, 8)"},
        {modele_fixe("pose_faux.torchscript", torch::zeros({1, 20, 100}), {{"config.txt", R"({"task": "pose"})"}}),
         "de forme inattendue (1, 20, 100)"},
        {modele_code("texte.torchscript", "def forward(self, x):\n    return 'non'\n"), "la sortie n'est pas un tenseur"},
    };
    for (const Cas& c : cas) {
        try {
            PersonDetector d(c.modele, "cpu", 0.35, 0.5, std::nullopt, false, 320);
            ADD_FAILURE() << c.modele;
        } catch (const vistrel::Erreur& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.morceau));
            EXPECT_THAT(e.what(), HasSubstr(c.modele));
        }
    }
    try {
        PersonDetector d(absent + ".pt", "cpu");
        ADD_FAILURE();
    } catch (const vistrel::ErreurFichierIntrouvable& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Modèle introuvable : " + absent + ".torchscript ou " + absent + ".onnx (pour " + absent + ".pt)");
    }
}

TEST_F(Detecteur, PeripheriquesIndisponiblesSurCetteBibliotheque) {
    const std::string chemin = modele_fixe("vide.torchscript", par_ancre(1, 3, 60));
    for (const std::string device : {"cuda:0", "mps", "tpu"}) {
        try {
            PersonDetector d(chemin, device, 0.35, 0.5, std::nullopt, true, 320);
            ADD_FAILURE() << device;
        } catch (const vistrel::Erreur& e) {
            EXPECT_THAT(e.what(), HasSubstr("Périphérique « " + device + " »"));
        }
    }
    // The Apple GPU lock was taken and given back on the way out.
    std::thread([] {
        ASSERT_TRUE(vistrel::acceleration::VERROU_MPS.try_lock());
        vistrel::acceleration::VERROU_MPS.unlock();
    }).join();
    PersonDetector d(chemin, "cpu", 0.35, 0.5, std::nullopt, true, 320);
    EXPECT_NE(&d.verrou(), &vistrel::acceleration::VERROU_MPS);
}

TEST_F(Detecteur, TailleDAnalyse) {
    PersonDetector d(modele_fixe("vide.torchscript", par_ancre(1, 3, 60)), "cpu", 0.35, 0.5, std::nullopt, false, 1000);
    EXPECT_EQ(d.imgsz(), 1000);  // stored as passed until the first change
    d.set_imgsz(1000);
    EXPECT_EQ(d.imgsz(), 960);
    EXPECT_EQ(journal.compter("Résolution d'analyse : 1000 → 960 px"), 1);
    struct Cas {
        vistrel::Json valeur;
        int attendu;
    };
    for (const Cas& c : {Cas{560, 480}, Cas{561, 640}, Cas{560.9, 480}, Cas{688, 640}, Cas{700, 736}, Cas{0, 480},
                         Cas{-300, 480}, Cas{5000, 1280}, Cas{784, 736}, Cas{896, 832}, Cas{1024, 960}, Cas{1184, 1088},
                         Cas{true, 480}, Cas{"1100", 1088}}) {
        d.set_imgsz(c.valeur);
        EXPECT_EQ(d.imgsz(), c.attendu) << c.valeur;
    }
    journal.vider();
    d.set_imgsz(1088);  // already in force
    EXPECT_TRUE(journal.vide());
    for (const vistrel::Json& v : {vistrel::Json(std::nan("")), vistrel::Json(INFINITY), vistrel::Json("grand"),
                                   vistrel::Json(nullptr)}) {
        EXPECT_THROW(d.set_imgsz(v), vistrel::Erreur) << v;
        EXPECT_EQ(d.imgsz(), 1088);
    }
    EXPECT_TRUE(journal.vide());
    // The next detection runs at the new size, without reloading anything.
    EXPECT_EQ(d.detect(image(1920, 1080)).rows, 0);
}

TEST_F(Detecteur, DeuxFilsChacunSonImage) {
    // The model places one person from the red mean of its input, keypoints included.
    const std::string chemin = modele_code("echo.torchscript", R"(
def forward(self, x):
    r = x[0, 0].mean() * 50.0
    out = torch.zeros([1, 300, 57])
    out[0, 0, 0] = r
    out[0, 0, 1] = 0.0
    out[0, 0, 2] = r + 10.0
    out[0, 0, 3] = 10.0
    out[0, 0, 4] = 0.9
    out[0, 0, 6::3] = r
    out[0, 0, 7::3] = 5.0
    out[0, 0, 8::3] = 0.8
    return out
)");
    PersonDetector d(chemin, "cpu", 0.35, 0.5, std::nullopt, false, 64);
    auto fil = [&d](int rouge, bool& bon) {
        const cv::Mat img = image(64, 64, cv::Scalar(0, 0, rouge));
        const float x = rouge / 255.f * 50.f;
        bon = true;
        for (int i = 0; i < 30; ++i) {
            const Detection r = *d.detect_with_points(img);
            bon = bon && r.boxes().rows == 1 && std::fabs(r.boxes().at<float>(0, 0) - x) < 1e-3f &&
                  r.points().size() == 1 && std::fabs(r.points()[0].at<float>(16, 0) - x) < 1e-3f;
        }
    };
    bool bon_a = false, bon_b = false;
    std::thread a(fil, 200, std::ref(bon_a)), b(fil, 50, std::ref(bon_b));
    a.join();
    b.join();
    EXPECT_TRUE(bon_a);
    EXPECT_TRUE(bon_b);
}

TEST_F(Detecteur, CanauxDerniersSurLeProcesseurMemesReponses) {
    // A 1 × 1 convolution keeps the red plane; one person placed from its mean.
    torch::jit::Module m("Rouge");
    m.register_parameter("w", torch::tensor({1.f, 0.f, 0.f}).reshape({1, 3, 1, 1}), false);
    m.define(R"(
def forward(self, x):
    r = torch.conv2d(x, self.w).mean() * 50.0
    out = torch.zeros([1, 300, 57])
    out[0, 0, 0] = r
    out[0, 0, 2] = r + 10.0
    out[0, 0, 3] = 10.0
    out[0, 0, 4] = 0.9
    return out
)");
    const std::string chemin = (dossier / "rouge.torchscript").string();
    m.save(chemin);
    PersonDetector d(chemin, "cpu", 0.35, 0.5, std::nullopt, false, 64);
    EXPECT_TRUE(d.canaux_derniers());
    for (const auto& [bgr, rouge] : {std::pair{cv::Scalar(0, 0, 200), 200}, std::pair{cv::Scalar(200, 100, 0), 0}}) {
        const Detection r = *d.detect_with_points(image(64, 64, bgr));
        ASSERT_EQ(r.boxes().rows, 1);
        EXPECT_NEAR(r.boxes().at<float>(0, 0), rouge / 255.f * 50.f, 1e-3f) << rouge;
    }
    // A letterboxed image: the grey bands count in the mean as in the plain layout.
    const Detection r = *d.detect_with_points(image(64, 16, cv::Scalar(0, 0, 255)));
    ASSERT_EQ(r.boxes().rows, 1);
    EXPECT_NEAR(r.boxes().at<float>(0, 0), (0.5f + 0.5f * 114.f / 255.f) * 50.f, 1e-3f);
    EXPECT_TRUE(journal.messages(Niveau::WARNING).empty());
}

TEST_F(Detecteur, CanauxDerniersEcartesQuandLesReponsesDiffèrent) {
    // A network that answers otherwise when its input is not laid out plainly.
    const std::string chemin = modele_code("capricieux.torchscript", R"(
def forward(self, x):
    out = torch.zeros([1, 300, 57])
    out[0, 0, 2] = 10.0
    out[0, 0, 3] = 10.0
    if x.is_contiguous():
        out[0, 0, 4] = 0.9
    else:
        out[0, 0, 4] = 0.5
    return out
)");
    PersonDetector d(chemin, "cpu", 0.35, 0.5, std::nullopt, false, 64);
    EXPECT_FALSE(d.canaux_derniers());
    const Detection r = *d.detect_with_points(image(64, 64));
    ASSERT_EQ(r.boxes().rows, 1);
    EXPECT_FLOAT_EQ(r.boxes().at<float>(0, 4), 0.9f);
    const auto avertis = journal.messages(Niveau::WARNING);
    ASSERT_EQ(avertis.size(), 1u);
    EXPECT_THAT(avertis[0], HasSubstr("Détecteur en disposition ordinaire : canaux-derniers différents (écart relatif "));
}

TEST(CanauxDerniers, EcartRelatif) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Cas {
        SortieBrute obtenu, attendu;
        double ecart;
    };
    const std::vector<Cas> cas = {
        {{{1, 3}, {1, 2, 4}}, {{1, 3}, {1, 2, 4}}, 0.0},
        {{{1, 3}, {1, 2, 4.0004f}}, {{1, 3}, {1, 2, 4}}, 1e-4},
        {{{1, 3}, {0, 0, 0}}, {{1, 3}, {0, 0, 0}}, 0.0},
        {{{1, 2}, {1e-6f, 0}}, {{1, 2}, {0, 0}}, inf},
        {{{1, 3}, {nan, 2, inf}}, {{1, 3}, {nan, 2, inf}}, 0.0},
        {{{1, 3}, {nan, 2, 4}}, {{1, 3}, {1, 2, 4}}, inf},
        {{{3, 1}, {1, 2, 4}}, {{1, 3}, {1, 2, 4}}, inf},
        {{{1, 2}, {1, 2}}, {{1, 3}, {1, 2, 4}}, inf},
    };
    for (std::size_t i = 0; i < cas.size(); ++i) {
        const double e = PersonDetector::_ecart_relatif(cas[i].obtenu, cas[i].attendu);
        if (std::isinf(cas[i].ecart)) EXPECT_TRUE(std::isinf(e)) << i;
        else EXPECT_NEAR(e, cas[i].ecart, 1e-7) << i;
    }
}

// ---- the GPU check, on arrays

SortieBrute sortie(std::vector<std::int64_t> forme, std::vector<float> valeurs) { return {std::move(forme), std::move(valeurs)}; }

std::string message_comparer(const SortieBrute& o, const SortieBrute& a) {
    try {
        PersonDetector::_comparer(o, a);
        return "";
    } catch (const vistrel::ErreurExecution& e) {
        return e.what();
    }
}

TEST(ControlePuce, Tolerance) {
    EXPECT_TRUE(PersonDetector::_memes_lignes(sortie({1, 1, 2}, {100.2f, 0.f}), sortie({1, 1, 2}, {100.f, 0.f})));
    EXPECT_FALSE(PersonDetector::_memes_lignes(sortie({1, 1, 2}, {100.3f, 0.f}), sortie({1, 1, 2}, {100.f, 0.f})));
}

TEST(ControlePuce, LignesDeBoutEnBoutCommeEnsemble) {
    // (1, 3, 2): three rows sorted by nearly equal scores.
    const SortieBrute attendu = sortie({1, 3, 2}, {0.50f, 1.f, 0.49f, 2.f, 0.10f, 3.f});
    const SortieBrute echange = sortie({1, 3, 2}, {0.49f, 2.f, 0.50f, 1.f, 0.10f, 3.f});
    EXPECT_TRUE(PersonDetector::_memes_lignes(echange, attendu));
    EXPECT_EQ(message_comparer(echange, attendu), "");
    // A row without twin on the other side.
    const SortieBrute orpheline = sortie({1, 3, 2}, {0.50f, 1.f, 0.49f, 2.f, 0.10f, 3.5f});
    EXPECT_FALSE(PersonDetector::_memes_lignes(orpheline, attendu));
    EXPECT_EQ(message_comparer(orpheline, attendu), "la puce graphique calcule faux (écart 0.5)");
    // Both sides need twins: two copies of one row do not cover the other.
    const SortieBrute double_ = sortie({1, 3, 2}, {0.50f, 1.f, 0.50f, 1.f, 0.10f, 3.f});
    EXPECT_FALSE(PersonDetector::_memes_lignes(double_, attendu));
}

TEST(ControlePuce, ParAncrePositionParPosition) {
    // (1, 2, 3): per-anchor, so swapped columns do not pass.
    const SortieBrute attendu = sortie({1, 2, 3}, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
    EXPECT_EQ(message_comparer(sortie({1, 2, 3}, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}), attendu), "");
    EXPECT_FALSE(PersonDetector::_memes_lignes(sortie({1, 2, 3}, {2.f, 1.f, 3.f, 4.f, 5.f, 6.f}), attendu));
    EXPECT_EQ(message_comparer(sortie({1, 2, 3}, {1.f, 2.f, 3.0345678f, 4.f, 5.f, 6.f}), attendu),
              "la puce graphique calcule faux (écart 0.0346)");
    EXPECT_EQ(message_comparer(sortie({1, 3, 2}, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}), attendu),
              "la puce graphique calcule faux (écart inf)");
    EXPECT_EQ(message_comparer(sortie({1, 2, 3}, {1.f, NaN, 3.f, 4.f, 5.f, 6.f}), attendu),
              "la puce graphique calcule faux (écart inf)");
}

}  // namespace
