// The project's clip folder: handed to the library when a project opens, taken from the library
// at each save, and the operator's pick winning over a restoration still on its way. The test
// completes the library's requests itself.
#include <thread>

#include "autopilot/essai_projets.hpp"
#include "vistrel/videos/catalogue.hpp"
#include "vistrel/videos/divertissements.hpp"

namespace vistrel::autopilot {
namespace {

using namespace essai_projets;

class DossierVideos : public Projets {
protected:
    void SetUp() override {
        Projets::SetUp();
        avec_videos();
    }
    BibliothequeEssai& b() { return videos->b; }
    std::shared_ptr<Projet> avec_dossier(const std::string& nom, std::optional<std::string> dossier) {
        auto projet = m::projet({m::plan("cam:1")});
        projet->nom = nom;
        projet->dossier_videos = std::move(dossier);
        return projet;
    }
    void passe() { p->observer(horloge->maintenant(), studio.get()); }
};

TEST_F(DossierVideos, AtStartTheWorkingProjectsFolderIsRestoredThenSaved) {
    b().courant = "/srv/ancien";
    poser("_travail", *avec_dossier("Messe", "/srv/messe"));
    pont(true);
    p->restaurer_dossier_videos();
    ASSERT_EQ(b().demandes.size(), 1u);
    EXPECT_EQ(b().demandes[0].first, "/srv/messe");
    // A save while it is on its way keeps the project's folder.
    p->_sauver_travail();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/messe");
    // Completed on the library's thread: applied at the next pass, then the working file.
    std::thread([&] { b().finir(0); }).join();
    EXPECT_TRUE(p->_dossier_en_cours);
    passe();
    EXPECT_FALSE(p->_dossier_en_cours);
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/messe");
}

TEST_F(DossierVideos, NothingIsAskedWithoutALibraryOrAFolder) {
    pont(false, avec_dossier("Messe", std::nullopt));
    p->restaurer_dossier_videos();
    EXPECT_TRUE(b().demandes.empty());
    EXPECT_FALSE(p->_dossier_en_cours);
    videos->avec_bibliotheque = false;
    p->projet->dossier_videos = "/srv/messe";
    p->restaurer_dossier_videos();
    EXPECT_TRUE(b().demandes.empty());
    EXPECT_FALSE(p->_dossier_en_cours);
}

TEST_F(DossierVideos, ACompletionAfterASwitchOrAPickIsIgnored) {
    poser("Gala", *avec_dossier("Gala", "/srv/gala"));
    pont(false, avec_dossier("Messe", "/srv/messe"));
    p->restaurer_dossier_videos();
    ASSERT_TRUE(p->charger_projet("Gala"));
    ASSERT_EQ(b().demandes.size(), 2u);
    EXPECT_EQ(b().demandes[1].first, "/srv/gala");
    const auto jeton = p->_dossier_en_cours;
    // The old project's answer, success or failure, changes nothing and says nothing.
    lignes_vues = page().size();
    b().finir(0, "Arrêtez la vidéo avant de changer de dossier");
    b().finir(0);
    EXPECT_EQ(p->_dossier_en_cours, jeton);
    EXPECT_TRUE(nouvelles_lignes().empty());
    // The operator picks a folder: the pending restoration is stale.
    b().courant = "/srv/choisi";
    p->dossier_videos_choisi();
    EXPECT_FALSE(p->_dossier_en_cours);
    EXPECT_EQ(p->projet->dossier_videos, "/srv/choisi");
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/choisi");
    b().finir(1);
    EXPECT_EQ(p->projet->dossier_videos, "/srv/choisi");
    b().finir(1, "Arrêtez la vidéo avant de changer de dossier");
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(DossierVideos, ARefusalKeepsTheTokenAndTheProjectsFolder) {
    pont(false, avec_dossier("Messe", "/srv/messe"));
    b().courant = "/srv/clip-en-cours";
    p->restaurer_dossier_videos();
    b().finir(0, "Arrêtez la vidéo avant de changer de dossier");
    EXPECT_EQ(nouvelles_lignes().back(), "Dossier vidéo du projet non restauré : Arrêtez la vidéo avant de changer de dossier");
    EXPECT_TRUE(p->_dossier_en_cours);
    p->_sauver_travail();
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/messe");
    // A request that cannot be queued: said, and the new token stays.
    b().refus = "Le catalogue est occupé ; réessayez";
    p->restaurer_dossier_videos();
    EXPECT_EQ(nouvelles_lignes().back(), "Dossier vidéo du projet non restauré : Le catalogue est occupé ; réessayez");
    EXPECT_TRUE(p->_dossier_en_cours);
    p->_sauver_travail();
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/messe");
}

TEST_F(DossierVideos, ThroughTheRealCatalogueARelativeFolderIsRefused) {
    videos::OptionsCatalogue o;
    o.start = false;
    auto catalogue = std::make_shared<videos::CatalogueDossier>(o);
    catalogue->pas();
    auto bibliotheque = videos::bibliotheque_de(catalogue);
    EXPECT_TRUE(bibliotheque->charge());
    std::vector<std::exception_ptr> fins;
    bibliotheque->demander_dossier_projet("relatif", [&](std::exception_ptr e) { fins.push_back(e); });
    EXPECT_TRUE(fins.empty());
    catalogue->pas();
    ASSERT_EQ(fins.size(), 1u);
    EXPECT_EQ(message_erreur(fins[0]), "Le dossier vidéo du projet doit être un chemin absolu");
    const fs::path clips = dir / "clips";
    fs::create_directories(clips);
    bibliotheque->demander_dossier_projet(clips.string(), [&](std::exception_ptr e) { fins.push_back(e); });
    catalogue->pas();
    ASSERT_EQ(fins.size(), 2u);
    EXPECT_FALSE(fins[1]);
    EXPECT_EQ(bibliotheque->dossier(), clips.string());
}

}  // namespace
}  // namespace vistrel::autopilot
