/*
 * Checks the JSON that the detail helpers build for one camera: where the framing aims, how large
 * the followed head is, the status entries with their sentence, and the head box in another frame.
 * Most cases put a CameraVisee together by hand, so that controller, target and framing rules can
 * each be present or missing. Expected aims are read from the same rules or controller, so new
 * defaults do not break them. The last case fills a camera runtime and lets camera_visee turn it
 * into that same input.
 */
#include "vistrel/app/details.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/runtime.hpp"

using namespace vistrel;
using app::CameraVisee;

namespace {

// The body is fixed from x 400 to 600 with its feet at 1000. The head box shares the body's top,
// so tete_bas - tete_haut is the head height the cases reason with.
control::Target cible(std::int64_t id, double tete_haut, double tete_bas) {
    control::Target t;
    t.track_id = id;
    t.x1 = 400;
    t.y1 = tete_haut;
    t.x2 = 600;
    t.y2 = 1000;
    t.head = std::array<double, 4>{470, tete_haut, 530, tete_bas};
    return t;
}

// Without the curve the controller has only its default settings. The curve's second value rises
// with the first, which the comparison of a near and a far head depends on.
std::shared_ptr<control::FramingController> controleur(bool avec_courbe) {
    auto c = std::make_shared<control::FramingController>(Json::object(), Json::object());
    if (avec_courbe)
        c->poser_courbe(std::make_shared<const vision::CourbeProfondeur>(
            std::vector<vision::CourbeProfondeur::Point>{{0.05, 0.2}, {0.3, 0.6}}));
    return c;
}

// Default rules are put in here, so a case that needs them missing has to build its CameraVisee
// itself.
CameraVisee camera(std::shared_ptr<control::FramingController> ctrl, std::optional<control::Target> t,
                   int hauteur = 1080) {
    return CameraVisee{std::move(ctrl), std::move(t),
                       std::make_shared<const vision::ReglesCadrage>(vision::ReglesCadrage{}), hauteur};
}

}  // namespace

TEST(ViseeDetail, SansCameraRegleeRien) { EXPECT_TRUE(app::_visee_detail(std::nullopt).is_null()); }

TEST(ViseeDetail, SansControleurLesReglesDeCadrage) {
    const vision::Visee v = vision::visee(vision::ReglesCadrage{});
    // With no controller the target changes only the track number: its head is 80 pixels high, yet
    // taille_tete stays null.
    for (auto t : {std::optional<control::Target>(), std::optional<control::Target>(cible(4, 100, 180))}) {
        const Json d = app::_visee_detail(camera(nullptr, t));
        EXPECT_EQ(d["x"], v.target_x);
        EXPECT_EQ(d["y"], v.target_y);
        EXPECT_EQ(d["dx"], v.deadzone_x);
        EXPECT_EQ(d["dy"], v.deadzone_y);
        EXPECT_TRUE(d["taille_tete"].is_null());
        EXPECT_EQ(d["piste"], t ? Json(4) : Json(nullptr));
    }
    // Comparing the first 12 characters of the text pins target_x as the first key written.
    EXPECT_EQ(ecrire_json(app::_regle_de(camera(nullptr, std::nullopt), 1080.0), FormeJson::serree).substr(0, 12),
              R"({"target_x":)");
}

TEST(ViseeDetail, ControleurSansCourbe) {
    const vision::Visee v = vision::visee(vision::ReglesCadrage{});
    const Json d = app::_visee_detail(camera(controleur(false), cible(9, 100, 208)));
    EXPECT_EQ(d["y"], v.target_y);  // the rules' aim even while a target is followed
    // The head runs from 100 to 208, so 108 pixels of a 1080 picture give 0.1.
    EXPECT_EQ(d["taille_tete"], arrondi(108.0 / 1080.0, 4));
    EXPECT_EQ(d["piste"], 9);
}

TEST(ViseeDetail, ControleurAvecCourbe) {
    auto ctrl = controleur(true);
    // No present target: the controller's own target_y.
    const Json sans = app::_visee_detail(camera(ctrl, std::nullopt));
    EXPECT_EQ(sans["y"], ctrl->reglages().target_y);
    EXPECT_EQ(sans["x"], ctrl->reglages().target_x);
    EXPECT_TRUE(sans["piste"].is_null());
    // A target: the depth curve at the head size retained, the cross the overlay draws.
    const auto proche = cible(3, 100, 400);
    // The near head is 300/1080, about 0.28, and this one 60/1080, about 0.056: both fall between
    // the curve's end points 0.05 and 0.3, so their aims differ.
    const auto loin = cible(3, 100, 160);
    const Json a = app::_visee_detail(camera(ctrl, proche));
    EXPECT_EQ(a["y"], ctrl->_hauteur_visee(proche, 1080.0));
    EXPECT_EQ(a, app::_visee_detail(camera(ctrl, proche)));  // reading twice changes nothing
    // A fresh controller reads the far head, so nothing kept from the near one, which has the same
    // track number, can weigh on the comparison.
    const Json b = app::_visee_detail(camera(controleur(true), loin));
    EXPECT_GT(a["y"].get<double>(), b["y"].get<double>());
    EXPECT_EQ(app::_regle_de(camera(ctrl, proche), 1080.0)["target_y"], a["y"]);
}

TEST(ViseeDetail, ImageSansTailleEtTeteNulle) {
    // A source not opened yet: height 1, no failure.
    const Json d = app::_visee_detail(camera(controleur(false), cible(2, 0.1, 0.3), 0));
    // 0.3 - 0.1 is slightly under 0.2 in binary floating point; the equality holds because the
    // size is rounded.
    EXPECT_EQ(d["taille_tete"], 0.2);
    // A head of no height gives none, not 0.
    auto sans_hauteur = cible(2, 100, 100);
    sans_hauteur.head.reset();
    sans_hauteur.y2 = sans_hauteur.y1;
    const Json plat = app::_visee_detail(camera(controleur(false), sans_hauteur));
    EXPECT_TRUE(plat["taille_tete"].is_null());
}

TEST(ViseeDetail, ReglesAbsentesEchouent) {
    CameraVisee c{nullptr, std::nullopt, nullptr, 720};
    EXPECT_THROW(app::_visee_detail(c), ErreurValeur);
}

TEST(FilDetail, PastillesEtPhrase) {
    const Json d = app::_fil_detail({{{"Vu", "ok", "piste 3"}, {"Écart", "panne", "hors champ"}}, "Écart rouge."});
    EXPECT_EQ(d, lire_json(R"({"pastilles":[{"nom":"Vu","etat":"ok","texte":"piste 3"},)"
                           R"({"nom":"Écart","etat":"panne","texte":"hors champ"}],"phrase":"Écart rouge."})"));
}

TEST(HeadPayload, TeteDansLeRepere) {
    EXPECT_TRUE(app::_head_payload(nullptr, vision::Repere{}).is_null());
    const vision::Tete visage({100.0, 50.0}, 40.0, "visage");
    const Json id = app::_head_payload(&visage, vision::Repere{});
    const auto b = visage.boite();
    EXPECT_EQ(id["x1"], b[0]);
    EXPECT_EQ(id["y2"], b[3]);
    EXPECT_EQ(id["cx"], 100.0);
    EXPECT_EQ(id["source"], "visage");
    EXPECT_EQ(id["from_face"], true);
    // A crop then a letterbox: the head lands where the body box of the same person lands.
    const auto repere = vision::Repere(0.5, 10.0, 20.0);
    // Scale, then shift: the centre goes to 200 * 0.5 + 10 = 110 and 80 * 0.5 + 20 = 60.
    const vision::Tete pose({200.0, 80.0}, 30.0, "pose");
    const Json p = app::_head_payload(&pose, repere);
    const auto boite = repere.boite(pose.boite());
    EXPECT_EQ(p["x1"], boite[0]);
    EXPECT_EQ(p["y1"], boite[1]);
    EXPECT_EQ(p["cx"], 110.0);
    EXPECT_EQ(p["cy"], 60.0);
    EXPECT_EQ(p["from_face"], false);
    EXPECT_EQ(ecrire_json(p, FormeJson::serree).find(R"("source":"pose")") != std::string::npos, true);
}

TEST(Fil, PastillesDuFilDetail) {
    const studio::Pastille p{"Vu", "muet", ""};
    EXPECT_EQ(ecrire_json(p.to_dict(), FormeJson::serree), R"({"nom":"Vu","etat":"muet","texte":""})");
    const Json d = app::_fil_detail(studio::fil_du_suivi(studio::Observation{}));
    ASSERT_EQ(d["pastilles"].size(), 6u);
    EXPECT_EQ(d["pastilles"][0]["texte"], "rien à suivre");
}

TEST(ViseeDetail, DepuisLeRuntime) {
    EXPECT_FALSE(app::camera_visee(nullptr));
    auto rt = studio::CameraRuntime::creer(Json{{"id", 2}, {"name", "Nef"}}, Json::object());
    auto ctrl = controleur(true);
    rt->controller.store(ctrl);
    rt->last_target.store(std::make_shared<const control::Target>(cible(5, 100, 300)));
    rt->size.store({1920, 1080});
    const auto c = app::camera_visee(rt.get());
    ASSERT_TRUE(c);
    // This compares pointers: the result shares the runtime's controller rather than holding
    // another one.
    EXPECT_EQ(c->controller, ctrl);
    EXPECT_EQ(c->last_target->track_id, 5);
    EXPECT_EQ(c->hauteur, 1080);
    EXPECT_EQ(c->cadrage, rt->cadrage.load());
    EXPECT_EQ(app::_visee_detail(c)["piste"], 5);
}
