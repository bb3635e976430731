#include "vistrel/app/confort.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/hub/hub.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> journal_page(const server::Hub& hub) {
    std::vector<std::string> v;
    for (const auto& e : hub.recent_log(50)) v.push_back(e.level + " " + e.msg);
    return v;
}

}  // namespace

TEST(Confort, UnRapportParEpisode) {
    essai::CaptureJournal capture({.noms = {"vistrel.app"}});
    auto hub = std::make_shared<server::Hub>();
    app::Confort confort(hub);
    int appels = 0;
    const std::vector<bool> echoue = {true, true, false, true};
    std::vector<int> valeurs;
    for (bool e : echoue)
        valeurs.push_back(confort(
            "pistes du programme",
            [&] {
                ++appels;
                if (e) throw ErreurValeur("piste illisible");
                return 5;
            },
            -1));
    EXPECT_EQ(appels, 4);
    EXPECT_EQ(valeurs, (std::vector<int>{-1, -1, 5, -1}));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>(2, "Télémétrie : pistes du programme indisponible")));
    EXPECT_EQ(capture.lignes()[0].niveau, journal::Niveau::ERROR);
    EXPECT_NE(capture.lignes()[0].trace.find("piste illisible"), std::string::npos);
    EXPECT_EQ(journal_page(*hub),
              (std::vector<std::string>(
                  2, "warn Télémétrie : pistes du programme indisponible (piste illisible) — le reste continue")));
    EXPECT_EQ(confort.casse(), (std::set<std::string>{"pistes du programme"}));
}

TEST(Confort, DeuxNomsDeuxRapports) {
    essai::CaptureJournal capture({.noms = {"vistrel.app"}});
    auto hub = std::make_shared<server::Hub>();
    app::Confort confort(hub);
    auto panne = [] () -> Json { throw std::runtime_error("panne"); };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(confort("ambiance sonore", panne, Json::object()), Json::object());
        EXPECT_EQ(confort("visée de la caméra réglée", panne, Json(nullptr)), Json(nullptr));
    }
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Télémétrie : ambiance sonore indisponible",
                                                            "Télémétrie : visée de la caméra réglée indisponible"}));
    EXPECT_EQ(hub->recent_log().size(), 2u);
}

TEST(Confort, IdentifiantsHorsDuJournalDePage) {
    auto hub = std::make_shared<server::Hub>();
    app::Confort confort(hub);
    confort(
        "nom de la personne désignée",
        []() -> std::string { throw ErreurConnexion("rtsp://admin:secret@10.1.2.3/flux injoignable"); }, std::string());
    const auto lignes = journal_page(*hub);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].find("secret"), std::string::npos) << lignes[0];
    EXPECT_NE(lignes[0].find("10.1.2.3"), std::string::npos) << lignes[0];
}

TEST(Confort, DemandeDeSortiePasse) {
    auto hub = std::make_shared<server::Hub>();
    app::Confort confort(hub);
    EXPECT_THROW(confort("ambiance sonore", []() -> int { throw DemandeSortie(0); }, 0), DemandeSortie);
    EXPECT_TRUE(confort.casse().empty());
    EXPECT_TRUE(hub->recent_log().empty());
}

namespace {

// A package folder "<tmp>/Fichiers" with the engine's two files and the configuration beside it.
struct Paquet {
    fs::path base = fs::temp_directory_path() / ("vistrel-peremption-" + std::to_string(::getpid()) + "-" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path racine = base / "Fichiers";
    double demarre = 1.7e9;
    HorlogeEssai horloge;
    int lectures_ui = 0;
    Paquet() {
        fs::remove_all(base);
        fs::create_directories(racine);
        for (const auto& n : app::FICHIERS_MOTEUR) ecrire(racine / n, demarre - 100.0);
        ecrire(racine / "notes.txt", demarre + 500.0);  // not engine code
    }
    ~Paquet() { fs::remove_all(base); }
    static void ecrire(const fs::path& f, double date) {
        std::ofstream(f) << "x";
        dater(f, date);
    }
    static void dater(const fs::path& f, double date) {
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(std::floor(date));
        t[0].tv_nsec = t[1].tv_nsec = static_cast<long>((date - std::floor(date)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    }
    app::Peremption peremption() {
        return app::Peremption(racine, demarre, [this] {
            ++lectures_ui;
            return 1234.5;
        }, horloge);
    }
};

}  // namespace

TEST(Peremption, RythmeDeQuinzeSecondes) {
    Paquet p;
    auto perime = p.peremption();
    EXPECT_EQ(perime.ui_date(), 0.0);
    EXPECT_FALSE(perime());  // the first call checks, whatever the clock reads
    EXPECT_EQ(perime.verifications(), 1);
    EXPECT_EQ(perime.ui_date(), 1234.5);
    Paquet::dater(p.racine / "vistrel_main.so", p.demarre + 30.0);
    p.horloge.avancer(14.9);
    EXPECT_FALSE(perime());  // the stored answer: the disk is not read
    EXPECT_EQ(perime.verifications(), 1);
    EXPECT_EQ(p.lectures_ui, 1);
    p.horloge.avancer(0.1);
    EXPECT_TRUE(perime());
    EXPECT_EQ(perime.verifications(), 2);
    EXPECT_EQ(p.lectures_ui, 2);
}

TEST(Peremption, UneSecondeDeGrace) {
    struct Cas {
        const char* fichier;  // relative to the package folder
        double apres;
        bool perime;
    };
    for (const auto& c : std::vector<Cas>{{"TessarineEngine", 0.5, false},
                                          {"TessarineEngine", 1.0, false},
                                          {"TessarineEngine", 1.5, true},
                                          {"vistrel_main.so", 1.5, true},
                                          {"../config.yaml", 1.5, true},
                                          {"../config.yaml", 0.5, false}}) {
        SCOPED_TRACE(testing::Message() << c.fichier << " +" << c.apres);
        Paquet p;
        Paquet::ecrire(p.racine / c.fichier, p.demarre + c.apres);
        auto perime = p.peremption();
        EXPECT_EQ(perime(), c.perime);
    }
}

TEST(Peremption, SansFichierDuMoteur) {
    Paquet p;
    for (const auto& n : app::FICHIERS_MOTEUR) fs::remove(p.racine / n);
    auto perime = p.peremption();
    EXPECT_FALSE(perime());
    EXPECT_EQ(perime.ui_date(), 1234.5);
}

TEST(Peremption, DossierIllisibleRetenteApresQuinzeSecondes) {
    Paquet p;
    const fs::path absent = p.base / "disparu";
    app::Peremption perime(absent, p.demarre, [] { return 99.0; }, p.horloge);
    EXPECT_FALSE(perime());
    EXPECT_EQ(perime.ui_date(), 0.0);  // no successful check yet
    fs::create_directories(absent);
    Paquet::ecrire(absent / "TessarineEngine", p.demarre + 5.0);
    p.horloge.avancer(1.0);
    EXPECT_FALSE(perime());  // not checked again at the next publication
    EXPECT_EQ(perime.verifications(), 1);
    p.horloge.avancer(14.0);
    EXPECT_TRUE(perime());
    EXPECT_EQ(perime.ui_date(), 99.0);
}
