// Project files as the operator handles them: the list, opening strictly, creating without
// ever replacing a file, deleting, saving under a name, and the full reset of a switch.
#include "autopilot/essai_projets.hpp"
#include "pairs/camera_onvif.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using namespace essai_projets;

// The list leaves out "_travail" even though its file lies in the same folder and was written the
// same way as the two others. Code that offers projects to open can therefore show every entry
// without filtering.
TEST_F(Projets, TheListShowsTheSavedProjectsNeverTheWorkingFile) {
    for (const char* n : {"_travail", "Messe", "messe-2"}) poser(n, Projet(n));
    pont();
    EXPECT_EQ(*p->projets.load(), (S{"Messe", "messe-2"}));
    // The vector handed back is the caller's own. Adding to it must leave the published list as it
    // was, because other readers load that list through p->projets.
    S copie = p->recharger_projets();
    copie.push_back("intrus");
    EXPECT_EQ(*p->projets.load(), (S{"Messe", "messe-2"}));
    // An unreadable folder lists nothing.
    fs::remove_all(projets());
    // An ordinary file now stands where the folder should be, so listing the folder fails, which
    // is a different case from a folder that is merely empty.
    ecrire(projets(), "un fichier à la place du dossier");
    // Both the returned list and the published one must come out empty. If the failure kept the
    // former list, the page would go on offering "Messe" after its file has gone.
    EXPECT_TRUE(p->recharger_projets().empty());
    EXPECT_TRUE(p->projets.load()->empty());
}

// Each row starts from an erased folder and a fresh bridge, so rows do not depend on their order.
// The fields say what was asked, what was on the disk, and then what must be answered and written.
TEST_F(Projets, NewProjectNames) {
    struct Cas {
        std::string nom;
        std::optional<std::string> deja;  // a file already in the folder
        bool cree;
        std::string ligne;
        std::string fichier;  // the file created
        std::string nom_projet;
    };
    const std::string soixante_dix(70, 'a');
    const std::vector<Cas> cas = {
        {"", std::nullopt, false, "Choisissez un nom de projet non réservé", "", ""},
        {"   ", std::nullopt, false, "Choisissez un nom de projet non réservé", "", ""},
        {"_travail", std::nullopt, false, "Choisissez un nom de projet non réservé", "", ""},
        {" _TRAVAIL ", std::nullopt, false, "Choisissez un nom de projet non réservé", "", ""},
        {"_travail?", std::nullopt, false, "Choisissez un nom de projet non réservé", "", ""},
        {"Messe", "MESSE", false, "Ce projet existe déjà : choisissez un autre nom", "", ""},
        {"Église", "Eglise", true, "Nouveau projet « Église » — page blanche", "Église", "Église"},
        {soixante_dix, std::nullopt, true, "Nouveau projet « " + std::string(60, 'a') + " » — page blanche",
         std::string(60, 'a'), std::string(60, 'a')},
        {"???", std::nullopt, true, "Nouveau projet « ??? » — page blanche", "projet", "???"},
        {"???", "projet", false, "Ce projet existe déjà : choisissez un autre nom", "", ""},
    };
    for (const auto& c : cas) {
        fs::remove_all(projets());
        if (c.deja) poser(*c.deja, Projet(*c.deja));
        // The bridge starts with one zone, so the two outcomes can be told apart: a refusal leaves
        // that zone in place, a creation leaves a project without cameras.
        pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
        // Lines already on the page count as read from here, so that the last new line belongs to
        // this row and not to the previous one.
        lignes_vues = page().size();
        EXPECT_EQ(p->nouveau_projet(c.nom), c.cree) << c.nom;
        EXPECT_EQ(nouvelles_lignes().back(), c.ligne) << c.nom;
        if (c.cree) {
            EXPECT_EQ(lu(c.fichier).at("nom"), c.nom_projet) << c.nom;
            EXPECT_EQ(lu(c.fichier).at("dossier_videos"), "") << c.nom;
            EXPECT_EQ(p->projet->nom, c.nom_projet);
            EXPECT_TRUE(p->projet->cameras.empty());
            // A creation also writes the working file at once, under the new name. A refusal must
            // not write it at all, which the other branch checks.
            EXPECT_EQ(lu("_travail").at("nom"), c.nom_projet) << c.nom;
            EXPECT_NE(std::find(p->projets.load()->begin(), p->projets.load()->end(), c.fichier), p->projets.load()->end());
        } else {
            EXPECT_EQ(p->projet->toutes_zones().size(), 1u) << c.nom;
            EXPECT_FALSE(fs::exists(fichier("_travail"))) << c.nom;
        }
    }
}

// Three failures are tried in turn: no file, text that is not JSON, and JSON of the wrong shape.
// None may replace the project in memory or write the working file.
TEST_F(Projets, OpeningAMissingOrDamagedProjectChangesNothing) {
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    const auto avant = p->projet;
    EXPECT_FALSE(p->charger_projet("Absent"));
    EXPECT_EQ(nouvelles_lignes().back(), "Projet introuvable");
    ecrire(fichier("Casse"), "{abîmé");
    EXPECT_FALSE(p->charger_projet("Casse"));
    EXPECT_EQ(nouvelles_lignes().back(), "Projet illisible ; le travail en cours est conservé");
    // This text parses well, but "cameras" is an object where a list is expected. Opening is
    // strict and refuses it, where a lenient reading would show a project with no cameras.
    ecrire(fichier("Liste"), "{\"cameras\": {}}");
    EXPECT_FALSE(p->charger_projet("Liste"));
    EXPECT_EQ(nouvelles_lignes().back(), "Projet illisible ; le travail en cours est conservé");
    // These are pointers, so the test asks for the very same project object, not for one with
    // equal contents.
    EXPECT_EQ(p->projet, avant);
    EXPECT_FALSE(fs::exists(fichier("_travail")));
    EXPECT_TRUE(fs::exists(projets() / "Casse.json.corrompu"));
}

TEST_F(Projets, AClipInUseRefusesOpeningAndCreatingNotDeleting) {
    avec_videos();
    // The fake video side now reports a clip in use. Opening and creating both replace the current
    // project, so both are refused; deleting "Vieux", which is not on screen, replaces nothing and
    // goes through.
    videos->occupee = true;
    poser("Gala", Projet("Gala"));
    poser("Vieux", Projet("Vieux"));
    pont(false, m::projet({}));
    EXPECT_FALSE(p->charger_projet("Gala"));
    EXPECT_EQ(nouvelles_lignes().back(), "Arrêtez la vidéo avant de changer de projet");
    EXPECT_FALSE(p->nouveau_projet("Neuf"));
    EXPECT_EQ(nouvelles_lignes().back(), "Arrêtez la vidéo avant de changer de projet");
    // The refusal comes before any file is created, so a later try with the same name will not be
    // told that the project exists.
    EXPECT_FALSE(fs::exists(fichier("Neuf")));
    EXPECT_TRUE(p->supprimer_projet("Vieux"));
    EXPECT_EQ(nouvelles_lignes().back(), "Projet « Vieux » supprimé");
}

TEST_F(Projets, DeletingCases) {
    poser("Messe", Projet("Messe"));
    poser("_travail", *m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    const std::string travail = lire(fichier("_travail"));
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    lignes_vues = page().size();
    // An unknown, blank or reserved name, whatever its case, gives false without a line on the
    // page. The working file is compared byte for byte afterwards.
    for (const char* nom : {"Absent", "", "  ", "_travail", "_TRAVAIL"}) EXPECT_FALSE(p->supprimer_projet(nom)) << nom;
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_EQ(lire(fichier("_travail")), travail);
    // The project on screen: its named file goes, its work stays and becomes untitled.
    p->projet->nom = "Messe";
    EXPECT_TRUE(p->supprimer_projet(" Messe "));
    EXPECT_EQ(nouvelles_lignes(), S{"Projet « Messe » supprimé"});
    EXPECT_FALSE(fs::exists(fichier("Messe")));
    EXPECT_EQ(p->projet->nom, "");
    EXPECT_EQ(p->projet->toutes_zones().size(), 1u);
    // The working file is rewritten with the empty name. Had it kept "Messe", a restart from it
    // would bring back the name of a deleted project.
    EXPECT_EQ(lu("_travail").at("nom"), "");
    EXPECT_TRUE(p->projets.load()->empty());
}

TEST_F(Projets, SavingCases) {
    struct Cas {
        std::string courant;  // the project's name before
        std::string nom;      // asked
        std::vector<std::string> deja;
        std::string ligne;
        std::string fichier;  // written
        std::string apres;    // the project's name after
    };
    // An empty request means the current name, or "projet" when there is none. Only the project's
    // own file may be overwritten: "Messe" saved as "Messe" passes, but an untitled project does
    // not replace an existing "projet". Asking "messe" from "Messe" is refused too, since names
    // differing only in case collide.
    const std::vector<Cas> cas = {
        {"Messe", "", {"Messe"}, "Projet « Messe » enregistré", "Messe", "Messe"},
        {"", "", {}, "Projet « projet » enregistré", "projet", "projet"},
        {"", "", {"projet"}, "Ce projet existe déjà : choisissez un autre nom", "", ""},
        {"Messe", "Messe 2", {"Messe"}, "Projet « Messe 2 » enregistré", "Messe 2", "Messe 2"},
        {"Messe", "messe", {"Messe"}, "Ce projet existe déjà : choisissez un autre nom", "", "Messe"},
        {"Messe", "_TRAVAIL", {"Messe"}, "Ce nom est réservé au travail en cours", "", "Messe"},
    };
    for (const auto& c : cas) {
        fs::remove_all(projets());
        // The files laid down beforehand have no cameras, whereas the bridge's project has one
        // zone. Counting zones or cameras later tells which files were rewritten.
        for (const auto& d : c.deja) poser(d, Projet(d));
        pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
        p->projet->nom = c.courant;
        lignes_vues = page().size();
        const bool ecrit = !c.fichier.empty();
        EXPECT_EQ(p->enregistrer_projet(c.nom), ecrit) << c.nom;
        EXPECT_EQ(nouvelles_lignes().back(), c.ligne) << c.courant << " → " << c.nom;
        EXPECT_EQ(p->projet->nom, c.apres) << c.courant << " → " << c.nom;
        if (ecrit) {
            EXPECT_EQ(zones_de(lu(c.fichier)), 1u);
            EXPECT_EQ(lu("_travail").at("nom"), c.apres);
        }
        // The project's former file is never touched by a save under another name.
        if (c.courant == "Messe" && c.fichier != "Messe") {
            EXPECT_TRUE(lu("Messe").at("cameras").empty());
        }
    }
}

TEST_F(Projets, ASaveDuringAPoseReadIsDeferredAndReplayedOnce) {
    pont(false, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    p->projet->nom = "Messe";
    // Two pose reads are marked as under way by hand, with ids 1 and 2. While this set is not
    // empty, a save is put aside instead of written, as the poses it would record are still being
    // read.
    p->_poses_demandes = {1, 2};
    EXPECT_FALSE(p->enregistrer_projet("Gala"));
    EXPECT_FALSE(p->enregistrer_projet("Gala"));
    EXPECT_EQ(nouvelles_lignes(), (S{"Enregistrement en attente de la capture en cours",
                                     "Enregistrement en attente de la capture en cours"}));
    // Asking twice for the same name says the line twice but queues it once, so the replay writes
    // one file and says one line.
    EXPECT_EQ(p->_enregistrements_attendus, S{"Gala"});
    // The first of two overlapping reads ends: the save still waits.
    p->_poses_demandes.erase(1);
    // The end of a read calls for the replay, yet id 2 is still in the set, so nothing may be
    // written. Only the call made once the set is empty performs the save.
    p->_finir_enregistrements();
    EXPECT_FALSE(fs::exists(fichier("Gala")));
    p->_poses_demandes.erase(2);
    p->_finir_enregistrements();
    EXPECT_EQ(nouvelles_lignes(), S{"Projet « Gala » enregistré"});
    EXPECT_TRUE(p->_enregistrements_attendus.empty());
    EXPECT_EQ(p->projet->nom, "Gala");
}

TEST_F(Projets, ASwitchDropsTheSavesWaitingForACapture) {
    poser("Gala", Projet("Gala"));
    pont(false, m::projet({}));
    p->_poses_demandes = {1};
    p->enregistrer_projet("Attente");
    EXPECT_TRUE(p->charger_projet("Gala"));
    EXPECT_TRUE(p->_enregistrements_attendus.empty());
    const S lignes = page("warn");
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Projet changé : enregistrement en attente annulé"), lignes.end());
    // Replaying after the switch must find nothing to do. A request that survived it would write
    // the contents of "Gala" under "Attente", a name asked for another project.
    p->_finir_enregistrements();
    EXPECT_FALSE(fs::exists(fichier("Attente")));
}

TEST_F(Projets, TwoSavesUnderTwoNewNamesAreWrittenInOrder) {
    pont(true, m::projet({m::plan("cam:1", "fixe", 1, {m::zone(1, 1)})}));
    Renommages renommages(projets());
    // The file queue is held until lacher is set, so both saves are waiting together. Each call
    // returns false because nothing has been written yet, and the observed renames then show that
    // neither request was merged into the other or overtook it.
    occuper_file();
    EXPECT_FALSE(p->enregistrer_projet("Premier"));
    EXPECT_FALSE(p->enregistrer_projet("Second"));
    lacher.set();
    ASSERT_TRUE(p->attendre_sauvegardes(10.0));
    EXPECT_EQ(renommages.lus(), (S{"Premier.json", "Second.json"}));
    // Each rename waits for the loop and checks that the project is still the one saved.
    p->observer(horloge->maintenant(), studio.get());
    EXPECT_EQ(p->projet->nom, "Second");
}

// ---- opening resets the bridge, with a motorised camera on the simulated ONVIF camera

class OuvertureOnvif : public Projets {
protected:
    // The studio connects the camera by itself, so the test waits for that backend before putting
    // the simulated one in its place. Stored too early, the simulated backend could be overwritten
    // by the studio's own.
    void SetUp() override {
        Projets::SetUp();
        camera.horloge(horloge);
        const std::string url = "rtsp://127.0.0.1:9/Tribune";
        tribune = ajouter("Tribune", url, "ptz");
        ASSERT_TRUE(studio->open_camera(tribune));
        ASSERT_TRUE(essai_studio::attendre_que([&] { return studio->runtime(tribune)->ptz.load() != nullptr; }));
        onvif = camera.backend_connecte(horloge);
        studio->runtime(tribune)->ptz.store(onvif);
    }
    std::size_t stops() {
        const auto ops = camera.operations();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "Stop"));
    }
    essai::CameraOnvif camera;
    std::shared_ptr<ptz::OnvifSoapBackend> onvif;
    std::int64_t tribune = 0;
};

// The test fills the bridge's memories by hand with traces of zone 9, which "Gala" does not
// contain, and then opens "Gala". A trace that stayed would make the new project act on a zone it
// does not know.
TEST_F(OuvertureOnvif, OpeningAProjectOfThreeZonesStartsTheAutoPilotAfresh) {
    const std::string cle = "cam:" + std::to_string(tribune);
    auto gala = m::projet({m::plan(cle, "ptz", 1, {m::zone(1, 1), m::zone(2, 2), m::zone(3, 3)})});
    gala->nom = "Gala";
    poser("Gala", *gala);
    pont(false, m::projet({m::plan(cle, "ptz", 1, {m::zone(9, 1)})}));
    const auto rt = studio->runtime(tribune);
    rt->active_shot.store(std::make_shared<const Json>(Json{{"id", 9}}));
    rt->groupes.store(std::make_shared<const std::map<std::int64_t, Json>>(std::map<std::int64_t, Json>{{9, Json::object()}}));
    rt->groupes_date.store(12.0);
    _Essai essai;
    essai.camera_id = tribune;
    p->_essai = essai;
    p->_etat(tribune).zone_id = 9;
    p->_vues[cle] = _Vue{};
    p->_brouillon_divert[tribune]["depart"] = Pose{};
    p->_brouillon_images[tribune] = std::make_shared<const cv::Mat>();
    p->_pose_perimee_depuis[cle] = 1.0;
    {
        std::lock_guard l(p->_verrou_dit);
        p->_dit["7:ordre"] = {"7:ordre:x", 1.0};
    }
    p->suspendre("Geste manuel");
    const auto alea = p->directeur().alea;
    // The camera is moving when the project changes.
    rt->envoyer_vitesse(0.3, 0.0, 0.0);
    // The move is sent in the background. Waiting for the simulated camera to receive it makes
    // sure that a stop seen later follows a real movement.
    ASSERT_TRUE(essai_studio::attendre_que([&] {
        const auto ops = camera.operations();
        return std::count(ops.begin(), ops.end(), "ContinuousMove") > 0;
    }));
    // Stops may already have been received by now, so the test looks for an increase over this
    // count and not for a first stop.
    const std::size_t avant = stops();
    ASSERT_TRUE(p->charger_projet("Gala"));
    EXPECT_EQ(nouvelles_lignes().back(), "Projet « Gala » chargé (3 zone(s))");
    // The hard stop goes through the camera's own sender.
    EXPECT_TRUE(essai_studio::attendre_que([&] { return stops() > avant; }));
    EXPECT_EQ(rt->active_shot.load(), nullptr);
    EXPECT_TRUE(rt->groupes.load()->empty());
    EXPECT_EQ(rt->groupes_date.load(), 0.0);
    EXPECT_FALSE(p->_essai);
    EXPECT_TRUE(p->_etats.empty());
    EXPECT_TRUE(p->_vues.empty());
    EXPECT_TRUE(p->_brouillon_divert.empty());
    EXPECT_TRUE(p->_brouillon_images.empty());
    EXPECT_TRUE(p->_pose_perimee_depuis.empty());
    EXPECT_TRUE(p->_dit.empty());
    EXPECT_EQ(p->projet->nom, "Gala");
    // The table must point to the same object as the bridge. With two separate objects, a change
    // to the project would not reach the table.
    EXPECT_EQ(p->table->projet, p->projet);
    // The director's alea is the one thing compared here that must come through the reset
    // unchanged.
    EXPECT_EQ(p->directeur().alea, alea);
    EXPECT_FALSE(p->suspendu());
    EXPECT_EQ(zones_de(lu("_travail")), 3u);
    EXPECT_EQ(lu("_travail").at("nom"), "Gala");
}

}  // namespace
}  // namespace vistrel::autopilot
