#include "vistrel/journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/pairs/variable_environnement.hpp"

using namespace vistrel;
using journal::FilJournal;
using journal::Niveau;

namespace {

journal::Enregistrement enr(Niveau n, std::string msg, std::string nom = "pouls") {
    return {std::move(nom), n, std::move(msg), 1.7e9, {}};
}

}  // namespace

TEST(FilJournal, DeltaEtCapacite) {
    FilJournal fil;
    auto d = fil.depuis(0);
    EXPECT_TRUE(d.lignes.empty());
    EXPECT_EQ(d.dernier, 0);
    for (int i = 1; i <= 3100; ++i) fil.emettre(enr(Niveau::INFO, "ligne " + std::to_string(i)));
    d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 1500u);
    EXPECT_EQ(d.lignes.front().seq, 1601);
    EXPECT_EQ(d.lignes.back().seq, 3100);
    EXPECT_EQ(d.dernier, 3100);
    d = fil.depuis(3000);
    ASSERT_EQ(d.lignes.size(), 100u);
    EXPECT_EQ(d.lignes.front().seq, 3001);
    EXPECT_TRUE(fil.depuis(3100).lignes.empty());
    EXPECT_TRUE(fil.depuis(99999).lignes.empty());
    EXPECT_EQ(fil.depuis(99999).dernier, 3100);
    EXPECT_EQ(fil.depuis(0, 3000).lignes.front().seq, 101) << "l'anneau garde les 3000 dernières";
}

TEST(FilJournal, FormeDesLignes) {
    FilJournal fil;
    fil.emettre(enr(Niveau::WARNING, "cœur lent"));
    auto e = enr(Niveau::ERROR, "ouverture rtsp://admin:secret@10.0.0.5:554/flux?password=abc&x=1");
    e.trace = "ConnectionError: refusée";
    fil.emettre(e);
    auto d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 2u);
    EXPECT_EQ(d.lignes[0].niveau, "warning");
    EXPECT_EQ(d.lignes[0].texte, "pouls  cœur lent");
    EXPECT_DOUBLE_EQ(d.lignes[0].t, 1.7e9);
    EXPECT_EQ(d.lignes[1].texte, "pouls  ouverture rtsp://10.0.0.5:554/flux?password=***&x=1\nConnectionError: refusée");
    Json j = journal::en_json(d);
    std::vector<std::string> cles;
    for (auto& [k, v] : j.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"lignes", "dernier", "maintenant"}));
    std::vector<std::string> cles_ligne;
    for (auto& [k, v] : j["lignes"][0].items()) cles_ligne.push_back(k);
    EXPECT_EQ(cles_ligne, (std::vector<std::string>{"seq", "t", "niveau", "texte"}));
}

TEST(FilJournal, ViderGardeLaNumerotationEtLaisseLaMarque) {
    auto& fil = *journal::FIL();
    journal::ajouter_destination(journal::FIL());
    journal::logger("essai").info("avant");
    auto dernier = fil.depuis(0).dernier;
    journal::vider();
    journal::logger("essai").debug("jamais dans l'anneau");
    journal::retirer_destination(journal::FIL());
    auto d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 1u);
    EXPECT_EQ(d.lignes[0].seq, dernier + 1);
    EXPECT_EQ(d.lignes[0].texte, std::string("journal  ") + journal::MARQUE_VIDE);
    EXPECT_EQ(d.lignes[0].niveau, "info");
    EXPECT_EQ(fil.depuis(dernier).lignes.size(), 1u);
}

TEST(FilJournal, SeuilInfo) {
    FilJournal fil;
    EXPECT_EQ(fil.seuil(), Niveau::INFO);
}

// ---- the log extract

namespace {

namespace fs = std::filesystem;

class Extrait : public ::testing::Test {
protected:
    void SetUp() override {
        dossier_ = fs::temp_directory_path() / ("extrait-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dossier_);
        fs::create_directories(dossier_ / "logs");
        variable_ = std::make_unique<essai::Variable>("VISTREL_DATA_DIR", dossier_.c_str());
    }
    void TearDown() override {
        variable_.reset();
        fs::remove_all(dossier_);
    }
    void ecrire(const std::string& nom, const std::string& contenu) {
        std::ofstream(dossier_ / "logs" / nom, std::ios::binary) << contenu;
    }
    static std::string ligne_log(const std::string& nom, const std::string& message) {
        char tampon[256];
        std::snprintf(tampon, sizeof tampon, "12:00:00  INFO    %-28s %s", nom.c_str(), message.c_str());
        return tampon;
    }
    // The lines after the run's heading, up to the end or the next section.
    static std::vector<std::string> section_log(const std::string& texte) {
        auto lignes = journal::decouper_lignes(texte);
        std::vector<std::string> r;
        bool dedans = false;
        for (auto& l : lignes) {
            if (l.rfind("## vistrel.log", 0) == 0) {
                dedans = true;
                continue;
            }
            if (dedans && (l.empty() || l.rfind("## ", 0) == 0)) break;
            if (dedans) r.push_back(l);
        }
        return r;
    }
    fs::path dossier_;
    std::unique_ptr<essai::Variable> variable_;
};

std::string lignes_jointes(const std::vector<std::string>& v) {
    std::string t;
    for (auto& l : v) t += l + "\n";
    return t;
}

}  // namespace

TEST_F(Extrait, DeuxSessionsMarqueEtTitre) {
    std::vector<std::string> l = {ligne_log("main", "Journal : /x/vistrel.log"), ligne_log("essai", "ancienne"),
                                  ligne_log("main", "Journal : /x/vistrel.log"), ligne_log("essai", "nouvelle")};
    ecrire("vistrel.log", lignes_jointes(l));
    const std::string t = journal::extrait("9.9.9");
    EXPECT_EQ(section_log(t), (std::vector<std::string>{l[2], l[3]}));
    const auto lignes = journal::decouper_lignes(t);
    ASSERT_GE(lignes.size(), 5u);
    EXPECT_EQ(lignes[0].rfind("# Journal Tessarine Studio — ", 0), 0u);
    EXPECT_EQ(lignes[1], "Version 9.9.9");
    EXPECT_NE(lignes[2].find(" · C++ (g++ "), std::string::npos) << lignes[2];
    EXPECT_EQ(lignes[3], "");
    EXPECT_EQ(lignes[4], "## vistrel.log — session en cours (2 lignes)");
    EXPECT_EQ(t.back(), 'e') << "pas de saut de ligne final";

    // A clear mark after the last start; a start name glued to a word is not a start.
    l.push_back(ligne_log("journal", journal::MARQUE_VIDE));
    l.push_back(ligne_log("essai", "xmain  Journal : faux départ"));
    l.push_back(ligne_log("essai", "après"));
    ecrire("vistrel.log", lignes_jointes(l));
    EXPECT_EQ(section_log(journal::extrait("1")), (std::vector<std::string>{l[4], l[5], l[6]}));
}

TEST_F(Extrait, PoulsResumesEtLongueurBornee) {
    struct Cas {
        int coeurs;
        int autres;
        std::size_t attendues;
        std::string deuxieme;
    };
    const std::string resume6 = "… 6 lignes ♥ (pouls) plus anciennes omises, les 4 dernières sont gardées …";
    for (const Cas& c : {Cas{10, 5, 1 + 5 + 1 + 4, resume6}, Cas{4, 5, 1 + 4 + 4, ""}}) {
        std::vector<std::string> l = {ligne_log("main", "Journal : /x")};
        for (int i = 0; i < c.coeurs; ++i) {
            l.push_back(ligne_log("vistrel.pouls", "♥ boucle " + std::to_string(i)));
            if (i < c.autres) l.push_back(ligne_log("essai", "autre " + std::to_string(i)));
        }
        const auto run = journal::_session_courante(l);
        ASSERT_EQ(run.size(), c.attendues) << c.coeurs;
        if (!c.deuxieme.empty()) {
            EXPECT_EQ(run[1], c.deuxieme);
            EXPECT_EQ(run.back(), l.back()) << "les plus récents restent à leur place";
        } else {
            EXPECT_EQ(run, l);
        }
    }
    for (std::size_t n : {350u, 351u}) {
        std::vector<std::string> l = {ligne_log("main", "Journal : /x")};
        while (l.size() < n) l.push_back("ligne " + std::to_string(l.size()));
        const auto run = journal::_session_courante(l);
        if (n == 350) {
            EXPECT_EQ(run, l);
            continue;
        }
        ASSERT_EQ(run.size(), 351u);
        EXPECT_EQ(run[69], l[69]);
        EXPECT_EQ(run[70], "… 1 lignes omises (tout est dans vistrel.log) …");
        EXPECT_EQ(run[71], l[71]);
        EXPECT_EQ(run.back(), l.back());
    }
}

TEST_F(Extrait, LectureDeLaFinEtDecodage) {
    // Exactly OCTETS_MAX bytes: read whole; one more: the first (maybe cut) line is dropped.
    for (std::size_t taille : {journal::OCTETS_MAX, journal::OCTETS_MAX + 1}) {
        std::string contenu = "premiere\n";
        while (contenu.size() < taille) contenu += std::string(std::min<std::size_t>(99, taille - contenu.size() - 1), 'x') + "\n";
        ASSERT_EQ(contenu.size(), taille);
        ecrire("vistrel.log", contenu);
        const auto lignes = journal::_fin(dossier_ / "logs" / "vistrel.log", 100000);
        ASSERT_FALSE(lignes.empty());
        if (taille == journal::OCTETS_MAX) EXPECT_EQ(lignes.front(), "premiere");
        else EXPECT_NE(lignes.front().substr(0, 1), "p") << lignes.front();
    }
    // Every Unicode break, invalid bytes, no empty last line.
    ecrire("vistrel.log", "a\rb\r\nc\vd\fe\x1c" "f\x1dg\x1eh\xc2\x85i\xe2\x80\xa8j\xe2\x80\xa9k\xff\n");
    EXPECT_EQ(journal::_fin(dossier_ / "logs" / "vistrel.log", 100),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k\xef\xbf\xbd"}));
    EXPECT_EQ(journal::_fin(dossier_ / "logs" / "vistrel.log", 2), (std::vector<std::string>{"j", "k\xef\xbf\xbd"}));
    EXPECT_TRUE(journal::_fin(dossier_ / "logs" / "absent.log", 10).empty());
}

TEST_F(Extrait, FichiersAbsentsCrashEtEtat) {
    std::string t = journal::extrait("1");
    EXPECT_NE(t.find("## vistrel.log — session en cours (0 lignes)\n(vide ou illisible)"), std::string::npos) << t;
    EXPECT_EQ(t.find("## crash.log"), std::string::npos);

    ecrire("crash.log", "\n=== session 2026-01-01 10:00:00 ===\n\n=== session 2026-01-02 10:00:00 ===\n");
    EXPECT_TRUE(journal::_crash(dossier_ / "logs" / "crash.log").empty());
    EXPECT_EQ(journal::extrait("1").find("## crash.log"), std::string::npos);
    ecrire("crash.log", "\n=== session 2026-01-02 10:00:00 ===\nFatal error: Segmentation fault\n\nCurrent thread:\n");
    t = journal::extrait("1");
    EXPECT_NE(t.find("\n\n## crash.log (5 dernières lignes)\n\n=== session 2026-01-02 10:00:00 ===\nFatal error"),
              std::string::npos)
        << t;

    t = journal::extrait("1", [] { return std::string("♥ boucle\nligne deux"); });
    EXPECT_NE(t.find("\n\n## État au moment de la copie\n♥ boucle\nligne deux\n\n## vistrel.log"), std::string::npos) << t;
    t = journal::extrait("1", []() -> std::string { throw std::runtime_error("pas de studio"); });
    EXPECT_NE(t.find("\n## État au moment de la copie : illisible (pas de studio)\n\n## vistrel.log"), std::string::npos)
        << t;
}

TEST_F(Extrait, IdentifiantsEtClesDeDiffusionMasques) {
    ecrire("vistrel.log", lignes_jointes({ligne_log("main", "Journal : /x"),
                                          ligne_log("essai", "caméra rtsp://admin:motdepasse@127.0.0.1:554/flux?pwd=abc"),
                                          ligne_log("essai", "envoi vers rtmp://live.exemple/app/cle-secrete-42 prêt"),
                                          ligne_log("essai", "envoi vers RTMPS://a.exemple:443/live2/k?x=1 ok")}));
    ecrire("crash.log", "=== session x ===\nThread 1 rtsp://u:crashpw@127.0.0.1/\n");
    const std::string t =
        journal::extrait("1", [] { return std::string("sortie rtmp://b.exemple/app/etat-cle rtsp://v:etatpw@h/"); });
    for (const char* secret : {"motdepasse", "abc", "cle-secrete-42", "crashpw", "etat-cle", "etatpw", "/k?"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << "\n" << t;
    EXPECT_NE(t.find("rtsp://127.0.0.1:554/flux?pwd=***"), std::string::npos);
    EXPECT_NE(t.find("rtmp://live.exemple/app/*** prêt"), std::string::npos);
    EXPECT_NE(t.find("RTMPS://a.exemple:443/live2/***?x=1"), std::string::npos);
    EXPECT_NE(t.find("sortie rtmp://b.exemple/app/*** rtsp://h/"), std::string::npos);
}
