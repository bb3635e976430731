// The project files a page's commands create: a flood of new names creates at most a bound's
// worth a minute, all clients together, and is refused with the wait; saving a project over its
// own file is no new file and is never refused.
#include <unistd.h>

#include <fstream>

#include "autopilot/essai_projets.hpp"
#include "commandes/essai_commandes.hpp"
#include "vistrel/commun/borne_creations.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel_main/journalisation.hpp"

namespace vistrel::autopilot {
namespace {

using namespace essai_projets;

class Creations : public Projets {
protected:
    void SetUp() override {
        Projets::SetUp();
        pont();
        app.hub_ = hub;
        app.pont = p.get();
    }
    void commande(const Json& cmd) { server::commandes::apply(app, cmd); }
    // The named project files in the folder (the working file left out).
    std::size_t fichiers() const {
        std::size_t n = 0;
        if (!fs::is_directory(projets())) return 0;
        for (const auto& e : fs::directory_iterator(projets()))
            if (e.path().extension() == ".json" && e.path().stem() != Passerelle::TRAVAIL) ++n;
        return n;
    }
    std::size_t lignes_avec(const std::string& texte) {
        std::size_t n = 0;
        for (const auto& l : nouvelles_lignes())
            if (l.find(texte) != std::string::npos) ++n;
        return n;
    }

    essai_commandes::AppEssai app;
};

const std::string TROP = "Trop de projets créés en peu de temps : réessayez dans ";

// Ten minutes of new names, created and saved in turn at twenty a second: at most the bound a
// minute, creation coming back each minute, the refusals saying the wait, and the start-up lines
// still in the engine's real log files (the file and its three turned copies) at the end.
TEST_F(Creations, AFloodOfNewNamesCreatesAtMostTheBoundAMinute) {
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    auto destination = std::make_shared<vistrel_main::DestinationFichierTournant>(logs / "vistrel.log");
    destination->seuil(journal::Niveau::DEBUG);
    journal::ajouter_destination(destination);
    const std::string demarrage = "Journal : " + (logs / "vistrel.log").string() + " " + std::to_string(::getpid());
    journal::logger("main").info("%s", demarrage);

    std::uint64_t k = 0;
    std::size_t avant = fichiers();
    bool refus_vu = false;
    for (int minute = 0; minute < 10; ++minute) {
        for (int i = 0; i < 60 * 20; ++i, ++k) {
            horloge->avancer(0.05);
            const std::string nom = "Flot " + std::to_string(k);
            commande({{"action", k % 2 == 0 ? "project_new" : "project_save"}, {"nom", nom}});
        }
        const std::size_t n = fichiers();
        EXPECT_LE(n - avant, BorneCreations::CREATIONS_MAX) << "minute " << minute;
        EXPECT_GT(n, avant) << "minute " << minute << " : la création revient";
        avant = n;
        // The page's ring holds the minute's last lines, the refusals among them.
        for (const auto& l : page())
            if (const auto at = l.find(TROP); at != std::string::npos) {
                const int s = std::stoi(l.substr(at + TROP.size()));
                EXPECT_GE(s, 1) << l;
                EXPECT_LE(s, 60) << l;
                refus_vu = true;
            }
    }
    EXPECT_TRUE(refus_vu);
    journal::retirer_destination(destination);
    destination->fermer();

    std::vector<std::string> lignes;
    for (const char* nom : {"vistrel.log.3", "vistrel.log.2", "vistrel.log.1", "vistrel.log"}) {
        std::ifstream in(logs / nom, std::ios::binary);
        for (std::string l; std::getline(in, l);) lignes.push_back(l);
    }
    ASSERT_FALSE(lignes.empty());
    EXPECT_NE(lignes.front().find(demarrage), std::string::npos) << lignes.front();
}

// With the bound reached, a new name is refused and writes nothing, while the open project saved
// over its own file a hundred times is never refused; a minute on, creating works again.
TEST_F(Creations, SavingTheOpenProjectIsNeverRefusedAndCreationComesBack) {
    for (std::size_t i = 0; i < BorneCreations::CREATIONS_MAX; ++i) {
        horloge->avancer(0.01);
        commande({{"action", "project_new"}, {"nom", "Neuf " + std::to_string(i)}});
    }
    ASSERT_EQ(fichiers(), BorneCreations::CREATIONS_MAX);
    const std::string ouvert = p->nom_projet();
    nouvelles_lignes();
    horloge->avancer(1.0);
    commande({{"action", "project_new"}, {"nom", "De trop"}});
    horloge->avancer(1.0);
    commande({{"action", "project_save"}, {"nom", "Copie de trop"}});
    // The oldest creation of the window frees its place 60 s after it was made.
    const S refus = nouvelles_lignes();
    ASSERT_EQ(refus.size(), 2u);
    EXPECT_NE(refus[0].find(TROP + "59 s"), std::string::npos) << refus[0];
    EXPECT_NE(refus[1].find(TROP + "58 s"), std::string::npos) << refus[1];
    EXPECT_EQ(fichiers(), BorneCreations::CREATIONS_MAX);
    EXPECT_FALSE(fs::exists(fichier("De trop")));
    EXPECT_FALSE(fs::exists(fichier("Copie de trop")));
    EXPECT_EQ(p->nom_projet(), ouvert);

    // Under two a second, so that each save's lines pass the bound of lines; all within the
    // minute the bound stays reached.
    for (int i = 0; i < 100; ++i) {
        horloge->avancer(0.55);
        commande({{"action", "project_save"}, {"nom", i % 10 == 0 ? std::string() : ouvert}});
        const S lignes = nouvelles_lignes();
        EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Projet « " + ouvert + " » enregistré"), lignes.end()) << i;
        for (const auto& l : lignes) EXPECT_EQ(l.find("refusée"), std::string::npos) << l;
    }
    EXPECT_EQ(fichiers(), BorneCreations::CREATIONS_MAX);
    horloge->avancer(0.5);
    commande({{"action", "project_new"}, {"nom", "Encore de trop"}});
    EXPECT_NE(nouvelles_lignes().back().find(TROP), std::string::npos);

    horloge->avancer(BorneCreations::FENETRE_S);
    commande({{"action", "project_new"}, {"nom", "Apres"}});
    EXPECT_TRUE(fs::exists(fichier("Apres")));
    EXPECT_EQ(nouvelles_lignes(), S{"Nouveau projet « Apres » — page blanche"});
}

}  // namespace
}  // namespace vistrel::autopilot
