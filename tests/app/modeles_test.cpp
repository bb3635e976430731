// The model loading over injected constructors: every fall-back, its exact lines and the compute
// note; the progress text; the held-back detector; the per-camera tools; one real load on the
// processor with a tiny detector made here.
#include <torch/script.h>

#include <opencv2/core.hpp>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/app/modeles.hpp"
#include "vistrel/config.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tracker.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class DetecteurEssai : public vision::Detecteur {
public:
    explicit DetecteurEssai(std::string device) : device(std::move(device)) {}
    cv::Mat detect(const cv::Mat&) override { return cv::Mat::zeros(0, 6, CV_32F); }
    void poser_largeur_analyse(long long l) override { largeur = l; }
    std::string device;
    long long largeur = 0;
};

class ExtracteurEssai : public vision::ReIDExtractor {
public:
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override { return cv::Mat::zeros(boxes.rows, 4, CV_32F); }
    int dim() const override { return 4; }
};

class RegieLargeur : public app::Regie {
public:
    std::int64_t largeur = 0;
    std::optional<Json> seuils;
    std::int64_t infer_width() const override { return largeur; }
    std::optional<Json> reid_seuils() const override { return seuils; }
};

// Which constructor fails on which device.
struct Pannes {
    std::set<std::string> detecteur, tracker, reid;
    bool visage = false;
    bool visage_sur_gpu = true;
    std::optional<std::string> note_plateforme;
};

class Modeles : public DossierDonnees {
protected:
    std::unique_ptr<VistrelApp> construire(Json cfg, std::string device_retenu, Pannes p = {}) {
        app::Fabriques f;
        auto regie = regie_;
        f.regie = [regie](VistrelApp&) { return regie; };
        auto essais = essais_;
        f.modeles.device_analyse = [device_retenu](const std::string& demande) {
            return std::make_pair(device_retenu, "note de " + demande);
        };
        f.modeles.detecteur = [p, essais](const app::ParametresDetecteur& d) -> std::shared_ptr<vision::Detecteur> {
            essais->noter("detecteur@" + d.device);
            if (p.detecteur.count(d.device)) throw ErreurExecution("détecteur refusé sur " + d.device);
            return std::make_shared<DetecteurEssai>(d.device);
        };
        f.modeles.tracker = [p, essais](const app::ParametresTracker& t) -> std::shared_ptr<vision::MultiObjectTracker> {
            essais->noter("tracker@" + t.device);
            if (p.tracker.count(t.device)) throw ErreurValeur("tracker refusé sur " + t.device);
            return nullptr;
        };
        f.modeles.visage = [p, essais](const app::ParametresVisage& v) -> std::shared_ptr<vision::FaceDetector> {
            essais->noter("visage@" + v.device);
            if (p.visage) throw ErreurFichierIntrouvable("pack de visages absent");
            return nullptr;
        };
        f.modeles.visage_sur_gpu = [p](const vision::FaceDetector*) { return p.visage_sur_gpu; };
        f.modeles.reid = [p, essais](const Json&, const std::string& device) -> std::shared_ptr<vision::ReIDExtractor> {
            essais->noter("reid@" + device);
            if (p.reid.count(device)) throw ErreurExecution("extracteur refusé sur " + device);
            return std::make_shared<ExtracteurEssai>();
        };
        f.modeles.vider_cache = [essais](const std::string& device) { essais->noter("vider@" + device); };
        f.modeles.note_sans_analyse = [p](const std::exception&) { return p.note_plateforme; };
        return std::make_unique<VistrelApp>(std::move(cfg), f);
    }

    static Json avec(Json cfg, const Json& ajout) {
        cfg.merge_patch(ajout);
        return cfg;
    }
    std::string device(VistrelApp& a) const { return (*a.config())["detection"]["device"].get<std::string>(); }
    bool page(VistrelApp& a, const std::string& niveau, const std::string& texte) const {
        for (const auto& e : a.hub->recent_log(200))
            if (e.level == niveau && e.msg == texte) return true;
        return false;
    }
    bool page_commence(VistrelApp& a, const std::string& niveau, const std::string& debut) const {
        for (const auto& e : a.hub->recent_log(200))
            if (e.level == niveau && e.msg.rfind(debut, 0) == 0) return true;
        return false;
    }

    std::shared_ptr<RegieLargeur> regie_ = std::make_shared<RegieLargeur>();
    std::shared_ptr<Registre> essais_ = std::make_shared<Registre>();
    essai::CaptureJournal journal{{.noms = {"vistrel.app"}}};
};

TEST_F(Modeles, ChargementReussiPublieLeDetecteurPuisPret) {
    regie_->largeur = 640;
    auto app = construire(config_minimale(), "cpu");
    app->show_skeleton.store(true);
    app->chargeur()->travail();
    auto d = std::dynamic_pointer_cast<DetecteurEssai>(app->detector.load());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->largeur, 640) << "la largeur choisie pendant le chargement s'applique à la publication";
    EXPECT_EQ(app->_detecteur_en_attente.load(), nullptr);
    EXPECT_TRUE(app->models_ready.load());
    EXPECT_FALSE(app->show_skeleton.load());
    EXPECT_EQ(app->loading(), "");
    EXPECT_EQ(app->calcul(), "note de cpu");
    EXPECT_EQ(essais_->appels(), (std::vector<std::string>{"detecteur@cpu", "tracker@cpu"}));
    EXPECT_TRUE(page_commence(*app, "info", "Suivi prêt ("));
    EXPECT_EQ(journal.compter("Analyse : note de cpu"), 1);
    EXPECT_EQ(journal.compter_contenant("⏱ Suivi prêt en "), 1);
    EXPECT_EQ(journal.compter_contenant("⏱ Chargement du détecteur de personnes — "), 1);
    EXPECT_EQ(journal.compter_contenant("⏱ Chargement du tracker — "), 1);
}

TEST_F(Modeles, ReplisDeLaDetection) {
    struct Cas {
        std::string device;
        Pannes pannes;
        std::string mot;           // "" when no fall-back
        bool pret;
        std::vector<std::string> essais;
    };
    Pannes mps_det;
    mps_det.detecteur = {"mps"};
    Pannes cuda_det;
    cuda_det.detecteur = {"cuda:0"};
    Pannes mps_tracker;
    mps_tracker.tracker = {"mps"};
    const Cas cas[] = {
        {"mps", mps_det, "puce graphique", true, {"detecteur@mps", "vider@mps", "detecteur@cpu", "tracker@cpu"}},
        {"cuda:0", cuda_det, "carte graphique", true, {"detecteur@cuda:0", "vider@cuda:0", "detecteur@cpu", "tracker@cpu"}},
        {"mps", mps_tracker, "puce graphique", true,
         {"detecteur@mps", "tracker@mps", "vider@mps", "detecteur@cpu", "tracker@cpu"}},
    };
    for (const auto& c : cas) {
        essais_ = std::make_shared<Registre>();
        auto app = construire(config_minimale(), c.device, c.pannes);
        app->chargeur()->travail();
        EXPECT_EQ(essais_->appels(), c.essais) << c.device;
        EXPECT_EQ(device(*app), "cpu");
        const std::string genre = c.pannes.tracker.empty() ? "RuntimeError" : "ValueError";
        EXPECT_TRUE(page(*app, "warn", "Analyse : la " + c.mot + " refuse (" + genre + ") — sur le processeur")) << c.device;
        EXPECT_EQ(app->calcul(), c.mot + " refusée (" + genre + ") : processeur");
        EXPECT_GE(journal.compter_contenant("Analyse sur la " + c.mot + " impossible ("), 1);
        auto d = std::dynamic_pointer_cast<DetecteurEssai>(app->detector.load());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->device, "cpu") << "le détecteur gardé sur le processeur seulement";
        EXPECT_EQ(app->models_ready.load(), c.pret);
    }
}

TEST_F(Modeles, EchecSurLeProcesseur) {
    {
        Pannes p;
        p.detecteur = {"cpu"};
        auto app = construire(config_minimale(), "cpu", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->detector.load(), nullptr);
        EXPECT_FALSE(app->models_ready.load());
        EXPECT_TRUE(page(*app, "error", "Suivi indisponible : détecteur refusé sur cpu"));
        EXPECT_EQ(app->calcul(), "indisponible (RuntimeError)");
        EXPECT_EQ(app->loading(), "");
        EXPECT_EQ(journal.compter_contenant("Chargement des modèles impossible"), 1);
    }
    {
        // The detector built before the tracker failed still reaches the loop.
        Pannes p;
        p.tracker = {"cpu"};
        auto app = construire(config_minimale(), "cpu", p);
        app->chargeur()->travail();
        EXPECT_NE(app->detector.load(), nullptr);
        EXPECT_FALSE(app->models_ready.load());
    }
    {
        Pannes p;
        p.detecteur = {"cpu"};
        p.note_plateforme = "processus traduit : l'analyse demande un moteur natif";
        auto app = construire(config_minimale(), "cpu", p);
        app->chargeur()->travail();
        EXPECT_TRUE(page(*app, "warn", "Suivi : processus traduit : l'analyse demande un moteur natif"));
        EXPECT_EQ(app->calcul(), "processus traduit : l'analyse demande un moteur natif");
    }
    {
        // A required key is missing: the lookup error is the failure of the loading.
        Json cfg = config_minimale();
        cfg["detection"].erase("conf");
        auto app = construire(cfg, "cpu");
        app->chargeur()->travail();
        EXPECT_TRUE(page(*app, "error", "Suivi indisponible : detection.conf"));
        EXPECT_EQ(app->calcul(), "indisponible (KeyError)");
    }
}

TEST_F(Modeles, AppareilDesVisagesSuitLAnalyse) {
    struct Cas {
        std::string retenu;
        Json face;
        std::string attendu;  // face.device after the decision; "" when absent
    };
    const Cas cas[] = {
        {"mps", Json{{"enabled", false}, {"device", "cuda:0"}}, "mps"},
        {"mps", Json{{"enabled", false}, {"device", "cpu"}}, "cpu"},
        {"cpu", Json{{"enabled", false}, {"device", "mps"}}, "cpu"},
        {"cuda:1", Json{{"enabled", false}, {"device", "cuda:0"}}, "cuda:0"},
        {"cpu", Json{{"enabled", false}}, ""},
    };
    for (const auto& c : cas) {
        Json cfg = config_minimale();
        cfg["face"] = c.face;
        auto app = construire(cfg, c.retenu);
        app->chargeur()->_poser_device_analyse(c.retenu);
        const Json& face = (*app->config())["face"];
        EXPECT_EQ(device(*app), c.retenu);
        if (c.attendu.empty()) {
            EXPECT_FALSE(face.contains("device"));
        } else {
            EXPECT_EQ(face["device"], c.attendu) << c.retenu << " " << c.face.dump();
        }
    }
}

TEST_F(Modeles, NoteDeCalculVisagesEtIdentites) {
    const Json visages = Json{{"face", {{"enabled", true}}}};
    const Json identites = Json{{"reid", {{"enabled", true}}}};
    {
        Pannes p;
        p.visage_sur_gpu = false;
        auto app = construire(avec(config_minimale(), visages), "cuda:0", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->calcul(), "note de cpu · visages sur le processeur");
        EXPECT_TRUE(essais_->contient("visage@cuda:0")) << "sans face.device, l'appareil retenu";
    }
    {
        Pannes p;
        p.visage_sur_gpu = false;
        auto app = construire(avec(config_minimale(), visages), "mps", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->calcul(), "note de cpu");
    }
    {
        essais_ = std::make_shared<Registre>();
        Pannes p;
        p.visage_sur_gpu = false;
        p.reid = {"cuda:0"};
        auto app = construire(avec(avec(config_minimale(), visages), identites), "cuda:0", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->calcul(), "note de cpu · visages sur le processeur · identités sur le processeur");
        EXPECT_EQ(*app->_device_galerie.load(), "cpu");
        EXPECT_NE(app->identity.load(), nullptr);
        EXPECT_TRUE(essais_->contient("vider@cuda:0"));
        EXPECT_EQ(journal.compter("ReID galerie sur cuda:0 impossible (extracteur refusé sur cuda:0) : processeur"), 1);
    }
    {
        Pannes p;
        p.visage = true;
        auto app = construire(avec(config_minimale(), visages), "cpu", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->face_detector.load(), nullptr);
        EXPECT_TRUE(page(*app, "warn", "Détection de visage indisponible — la tête restera estimée"));
        EXPECT_EQ(journal.compter("Détection de visage indisponible (pack de visages absent)"), 1);
        EXPECT_TRUE(app->models_ready.load());
    }
    {
        Pannes p;
        p.reid = {"cpu"};
        auto app = construire(avec(config_minimale(), identites), "cpu", p);
        app->chargeur()->travail();
        EXPECT_EQ(app->identity.load(), nullptr);
        EXPECT_TRUE(page(*app, "warn", "ReID galerie indisponible : extracteur refusé sur cpu"));
        EXPECT_EQ(app->_identity_path.load(), nullptr);
    }
}

TEST_F(Modeles, FichierDesIdentites) {
    const fs::path fichier = donnees() / "identities.json";
    ecrire(fichier, R"({"identities": [{"name": "Ana"}, {"name": "Bo"}, {"name": "  "}, {"name": "Cy"}, {}]})");
    {
        // Recognition off: the named people are counted and the file is left alone.
        auto app = construire(config_minimale(), "cpu");
        app->chargeur()->travail();
        EXPECT_TRUE(page(*app, "error",
                         "3 personne(s) enregistrée(s) dans " + fichier.string() +
                             " mais NON chargée(s) : la reconnaissance (ReID) est indisponible — voir la ligne « ReID "
                             "galerie » ci-dessus, ou reid.enabled dans config.yaml"));
        EXPECT_EQ(app->_identity_path.load(), nullptr);
    }
    {
        // Recognition on: the saved thresholds reach the gallery, the path is kept for the stop.
        regie_->seuils = Json{{"corps", 0.7}, {"visage", 0.4}};
        auto app = construire(avec(config_minimale(), Json{{"reid", {{"enabled", true}, {"match_threshold", 0.5}}}}), "cpu");
        app->chargeur()->travail();
        auto id = app->identity.load();
        ASSERT_TRUE(id);
        EXPECT_DOUBLE_EQ(id->gallery->match_threshold.load(), 0.7);
        EXPECT_DOUBLE_EQ(id->gallery->seuil_visage.load(), 0.4);
        ASSERT_TRUE(app->_identity_path.load());
        EXPECT_EQ(*app->_identity_path.load(), fichier);
    }
}

TEST_F(Modeles, CompterIdentites) {
    struct Cas {
        std::string contenu;  // "" for no file
        int attendu;
    };
    const Cas cas[] = {
        {"", 0},
        {R"({"identities": [{"name": ""}, {"name": "   "}, {}, {"name": "A"}]})", 1},
        {R"([{"name": "A"}])", 0},
        {R"({"identities": [{"name": "A"}, 3]})", 0},
        {R"({"identities": {"name": "A"}})", 0},
        {"pas du json", 0},
        {R"({"autre": 1})", 0},
    };
    const fs::path f = dossier / "identities.json";
    for (const auto& c : cas) {
        fs::remove(f);
        if (!c.contenu.empty()) ecrire(f, c.contenu);
        EXPECT_EQ(app::ChargeurModeles::_compter_identites(f), c.attendu) << c.contenu;
    }
}

TEST_F(Modeles, TexteDeProgression) {
    auto app = construire(config_minimale(), "cpu");
    auto& c = *app->chargeur();
    c._set_loading("");
    EXPECT_EQ(app->loading(), "");
    EXPECT_TRUE(journal.messages("vistrel.app").empty());
    c._set_loading("Chargement du détecteur de personnes…");
    c._set_loading("Chargement du détecteur de personnes…");
    EXPECT_EQ(journal.compter_contenant("⏱"), 0) << "même texte : pas de durée";
    EXPECT_EQ(journal.compter("Chargement du détecteur de personnes…"), 2);
    c._set_loading("Chargement du tracker…");
    EXPECT_EQ(journal.compter_contenant("⏱ Chargement du détecteur de personnes — "), 1);
    EXPECT_EQ(app->loading(), "Chargement du tracker…");
    c._set_loading("");
    EXPECT_EQ(journal.compter_contenant("⏱ Chargement du tracker — "), 1);
    EXPECT_EQ(app->loading(), "");
}

TEST_F(Modeles, PublicationSansDetecteurEnAttente) {
    auto app = construire(config_minimale(), "cpu");
    auto visible = std::make_shared<DetecteurEssai>("cpu");
    app->detector.store(visible);
    app->chargeur()->_publier_detecteur();
    EXPECT_EQ(app->detector.load(), visible);
    regie_->largeur = 0;
    auto tenu = std::make_shared<DetecteurEssai>("cpu");
    app->_detecteur_en_attente.store(tenu);
    app->chargeur()->_publier_detecteur();
    EXPECT_EQ(app->detector.load(), tenu);
    EXPECT_EQ(tenu->largeur, 0) << "sans largeur de la régie, celle du détecteur reste";
}

TEST_F(Modeles, OutilsParCamera) {
    auto app = construire(avec(config_minimale(), Json{{"reid", {{"every_n_frames", 7.9}, {"min_box_px", "12"}}},
                                                        {"target", {{"switch_hysteresis_s", 1.5}}}}),
                          "cpu");
    auto fabrique = app->fabrique_vision();
    auto a = fabrique();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->identity, nullptr) << "sans gestionnaire d'identités, la clé est vide";
    EXPECT_TRUE(a->selector);
    EXPECT_TRUE(a->controller);
    auto galerie = std::make_shared<vision::IdentityGallery>();
    auto extracteur = std::make_shared<ExtracteurEssai>();
    app->identity.store(std::make_shared<vision::IdentityManager>(extracteur, galerie));
    auto b = fabrique();
    auto c = fabrique();
    ASSERT_TRUE(b->identity && c->identity);
    EXPECT_NE(b->identity, c->identity);
    EXPECT_NE(b->selector, c->selector);
    EXPECT_NE(b->controller, c->controller);
    EXPECT_EQ(b->identity->gallery, galerie);
    EXPECT_EQ(b->identity->extractor, extracteur);
    EXPECT_EQ(c->identity->gallery, galerie);
    // Trackers come from the tracker constructor with the configuration's keys.
    EXPECT_EQ(essais_->appels(), (std::vector<std::string>{"tracker@cpu", "tracker@cpu", "tracker@cpu"}));

    Json sans = config_minimale();
    sans["tracking"].erase("type");
    auto app2 = construire(sans, "cpu");
    EXPECT_THROW(app2->_vision_parts(), ErreurCle);
    Json mauvais = config_minimale();
    mauvais["target"]["switch_hysteresis_s"] = "vite";
    auto app3 = construire(mauvais, "cpu");
    EXPECT_THROW(app3->_vision_parts(), ErreurValeur);
}

TEST_F(Modeles, FabriqueSurvitALApplication) {
    app::FabriqueVision fabrique;
    {
        auto app = construire(config_minimale(), "cpu");
        fabrique = app->fabrique_vision();
    }
    EXPECT_THROW(fabrique(), ErreurExecution);
}

// The configuration shipped with the engine carries every key the loading and the per-camera
// tools read without a default.
TEST_F(Modeles, ConfigurationLivreeChargeLesModeles) {
    const Json cfg = config::load_config(std::string(VISTREL_SOURCE_DIR) + "/config.yaml");
    app::Fabriques f;
    auto regie = regie_;
    f.regie = [regie](VistrelApp&) { return regie; };
    f.modeles.device_analyse = [](const std::string& demande) { return std::make_pair(std::string("cpu"), demande); };
    auto detecteur = std::make_shared<std::optional<app::ParametresDetecteur>>();
    auto trackers = std::make_shared<std::vector<app::ParametresTracker>>();
    f.modeles.detecteur = [detecteur](const app::ParametresDetecteur& d) -> std::shared_ptr<vision::Detecteur> {
        *detecteur = d;
        return std::make_shared<DetecteurEssai>(d.device);
    };
    f.modeles.tracker = [trackers](const app::ParametresTracker& t) -> std::shared_ptr<vision::MultiObjectTracker> {
        trackers->push_back(t);
        return nullptr;
    };
    VistrelApp app(cfg, f);
    app.chargeur()->travail();
    EXPECT_TRUE(app.models_ready.load()) << app.calcul();
    EXPECT_FALSE(page_commence(app, "error", "Suivi indisponible"));
    EXPECT_EQ(journal.compter("Chargement des modèles impossible"), 0);
    ASSERT_TRUE(detecteur->has_value());
    EXPECT_EQ((*detecteur)->model, "yolo26s.pt");
    EXPECT_DOUBLE_EQ((*detecteur)->conf, 0.35);
    EXPECT_DOUBLE_EQ((*detecteur)->iou, 0.5);
    EXPECT_EQ((*detecteur)->device, "cpu") << "l'appareil retenu remplace celui demandé";
    ASSERT_EQ(trackers->size(), 1u);
    EXPECT_EQ(trackers->front().tracker_type, "botsort");
    EXPECT_NO_THROW(app._vision_parts());
}

// The cameras analysed before the identities were ready get the shared gallery once the
// loading ends; a camera not analysed yet gets it from its first analysis instead.
TEST_F(Modeles, IdentitesRattacheesAuxCamerasDejaSuivies) {
    fs::create_directories(dossier);
    const std::string mire = (dossier / "mire.mp4").string();
    const std::string mire2 = (dossier / "mire2.mp4").string();
    ASSERT_EQ(essai::clip_mpeg4(mire, 160, 120, 1), "");
    ASSERT_EQ(essai::clip_mpeg4(mire2, 160, 120, 1), "");
    Json cfg = avec(config_minimale(), Json{{"reid", {{"enabled", true}, {"every_n_frames", 4}, {"min_box_px", 20}}}});
    app::Fabriques f;
    f.modeles.device_analyse = [](const std::string&) { return std::make_pair(std::string("cpu"), std::string("cpu")); };
    f.modeles.detecteur = [](const app::ParametresDetecteur& d) -> std::shared_ptr<vision::Detecteur> {
        return std::make_shared<DetecteurEssai>(d.device);
    };
    f.modeles.reid = [](const Json&, const std::string&) -> std::shared_ptr<vision::ReIDExtractor> {
        return std::make_shared<ExtracteurEssai>();
    };
    // The real tracker, without appearance model.
    VistrelApp app(cfg, f);
    ASSERT_TRUE(app.studio);
    const std::int64_t suivie = app.cameras->add("Suivie", Json{{"source", "file"}, {"url", mire}})["id"].get<std::int64_t>();
    const std::int64_t attente = app.cameras->add("Attente", Json{{"source", "file"}, {"url", mire2}})["id"].get<std::int64_t>();
    ASSERT_EQ(app.regie->open_all_saved(), 2);
    struct Fermeture {
        VistrelApp& a;
        ~Fermeture() { a.regie->close_all(3.0); }
    } fermeture{app};
    auto runtime = app.studio->runtime(suivie);
    auto autre = app.studio->runtime(attente);
    ASSERT_TRUE(runtime && autre);
    ASSERT_TRUE(essai::attendre([&] { return runtime->latest() != nullptr; }));

    // One analysis before the models: the camera's tools come from the factory, without identities.
    vision::ModelesVision sans;
    sans.detector = std::make_shared<DetecteurEssai>("cpu");
    app.studio->_analyse_de(suivie)->passer(*runtime, runtime->latest()->image, sans);
    ASSERT_NE(runtime->tracker.load(), nullptr);
    EXPECT_EQ(runtime->identity.load(), nullptr);
    EXPECT_EQ(autre->tracker.load(), nullptr);

    app.chargeur()->travail();
    ASSERT_TRUE(app.models_ready.load()) << app.calcul();
    const auto partage = app.identity.load();
    ASSERT_TRUE(partage);
    const auto rattache = runtime->identity.load();
    ASSERT_TRUE(rattache);
    EXPECT_NE(rattache, partage) << "chaque caméra a son gestionnaire";
    EXPECT_EQ(rattache->gallery, partage->gallery);
    EXPECT_EQ(rattache->extractor, partage->extractor);
    EXPECT_EQ(autre->identity.load(), nullptr) << "sans suivi, la caméra prendra la galerie à sa première analyse";
    EXPECT_EQ(journal.compter("Galerie d'identités rattachée à Suivie"), 1);
    EXPECT_EQ(journal.compter_contenant("rattachée à Attente"), 0);

    ASSERT_TRUE(essai::attendre([&] { return autre->latest() != nullptr; }));
    app.studio->_analyse_de(attente)->passer(*autre, autre->latest()->image, sans);
    ASSERT_TRUE(autre->identity.load());
    EXPECT_EQ(autre->identity.load()->gallery, partage->gallery);

    // A camera that already has its manager keeps it.
    app.chargeur()->travail();
    EXPECT_EQ(runtime->identity.load(), rattache);
}

// A real load on the processor: a tiny detector exported here, a tracker without appearance model.
TEST_F(Modeles, ChargementReelSurLeProcesseur) {
    fs::create_directories(dossier);
    const fs::path poids = dossier / "minuscule.torchscript";
    torch::jit::Module m("Fixe");
    m.register_buffer("sortie", torch::zeros({1, 4 + 1 + 17 * 3, 60}));
    m.define(R"(
def forward(self, x):
    return self.sortie
)");
    m.save(poids.string());
    Json cfg = config_minimale();
    cfg["detection"] = Json{{"model", poids.string()}, {"conf", "0.4"}, {"iou", 0.5}, {"device", "cpu"}, {"half", false}};
    cfg["video"]["infer_width"] = 480;
    app::Fabriques f;
    auto app = std::make_unique<VistrelApp>(cfg, f);
    app->chargeur()->travail();
    ASSERT_TRUE(app->models_ready.load()) << app->calcul();
    auto d = std::dynamic_pointer_cast<vision::PersonDetector>(app->detector.load());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->imgsz(), 480);
    EXPECT_TRUE(d->avec_pose());
    EXPECT_NE(app->tracker.load(), nullptr);
    EXPECT_EQ(device(*app), "cpu");
    auto outils = app->_vision_parts();
    EXPECT_TRUE(outils->tracker);
}

}  // namespace
}  // namespace essai_app
