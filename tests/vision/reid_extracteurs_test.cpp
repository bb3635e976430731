// The two gallery extractors over tiny models made here: a TorchScript model shared with the
// tracker, and a hand-written ONNX graph that hands back exactly the pixels it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/script.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "pairs/capture_journal.hpp"
#include "suivi/reid.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vision/onnx_essai.hpp"
#include "vistrel/vision/reid.hpp"

namespace fs = std::filesystem;
using namespace vistrel::vision;
using vistrel::Json;
using ::testing::ElementsAre;

namespace {

class Extracteurs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string nom = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dossier = fs::temp_directory_path() / ("vistrel-reid-" + std::to_string(::getpid()) + "-" + nom);
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        cv::RNG rng(26);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    }
    void TearDown() override { fs::remove_all(dossier); }

    // Channel means of the crop, and a constant 1: four columns.
    std::string torchscript(const std::string& nom) {
        torch::jit::Module m("Reid");
        m.define(R"(
def forward(self, x):
    return torch.cat([x.mean(dim=[2, 3]), torch.ones(x.size(0), 1)], dim=1)
)");
        const fs::path chemin = dossier / nom;
        m.save(chemin.string());
        return chemin.string();
    }

    // y = Flatten(x): the model's features are its input, so a test reads what it received.
    fs::path aplatir(std::int64_t largeur_sortie) {
        essai::onnx::Graphe g;
        g.entree({"x", {-1, 3, -1, -1}});
        g.sortie({"y", {-1, largeur_sortie}});
        g.noeud("Flatten", {"x"}, "y", {{"axis", 1}});
        const fs::path chemin = dossier / ("aplatir" + std::to_string(largeur_sortie) + ".onnx");
        g.ecrire(chemin);
        return chemin;
    }

    // What the ONNX extractor should give for a crop already at the model's size.
    static cv::Mat attendu(const cv::Mat& crop) {
        cv::Mat rgb;
        cv::cvtColor(crop, rgb, cv::COLOR_BGR2RGB);
        rgb.convertTo(rgb, CV_32F, 1.0 / 255.0);
        cv::subtract(rgb, cv::Scalar(0.485, 0.456, 0.406), rgb);
        cv::divide(rgb, cv::Scalar(0.229, 0.224, 0.225), rgb);
        std::vector<cv::Mat> plans;
        cv::split(rgb, plans);
        cv::Mat ligne;
        for (auto& p : plans) ligne.push_back(p.reshape(1, 1));
        return _l2_normalize(ligne.reshape(1, 1));
    }

    fs::path dossier;
    cv::Mat image = cv::Mat(120, 160, CV_8UC3);
    essai::CaptureJournal journal{{.noms = {"vistrel.vision.reid"}}};
};

TEST_F(Extracteurs, BoxmotPartageLeModeleEtLeVerrouDuTracker) {
    const std::string poids = torchscript("galerie.torchscript");
    BoxmotReID ex(poids, "cpu");
    EXPECT_EQ(journal.compter("ReID galerie : " + poids), 1);
    // Half precision counts on CUDA only: the tracker's full-precision copy is the same one.
    const ModeleReid tracker = build_reid_model(poids, "cpu", false);
    EXPECT_EQ(ex.backend().get(), tracker.get());
    EXPECT_EQ(ex.verrou(), verrou_reid(tracker));

    EXPECT_EQ(ex.dim(), 512);
    const cv::Mat vide = ex.embed(cv::Mat(), image);
    EXPECT_EQ(vide.rows, 0);
    EXPECT_EQ(vide.cols, 512);
    EXPECT_EQ(vide.type(), CV_32F);
    const cv::Mat boites = (cv::Mat_<double>(2, 4) << 0, 0, 80, 120, 80, 0, 160, 120);
    const cv::Mat f = ex.embed(boites, image);
    ASSERT_EQ(f.rows, 2);
    ASSERT_EQ(f.cols, 4);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(cv::norm(f.row(i)), 1.0, 1e-5);
    // Row i belongs to box i: the model's own output for that box alone.
    const cv::Mat seule = ex.embed(boites.row(1), image);
    EXPECT_LT(cv::norm(seule - f.row(1)), 1e-5);
    EXPECT_EQ(ex.dim(), 4);
    EXPECT_EQ(ex.embed(cv::Mat(0, 4, CV_32F), image).cols, 4);
}

TEST_F(Extracteurs, BoxmotEntreeEstLEntreeDuModele) {
    BoxmotReID ex(torchscript("entree.torchscript"), "cpu");
    const Boite b{10.4, 20.6, 70.2, 110.9};
    const cv::Mat vue = ex.entree(b, image);
    // The library's own crop and stretch, at the model's input size (256 × 128 here).
    const float fb[4] = {10.4f, 20.6f, 70.2f, 110.9f};
    const cv::Mat attendue = suivi::reid_input_image(suivi::crop_box(image, fb), *ex.backend()->preprocess());
    ASSERT_EQ(vue.size(), cv::Size(128, 256));
    EXPECT_EQ(vue.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(vue, attendue), 0.0);
    // A box the library cannot cut falls back to our own crop at 256 × 128.
    const cv::Mat repli = ex.entree({std::nan(""), 0, 50, 50}, image);
    EXPECT_EQ(repli.size(), cv::Size(128, 256));
    EXPECT_TRUE(ex.entree(b, cv::Mat()).empty());
}

TEST_F(Extracteurs, OnnxDecoupeTronqueeEtEntreeArrondie) {
    const fs::path modele = aplatir(-1);
    // The model input is the crop's own size, so what it receives is the crop itself.
    OnnxReID ex(modele.string(), "cpu", {60, 40});
    EXPECT_EQ(journal.compter("ReID ONNX : " + modele.string() + " (dim=N)"), 1);
    EXPECT_EQ(ex.dim(), 512) << "a symbolic width";
    EXPECT_EQ(ex.input_name, "x");
    EXPECT_THAT(ex.providers, ElementsAre("CPUExecutionProvider"));
    const cv::Mat boite = (cv::Mat_<float>(1, 4) << 10.9f, 20.2f, 50.6f, 80.7f);
    const cv::Mat f = ex.embed(boite, image);
    ASSERT_EQ(f.rows, 1);
    ASSERT_EQ(f.cols, 3 * 60 * 40);
    EXPECT_NEAR(cv::norm(f), 1.0, 1e-5);
    // Columns 10 to 49 and rows 20 to 79 fed the model, not the rounded box.
    EXPECT_LT(cv::norm(f, attendu(image(cv::Rect(10, 20, 40, 60))), cv::NORM_INF), 1e-5);
    EXPECT_GT(cv::norm(f, attendu(image(cv::Rect(11, 20, 40, 60))), cv::NORM_INF), 1e-3);
    // The thumbnail rounds: columns 11 to 50, rows 20 to 80.
    OnnxReID vignette(modele.string(), "cpu", {61, 40});
    const cv::Mat vue = vignette.entree({10.9, 20.2, 50.6, 80.7}, image);
    ASSERT_EQ(vue.size(), cv::Size(40, 61));
    EXPECT_EQ(cv::norm(vue, image(cv::Rect(11, 20, 40, 61))), 0.0);
    EXPECT_TRUE(vignette.entree({0, 0, 5, 5}, cv::Mat()).empty());

    const cv::Mat vide = ex.embed(cv::Mat(), image);
    EXPECT_EQ(vide.rows, 0);
    EXPECT_EQ(vide.cols, 512);
}

TEST_F(Extracteurs, OnnxLargeurDeclareeEtFournisseurs) {
    const fs::path modele = aplatir(3 * 8 * 4);
    OnnxReID ex(modele.string(), "cuda:0", {8, 4});
    EXPECT_EQ(ex.dim(), 96);
    EXPECT_EQ(journal.compter("ReID ONNX : " + modele.string() + " (dim=96)"), 1);
    EXPECT_THAT(ex.providers, ElementsAre("CUDAExecutionProvider", "CPUExecutionProvider"));
    EXPECT_THAT(OnnxReID(modele.string(), "mps", {8, 4}).providers, ElementsAre("CPUExecutionProvider"));
    // Boxes outside the image still give a one-pixel strip each, in box order.
    const cv::Mat boites = (cv::Mat_<float>(3, 4) << 500, 10, 600, 50, 30, 30, 10, 10, -5, -5, 20, 20);
    const cv::Mat f = ex.embed(boites, image);
    ASSERT_EQ(f.rows, 3);
    cv::Mat colonne;
    cv::resize(image(cv::Rect(159, 10, 1, 40)), colonne, cv::Size(4, 8));
    EXPECT_LT(cv::norm(f.row(0), attendu(colonne), cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(f.row(1) - ex.embed(boites.row(1), image), cv::NORM_INF), 1e-6);
}

TEST_F(Extracteurs, OnnxAppelsSimultanes) {
    OnnxReID ex(aplatir(-1).string(), "cpu", {16, 8});
    const cv::Mat boites = (cv::Mat_<float>(2, 4) << 0, 0, 40, 80, 60, 10, 120, 110);
    const cv::Mat reference = ex.embed(boites, image);
    std::atomic<int> ecarts{0};
    std::vector<std::thread> fils;
    for (int t = 0; t < 4; ++t)
        fils.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (cv::norm(ex.embed(boites, image), reference, cv::NORM_INF) > 1e-6) ++ecarts;
        });
    for (auto& f : fils) f.join();
    EXPECT_EQ(ecarts.load(), 0);
}

TEST_F(Extracteurs, FabriqueConstruitChaqueGenre) {
    const fs::path modele = aplatir(-1);
    const auto onnx = build_reid(Json{{"enabled", true}, {"backend", "ONNX"}, {"onnx_path", modele.string()}}, "cpu");
    ASSERT_NE(dynamic_cast<OnnxReID*>(onnx.get()), nullptr);
    EXPECT_EQ(dynamic_cast<OnnxReID*>(onnx.get())->height, 384);
    EXPECT_EQ(dynamic_cast<OnnxReID*>(onnx.get())->width, 128);
    const std::string poids = torchscript("fabrique.torchscript");
    const auto boxmot = build_reid(Json{{"enabled", true}, {"weights", poids}}, "cpu");
    ASSERT_NE(dynamic_cast<BoxmotReID*>(boxmot.get()), nullptr);
    // The constructor's errors reach the caller unchanged.
    EXPECT_THROW(build_reid(Json{{"enabled", true}, {"weights", (dossier / "absent.torchscript").string()}}, "cpu"),
                 std::exception);
    EXPECT_THROW(build_reid(Json{{"enabled", true}, {"backend", "onnx"}, {"onnx_path", "/nulle/part.onnx"}}, "cpu"),
                 vistrel::ErreurFichierIntrouvable);
}

}  // namespace
