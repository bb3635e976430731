// The clip catalogue over real temporary folders: videos.json read back tolerantly with its
// rename journal, the bounded request queue and its stop, marks and reservations, the folder and
// clip operations with their refusals and roll-back, the never-overwriting rename through its
// seams, and clips made by FFmpeg probed for real.
#include "vistrel/videos/catalogue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pairs/variable_environnement.hpp"
#include "video/essai_video.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;
using essai_video::attendre_que;

namespace {

void ecrire(const fs::path& p, const std::string& contenu = "x") {
    // Parent folders are created on the way, so a test can write videos.json or a clip before
    // anything else exists. An existing file is replaced.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contenu;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds an id of the accepted length, 32 characters. The loading test passes an upper-case letter
// to get one that is refused.
std::string id_de(char c) { return std::string(32, c); }

class Cat : public essai_video::Essai {
protected:
    // The catalogue must go first: its probe function writes to sondes, which is declared after
    // cat and so would be destroyed before it.
    void TearDown() override {
        cat.reset();
        Essai::TearDown();
    }
    fs::path clips() const { return dossier_ / "clips"; }
    fs::path etat() const { return dossier_ / "donnees" / "videos.json"; }

    OptionsCatalogue options(bool start = false) {
        OptionsCatalogue o;
        o.path = etat();
        o.start = start;
        // Answers 10 s and a 64 x 36 image whatever the file holds, and counts the calls.
        o.sonde = [this](const fs::path&, double) {
            ++sondes;
            return std::pair<double, cv::Mat>(10.0, cv::Mat(36, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
        };
        o.apercu = [](const cv::Mat&) { return std::string(64, 'e'); };
        return o;
    }
    void ouvrir(OptionsCatalogue o) {
        // The new catalogue is built before the old one is released, which is harmless to the
        // state file because construction reads nothing; the first pas() does the loading.
        cat = std::make_unique<CatalogueDossier>(std::move(o));
        cat->pas();
    }
    void ouvrir() { ouvrir(options()); }

    // Posts the request, then steps the catalogue until it is answered, for at most 100 steps. A
    // refusal comes out of resultat() as an exception, which refus turns into text.
    Json faire(const std::string& action, Json args = Json::object()) {
        args["action"] = action;
        auto a = cat->demander(action, args);
        for (int i = 0; i < 100 && !a->fini(); ++i) cat->pas();
        // EXPECT rather than ASSERT, because ASSERT can be used just in functions returning void.
        EXPECT_TRUE(a->fini());
        return a->resultat();
    }
    // Returns the message of the refusal, or an empty string when the action went through, so
    // comparing with "" checks success.
    std::string refus(const std::string& action, Json args = Json::object()) {
        try {
            faire(action, std::move(args));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // The folder with these files, chosen, checked twice: every clip "Disponible".
    void bibliotheque(const std::vector<std::string>& fichiers) {
        // The content of a file is its own name, so a test can still tell after a rename which
        // clip it is looking at.
        for (auto& f : fichiers) ecrire(clips() / f, f);
        if (!cat) ouvrir();
        faire("dossier", {{"dossier", clips().string()}});
        faire("actualiser");
    }
    // Ids are looked up by exact file name, and an unknown name gives an empty string.
    std::string id(const std::string& fichier) const {
        const Json s = cat->snapshot();
        for (auto& l : s["videos"])
            if (l["fichier"] == fichier) return l["id"];
        return "";
    }
    std::vector<std::string> fichiers() const {
        std::vector<std::string> v;
        // The copy is given a name so that it outlives the loop; the elements walked belong to it.
        const Json s = cat->snapshot();
        for (auto& l : s["videos"]) v.push_back(l["fichier"]);
        return v;
    }

    std::unique_ptr<CatalogueDossier> cat;
    // Atomic because the probe may run on the catalogue's own thread when start is true.
    std::atomic<int> sondes{0};
};

TEST_F(Cat, ChargementRelitLesLignes) {
    // Three rows survive: the first a, b and d. The second a repeats an id. Apart from those with
    // an id of 31 or 33 characters, the rows marked c have a valid id, so they fall on their other
    // fields: a path or hidden name, an extension, or a cut that is empty, negative, not finite or
    // not a number. A null end is accepted, a null start is not.
    const Json brutes = Json::array({
        Json{{"id", id_de('a')}, {"fichier", "Clip.MP4"}, {"name", "autre"}, {"enabled", 1}, {"debut", " 2.5 "},
             {"duree", 5}, {"signature", {1, 2}}, {"disponible", true}, {"statut", "Disponible"}, {"apercu", "k"}},
        Json{{"id", id_de('a')}, {"fichier", "double.mp4"}},
        Json{{"id", id_de('b')}, {"fichier", "b.mov"}, {"enabled", "true"}, {"fin", nullptr}},
        Json{{"id", id_de('d')}, {"fichier", "d.mkv"}, {"enabled", true}, {"debut", 1}, {"fin", 4}, {"apercu", 3}},
        Json{{"id", id_de('B')}, {"fichier", "x.mp4"}},
        Json{{"id", std::string(31, 'c')}, {"fichier", "x.mp4"}},
        Json{{"id", std::string(33, 'c')}, {"fichier", "x.mp4"}},
        Json{{"id", id_de('c')}, {"fichier", "../clip.mp4"}},
        Json{{"id", id_de('c')}, {"fichier", ".clip.mp4"}},
        Json{{"id", id_de('c')}, {"fichier", "a/clip.mp4"}},
        Json{{"id", id_de('c')}, {"fichier", "clip.txt"}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", nullptr}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", 2}, {"fin", 2}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", -1}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", "nan"}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"fin", "inf"}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", "deux"}},
        Json{{"id", id_de('c')}, {"fichier", "x.mp4"}, {"debut", Json::array()}},
        "pas une ligne",
    });
    // Junk is placed at other levels too: a 7 among archived rows, an archive that is not a list,
    // and an unknown key, which the next save drops.
    ecrire(etat(), ecrire_json(Json{{"dossier", clips().string()},
                                    {"videos", brutes},
                                    {"archives", {{"/ailleurs", Json::array({brutes[2], 7})}, {"/rien", 3}}},
                                    {"renommage", nullptr},
                                    {"autre", 1}},
                               FormeJson::fichier));
    fs::create_directories(clips());
    cat = std::make_unique<CatalogueDossier>(options());
    // Construction publishes an empty snapshot at revision 0, and loading waits for the first
    // step, so charge() tells an empty catalogue from one not read yet.
    EXPECT_EQ(cat->snapshot(), (Json{{"dossier", ""}, {"videos", Json::array()}, {"erreur", ""}, {"revision", 0}}));
    EXPECT_FALSE(cat->charge());
    cat->pas();
    EXPECT_TRUE(cat->charge());
    const Json v = cat->snapshot()["videos"];
    ASSERT_EQ(v.size(), 3u) << v.dump();
    // What the user set is read back, with " 2.5 " parsed as a number. The name is derived again
    // from the file name, and an enabled of 1 counts as false because it is not a boolean.
    // Duration, signature and availability are not taken from the saved row; the folder is empty
    // here, so the clip is reported missing.
    EXPECT_EQ(v[0], (Json{{"id", id_de('a')},
                          {"fichier", "Clip.MP4"},
                          {"name", "Clip"},
                          {"enabled", false},
                          {"debut", 2.5},
                          {"fin", nullptr},
                          {"duree", nullptr},
                          {"apercu", "k"},
                          {"signature", nullptr},
                          {"disponible", false},
                          {"statut", "Fichier supprimé ou déplacé"}}));
    EXPECT_EQ(v[1]["enabled"], false);
    EXPECT_EQ(v[2]["enabled"], true);
    EXPECT_EQ(v[2]["fin"], 4.0);
    // A thumbnail key that is not text is replaced by an empty one, without losing the row.
    EXPECT_EQ(v[2]["apercu"], "");
    EXPECT_EQ(cat->snapshot()["dossier"], clips().string());

    // The archived folder's rows come back with it; the current folder is never archived.
    faire("projet_dossier", {{"dossier", "/ailleurs"}});
    EXPECT_EQ(fichiers(), (std::vector<std::string>{"b.mov"}));
    const Json fichier = lire_json(lire(etat()));
    // The two folders change places: the rows of the one opened leave the archives, and those of
    // the one left enter them. Going back then restores the same ids in the same order.
    EXPECT_FALSE(fichier["archives"].contains("/ailleurs"));
    EXPECT_TRUE(fichier["archives"].contains(clips().string()));
    EXPECT_FALSE(fichier.contains("autre"));
    faire("projet_dossier", {{"dossier", clips().string()}});
    EXPECT_EQ(fichiers(), (std::vector<std::string>{"Clip.MP4", "b.mov", "d.mkv"}));
    EXPECT_EQ(id("Clip.MP4"), id_de('a'));
}

TEST_F(Cat, SansFichierEtFichierAbime) {
    ouvrir();
    // Loading publishes a new revision even when there is nothing to read, and writes no file by
    // itself.
    EXPECT_EQ(cat->snapshot()["revision"], 1);
    EXPECT_TRUE(cat->charge());
    EXPECT_FALSE(fs::exists(etat()));

    ecrire(etat(), "{\"dossier\": ");
    ouvrir();
    EXPECT_TRUE(cat->snapshot()["videos"].empty());
    // The damaged file is moved aside with its bytes intact, so a later save cannot overwrite what
    // might be recovered from it.
    EXPECT_FALSE(fs::exists(etat()));
    EXPECT_EQ(lire(fs::path(etat().string() + ".corrompu")), "{\"dossier\": ");
}

// The engine stopped between the journal's save and the row's: the next start follows the disk.
TEST_F(Cat, RenommageInterrompu) {
    // The journal holds the id and the new name while the row still has the old one. If the old
    // file is there, the row keeps it, even with the new name present. If just the new file is
    // there, the rename is taken as done. With neither, the old name stays and an error is shown.
    struct Cas {
        bool ancien, nouveau;
        std::string fichier, erreur;
    };
    const std::vector<Cas> cas = {
        {true, true, "avant.mp4", ""},
        {false, true, "apres.mp4", ""},
        {false, false, "avant.mp4", "Renommage interrompu : fichier à vérifier dans le dossier"},
    };
    for (const auto& x : cas) {
        fs::remove_all(clips());
        fs::create_directories(clips());
        if (x.ancien) ecrire(clips() / "avant.mp4");
        if (x.nouveau) ecrire(clips() / "apres.mp4");
        ecrire(etat(), ecrire_json(Json{{"dossier", clips().string()},
                                        {"videos", Json::array({Json{{"id", id_de('a')},
                                                                     {"fichier", "avant.mp4"},
                                                                     {"enabled", true},
                                                                     {"debut", 1.5},
                                                                     {"apercu", "k"}}})},
                                        {"renommage", {{"id", id_de('a')}, {"apres", "apres.mp4"}}}}));
        // The first check waits on the disk, so the snapshot is the one loading published.
        auto o = options();
        o.asynchrone = true;
        // Shared with the listing function by value, so the event lives as long as either the test
        // or the catalogue needs it.
        auto libre = std::make_shared<Evenement>();
        o.inventorier = [libre](const fs::path& d) {
            libre->wait();
            return inventaire_dossier(d);
        };
        ouvrir(o);
        const Json s = cat->snapshot();
        EXPECT_EQ(s["erreur"], x.erreur);
        const Json& l = s["videos"][0];
        EXPECT_EQ(l["fichier"], x.fichier);
        EXPECT_EQ(l["name"], fs::path(x.fichier).stem().string());
        EXPECT_EQ(l["id"], id_de('a'));
        EXPECT_EQ(l["enabled"], true);
        EXPECT_EQ(l["debut"], 1.5);
        EXPECT_EQ(l["apercu"], "k");
        // An empty order changes no row but does save, which is enough to clear the journal on
        // disk.
        faire("ordre", {{"ids", Json::array()}});
        EXPECT_TRUE(lire_json(lire(etat()))["renommage"].is_null());
        // Must come before the catalogue is released: nothing else sets the event, so a listing
        // still waiting on it would stay blocked.
        libre->set();
        cat.reset();
    }
}

// A project may name any absolute folder: one whose path runs through a file, or through a loop
// of links, holds no file at all, like a folder that does not exist.
TEST_F(Cat, UnDossierQuiPasseParUnFichierOuUneBoucleNeContientRien) {
    for (const bool boucle : {false, true}) {
        SCOPED_TRACE(boucle ? "boucle de liens" : "fichier");
        cat.reset();
        // Removes videos.json along with the clips, so the second pass starts from nothing. The
        // catalogue was released just before.
        fs::remove_all(dossier_);
        bibliotheque({"a.mp4", "b.mp4"});
        const std::string a = id("a.mp4");
        fs::remove_all(clips());
        if (boucle) {
            // A link that points to itself: resolving it fails with an error instead of answering
            // that the file is absent, and the catalogue must treat both alike.
            fs::create_symlink(clips(), clips());
        } else {
            ecrire(clips(), "plus un dossier");
        }
        EXPECT_THROW(cat->chemin(*cat->trouver(a)), ErreurValeur);
        // There is no file to delete through such a path, yet the row must still go.
        faire("supprimer", {{"id", a}});
        EXPECT_FALSE(cat->trouver(a));
        // A rename the engine stopped in over such a folder: the catalogue still loads.
        ecrire(etat(), ecrire_json(Json{{"dossier", clips().string()},
                                        {"videos", Json::array({Json{{"id", id_de('a')}, {"fichier", "avant.mp4"}}})},
                                        {"renommage", {{"id", id_de('a')}, {"apres", "apres.mp4"}}}}));
        ouvrir();
        EXPECT_TRUE(cat->charge());
        // Neither name can be found, so the interrupted rename ends with the old one, as when both
        // files are missing.
        EXPECT_EQ(fichiers(), std::vector<std::string>{"avant.mp4"});
    }
}

TEST_F(Cat, FileDeTrenteDeux) {
    ouvrir();
    std::vector<std::shared_ptr<Achevement>> reponses;
    std::vector<int> ordre;
    // Nothing is processed until pas() is called, so the requests pile up to the limit of 32.
    for (int i = 0; i < 32; ++i) {
        reponses.push_back(cat->demander("ordre", {{"ids", Json::array()}}));
        // Each callback notes its own number, copied by value, so the list shows the order in
        // which the answers came.
        reponses.back()->quand_fini([&ordre, i] { ordre.push_back(i); });
    }
    try {
        // The refusal is thrown straight to the caller and the request is not queued: the count
        // stays at 32.
        cat->demander("ordre", {{"ids", Json::array()}});
        ADD_FAILURE() << "33e demande acceptée";
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "Le catalogue est occupé ; réessayez");
    }
    EXPECT_EQ(cat->en_attente(), 32u);
    for (int i = 0; i < 40; ++i) cat->pas();
    std::vector<int> attendu(32);
    for (int i = 0; i < 32; ++i) attendu[i] = i;
    EXPECT_EQ(ordre, attendu);
    for (auto& r : reponses) EXPECT_EQ(r->resultat(), (Json{{"ok", true}}));
}

TEST_F(Cat, FermerAvecDemandesEnAttente) {
    ouvrir();
    std::vector<std::shared_ptr<Achevement>> reponses;
    for (int i = 0; i < 3; ++i) reponses.push_back(cat->demander("ordre", {{"ids", Json::array()}}));
    // Closing refuses new requests at once. Those already queued still get an answer, an exception
    // carrying the stop message, so nobody waits on them for ever.
    cat->fermer();
    EXPECT_THROW(cat->demander("actualiser", {}), ErreurValeur);
    cat->pas();
    for (auto& r : reponses) {
        ASSERT_TRUE(r->fini());
        try {
            r->resultat();
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Catalogue arrêté");
        }
    }
}

// Requests posted while the thread stops are all answered: none falls between the last drain
// and the end.
TEST_F(Cat, ArretNOublieAucuneDemande) {
    for (int essai = 0; essai < 20; ++essai) {
        // This catalogue has its own thread, so requests, processing and closing really do
        // overlap.
        auto c = std::make_unique<CatalogueDossier>(options(true));
        std::vector<std::shared_ptr<Achevement>> reponses;
        std::thread producteur([&] {
            for (;;) {
                // The producer posts as fast as it can. A full queue makes it yield and try again,
                // and the stop message ends its loop.
                try {
                    reponses.push_back(c->demander("ordre", {{"ids", Json::array()}}));
                } catch (const ErreurValeur& e) {
                    const std::string m = e.what();
                    if (m == "Catalogue arrêté") return;
                    std::this_thread::yield();
                }
            }
        });
        // The pause runs from 0 to 4 ms over the rounds, so the stop falls at different moments of
        // the traffic.
        std::this_thread::sleep_for(std::chrono::milliseconds(essai % 5));
        c->fermer();
        // The producer fills the list without a lock, so it must have ended before the list is
        // read here.
        producteur.join();
        for (auto& r : reponses) ASSERT_TRUE(attendre_que([&] { return r->fini(); }, 5.0));
    }
}

TEST_F(Cat, MarquesEtReservations) {
    bibliotheque({"a.mp4", "b.mp4"});
    const std::string a = id("a.mp4"), b = id("b.mp4");
    ASSERT_EQ(cat->snapshot()["videos"][0]["statut"], "Disponible");
    cat->reserver(a);
    // Reserving twice does not count twice: the single liberer further down is enough to allow the
    // folder change.
    cat->reserver(a);
    const std::string lecture = "Arrêtez la lecture avant de modifier cette vidéo";
    EXPECT_EQ(refus("supprimer", {{"id", a}}), lecture);
    EXPECT_EQ(refus("renommer", {{"id", a}, {"nom", "z"}}), lecture);
    EXPECT_EQ(refus("decouper", {{"id", a}, {"debut", 0}, {"fin", 1}}),
              "Arrêtez la lecture ou attendez la modification en cours");
    EXPECT_EQ(refus("dossier", {{"dossier", clips().string()}}), "Arrêtez la vidéo avant de changer de dossier");
    EXPECT_EQ(refus("projet_dossier", {{"dossier", ""}}), "Arrêtez la vidéo avant de changer de dossier");
    // Activation and order leave the file alone, so they are allowed while the clip is being
    // played.
    EXPECT_EQ(refus("activer", {{"id", a}, {"enabled", true}}), "");
    EXPECT_EQ(refus("ordre", {{"ids", {b, a}}}), "");
    EXPECT_TRUE(cat->marques().empty());

    // While a clip changes, it cannot be reserved; while the folder changes, none can.
    std::vector<std::string> vus;
    // The callback runs while the change is under way, which is the moment to try a reservation.
    // It receives the id of the clip, or no value when the whole folder changes, noted here as
    // "*".
    cat->installer_invalidate([&](const std::optional<std::string>& i) {
        vus.push_back(i.value_or("*"));
        try {
            cat->reserver(b);
            vus.push_back("réservé");
        } catch (const ErreurValeur& e) {
            vus.push_back(e.what());
        }
        vus.push_back(cat->en_mutation(a) ? "a en mutation" : "a libre");
    });
    // The reservation of a protects a alone, so b can be deleted, and during that change a is not
    // marked.
    EXPECT_EQ(refus("supprimer", {{"id", b}}), "");
    EXPECT_FALSE(fs::exists(clips() / "b.mp4"));
    EXPECT_EQ(vus, (std::vector<std::string>{b, "Modification du fichier en cours", "a libre"}));
    EXPECT_TRUE(cat->marques().empty());
    cat->liberer(a);
    vus.clear();
    fs::create_directories(dossier_ / "autres");
    EXPECT_EQ(refus("dossier", {{"dossier", (dossier_ / "autres").string()}}), "");
    // A folder change marks the clips as a whole, which is why a now shows as changing although
    // the callback was given no id.
    EXPECT_EQ(vus, (std::vector<std::string>{"*", "Modification du fichier en cours", "a en mutation"}));
    EXPECT_TRUE(cat->marques().empty());
    EXPECT_TRUE(cat->snapshot()["videos"].empty());
    // The id has left the catalogue by now, and reserving it still works: no mark remains, and
    // reserver does not ask for a known clip.
    cat->reserver(a);
    cat->liberer(a);
}

TEST_F(Cat, OrdreActivationEtSuppression) {
    bibliotheque({"a.mp4", "b.mp4", "c.mp4"});
    const std::string a = id("a.mp4"), b = id("b.mp4"), c = id("c.mp4");
    // The unknown id is skipped, and c, which the list leaves out, goes after the listed clips.
    faire("ordre", {{"ids", {b, id_de('0'), a}}});
    EXPECT_EQ(fichiers(), (std::vector<std::string>{"b.mp4", "a.mp4", "c.mp4"}));
    // A repeated id, an object and a bare string are refused whole, before anything moves.
    for (const Json& ids : {Json::array({a, a}), Json{{"a", 1}}, Json("a")}) {
        EXPECT_EQ(refus("ordre", {{"ids", ids}}), "Ordre invalide") << ids.dump();
    }
    EXPECT_EQ(refus("ordre"), "Ordre invalide");
    for (const Json& v : {Json(1), Json("true"), Json()}) {
        EXPECT_EQ(refus("activer", {{"id", a}, {"enabled", v}}), "Activation invalide");
    }
    EXPECT_EQ(refus("activer", {{"id", id_de('0')}, {"enabled", true}}), "Vidéo introuvable");
    faire("activer", {{"id", a}, {"enabled", true}});
    EXPECT_EQ(cat->trouver(a)->at("enabled"), true);
    // The clip is looked up before the action name is judged, so an unknown id hides an unknown
    // action.
    EXPECT_EQ(refus("tourner", {{"id", id_de('0')}}), "Vidéo introuvable");
    EXPECT_EQ(refus("tourner", {{"id", a}}), "Action vidéo inconnue");

    faire("supprimer", {{"id", c}});
    EXPECT_FALSE(fs::exists(clips() / "c.mp4"));
    EXPECT_FALSE(cat->trouver(c));
    // A file already gone, or a link, is not deleted; its row goes.
    fs::remove(clips() / "b.mp4");
    faire("supprimer", {{"id", b}});
    EXPECT_FALSE(cat->trouver(b));
    ecrire(dossier_ / "cible.mp4");
    fs::remove(clips() / "a.mp4");
    // The link takes the clip's name. Deleting through it would destroy a file outside the folder.
    fs::create_symlink(dossier_ / "cible.mp4", clips() / "a.mp4");
    faire("supprimer", {{"id", a}});
    EXPECT_TRUE(fs::exists(dossier_ / "cible.mp4"));
    EXPECT_TRUE(cat->snapshot()["videos"].empty());

    // The folder's refusals leave it as it was.
    ecrire(dossier_ / "fichier.txt");
    for (const std::string& d : {std::string(), std::string("relatif"), (dossier_ / "fichier.txt").string(),
                                 (dossier_ / "absent").string()}) {
        EXPECT_EQ(refus("dossier", {{"dossier", d}}), "Choisissez un dossier local existant") << d;
    }
    EXPECT_EQ(refus("projet_dossier", {{"dossier", "relatif"}}), "Le dossier vidéo du projet doit être un chemin absolu");
    EXPECT_EQ(cat->dossier(), clips().string());
    faire("projet_dossier", {{"dossier", ""}});
    EXPECT_EQ(cat->dossier(), "");
}

TEST_F(Cat, Renommer) {
    bibliotheque({"intro.mp4", "x.mp4", "Outro.MP4", "a.mp4", "garde.mp4"});
    const std::string intro = id("intro.mp4");
    // Only the case changes, so the new name must not be taken for a clash with the clip itself.
    faire("renommer", {{"id", intro}, {"nom", "Intro"}});
    EXPECT_TRUE(fs::exists(clips() / "Intro.mp4"));
    EXPECT_FALSE(fs::exists(clips() / "intro.mp4"));
    EXPECT_EQ(cat->trouver(intro)->at("name"), "Intro");
    // The row takes the signature of the file under its new name, so it still matches what is on
    // disk.
    EXPECT_EQ(cat->trouver(intro)->at("signature"), signature_json(signature(clips() / "Intro.mp4")));
    // Names are compared without case, extension included: outro.mp4 clashes with Outro.MP4 even
    // where the disk could hold both.
    EXPECT_EQ(refus("renommer", {{"id", id("x.mp4")}, {"nom", "outro"}}), "Un fichier porte déjà ce nom");
    EXPECT_TRUE(fs::exists(clips() / "x.mp4"));
    const std::string a = id("a.mp4");
    // The extension is kept and what the user types is the stem, so "clip.mov" gives clip.mov.mp4,
    // still an MP4.
    faire("renommer", {{"id", a}, {"nom", "clip.mov"}});
    EXPECT_EQ(cat->trouver(a)->at("fichier"), "clip.mov.mp4");
    EXPECT_EQ(cat->trouver(a)->at("name"), "clip.mov");
    EXPECT_EQ(lire(clips() / "clip.mov.mp4"), "a.mp4");
    // The same name saves and touches nothing.
    faire("renommer", {{"id", a}, {"nom", "clip.mov"}});
    EXPECT_TRUE(fs::exists(clips() / "clip.mov.mp4"));

    const std::string garde = id("garde.mp4");
    // Refused are empty names, spaces or dots at the edges, separators, colons and reserved device
    // names in either case. The length limit is 150 characters without the extension: 151 fails
    // here and 150 passes below.
    for (const std::string& nom : {std::string(""), std::string(" a"), std::string("a "), std::string(".a"),
                                   std::string("a."), std::string("a/b"), std::string("a\\b"), std::string("a:b"),
                                   std::string("con"), std::string("COM1"), std::string(151, 'n')}) {
        EXPECT_EQ(refus("renommer", {{"id", garde}, {"nom", nom}}), "Nom de fichier invalide") << nom;
    }
    EXPECT_EQ(refus("renommer", {{"id", garde}, {"nom", std::string(150, 'n')}}), "");
    EXPECT_TRUE(fs::exists(clips() / (std::string(150, 'n') + ".mp4")));

    // Read back after a restart: ids, names and the journal cleared.
    const Json avant = cat->snapshot()["videos"];
    // Released before reopening, so what comes back can come only from the file.
    cat.reset();
    ouvrir();
    const Json apres = cat->snapshot()["videos"];
    ASSERT_EQ(apres.size(), avant.size());
    for (std::size_t i = 0; i < avant.size(); ++i) {
        EXPECT_EQ(apres[i]["id"], avant[i]["id"]);
        EXPECT_EQ(apres[i]["fichier"], avant[i]["fichier"]);
    }
    EXPECT_TRUE(lire_json(lire(etat()))["renommage"].is_null());
}

// A refused save puts the catalogue back as it was (but a rename, which keeps what it did).
TEST_F(Cat, SauvegardeRefuseeRemetEnEtat) {
    bibliotheque({"a.mp4", "b.mp4"});
    const Json avant = cat->snapshot()["videos"];
    fs::remove(etat());
    // A folder standing where videos.json should go makes the save fail without touching
    // permissions.
    fs::create_directories(etat());
    const std::string refuse = "Les réglages vidéos n'ont pas pu être enregistrés";
    EXPECT_EQ(refus("ordre", {{"ids", {id("b.mp4")}}}), refuse);
    EXPECT_EQ(cat->snapshot()["videos"], avant);
    // The file is already gone when the save fails and cannot be brought back; the row returns all
    // the same, so memory agrees with the last accepted state.
    EXPECT_EQ(refus("supprimer", {{"id", id("a.mp4")}}), refuse);
    EXPECT_FALSE(fs::exists(clips() / "a.mp4"));
    EXPECT_EQ(cat->snapshot()["videos"], avant);
    // The journal is saved before the file is moved, so a refusal at that point leaves b.mp4 under
    // its old name.
    EXPECT_EQ(refus("renommer", {{"id", id("b.mp4")}, {"nom", "c"}}), refuse);
    EXPECT_TRUE(fs::exists(clips() / "b.mp4"));
    EXPECT_TRUE(cat->marques().empty());
}

TEST(Renommage, SansEcraser) {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char modele[] = "/tmp/vistrel-renommage-XXXXXX";
    const fs::path d = ::mkdtemp(modele);
    struct Cas {
        int lien;             // link's answer (-1: the real call)
        int exclusif;         // the exclusive rename's errno (0: done by the real call, -1: done here)
        bool cible_presente;  // a dangling link bears the new name
        std::string erreur;
        bool renomme;
    };
    // The hard link is tried first, since it cannot replace an existing name. ENOTSUP, EXDEV and
    // EPERM lead on to the exclusive rename, while ENOENT ends the attempt. If the exclusive
    // rename answers ENOTSUP or EINVAL, the target is checked and a plain rename follows. If it
    // answers EEXIST, the target is taken and the rename is refused.
    const std::vector<Cas> cas = {
        {-1, 0, false, "", true},
        {-1, 0, true, "[Errno 17] File exists", false},
        {ENOTSUP, ENOTSUP, false, "", true},
        {ENOTSUP, ENOTSUP, true, "Un fichier porte déjà ce nom", false},
        {EXDEV, EEXIST, false, "File exists", false},
        {EXDEV, -1, false, "", true},
        {EPERM, EINVAL, false, "", true},
        {ENOENT, 0, false, "[Errno 2] No such file or directory", false},
    };
    int n = 0;
    for (const auto& x : cas) {
        const fs::path s = d / ("source" + std::to_string(n) + ".mp4");
        // The number rises here, after both names are built, so source and target share it and
        // failure messages show one more.
        const fs::path c = d / ("cible" + std::to_string(n++) + ".mp4");
        ecrire(s, "contenu");
        // fs::exists follows links and would call this name free, so the check has to look at the
        // link itself.
        if (x.cible_presente) fs::create_symlink(d / "absent", c);
        const Signature avant = signature(s);
        AppelsRenommage appels;
        if (x.lien >= 0) appels.lien = [&](const fs::path&, const fs::path&) { return x.lien; };
        int exclusifs = 0;
        if (x.exclusif != 0) {
            appels.exclusif = [&](const fs::path& a, const fs::path& b) {
                ++exclusifs;
                if (x.exclusif > 0) throw ErreurOS(std::strerror(x.exclusif), x.exclusif);
                _renamex_excl(a, b);
            };
        }
        std::string erreur;
        try {
            renommer_sans_ecraser(s, c, appels);
        } catch (const ErreurOS& e) {
            erreur = e.what();
            // Whichever step finds the name taken, the error code must be EEXIST, so a caller need
            // not read the text.
            if (erreur.find("Un fichier") == 0 || x.erreur == "File exists") {
                EXPECT_EQ(e.code_errno(), EEXIST);
            }
        }
        // Just the start is compared, because the system's message may go on with the paths. For
        // an accepted rename, the checks on source and target below are what tell success.
        EXPECT_EQ(erreur.substr(0, x.erreur.size()), x.erreur) << n << " " << erreur;
        EXPECT_EQ(fs::exists(s), !x.renomme) << n;
        if (x.renomme) {
            EXPECT_EQ(lire(c), "contenu");
            EXPECT_EQ(signature(c), avant);
        }
        if (x.cible_presente) {
            EXPECT_TRUE(fs::is_symlink(c)) << n;
        }
    }
    // A change of case alone is a plain rename.
    ecrire(d / "intro.mp4", "i");
    // The link function throws an error that the test does not catch, which proves that this path
    // does not call it.
    renommer_sans_ecraser(d / "intro.mp4", d / "Intro.mp4",
                          {[](const fs::path&, const fs::path&) -> int { throw std::logic_error("lien"); }, nullptr});
    EXPECT_EQ(lire(d / "Intro.mp4"), "i");
    EXPECT_FALSE(fs::exists(d / "intro.mp4"));
    // Full case folding turns ß into ss, so two names of different lengths can be the same key.
    EXPECT_EQ(_cle_nom("Straße.MP4"), _cle_nom("STRASSE.mp4"));
    fs::remove_all(d);
}

// Clips made by FFmpeg, probed for real with their thumbnails stored; a truncated copy is refused.
TEST_F(Cat, ClipsFFmpeg) {
    // Sends the thumbnails stored by this test to its temporary folder. It must be set before the
    // catalogue starts saving them.
    essai::Variable donnees("VISTREL_DATA_DIR", (dossier_ / "donnees").c_str());
    fs::create_directories(clips());
    clip("clips/un.mp4", "testsrc=size=320x180:rate=25:duration=1", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    clip("clips/deux.mkv", "testsrc=size=320x180:rate=25:duration=1", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string complet = lire(clips() / "un.mp4");
    // FFmpeg by default writes the index of an MP4 at the end, so the first half alone cannot be
    // opened as a video.
    ecrire(clips() / "coupe.mp4", complet.substr(0, complet.size() / 2));
    auto o = options();
    // With no function given, the catalogue uses its real probe.
    o.sonde = nullptr;
    o.apercu = [](const cv::Mat& i) { return autopilot::enregistrer_apercu(i); };
    ouvrir(o);
    faire("dossier", {{"dossier", clips().string()}});
    faire("actualiser");
    std::map<std::string, Json> lignes;
    const Json s = cat->snapshot();
    for (auto& l : s["videos"]) lignes[l["fichier"]] = l;
    for (auto f : {"un.mp4", "deux.mkv"}) {
        const Json& l = lignes[f];
        EXPECT_EQ(l["statut"], "Disponible") << l.dump();
        EXPECT_NEAR(l["duree"].get<double>(), 1.0, 0.05);
        EXPECT_TRUE(fs::exists(autopilot::chemin_apercu(l["apercu"].get<std::string>())));
    }
    // rfind with position 0 tests the start of the text; what follows the prefix depends on the
    // probe's error.
    EXPECT_EQ(lignes["coupe.mp4"]["statut"].get<std::string>().rfind("Non disponible : ", 0), 0u)
        << lignes["coupe.mp4"].dump();
    EXPECT_FALSE(lignes["coupe.mp4"]["disponible"].get<bool>());
    // A cut through the catalogue, validated against the file.
    EXPECT_EQ(refus("decouper", {{"id", lignes["un.mp4"]["id"]}, {"debut", 0.2}, {"fin", 0.8}}), "");
    EXPECT_EQ(cat->trouver(lignes["un.mp4"]["id"])->at("fin"), 0.8);
    EXPECT_EQ(refus("decouper", {{"id", lignes["un.mp4"]["id"]}, {"debut", 0.2}, {"fin", 1.5}}),
              "Découpe incompatible avec le fichier — réglez le début et la fin");
}

}  // namespace
