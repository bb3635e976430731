// Calibration profiles: user profiles over a factory table, menu rows, name rules.
#include <gtest/gtest.h>

#include "tests/vistrel/store_essai.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/profils.hpp"

namespace vistrel::store {
namespace {

const char* const USINE = "Rivuvuv D420A (usine)";

Json modeles() {
    return Json::parse(R"J({"Rivuvuv D420A (usine)": {
        "cree": "2025-01-01 10:00", "source": "atelier", "materiel": {"zoom_optique": 20},
        "tuning": {"pan_min": -170, "pan_max": 170, "tilt_min": -30, "tilt_max": 90},
        "speed_calibration": {"mesure_le": "2025-01-01 10:00", "points": [[1, 2.5]],
                              "tilt": {"points": [[1, 2]]}, "zoom": {"points": [[1, 0.1]]}}}})J");
}

Json camera() {
    return Json::parse(R"({"id": 1, "name": "Plateau",
        "fov_calibration": {"points": [[0, 60], [1, 3]], "centre": [0.5, 0.5], "horizons": [1], "tilt_zero_deg": 2},
        "speed_calibration": {"points": [[1, 3]]},
        "tuning": {"tilt_zero_deg": 3}})");
}

class Profils : public essai::DossierDonnees {
protected:
    std::unique_ptr<ProfilStore> ouvrir() { return std::make_unique<ProfilStore>(modeles(), fs::path{}, horloge); }
    HorlogeEssai horloge;
};

TEST_F(Profils, SansFichierLesProfilsUsine) {
    auto p = ouvrir();
    EXPECT_EQ(p->path, dir / "profiles.json");
    EXPECT_EQ(p->liste().dump(),
              R"J([{"nom":"Rivuvuv D420A (usine)","usine":true,"cree":"2025-01-01 10:00","source":"atelier",)J"
              R"("points_champ":0,"vitesse":true,"vitesse_zoom":true,"axe":false,"moteurs":4}])");
    EXPECT_FALSE(fs::exists(p->path));
    EXPECT_FALSE(p->supprimer(USINE));
    EXPECT_FALSE(fs::exists(p->path));
}

TEST_F(Profils, EnregistrerFiltreLesBlocsDeMontage) {
    auto p = ouvrir();
    EXPECT_EQ(*p->enregistrer("  Salle A  ", camera()), "Salle A");
    Json r = *p->get("Salle A");
    EXPECT_EQ(r["source"], "Plateau");
    EXPECT_EQ(r["fov_calibration"].dump(), R"({"points":[[0,60],[1,3]],"centre":[0.5,0.5]})");
    EXPECT_FALSE(r.contains("tuning"));  // only per-mounting keys: nothing left
    EXPECT_EQ(r["cree"], horodatage(horloge));
    Json f = Json::parse(lire(p->path));
    EXPECT_EQ(f["profils"]["Salle A"], r);
    Json ligne = p->liste()[1];
    EXPECT_EQ(ligne["nom"], "Salle A");
    EXPECT_EQ(ligne["usine"], false);
    EXPECT_EQ(ligne["points_champ"], 2);
    EXPECT_EQ(ligne["axe"], true);
    EXPECT_EQ(ligne["vitesse"], true);
    EXPECT_EQ(ligne["vitesse_zoom"], false);
    EXPECT_EQ(ligne["moteurs"], 0);

    EXPECT_FALSE(p->enregistrer("   ", camera()));
    EXPECT_EQ(*p->enregistrer(std::string(61, 'p'), Json::object()), std::string(60, 'p'));
    EXPECT_EQ(p->get(std::string(60, 'p'))->dump(), R"({"cree":")" + horodatage(horloge) + R"(","source":""})");
}

TEST_F(Profils, UnProfilUtilisateurCacheCeluiDUsine) {
    auto p = ouvrir();
    p->enregistrer(USINE, camera());
    Json l = p->liste();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["usine"], false);
    EXPECT_EQ((*p->get(USINE))["source"], "Plateau");
    EXPECT_TRUE(p->supprimer(USINE));
    EXPECT_EQ(p->liste()[0]["usine"], true);
    EXPECT_EQ((*p->get(USINE))["source"], "atelier");
}

TEST_F(Profils, RemplacementEntierEtPlaceGardee) {
    auto p = ouvrir();
    p->enregistrer("b", camera());
    p->enregistrer("a", camera());
    Json seul = Json::object({{"name", "Autre"}, {"tuning", {{"kp", 1}}}});
    p->enregistrer("b", seul);
    Json r = *p->get("b");
    EXPECT_EQ(r["source"], "Autre");
    EXPECT_FALSE(r.contains("fov_calibration"));
    Json f = Json::parse(lire(p->path));
    std::vector<std::string> ordre;
    for (auto& [k, v] : f["profils"].items()) ordre.push_back(k);
    EXPECT_EQ(ordre, (std::vector<std::string>{"b", "a"}));
    // Reloaded from the file.
    auto relu = ouvrir();
    EXPECT_EQ(*relu->get("b"), r);
}

TEST_F(Profils, TriParPointDeCode) {
    auto p = ouvrir();
    for (const char* n : {"été", "apple", "Zèbre"}) p->enregistrer(n, camera());
    std::vector<std::string> noms;
    for (auto& l : p->liste()) noms.push_back(l["nom"]);
    EXPECT_EQ(noms, (std::vector<std::string>{USINE, "Zèbre", "apple", "été"}));
}

TEST_F(Profils, CopiesIndependantes) {
    auto p = ouvrir();
    Json u = *p->get(USINE);
    u["source"] = "modifié";
    u["tuning"]["pan_min"] = 0;
    EXPECT_EQ((*p->get(USINE))["source"], "atelier");
    Json cam = camera();
    p->enregistrer("x", cam);
    cam["fov_calibration"]["points"] = 0;
    Json x = *p->get("x");
    x["fov_calibration"]["points"].push_back(1);
    EXPECT_EQ((*p->get("x"))["fov_calibration"]["points"].size(), 2u);
}

TEST_F(Profils, FichierMauvaisEtEcritureRatee) {
    ecrire(dir / "profiles.json", R"({"profils": [1]})");
    EXPECT_EQ(ouvrir()->liste().size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "profiles.json"));
    EXPECT_TRUE(textes_crochet().empty());
    ecrire(dir / "profiles.json", "{");
    EXPECT_EQ(ouvrir()->liste().size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "profiles.json.corrompu"));
    ASSERT_EQ(textes_crochet().size(), 1u);
    EXPECT_EQ(textes_crochet()[0].rfind("Profils d'étalonnage illisible (", 0), 0u);

    // A member that is not an object stays as read and is written back.
    ecrire(dir / "profiles.json", R"({"profils": {"vieux": 3}})");
    auto p = ouvrir();
    EXPECT_FALSE(p->get("vieux"));
    EXPECT_EQ(p->liste()[0]["nom"], USINE);
    EXPECT_EQ(p->liste()[1]["moteurs"], 0);

    // A failed write keeps the change in memory; the next write stores it.
    ProfilStore q(modeles(), dir / "manque" / "profiles.json", horloge);
    EXPECT_EQ(*q.enregistrer("a", camera()), "a");
    EXPECT_EQ(textes_crochet().back().rfind("Enregistrement des profils d'étalonnage impossible : ", 0), 0u);
    EXPECT_TRUE(q.supprimer("a"));
    q.enregistrer("b", camera());
    fs::create_directories(dir / "manque");
    q.enregistrer("c", camera());
    Json f = Json::parse(lire(dir / "manque" / "profiles.json"));
    EXPECT_EQ(f["profils"].size(), 2u);
}

}  // namespace
}  // namespace vistrel::store
