// The catalogue's verification over a catalogue of the test's own, on a clock moved by hand:
// the bounded launcher, the two-inventory rule, probes and their deadlines, back-off, stale
// results, refused saves, cuts, and a staged disk that blocks while the commands go on.
#include "vistrel/videos/verification.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "video/essai_video.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/videos/catalogue.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;
using essai_video::attendre_que;

namespace {

// Stands in for the real catalogue: it counts what the verification publishes and saves. A
// non-empty refus_sauvegarde makes each save throw that message before it is counted.
class Catalogue final : public CatalogueVerifie {
public:
    void _publier() override { ++publications; }
    void _sauver() override {
        if (!refus_sauvegarde.empty()) throw ErreurValeur(refus_sauvegarde);
        ++sauvegardes;
    }
    // The pointer leads into items, so use it before the array is changed again. It is null when
    // no row has that file name.
    Json* ligne(const std::string& fichier) {
        for (auto& l : items)
            if (l["fichier"] == fichier) return &l;
        return nullptr;
    }
    // Like id() below, this dereferences the row without a check, so the file must already have
    // one.
    std::string statut(const std::string& fichier) { return (*ligne(fichier))["statut"].get<std::string>(); }
    std::string id(const std::string& fichier) { return (*ligne(fichier))["id"].get<std::string>(); }
    int publications = 0;
    int sauvegardes = 0;
    std::string refus_sauvegarde;
};

// The clock stands still until a test adds to t, which makes the deadlines exact. The returned
// function keeps a pointer to this object, which must therefore outlive the verification using it.
struct Temps {
    double t = 1000.0;
    HorlogeS horloge() {
        return [this] { return t; };
    }
};

// Threads that wait until the test lets them go; counted as they start.
struct Barriere {
    Evenement ouverte;
    std::atomic<int> entres{0};
    void passer() {
        // Counted before the wait, so a test can tell that a thread is held here before it changes
        // anything else.
        ++entres;
        ouverte.wait();
    }
};

std::string ecrire(const fs::path& p, const std::string& contenu = "x") {
    std::ofstream(p, std::ios::binary) << contenu;
    return p.filename().string();
}

// Joins the verification to the staged catalogue, a hand-moved clock and a false probe. Tests
// drive it by calling scan() and avancer() themselves; in asynchronous mode they wait for the
// workers between the two calls, as a finished worker alone changes no row.
class Verif : public essai_video::Essai {
protected:
    void SetUp() override {
        Essai::SetUp();
        c.fixer_dossier(dossier_.string());
        // The order matters: the call is counted, then held at the barrier, then fails or answers.
        // A blocked probe is thus already in the count, and it reads the failure text and the
        // duration after its release.
        c.sonde = [this](const fs::path&, double) {
            ++sondes;
            if (bloquer_sondes) barriere_sondes.passer();
            if (!echec_sonde.empty()) throw ErreurValeur(echec_sonde);
            return std::pair<double, cv::Mat>(duree, cv::Mat(36, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
        };
        c.apercu = [this](const cv::Mat&) {
            ++apercus;
            return std::string(64, 'a');
        };
    }
    void TearDown() override {
        // Both barriers open first, or the held threads would never finish. The threads are
        // detached and use members of this fixture, so the workers are waited for before anything
        // is destroyed.
        barriere_sondes.ouverte.set();
        barriere_disque.ouverte.set();
        if (v) {
            attendre_que([&] { return v->disque().en_vol() == 0 && v->codecs().en_vol() == 0; });
        }
        Essai::TearDown();
    }
    // With asynchrone false the work is done inside the call that asks for it. Otherwise the
    // launcher notes each thread's name, which lets a test count the threads started for each
    // purpose.
    void construire(bool asynchrone, Inventorieur inv = inventaire_dossier) {
        v = std::make_unique<VerificationCatalogue>(c, temps.horloge(), asynchrone, std::move(inv),
                                                    [this](const std::string& nom, std::function<void()> corps) {
                                                        noms_fils.push_back(nom);
                                                        std::thread(std::move(corps)).detach();
                                                    });
    }
    // Two inventories: every file present is stable and probed (inline).
    void deux_inventaires() {
        v->scan();
        v->scan();
    }

    Catalogue c;
    Temps temps;
    std::unique_ptr<VerificationCatalogue> v;
    std::vector<std::string> noms_fils;
    std::atomic<int> sondes{0}, apercus{0};
    std::atomic<bool> bloquer_sondes{false};
    // This text and duree are not atomic although probes may read them on another thread: change
    // them while no probe is running.
    std::string echec_sonde;
    double duree = 10.0;
    Barriere barriere_sondes, barriere_disque;
};

TEST(ExecutantBorne, LimiteFermetureEtEnLigne) {
    Barriere b;
    std::atomic<int> fils{0};
    ExecutantBorne e(2, "essai", true, [&](const std::string&, std::function<void()> corps) {
        ++fils;
        std::thread(std::move(corps)).detach();
    });
    auto f1 = e.soumettre<int>([&] {
        b.passer();
        return 1;
    });
    auto f2 = e.soumettre<int>([&] {
        b.passer();
        return 2;
    });
    ASSERT_TRUE(f1 && f2);
    // With both places taken the call returns nothing instead of queueing, and the count below
    // shows that no thread was started for it.
    EXPECT_FALSE(e.soumettre<int>([] { return 3; }));
    EXPECT_EQ(fils.load(), 2);
    b.ouverte.set();
    EXPECT_EQ(f1->resultat(), 1);
    EXPECT_EQ(f2->resultat(), 2);
    // Having the results is not taken as proof that the places are free, so the count is waited
    // for separately before the next submission.
    ASSERT_TRUE(attendre_que([&] { return e.en_vol() == 0; }));
    auto f3 = e.soumettre<int>([] { return 3; });
    ASSERT_TRUE(f3);
    EXPECT_EQ(f3->resultat(), 3);
    e.fermer();
    ASSERT_TRUE(attendre_que([&] { return e.en_vol() == 0; }));
    // The places are free here, so the refusal comes from the closing and not from the limit.
    EXPECT_FALSE(e.soumettre<int>([] { return 4; }));

    ExecutantBorne en_ligne(1, "essai", false);
    // Run inline, the task is over when soumettre returns. Its exception is kept in the future and
    // thrown by resultat(), not by the submission.
    auto f = en_ligne.soumettre<int>([]() -> int { throw ErreurValeur("raté"); });
    ASSERT_TRUE(f && f->fait());
    EXPECT_EQ(en_ligne.en_vol(), 0);
    EXPECT_THROW(f->resultat(), ErreurValeur);
    // A limit of zero refuses work even in inline mode.
    EXPECT_FALSE(ExecutantBorne(0, "essai", false).soumettre<int>([] { return 1; }));
}

// A thread that cannot be made gives its place back and fails its future with the error.
TEST(ExecutantBorne, FilImpossibleRendSaPlace) {
    bool refuser = true;
    // The limit is 1 on purpose: had the failed launch kept its place, the second submission would
    // be refused.
    ExecutantBorne e(1, "essai", true, [&](const std::string&, std::function<void()> corps) {
        if (refuser) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(corps)).detach();
    });
    EXPECT_THROW(e.soumettre<int>([] { return 1; }), std::system_error);
    EXPECT_EQ(e.en_vol(), 0);
    refuser = false;
    auto f = e.soumettre<int>([] { return 7; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->resultat(), 7);
}

// Follows one file through its whole life: seen, stable, verified, changed, then gone.
TEST_F(Verif, DeuxInventairesPuisSonde) {
    construire(false);
    ecrire(dossier_ / "clip.mp4");
    v->scan();
    ASSERT_EQ(c.items.size(), 1u);
    const Json& l = c.items[0];
    EXPECT_EQ(l["statut"], "Copie / vérification en cours");
    EXPECT_EQ(l["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(l["name"], "clip");
    EXPECT_EQ(l["enabled"], false);
    EXPECT_TRUE(l["fin"].is_null());
    EXPECT_EQ(c.sauvegardes, 1);
    EXPECT_EQ(c.publications, 1);
    // One sighting is not enough, as the file may still be being copied: the row exists and is
    // saved, but nothing has been probed.
    EXPECT_TRUE(v->stables().empty());
    EXPECT_EQ(sondes.load(), 0);

    // The same signature is seen a second time, so the file becomes stable, and the inline probe
    // finishes within this very scan.
    v->scan();
    EXPECT_EQ(v->stables().count(c.id("clip.mp4")), 1u);
    EXPECT_EQ(c.statut("clip.mp4"), "Disponible");
    EXPECT_EQ(c.items[0]["duree"], 10.0);
    EXPECT_EQ(c.items[0]["apercu"], std::string(64, 'a'));
    EXPECT_EQ(c.items[0]["signature"], signature_json(signature(dossier_ / "clip.mp4")));
    // A verified, unchanged file is left alone.
    const Json avant = c.items;
    v->scan();
    EXPECT_EQ(c.items, avant);
    EXPECT_EQ(sondes.load(), 1);

    // A file that changes starts again; one that goes is marked and kept.
    ecrire(dossier_ / "clip.mp4", "plus long");
    // The content goes from 1 byte to 9, so the signature differs even if both writes fall on the
    // same modification time.
    v->scan();
    EXPECT_EQ(c.statut("clip.mp4"), "Copie / vérification en cours");
    EXPECT_FALSE(c.items[0]["disponible"].get<bool>());
    fs::remove(dossier_ / "clip.mp4");
    // Marking a file as gone changes the row's status without a save, so the count must stay as it
    // is here.
    const int sauvees = c.sauvegardes;
    v->scan();
    EXPECT_EQ(c.statut("clip.mp4"), "Fichier supprimé ou déplacé");
    EXPECT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.sauvegardes, sauvees);
    // The observation is dropped with the file, while the row itself is kept.
    EXPECT_FALSE(c._observations.count("clip.mp4"));
}

TEST_F(Verif, NouvellesLignesEnOrdreReplie) {
    // Staged names that differ by case alone could not live side by side on some disks, so the
    // inventory is made up here. The row already present keeps its place; the new ones follow it
    // in sorted order, with A.mp4 before a.mp4.
    std::vector<Inventaire> scenario = {{{"b.mp4", {1, 1}}, {"A.mp4", {1, 2}}, {"A.mov", {1, 3}}, {"a.mp4", {1, 4}}}};
    construire(false, [&](const fs::path&) { return scenario.front(); });
    c.items.push_back(Json{{"id", std::string(32, 'f')}, {"fichier", "z.mp4"}, {"signature", nullptr}});
    v->scan();
    std::vector<std::string> ordre;
    for (auto& l : c.items) ordre.push_back(l["fichier"]);
    EXPECT_EQ(ordre, (std::vector<std::string>{"z.mp4", "A.mov", "A.mp4", "a.mp4", "b.mp4"}));
    EXPECT_EQ(c.statut("z.mp4"), "Fichier supprimé ou déplacé");
}

// Two probes at most run together, so the third stable file has to wait its turn with a status of
// its own.
TEST_F(Verif, TroisCandidatsDeuxOuvriers) {
    construire(true);
    bloquer_sondes = true;
    for (auto n : {"a.mp4", "b.mp4", "c.mp4"}) ecrire(dossier_ / n);
    v->scan();
    // The inventory ends on its own thread; its result reaches the rows when avancer() runs on the
    // test's thread.
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    v->avancer();
    v->scan();
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    v->avancer();
    EXPECT_EQ(c.statut("a.mp4"), "Vérification en cours");
    EXPECT_EQ(c.statut("b.mp4"), "Vérification en cours");
    EXPECT_EQ(c.statut("c.mp4"), "Vérification en attente — autres fichiers encore en analyse");
    // Both workers hold their probe before they are let go; on a loaded machine a worker's thread
    // may start only after the third probe has run in the other's place.
    ASSERT_TRUE(attendre_que([&] { return barriere_sondes.entres.load() == 2; }));
    barriere_sondes.ouverte.set();
    // avancer() is called in the loop because it both takes finished results and starts the probe
    // of c.mp4 once a place is free.
    ASSERT_TRUE(attendre_que([&] {
        v->avancer();
        return c.statut("a.mp4") == "Disponible" && c.statut("b.mp4") == "Disponible" &&
               c.statut("c.mp4") == "Disponible";
    }));
    EXPECT_EQ(sondes.load(), 3);
}

// A disk that stops answering: one inventory and two probes at most, the commands untouched.
TEST_F(Verif, DisqueBloque) {
    std::atomic<bool> bloquer{false};
    construire(true, [&](const fs::path& d) {
        // The flag is read at each inventory, so the first two go through and the later one is
        // held.
        if (bloquer) barriere_disque.passer();
        return inventaire_dossier(d);
    });
    for (auto n : {"a.mp4", "b.mp4", "c.mp4"}) ecrire(dossier_ / n);
    bloquer_sondes = true;
    // The first pass sees the files and the second finds them stable, which starts two probes that
    // stay blocked.
    for (int i = 0; i < 2; ++i) {
        v->scan();
        ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
        v->avancer();
    }
    bloquer = true;
    ASSERT_TRUE(attendre_que([&] { return barriere_sondes.entres.load() == 2; }));
    v->scan();
    ASSERT_TRUE(attendre_que([&] { return barriere_disque.entres.load() == 1; }));
    // This single jump takes the inventory and both probes to their deadline. The loop then adds 5
    // s, too little to reach the 30 s retry.
    temps.t += VerificationCatalogue::DELAI_S;
    for (int i = 0; i < 5; ++i) {
        v->scan();
        v->avancer();
        temps.t += 1.0;
    }
    EXPECT_EQ(c.erreur, "Vérification du dossier encore occupée ; les commandes restent disponibles");
    // Five more scans have entered neither the disk nor the probe again: work past its deadline
    // still holds its place while its thread is blocked.
    EXPECT_EQ(barriere_disque.entres.load(), 1);
    EXPECT_EQ(barriere_sondes.entres.load(), 2);
    EXPECT_LE(v->codecs().en_vol(), 2);
    EXPECT_EQ(v->disque().en_vol(), 1);
    int inventaires = 0, verifications = 0;
    // The conditional picks which of the two counters is incremented.
    for (auto& n : noms_fils) (n == "videos-inventaire" ? inventaires : verifications)++;
    EXPECT_EQ(inventaires, 3);  // two that answered, one blocked
    EXPECT_EQ(verifications, 2);
    // The probes that overran their deadline.
    EXPECT_EQ(c.statut("a.mp4"), "Non disponible : Analyse trop longue — nouvel essai dans 30 s");
    EXPECT_EQ(c.statut("b.mp4"), "Non disponible : Analyse trop longue — nouvel essai dans 30 s");

    // Once the disk answers again, the next inventory is taken.
    bloquer = false;
    barriere_disque.ouverte.set();
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    v->scan();
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    v->avancer();
    EXPECT_EQ(c.erreur, "");
}

TEST_F(Verif, InventaireEnRetard) {
    construire(true, [&](const fs::path& d) {
        barriere_disque.passer();
        return inventaire_dossier(d);
    });
    v->scan();
    EXPECT_TRUE(v->inventaire_en_vol());
    // Tries both sides of the 12 s deadline: at 11.5 s the inventory is still awaited, at 12 s
    // exactly it is given up.
    temps.t += 11.5;
    v->avancer();
    EXPECT_TRUE(v->inventaire_en_vol());
    temps.t += 0.5;
    v->avancer();
    EXPECT_FALSE(v->inventaire_en_vol());
    EXPECT_EQ(c.erreur, "Dossier inaccessible — catalogue conservé : Le dossier ne répond pas dans le délai prévu");
    // Dropped without a word when the folder changed meanwhile.
    barriere_disque.ouverte.set();
    // The abandoned inventory still occupies the disk worker, so its thread has to finish before
    // another can start.
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    // Emptied so that the check at the end shows whether the outdated inventory wrote anything.
    c.erreur.clear();
    barriere_disque.ouverte.clear();
    ecrire(dossier_ / "clip.mp4");
    v->scan();
    // The folder changes while the inventory of the old one is held, so its answer, with clip.mp4
    // in it, belongs to a folder no longer in use.
    c.fixer_dossier((dossier_ / "autre").string());
    barriere_disque.ouverte.set();
    ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
    v->avancer();
    EXPECT_EQ(c.erreur, "");
    EXPECT_TRUE(c.items.empty());
}

// The deadline holds even when the result is already there: accepted at 11.999 s, not at 12.
TEST_F(Verif, AnalyseTropLongueResultatPresent) {
    for (double retard : {11.999, 12.0}) {
        // Each pass starts afresh with a closed barrier, no rows, no observations and a new
        // verification. The clock alone runs on, which does no harm as the delays are relative.
        barriere_sondes.ouverte.clear();
        bloquer_sondes = true;
        c.items = Json::array();
        c._observations.clear();
        construire(true);
        ecrire(dossier_ / "clip.mp4");
        for (int i = 0; i < 2; ++i) {
            v->scan();
            ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
            v->avancer();
        }
        ASSERT_EQ(c.statut("clip.mp4"), "Vérification en cours");
        barriere_sondes.ouverte.set();
        // The result is ready before the clock moves. It is only looked at by avancer(), so the
        // time of that call decides.
        ASSERT_TRUE(attendre_que([&] { return v->codecs().en_vol() == 0; }));
        temps.t += retard;
        v->avancer();
        EXPECT_EQ(c.statut("clip.mp4"), retard < 12.0 ? std::string("Disponible")
                                                      : "Non disponible : Analyse trop longue — nouvel essai dans 30 s")
            << retard;
    }
}

// The delay doubles from 30 s and is capped: 30, 60, 120, 240, then 300 where doubling would give
// 480.
TEST_F(Verif, RepliExponentiel) {
    construire(false);
    echec_sonde = "Aucune image lisible au début";
    ecrire(dossier_ / "clip.mp4");
    deux_inventaires();
    std::vector<std::string> delais;
    for (int i = 0; i < 7; ++i) {
        const std::string s = c.statut("clip.mp4");
        // Keeps what follows the last "dans ", whose length is 5, for example "30 s".
        delais.push_back(s.substr(s.rfind("dans ") + 5));
        ASSERT_EQ(s.rfind("Non disponible : Aucune image lisible au début — nouvel essai dans ", 0), 0u) << s;
        // Nothing before its time, then one new attempt.
        const int avant = sondes.load();
        // The clock has not moved since the failure, so this call must not probe.
        v->avancer();
        EXPECT_EQ(sondes.load(), avant);
        // One second more than the longest delay, so the next attempt is due whatever the current
        // step.
        temps.t += 301.0;
        v->avancer();
        EXPECT_EQ(sondes.load(), avant + 1);
    }
    EXPECT_EQ(delais, (std::vector<std::string>{"30 s", "60 s", "120 s", "240 s", "300 s", "300 s", "300 s"}));
    // A forced scan forgets the failures.
    v->scan(true);
    EXPECT_EQ(c.statut("clip.mp4"), "Non disponible : Aucune image lisible au début — nouvel essai dans 30 s");
}

TEST_F(Verif, ResultatPerimeIgnore) {
    construire(true);
    bloquer_sondes = true;
    ecrire(dossier_ / "clip.mp4");
    for (int i = 0; i < 2; ++i) {
        v->scan();
        ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
        v->avancer();
    }
    // The probe must have started under the old cut before debut is changed, or there would be no
    // outdated result to ignore.
    ASSERT_TRUE(attendre_que([&] { return barriere_sondes.entres.load() == 1; }));
    (*c.ligne("clip.mp4"))["debut"] = 1.0;
    barriere_sondes.ouverte.set();
    ASSERT_TRUE(attendre_que([&] { return v->codecs().en_vol() == 0; }));
    v->avancer();
    // Nothing recorded: the row is probed again at once under its new cut.
    EXPECT_EQ(c.statut("clip.mp4"), "Vérification en cours");
    ASSERT_TRUE(attendre_que([&] {
        v->avancer();
        return c.statut("clip.mp4") == "Disponible";
    }));
    // One probe for the outdated cut and one for the new cut.
    EXPECT_EQ(sondes.load(), 2);
}

TEST_F(Verif, SauvegardeRefuseeRestaureLaLigne) {
    construire(false);
    ecrire(dossier_ / "clip.mp4");
    v->scan();
    // The first save has passed; the one refused is the save of the probe's result in the next
    // scan.
    c.refus_sauvegarde = "Les réglages vidéos n'ont pas pu être enregistrés";
    v->scan();
    const Json& l = *c.ligne("clip.mp4");
    EXPECT_EQ(l["statut"], "Non disponible : Les réglages vidéos n'ont pas pu être enregistrés — nouvel essai dans 30 s");
    // The probe did succeed, but its values are taken back with the refused save, so the row does
    // not show what was never stored. The refusal is then handled like a failed probe, with a
    // delay before the next attempt.
    EXPECT_TRUE(l["duree"].is_null());
    EXPECT_TRUE(l["signature"].is_null());
    EXPECT_EQ(l["apercu"], "");
    // An inventory adding a row under a refused save keeps it and shows the message.
    ecrire(dossier_ / "neuf.mp4");
    v->scan();
    // A row added by an inventory is not rolled back, unlike the probe's values above.
    EXPECT_NE(c.ligne("neuf.mp4"), nullptr);
    EXPECT_EQ(c.erreur, "Les réglages vidéos n'ont pas pu être enregistrés");
}

TEST_F(Verif, SondeDuFichier) {
    ecrire(dossier_ / "clip.mp4");
    const Signature sig = signature(dossier_ / "clip.mp4");
    // The key names the folder, the file, its expected signature and the cut's start and end; an
    // empty end means no end was set.
    Cle k{dossier_.string(), "clip.mp4", sig, 0.0, std::nullopt};
    EXPECT_EQ(VerificationCatalogue::_sonder(k, c.sonde, c.apercu).duree, 10.0);
    struct Cas {
        Cle cle;
        std::optional<std::pair<double, double>> decoupe;
        std::string erreur;
    };
    // The false probe answers 10 s. An end held in the key has a small margin, 10.01 passing and
    // 10.03 not, while a newly requested cut has none: 10.001 is refused. A signature that differs
    // or is missing counts as a changed file.
    const std::vector<Cas> cas = {
        {{dossier_.string(), "clip.mp4", Signature{sig[0] + 1, sig[1]}, 0.0, {}}, {},
         "Le fichier a changé ; nouvelle vérification nécessaire"},
        {{dossier_.string(), "clip.mp4", std::nullopt, 0.0, {}}, {}, "Le fichier a changé ; nouvelle vérification nécessaire"},
        {{dossier_.string(), "clip.mp4", sig, 0.0, 10.01}, {}, ""},
        {{dossier_.string(), "clip.mp4", sig, 0.0, 10.03}, {}, "Découpe incompatible avec le fichier — réglez le début et la fin"},
        {{dossier_.string(), "clip.mp4", sig, 0.0, {}}, std::pair{0.0, 10.001},
         "Découpe incompatible avec le fichier — réglez le début et la fin"},
        {{dossier_.string(), "clip.mp4", sig, 0.0, {}}, std::pair{0.0, 10.0}, ""},
        {{dossier_.string(), "autre.mp4", sig, 0.0, {}}, {}, "Fichier absent ou chemin non autorisé"},
    };
    for (const auto& x : cas) {
        std::string erreur;
        try {
            VerificationCatalogue::_sonder(x.cle, c.sonde, c.apercu, x.decoupe);
        } catch (const std::exception& e) {
            erreur = e.what();
        }
        EXPECT_EQ(erreur, x.erreur);
    }
    // The count shows that a file whose content is not on the disk is refused without a preview
    // being made.
    const int avant = apercus.load();
    EXPECT_THROW(VerificationCatalogue::_sonder(k, c.sonde, c.apercu, std::nullopt,
                                                [](const fs::path&) { return std::optional<std::uint32_t>(SF_DATALESS); }),
                 ErreurValeur);
    EXPECT_EQ(apercus.load(), avant);
}

// Starts from a clip already verified at 10 s, so a test deals with the cut alone.
class Decoupes : public Verif {
protected:
    void preparer(bool asynchrone) {
        construire(asynchrone);
        ecrire(dossier_ / "clip.mp4");
        if (asynchrone) {
            for (int i = 0; i < 2; ++i) {
                v->scan();
                ASSERT_TRUE(attendre_que([&] { return v->disque().en_vol() == 0; }));
                v->avancer();
            }
            // The probe ends on another thread, so avancer() is repeated until its result has been
            // taken.
            ASSERT_TRUE(attendre_que([&] {
                v->avancer();
                return c.statut("clip.mp4") == "Disponible";
            }));
        } else {
            deux_inventaires();
        }
        id = c.id("clip.mp4");
    }
    // Gives the refusal message, or an empty string when the cut is accepted. A pending answer
    // also gives an empty string and is dropped.
    std::string refus(const Json& args) {
        try {
            v->decouper(args);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    std::string id;
};

TEST_F(Decoupes, ValidationEnLigne) {
    preparer(false);
    std::vector<std::optional<std::string>> invalides;
    c.installer_invalidate([&](const std::optional<std::string>& i) { invalides.push_back(i); });
    const std::string invalide = "Découpe invalide : début < fin, dans la durée du fichier";
    struct Cas {
        Json args;
        std::string erreur;
    };
    // The checks go in order: the clip, the presence of the numbers, their conversion, then their
    // values. In doubles 0.3 - 0.2 falls just under 0.1 and is refused, whereas 0 to 0.1 is
    // accepted further down. The texts "nan" and "inf" do convert, and are stopped by the value
    // check.
    const std::vector<Cas> cas = {
        {{{"id", "inconnu"}}, "Vidéo introuvable"},
        {{{"id", id}, {"fin", 1}}, "'debut'"},
        {{{"id", id}, {"debut", "x"}, {"fin", 1}}, "impossible de convertir en nombre : 'x'"},
        {{{"id", id}, {"debut", 0.2}, {"fin", 0.3}}, invalide},
        {{{"id", id}, {"debut", -1}, {"fin", 3}}, invalide},
        {{{"id", id}, {"debut", 2}, {"fin", 2}}, invalide},
        {{{"id", id}, {"debut", "nan"}, {"fin", 3}}, invalide},
        {{{"id", id}, {"debut", 0}, {"fin", "inf"}}, invalide},
        {{{"id", id}, {"debut", 1}, {"fin", 10.5}}, "Découpe incompatible avec le fichier — réglez le début et la fin"},
    };
    for (const auto& x : cas) EXPECT_EQ(refus(x.args), x.erreur) << x.args.dump();
    // A refused cut leaves neither a mark on the clip nor a change to its row.
    EXPECT_TRUE(c.marques().empty());
    EXPECT_EQ((*c.ligne("clip.mp4"))["debut"], 0.0);
    // Accepted: answered at once when the workers run inline.
    auto r = v->decouper(Json{{"id", id}, {"debut", 0}, {"fin", 0.1}});
    ASSERT_TRUE(std::holds_alternative<Json>(r));
    EXPECT_EQ(std::get<Json>(r), (Json{{"ok", true}}));
    EXPECT_EQ((*c.ligne("clip.mp4"))["fin"], 0.1);
    EXPECT_EQ(c.statut("clip.mp4"), "Disponible");
    EXPECT_TRUE(c.marques().empty());
    EXPECT_EQ(invalides.size(), 2u);  // the refused cut past the end, then this one
    // Numbers come before the reservation.
    c.reserver(id);
    EXPECT_EQ(refus(Json{{"id", id}, {"debut", 0.2}, {"fin", 0.3}}), invalide);
    EXPECT_EQ(refus(Json{{"id", id}, {"debut", 0}, {"fin", 1}}), "Arrêtez la lecture ou attendez la modification en cours");
}

TEST_F(Decoupes, EnAttenteAnnuleeEtOccupee) {
    preparer(true);
    // Blocked after the preparation, which needs a probe of its own to finish.
    bloquer_sondes = true;
    auto r = v->decouper(Json{{"id", id}, {"debut", 1}, {"fin", 2}});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Achevement>>(r));
    auto reponse = std::get<std::shared_ptr<Achevement>>(r);
    EXPECT_FALSE(reponse->fini());
    // The pending cut holds one mark on the clip, and that mark turns away both a reservation and
    // a second cut.
    EXPECT_EQ(c.marques(), (std::map<std::string, int>{{id, 1}}));
    EXPECT_THROW(c.reserver(id), ErreurValeur);
    EXPECT_EQ(refus(Json{{"id", id}, {"debut", 1}, {"fin", 3}}), "Arrêtez la lecture ou attendez la modification en cours");

    // An action on the same clip holds its own mark when it cancels the cut.
    ASSERT_TRUE(c.marquer_si_libre(id));
    v->invalider(id);
    // The answer is completed at the cancellation itself, while the probe is still held at the
    // barrier.
    ASSERT_TRUE(reponse->fini());
    EXPECT_THROW(reponse->resultat(), ErreurValeur);
    try {
        reponse->resultat();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Vérification annulée : fichier ou dossier modifié");
    }
    // Marks are counted: the cancellation removed the cut's own, and the one placed by the action
    // stays until demarquer().
    EXPECT_TRUE(c.en_mutation(id));
    EXPECT_THROW(c.reserver(id), ErreurValeur);
    c.demarquer(id);
    EXPECT_TRUE(c.marques().empty());

    // Both workers still held by the cancelled probe and another: the cut is refused, unmarked.
    ASSERT_TRUE(attendre_que([&] { return barriere_sondes.entres.load() == 1; }));
    // The cancelled probe still takes up one of the two places, since its thread has not ended;
    // this task takes the other.
    auto occupant = v->codecs().soumettre<int>([&] {
        barriere_sondes.passer();
        return 0;
    });
    ASSERT_TRUE(occupant);
    EXPECT_EQ(refus(Json{{"id", id}, {"debut", 1}, {"fin", 2}}), "Vérifications occupées ; réessayez la découpe");
    EXPECT_TRUE(c.marques().empty());
    barriere_sondes.ouverte.set();
    ASSERT_TRUE(attendre_que([&] { return v->codecs().en_vol() == 0; }));
    // The result that arrived after its cancellation changed nothing.
    v->avancer();
    EXPECT_EQ((*c.ligne("clip.mp4"))["debut"], 0.0);

    // A pending cut answered later, after the catalogue published it; then closed.
    bloquer_sondes = false;
    // Changed while no worker is running. The clip now lasts 1.5 s for the probe, so a cut from 1
    // to 2 goes past its end.
    duree = 1.5;
    std::string erreur;
    try {
        auto r2 = v->decouper(Json{{"id", id}, {"debut", 1}, {"fin", 2}});
        // The refusal may be thrown by decouper or come through the pending answer, whose
        // resultat() throws it. Both ways end in the same message.
        if (auto* a = std::get_if<std::shared_ptr<Achevement>>(&r2)) {
            EXPECT_TRUE(c.en_mutation(id));
            ASSERT_TRUE(attendre_que([&] {
                v->avancer();
                return (*a)->fini();
            }));
            (*a)->resultat();
        }
    } catch (const std::exception& e) {
        erreur = e.what();
    }
    EXPECT_EQ(erreur, "Découpe incompatible avec le fichier — réglez le début et la fin");
    EXPECT_TRUE(c.marques().empty());
    bloquer_sondes = true;
    // The barrier was left open above, so it has to be closed again to hold this probe.
    barriere_sondes.ouverte.clear();
    auto r3 = std::get<std::shared_ptr<Achevement>>(v->decouper(Json{{"id", id}, {"debut", 0}, {"fin", 1}}));
    // Closing completes the pending cut and lifts its mark without waiting for the held probe,
    // which the teardown lets go. Later cuts get the same refusal as when the workers are busy.
    v->fermer();
    ASSERT_TRUE(r3->fini());
    EXPECT_TRUE(c.marques().empty());
    EXPECT_EQ(refus(Json{{"id", id}, {"debut", 0}, {"fin", 1}}), "Vérifications occupées ; réessayez la découpe");
}

}  // namespace
