// Grouped recoverable writes: all-or-nothing replacement, rollback, repair at start, the
// set-aside of a damaged group, the folder flushes, and hard stops of a child process.
#include "vistrel/transactions.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>

#include "pairs/enfant.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::transactions {
namespace {

using journal::Niveau;

class Transactions : public ::essai::DossierDonnees {
protected:
    void TearDown() override {
        essai::fixer_trace(nullptr);
        DossierDonnees::TearDown();
    }
    fs::path tx() const { return dir / "transactions"; }
    std::vector<std::string> restes() const { return fs::exists(tx()) ? noms(tx()) : std::vector<std::string>{}; }
    // A finished-looking transaction folder written by hand.
    fs::path dossier_tx(const std::string& nom, const std::string& manifeste, bool termine,
                        const std::map<std::string, std::string>& fichiers = {}) {
        fs::path d = tx() / nom;
        fs::create_directories(d);
        ecrire(d / "manifest.json", manifeste);
        if (termine) ecrire(d / "termine", "ok");
        for (auto& [n, c] : fichiers) ecrire(d / n, c);
        return d;
    }
};

TEST_F(Transactions, RemplaceToutEnUneFois) {
    ecrire(dir / "cameras.json", "ancien carnet");
    ::chmod((dir / "cameras.json").c_str(), 0644);
    std::string manifeste;
    essai::fixer_trace([&](std::string_view ev, const fs::path& p) {
        if (ev == "phase" && p == "manifeste") {
            for (auto& e : fs::directory_iterator(tx()))
                manifeste = lire(e.path() / "manifest.json");
        }
    });
    ecrire_transaction({{dir / "cameras.json", Json::object({{"cameras", Json::array()}, {"next_id", 3}})},
                        {dir / "projects" / "été.json", Json::object({{"nom", "Été 😀"}})}});
    EXPECT_EQ(manifeste,
              R"([{"chemin": "cameras.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": true}, )"
              R"({"chemin": "projects/\u00e9t\u00e9.json", "copie": "1.avant", "nouvelle": "1.apres", "existant": false}])");
    EXPECT_EQ(lire(dir / "cameras.json"), "{\n  \"cameras\": [],\n  \"next_id\": 3\n}");
    EXPECT_EQ(lire(dir / "projects" / "été.json"), "{\n  \"nom\": \"Été 😀\"\n}");
    for (auto p : {dir / "cameras.json", dir / "projects" / "été.json"})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(restes(), std::vector<std::string>{});
    EXPECT_EQ(noms(dir), (std::vector<std::string>{"cameras.json", "projects", "transactions"}));
}

TEST_F(Transactions, CollectionVide) {
    std::vector<std::string> vus;
    essai::fixer_trace([&](std::string_view ev, const fs::path& p) {
        if (ev == "renomme") vus.push_back(p.filename().string() + "=" + lire(p));
    });
    ecrire_transaction({});
    EXPECT_EQ(vus, (std::vector<std::string>{"manifest.json=[]", "termine=ok"}));
    EXPECT_EQ(restes(), std::vector<std::string>{});
}

TEST_F(Transactions, EchecEnPhaseUnNeLaisseRien) {
    ecrire(dir / "cameras.json", "ancien");
    fs::path dehors = dir.parent_path() / (dir.filename().string() + "-dehors");
    fs::create_directories(dehors);
    fs::create_directory_symlink(dehors, dir / "lien");
    struct Cas {
        const char* quoi;
        Documents docs;
    };
    const std::vector<Cas> cas = {
        {"hors du dossier", {{dir / "cameras.json", Json(1)}, {dehors / "x.json", Json(1)}}},
        {"lien vers dehors", {{dir / "cameras.json", Json(1)}, {dir / "lien" / "x.json", Json(1)}}},
        {"relatif qui sort", {{dir / "cameras.json", Json(1)}, {dir / ".." / "x.json", Json(1)}}},
        {"le dossier lui-même", {{dir, Json(1)}}},
        {"valeur sans forme JSON", {{dir / "cameras.json", Json(1)}, {dir / "b.json", Json(std::string("\xff"))}}},
    };
    for (auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        EXPECT_ANY_THROW(ecrire_transaction(c.docs));
        EXPECT_EQ(lire(dir / "cameras.json"), "ancien");
        EXPECT_EQ(restes(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dehors / "x.json"));
        EXPECT_FALSE(fs::exists(dir / "b.json"));
    }
    fs::remove_all(dehors);
}

TEST_F(Transactions, EchecEnPhaseDeuxRemetTout) {
    std::vector<fs::path> cibles;
    for (int i = 0; i < 5; ++i) {
        cibles.push_back(dir / ("f" + std::to_string(i) + ".json"));
        if (i % 2 == 0) ecrire(cibles.back(), "avant " + std::to_string(i));
    }
    essai::fixer_trace([](std::string_view ev, const fs::path& p) {
        if (ev == "phase" && p == "cible-1") throw ErreurOS("disque plein", 28);
    });
    Documents docs;
    for (auto& c : cibles) docs.emplace_back(c, Json::object({{"nouveau", true}}));
    try {
        ecrire_transaction(docs);
        ADD_FAILURE();
    } catch (const ErreurOS& e) {
        EXPECT_STREQ(e.what(), "disque plein");
    }
    for (int i = 0; i < 5; ++i) {
        if (i % 2 == 0)
            EXPECT_EQ(lire(cibles[i]), "avant " + std::to_string(i));
        else
            EXPECT_FALSE(fs::exists(cibles[i]));
    }
    EXPECT_EQ(restes(), std::vector<std::string>{});
}

TEST_F(Transactions, ChaqueRenommageEstSuiviDeLaSynchroDeSonDossier) {
    ecrire(dir / "cameras.json", "ancien");
    std::vector<std::pair<std::string, fs::path>> ev;
    essai::fixer_trace([&](std::string_view e, const fs::path& p) { ev.emplace_back(std::string(e), p); });
    ecrire_transaction({{dir / "cameras.json", Json(1)}, {dir / "projects" / "p.json", Json(2)}});

    auto position = [&](const std::string& e, const std::function<bool(const fs::path&)>& test, std::size_t depuis = 0) {
        for (std::size_t i = depuis; i < ev.size(); ++i)
            if (ev[i].first == e && test(ev[i].second)) return i;
        return ev.size();
    };
    const std::size_t manifeste = position("renomme", [](const fs::path& p) { return p.filename() == "manifest.json"; });
    ASSERT_LT(manifeste, ev.size());
    const fs::path dossier = ev[manifeste].second.parent_path();
    // Every rename is immediately followed by the flush of its folder.
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].first != "renomme") continue;
        ASSERT_LT(i + 1, ev.size());
        EXPECT_EQ(ev[i + 1].first, "synchro-dossier") << ev[i].second;
        EXPECT_EQ(ev[i + 1].second, ev[i].second.parent_path());
    }
    // The manifest is durable before the first target is replaced.
    const std::size_t premiere_cible = position("renomme", [&](const fs::path& p) { return p == dir / "cameras.json"; });
    EXPECT_LT(manifeste + 1, premiere_cible);
    EXPECT_EQ(ev[manifeste + 1].second, dossier);
    // And the transaction folder is flushed again just before the marker.
    const std::size_t marqueur = position("renomme", [](const fs::path& p) { return p.filename() == "termine"; });
    ASSERT_LT(marqueur, ev.size());
    const std::size_t avant = position("phase", [](const fs::path& p) { return p == "avant-marqueur"; });
    ASSERT_GT(avant, 0u);
    EXPECT_EQ(ev[avant - 1], (std::pair<std::string, fs::path>{"synchro-dossier", dossier}));
    EXPECT_LT(avant, marqueur);
    // The new transaction folder itself is flushed into transactions/.
    EXPECT_LT(position("synchro-dossier", [&](const fs::path& p) { return p == tx(); }), manifeste);
}

TEST_F(Transactions, ReparationSelonLEtat) {
    ecrire(dir / "a.json", "nouveau a");
    ecrire(dir / "b.json", "nouveau b");
    const std::string m = R"([{"chemin": "a.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": true}, )"
                          R"({"chemin": "b.json", "copie": "1.avant", "nouvelle": "1.apres", "existant": false}])";
    dossier_tx("camera-engage", m, false, {{"0.avant", "ancien a"}});
    recuperer_transactions();
    EXPECT_EQ(lire(dir / "a.json"), "ancien a");
    EXPECT_FALSE(fs::exists(dir / "b.json"));
    EXPECT_EQ(restes(), std::vector<std::string>{});

    ecrire(dir / "a.json", "nouveau a");
    dossier_tx("camera-fini", m, true, {{"0.avant", "ancien a"}});
    fs::create_directories(tx() / "camera-prepare");
    ecrire(tx() / "camera-prepare" / "0.apres", "x");
    fs::create_directories(tx() / "autre");
    recuperer_transactions();
    EXPECT_EQ(lire(dir / "a.json"), "nouveau a");
    EXPECT_EQ(restes(), std::vector<std::string>{"autre"});
    EXPECT_TRUE(textes_crochet().empty());
}

TEST_F(Transactions, GroupeIrreparableMisDeCoteEtLaSuiteContinue) {
    ecrire(dir / "a.json", "nouveau a");
    ecrire(dir / "c.json", "nouveau c");
    dossier_tx("camera-chemin",
               R"([{"chemin": "a.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": true}, )"
               R"({"chemin": "../x.json", "copie": "1.avant", "nouvelle": "1.apres", "existant": false}])",
               false, {{"0.avant", "ancien a"}});
    dossier_tx("camera-json", "{pas du json", true);
    dossier_tx("camera-copie", R"([{"chemin": "c.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": true}])",
               false);
    dossier_tx("camera-absolu", R"([{"chemin": "/etc/x.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": false}])",
               false);
    fs::create_directories(tx() / "camera-json.corrompu");  // set aside by an earlier start
    dossier_tx("camera-bon", R"([{"chemin": "c.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": false}])",
               true);

    EXPECT_NO_THROW(recuperer_transactions());
    // The entry before the bad one is restored; nothing is written for the bad one.
    EXPECT_EQ(lire(dir / "a.json"), "ancien a");
    EXPECT_EQ(lire(dir / "c.json"), "nouveau c");
    EXPECT_EQ(restes(), (std::vector<std::string>{"camera-absolu.corrompu", "camera-chemin.corrompu",
                                                  "camera-copie.corrompu", "camera-json.corrompu",
                                                  "camera-json.corrompu.2"}));
    EXPECT_TRUE(fs::exists(tx() / "camera-json.corrompu.2" / "manifest.json"));
    auto textes = textes_crochet();
    ASSERT_EQ(textes.size(), 4u);
    int chemin_invalide = 0;
    for (auto& t : textes) {
        EXPECT_EQ(t.rfind("Écriture groupée irréparable (", 0), 0u) << t;
        EXPECT_NE(t.find(") — dossier mis de côté dans camera-"), std::string::npos) << t;
        if (t.find("Chemin de récupération invalide") != std::string::npos) ++chemin_invalide;
    }
    EXPECT_EQ(chemin_invalide, 2);
    EXPECT_EQ(journal->compter_contenant("Écriture groupée irréparable (", Niveau::ERROR), 4);

    // Set-aside folders are never taken up again, and a later grouped write goes on.
    ecrire_transaction({{dir / "a.json", Json("n")}});
    EXPECT_EQ(lire(dir / "a.json"), "\"n\"");
    EXPECT_EQ(textes_crochet().size(), 4u);
}

TEST_F(Transactions, SynchroniserRefuseUnDescripteurInvalide) {
    EXPECT_THROW(synchroniser(-1), ErreurOS);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NO_THROW(synchroniser(fd));
    ::close(fd);
}

// ---- hard stops ----

class ArretBrutal : public Transactions, public ::testing::WithParamInterface<const char*> {};

TEST_P(ArretBrutal, LaReparationLaisseToutAncienOuToutNouveau) {
    const std::string phase = GetParam();
    const std::string outil = std::string(VISTREL_TEST_TOOLS_DIR) + "/transaction_enfant";
    ASSERT_TRUE(fs::exists(outil)) << "construire la cible transaction_enfant";
    ecrire(dir / "cameras.json", "ancien carnet");
    ecrire(dir / "streaming.json", "ancienne config");
    ::essai::Enfant enfant({outil, phase}, {"VISTREL_DATA_DIR=" + dir.string()});
    ASSERT_TRUE(enfant.attendre_texte("ARRET " + phase, 20)) << enfant.erreurs();
    enfant.signal(SIGKILL);
    EXPECT_EQ(enfant.attendre(10), 128 + SIGKILL);

    recuperer_transactions();
    const std::string nouveau_carnet = "{\n  \"version\": \"nouvelle\",\n  \"cible\": \"cameras.json\"\n}";
    const bool nouveau = lire(dir / "cameras.json") == nouveau_carnet;
    if (nouveau) {
        EXPECT_EQ(lire(dir / "streaming.json"), "{\n  \"version\": \"nouvelle\",\n  \"cible\": \"streaming.json\"\n}");
        EXPECT_EQ(lire(dir / "projects" / "nouveau.json"),
                  "{\n  \"version\": \"nouvelle\",\n  \"cible\": \"projects/nouveau.json\"\n}");
    } else {
        EXPECT_EQ(lire(dir / "cameras.json"), "ancien carnet");
        EXPECT_EQ(lire(dir / "streaming.json"), "ancienne config");
        EXPECT_FALSE(fs::exists(dir / "projects" / "nouveau.json"));
    }
    // Only a stop after the marker keeps the new contents.
    EXPECT_EQ(nouveau, phase == "termine");
    EXPECT_EQ(restes(), std::vector<std::string>{});
    EXPECT_TRUE(textes_crochet().empty());
}

INSTANTIATE_TEST_SUITE_P(Phases, ArretBrutal,
                         ::testing::Values("copies", "manifeste", "cible-0", "cible-1", "cible-2", "avant-marqueur",
                                           "termine"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace vistrel::transactions
