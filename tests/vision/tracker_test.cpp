// The per-camera tracker and the shared re-identification models, with tiny TorchScript ReID
// models made here. The model registry lives for the process: each test uses weights of its own.
#include "vistrel/vision/tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/script.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "pairs/capture_journal.hpp"
#include "suivi/tracker.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace fs = std::filesystem;
using namespace vistrel::vision;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Niveau = vistrel::journal::Niveau;

namespace {

class Variable {
public:
    Variable(const char* nom, const std::optional<std::string>& valeur) : nom_(nom) {
        if (const char* v = std::getenv(nom)) ancienne_ = v;
        if (valeur) ::setenv(nom, valeur->c_str(), 1);
        else ::unsetenv(nom);
    }
    ~Variable() {
        if (ancienne_) ::setenv(nom_, ancienne_->c_str(), 1);
        else ::unsetenv(nom_);
    }

private:
    const char* nom_;
    std::optional<std::string> ancienne_;
};

class Suivi : public ::testing::Test {
protected:
    void SetUp() override {
        nom_test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dossier = fs::temp_directory_path() / ("vistrel-suivi-" + std::to_string(::getpid()) + "-" + nom_test);
        fs::remove_all(dossier);
        fs::create_directories(dossier);
    }
    void TearDown() override { fs::remove_all(dossier); }

    // A ReID model giving each crop's channel means; `nom` without folder, in this test's folder.
    std::string modele_reid(const std::string& nom) {
        torch::jit::Module m("Reid");
        m.define(R"(
def forward(self, x):
    return x.mean(dim=[2, 3])
)");
        const fs::path chemin = dossier / nom;
        m.save(chemin.string());
        return chemin.string();
    }
    int chargements() const { return journal.compter_contenant("Chargement du modèle ReID "); }

    std::string nom_test;
    fs::path dossier;
    essai::CaptureJournal journal{{.noms = {"vistrel.vision.tracker"}, .racine_debug = true}};
};

TEST_F(Suivi, UnModeleParCle) {
    const std::string poids = modele_reid("osnet.torchscript");
    const ModeleReid a = build_reid_model(poids, "cpu", true);
    EXPECT_EQ(a->device(), "cpu");
    // Half precision means something on CUDA only: the same key as without it.
    const ModeleReid b = build_reid_model(poids, "cpu", false);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(chargements(), 1);
    EXPECT_EQ(journal.compter("Modèle ReID " + poids + " réutilisé (déjà en mémoire)"), 1);
    EXPECT_EQ(journal.compter_contenant("⏱ ReID " + poids + " sur cpu : import 0.0 s, poids "), 1);
    // The same lock for every caller; another model has another one.
    EXPECT_EQ(verrou_reid(a), verrou_reid(b));
    const ModeleReid c = build_reid_model(modele_reid("autre.torchscript"), "cpu", false);
    EXPECT_NE(a.get(), c.get());
    EXPECT_NE(verrou_reid(a), verrou_reid(c));
}

TEST_F(Suivi, NomPtTrouveSonExportLivre) {
    modele_reid("osnet_livre.torchscript");
    Variable v("VISTREL_BUNDLED_MODELS", dossier.string());
    const ModeleReid m = build_reid_model("osnet_livre.pt", "cpu", false);
    const cv::Mat image(40, 40, CV_8UC3, cv::Scalar(10, 20, 30));
    EXPECT_EQ(m->get_features((cv::Mat_<float>(1, 4) << 0, 0, 40, 40), image).cols, 3);
    try {
        build_reid_model("absent_" + nom_test + ".pt", "cpu", false);
        ADD_FAILURE();
    } catch (const vistrel::ErreurFichierIntrouvable& e) {
        EXPECT_THAT(e.what(), StartsWith("Modèle manquant dans l’installation : absent_"));
    }
}

TEST_F(Suivi, UnExportOnnxVaAOpenCvDnn) {
    // Only the ONNX export exists: the ".pt" name reaches it, and the ONNX loader reads it.
    std::ofstream(dossier / "seul.onnx") << "pas un graphe";
    try {
        build_reid_model((dossier / "seul.pt").string(), "cpu", false);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("Modèle ReID ONNX illisible : " + (dossier / "seul.onnx").string()));
    }
}

TEST_F(Suivi, PremieresDemandesSimultaneesChargentUneFois) {
    const std::string poids = modele_reid("simultane.torchscript");
    std::vector<ModeleReid> obtenus(4);
    std::vector<std::thread> fils;
    for (auto& o : obtenus) fils.emplace_back([&o, &poids] { o = build_reid_model(poids, "cpu", false); });
    for (auto& f : fils) f.join();
    for (const auto& o : obtenus) EXPECT_EQ(o.get(), obtenus[0].get());
    EXPECT_EQ(chargements(), 1);
}

TEST_F(Suivi, UnChargementRateNeLaisseRien) {
    const fs::path poids = dossier / "abime.torchscript";
    std::ofstream(poids) << "pas un modèle";
    const char* depart = std::getenv("CUDA_VISIBLE_DEVICES");
    const std::optional<std::string> au_depart = depart ? std::optional<std::string>(depart) : std::nullopt;
    {
        // As if the library had hidden the cards during the load.
        Variable cachee("CUDA_VISIBLE_DEVICES", "-1");
        EXPECT_THROW(build_reid_model(poids.string(), "cpu", false), std::exception);
        const char* apres = std::getenv("CUDA_VISIBLE_DEVICES");
        if (au_depart) EXPECT_EQ(std::string(apres ? apres : "?"), *au_depart);
        else EXPECT_EQ(apres, nullptr);
    }
    // This LibTorch has no CUDA: a clean error, nothing stored either.
    EXPECT_THROW(build_reid_model(modele_reid("cuda.torchscript"), "cuda:0", true), std::exception);
    fs::remove(poids);
    modele_reid("abime.torchscript");
    EXPECT_NE(build_reid_model(poids.string(), "cpu", false), nullptr);
    EXPECT_EQ(chargements(), 3);
}

// A hand-made backend naming its device.
class Factice : public suivi::ReidBackend {
public:
    explicit Factice(std::string d) : d_(std::move(d)) {}
    cv::Mat get_features(const cv::Mat&, const cv::Mat&) override { return cv::Mat(); }
    std::string device() const override { return d_; }

private:
    std::string d_;
};

TEST(VerrouReid, ParModeleOuVerrouMps) {
    const VerrouInference mps(vistrel::acceleration::VERROU_MPS);
    EXPECT_EQ(verrou_reid(std::make_shared<Factice>("mps")), mps);
    EXPECT_EQ(verrou_reid(std::make_shared<Factice>("mps:0")), mps);
    for (const char* device : {"cuda:0", "cpu", ""}) {
        const ModeleReid m = std::make_shared<Factice>(device);
        const VerrouInference v = verrou_reid(m);
        EXPECT_EQ(v, verrou_reid(m));
        EXPECT_NE(v, mps);
        EXPECT_NE(v, verrou_reid(std::make_shared<Factice>(device)));
    }
}

// ---- orphaned lock files

class Verrous : public Suivi {
protected:
    void SetUp() override {
        Suivi::SetUp();
        tmp = dossier / "tmp";
        fs::create_directories(tmp);
        tmpdir.emplace("TMPDIR", tmp.string());
        poids = dossier / "poids" / "osnet.torchscript";
        fs::create_directories(poids.parent_path());
        std::ofstream(poids) << "x";
    }
    void TearDown() override {
        tmpdir.reset();
        Suivi::TearDown();
    }
    fs::path tmp, poids;
    std::optional<Variable> tmpdir;
};

TEST_F(Verrous, LesDeuxFichiersRetires) {
    const fs::path a = tmp / "osnet.torchscript.lock", b = dossier / "poids" / "osnet.torchscript.lock";
    std::ofstream(a) << "";
    std::ofstream(b) << "";
    EXPECT_TRUE(liberer_verrous_orphelins(dossier / "poids" / "absent.torchscript").empty());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_THAT(liberer_verrous_orphelins(poids), ElementsAre(a, b));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(journal.messages(Niveau::WARNING),
              std::vector<std::string>{"Verrou orphelin de boxmot retiré (laissé par un arrêt pendant le chargement) : " +
                                       a.string() + ", " + b.string()});
    journal.vider();
    EXPECT_TRUE(liberer_verrous_orphelins(poids).empty());
    EXPECT_TRUE(journal.vide());
}

TEST_F(Verrous, NiDossierNiLien) {
    // A folder in the temporary place, a link beside the weights: neither is touched.
    const fs::path dossier_verrou = tmp / "osnet.torchscript.lock";
    fs::create_directories(dossier_verrou / "dedans");
    const fs::path cible = dossier / "precieux.txt";
    std::ofstream(cible) << "à garder";
    const fs::path lien = dossier / "poids" / "osnet.torchscript.lock";
    fs::create_symlink(cible, lien);
    EXPECT_TRUE(liberer_verrous_orphelins(poids).empty());
    EXPECT_TRUE(fs::exists(dossier_verrou / "dedans"));
    EXPECT_TRUE(fs::exists(cible));
    EXPECT_TRUE(fs::is_symlink(lien));
    EXPECT_EQ(journal.compter_contenant("impossible à retirer", Niveau::WARNING), 2);
    EXPECT_EQ(journal.compter("Verrou boxmot " + dossier_verrou.string() +
                              " impossible à retirer : ce n’est pas un fichier ordinaire"),
              1);

    // The other candidate is still handled.
    fs::remove(lien);
    std::ofstream(lien) << "";
    EXPECT_THAT(liberer_verrous_orphelins(poids), ElementsAre(lien));
}

TEST_F(Verrous, RetiresAvantChaqueChargement) {
    const fs::path reid = modele_reid("avec_verrou.torchscript");
    const fs::path verrou = reid.string() + ".lock";
    std::ofstream(verrou) << "";
    build_reid_model(reid.string(), "cpu", false);
    EXPECT_FALSE(fs::exists(verrou));
}

// ---- the tracker

struct Attendu {
    std::string nom;
    bool with_reid;
    std::string cmc;
    std::string ligne;                 // the "Tracker …" line
    std::vector<std::string> options;  // names passed to the library
    std::optional<std::string> cmc_passe;
};

TEST_F(Suivi, TableDesTrackers) {
    const std::string poids = modele_reid("table.torchscript");
    const std::vector<Attendu> cas = {
        {"BotSORT", true, "ecc", "Tracker BotSort (reid=True, cmc=ecc)", {"cmc_method", "frame_rate", "reid_model", "with_reid"}, "ecc"},
        {"botsort", false, "sof", "Tracker BotSort (reid=False, cmc=sof)", {"cmc_method", "frame_rate", "with_reid"}, "sof"},
        {"botsort", false, "  Aucun ", "Tracker BotSort (reid=False, cmc=)", {"frame_rate", "with_reid"}, std::nullopt},
        {"botsort", false, "NONE", "Tracker BotSort (reid=False, cmc=)", {"frame_rate", "with_reid"}, std::nullopt},
        {"botsort", false, "SparseOptFlow", "Tracker BotSort (reid=False, cmc=sof)", {"cmc_method", "frame_rate", "with_reid"}, "sof"},
        {"botsort", false, "sparse_opt_flow", "Tracker BotSort (reid=False, cmc=sof)", {"cmc_method", "frame_rate", "with_reid"}, "sof"},
        {"bytetrack", true, "ecc", "Tracker ByteTrack (reid=False, cmc=n/a)", {"frame_rate"}, std::nullopt},
        {"OCSort", true, "sof", "Tracker OcSort (reid=False, cmc=n/a)", {}, std::nullopt},
    };
    for (const Attendu& c : cas) {
        SCOPED_TRACE(c.nom + " / " + c.cmc);
        journal.vider();
        MultiObjectTracker t(c.nom, poids, "cpu", true, c.cmc, 30, c.with_reid);
        std::vector<std::string> noms;
        for (const auto& [nom, valeur] : t.options()) noms.push_back(nom);
        EXPECT_EQ(noms, c.options);
        EXPECT_EQ(journal.compter(c.ligne), 1);
        const auto cmc = t.options().find("cmc_method");
        if (c.cmc_passe) {
            ASSERT_NE(cmc, t.options().end());
            EXPECT_EQ(std::get<std::string>(cmc->second), *c.cmc_passe);
        }
        if (auto f = t.options().find("frame_rate"); f != t.options().end()) {
            EXPECT_EQ(std::get<int>(f->second), 30);
        }
        if (auto w = t.options().find("with_reid"); w != t.options().end()) {
            EXPECT_EQ(std::get<bool>(w->second), c.with_reid && c.nom != "bytetrack");
        }
        EXPECT_EQ(journal.compter_contenant("⏱ boxmot ("), 1);
        // Only a tracker that follows appearance loads the model (once for the whole table).
        EXPECT_EQ(chargements(), &c == &cas.front() ? 1 : 0);
        EXPECT_EQ(t.tracker_type(), [&] {
            std::string m = c.nom;
            for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return m;
        }());
    }
}

// Every tracker the library builds receives exactly the options of its row of the table.
TEST_F(Suivi, ChaqueTrackerDisponibleSelonSaLigne) {
    const std::string poids = modele_reid("lignes.torchscript");
    const std::map<std::string, std::vector<std::string>> lignes = {
        {"boosttrack", {"cmc_method", "reid_model", "with_reid"}},
        {"botsort", {"cmc_method", "frame_rate", "reid_model", "with_reid"}},
        {"bytetrack", {"frame_rate"}},
        {"deepocsort", {"reid_model"}},
        {"hybridsort", {"reid_model"}},
        {"occluboost", {"reid_model"}},
        {"ocsort", {}},
        {"sfsort", {}},
        {"strongsort", {"reid_model"}},
    };
    ASSERT_EQ(suivi::tracker_names().size(), lignes.size());
    for (const auto& [nom, options] : lignes) {
        if (!suivi::tracker_available(nom)) continue;
        SCOPED_TRACE(nom);
        journal.vider();
        MultiObjectTracker t(nom, poids, "cpu", false, "sof", 30, true);
        std::vector<std::string> noms;
        for (const auto& [n, v] : t.options()) noms.push_back(n);
        EXPECT_EQ(noms, options);
        const bool cmc = std::count(options.begin(), options.end(), "cmc_method") > 0;
        const bool reid = std::count(options.begin(), options.end(), "reid_model") > 0;
        EXPECT_EQ(journal.compter("Tracker " + MultiObjectTracker::_TRACKERS().at(nom) + " (reid=" + (reid ? "True" : "False") +
                                  ", cmc=" + (cmc ? "sof" : "n/a") + ")"),
                  1);
        if (reid) {
            EXPECT_EQ(t.verrou(), verrou_reid(std::get<ModeleReid>(t.options().at("reid_model"))));
        }
        const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(50, 100, 150));
        EXPECT_EQ(t.update(cv::Mat(), image).size(), cv::Size(8, 0));
    }
}

TEST_F(Suivi, SansApparenceRienNeSeCharge) {
    MultiObjectTracker t("bytetrack", "inexistant.pt");
    EXPECT_EQ(chargements(), 0);
    EXPECT_THAT(journal.messages(Niveau::INFO), ElementsAre("Tracker ByteTrack (reid=False, cmc=n/a)",
                                                            StartsWith("⏱ boxmot (ByteTrack) importé en ")));
    MultiObjectTracker b("botsort", "inexistant.pt", "cuda:0", true, "ecc", 30, false);
    EXPECT_EQ(chargements(), 0);
    EXPECT_NE(b.verrou(), t.verrou());  // private locks
}

TEST_F(Suivi, NomsRefuses) {
    try {
        MultiObjectTracker t(" botsort");
        ADD_FAILURE();
    } catch (const vistrel::ErreurValeur& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tracker inconnu : ' botsort'. Disponibles : boosttrack, botsort, bytetrack, deepocsort, hybridsort, "
                  "occluboost, ocsort, sfsort, strongsort");
    }
    // Names the library does not build yet: its own message, before any model loads.
    for (const std::string& nom : suivi::tracker_names()) {
        if (suivi::tracker_available(nom)) continue;
        std::string attendu;
        try {
            suivi::make_tracker(nom);
        } catch (const std::exception& e) {
            attendu = e.what();
        }
        try {
            MultiObjectTracker t(nom, "inexistant.pt", "cpu");
            ADD_FAILURE() << nom;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), attendu);
        }
    }
    EXPECT_EQ(chargements(), 0);
}

TEST_F(Suivi, CompensationRefuseeOnContinueSans) {
    MultiObjectTracker t("botsort", "inexistant.pt", "cpu", false, "ecc2", 25, false);
    EXPECT_EQ(t.options().count("cmc_method"), 0u);
    EXPECT_EQ(std::get<int>(t.options().at("frame_rate")), 25);
    const auto avert = journal.messages(Niveau::WARNING);
    ASSERT_EQ(avert.size(), 1u);
    EXPECT_THAT(avert[0], StartsWith("Compensation de mouvement « ecc2 » refusée par boxmot ("));
    EXPECT_THAT(avert[0], HasSubstr("ecc2"));
    EXPECT_THAT(avert[0], testing::EndsWith(") — on continue sans"));
    // A failure without compensation in the options is passed on.
    EXPECT_THROW(MultiObjectTracker("bytetrack", "x.pt", "cpu", false, "ecc", 0, false), std::invalid_argument);
}

TEST_F(Suivi, DeuxCamerasUnModeleUnVerrou) {
    const std::string poids = modele_reid("partage.torchscript");
    MultiObjectTracker a("botsort", poids, "cpu", true, "sof", 30, true);
    MultiObjectTracker b("botsort", poids, "cpu", false, "none", 30, true);
    EXPECT_EQ(chargements(), 1);
    EXPECT_EQ(a.verrou(), b.verrou());
    const auto& ma = std::get<ModeleReid>(a.options().at("reid_model"));
    EXPECT_EQ(ma.get(), std::get<ModeleReid>(b.options().at("reid_model")).get());
    EXPECT_EQ(a.verrou(), verrou_reid(ma));
}

TEST_F(Suivi, FormesDeMiseAJour) {
    const std::string poids = modele_reid("formes.torchscript");
    for (bool reid : {false, true}) {
        MultiObjectTracker t("botsort", poids, "cpu", false, "none", 30, reid);
        cv::Mat image(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
        cv::rectangle(image, cv::Rect(100, 60, 40, 120), cv::Scalar(200, 30, 30), cv::FILLED);
        const cv::Mat vide = t.update(cv::Mat(), image);
        EXPECT_EQ(vide.size(), cv::Size(8, 0));
        EXPECT_EQ(vide.type(), CV_32F);
        EXPECT_EQ(t.update(cv::Mat(0, 6, CV_32F), image).size(), cv::Size(8, 0));
        cv::Mat pistes;
        for (int i = 0; i < 4; ++i) {
            const cv::Mat det = (cv::Mat_<float>(1, 6) << 100 + i, 60, 140 + i, 180, 0.9f, 0);
            pistes = t.update(det, image);
        }
        ASSERT_EQ(pistes.rows, 1);
        EXPECT_GE(pistes.cols, 7);
        EXPECT_EQ(pistes.type(), CV_32F);
        EXPECT_EQ(pistes.at<float>(0, 4), 1.f);
    }
}

}  // namespace
