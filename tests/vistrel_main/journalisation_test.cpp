#include "vistrel_main/journalisation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/secrets.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel_main;

namespace {

std::string lire(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

journal::Enregistrement ligne(std::string msg) { return {"main", journal::Niveau::INFO, std::move(msg), 1.7e9, {}}; }

}  // namespace

TEST(FichierTournant, RotationAvantLaLigneQuiAtteindraitLaTaille) {
    fs::path d = fs::temp_directory_path() / ("vistrel-rotation-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const fs::path f = d / "vistrel.log";
    // Each line is 64 + 1 bytes; 3 lines fit below 200 bytes, the fourth would reach it.
    const std::string msg(64 - journal::formater_ligne(ligne("")).size(), 'a');
    ASSERT_EQ(journal::formater_ligne(ligne(msg)).size(), 64u);
    {
        DestinationFichierTournant t(f, 200, 3);
        for (int i = 0; i < 3; ++i) t.emettre(ligne(msg));
        EXPECT_EQ(fs::file_size(f), 195u);
        EXPECT_FALSE(fs::exists(d / "vistrel.log.1"));
        t.emettre(ligne(msg));
        EXPECT_EQ(fs::file_size(f), 65u) << "la ligne qui atteindrait la taille ouvre le nouveau fichier";
        EXPECT_EQ(fs::file_size(d / "vistrel.log.1"), 195u);
        // Three more rotations: the oldest backup goes, vistrel.log.3 holds the former .2.
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < 3; ++i) t.emettre(ligne(r == 2 && i == 0 ? std::string(msg.size(), 'z') : msg));
        }
        EXPECT_TRUE(fs::exists(d / "vistrel.log.3"));
        EXPECT_FALSE(fs::exists(d / "vistrel.log.4"));
    }
    // Appended across runs, never emptied.
    auto avant = fs::file_size(f);
    { DestinationFichierTournant t(f, 2'000'000, 3); t.emettre(ligne("encore")); }
    EXPECT_GT(fs::file_size(f), avant);
    fs::remove_all(d);
}

TEST(JournalCrash, EnTeteParDemarrage) {
    fs::path d = fs::temp_directory_path() / ("vistrel-crash-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    EXPECT_TRUE(armer_journal_crash(d / "crash.log"));
    std::string t = lire(d / "crash.log");
    ASSERT_EQ(t.rfind("\n=== session ", 0), 0u) << t;
    EXPECT_EQ(t.size(), std::string("\n=== session 2026-01-01 00:00:00 ===\n").size());
    EXPECT_FALSE(armer_journal_crash(d / "absent" / "crash.log"));
    fs::remove_all(d);
}

extern "C" {
#include <libavformat/avformat.h>
}

TEST(JournauxBibliotheques, LesLignesDeFfmpegArriventSansIdentifiants) {
    std::vector<journal::Enregistrement> lignes;
    {
        essai::CaptureJournal c;
        brancher_journaux_bibliotheques(false);
        av_log(nullptr, AV_LOG_ERROR, "ouverture de rtsp://admin:motdepasse@127.0.0.1:1/x ");
        av_log(nullptr, AV_LOG_ERROR, "impossible\n");
        av_log(nullptr, AV_LOG_DEBUG, "trop bavard\n");
        lignes = c.lignes();
    }
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].nom, "libav");
    EXPECT_EQ(lignes[0].niveau, journal::Niveau::ERROR);
    EXPECT_EQ(lignes[0].message, "ouverture de rtsp://127.0.0.1:1/x impossible");
}

TEST(JournauxBibliotheques, LAdresseEtLaClefDUnDirectOuvertDeviennentSonNom) {
    std::vector<journal::Enregistrement> lignes;
    {
        essai::CaptureJournal c;
        brancher_journaux_bibliotheques(false);
        auto garde = proteger_secrets({{"rtmp://127.0.0.1:1/live/clef-du-direct", "custom"}, {"clef-du-direct", "custom"}});
        av_log(nullptr, AV_LOG_ERROR, "Cannot open rtmp://127.0.0.1:1/live/clef-du-direct\n");
        av_log(nullptr, AV_LOG_ERROR, "stream clef-du-direct not found\n");
        lignes = c.lignes();
    }
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0].message, "Cannot open custom");
    EXPECT_EQ(lignes[1].message, "stream custom not found");
}

// A camera named from outside ("\x1b[2J\r\nfaux", a NUL) reaches the engine log by paths that do
// not escape it themselves (the acquisition warning, the heartbeat): the log file still gets one
// line per record, with no raw control character, and its traces keep their lines.
TEST(FichierTournant, UnNomVenuDuDehorsNeForgePasDeLigne) {
    fs::path d = fs::temp_directory_path() / ("vistrel-forge-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const fs::path f = d / "vistrel.log";
    auto t = std::make_shared<DestinationFichierTournant>(f);
    journal::ajouter_destination(t);
    const std::string nom = std::string("\x1b[2J\r\nfaux\0", 11);
    journal::logger("vistrel.studio.acquisition").warning("Caméra %s injoignable : %s", nom, std::string("refus"));
    journal::logger("vistrel.pouls").info("♥ %s", "boucle 30/s · caméras " + nom + " 0/s");
    try {
        throw ErreurValeur("Caméra inconnue : " + nom);
    } catch (...) {
        journal::logger("vistrel.server.commands").exception(journal::Niveau::WARNING, std::current_exception(), "refus");
    }
    journal::retirer_destination(t);
    t->fermer();
    const std::string texte = lire(f);
    std::vector<std::string> lignes;
    std::stringstream s(texte);
    for (std::string l; std::getline(s, l);) lignes.push_back(l);
    ASSERT_EQ(lignes.size(), 4u) << texte;
    EXPECT_NE(lignes[0].find("Caméra \\x1b[2J\\r\\nfaux\\x00 injoignable : refus"), std::string::npos) << lignes[0];
    EXPECT_NE(lignes[1].find("♥ boucle 30/s · caméras \\x1b[2J\\r\\nfaux\\x00 0/s"), std::string::npos) << lignes[1];
    // An error's message ends at its NUL (what() is a C text).
    EXPECT_EQ(lignes[3], "ValueError: Caméra inconnue : \\x1b[2J\\r\\nfaux");
    for (const unsigned char c : texte) EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
    fs::remove_all(d);
}
