// The working project: edits written in the background through one ordered queue, the set-up
// of the last stop resumed at start, the clip folder recorded at each save, the thumbnails left
// by cancelled captures deleted once nothing uses them, and file operations that find every
// queued save on the disk or give up.
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "autopilot/essai_projets.hpp"
#include "pairs/espace_isole.hpp"
#include "vistrel/autopilot/apercus.hpp"

namespace vistrel::autopilot {
namespace {

using namespace essai_projets;

// A key of 64 lower-case hexadecimal digits whose thumbnail file exists.
std::string cle_apercu(char c) {
    // The letter is repeated 64 times, so cle_apercu('a') and cle_apercu('d') name two different
    // files; c has to be 0-9 or a-f to keep the form of a key.
    const std::string cle(64, c);
    // An ofstream does not create folders: without this the open would fail silently and no
    // thumbnail would exist.
    fs::create_directories(chemin_apercu(cle).parent_path());
    std::ofstream(chemin_apercu(cle)) << "jpeg";
    return cle;
}

// With pont(false, ...) the save is finished when _sauver_travail returns, so the file is read
// back without waiting for the queue.
TEST_F(Projets, AnEditWritesTheWholeProjectIntoTheWorkingFile) {
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    p->projet->nom = "Messe";
    EXPECT_TRUE(p->_sauver_travail());
    const Json travail = lu("_travail");
    EXPECT_EQ(travail, p->projet->to_dict());
    EXPECT_EQ(travail.at("nom"), "Messe");
    // The named file is never written by an edit.
    EXPECT_FALSE(fs::exists(fichier("Messe")));
}

// The held job keeps all ten saves waiting; each new one takes the place of the one before, so a
// single write is left, with the ten zones of the last edit.
TEST_F(Projets, TenEditsDuringARunningWriteGiveOneMoreWriteOfTheTenth) {
    pont(true, m::projet({m::plan("cam:1", "fixe", 1)}));
    Renommages renommages(projets());
    occuper_file();
    for (int i = 1; i <= 10; ++i) {
        p->projet->cameras[0]->zones.push_back(m::zone(i, i));
        // Returns at once: the write waits behind the running job.
        EXPECT_TRUE(p->_sauver_travail());
    }
    // The worker is still held, so a file here would mean that a save had written on the caller's
    // own thread.
    EXPECT_FALSE(fs::exists(fichier("_travail")));
    lacher.set();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    // Renommages was set up before the first save, so it would also list a write of an earlier
    // edit. One entry proves that the nine others never reached the disk.
    EXPECT_EQ(renommages.lus(), S{"_travail.json"});
    EXPECT_EQ(zones_de(lu("_travail")), 10u);
}

// Three saves wait behind the held job: the working file with one zone, "Messe", then the working
// file with two zones. The third replaces the first and runs after "Messe", hence the order of
// renames checked below.
TEST_F(Projets, TheDiskSeesTheRunningWriteTheSaveUnderANameThenTheLastEdit) {
    pont(true, m::projet({m::plan("cam:1", "fixe", 1)}));
    p->projet->nom = "";
    Renommages renommages(projets());
    occuper_file();
    p->projet->cameras[0]->zones.push_back(m::zone(1, 1));
    p->_sauver_travail();
    // In the background, false only means that the file is not written yet: Messe.json does appear
    // once the queue has run.
    EXPECT_FALSE(p->enregistrer_projet("Messe"));
    p->projet->cameras[0]->zones.push_back(m::zone(2, 2));
    p->_sauver_travail();
    lacher.set();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    // The first edit's copy was replaced while it waited: never written.
    EXPECT_EQ(renommages.lus(), (S{"Messe.json", "_travail.json"}));
    // The project is copied when the save is asked for. The second zone was added before the queue
    // was let go, yet "Messe" holds one zone and the working file two.
    EXPECT_EQ(zones_de(lu("Messe")), 1u);
    EXPECT_EQ(zones_de(lu("_travail")), 2u);
    EXPECT_EQ(lu("_travail").at("nom"), "");
    // The rename waits for the loop, then the working file follows.
    p->observer(horloge->maintenant(), studio.get());
    EXPECT_EQ(p->projet->nom, "Messe");
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    EXPECT_EQ(lu("_travail").at("nom"), "Messe");
}

// A limit of zero answers at once: true when the queue is idle, false while a job is held.
TEST_F(Projets, WaitingForTheSavesWithNoTimeOnlyLooks) {
    pont(true, m::projet({}));
    EXPECT_TRUE(p->attendre_sauvegardes(0.0));
    occuper_file();
    EXPECT_FALSE(p->attendre_sauvegardes(0.0));
    p->_sauver_travail();
    lacher.set();
    // Infinity waits without a limit, so the held job has to be let go first or the test would
    // never end.
    EXPECT_TRUE(p->attendre_sauvegardes(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(p->attendre_sauvegardes(0.0));
}

TEST_F(Projets, TheWorkingFileComesBackAtStart) {
    // One row: what the working file holds, then the name, the number of cameras and the log line
    // expected after the start. No line expected means that no resumption may be announced at all.
    struct Cas {
        std::string nom;
        std::optional<Json> travail;  // none: no working file
        std::string nom_repris;
        std::size_t cameras;
        std::optional<std::string> ligne;
    };
    const Json trois = m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1), m::zone(2, 2)}),
                                  m::plan("cam:2", "fixe", 2, {m::zone(3, 3)})})
                           ->to_dict();
    Json sans_zones = m::projet({m::plan("cam:1")})->to_dict();
    sans_zones["nom"] = "_travail";
    // Neither camera nor zone: the name still comes back, but nothing is announced.
    Json vide = Projet("Gala").to_dict();
    const std::vector<Cas> cas = {
        {"pas de fichier", std::nullopt, "", 0, std::nullopt},
        {"trois zones", trois, "essai", 2, "Auto pilot : travail repris (3 zone(s))"},
        {"nommé _travail, sans zone", sans_zones, "", 1, "Auto pilot : travail repris (0 zone(s))"},
        {"ni caméra ni zone", vide, "Gala", 0, std::nullopt},
        {"abîmé", Json("{abîmé"), "", 0, std::nullopt},
    };
    for (const auto& c : cas) {
        // Each row starts from an empty folder, or the row without a file would resume what an
        // earlier one left.
        fs::remove_all(projets());
        if (c.travail) {
            fs::create_directories(projets());
            // A row holding a JSON string is written as raw text, which lets the damaged file
            // contain something that does not parse; the others are serialised as real project
            // files.
            ecrire(fichier("_travail"), c.travail->is_string() ? c.travail->get<std::string>()
                                                              : ecrire_json(*c.travail, FormeJson::fichier));
        }
        // A new journal for each row, so that the counts below cover this start only.
        journal.emplace();
        pont();
        EXPECT_EQ(p->projet->nom, c.nom_repris) << c.nom;
        EXPECT_EQ(p->projet->cameras.size(), c.cameras) << c.nom;
        EXPECT_EQ(p->table->projet, p->projet) << c.nom;
        EXPECT_EQ(journal->compter_contenant("travail repris"), c.ligne ? 1 : 0) << c.nom;
        if (c.ligne) {
            EXPECT_EQ(journal->compter_contenant(*c.ligne, journal::Niveau::INFO), 1) << c.nom;
        }
    }
    // The damaged file was set aside, not lost.
    EXPECT_EQ(lire(projets() / "_travail.json.corrompu"), "{abîmé");
}

TEST_F(Projets, TheResumedProjectKeepsTheDirectorsRandomSource) {
    poser("_travail", *m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    auto alea = std::make_shared<Alea>(7);
    OptionsPasserelle o;
    o.alea = alea;
    o.moteurs_en_fond = false;
    p = std::make_unique<Passerelle>(hub, studio.get(), o);
    EXPECT_EQ(p->projet->toutes_zones().size(), 1u);
    // The very same object is expected, not an equal one: resuming a project must not give the
    // director a source of its own, or the seed passed in would have no effect.
    EXPECT_EQ(p->directeur().alea, alea);
}

TEST_F(Projets, ARefusingDiskGivesOneErrorLinePerWrite) {
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    // Written before the folder becomes read-only, to have a known content to compare with at the
    // end.
    poser("_travail", *p->projet);
    const std::string avant = lire(fichier("_travail"));
    // The writer makes its folder private again: the folder is a read-only mount of the test's own.
    const auto refus = essai::dans_un_espace_isole([&] {
        // The order matters. A mount namespace of its own comes first, then private propagation so
        // that nothing spreads to the system's mounts. The folder is then bound onto itself to
        // become a mount point, and only the remount makes it read-only, since Linux ignores that
        // flag on the first bind. The chain stops at the first failure, so errno belongs to that
        // call.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(projets().c_str(), projets().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("none", projets().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            GTEST_SKIP() << "montage refusé : " << std::strerror(errno);
        }
        const std::string ligne = "Projet « _travail » non enregistré : écriture refusée";
        for (int i = 0; i < 3; ++i) {
            p->projet->cameras[0]->zones.push_back(m::zone(10 + i, 10 + i));
            EXPECT_FALSE(p->_sauver_travail());
        }
        S lignes = page("error");
        EXPECT_EQ(std::count(lignes.begin(), lignes.end(), ligne), 3);
        // One zone at the start and three added: a refused write takes no edit away from the
        // project in memory.
        EXPECT_EQ(p->projet->toutes_zones().size(), 4u);
        // In the background too: ten edits while a write runs make one more attempt, one line.
        p.reset();
        pont(true, m::projet({m::plan("cam:1", "fixe", 1)}));
        occuper_file();
        for (int i = 0; i < 10; ++i) p->_sauver_travail();
        lacher.set();
        ASSERT_TRUE(p->attendre_sauvegardes(10.0));
        lignes = page("error");
        // The page still holds the three earlier lines. The ten saves shrink to one waiting write,
        // which fails once: 3 + 1 = 4.
        EXPECT_EQ(std::count(lignes.begin(), lignes.end(), ligne), 4);
    });
    if (refus) GTEST_SKIP() << *refus;
    // The refused writes left the earlier file as it was, byte for byte.
    EXPECT_EQ(lire(fichier("_travail")), avant);
}

TEST_F(Projets, EachSaveRecordsTheLibrarysFolderOnceItHasLoaded) {
    avec_videos();
    pont(false, m::projet({}));
    p->projet->dossier_videos.reset();
    videos->b.courant = "/srv/clips";
    // Until the library has loaded, its folder is not taken as an answer: the project keeps none
    // and the file says null.
    videos->b.chargee = false;
    p->_sauver_travail();
    EXPECT_EQ(p->projet->dossier_videos, std::nullopt);
    EXPECT_TRUE(lu("_travail").at("dossier_videos").is_null());
    videos->b.chargee = true;
    p->_sauver_travail();
    EXPECT_EQ(p->projet->dossier_videos, "/srv/clips");
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/clips");
    videos->b.courant = "";
    p->_sauver_travail();
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "");
    // A restoration in flight: the library's former folder never overwrites the project's.
    p->projet->dossier_videos = "/srv/messe";
    videos->b.courant = "/srv/autre";
    // The request is never completed here, so the restoration stays pending and the save keeps
    // "/srv/messe" although the library reports "/srv/autre".
    p->restaurer_dossier_videos();
    p->_sauver_travail();
    EXPECT_EQ(lu("_travail").at("dossier_videos"), "/srv/messe");
}

TEST_F(Projets, CancelledThumbnailsGoOnlyWhenNothingUsesThem) {
    // One key per case: used by a saved project, by a clip of the catalogue, by the open project,
    // by nothing, and a last one whose file was never created.
    const std::string projet_sauve = cle_apercu('a'), clip = cle_apercu('b'), vivant = cle_apercu('c'),
                      libre = cle_apercu('d'), absente(64, 'e');
    auto sauve = m::projet({m::plan("cam:9", "fixe", 1, {}, {m::mouvement(1)})});
    sauve->cameras[0]->divertissements[0]->apercu = projet_sauve;
    poser("Gala", *sauve);
    ecrire(dir / "videos.json",
           ecrire_json(Json{{"dossier", "/srv"}, {"videos", Json::array({Json{{"id", "v1"}, {"apercu", clip}}})}}));
    auto projet = m::projet({m::plan("cam:1", "fixe", 1, {}, {m::mouvement(2)})});
    projet->cameras[0]->divertissements[0]->apercu = vivant;
    pont(false, projet);
    {
        std::lock_guard l(p->_verrou_projets);
        p->_apercus_a_nettoyer = {projet_sauve, clip, vivant, libre, absente};
    }
    p->_finir_enregistrements();
    EXPECT_FALSE(fs::exists(chemin_apercu(libre)));
    for (const auto& k : {projet_sauve, clip, vivant}) EXPECT_TRUE(fs::exists(chemin_apercu(k))) << k;
    // Keys still in use leave the list too, and the missing file counts as done without a warning.
    EXPECT_TRUE(p->_apercus_a_nettoyer.empty());
    EXPECT_TRUE(page("warn").empty());
}

// In the background the clean-up has two steps: the queue reads the saved projects, then a pass of
// the loop deletes. A capture can begin between the two, so the loop has to look again before it
// deletes.
TEST_F(Projets, ACaptureBegunDuringTheCleanUpKeepsEveryCandidate) {
    pont(true, m::projet({}));
    const std::string libre = cle_apercu('d');
    {
        std::lock_guard l(p->_verrou_projets);
        p->_apercus_a_nettoyer = {libre};
    }
    p->_finir_enregistrements();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    // The saved projects were read; the deletion waits for the loop, where a read has begun.
    {
        std::lock_guard l(p->_verrou_projets);
        p->_poses_demandes.insert(99);
    }
    p->observer(horloge->maintenant(), studio.get());
    EXPECT_TRUE(fs::exists(chemin_apercu(libre)));
    // The candidate stays listed, which lets a later clean-up take it.
    EXPECT_EQ(p->_apercus_a_nettoyer, std::set<std::string>{libre});
    {
        std::lock_guard l(p->_verrou_projets);
        p->_poses_demandes.clear();
    }
    p->_finir_enregistrements();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    p->observer(horloge->maintenant(), studio.get());
    EXPECT_FALSE(fs::exists(chemin_apercu(libre)));
    EXPECT_TRUE(p->_apercus_a_nettoyer.empty());
}

TEST_F(Projets, AnUnreadableProjectKeepsTheCandidates) {
    pont(false, m::projet({}));
    const std::string libre = cle_apercu('d');
    // Valid JSON but not a project, since "cameras" is not a list. What it uses cannot be known,
    // so nothing may be deleted.
    ecrire(fichier("Casse"), "{\"cameras\": 3}");
    p->_apercus_a_nettoyer = {libre, "pas une clé"};
    p->_finir_enregistrements();
    EXPECT_EQ(nouvelles_lignes().back(), "Miniatures annulées à nettoyer : Projet illisible : Casse.json");
    EXPECT_TRUE(fs::exists(chemin_apercu(libre)));
    EXPECT_EQ(p->_apercus_a_nettoyer.size(), 2u);
}

TEST_F(Projets, AFileOperationStartsOnceTheQueuedSaveIsOnTheDisk) {
    pont(true, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    p->projet->nom = "Brouillon";
    occuper_file();
    EXPECT_FALSE(p->enregistrer_projet("Messe"));
    // supprimer_projet blocks this thread while it waits for the queue, so another thread has to
    // let the job go. The 50 ms leave the deletion time to start waiting.
    std::thread lacheur([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lacher.set();
    });
    // Deleting finds the file the queued save wrote.
    EXPECT_TRUE(p->supprimer_projet("Messe"));
    lacheur.join();
    EXPECT_FALSE(fs::exists(fichier("Messe")));
}

// The job is held throughout, so both operations reach the end of their wait. Loading reports it
// with false and a log line, removing a camera with an exception; the project stays as it was in
// both cases.
TEST_F(Projets, AQueueBusyTooLongRefusesTheFileOperationAndTheRemoval) {
    pont(true, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    poser("Gala", Projet("Gala"));
    occuper_file();
    EXPECT_FALSE(p->charger_projet("Gala"));
    EXPECT_EQ(nouvelles_lignes().back(), "Sauvegarde de projet en cours : réessayez");
    EXPECT_EQ(p->projet->toutes_zones().size(), 1u);
    try {
        p->retirer_camera(1, {});
        ADD_FAILURE() << "la suppression aurait dû être refusée";
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "Sauvegarde de projet en cours : réessayez");
    }
    EXPECT_EQ(p->projet->cameras.size(), 1u);
    lacher.set();
}

}  // namespace
}  // namespace vistrel::autopilot
