// The identity actions on the application: thresholds kept and applied, the people list with
// where each is seen, the thumbnails, references from live video, a person's mode and the
// removal of a reference, naming the designated person; in a data folder of the test's own with
// the real gallery and control room.
#include "vistrel/app/identites.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/app.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

using namespace vistrel;
using app::IdentityActions;

namespace {

// One print per box, chosen by the box's left edge: boxes at the same place are one person.
class Extracteur final : public vision::ReIDExtractor {
public:
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override {
        cv::Mat r(boxes.rows, 4, CV_32F, cv::Scalar(0.f));
        for (int i = 0; i < boxes.rows; ++i) r.at<float>(i, static_cast<int>(boxes.at<float>(i, 0)) / 100 % 4) = 1.f;
        return r;
    }
    int dim() const override { return 4; }
};

class Identites : public essai_app::DossierDonnees {
protected:
    void SetUp() override {
        essai_app::DossierDonnees::SetUp();
        std::filesystem::create_directories(donnees());
        app = std::make_unique<VistrelApp>(essai_app::config_minimale());
        carnet = std::make_shared<store::CameraStore>(std::filesystem::path{}, coffre);
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
        app->studio = std::make_shared<studio::Studio>(Json::object(), app->hub, carnet, nullptr, o);
        // What the start said is not the test's.
        const auto depart = app->hub->recent_log(1);
        debut = depart.empty() ? 0 : depart.back().seq;
    }
    void TearDown() override {
        if (app && app->studio) app->studio->close_all(3.0);
        app.reset();
        essai_app::DossierDonnees::TearDown();
    }
    // The models loaded: a gallery of its own and the identities file.
    std::shared_ptr<vision::IdentityGallery> charger_modeles() {
        auto galerie = std::make_shared<vision::IdentityGallery>();
        app->identity.store(std::make_shared<vision::IdentityManager>(std::make_shared<Extracteur>(), galerie, 1, 0, 0.0));
        app->_identity_path.store(std::make_shared<const std::filesystem::path>(fichier()));
        return galerie;
    }
    std::filesystem::path fichier() const { return donnees() / "identities.json"; }
    std::vector<std::string> page() const {
        std::vector<std::string> r;
        for (const auto& e : app->hub->recent_log(50))
            if (e.seq > debut) r.push_back(e.level + " " + e.msg);
        return r;
    }
    std::int64_t debut = 0;
    Json prefs() const {
        std::ifstream f(donnees() / "studio.json");
        return Json::parse(f);
    }
    // An open file camera that has decoded its first picture.
    std::shared_ptr<studio::CameraRuntime> camera(const std::string& nom) {
        const std::string clip = (dossier / (nom + ".mp4")).string();
        EXPECT_EQ(essai::clip_mpeg4(clip, 320, 240, 3), "");
        const Json e = carnet->add(nom, Json{{"source", "file"}, {"url", clip}, {"label", nom}});
        EXPECT_TRUE(app->studio->open_camera(e["id"].get<std::int64_t>()));
        auto rt = app->studio->runtime(e["id"].get<std::int64_t>());
        EXPECT_TRUE(essai::attendre([&] { return !rt->latest_image().empty(); }));
        return rt;
    }
    std::vector<std::string> lignes_depuis(std::size_t n) const {
        const auto p = page();
        return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(std::min(n, p.size())), p.end());
    }

    std::shared_ptr<store::CoffreMemoire> coffre = std::make_shared<store::CoffreMemoire>();
    std::shared_ptr<store::CameraStore> carnet;
    std::unique_ptr<VistrelApp> app;
};

TEST_F(Identites, SeuilsGardesEtAppliques) {
    IdentityActions a(*app);
    // Before the models: kept, saved and logged; the gallery built later takes them.
    a.set_reid_seuils(Json(0.7), Json());
    EXPECT_EQ(page().back(), "info Seuils de reconnaissance : corps 0.70, visage 0.40");
    EXPECT_EQ(prefs()["reid"], (Json{{"corps", 0.7}, {"visage", 0.4}}));
    auto galerie = charger_modeles();
    a._appliquer_reid_seuils();
    EXPECT_DOUBLE_EQ(galerie->match_threshold.load(), 0.7);
    EXPECT_DOUBLE_EQ(galerie->seuil_visage.load(), 0.4);

    struct Cas {
        Json corps, visage;
        double attendu_corps, attendu_visage;
    };
    const std::vector<Cas> cas = {
        {2, 1, 0.95, 0.9},
        {0.1, 0, 0.3, 0.15},
        {"0.5", Json(), 0.5, 0.15},
        {0.8, Json(), 0.8, 0.15},
        // What does not read as a number takes the default, not the value in force.
        {"beaucoup", Json(), 0.62, 0.15},
        {0.8, Json(), 0.8, 0.15},
        {Json::array({0.5}), "nan", 0.62, 0.4},
        {Json(), Json(), 0.62, 0.4},
    };
    for (const auto& c : cas) {
        a.set_reid_seuils(c.corps, c.visage);
        EXPECT_DOUBLE_EQ(galerie->match_threshold.load(), c.attendu_corps) << c.corps.dump();
        EXPECT_DOUBLE_EQ(galerie->seuil_visage.load(), c.attendu_visage) << c.visage.dump();
        EXPECT_EQ(prefs()["reid"], (Json{{"corps", c.attendu_corps}, {"visage", c.attendu_visage}}));
    }
    EXPECT_EQ(page().back(), "info Seuils de reconnaissance : corps 0.62, visage 0.40");
}

TEST_F(Identites, ModeEtRetraitDeReference) {
    IdentityActions a(*app);
    EXPECT_FALSE(a.identity_mode("Anne", "visage"));
    EXPECT_FALSE(a.identity_ref_remove("Anne", "corps", 0));
    EXPECT_TRUE(page().empty()) << "avant les modèles, rien n'est dit";

    auto galerie = charger_modeles();
    const int anne = galerie->creer_nommee(Json("Anne"));
    cv::Mat e1(1, 4, CV_32F, cv::Scalar(0.f)), e2 = e1.clone();
    e1.at<float>(0) = 1.f;
    e2.at<float>(1) = 1.f;
    galerie->ajouter_reference(anne, e1, std::string("v1"));
    galerie->ajouter_reference(anne, e2, std::string("v2"));

    struct Cas {
        std::string nom, mode;
        bool accepte;
        std::string ligne;
    };
    const std::vector<Cas> cas = {
        {"Anne", "visage", true, "info « Anne » : reconnue par le visage"},
        {" Anne ", "corps", true, "info «  Anne  » : reconnue par le corps"},
        {"Anne", "deux", true, "info « Anne » : reconnue par le visage et le corps"},
        {"anne", "deux", false, "warn Mode de reconnaissance refusé pour « anne » (deux)"},
        {"Anne", "Visage", false, "warn Mode de reconnaissance refusé pour « Anne » (Visage)"},
        {"Anne", "", false, "warn Mode de reconnaissance refusé pour « Anne » ()"},
    };
    for (const auto& c : cas) {
        std::filesystem::remove(fichier());
        EXPECT_EQ(a.identity_mode(c.nom, c.mode), c.accepte) << c.nom << c.mode;
        EXPECT_EQ(page().back(), c.ligne);
        EXPECT_EQ(std::filesystem::exists(fichier()), c.accepte) << "écrit seulement quand accepté";
    }
    EXPECT_EQ(galerie->mode_de(anne), std::optional<std::string>("deux"));

    // Out of range, another kind without references, nobody of that name: nothing said.
    const auto lignes = page().size();
    EXPECT_FALSE(a.identity_ref_remove("Anne", "corps", -1));
    EXPECT_FALSE(a.identity_ref_remove("Anne", "corps", 2));
    EXPECT_FALSE(a.identity_ref_remove("Anne", "visage", 0));
    EXPECT_FALSE(a.identity_ref_remove("Bob", "corps", 0));
    EXPECT_EQ(page().size(), lignes);
    EXPECT_TRUE(a.identity_ref_remove("Anne", "corps", 0));
    EXPECT_EQ(page().back(), "info « Anne » : une référence de corps retirée");
    const Json fiche = galerie->fiches()[0];
    EXPECT_EQ(fiche["corps"], 1);
    EXPECT_EQ(fiche["vignettes_corps"], Json::array({"v2"}));
    std::ifstream f(fichier());
    const Json ecrit = Json::parse(f);
    EXPECT_NE(ecrit.dump().find("Anne"), std::string::npos);
}

TEST_F(Identites, ListeDesPersonnes) {
    IdentityActions a(*app);
    EXPECT_EQ(a.known_identities(), Json::array());
    auto galerie = charger_modeles();
    // Two file cameras; the same person seen by both is listed with the first.
    std::vector<std::int64_t> ids;
    for (const char* nom : {"Un", "Deux"}) {
        // One clip each: the camera book knows a source once.
        const std::string clip = (dossier / (std::string(nom) + ".mp4")).string();
        ASSERT_EQ(essai::clip_mpeg4(clip, 320, 240, 3), "");
        const Json e = carnet->add(nom, Json{{"source", "file"}, {"url", clip}, {"label", nom}});
        ids.push_back(e["id"].get<std::int64_t>());
        ASSERT_TRUE(app->studio->open_camera(ids.back()));
    }
    const cv::Mat image(400, 600, CV_8UC3, cv::Scalar(0, 0, 0));
    std::vector<std::shared_ptr<vision::IdentityManager>> gestionnaires;
    for (auto id : ids) {
        gestionnaires.push_back(std::make_shared<vision::IdentityManager>(std::make_shared<Extracteur>(), galerie, 1, 0, 0.0));
        app->studio->runtime(id)->identity.store(gestionnaires.back());
    }
    // Camera Un: track 3 on one person (x 100), track 5 on another (x 200); Deux sees the first
    // person again and a third one.
    gestionnaires[0]->update((cv::Mat_<float>(2, 7) << 100, 0, 190, 100, 3, 0.9f, 0,  //
                              200, 0, 290, 100, 5, 0.9f, 0),
                             image, {}, 1000.0);
    gestionnaires[1]->update((cv::Mat_<float>(2, 7) << 100, 0, 190, 100, 8, 0.9f, 0,  //
                              300, 0, 390, 100, 9, 0.9f, 0),
                             image, {}, 1000.0);
    const int p1 = gestionnaires[0]->identity_of(3)->identity;
    const int p2 = gestionnaires[0]->identity_of(5)->identity;
    const int p3 = gestionnaires[1]->identity_of(9)->identity;
    ASSERT_EQ(gestionnaires[1]->identity_of(8)->identity, p1);
    ASSERT_NE(ids[0], ids[1]);
    galerie->assign_name(p1, Json("bob"));
    galerie->assign_name(p3, Json("émile"));
    // p2 stays anonymous; two people nobody sees.
    galerie->creer_nommee(Json("Zoé"));
    galerie->creer_nommee(Json("Alice"));

    const Json l = a.known_identities();
    std::vector<std::string> noms;
    for (const auto& f : l) noms.push_back(f["name"]);
    EXPECT_EQ(noms, (std::vector<std::string>{"Alice", "bob", "Zoé", "émile"}));
    std::vector<std::string> cles;
    for (const auto& [k, v] : l[1].items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"id", "name", "mode", "corps", "corps_jour", "visages", "vignettes_corps",
                                              "vignettes_visage", "visible", "camera_id", "par", "confiance"}));
    EXPECT_EQ(l[1]["visible"], true);
    EXPECT_EQ(l[1]["camera_id"], ids[0]);
    EXPECT_EQ(l[1]["par"], "corps");
    EXPECT_EQ(l[3]["camera_id"], ids[1]);
    EXPECT_EQ(l[0]["visible"], false);
    for (const char* m : {"camera_id", "par", "confiance"}) EXPECT_TRUE(l[0][m].is_null()) << m;

    // The designated person's name: "" while anonymous, unbound or on another camera.
    const auto nom = [&](std::optional<std::int64_t> piste, std::optional<std::int64_t> camera) {
        app->piste_designee = piste;
        app->piste_designee_camera = camera;
        return a.piste_designee_nom();
    };
    EXPECT_EQ(nom(3, ids[0]), "bob");
    EXPECT_EQ(nom(8, ids[1]), "bob");
    EXPECT_EQ(nom(5, ids[0]), "");
    EXPECT_EQ(nom(42, ids[0]), "");
    EXPECT_EQ(nom(3, ids[1]), "");
    EXPECT_EQ(nom(3, std::nullopt), "") << "la source ouverte à la main, absente";
    EXPECT_EQ(nom(std::nullopt, ids[0]), "");

    // Forgetting: by the trimmed name, the line shows it as received; nobody: silent.
    a.forget_identity("  bob ");
    EXPECT_EQ(page().back(), "info «   bob  » oubliée");
    EXPECT_EQ(nom(3, ids[0]), "");
    const auto lignes = page().size();
    a.forget_identity("bob");
    EXPECT_EQ(page().size(), lignes);
    std::ifstream f(fichier());
    EXPECT_EQ(Json::parse(f).dump().find("bob"), std::string::npos);
    EXPECT_EQ(a.known_identities().size(), 3u);
    (void)p2;
}

TEST_F(Identites, Vignettes) {
    IdentityActions a(*app);
    // Smooth, so that the JPEG error stays small.
    cv::Mat image(300, 400, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x / 2), static_cast<uchar>(y / 2), 128);
    EXPECT_EQ(a._vignette_corps(image, {10, 10, 110, 210}), std::nullopt) << "avant les modèles";
    EXPECT_EQ(IdentityActions::_vignette(nullptr), std::nullopt);
    const cv::Mat vide;
    EXPECT_EQ(IdentityActions::_vignette(&vide), std::nullopt);
    EXPECT_EQ(IdentityActions::_vignette_visage(image, cv::Mat()), std::nullopt);
    EXPECT_EQ(IdentityActions::_vignette_visage(image, cv::Mat(4, 2, CV_32F, cv::Scalar(50.f))), std::nullopt);

    charger_modeles();
    const auto corps = a._vignette_corps(image, {10, 10, 110, 210});
    ASSERT_TRUE(corps);
    EXPECT_EQ(corps->find('\n'), std::string::npos);
    const std::string jpeg = ptz::base64_decoder(*corps);
    const cv::Mat lue = cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(lue.size(), cv::Size(128, 256));
    const cv::Mat attendue = app->identity.load()->extractor->entree({10, 10, 110, 210}, image);
    EXPECT_LT(cv::norm(lue, attendue, cv::NORM_L1) / static_cast<double>(attendue.total() * 3), 3.0)
        << "l'image même que le modèle reçoit, à l'erreur JPEG près";

    const cv::Mat points = (cv::Mat_<float>(5, 2) << 150, 100, 210, 100, 180, 130, 160, 160, 200, 160);
    const auto visage = IdentityActions::_vignette_visage(image, points);
    ASSERT_TRUE(visage);
    const std::string j2 = ptz::base64_decoder(*visage);
    EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(j2.begin(), j2.end()), cv::IMREAD_COLOR).size(), cv::Size(112, 112));
}

TEST_F(Identites, ReferencesEnDirect) {
    IdentityActions a(*app);
    EXPECT_FALSE(a.identity_add_live("Anne", Json(1), Json(2)));
    EXPECT_EQ(page().back(), "warn Référence impossible : le modèle d'apparence n'est pas chargé");
    auto galerie = charger_modeles();
    const auto rt = camera("Plateau");
    const Json cam(rt->id);
    const std::string clique = "warn Référence impossible : cliquez d'abord quelqu'un sur l'image";
    const std::string partie = "warn Référence impossible : la personne cliquée n'est plus à l'image";
    struct Cas {
        Json camera, piste;
        std::string nom, ligne;
    };
    // The refusals in their order: the name is looked at last.
    const std::vector<Cas> refus = {
        {Json(), Json(7), "", clique},
        {Json(999), Json(7), "", clique},
        {cam, Json(), "", clique},
        {cam, Json(7), "", partie},  // no analysis pass yet
    };
    for (const auto& c : refus) {
        EXPECT_FALSE(a.identity_add_live(c.nom, c.camera, c.piste)) << c.camera << c.piste;
        EXPECT_EQ(page().back(), c.ligne) << c.camera << c.piste;
    }
    rt->last_tracks.store(std::make_shared<const cv::Mat>((cv::Mat_<float>(2, 7) << 10, 10, 110, 210, 3, 0.9f, 0,  //
                                                           200, 20, 300, 230, 7, 0.8f, 0)));
    EXPECT_FALSE(a.identity_add_live("Anne", cam, Json(8)));
    EXPECT_EQ(page().back(), partie);
    EXPECT_FALSE(a.identity_add_live("   ", cam, Json(7.0)));
    EXPECT_EQ(page().back(), "warn Référence impossible : il faut un nom");
    EXPECT_THROW(a.identity_add_live("Anne", Json("deux"), Json(7)), std::exception);
    EXPECT_THROW(a.identity_add_live("Anne", cam, Json("sept")), std::exception);
    EXPECT_FALSE(std::filesystem::exists(fichier()));
    EXPECT_EQ(galerie->fiches(), Json::array());

    // Face not seen: the body only, its warning first; 7.0 is track 7.
    auto n = page().size();
    EXPECT_TRUE(a.identity_add_live(" Anne ", cam, Json(7.0)));
    EXPECT_EQ(lignes_depuis(n), (std::vector<std::string>{
                                    "warn « Anne » : visage non vu à cet instant — référence de corps seulement",
                                    "info « Anne » : référence ajoutée (corps)"}));
    ASSERT_TRUE(std::filesystem::exists(fichier()));
    Json fiche = galerie->fiches()[0];
    EXPECT_EQ(fiche["corps"], 1);
    EXPECT_EQ(fiche["mode"], "deux");
    ASSERT_TRUE(fiche["vignettes_corps"][0].is_string());
    const std::string jpeg = ptz::base64_decoder(fiche["vignettes_corps"][0].get<std::string>());
    EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR).size(),
              cv::Size(128, 256));

    // The face of that very track in the latest pass, and a mode for a known name.
    rt->last_visages.store(std::make_shared<const std::map<int, std::vector<float>>>(
        std::map<int, std::vector<float>>{{7, {0.f, 1.f, 0.f, 0.f}}, {3, {1.f, 0.f, 0.f, 0.f}}}));
    rt->last_visages_points.store(std::make_shared<const std::map<int, cv::Mat>>(std::map<int, cv::Mat>{
        {7, (cv::Mat_<double>(5, 2) << 230, 60, 270, 60, 250, 80, 235, 100, 265, 100)}}));
    n = page().size();
    EXPECT_TRUE(a.identity_add_live("Anne", cam, Json(7), true, true, Json("visage")));
    EXPECT_EQ(lignes_depuis(n), (std::vector<std::string>{"info « Anne » : référence ajoutée (corps + visage)"}));
    fiche = galerie->fiches()[0];
    EXPECT_EQ(fiche["mode"], "visage");
    EXPECT_EQ(fiche["corps"], 2);
    EXPECT_EQ(fiche["visages"], 1);
    EXPECT_TRUE(fiche["vignettes_visage"][0].is_string());

    // Face only and not seen; nothing asked; an unknown mode for a new name.
    rt->last_visages.store(std::make_shared<const std::map<int, std::vector<float>>>());
    n = page().size();
    EXPECT_FALSE(a.identity_add_live("Anne", cam, Json(7), false, true));
    EXPECT_EQ(lignes_depuis(n), (std::vector<std::string>{
                                    "warn « Anne » : visage non vu à cet instant — référence de corps seulement",
                                    "warn « Anne » : aucune référence prise"}));
    EXPECT_FALSE(a.identity_add_live("Bob", cam, Json(3), false, false, Json("x")));
    EXPECT_EQ(page().back(), "warn « Bob » : aucune référence prise");
    EXPECT_EQ(galerie->mode_de(*galerie->id_for_name(Json("Bob"))), std::optional<std::string>("deux"));
    const std::string long_nom(50, 'z');
    EXPECT_TRUE(a.identity_add_live(long_nom, cam, Json(3), true, false));
    EXPECT_EQ(page().back(), "info « " + std::string(40, 'z') + " » : référence ajoutée (corps)");
}

TEST_F(Identites, NommerLaPersonneDesignee) {
    IdentityActions a(*app);
    auto galerie = charger_modeles();
    const auto rt = camera("Parvis");
    auto gestionnaire = std::make_shared<vision::IdentityManager>(std::make_shared<Extracteur>(), galerie, 1, 0, 0.0);
    rt->identity.store(gestionnaire);
    const cv::Mat pistes = (cv::Mat_<float>(1, 7) << 100, 10, 190, 200, 7, 0.9f, 0);
    rt->last_tracks.store(std::make_shared<const cv::Mat>(pistes));
    gestionnaire->update(pistes, rt->latest_image(), {}, 1000.0);
    const int id = gestionnaire->identity_of(7)->identity;
    ASSERT_EQ(galerie->name_of(id), std::nullopt);

    // Blanks: nothing, not even a line. No designation, then a track not yet bound.
    a.name_current_identity("   ");
    EXPECT_TRUE(page().empty());
    a.name_current_identity("Marie");
    EXPECT_EQ(page().back(), "error Personne à nommer : cliquez d'abord quelqu'un sur l'image");
    app->piste_designee = 9;
    app->piste_designee_camera = rt->id;
    a.name_current_identity("Marie");
    EXPECT_EQ(page().back(), "error Identité pas encore établie — laisse une seconde au ReID");
    EXPECT_FALSE(std::filesystem::exists(fichier()));

    // Named, its mode set, then its first reference taken at once.
    galerie->creer_nommee(Json("Marie"));  // the name moves from this person
    app->piste_designee = 7;
    const auto n = page().size();
    a.name_current_identity("  Marie ", Json("visage"));
    EXPECT_EQ(lignes_depuis(n), (std::vector<std::string>{
                                    "info Personne enregistrée : « Marie »",
                                    "warn « Marie » : visage non vu à cet instant — référence de corps seulement",
                                    "info « Marie » : référence ajoutée (corps)"}));
    EXPECT_EQ(galerie->name_of(id), std::optional<std::string>("Marie"));
    EXPECT_EQ(galerie->id_for_name(Json("Marie")), id);
    EXPECT_EQ(galerie->mode_de(id), std::optional<std::string>("visage"));
    EXPECT_EQ(a.piste_designee_nom(), "Marie");
    ASSERT_EQ(galerie->fiches().size(), 1u);
    EXPECT_EQ(galerie->fiches()[0]["corps"], 1);
    std::ifstream f(fichier());
    EXPECT_NE(Json::parse(f).dump().find("Marie"), std::string::npos);
}

}  // namespace
