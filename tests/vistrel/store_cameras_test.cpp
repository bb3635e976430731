// The camera book: loading, identifiers, adding and removing, credentials at rest, and the
// per-camera settings.
#include <gtest/gtest.h>
#include <time.h>

#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"

namespace vistrel::store {
namespace {

using journal::Niveau;

class Carnet : public essai::DossierDonnees {
protected:
    fs::path fichier() const { return dir / "cameras.json"; }
    std::unique_ptr<CameraStore> ouvrir() { return std::make_unique<CameraStore>(fs::path{}, coffre); }
    std::unique_ptr<CameraStore> ouvrir_avec(const std::string& contenu) {
        ecrire(fichier(), contenu);
        return ouvrir();
    }
    Json fichier_json() const { return Json::parse(lire(fichier())); }
    std::shared_ptr<CoffreMemoire> coffre = std::make_shared<CoffreMemoire>();
};

Json rtsp(const std::string& url, const std::string& label = "") {
    return Json::object({{"source", "rtsp"}, {"url", url}, {"label", label}});
}

TEST_F(Carnet, SansFichier) {
    auto c = ouvrir();
    EXPECT_EQ(c->path, fichier());
    EXPECT_EQ(c->list(), Json::array());
    EXPECT_EQ(c->_next_id, 1);
    EXPECT_FALSE(c->fiable);
    EXPECT_FALSE(fs::exists(fichier()));
    Json e = c->add("Scène", rtsp("rtsp://10.0.0.5/flux"));
    EXPECT_EQ(e.dump(), R"({"id":1,"name":"Scène","kind":"rtsp","url":"rtsp://10.0.0.5/flux","index":0,"label":"","autostart":false})");
    EXPECT_EQ(fichier_json()["next_id"], 2);
    EXPECT_EQ(fichier_json()["cameras"][0], e);
    EXPECT_EQ(fs::status(fichier()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The engine wrote the book itself: what the file holds is known for the rest of the run.
    EXPECT_TRUE(c->fiable);
}

TEST_F(Carnet, LectureEtCompteur) {
    struct Cas {
        std::string contenu;
        std::vector<std::int64_t> ids;
        std::int64_t next;
        bool fiable;
    };
    const std::vector<Cas> cas = {
        {R"({"cameras": []})", {}, 1, true},
        {R"({"cameras": [{"id": 3}, {"id": 7}], "next_id": 10})", {3, 7}, 10, true},
        {R"({"cameras": [{"id": 3}, {"id": 7}], "next_id": 2})", {3, 7}, 8, true},
        {R"({"cameras": [{"id": "3"}, {"id": 3.0}, {"id": true}, {"id": 0}, {"id": -1}, {}, 4, {"id": 2}]})", {2}, 3, false},
        {R"({"cameras": {"id": 1}})", {}, 1, false},
        {R"({"next_id": 5})", {}, 5, false},
        {R"([{"id": 1}])", {}, 1, false},
        {R"({"cameras": [{"id": 1}], "next_id": "12"})", {1}, 12, true},
        {R"({"cameras": [{"id": 1}], "next_id": 12.9})", {1}, 12, true},
        {R"({"cameras": [{"id": 1}], "next_id": " 12 "})", {1}, 12, true},
        {R"({"cameras": [{"id": 1}], "next_id": "abc"})", {1}, 2, true},
        {R"({"cameras": [{"id": 1}], "next_id": null})", {1}, 2, true},
        {R"({"cameras": [{"id": 1}], "next_id": [20]})", {1}, 2, true},
        {R"({"cameras": [{"id": 1}], "next_id": Infinity})", {1}, 2, true},
        {R"({"cameras": [{"id": 1}], "next_id": NaN})", {1}, 2, true},
        {"pas du json", {}, 1, false},
    };
    for (auto& k : cas) {
        SCOPED_TRACE(k.contenu);
        fs::remove(fichier());
        auto c = ouvrir_avec(k.contenu);
        std::vector<std::int64_t> ids;
        for (auto& e : c->list()) ids.push_back(e["id"].get<std::int64_t>());
        EXPECT_EQ(ids, k.ids);
        EXPECT_EQ(c->_next_id, k.next);
        EXPECT_EQ(c->fiable, k.fiable);
    }
}

TEST_F(Carnet, ElementsEcartesDisparaissentALaProchaineEcriture) {
    auto c = ouvrir_avec(R"({"cameras": [{"id": "3"}, {"id": 4, "autre": {"x": [1]}}], "next_id": 9})");
    c->add("", rtsp("rtsp://h/"));
    Json f = fichier_json();
    ASSERT_EQ(f["cameras"].size(), 2u);
    EXPECT_EQ(f["cameras"][0].dump(), R"({"id":4,"autre":{"x":[1]}})");
    EXPECT_EQ(f["cameras"][1]["id"], 9);
    EXPECT_EQ(f["next_id"], 10);
}

TEST_F(Carnet, IdentifiantsEnDouble) {
    auto c = ouvrir_avec(R"({"cameras": [{"id": 5, "name": "a"}, {"id": 5, "name": "b"}, {"id": 6}]})");
    EXPECT_EQ((*c->get(5))["name"], "a");
    c->remove(5);
    EXPECT_EQ(c->list().size(), 1u);
    EXPECT_FALSE(c->get(5));
    EXPECT_EQ(c->add("", rtsp("rtsp://x/"))["id"], 7);
}

TEST_F(Carnet, MemeSourceDejaConnue) {
    auto c = ouvrir();
    c->add("A", rtsp("rtsp://u:p@h/1"));
    Json r = c->add("  Nouveau nom  ", Json::object({{"url", "rtsp://u:p@h/1"}, {"role", "ptz"}, {"label", "L"}}));
    EXPECT_EQ(r["deja_connue"], true);
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["name"], "Nouveau nom");
    EXPECT_FALSE(r.contains("role"));
    EXPECT_EQ(r["label"], "");
    EXPECT_FALSE((*c->get(1)).contains("deja_connue"));
    // An empty name changes nothing, the book is still written.
    fs::remove(fichier());
    Json r2 = c->add(" ", rtsp("rtsp://u:p@h/1", "autre"));
    EXPECT_EQ(r2["name"], "Nouveau nom");
    EXPECT_EQ(r2["deja_connue"], true);
    EXPECT_TRUE(fs::exists(fichier()));
    // Other credentials, another index or another device: new cameras.
    EXPECT_EQ(c->add("", rtsp("rtsp://u:q@h/1"))["id"], 2);
    EXPECT_EQ(c->add("", Json::object({{"url", "rtsp://u:p@h/1"}, {"index", 1}}))["id"], 3);
    EXPECT_EQ(c->add("", Json::object({{"source", "usb"}, {"device", "Cam A"}}))["id"], 4);
    EXPECT_EQ(c->add("", Json::object({{"source", "usb"}, {"device", "Cam B"}}))["id"], 5);
    EXPECT_EQ(c->add("", Json::object({{"source", "usb"}, {"device", "Cam B"}}))["deja_connue"], true);
    EXPECT_EQ(c->add("", Json::object({{"source", "usb"}}))["id"], 6);
    EXPECT_EQ(c->_next_id, 7);
}

TEST_F(Carnet, NomsEtChamps) {
    auto c = ouvrir();
    EXPECT_EQ(c->add("", rtsp("rtsp://a/"))["name"], "Caméra 1");
    const std::string long70 = std::string(60, 'x') + std::string(10, 'y');
    EXPECT_EQ(c->add("  " + long70 + "  ", rtsp("rtsp://b/"))["name"], std::string(60, 'x'));
    EXPECT_EQ(c->add("", rtsp("rtsp://c/", "rtsp://admin:secret@10.0.0.9:554/live"))["name"], "rtsp://10.0.0.9:554/live");
    Json usb = c->add("", Json::object({{"source", "usb"}, {"device", "   "}, {"index", "2"}}));
    EXPECT_FALSE(usb.contains("device"));
    EXPECT_EQ(usb["index"], 2);
    EXPECT_EQ(c->add("", Json::object({{"source", "usb"}, {"device", std::string(200, 'd')}}))["device"],
              std::string(120, 'd'));
    EXPECT_EQ(c->add("", Json::object({{"url", "rtsp://r/"}, {"role", "fixe"}}))["role"], "fixe");
    EXPECT_FALSE(c->add("", Json::object({{"url", "rtsp://s/"}, {"role", ""}})).contains("role"));
    // An index that does not convert fails before anything changes.
    const auto avant = c->list();
    EXPECT_THROW(c->add("x", Json::object({{"url", "rtsp://t/"}, {"index", "1.5"}})), ErreurValeur);
    EXPECT_THROW(c->add("x", Json::object({{"url", "rtsp://t/"}, {"index", nullptr}})), ErreurType);
    EXPECT_EQ(c->list(), avant);
}

TEST_F(Carnet, ReserverIdentifiants) {
    auto c = ouvrir_avec(R"({"cameras": [], "next_id": 3})");
    c->reserver_identifiants({});
    c->reserver_identifiants({1, 2});
    EXPECT_FALSE(fs::exists(fichier().string() + ".tmp"));
    EXPECT_EQ(lire(fichier()), R"({"cameras": [], "next_id": 3})");
    c->reserver_identifiants({4, 9});
    EXPECT_EQ(c->_next_id, 10);
    EXPECT_EQ(fichier_json()["next_id"], 10);
    c->remove(42);  // absent: the book is written unchanged
    EXPECT_EQ(fichier_json()["next_id"], 10);
    EXPECT_EQ(c->add("", rtsp("rtsp://a/"))["id"], 10);
}

TEST_F(Carnet, IdentifiantsBornes) {
    const std::int64_t M = CameraStore::ID_MAX;
    const std::string max = std::to_string(M);
    // A counter beyond the bound reads as "every id used"; the saved cameras stay.
    for (const std::string& suivant : {std::string("9223372036854775807"), std::string("18446744073709551615"),
                                       std::to_string(M + 1), std::string("1e300"),
                                       std::string("\"99999999999999999999\"")}) {
        SCOPED_TRACE(suivant);
        const std::string contenu = R"({"cameras": [{"id": 4, "name": "Scène"}], "next_id": )" + suivant + "}";
        auto c = ouvrir_avec(contenu);
        EXPECT_EQ(c->_next_id, M + 1);
        try {
            c->add("Nouvelle", rtsp("rtsp://10.0.0.9/"));
            ADD_FAILURE() << "ajout accepté au-delà du plus grand identifiant";
        } catch (const ErreurExecution& e) {
            EXPECT_EQ(std::string(e.what()), "Caméra non ajoutée : plus aucun identifiant libre dans le carnet (le plus grand, " +
                                                 max + ", est déjà donné)");
        }
        EXPECT_EQ(lire(fichier()), contenu) << "rien n'est écrit";
        EXPECT_EQ(c->list().size(), 1u);
        // A source already in the book is still found: it takes no id.
        c.reset();
        auto d = ouvrir_avec(R"({"cameras": [{"id": 4, "kind": "rtsp", "url": "rtsp://a/", "index": 0}], "next_id": )" + suivant + "}");
        EXPECT_TRUE(d->add("Renommée", rtsp("rtsp://a/"))["deja_connue"]);
    }
    // The last id is given once; across reloads and a removal it is never given again.
    auto c = ouvrir_avec(R"({"cameras": [{"id": 2}], "next_id": )" + max + "}");
    EXPECT_EQ(c->add("Dernière", rtsp("rtsp://10.0.0.9/"))["id"], M);
    EXPECT_THROW(c->add("Une de trop", rtsp("rtsp://10.0.0.10/")), ErreurExecution);
    c = ouvrir();
    EXPECT_TRUE(c->fiable);
    EXPECT_EQ(c->list().size(), 2u);
    EXPECT_EQ(c->get(M).value()["name"], "Dernière");
    c->remove(M);
    c = ouvrir();
    EXPECT_EQ(c->_next_id, M + 1);
    EXPECT_THROW(c->add("Une de trop", rtsp("rtsp://10.0.0.10/")), ErreurExecution);
    // Reserved ids at or beyond the bound exhaust the counter without passing it.
    auto r = ouvrir_avec(R"({"cameras": []})");
    r->reserver_identifiants({std::numeric_limits<std::int64_t>::max()});
    EXPECT_EQ(r->_next_id, M + 1);
    EXPECT_EQ(fichier_json()["next_id"], M + 1);
    // A kept entry beyond the bound (written by hand) also leaves no id to give.
    auto k = ouvrir_avec(R"({"cameras": [{"id": 9000000000000000000}]})");
    EXPECT_EQ(k->list().size(), 1u);
    EXPECT_EQ(k->_next_id, M + 1);
}

TEST_F(Carnet, EcritureRateeDefaitLaMemoire) {
    const fs::path sous = dir / "sous" / "cameras.json";
    CameraStore c(sous, coffre);
    EXPECT_THROW(
        {
            try {
                c.add("A", rtsp("rtsp://a/"));
            } catch (const ErreurExecution& e) {
                EXPECT_STREQ(e.what(), "Caméra non ajoutée : écriture du carnet impossible");
                throw;
            }
        },
        ErreurExecution);
    EXPECT_EQ(c.list(), Json::array());
    EXPECT_EQ(c._next_id, 1);
    auto textes = textes_crochet();
    ASSERT_EQ(textes.size(), 1u);
    EXPECT_EQ(textes[0].rfind("Enregistrement du carnet impossible : ", 0), 0u);

    fs::create_directories(sous.parent_path());
    EXPECT_EQ(c.add("A", rtsp("rtsp://a/"))["id"], 1);
    c.add("B", rtsp("rtsp://b/"));
    fs::remove_all(sous.parent_path());

    const Json avant = c.list();
    struct Cas {
        std::function<void()> operation;
        std::string message;
    };
    const std::vector<Cas> cas = {
        {[&] { c.add("Autre", rtsp("rtsp://a/")); }, "Caméra non enregistrée : écriture du carnet impossible"},
        {[&] { c.add("C", rtsp("rtsp://c/")); }, "Caméra non ajoutée : écriture du carnet impossible"},
        {[&] { c.remove(1); }, "Suppression non enregistrée dans le carnet de caméras"},
        {[&] { c.reserver_identifiants({50}); }, "Compteur de caméras non enregistré"},
        {[&] { c.set_tuning(1, Json::object({{"kp", 1}})); }, "Réglages non enregistrés dans le carnet de caméras"},
    };
    for (auto& k : cas) {
        SCOPED_TRACE(k.message);
        try {
            k.operation();
            ADD_FAILURE() << "pas d'erreur";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), k.message);
        }
        EXPECT_EQ(c.list(), avant);
        EXPECT_EQ(c._next_id, 3);
    }
    fs::create_directories(sous.parent_path());
    EXPECT_EQ(c.add("C", rtsp("rtsp://c/"))["id"], 3);
}

TEST_F(Carnet, CoffreQuiRefuseFaitEchouerLEcriture) {
    auto c = ouvrir();
    c->add("A", rtsp("rtsp://a/"));
    coffre->refuser(true);
    EXPECT_THROW(c->add("B", rtsp("rtsp://u:p@b/")), ErreurExecution);
    EXPECT_EQ(c->list().size(), 1u);
    EXPECT_EQ(fichier_json()["cameras"].size(), 1u);
    // An address without credentials needs no item.
    EXPECT_EQ(c->add("C", rtsp("rtsp://c/"))["id"], 2);
}

TEST_F(Carnet, IdentifiantsJamaisDansLeFichier) {
    const std::string url = "rtsp://admin:p@ss@10.0.0.5:554/flux?user=bob&password=x";
    {
        auto c = ouvrir();
        Json e = c->add("Scène", rtsp(url, "Caméra rtsp://admin:p@ss@10.0.0.5/"));
        EXPECT_EQ(e["url"], url);  // memory keeps the whole address
        EXPECT_EQ((*c->to_source_cfg(1))["url"], url);
        c->add("Sans", rtsp("rtsp://10.0.0.6/"));
    }
    const std::string texte = lire(fichier());
    EXPECT_EQ(texte.find("admin"), std::string::npos);
    EXPECT_EQ(texte.find("p@ss"), std::string::npos);
    Json f = fichier_json();
    EXPECT_EQ(f["cameras"][0]["url"], "rtsp://10.0.0.5:554/flux?user=***&password=***");
    EXPECT_EQ(f["cameras"][0]["label"], "Caméra rtsp://10.0.0.5/");
    EXPECT_EQ(coffre->identifiants(), std::vector<std::int64_t>{1});

    auto c = ouvrir();
    EXPECT_EQ((*c->get(1))["url"], url);
    EXPECT_EQ((*c->get(2))["url"], "rtsp://10.0.0.6/");
    // The same source is recognised again with its credentials.
    EXPECT_EQ(c->add("", rtsp(url))["deja_connue"], true);
    // A stored address that no longer matches the file is not put back.
    coffre->mettre(1, "rtsp://autre:x@10.9.9.9/");
    EXPECT_EQ((*ouvrir()->get(1))["url"], "rtsp://10.0.0.5:554/flux?user=***&password=***");
    coffre->mettre(1, url);

    // A camera that leaves the book leaves the credential store too.
    c->remove(1);
    EXPECT_EQ(coffre->identifiants(), std::vector<std::int64_t>{});
}

TEST_F(Carnet, FichierAvecIdentifiantsEcritAvant) {
    auto c = ouvrir_avec(R"({"cameras": [{"id": 1, "url": "rtsp://u:p@h/", "label": "rtsp://u:p@h/"}], "next_id": 2})");
    EXPECT_EQ((*c->get(1))["url"], "rtsp://u:p@h/");
    c->rename(1, "Nom");
    EXPECT_EQ(lire(fichier()).find("u:p@"), std::string::npos);
    EXPECT_EQ(*coffre->lire(1), "rtsp://u:p@h/");
    EXPECT_EQ((*ouvrir()->get(1))["url"], "rtsp://u:p@h/");
}

TEST_F(Carnet, CarnetAbimeNEffacePasLesIdentifiantsInconnus) {
    coffre->mettre(8, "rtsp://u:p@h8/");
    auto c = ouvrir_avec("{abimé");
    EXPECT_FALSE(c->fiable);
    c->add("", rtsp("rtsp://a/"));
    EXPECT_TRUE(c->fiable);
    EXPECT_TRUE(coffre->lire(8));
    // The set-aside copy may still need them: later writes of this run keep them too.
    c->add("", rtsp("rtsp://c/"));
    EXPECT_TRUE(coffre->lire(8));
    // A book read whole forgets the orphans.
    auto c2 = ouvrir();
    c2->add("", rtsp("rtsp://b/"));
    EXPECT_FALSE(coffre->lire(8));
}

TEST_F(Carnet, CoffreDuSystemeParDefaut) {
    const std::string url = "rtsp://admin:secret@10.0.0.5/";
    {
        CameraStore c;
        c.add("A", rtsp(url));
    }
    EXPECT_EQ(lire(fichier()).find("secret"), std::string::npos);
    CameraStore relu;
    EXPECT_EQ((*relu.get(1))["url"], url);
    const fs::path ident = dir / FICHIER_IDENTIFIANTS;
    if (fs::exists(ident)) {  // no Secret Service: the 0600 file, announced once
        EXPECT_EQ(journal->compter_contenant("les adresses complètes des caméras sont gardées dans " + ident.string(),
                                             Niveau::WARNING),
                  2);
        EXPECT_EQ(fs::status(ident).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Json::parse(lire(ident))["identifiants"]["1"], url);
    }
    relu.remove(1);
    // The item of a camera that left the book is gone, from whichever store holds it.
    if (fs::exists(ident)) {
        EXPECT_EQ(Json::parse(lire(ident))["identifiants"], Json::object());
    } else {
        auto systeme = coffre_secret_service(dir);
        ASSERT_TRUE(systeme);
        EXPECT_EQ(systeme->identifiants(), std::vector<std::int64_t>{});
    }
}

// ---- per-camera settings ----

class ReglagesCamera : public Carnet {
protected:
    void SetUp() override {
        Carnet::SetUp();
        c = std::make_unique<CameraStore>(fs::path{}, coffre, horloge);
        c->add("A", rtsp("rtsp://a/"));
        c->add("B", rtsp("rtsp://b/"));
        c->add("C", Json::object({{"source", "usb"}, {"label", "Webcam"}, {"index", 1}}));
    }
    Json entree(std::int64_t id) { return *c->get(id); }
    HorlogeEssai horloge;
    std::unique_ptr<CameraStore> c;
};

TEST_F(ReglagesCamera, Role) {
    const std::vector<std::pair<Json, std::string>> cas = {
        {"PTZ", "ptz"}, {"Ptz", "ptz"}, {"ptz ", "fixe"}, {"fixed", "fixe"}, {"", "fixe"}, {nullptr, "fixe"}};
    for (auto& [role, attendu] : cas) {
        c->set_role(1, role);
        EXPECT_EQ(entree(1)["role"], attendu);
        EXPECT_EQ(entree(1)["role_confirme"], true);
    }
    EXPECT_EQ(fichier_json()["cameras"][0]["role"], "fixe");
    fs::remove(fichier());
    c->set_role(99, "ptz");
    EXPECT_FALSE(fs::exists(fichier()));
}

TEST_F(ReglagesCamera, Tuning) {
    Json data = Json::parse(R"({"a": 1, "b": 0.5, "c": "t", "d": true, "e": null, "f": [1], "g": {"x": 1}})");
    Json r = c->set_tuning(1, data);
    EXPECT_EQ(r.dump(), R"({"a":1,"b":0.5,"c":"t","d":true})");
    EXPECT_EQ(entree(1)["tuning"], r);
    EXPECT_EQ(c->set_tuning(1, Json::object({{"z", 2}})).dump(), R"({"z":2})");
    EXPECT_EQ(c->set_tuning(1, Json::object()), Json::object());
    EXPECT_EQ(entree(1)["tuning"], Json::object());
    try {
        c->set_tuning(7, data);
        ADD_FAILURE();
    } catch (const ErreurCle& e) {
        EXPECT_STREQ(e.what(), "Caméra absente du carnet : 7");
    }
}

TEST_F(ReglagesCamera, TuningRateRemetLEntree) {
    fs::remove(fichier());
    fs::create_directories(dir / "cameras.json");  // the rename over a folder fails
    EXPECT_THROW(c->set_tuning(2, Json::object({{"kp", 1}})), ErreurExecution);
    EXPECT_FALSE(entree(2).contains("tuning"));
}

TEST_F(ReglagesCamera, AxesEtDates) {
    // Local 2027-02-03 09:05.
    struct tm t {};
    t.tm_year = 127;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 30;
    t.tm_isdst = -1;
    horloge.avancer(static_cast<double>(mktime(&t)) - horloge.murale());

    Json r = c->set_axes(1, Json::parse(R"({"sens_pan": -1, "sens_tilt": 1.0, "a": 0, "b": "1", "c": true, "d": false, "e": 2})"));
    EXPECT_EQ(r.dump(), R"({"sens_pan":-1,"sens_tilt":1,"c":1,"mesure_le":"2027-02-03 09:05"})");
    EXPECT_EQ(entree(1)["axes"], r);
    Json vide = c->set_axes(1, Json::object({{"a", 0}}));
    EXPECT_EQ(vide, Json::object());
    EXPECT_EQ(entree(1)["axes"], Json::object());

    EXPECT_EQ(c->set_calibration(1, Json::object()), Json::object());
    EXPECT_EQ(entree(1)["speed_calibration"], Json::object());
    Json cal = Json::object({{"points", {1, 2}}, {"mesure_le", "1999-01-01 00:00"}});
    Json rc = c->set_calibration(1, cal);
    EXPECT_EQ(rc["mesure_le"], "2027-02-03 09:05");
    EXPECT_EQ(cal["mesure_le"], "1999-01-01 00:00");  // the caller's block is untouched
    rc["points"] = 0;
    EXPECT_EQ(entree(1)["speed_calibration"]["points"], Json({1, 2}));

    const std::string avant = lire(fichier());
    Json rf = c->set_fov_calibration(99, Json::object({{"points", {1}}}));
    EXPECT_EQ(rf["mesure_le"], "2027-02-03 09:05");
    EXPECT_EQ(lire(fichier()), avant);
    c->set_fov_calibration(2, Json::object({{"points", {3}}}));
    EXPECT_EQ(fichier_json()["cameras"][1]["fov_calibration"]["points"], Json({3}));
}

TEST_F(ReglagesCamera, NomEtDemarrage) {
    c->rename(1, "  Plateau  ");
    EXPECT_EQ(entree(1)["name"], "Plateau");
    c->rename(1, " \n ");
    EXPECT_EQ(entree(1)["name"], "Plateau");
    c->rename(1, std::string(70, 'n'));
    EXPECT_EQ(entree(1)["name"], std::string(60, 'n'));

    c->set_autostart(1, true);
    EXPECT_EQ((*c->default_())["id"], 1);
    c->set_autostart(2, true);
    EXPECT_EQ((*c->default_())["id"], 2);
    EXPECT_EQ(entree(1)["autostart"], false);
    c->set_autostart(2, false);
    EXPECT_FALSE(c->default_());
    c->set_autostart(1, true);
    fs::remove(fichier());
    c->set_autostart(99, true);
    EXPECT_FALSE(c->default_());
    EXPECT_TRUE(fs::exists(fichier()));
}

TEST_F(ReglagesCamera, DefautAvecValeursNonBooleennes) {
    auto d = ouvrir_avec(R"({"cameras": [{"id": 1, "autostart": 0}, {"id": 2, "autostart": "oui"}, {"id": 3, "autostart": true}]})");
    EXPECT_EQ((*d->default_())["id"], 2);
}

TEST_F(ReglagesCamera, SourcePourOuvrir) {
    EXPECT_EQ(c->to_source_cfg(1)->dump(), R"({"source":"rtsp","url":"rtsp://a/"})");
    EXPECT_EQ(c->to_source_cfg(3)->dump(), R"({"source":"usb","index":1,"label":"Webcam"})");
    EXPECT_FALSE(c->to_source_cfg(99));
    auto d = ouvrir_avec(R"({"cameras": [{"id": 1, "kind": "usb", "index": 0, "label": "", "device": "Cam"}, {"id": 2, "kind": "file"}]})");
    EXPECT_EQ(d->to_source_cfg(1)->dump(), R"({"source":"usb","index":0,"label":"","device":"Cam"})");
    EXPECT_ANY_THROW(d->to_source_cfg(2));
}

TEST_F(ReglagesCamera, CopiesIndependantes) {
    Json e = *c->get(1);
    e["name"] = "changé";
    Json l = c->list();
    l[0]["name"] = "changé";
    Json bloc = Json::object({{"k", 1}});
    Json r = c->set_tuning(1, bloc);
    r["k"] = 2;
    bloc["k"] = 3;
    EXPECT_EQ(entree(1)["name"], "A");
    EXPECT_EQ(entree(1)["tuning"]["k"], 1);
}

}  // namespace
}  // namespace vistrel::store
