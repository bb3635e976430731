// The camera book's actions against the real control room and book, in a private data folder:
// additions with and without a factory model, the saved hand-picked source, the list for the
// page, renames, roles, the start-up camera, and the deletion with its one grouped write.
#include <future>
#include <regex>

#include "app/sources_essai.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/transactions.hpp"

namespace essai_app {
namespace {

using namespace vistrel;
using studio::ADHOC_ID;
using studio::IdCamera;

constexpr const char* MODELE = "Rivuvuv D420A (usine)";

Json lire(const fs::path& chemin) {
    std::ifstream f(chemin);
    return Json::parse(f);
}

std::string octets(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::int64_t id_de(const Json& e) { return e["id"].get<std::int64_t>(); }

class Carnet : public Sources {
protected:
    Json entree(AppSources& app, std::int64_t id) { return app.cameras->get(id).value_or(Json()); }
};

TEST_F(Carnet, AjoutAvecModeleUsine) {
    auto app = construire();
    app->add_camera("Chaire", fichier(clip()), MODELE);
    const Json liste = app->cameras->list();
    ASSERT_EQ(liste.size(), 1u);
    const Json e = liste[0];
    const auto id = id_de(e);
    const Json& courbe = e["speed_calibration"];
    EXPECT_EQ(courbe["profil"], MODELE);
    EXPECT_TRUE(std::regex_match(courbe["mesure_le"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
        << "daté de l'ajout, pas de l'atelier : " << courbe["mesure_le"];
    EXPECT_EQ(courbe["points"].size(), 18u);
    EXPECT_EQ(courbe["tilt"]["points"].size(), 18u);
    EXPECT_EQ(courbe["zoom"]["points"].size(), 7u);
    EXPECT_EQ(e["tuning"], Json::parse(R"({"pan_min_deg": -168.0, "pan_max_deg": 168.0,
                                            "tilt_min_deg": -30.0, "tilt_max_deg": 90.0})"));
    for (const char* absent : {"fov_calibration", "axes"}) EXPECT_FALSE(e.contains(absent)) << absent;
    const auto m = messages(*app->hub);
    EXPECT_NE(std::find(m.begin(), m.end(),
                        std::string("Étalonnage d'usine « ") + MODELE +
                            " » appliqué (vitesses, angles de course) — un étalonnage sur place donnera mieux"),
              m.end())
        << tout(*app->hub);
    EXPECT_EQ(m.back(), "« Chaire » : ajoutée à la régie");
    ASSERT_TRUE(app->studio->runtime(id));
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(static_cast<int>(id))) << "rien n'était à l'antenne";
    // The file holds the same line.
    EXPECT_EQ(lire(app->cameras->path)["cameras"][0]["speed_calibration"]["profil"], MODELE);
}

TEST_F(Carnet, SourceConnueRenommeeSansProfil) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("Avant", fichier(mire));
    const auto id = id_de(app->cameras->list()[0]);
    app->add_camera("Après", fichier(mire), MODELE);
    const Json liste = app->cameras->list();
    ASSERT_EQ(liste.size(), 1u) << "rien d'ajouté";
    EXPECT_EQ(liste[0]["name"], "Après");
    EXPECT_FALSE(liste[0].contains("speed_calibration")) << "une ligne connue garde ses courbes";
    EXPECT_FALSE(liste[0].contains("deja_connue"));
    EXPECT_EQ(app->studio->runtime(id)->name, "Après") << "la caméra déjà ouverte prend le nom";
    EXPECT_EQ(messages(*app->hub).back(), "« Après » : déjà dans la régie");
    EXPECT_EQ(app->studio->runtimes()->size(), 1u);
}

TEST_F(Carnet, ModeleInconnuEtNomVide) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("", Json{{"source", "file"}, {"url", mire}, {"label", "rtsp://moi:secret@hote/x"}},
                    "Rivuvuv d420a (usine)");
    const Json e = app->cameras->list()[0];
    EXPECT_EQ(e["name"], "rtsp://hote/x") << "le libellé sans identifiants";
    EXPECT_FALSE(e.contains("speed_calibration"));
    const auto m = messages(*app->hub);
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "Modèle « Rivuvuv d420a (usine) » inconnu : caméra ajoutée sans étalonnage d'usine"),
              m.end());
    EXPECT_TRUE(app->studio->runtime(id_de(e))) << "ajoutée et ouverte malgré tout";
    app->add_camera("  ", Json{{"source", "file"}, {"url", mire + ".2"}});
    EXPECT_EQ(app->cameras->list()[1]["name"], "Caméra 2");
}

TEST_F(Carnet, AjoutNeChangePasUnProgrammePris) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("Une", fichier(mire));
    app->add_camera("Deux", Json{{"source", "file"}, {"url", mire}, {"index", 1}});
    const auto une = id_de(app->cameras->list()[0]);
    const auto deux = id_de(app->cameras->list()[1]);
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(static_cast<int>(une)));
    EXPECT_EQ(app->studio->mixer.pvw(), IdCamera(static_cast<int>(deux)));
}

TEST_F(Carnet, EcritureRefuseeRienNOuvre) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("A", fichier(mire));
    // The book's folder goes: every write of the book fails.
    fs::remove_all(donnees());
    struct Cas {
        Json source;
        const char* message;
    };
    const Cas cas[] = {{fichier(mire), "Caméra non enregistrée : écriture du carnet impossible"},
                       {Json{{"source", "file"}, {"url", mire + ".b"}}, "Caméra non ajoutée : écriture du carnet impossible"}};
    for (const auto& c : cas) {
        const Json avant = app->cameras->list();
        const auto ouvertes = app->studio->runtimes()->size();
        try {
            app->add_camera("Nouveau nom", c.source, MODELE);
            ADD_FAILURE() << "aucune erreur";
        } catch (const ErreurExecution& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(app->cameras->list(), avant);
        EXPECT_EQ(app->studio->runtimes()->size(), ouvertes);
    }
}

TEST_F(Carnet, EnregistrerLaSourceTestee) {
    auto app = construire();
    const std::string mire = clip();
    app->save_current_camera("Rien");
    EXPECT_EQ(messages(*app->hub).back(), "Testez d'abord une source : rien à enregistrer");
    EXPECT_EQ(app->hub->recent_log(1)[0].level, "warn");
    EXPECT_TRUE(app->cameras->list().empty());

    app->open_source(fichier(mire));
    app->close_source();
    // The last configuration opened is saved even once the source was closed.
    app->save_current_camera("Plateau");
    const Json liste = app->cameras->list();
    ASSERT_EQ(liste.size(), 1u);
    const auto id = id_de(liste[0]);
    EXPECT_EQ(messages(*app->hub).back(), "Caméra enregistrée : « Plateau »");
    EXPECT_FALSE(app->studio->runtime(ADHOC_ID));
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(static_cast<int>(id)));

    // The same address again: a rename, the long warning, and the book camera on programme.
    app->open_source(fichier(mire));
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(ADHOC_ID));
    app->save_current_camera("Chaire");
    EXPECT_EQ(app->cameras->list().size(), 1u);
    EXPECT_EQ(entree(*app, id)["name"], "Chaire");
    const auto derniere = app->hub->recent_log(1)[0];
    EXPECT_EQ(derniere.level, "warn");
    EXPECT_EQ(derniere.msg,
              "Cette adresse est déjà dans le carnet — ligne renommée « Chaire », rien d'ajouté. Deux caméras du même "
              "modèle sortent d'usine avec la même IP : changez l'adresse de l'une des deux (interface web de la "
              "caméra) avant de la brancher.");
    EXPECT_FALSE(app->studio->runtime(ADHOC_ID));
    EXPECT_FALSE(app->source_pending());
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(static_cast<int>(id)));
}

TEST_F(Carnet, ListePourLaPage) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("Ouverte", Json{{"source", "rtsp"}, {"url", "rtsp://admin:secret@127.0.0.1:9/flux"}});
    app->add_camera("Fermée", Json{{"source", "file"}, {"url", mire}});
    const auto ouverte = id_de(app->cameras->list()[0]);
    const auto fermee = id_de(app->cameras->list()[1]);
    app->studio->close_camera(fermee);
    {
        std::lock_guard l(app->cameras->_lock);
        for (auto& e : app->cameras->_cameras) {
            e["ptz"] = Json{{"backend", "onvif"}, {"username", "admin"}, {"password", "secret"}};
            e["speed_calibration"] = Json{{"points", Json::array()}};
            e["fov_calibration"] = Json{{"points", Json::array()}};
        }
    }
    app->cameras->set_role(fermee, "ptz");
    app->studio->runtime(ouverte)->error.store(
        std::make_shared<const std::string>("Connexion à rtsp://admin:secret@127.0.0.1:9/flux refusée"));
    const Json liste = app->saved_cameras();
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(ecrire_json(liste).find("secret"), std::string::npos) << liste.dump();
    for (const auto& e : liste)
        for (const char* absent : {"ptz", "speed_calibration", "fov_calibration"}) EXPECT_FALSE(e.contains(absent));
    EXPECT_EQ(liste[0]["url"], "rtsp://127.0.0.1:9/flux");
    EXPECT_EQ(liste[0]["error"], "Connexion à rtsp://127.0.0.1:9/flux refusée");
    EXPECT_EQ(liste[0]["connected"], false) << "injoignable";
    EXPECT_TRUE(liste[0]["role"].is_null());
    EXPECT_EQ(liste[1]["connected"], false);
    EXPECT_EQ(liste[1]["error"], "");
    EXPECT_EQ(liste[1]["role"], "ptz");
    // The book itself keeps everything.
    EXPECT_TRUE(entree(*app, ouverte).contains("ptz"));
    EXPECT_EQ(entree(*app, ouverte)["url"], "rtsp://admin:secret@127.0.0.1:9/flux");
}

TEST_F(Carnet, UneCameraQuiLivreEstConnectee) {
    auto app = construire();
    app->add_camera("Mire", fichier(clip()));
    const auto id = id_de(app->cameras->list()[0]);
    ASSERT_TRUE(essai::attendre([&] { return app->studio->runtime(id)->online(); }));
    EXPECT_EQ(app->saved_cameras()[0]["connected"], true);
}

TEST_F(Carnet, RenommerRoleEtDemarrage) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("A", fichier(mire));
    app->add_camera("B", Json{{"source", "file"}, {"url", mire}, {"index", 1}});
    const auto a = id_de(app->cameras->list()[0]);
    const auto b = id_de(app->cameras->list()[1]);

    app->rename_saved_camera(a, "   ");
    EXPECT_EQ(entree(*app, a)["name"], "A");
    EXPECT_EQ(app->studio->runtime(a)->name, "A");
    const std::string long_nom = "  " + std::string(70, 'x') + "  ";
    app->rename_saved_camera(a, long_nom);
    EXPECT_EQ(entree(*app, a)["name"], std::string(60, 'x'));
    EXPECT_EQ(app->studio->runtime(a)->name, std::string(60, 'x'));

    const auto avant = app->studio->runtime(b);
    app->set_camera_role(b, "ptz");
    EXPECT_EQ(entree(*app, b)["role"], "ptz");
    EXPECT_EQ(entree(*app, b)["role_confirme"], true);
    EXPECT_NE(app->studio->runtime(b), avant) << "rouverte";
    EXPECT_EQ(app->studio->mixer.pvw(), IdCamera(static_cast<int>(b))) << "à sa place";
    // The role kept, as the tiles name it, whatever the text sent.
    EXPECT_EQ(messages(*app->hub).back(), "Rôle de la caméra « B » : PTZ");
    app->set_camera_role(b, "");
    EXPECT_EQ(entree(*app, b)["role"], "fixe");
    EXPECT_EQ(messages(*app->hub).back(), "Rôle de la caméra « B » : Fixe");

    app->set_camera_autostart(b, true);
    EXPECT_EQ(entree(*app, a)["autostart"], false);
    EXPECT_EQ(entree(*app, b)["autostart"], true);
    app->set_camera_autostart(a, true);
    EXPECT_EQ(entree(*app, b)["autostart"], false);
    app->set_camera_autostart(a, false);
    EXPECT_FALSE(app->cameras->default_()) << "plus aucune caméra de démarrage";
}

// The deletion's fixture: two cameras, the first on programme with its sound live, its delay set.
class Suppression : public Carnet {
protected:
    void preparer(AppSources& app) {
        const std::string mire = clip();
        app.add_camera("Chaire", fichier(mire));
        app.add_camera("Nef", Json{{"source", "file"}, {"url", mire}, {"index", 1}});
        chaire = id_de(app.cameras->list()[0]);
        nef = id_de(app.cameras->list()[1]);
        app._stream_cfg = Json{{"synchro_video", {{"offsets_ms", {{std::to_string(chaire), 120}, {std::to_string(nef), 40}}}}},
                               {"audio", {{"source", "camera"}, {"camera", chaire}}}};
        ASSERT_TRUE(app._stream_store->save(app._stream_cfg));
        app.piste_designee = 7;
        app.piste_designee_camera = chaire;
    }
    std::int64_t chaire = 0, nef = 0;
};

TEST_F(Suppression, ToutEnUneEcriture) {
    auto app = construire();
    preparer(*app);
    const auto next_id = app->cameras->_next_id;
    app->delete_saved_camera(chaire);
    const Json livre = lire(app->cameras->path);
    ASSERT_EQ(livre["cameras"].size(), 1u);
    EXPECT_EQ(livre["cameras"][0]["id"], nef);
    EXPECT_EQ(livre["next_id"], next_id) << "un identifiant n'est jamais redonné";
    EXPECT_EQ(app->cameras->list().size(), 1u);
    const Json attendu = Json::parse(R"({"synchro_video": {"offsets_ms": {"2": 40}},
                                         "audio": {"source": "silence", "camera": null}})");
    EXPECT_EQ(lire(app->_stream_store->path), attendu);
    EXPECT_EQ(app->_stream_cfg, attendu);
    EXPECT_FALSE(app->studio->runtime(chaire));
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(static_cast<int>(nef))) << "la première caméra restante";
    EXPECT_EQ(app->rebranchements.load(), 1);
    EXPECT_EQ(app->casques.load(), 1);
    EXPECT_EQ(app->synchros.load(), 1) << "les autres retards réappliqués";
    EXPECT_FALSE(app->piste_designee);
    EXPECT_FALSE(app->piste_designee_camera);
    EXPECT_EQ(messages(*app->hub).back(), "Caméra supprimée avec ses zones, divertissements et réglages");

    // The last camera: nothing on programme; its sound was not live, the sound is left alone.
    app->delete_saved_camera(nef);
    EXPECT_FALSE(app->studio->mixer.pgm());
    EXPECT_EQ(app->rebranchements.load(), 1);
    EXPECT_EQ(app->synchros.load(), 2);
    EXPECT_EQ(lire(app->_stream_store->path)["synchro_video"]["offsets_ms"], Json::object());
}

// The state line counts the control room's cameras as they come and go, once it runs.
TEST_F(Carnet, LigneDEtatSuitLesAjoutsEtLesSuppressions) {
    auto app = construire();
    const std::string mire = clip();
    app->add_camera("Chaire", fichier(mire));
    EXPECT_EQ(app->status, "demarrage") << "le démarrage écrit sa propre ligne";
    const auto chaire = id_de(app->cameras->list()[0]);
    app->status = "actif";
    app->add_camera("Nef", Json{{"source", "file"}, {"url", mire}, {"index", 1}});
    const auto nef = id_de(app->cameras->list()[1]);
    EXPECT_EQ(app->status, "actif");
    EXPECT_EQ(app->status_message, "Régie : 2 caméra(s)");
    app->delete_saved_camera(chaire);
    EXPECT_EQ(app->status_message, "Régie : 1 caméra(s)");
    app->delete_saved_camera(nef);
    EXPECT_EQ(app->status, "attente");
    EXPECT_EQ(app->status_message, "");
    // The configuration's camera alone keeps its line; a book camera beside it is counted with it.
    app->open_source(fichier(mire));
    EXPECT_EQ(app->status_message, "Source : Fichier mire.mp4");
    app->add_camera("Tribune", Json{{"source", "file"}, {"url", mire}, {"index", 2}});
    EXPECT_EQ(app->status_message, "Régie : 2 caméra(s)");
    // An error line is not the count's to replace.
    app->_set_status("erreur", "Panne");
    app->delete_saved_camera(id_de(app->cameras->list()[0]));
    EXPECT_EQ(app->status, "erreur");
    EXPECT_EQ(app->status_message, "Panne");
}

TEST_F(Suppression, IdentifiantAbsentRienQueLaLigne) {
    auto app = construire();
    preparer(*app);
    const std::string carnet = octets(app->cameras->path);
    app->delete_saved_camera(99);
    EXPECT_EQ(app->cameras->list().size(), 2u);
    EXPECT_EQ(lire(app->cameras->path), Json::parse(carnet));
    EXPECT_EQ(app->rebranchements.load(), 0);
    EXPECT_EQ(messages(*app->hub).back(), "Caméra supprimée avec ses zones, divertissements et réglages");
}

TEST_F(Suppression, EcritureEnEchecToutCommeAvant) {
    auto app = construire();
    preparer(*app);
    const std::string carnet = octets(app->cameras->path);
    const std::string flux = octets(app->_stream_store->path);
    const Json livre = app->cameras->list();
    const Json reglages = app->_stream_cfg;
    const auto pgm = app->studio->mixer.pgm();
    // The group fails once the book was already replaced: it must be put back.
    transactions::essai::fixer_trace([](std::string_view ev, const fs::path& p) {
        if (ev == "phase" && p == "cible-0") throw ErreurOS("disque plein");
    });
    EXPECT_THROW(app->delete_saved_camera(chaire), ErreurOS);
    transactions::essai::fixer_trace(nullptr);
    EXPECT_EQ(octets(app->cameras->path), carnet);
    EXPECT_EQ(octets(app->_stream_store->path), flux);
    EXPECT_EQ(app->cameras->list(), livre);
    EXPECT_EQ(app->_stream_cfg, reglages);
    EXPECT_TRUE(app->studio->runtime(chaire));
    EXPECT_EQ(app->studio->mixer.pgm(), pgm);
    EXPECT_EQ(app->rebranchements.load(), 0);
    EXPECT_EQ(app->synchros.load(), 0);
    EXPECT_EQ(app->piste_designee, std::optional<std::int64_t>(7));
    EXPECT_EQ(app->piste_designee_camera, std::optional<std::int64_t>(chaire));
}

TEST_F(Suppression, LesProjetsDansLeMemeGroupe) {
    auto app = construire();
    preparer(*app);
    const std::string cle = "cam:" + std::to_string(chaire);
    auto plan = [](const std::string& k) {
        auto p = std::make_shared<autopilot::PlanCamera>();
        p->camera_key = k;
        p->nom = k;
        return p;
    };
    // A saved project names the camera, and so does the one on screen once it is opened.
    autopilot::Projet gala("Gala", {plan(cle), plan("cam:" + std::to_string(nef))});
    ASSERT_TRUE(gala.enregistrer(autopilot::chemin_projet("Gala")));
    autopilot::Projet autre("Autre", {plan(cle)});
    ASSERT_TRUE(autre.enregistrer(autopilot::chemin_projet("Autre")));
    ASSERT_TRUE(app->autopilot->charger_projet("Gala"));
    ASSERT_TRUE(app->autopilot->attendre_sauvegardes(10.0));
    int groupes = 0;
    std::vector<std::string> cibles;
    transactions::essai::fixer_trace([&](std::string_view ev, const fs::path& p) {
        if (ev == "phase" && p == "copies") ++groupes;
        if (ev == "renomme" && p.extension() == ".json" && p.parent_path().filename() != "transactions" &&
            p.filename() != "manifest.json")
            cibles.push_back(p.filename().string());
    });
    app->delete_saved_camera(chaire);
    transactions::essai::fixer_trace(nullptr);
    EXPECT_EQ(groupes, 1);
    std::sort(cibles.begin(), cibles.end());
    const std::vector<std::string> attendu{"Autre.json", "Gala.json", "_travail.json", "cameras.json",
                                           app->_stream_store->path.filename().string()};
    auto tri = attendu;
    std::sort(tri.begin(), tri.end());
    EXPECT_EQ(cibles, tri);
    for (const char* nom : {"Gala", "Autre", "_travail"}) {
        const Json projet = lire(autopilot::chemin_projet(nom));
        for (const auto& c : projet["cameras"]) EXPECT_NE(c["camera_key"], cle) << nom;
    }
    EXPECT_EQ(lire(app->cameras->path)["cameras"].size(), 1u);
    EXPECT_EQ(messages(*app->hub).back(), "Caméra supprimée avec ses zones, divertissements et réglages");
}

class PasserelleOccupee : public app::Passerelle {
public:
    bool attendre_sauvegardes(double timeout) override {
        attentes.push_back(timeout);
        return false;
    }
    void retirer_camera(std::int64_t, const transactions::Documents&) override { ++retraits; }
    std::vector<double> attentes;
    int retraits = 0;
};

TEST_F(Suppression, SauvegardesEnCoursAttenteBornee) {
    auto passerelle = std::make_shared<PasserelleOccupee>();
    app::Fabriques f;
    f.passerelle = [passerelle](VistrelApp&, std::function<bool()>) { return passerelle; };
    auto app = construire(config_minimale(), f);
    preparer(*app);
    const std::string carnet = octets(app->cameras->path);
    app->delete_saved_camera(chaire);
    EXPECT_EQ(passerelle->attentes, std::vector<double>{2.0});
    EXPECT_EQ(passerelle->retraits, 0);
    EXPECT_EQ(octets(app->cameras->path), carnet);
    EXPECT_EQ(app->cameras->list().size(), 2u);
    EXPECT_TRUE(app->studio->runtime(chaire));
    const auto derniere = app->hub->recent_log(1)[0];
    EXPECT_EQ(derniere.level, "warn");
    EXPECT_EQ(derniere.msg.rfind("Caméra non supprimée : ", 0), 0u) << derniere.msg;
}

// Tells where the deletion stands when it hands over the camera's removal.
class PasserelleVerrous : public app::Passerelle {
public:
    void sous_projets(const std::function<void()>& faire) override {
        ordre.push_back("projets");
        dans_projets = true;
        faire();
        dans_projets = false;
    }
    void retirer_camera(std::int64_t, const transactions::Documents& documents) override {
        // Asked of another thread: only a thread that does not hold it may try the book's lock.
        const bool carnet_tenu = std::async(std::launch::async, [this] {
                                     if (!carnet->try_lock()) return true;
                                     carnet->unlock();
                                     return false;
                                 }).get();
        ordre.push_back(std::string(dans_projets ? "retrait sous les projets" : "retrait hors des projets") +
                        (carnet_tenu ? ", carnet tenu" : ", carnet libre"));
        transactions::ecrire_transaction(documents);
    }
    std::mutex* carnet = nullptr;
    bool dans_projets = false;
    std::vector<std::string> ordre;
};

TEST_F(Suppression, LesProjetsAvantLeCarnetCommeAuChargementDUnProjet) {
    auto passerelle = std::make_shared<PasserelleVerrous>();
    app::Fabriques f;
    f.passerelle = [passerelle](VistrelApp&, std::function<bool()>) { return passerelle; };
    auto app = construire(config_minimale(), f);
    preparer(*app);
    passerelle->carnet = &app->cameras->_lock;
    app->delete_saved_camera(chaire);
    EXPECT_EQ(passerelle->ordre, (std::vector<std::string>{"projets", "retrait sous les projets, carnet tenu"}));
    EXPECT_EQ(app->cameras->list().size(), 1u);
    EXPECT_FALSE(app->studio->runtime(chaire));
}

}  // namespace
}  // namespace essai_app
