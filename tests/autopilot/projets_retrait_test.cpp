// A camera leaving the camera book leaves every project in one grouped write, then the bridge's
// memories and the thumbnails nothing else uses; the clean-up of cameras the book no longer
// holds does the same after a backup.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "autopilot/essai_projets.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::autopilot {
namespace {

using namespace essai_projets;

// Builds a thumbnail key of 64 times the same character, and its file unless told otherwise. The
// file's text holds that character, so a copy found elsewhere can be traced to its key; with
// `fichier` false the key names a file that does not exist.
std::string cle_apercu(char c, bool fichier = true) {
    const std::string cle(64, c);
    if (fichier) {
        fs::create_directories(chemin_apercu(cle).parent_path());
        std::ofstream(chemin_apercu(cle)) << "jpeg " << c;
    }
    return cle;
}

std::set<std::string> cles_de(const Json& projet) {
    std::set<std::string> r;
    for (const auto& c : projet.at("cameras")) r.insert(c.at("camera_key").get<std::string>());
    return r;
}

class Retrait : public Projets {
protected:
    // The trace hooks of these tests capture local variables by reference. A test that stops early
    // on a failed ASSERT would leave its hook installed, so the hook is removed here, before the
    // base class tears down anything that might still trigger it.
    void TearDown() override {
        transactions::essai::fixer_trace(nullptr);
        Projets::TearDown();
    }
    // Zones ranked 1 and 4 on cam:1, 2 and 3 on cam:2; one movement on each, ranked 1 (cam:2) and 2.
    std::shared_ptr<Projet> trois_cameras() {
        // The ranks of cam:1 and cam:2 interleave on purpose: taking cam:2 away leaves holes in
        // the ranks of the zones, the movements and the cameras, which the removal has to close.
        auto m2 = m::mouvement(20, 1);
        auto m1 = m::mouvement(10, 2);
        auto projet = m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1), m::zone(4, 4)}, {m1}),
                                 m::plan("cam:2", "fixe", 2, {m::zone(2, 2), m::zone(3, 3)}, {m2}),
                                 m::plan("cam:3", "fixe", 3)});
        projet->nom = "Messe";
        return projet;
    }
    // The camera book of the data folder, read whole: `ids` and the next id.
    void livre(const std::vector<std::int64_t>& ids, std::int64_t suivant) {
        Json cameras = Json::array();
        for (const auto id : ids)
            cameras.push_back(Json{{"id", id}, {"name", "Cam " + std::to_string(id)},
                                   {"source", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/" + std::to_string(id)}}}});
        // The file must be in place before the new CameraStore is built, since the book is judged
        // reliable or not when it is read. The studio is closed and dropped first, then opened
        // again on the new book.
        ecrire(dir / "cameras.json", ecrire_json(Json{{"cameras", cameras}, {"next_id", suivant}}));
        studio->close_all(0.0);
        studio.reset();
        carnet = std::make_shared<store::CameraStore>(fs::path{}, coffre);
        ASSERT_TRUE(carnet->fiable);
        ouvrir();
    }
    // Maps each file's relative path to its bytes. Comparing two of these maps catches a changed
    // file, a missing one and also an extra one, so "nothing was written" can be checked for the
    // whole data folder at once.
    std::map<std::string, std::string> contenus() const {
        std::map<std::string, std::string> r;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) r[fs::relative(e.path(), dir).string()] = lire(e.path());
        // What the grouped write keeps for itself.
        std::erase_if(r, [](const auto& e) { return e.first.rfind("transactions", 0) == 0; });
        return r;
    }
};

TEST_F(Retrait, RanksCloseUpInMemoryAndInTheWorkingFile) {
    pont(false, trois_cameras());
    p->retirer_camera(2, {});
    std::vector<std::pair<std::int64_t, std::int64_t>> zones;
    for (const auto& z : p->projet->toutes_zones()) zones.emplace_back(z->id, z->rang);
    // Zones 2 and 3 went with cam:2, leaving ranks 1 and 4, which become 1 and 2; the ids stay the
    // same. In the same way cam:3 goes from rank 3 to 2 and movement 10 from rank 2 to 1.
    EXPECT_EQ(zones, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {4, 2}}));
    EXPECT_EQ(p->projet->cameras.size(), 2u);
    EXPECT_EQ(p->projet->cameras[1]->rang, 2);
    EXPECT_EQ(p->projet->divertissement(10)->rang, 1);
    // The working file must equal the memory after the ranks were closed up, so a restart finds
    // the same order.
    EXPECT_EQ(lu("_travail"), p->projet->to_dict());
    EXPECT_EQ(p->table->cible(2), nullptr);
    EXPECT_NE(p->table->cible(4), nullptr);
}

TEST_F(Retrait, SavedProjectsLoseTheCameraAndOnlyItsOwnThumbnailsGo) {
    // Each key covers one reason to keep or delete. 'a' is still used by cam:1 in the open
    // project, 'b' by cam:9 in Gala and 'c' by the clip library; 'd' belongs to cam:2 alone, and
    // 'e' has no file left.
    const std::string partagee_vivante = cle_apercu('a'), partagee_sauvee = cle_apercu('b'), clip = cle_apercu('c'),
                      seule = cle_apercu('d'), disparue = cle_apercu('e', false);
    auto projet = trois_cameras();
    projet->plan("cam:2")->divertissements[0]->apercu = seule;
    projet->plan("cam:2")->veille_apercu = partagee_vivante;
    projet->plan("cam:1")->divertissements[0]->apercu = partagee_vivante;
    auto gala = m::projet({m::plan("cam:2", "fixe", 1, {}, {m::mouvement(5)}), m::plan("cam:9", "fixe", 2, {}, {m::mouvement(6)})});
    gala->plan("cam:2")->divertissements[0]->apercu = partagee_sauvee;
    gala->plan("cam:2")->veille_apercu = disparue;
    gala->plan("cam:9")->divertissements[0]->apercu = partagee_sauvee;
    // Gala is completed as raw JSON, to add a field that to_dict did not write and a thumbnail key
    // of the wrong form. The removal must take cam:2 out of the document and keep the rest, the
    // added field included.
    Json brut = gala->to_dict();
    brut["inconnu"] = Json{{"garde", true}};
    brut["cameras"][0]["divertissements"].push_back(Json{{"id", 7}, {"depart", {{"pan", 0}, {"tilt", 0}, {"zoom", 0}}},
                                                         {"apercu", clip}});
    brut["cameras"][0]["divertissements"].push_back(Json{{"id", 8}, {"depart", {{"pan", 0}, {"tilt", 0}, {"zoom", 0}}},
                                                         {"apercu", "PAS-UNE-CLE"}});
    ecrire(fichier("Gala"), ecrire_json(brut, FormeJson::fichier));
    poser("Autre", *m::projet({m::plan("cam:5")}));
    const std::string autre = lire(fichier("Autre"));
    ecrire(dir / "videos.json", ecrire_json(Json{{"dossier", "/srv"}, {"videos", Json::array({Json{{"apercu", clip}}})}}));
    pont(false, projet);
    p->retirer_camera(2, {});
    EXPECT_EQ(cles_de(lu("Gala")), std::set<std::string>{"cam:9"});
    EXPECT_EQ(lu("Gala").at("inconnu"), (Json{{"garde", true}}));
    // Autre never held cam:2, so its bytes must be the same as before, formatting included.
    EXPECT_EQ(lire(fichier("Autre")), autre);
    EXPECT_FALSE(fs::exists(chemin_apercu(seule)));
    for (const auto& k : {partagee_vivante, partagee_sauvee, clip}) EXPECT_TRUE(fs::exists(chemin_apercu(k))) << k;
    // The key that names no file is skipped with its line; the one already gone says nothing.
    EXPECT_EQ(page("warn"), S{"Caméra supprimée ; miniature à nettoyer : Aperçu inconnu"});
    EXPECT_EQ(cles_de(lu("_travail")), (std::set<std::string>{"cam:1", "cam:3"}));
}

TEST_F(Retrait, AThumbnailThatCannotBeDeletedIsSaidAndTheOthersGo) {
    const std::string dossier = cle_apercu('1', false), fichier_seul = cle_apercu('2');
    // A folder stands where the thumbnail file should be. Deleting it as a file fails with errno
    // 21 (is a directory), a failure that does not depend on the permissions of the user running
    // the test.
    fs::create_directories(chemin_apercu(dossier));
    auto projet = trois_cameras();
    projet->plan("cam:2")->veille_apercu = dossier;
    projet->plan("cam:2")->divertissements[0]->apercu = fichier_seul;
    pont(false, projet);
    p->retirer_camera(2, {});
    EXPECT_FALSE(fs::exists(chemin_apercu(fichier_seul)));
    EXPECT_TRUE(fs::is_directory(chemin_apercu(dossier)));
    const S avertissements = page("warn");
    ASSERT_EQ(avertissements.size(), 1u);
    EXPECT_EQ(avertissements[0].rfind("Caméra supprimée ; miniature à nettoyer : [Errno 21] ", 0), 0u) << avertissements[0];
    // Thumbnails are cleared as an extra step: failing on one gives a single warning, does not
    // keep the other from going, and does not bring the camera back into the project.
    EXPECT_EQ(p->projet->plan("cam:2"), nullptr);
}

TEST_F(Retrait, TheBridgesMemoriesOfTheCameraGo) {
    // Cameras 1 and 12 are chosen because one id begins the other. A search for texts starting
    // with "1" would also drop "12:ordre"; only "1:" with its separator picks out camera 1.
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)}), m::plan("cam:12", "fixe", 2, {m::zone(2, 2)})}));
    {
        std::lock_guard l(p->_verrou_dit);
        p->_dit["1:ordre"] = {"1:ordre:a", 1.0};
        p->_dit["12:ordre"] = {"12:ordre:a", 1.0};
    }
    p->_etat(1).zone_id = 1;
    p->_etat(12).zone_id = 2;
    p->_vues["cam:1"] = _Vue{};
    p->_vues["cam:12"] = _Vue{};
    for (const std::int64_t id : {1, 12}) {
        p->_brouillon_divert[id]["depart"] = Pose{};
        p->_brouillon_images[id] = std::make_shared<const cv::Mat>();
    }
    p->_pose_perimee_depuis["cam:1"] = 1.0;
    p->_pose_perimee_dite["cam:1"] = true;
    p->_ancrages[1].camera_id = 1;
    p->_ancrages[2].camera_id = 12;
    {
        std::lock_guard l(p->_verrou_moteurs);
        // An order is left waiting for camera 1. The removal must drop the whole queue, or a stop
        // or move could still be sent to a camera that has left.
        p->_files_moteurs[1].push_back(_Ordre{"stop", [] {}});
    }
    _Essai essai;
    essai.camera_id = 1;
    p->_essai = essai;
    p->retirer_camera(1, {});
    EXPECT_EQ(p->_dit.size(), 1u);
    EXPECT_TRUE(p->_dit.contains("12:ordre"));
    EXPECT_FALSE(p->_etats.contains(1));
    EXPECT_TRUE(p->_etats.contains(12));
    EXPECT_EQ(p->_vues.size(), 1u);
    EXPECT_EQ(p->_brouillon_divert.size(), 1u);
    EXPECT_TRUE(p->_brouillon_divert.contains(12));
    EXPECT_EQ(p->_brouillon_images.size(), 1u);
    EXPECT_TRUE(p->_brouillon_images.contains(12));
    EXPECT_TRUE(p->_pose_perimee_depuis.empty());
    EXPECT_TRUE(p->_pose_perimee_dite.empty());
    EXPECT_EQ(p->_ancrages.size(), 1u);
    EXPECT_TRUE(p->_ancrages.contains(2));
    EXPECT_FALSE(p->_essai);
    {
        std::lock_guard l(p->_verrou_moteurs);
        EXPECT_FALSE(p->_files_moteurs.contains(1));
        // The id is also remembered as removed, under the same lock as the queues, so both can be
        // checked together without an order slipping in between.
        EXPECT_TRUE(p->_cameras_retirees.contains(1));
    }
    // A Live trial on another camera goes on, but never hands the programme back to this one.
    essai.camera_id = 12;
    // This trial runs on camera 12 and only names camera 7 as the one to return to. Removing
    // camera 7 must therefore clear retour_pgm alone, whereas the trial on camera 1 above was
    // ended entirely.
    essai.direct = true;
    essai.retour_pgm = 7;
    p->_essai = essai;
    p->retirer_camera(7, {});
    ASSERT_TRUE(p->_essai);
    EXPECT_EQ(p->_essai->retour_pgm, std::nullopt);
    EXPECT_EQ(p->_essai->camera_id, 12);
}

TEST_F(Retrait, ACameraTheProjectDoesNotUseStillLeavesTheSavedFilesAndRemovingItTwiceChangesNothingMore) {
    poser("Gala", *m::projet({m::plan("cam:5"), m::plan("cam:9")}));
    pont(false, trois_cameras());
    const Json avant = p->projet->to_dict();
    p->retirer_camera(5, {});
    EXPECT_EQ(cles_de(lu("Gala")), std::set<std::string>{"cam:9"});
    // The open project has no camera 5, yet the working file is written all the same, with the
    // project exactly as it was.
    EXPECT_EQ(lu("_travail"), avant);
    EXPECT_EQ(p->projet->to_dict(), avant);
    const std::string gala = lire(fichier("Gala"));
    std::vector<fs::path> cibles;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& chemin) {
        // The hook keeps only the renames that land directly in the data folder or the projects
        // folder, which leaves out those the grouped write makes in its own folders.
        if (ev == "renomme" && (chemin.parent_path() == dir || chemin.parent_path() == projets()))
            cibles.push_back(chemin.filename());
    });
    p->retirer_camera(5, {{dir / "cameras.json", Json{{"cameras", Json::array()}}}});
    std::sort(cibles.begin(), cibles.end());
    // On the second removal Gala no longer holds camera 5, so it is not part of the group: only
    // the working file and the caller's document are replaced. The names are sorted first because
    // the test sets no order between them.
    EXPECT_EQ(cibles, (std::vector<fs::path>{"_travail.json", "cameras.json"}));
    EXPECT_EQ(lire(fichier("Gala")), gala);
    EXPECT_EQ(p->projet->to_dict(), avant);
}

TEST_F(Retrait, TheCallersDocumentsJoinTheGroupAndWinForTheirFile) {
    pont(false, trois_cameras());
    std::vector<fs::path> cibles;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& chemin) {
        if (ev == "renomme" && (chemin.parent_path() == dir || chemin.parent_path() == projets()))
            cibles.push_back(chemin.filename());
    });
    const Json travail{{"nom", "du carnet"}, {"cameras", Json::array()}};
    // The caller supplies its own text for the working file, which the bridge would also write.
    // One replacement per file is expected, with the caller's text winning; two entries would show
    // up as a duplicate in the list of renames.
    p->retirer_camera(3, {{dir / "cameras.json", Json{{"cameras", Json::array()}}}, {chemin_projet("_travail"), travail}});
    std::sort(cibles.begin(), cibles.end());
    EXPECT_EQ(cibles, (std::vector<fs::path>{"_travail.json", "cameras.json"}));
    EXPECT_EQ(lu("_travail"), travail);
    EXPECT_EQ(lire_json(lire(dir / "cameras.json")), (Json{{"cameras", Json::array()}}));
}

TEST_F(Retrait, AFailedGroupedWriteLeavesEveryFileAndTheMemoryAsBefore) {
    poser("Gala", *m::projet({m::plan("cam:2")}));
    poser("_travail", *trois_cameras());
    ecrire(dir / "cameras.json", "{\"cameras\": []}");
    pont(false, trois_cameras());
    const auto avant = contenus();
    const Json memoire = p->projet->to_dict();
    transactions::essai::fixer_trace([](std::string_view ev, const fs::path& chemin) {
        // The fault strikes at the phase "cible-1", with the group partly done: a first file has
        // been replaced and has to be put back for the folder to match its earlier contents.
        if (ev == "phase" && chemin == "cible-1") throw ErreurOS("disque plein");
    });
    EXPECT_THROW(p->retirer_camera(2, {{dir / "cameras.json", Json{{"cameras", Json::array({1})}}}}), ErreurOS);
    transactions::essai::fixer_trace(nullptr);
    EXPECT_EQ(contenus(), avant);
    EXPECT_EQ(p->projet->to_dict(), memoire);
    EXPECT_NE(p->table->cible(2), nullptr);
    std::lock_guard l(p->_verrou_moteurs);
    // The camera must not be marked as removed when the write failed, since it is still in the
    // project and its orders have to go on being accepted.
    EXPECT_FALSE(p->_cameras_retirees.contains(2));
}

TEST_F(Retrait, AnUnreadableProjectOrClipLibraryStopsTheRemovalBeforeAnyWrite) {
    // The first two rows parse as JSON but have the wrong shape, and their messages name the file
    // at fault. The third is broken text in the clip library; its empty expected message means
    // that only the exception itself is required.
    for (const auto& [fichier_casse, texte, erreur] :
         std::vector<std::tuple<fs::path, std::string, std::string>>{
             {projets() / "Casse.json", "{\"cameras\": 3}", "Projet illisible : Casse.json"},
             {projets() / "Casse.json", "{\"cameras\": [3]}", "Caméra illisible dans Casse.json"},
             {dir / "videos.json", "{abîmé", ""}}) {
        fs::remove_all(projets());
        fs::remove(dir / "videos.json");
        poser("Gala", *m::projet({m::plan("cam:2")}));
        ecrire(fichier_casse, texte);
        pont(false, trois_cameras());
        const auto avant = contenus();
        try {
            // The caller's cameras.json is part of the group as well. Every project and the clip
            // library have to be read before the first write, so this document must not reach the
            // disk either.
            p->retirer_camera(2, {{dir / "cameras.json", Json::object()}});
            ADD_FAILURE() << texte;
        } catch (const std::exception& e) {
            if (!erreur.empty()) {
                EXPECT_EQ(std::string(e.what()), erreur);
            }
        }
        EXPECT_EQ(contenus(), avant) << texte;
        EXPECT_NE(p->projet->plan("cam:2"), nullptr) << texte;
    }
}

TEST_F(Retrait, AChildKilledBetweenTwoReplacementsIsRepairedAllOrNothing) {
    poser("Gala", *m::projet({m::plan("cam:2"), m::plan("cam:9")}));
    poser("_travail", *trois_cameras());
    ecrire(dir / "cameras.json", "{\"cameras\": [{\"id\": 2}]}");
    const auto avant = contenus();
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(tube[0]);
        // The child reports through the pipe once it reaches the chosen phase, then waits there
        // without end. The parent can so kill it at a known point, with no delay to guess. The
        // loop is needed because pause returns after a handled signal.
        transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& chemin) {
            if (ev != "phase" || chemin != "cible-1") return;
            (void)!::write(tube[1], "A", 1);
            for (;;) ::pause();
        });
        OptionsPasserelle o;
        o.projet = trois_cameras();
        // The child's bridge gets no hub, no studio and no background engines: after a fork only
        // the calling thread exists in the child, so it should need no other.
        o.moteurs_en_fond = false;
        Passerelle enfant(nullptr, nullptr, o);
        enfant.retirer_camera(2, {{dir / "cameras.json", Json{{"cameras", Json::array()}}}});
        ::_exit(0);
    }
    ::close(tube[1]);
    char c = 0;
    // Blocks until the byte arrives. If the child ended without reaching the phase, the read would
    // return 0 instead of hanging, because the parent has closed its own copy of the writing end.
    ASSERT_EQ(::read(tube[0], &c, 1), 1);
    ::close(tube[0]);
    ::kill(pid, SIGKILL);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    ASSERT_TRUE(WIFSIGNALED(statut));
    // Cut between the first and the second replacement: the files disagree until the repair.
    transactions::recuperer_transactions();
    // Two results are accepted after the repair: every file as before, or every file in its new
    // state. If anything differs from the old contents, the three checks below require the
    // complete new state.
    if (contenus() == avant) return;
    EXPECT_EQ(cles_de(lu("Gala")), std::set<std::string>{"cam:9"});
    EXPECT_EQ(cles_de(lu("_travail")), (std::set<std::string>{"cam:1", "cam:3"}));
    EXPECT_EQ(lire_json(lire(dir / "cameras.json")), (Json{{"cameras", Json::array()}}));
}

// ---- cameras the book no longer holds

TEST_F(Retrait, MissingCamerasGoAfterABackupSmallestIdFirst) {
    // The book holds camera 1 and would give 5 as its next id, which is below the 7 found in Gala.
    // That gap is what the counter check further down relies on.
    livre({1}, 5);
    const std::string vignette = cle_apercu('f');
    auto gala = m::projet({m::plan("cam:7", "fixe", 1, {m::zone(1, 1)}, {m::mouvement(1)}), m::plan("cam:1")});
    gala->plan("cam:7")->divertissements[0]->apercu = vignette;
    poser("Gala", *gala);
    const auto date_gala = fs::last_write_time(fichier("Gala"));
    // Of these keys only cam:3 is an orphan. "demo:nef" is not a camera of the book, and 0, -4 and
    // "abc" are not ids the book could have given, so the clean-up leaves them where they are.
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)}), m::plan("cam:3", "fixe", 2, {m::zone(2, 2)}),
                           m::plan("demo:nef"), m::plan("cam:0"), m::plan("cam:-4"), m::plan("cam:abc")}));
    std::vector<std::pair<std::set<std::string>, std::set<std::string>>> groupes;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& chemin) {
        // A snapshot is taken each time a group finishes. It shows one grouped write per camera,
        // and the state of the files between the two.
        if (ev == "phase" && chemin == "termine") groupes.emplace_back(cles_de(lu("_travail")), cles_de(lu("Gala")));
    });
    EXPECT_EQ(p->nettoyer_orphelines(), 2);
    transactions::essai::fixer_trace(nullptr);
    // Camera 3 first (only in memory), then camera 7 (only in Gala).
    ASSERT_EQ(groupes.size(), 2u);
    EXPECT_FALSE(groupes[0].first.contains("cam:3"));
    EXPECT_TRUE(groupes[0].second.contains("cam:7"));
    EXPECT_FALSE(groupes[1].second.contains("cam:7"));
    EXPECT_EQ(cles_de(lu("_travail")), (std::set<std::string>{"cam:1", "demo:nef", "cam:0", "cam:-4", "cam:abc"}));
    EXPECT_FALSE(fs::exists(chemin_apercu(vignette)));
    std::vector<fs::path> dossiers;
    for (const auto& e : fs::directory_iterator(dir / "sauvegardes")) dossiers.push_back(e.path());
    ASSERT_EQ(dossiers.size(), 1u);
    const fs::path sauvegarde = dossiers[0];
    EXPECT_EQ(sauvegarde.filename().string().rfind("anciennes-cameras-", 0), 0u);
    // The folder's name ends with six characters after the prefix, which lets several clean-ups
    // each have their own folder.
    EXPECT_EQ(sauvegarde.filename().string().size(), std::string("anciennes-cameras-").size() + 6);
    // Both the backup and its parent folder are open to their owner alone, as the copies hold the
    // operator's projects.
    EXPECT_EQ(fs::status(sauvegarde).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "sauvegardes").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(cles_de(lire_json(lire(sauvegarde / "Gala.json"))), (std::set<std::string>{"cam:7", "cam:1"}));
    // The copy keeps the date of the original, so the operator can still tell when the project was
    // last saved.
    EXPECT_EQ(fs::last_write_time(sauvegarde / "Gala.json"), date_gala);
    // Camera 3 was only in the project in memory and in no file, so a copy of the files alone
    // would have lost it. The memory is saved as a document of its own.
    EXPECT_TRUE(cles_de(lire_json(lire(sauvegarde / "travail-en-memoire.json"))).contains("cam:3"));
    EXPECT_EQ(lire(sauvegarde / (vignette + ".jpg")), "jpeg f");
    EXPECT_EQ(page("info").back(), "Anciennes caméras : 2 référence(s) retirée(s) avec leurs zones et divertissements. "
                                   "Sauvegarde : " + sauvegarde.string());
    // The book's counter went past the largest removed id.
    EXPECT_EQ(carnet->add("Neuve", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/neuve"}})["id"], 8);
    // Nothing left to do: no message, no new folder.
    lignes_vues = page().size();
    EXPECT_EQ(p->nettoyer_orphelines(), 0);
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sauvegardes"), fs::directory_iterator()), 1);
}

// Nine projects could be cleaned and one cannot be read. The clean-up reads them all before it
// touches anything, so the nine stay whole and not even a backup folder is created.
TEST_F(Retrait, OneUnreadableFileAmongTenRemovesNothing) {
    livre({1}, 2);
    for (int i = 0; i < 9; ++i) poser("P" + std::to_string(i), *m::projet({m::plan("cam:7"), m::plan("cam:1")}));
    ecrire(fichier("P9"), "{\"cameras\": {\"cam:7\": 1}}");
    pont(false, m::projet({m::plan("cam:7")}));
    const auto avant = contenus();
    EXPECT_EQ(p->nettoyer_orphelines(), 0);
    EXPECT_EQ(page("error").back(), "Nettoyage des anciennes caméras incomplet : Projet illisible : P9.json");
    EXPECT_EQ(contenus(), avant);
    EXPECT_NE(p->projet->plan("cam:7"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "sauvegardes"));
}

TEST_F(Retrait, AnUnreliableOrAbsentBookStopsTheCleanUp) {
    // No cameras.json at the book's reading (a first start): not reliable, and said nowhere.
    pont(false, m::projet({m::plan("cam:7")}));
    // An absent book lists no cameras, so every camera of every project would look like an orphan.
    // The clean-up must do nothing here, and without a warning, since this is the normal state of
    // a first start.
    ASSERT_TRUE(carnet->absent);
    lignes_vues = page().size();
    EXPECT_EQ(p->nettoyer_orphelines(), 0);
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_NE(p->projet->plan("cam:7"), nullptr);
    // The first camera saved writes the book: from then on it is trusted, as on any later run.
    ASSERT_EQ(carnet->add("Première", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/premiere"}})["id"], 1);
    lignes_vues = page().size();
    // The same book object is now used for real: it holds camera 1 only, so camera 7 is an orphan
    // and goes.
    EXPECT_EQ(p->nettoyer_orphelines(), 1);
    EXPECT_EQ(p->projet->plan("cam:7"), nullptr);
    EXPECT_EQ(nouvelles_lignes().back().rfind("Anciennes caméras : 1 référence(s) retirée(s)", 0), 0u);
    // No control room, no book: nothing said.
    OptionsPasserelle o;
    o.projet = m::projet({m::plan("cam:7")});
    o.moteurs_en_fond = false;
    // This bridge is built with no studio, hence no book to compare with. The clean-up returns 0
    // in silence instead of taking the lack of a book for an empty one.
    Passerelle sans(hub, nullptr, o);
    lignes_vues = page().size();
    EXPECT_EQ(sans.nettoyer_orphelines(), 0);
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(Retrait, AnUnreadableBookStopsTheCleanUpWithAWarning) {
    struct Cas {
        const char* nom;
        // The first text is cut short and does not parse; the second parses, but its entry has no
        // id. Reading only the entries that can be understood would make the others look like
        // removed cameras, so either fault makes the whole book unreliable.
        std::string contenu;
    } cas[] = {
        {"not JSON", "{\"cameras\": [{\"id\": 1"},
        {"an entry without id", ecrire_json(Json{{"cameras", Json::array({Json{{"name", "Sans id"}}})}, {"next_id", 2}})},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ecrire(dir / "cameras.json", c.contenu);
        studio->close_all(0.0);
        studio.reset();
        carnet = std::make_shared<store::CameraStore>(fs::path{}, coffre);
        ASSERT_FALSE(carnet->fiable);
        // The file is there but cannot be used, which sets this case apart from a first start:
        // here the operator gets a warning, as something has to be repaired.
        ASSERT_FALSE(carnet->absent);
        ouvrir();
        pont(false, m::projet({m::plan("cam:7")}));
        lignes_vues = page().size();
        EXPECT_EQ(p->nettoyer_orphelines(), 0);
        EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{
                                          "Nettoyage des anciennes caméras suspendu : carnet absent ou illisible"}));
        EXPECT_NE(p->projet->plan("cam:7"), nullptr);
    }
}

TEST_F(Retrait, AFailedSecondRemovalKeepsTheFirstAndTheNextRunFinishes) {
    livre({1}, 2);
    poser("Gala", *m::projet({m::plan("cam:4"), m::plan("cam:6")}));
    pont(false, m::projet({m::plan("cam:1")}));
    int groupes = 0;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& chemin) {
        // The counter goes up only when both tests before it hold, so it counts the groups that
        // reach the phase "copies". The first group passes and the second fails before its files
        // are replaced.
        if (ev == "phase" && chemin == "copies" && ++groupes == 2) throw ErreurOS("disque plein");
    });
    // The call returns 0 although camera 4 has already gone, because an incomplete run reports no
    // count. Each camera has its own group, so the failure on camera 6 does not undo the first.
    EXPECT_EQ(p->nettoyer_orphelines(), 0);
    transactions::essai::fixer_trace(nullptr);
    EXPECT_EQ(page("error").back(), "Nettoyage des anciennes caméras incomplet : disque plein");
    EXPECT_EQ(cles_de(lu("Gala")), std::set<std::string>{"cam:6"});
    EXPECT_EQ(p->nettoyer_orphelines(), 1);
    EXPECT_TRUE(cles_de(lu("Gala")).empty());
    // Each run that had something to remove made its own backup, the interrupted one included,
    // which gives two folders.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sauvegardes"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vistrel::autopilot
