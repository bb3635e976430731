// The start in the engine's own process: the status from what the control room opened, the
// default camera put on the programme, a failing step still timed and followed by the stop.
#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/ports.hpp"
#include "server/client_web.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/app/pouls.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class RegieDemarrage : public app::Regie {
public:
    int ouvertes = 0;
    bool echoue = false;
    std::vector<std::int64_t> programmes;
    int open_all_saved() override {
        if (echoue) throw ErreurExecution("carnet injoignable");
        return ouvertes;
    }
    void set_program(std::int64_t id) override { programmes.push_back(id); }
};

class Demarrage : public DossierDonnees {
protected:
    std::unique_ptr<VistrelApp> construire() {
        app::Fabriques f;
        auto r = regie;
        f.regie = [r](VistrelApp&) { return r; };
        auto app = std::make_unique<VistrelApp>(config_minimale(), f);
        // The loop leaves at its first pass.
        app->hub->push_command(Json{{"action", "shutdown"}});
        return app;
    }
    std::int64_t ajouter(const std::string& nom, bool autostart) {
        fs::create_directories(donnees());
        store::CameraStore carnet(donnees() / "cameras.json", std::make_shared<store::CoffreMemoire>());
        Json e = carnet.add(nom, Json{{"source", "file"}, {"url", "/nulle/part.mp4"}});
        const auto id = e["id"].get<std::int64_t>();
        if (autostart) carnet.set_autostart(id, true);
        return id;
    }

    std::shared_ptr<RegieDemarrage> regie = std::make_shared<RegieDemarrage>();
    essai::CaptureJournal journal{{.noms = {"vistrel.app"}}};
};

TEST_F(Demarrage, CarnetVideEnAttenteSansMessage) {
    auto app = construire();
    app->run();
    EXPECT_EQ(app->status, "attente");
    EXPECT_EQ(app->status_message, "");
    EXPECT_TRUE(regie->programmes.empty());
    for (const char* etape : {"liaison PTZ", "bibliothèques natives", "ouverture des caméras", "son"})
        EXPECT_EQ(journal.compter_contenant(std::string("⏱ Démarrage : ") + etape + " — "), 1) << etape;
    EXPECT_EQ(journal.compter_contenant("Démarrage : serveur web"), 2) << "l'étape est chronométrée même sans serveur";
    EXPECT_EQ(journal.messages("vistrel.app").back(), "Terminé");
}

TEST_F(Demarrage, CamerasOuvertesEtCameraParDefautAuProgramme) {
    ajouter("A", false);
    const auto b = ajouter("B", true);
    regie->ouvertes = 0;
    {
        auto app = construire();
        app->run();
        EXPECT_EQ(regie->programmes, std::vector<std::int64_t>{b}) << "même quand aucune caméra n'a pu entrer";
        EXPECT_EQ(app->status, "attente");
    }
    regie->programmes.clear();
    regie->ouvertes = 2;
    auto app = construire();
    app->run();
    EXPECT_EQ(app->status, "actif");
    EXPECT_EQ(app->status_message, "Régie : 2 caméra(s)");
    EXPECT_TRUE(journal_page_contient(*app->hub, "Régie : 2 caméra(s)"));
    EXPECT_EQ(regie->programmes, std::vector<std::int64_t>{b});
}

TEST_F(Demarrage, EtapeEnEchecChronometreeArretPuisErreur) {
    regie->echoue = true;
    auto app = construire();
    EXPECT_THROW(app->run(), ErreurExecution);
    EXPECT_EQ(journal.compter_contenant("⏱ Démarrage : ouverture des caméras — "), 1);
    EXPECT_EQ(journal.compter_contenant("Démarrage : son"), 0) << "les étapes suivantes sont sautées";
    EXPECT_EQ(journal.messages("vistrel.app").back(), "Terminé");
    EXPECT_TRUE(app->arret_en_cours());
}

}  // namespace


// The analysis libraries' environment is written before the first thread of the engine starts:
// written later, while the heartbeat reads it to start a command, it brought the process down.
TEST_F(Demarrage, EnvironnementDesBibliothequesEcritAvantLePremierFil) {
    app::Fabriques f;
    auto r = regie;
    f.regie = [r](VistrelApp&) { return r; };
    auto pret = std::make_shared<bool>(false);
    f.pouls = [pret](VistrelApp& a) {
        *pret = std::getenv("OPENBLAS_NUM_THREADS") && std::getenv("PYTORCH_ENABLE_MPS_FALLBACK");
        return app::pouls_application(a);
    };
    auto app = std::make_unique<VistrelApp>(config_minimale(), f);
    app->hub->push_command(Json{{"action", "shutdown"}});
    app->run();
    EXPECT_TRUE(*pret);
}

// The page asks /api/stream from the moment the server is ready, while the start goes on: the
// headphone return the step "son" makes is published to the web thread, and neither the web thread
// nor the control room's lists the machine's inputs: the step has them read in the background.
TEST_F(Demarrage, LeStatutDuDirectSuitLeDemarrage) {
    const std::string cle = "cle-du-demarrage-5e1a-0123456789abcdef";
    essai::Variable jeton("VISTREL_WEB_TOKEN", cle.c_str());
    const int port = essai::port_libre();
    struct Partage {
        std::mutex m;
        std::vector<pid_t> listes_par;  // the thread of each listing of the inputs
        std::vector<Json> peripheriques;      // what each answer showed
        std::atomic<int> reponses{0};
        std::atomic<bool> fin{false};
    };
    auto partage = std::make_shared<Partage>();
    app::Fabriques f;
    auto r = regie;
    f.regie = [r](VistrelApp&) { return r; };
    f.entrees = [partage](std::optional<std::int64_t>) {
        std::lock_guard l(partage->m);
        partage->listes_par.push_back(tid_fil_courant());
        return Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}});
    };
    f.casque = [partage] {
        // The page has asked several times while this step runs.
        const int vues = partage->reponses.load();
        EXPECT_TRUE(essai_web::attendre_que([&] { return partage->reponses.load() >= vues + 3; }));
        return std::make_shared<audio::RetourCasque>();
    };
    Json cfg = config_minimale();
    cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}};
    auto app = std::make_unique<VistrelApp>(cfg, f);
    app->hub->push_command(Json{{"action", "shutdown"}});

    std::thread page([partage, port, cle] {
        const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + cle}};
        while (!partage->fin.load()) {
            try {
                const auto rep = essai_web::requete(port, "GET", "/api/stream", {}, entete);
                if (rep.status == 200) {
                    const Json j = Json::parse(rep.corps);
                    std::lock_guard l(partage->m);
                    partage->peripheriques.push_back(j["audio"]["peripheriques"]);
                    partage->reponses.fetch_add(1);
                }
            } catch (const std::exception&) {
                // Not listening yet, or no longer.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    try {
        app->run();
    } catch (...) {
        partage->fin.store(true);
        page.join();
        throw;
    }
    partage->fin.store(true);
    page.join();

    EXPECT_TRUE(essai_web::attendre_que([&] {
        std::lock_guard l(partage->m);
        return !partage->listes_par.empty();
    }));
    std::lock_guard l(partage->m);
    ASSERT_EQ(partage->listes_par.size(), 1u) << "listed once, at the start";
    EXPECT_NE(partage->listes_par.front(), tid_fil_courant()) << "not on the control room's thread";
    ASSERT_GE(partage->peripheriques.size(), 3u);
    EXPECT_EQ(partage->peripheriques.front(), Json::array()) << "nothing listed yet";
    for (const auto& p : partage->peripheriques)
        EXPECT_TRUE(p == Json::array() || p == Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}})) << p;
}

}  // namespace essai_app
