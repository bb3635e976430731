// Grouped recoverable writes: all-or-nothing replacement, rollback, repair at start, the
// set-aside of a damaged group, the folder flushes, and hard stops of a child process.
#include "vistrel/transactions.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "pairs/enfant.hpp"
#include "tests/outils/groupe_essai.hpp"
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
        if (ev == "renomme") vus.push_back(fs::is_directory(p) ? "dossier " + p.extension().string()
                                                               : p.filename().string() + "=" + lire(p));
    });
    ecrire_transaction({});
    // The finished folder is renamed before anything in it is deleted.
    EXPECT_EQ(vus, (std::vector<std::string>{"manifest.json=[]", "termine=ok", "dossier .fini"}));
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

TEST_F(Transactions, DossierRenommeFiniNeRestaureJamais) {
    // What a stop in the middle of the final deletion leaves: a manifest, no marker, a copy gone.
    ecrire(dir / "a.json", "nouveau a");
    ecrire(dir / "b.json", "nouveau b");
    dossier_tx("camera-x.fini",
               R"([{"chemin": "a.json", "copie": "0.avant", "nouvelle": "0.apres", "existant": true}, )"
               R"({"chemin": "b.json", "copie": "1.avant", "nouvelle": "1.apres", "existant": true}])",
               false, {{"1.avant", "ancien b"}});
    recuperer_transactions();
    EXPECT_EQ(lire(dir / "a.json"), "nouveau a");
    EXPECT_EQ(lire(dir / "b.json"), "nouveau b");
    EXPECT_EQ(restes(), std::vector<std::string>{});
    EXPECT_TRUE(textes_crochet().empty());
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


// ---- faults and kills of whole processes ----

std::string outil() { return std::string(VISTREL_TEST_TOOLS_DIR) + "/transaction_enfant"; }

// The steps a child traced ("EV <n> <step> <path>" lines), in order.
std::vector<std::pair<std::string, std::string>> etapes(const std::string& erreurs) {
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream flux(erreurs);
    std::string ligne;
    while (std::getline(flux, ligne)) {
        if (ligne.rfind("EV ", 0) != 0) continue;
        std::istringstream l(ligne.substr(3));
        std::string n, etape, chemin;
        l >> n >> etape;
        std::getline(l, chemin);
        v.emplace_back(etape, chemin.empty() ? chemin : chemin.substr(1));
    }
    return v;
}

std::size_t position(const std::vector<std::pair<std::string, std::string>>& v, const std::string& etape,
                     const std::string& fin_du_chemin) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto& c = v[i].second;
        if (v[i].first == etape && c.size() >= fin_du_chemin.size() &&
            c.compare(c.size() - fin_du_chemin.size(), fin_du_chemin.size(), fin_du_chemin) == 0)
            return i;
    }
    return v.size();
}

// Makes a target impossible to replace: the immutable attribute where the file system has it,
// else a folder in its place (a rename over a folder fails as well).
class CibleBloquee {
public:
    explicit CibleBloquee(fs::path p) : p_(std::move(p)) {
        immuable_ = attribut(true);
        if (!immuable_) {
            std::ifstream f(p_, std::ios::binary);
            contenu_.assign(std::istreambuf_iterator<char>(f), {});
            fs::remove(p_);
            fs::create_directories(p_ / "bloque");
        }
    }
    ~CibleBloquee() { lever(); }
    void lever() {
        if (leve_) return;
        leve_ = true;
        if (immuable_) {
            attribut(false);
        } else {
            fs::remove_all(p_);
            std::ofstream(p_, std::ios::binary) << contenu_;
        }
    }
    bool immuable() const { return immuable_; }

private:
    bool attribut(bool poser) {
        int fd = ::open(p_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int drapeaux = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &drapeaux) == 0;
        if (ok) {
            drapeaux = poser ? (drapeaux | FS_IMMUTABLE_FL) : (drapeaux & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &drapeaux) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path p_;
    bool immuable_ = false, leve_ = false;
    std::string contenu_;
};

class TransactionsProcessus : public Transactions {
protected:
    // The kill runs do not depend on flushes reaching the device (a killed process loses
    // nothing of the page cache): a memory file system keeps hundreds of them fast.
    void en_memoire() {
        const fs::path shm = "/dev/shm";
        if (!fs::is_directory(shm) || ::access(shm.c_str(), W_OK) != 0) return;
        const fs::path d = shm / dir.filename();
        std::error_code ec;
        if (!fs::create_directories(d, ec) || ec) return;
        fs::remove_all(dir, ec);
        dir = d;
        ::setenv("VISTREL_DATA_DIR", dir.c_str(), 1);
    }
    std::string env() const { return "VISTREL_DATA_DIR=" + dir.string(); }
    // The state files (all but the transaction folders and stray temporary files), by path.
    std::map<std::string, std::string> etat() const {
        std::map<std::string, std::string> m;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path rel = it->path().lexically_relative(dir);
            if (*rel.begin() == "transactions") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && it->path().extension() != ".tmp") m[rel.generic_string()] = lire(it->path());
        }
        return m;
    }
    void depart() {
        fs::remove_all(tx());
        fs::remove_all(dir / "projects");
        ecrire(dir / "cameras.json", "ancien carnet");
        ecrire(dir / "streaming.json", "ancienne config");
    }
    // Runs the tool to its end; its standard error.
    std::string executer(std::vector<std::string> args, int code = 0) {
        args.insert(args.begin(), outil());
        ::essai::Enfant e(args, {env()});
        EXPECT_EQ(e.attendre(20), code) << e.erreurs();
        return e.erreurs();
    }
};

TEST_F(TransactionsProcessus, CibleBloqueePendantLaReparationGardeLeGroupeEntier) {
    ASSERT_TRUE(fs::exists(outil())) << "construire la cible transaction_enfant";
    depart();
    // Stopped with cameras.json and streaming.json new, the project not yet written.
    {
        ::essai::Enfant e({outil(), "cible-1"}, {env()});
        ASSERT_TRUE(e.attendre_texte("ARRET cible-1", 20)) << e.erreurs();
        e.signal(SIGKILL);
        EXPECT_EQ(e.attendre(10), 128 + SIGKILL);
    }
    CibleBloquee bloquee(dir / "streaming.json");
    std::string sortie = executer({"--reparer"});
    EXPECT_NE(sortie.find("CROCHET Écriture groupée non réparée ("), std::string::npos) << sortie;
    EXPECT_NE(sortie.find(" gardé, nouvelle tentative au prochain démarrage"), std::string::npos) << sortie;
    ASSERT_EQ(restes().size(), 1u);
    EXPECT_EQ(restes()[0].rfind("camera-", 0), 0u);
    EXPECT_EQ(restes()[0].find('.'), std::string::npos) << "ni mis de côté ni renommé fini : " << restes()[0];

    // No new group on top of it: refused before anything is touched.
    try {
        ecrire_transaction({{dir / "cameras.json", Json("autre")}});
        ADD_FAILURE() << "une écriture groupée par-dessus un groupe non réparé";
    } catch (const ErreurOS& e) {
        EXPECT_NE(std::string(e.what()).find("Écriture groupée refusée : la précédente (camera-"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(lire(dir / "cameras.json"), "ancien carnet");
    EXPECT_EQ(restes().size(), 1u);

    // The next start, with the target writable again, restores the whole group.
    bloquee.lever();
    sortie = executer({"--reparer"});
    EXPECT_EQ(sortie.find("CROCHET"), std::string::npos) << sortie;
    EXPECT_EQ(etat(), (std::map<std::string, std::string>{{"cameras.json", "ancien carnet"},
                                                          {"streaming.json", "ancienne config"}}));
    EXPECT_EQ(restes(), std::vector<std::string>{});
    ecrire_transaction({{dir / "cameras.json", Json("autre")}});
    EXPECT_EQ(lire(dir / "cameras.json"), "\"autre\"");
    EXPECT_TRUE(textes_crochet().empty());
    RecordProperty("blocage", bloquee.immuable() ? "attribut immuable" : "dossier à la place de la cible");
}

TEST_F(TransactionsProcessus, TueAChaqueEtapeDeLEcritureToutAncienOuToutNouveau) {
    en_memoire();
    depart();
    const auto ancien = etat();
    const auto toutes = etapes(executer({}));
    const auto nouveau = etat();
    ASSERT_NE(nouveau, ancien);
    const std::size_t marqueur = position(toutes, "renomme", "/termine");
    const std::size_t fini = position(toutes, "renomme", ".fini");
    ASSERT_LT(marqueur, fini);
    ASSERT_LT(fini, toutes.size());
    // The final deletion is traced file by file, the folder last.
    EXPECT_GE(toutes.size() - fini, 8u);
    EXPECT_EQ(toutes.back().first, "supprime");
    EXPECT_EQ(toutes.back().second, toutes[fini].second);
    for (std::size_t n = 0; n < toutes.size(); ++n) {
        SCOPED_TRACE("tué à l'étape " + std::to_string(n) + " : " + toutes[n].first + " " + toutes[n].second);
        depart();
        executer({"--evenement", std::to_string(n)}, 128 + SIGKILL);
        recuperer_transactions();
        EXPECT_EQ(etat(), n >= marqueur ? nouveau : ancien);
        EXPECT_EQ(restes(), std::vector<std::string>{});
    }
    EXPECT_TRUE(textes_crochet().empty());
}

TEST_F(TransactionsProcessus, TueAChaqueEtapeDeLaReparation) {
    en_memoire();
    depart();
    const auto ancien = etat();
    const auto ecriture = etapes(executer({}));
    const std::size_t cible_1 = position(ecriture, "phase", "cible-1");
    ASSERT_LT(cible_1, ecriture.size());
    auto engage = [&] {
        depart();
        executer({"--evenement", std::to_string(cible_1 + 1)}, 128 + SIGKILL);
    };
    engage();
    const auto reparation = etapes(executer({"--reparer"}));
    ASSERT_EQ(etat(), ancien);
    ASSERT_GE(reparation.size(), 6u);
    for (std::size_t n = 0; n < reparation.size(); ++n) {
        SCOPED_TRACE("réparation tuée à l'étape " + std::to_string(n));
        engage();
        executer({"--reparer", "--evenement", std::to_string(n)}, 128 + SIGKILL);
        recuperer_transactions();
        EXPECT_EQ(etat(), ancien);
        EXPECT_EQ(restes(), std::vector<std::string>{});
    }
    EXPECT_TRUE(textes_crochet().empty());
}

// Kills at random instants of grouped writes (and now and then of the repair that follows), as
// a user's machine would: never a mixed group, never a finished group lost. VISTREL_TUERIES sets
// the number of kills (tests/outils/tueries_transactions.sh runs a long series).
TEST_F(TransactionsProcessus, TueriesAuHasardJamaisDeGroupeMelangeNiPerdu) {
    en_memoire();
    const char* v = std::getenv("VISTREL_TUERIES");
    const int tueries = v && *v ? std::atoi(v) : 300;
    const unsigned graine = std::random_device{}();
    RecordProperty("graine", std::to_string(graine));
    std::mt19937 hasard(graine);
    depart();
    executer({"--generation", "0"});

    using Clock = std::chrono::steady_clock;
    // How long a write takes from the go to its end: the kills fall inside. The window then
    // follows the machine's pace: narrower after a write that finished before its kill.
    std::vector<double> durees;
    for (int i = 0; i < 5; ++i) {
        ::essai::Enfant e({outil(), "--generation", "0", "--pret"}, {env()});
        ASSERT_TRUE(e.attendre_texte("PRET\n", 20)) << e.erreurs();
        const auto t0 = Clock::now();
        e.ecrire_stdin("x");
        ASSERT_TRUE(e.attendre_texte("FINI\n", 20)) << e.erreurs();
        durees.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ASSERT_EQ(e.attendre(20), 0) << e.erreurs();
    }
    std::sort(durees.begin(), durees.end());
    double fenetre = durees[durees.size() / 2];
    auto tuer_au_hasard = [&](std::vector<std::string> args, double jusqua) {
        args.insert(args.begin(), outil());
        args.push_back("--pret");
        ::essai::Enfant e(args, {env()});
        if (!e.attendre_texte("PRET\n", 20)) return -2;
        e.ecrire_stdin("x");
        std::this_thread::sleep_for(std::chrono::duration<double>(std::uniform_real_distribution<>(0, jusqua)(hasard)));
        e.signal(SIGKILL);
        return e.attendre(20);
    };

    int anciens = 0, nouveaux = 0, finis = 0, reparations_tuees = 0;
    for (int g = 1; g <= tueries; ++g) {
        const auto avant = etat();
        auto neuf = avant;
        for (auto& [nom, valeur] : ::essai::groupe_generation(g)) neuf[nom] = ecrire_json(valeur, FormeJson::fichier);
        const int code = tuer_au_hasard({"--generation", std::to_string(g)}, fenetre);
        ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << "génération " << g << " : " << code;
        if (code == 0) ++finis;
        fenetre *= code == 0 ? 0.85 : 1.05;
        if (hasard() % 4 == 0) {
            const int r = tuer_au_hasard({"--reparer"}, fenetre / 2);
            ASSERT_TRUE(r == 0 || r == 128 + SIGKILL) << r;
            if (r != 0) ++reparations_tuees;
        }
        recuperer_transactions();
        const auto apres = etat();
        ASSERT_TRUE(apres == avant || apres == neuf) << "groupe mélangé à la génération " << g;
        ASSERT_TRUE(code != 0 || apres == neuf) << "groupe fini perdu à la génération " << g;
        ASSERT_EQ(restes(), std::vector<std::string>{}) << g;
        (apres == neuf ? nouveaux : anciens)++;
    }
    EXPECT_TRUE(textes_crochet().empty());
    std::printf("%d tueries (graine %u) : %d groupes remis à l'ancien, %d nouveaux dont %d finis avant la tuerie ; "
                "%d réparations tuées\n",
                tueries, graine, anciens, nouveaux, finis, reparations_tuees);
}

}  // namespace
}  // namespace vistrel::transactions
