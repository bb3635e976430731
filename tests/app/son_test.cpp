// The application's side of the live sound: the serial hardware queue, the source's life cycle
// over recording stand-ins, the meters, the headphone settings, and the application's close that
// starts no sound helper.
#include <fstream>
#include <set>
#include <thread>

#include "app/app_essai.hpp"
#include "audio/backend_controle.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "server/client_web.hpp"
#include "vistrel/audio/clap.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/son.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/output/son.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// ---- the serial queue ---------------------------------------------------------------------------

TEST(CycleAudio, OneWorkerInOrderAndFailuresReportedOncePerRun) {
    essai::CaptureJournal journal;
    app::CycleAudio cycle;
    Registre r;
    std::vector<std::thread::id> fils;
    std::mutex m;
    auto noter = [&](const std::string& quoi) {
        std::lock_guard l(m);
        fils.push_back(std::this_thread::get_id());
        r.noter(quoi);
    };
    cycle.confier("fermeture de la source", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        noter("fermeture");
    });
    cycle.confier("ouverture de la source", [&] { noter("ouverture"); });
    const std::string long_texte(300, 'e');
    for (int i = 0; i < 2; ++i) cycle.confier("ouverture de la source", [] { throw ErreurOS("périphérique occupé"); });
    cycle.confier("ouverture de la source", [&] { noter("après l'échec"); });
    cycle.confier("ouverture de la source", [] { throw ErreurOS("périphérique occupé"); });
    cycle.confier("A", [] { throw ErreurOS("un"); });
    cycle.confier("B", [] { throw ErreurOS("deux"); });
    cycle.confier("A", [] { throw ErreurOS("un"); });
    cycle.confier(std::string(200, 'q'), [&] { throw ErreurOS(long_texte); });
    bool de_l_interieur = true;
    cycle.confier("attente", [&] { de_l_interieur = cycle.attendre(1.0); });
    ASSERT_TRUE(cycle.attendre(5.0));
    EXPECT_EQ(r.appels(), (std::vector<std::string>{"fermeture", "ouverture", "après l'échec"}));
    EXPECT_EQ(fils[0], fils[1]) << "one worker for a queue that never drained";
    EXPECT_FALSE(de_l_interieur);

    std::vector<std::string> lignes;
    for (const auto& l : journal.messages("vistrel.app_streaming"))
        if (l.rfind("Son — ", 0) == 0) lignes.push_back(l);
    EXPECT_EQ(lignes, (std::vector<std::string>{
                          "Son — ouverture de la source : périphérique occupé",
                          "Son — ouverture de la source : périphérique occupé",
                          "Son — A : un", "Son — B : deux", "Son — A : un",
                          "Son — " + std::string(200, 'q') + " : " + std::string(160, 'e')}));

    // Drained: the next item starts a fresh worker.
    cycle.confier("ouverture de la source", [&] { noter("encore"); });
    ASSERT_TRUE(cycle.attendre(5.0));
    EXPECT_EQ(r.appels().back(), "encore");
}

TEST(CycleAudio, AWaitThatRunsOutLeavesTheWorkerGoing) {
    app::CycleAudio cycle;
    EXPECT_TRUE(cycle.attendre(0.0)) << "idle";
    Evenement libere;
    cycle.confier("fermeture de la source", [&] { libere.wait_for(5.0); });
    EXPECT_FALSE(cycle.attendre(0.05));
    libere.set();
    EXPECT_TRUE(cycle.attendre(5.0));
}

// ---- the source's life cycle --------------------------------------------------------------------

class SourceEssai : public audio::SourceAudio {
public:
    SourceEssai(std::shared_ptr<Registre> r, std::string nom, double retard_s, double gain)
        : audio::SourceAudio(retard_s, gain), r_(std::move(r)), nom_(std::move(nom)) {}
    void demarrer() override {
        r_->noter("ouvre " + nom_);
        actif_ = true;
    }
    void arreter() override { r_->noter("ferme " + nom_); }
    bool actif() const override { return actif_; }
    // A reading of the bars describes the source once, right after publishing its peaks.
    Json decrire() override {
        ++descriptions;
        return audio::SourceAudio::decrire();
    }
    const std::string& nom_essai() const { return nom_; }
    std::atomic<int> descriptions{0};

private:
    std::shared_ptr<Registre> r_;
    std::string nom_;
    std::atomic<bool> actif_{false};
};

class CasqueEssai : public audio::RetourCasque {
public:
    explicit CasqueEssai(std::shared_ptr<Registre> r) : audio::RetourCasque(std::make_shared<audio::BackendFactice>()), r_(std::move(r)) {}
    void configurer(std::shared_ptr<audio::SourceAudio> source, const audio::ReglagesCasque& cfg, double retard_ms) override {
        auto s = std::dynamic_pointer_cast<SourceEssai>(source);
        r_->noter("casque " + (s ? s->nom_essai() : std::string("aucune")) + " " + std::to_string(cfg.volume) + " " +
                  std::to_string(static_cast<int>(retard_ms)));
        std::lock_guard l(m_);
        nom_ = cfg.nom;
    }
    // The output's name the last settings handed over.
    std::string dernier_nom() const {
        std::lock_guard l(m_);
        return nom_;
    }
    // The outputs it says it offers, in place of its own reading's.
    void offrir(Json sorties) {
        std::lock_guard l(m_);
        sorties_ = std::move(sorties);
    }
    Json decrire() const override {
        Json d = audio::RetourCasque::decrire();
        std::lock_guard l(m_);
        if (!sorties_.is_null()) d["sorties"] = sorties_;
        return d;
    }

private:
    std::shared_ptr<Registre> r_;
    mutable std::mutex m_;
    std::string nom_;
    Json sorties_;
};

class SondeEssai : public audio::SondeEntrees {
public:
    explicit SondeEssai(std::shared_ptr<Registre> r) : audio::SondeEntrees(std::make_shared<audio::BackendFactice>()), r_(std::move(r)) {}
    void demarrer(std::optional<std::int64_t> sauf, const std::string&) override { r_->noter("sonde sauf " + (sauf ? std::to_string(*sauf) : "-")); }
    void arreter() override { r_->noter("sonde fermée"); }
    std::map<std::int64_t, double> niveaux() override { return {{1, -12.5}, {4, -100.0}}; }
    std::map<std::int64_t, std::string> erreurs() const override { return {{7, "occupée"}}; }

private:
    std::shared_ptr<Registre> r_;
};

class Son : public DossierDonnees {
protected:
    void SetUp() override {
        DossierDonnees::SetUp();
        auto& f = fabriques;
        auto r = registre;
        auto hw = materiel;
        auto n = std::make_shared<int>(0);
        f.son = [r, hw, n](const Json& cfg) -> std::shared_ptr<audio::SourceAudio> {
            const std::string nom = cfg.value("source", "silence") + "#" + std::to_string(++*n);
            r->noter("construit " + nom + (cfg.contains("url") ? " " + cfg["url"].get<std::string>() : ""));
            return std::make_shared<SourceEssai>(hw, nom, cfg.value("retard_ms", 120) / 1000.0, cfg.value("gain", 1.0));
        };
        f.casque = [r] { return std::make_shared<CasqueEssai>(r); };
        // The probe's devices open and close on the sound queue, in order with the source's.
        f.sonde = [hw] { return std::make_shared<SondeEssai>(hw); };
        f.entrees = [](std::optional<std::int64_t>) { return Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}}); };
        f.entree_defaut = [] { return std::optional<std::int64_t>(5); };
        a = std::make_unique<VistrelApp>(config_minimale(), f);
    }
    // The same application with its web server on a port the system picks.
    void avec_serveur() {
        actions()._cycle_audio().attendre(5.0);
        a.reset();
        Json cfg = config_minimale();
        cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
        a = std::make_unique<VistrelApp>(std::move(cfg), fabriques);
        a->_start_server();
    }
    void TearDown() override {
        actions().stop_streaming();
        actions()._cycle_audio().attendre(5.0);
        a.reset();
        DossierDonnees::TearDown();
    }
    app::StreamingActions& actions() { return a->actions_direct(); }
    // The calls since the last look: the control room's, and the queue's once it has run them.
    static std::vector<std::string> depuis(const Registre& r, std::size_t& vus) {
        auto tout = r.appels();
        std::vector<std::string> n(tout.begin() + static_cast<std::ptrdiff_t>(vus), tout.end());
        vus = tout.size();
        return n;
    }
    std::vector<std::string> appels() { return depuis(*registre, vus); }
    std::vector<std::string> ouvertures() {
        actions()._cycle_audio().attendre(5.0);
        return depuis(*materiel, vus_materiel);
    }
    std::shared_ptr<SourceEssai> source() const { return std::dynamic_pointer_cast<SourceEssai>(a->audio.load()); }
    Json sur_disque() const { return store::StreamStore(donnees() / "streaming.json").load(); }

    std::shared_ptr<Registre> registre = std::make_shared<Registre>();
    std::shared_ptr<Registre> materiel = std::make_shared<Registre>();
    std::size_t vus = 0, vus_materiel = 0;
    app::Fabriques fabriques;
    std::unique_ptr<VistrelApp> a;
};

TEST_F(Son, ChangesOfSourceAndOfSettings) {
    // Silence at start-up: nothing built, the headphones still follow.
    actions().demarrer_audio();
    EXPECT_EQ(appels(), std::vector<std::string>{"casque aucune 50 120"});
    ASSERT_TRUE(actions()._attendre_entrees(5.0));

    // Gain alone without a source: saved (deferred) only.
    actions().set_audio({{"gain", 0.5}});
    EXPECT_EQ(appels(), std::vector<std::string>{});
    EXPECT_EQ(a->audio.load(), nullptr);

    // A change of source: saved at once with the input's name in the list, published at once,
    // opened on the queue.
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}, {"volume", 9}});
    EXPECT_EQ(sur_disque()["audio"],
              (Json{{"gain", 0.5}, {"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "Micro USB"}}));
    EXPECT_EQ(appels(), (std::vector<std::string>{"construit peripherique#1", "casque peripherique#1 50 120",
                                                  "casque peripherique#1 50 120"}));
    EXPECT_EQ(ouvertures(), std::vector<std::string>{"ouvre peripherique#1"});
    ASSERT_NE(source(), nullptr);
    EXPECT_DOUBLE_EQ(source()->gain(), 0.5);

    // Gain and delay act on the open source without reopening it.
    actions().set_audio({{"gain", 1.5}});
    EXPECT_DOUBLE_EQ(source()->gain(), 1.5);
    const auto cible = source()->tampon.cible();
    actions().set_audio({{"retard_ms", 200}});
    EXPECT_EQ(source()->tampon.cible(), 8820);
    EXPECT_NE(cible, 8820);
    EXPECT_EQ(appels(), (std::vector<std::string>{"casque peripherique#1 50 120", "casque peripherique#1 50 200"}));
    // A gain that is not a finite number reads as 1.0.
    actions().set_audio({{"gain", "inf"}});
    EXPECT_DOUBLE_EQ(source()->gain(), 1.0);
    appels();

    // The sound panel is open: the probe is closed first and reopened last, without the input,
    // on the queue: the control room never waits for a device.
    actions().audio_monitor(true);
    EXPECT_EQ(appels(), (std::vector<std::string>{"casque peripherique#1 50 200"}));
    EXPECT_EQ(ouvertures(), (std::vector<std::string>{"ouvre peripherique#1", "sonde sauf 3"}));
    const std::int64_t chaire =
        a->cameras->add("Chaire", Json{{"source", "rtsp"}, {"url", "rtsp://u:p@127.0.0.1:9/chaire"}})["id"].get<std::int64_t>();
    actions().set_audio({{"source", "camera"}, {"camera", chaire}});
    EXPECT_EQ(appels(), (std::vector<std::string>{"construit camera#2 rtsp://u:p@127.0.0.1:9/chaire",
                                                  "casque camera#2 50 200", "casque camera#2 50 200"}));
    // The probe's inputs and the old input are released before the new source opens.
    EXPECT_EQ(ouvertures(),
              (std::vector<std::string>{"sonde fermée", "ferme peripherique#1", "ouvre camera#2", "sonde sauf -"}));

    // Silence: the source goes, nothing opens.
    actions().audio_monitor(false);
    actions().set_audio({{"source", "silence"}});
    EXPECT_EQ(a->audio.load(), nullptr);
    EXPECT_EQ(appels(), (std::vector<std::string>{"casque aucune 50 200"}));
    EXPECT_EQ(ouvertures(), (std::vector<std::string>{"sonde fermée", "ferme camera#2"}));
}

// A change of source lists the inputs again on the sound queue, never on the control room's thread:
// the library may keep a listing waiting for seconds.
TEST_F(Son, AChangeOfSourceListsTheInputsOnTheSoundQueue) {
    auto fils = std::make_shared<std::pair<std::mutex, std::vector<std::thread::id>>>();
    fabriques.entrees = [fils](std::optional<std::int64_t>) {
        std::lock_guard l(fils->first);
        fils->second.push_back(std::this_thread::get_id());
        return Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}});
    };
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
    std::lock_guard l(fils->first);
    ASSERT_EQ(fils->second.size(), 1u);
    EXPECT_NE(fils->second.front(), std::this_thread::get_id());
    EXPECT_EQ(actions()._entrees_audio(), Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}}));
}

// The panel closed and shown again opens the same probe: the inputs that never answered stay said.
TEST_F(Son, ThePanelShownAgainOpensTheSameProbe) {
    actions().audio_monitor(true);
    const auto premiere = a->_audio_sonde.load();
    ASSERT_NE(premiere, nullptr);
    actions().audio_monitor(false);
    EXPECT_EQ(a->_audio_sonde.load(), nullptr);
    actions().audio_monitor(true);
    EXPECT_EQ(a->_audio_sonde.load(), premiere);
    EXPECT_EQ(ouvertures(), (std::vector<std::string>{"ouvre silence#1", "sonde sauf -", "sonde fermée", "ouvre silence#1",
                                                      "sonde sauf -"}));
}

// A live streamer and the sound it was handed while it runs.
class DiffuseurSon : public app::Diffuseur {
public:
    explicit DiffuseurSon(bool possede) : possede_(possede) {}
    void stop() override {}
    void audio(std::shared_ptr<output::SourceSon> a) override {
        const auto* s = dynamic_cast<const output::SonSource*>(a.get());
        std::lock_guard l(m_);
        sons_.push_back(s ? s->source() : nullptr);
    }
    bool possede_audio() const override { return possede_; }
    std::vector<std::shared_ptr<audio::SourceAudio>> sons() const {
        std::lock_guard l(m_);
        return sons_;
    }

private:
    const bool possede_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<audio::SourceAudio>> sons_;
};

TEST_F(Son, ALiveStreamerBorrowingTheSoundFollowsEachChangeOfSource) {
    for (const bool possede : {false, true}) {
        auto st = std::make_shared<DiffuseurSon>(possede);
        a->streamer.store(st);
        actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
        const auto entree = a->audio.load();
        ASSERT_NE(entree, nullptr);
        actions().set_audio({{"gain", 0.5}});  // the same source: nothing to re-point
        actions().set_audio({{"source", "silence"}});
        a->streamer.store(nullptr);
        using Sons = std::vector<std::shared_ptr<audio::SourceAudio>>;
        // One that built its own sound keeps it.
        EXPECT_EQ(st->sons(), possede ? Sons{} : (Sons{entree, nullptr})) << possede;
    }
}

// The sound library held by an input that never answered: the measure says it in one sentence,
// and a live on air with an input the library will not open says in the page log, once, that its
// sound is silent.
TEST_F(Son, TheHeldLibrarySaidByTheMeasureAndTheLive) {
    auto carte = std::make_shared<audio::BackendFactice>();
    carte->fixer_peripheriques({}, {}, 3, std::nullopt);
    carte->fixer_tenue(true);
    fabriques.son = [carte](const Json&) -> std::shared_ptr<audio::SourceAudio> {
        return std::make_shared<audio::Peripherique>(3, 0.0, 1.0, carte,
                                                     audio::PlateformeSon{false, [](std::string_view) { return std::optional<std::string>(); }});
    };
    fabriques.sonde = [carte] { return std::make_shared<audio::SondeEntrees>(carte, nullptr, [](std::string_view) { return std::optional<std::string>(); }, 0.2); };
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
    const std::string tenue(audio::SON_TENU);
    EXPECT_FALSE(actions()._audio_vumetres().contains("tenue"));  // no probe, no source: nothing known
    actions().audio_monitor(true);
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
    EXPECT_EQ(actions()._audio_vumetres()["tenue"], tenue);

    a->streamer.store(std::make_shared<DiffuseurSon>(false));
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
    const Json vu = actions()._audio_vumetres();
    EXPECT_EQ(vu["erreur"], tenue);
    EXPECT_EQ(vu["tenue"], tenue);
    actions().audio_monitor(false);
    actions().audio_monitor(true);
    actions()._dire_son_muet();  // the same live, the same source: said already
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
    int lignes = 0;
    for (const auto& e : a->hub->recent_log(200)) {
        if (e.msg.find("Direct sans son") == std::string::npos) continue;
        ++lignes;
        EXPECT_EQ(e.msg, "Direct sans son : " + tenue);
        EXPECT_EQ(e.level, "warn");
        EXPECT_EQ(e.volet, "son");
    }
    EXPECT_EQ(lignes, 1);
    a->streamer.store(nullptr);
}

TEST_F(Son, TheCamerasAddressAtTheMomentOfOpening) {
    const std::int64_t nef = a->cameras->add("Nef", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/nef"}})["id"].get<std::int64_t>();
    EXPECT_EQ(actions()._url_son_camera(Json(nef)), "rtsp://127.0.0.1:9/nef");
    EXPECT_EQ(actions()._url_son_camera(Json(static_cast<double>(nef))), "rtsp://127.0.0.1:9/nef");
    EXPECT_EQ(actions()._url_son_camera(Json("nef")), "");
    EXPECT_EQ(actions()._url_son_camera(Json(nullptr)), "");
    EXPECT_EQ(actions()._url_son_camera(Json(nef + 100)), "");
    // Its name, for what the operator reads of its sound.
    EXPECT_EQ(actions()._nom_son_camera(Json(nef)), "Nef");
    EXPECT_EQ(actions()._nom_son_camera(Json("nef")), "");
    EXPECT_EQ(actions()._nom_son_camera(Json(nef + 100)), "");
}

TEST_F(Son, TheMeasureHasEightKeysWithoutASourceAndNineWithOne) {
    auto cles = [](const Json& j) {
        std::vector<std::string> r;
        for (auto it = j.begin(); it != j.end(); ++it) r.push_back(it.key());
        return r;
    };
    actions().demarrer_audio();  // the start step lists the inputs, in the background
    ASSERT_TRUE(actions()._attendre_entrees(5.0));
    const Json sans = actions()._audio_vumetres();
    EXPECT_EQ(cles(sans), (std::vector<std::string>{"source", "canaux", "entree", "niveaux", "refus", "attendu",
                                                    "peripherique", "erreur"}));
    EXPECT_EQ(sans["canaux"], Json::array({-100.0, -100.0}));
    actions().audio_monitor(true);  // a silent source object, and the probe
    const Json avec = actions()._audio_vumetres();
    EXPECT_EQ(cles(avec), (std::vector<std::string>{"source", "peripherique", "canaux", "entree", "crete", "niveaux",
                                                    "refus", "attendu", "erreur"}));
    EXPECT_EQ(avec["niveaux"], (Json{{"1", -12.5}, {"4", -100.0}}));
    EXPECT_EQ(avec["refus"], (Json{{"7", "occupée"}}));
    EXPECT_EQ(avec["attendu"], false);
    // The status carries the settings and the inputs, never a level.
    const Json etat = a->streaming_status()["audio"];
    EXPECT_EQ(etat["peripheriques"], Json::array({Json{{"index", 3}, {"nom", "Micro USB"}}}));
    EXPECT_FALSE(etat.contains("canaux"));
    EXPECT_EQ(etat["trous"], 0);
}

TEST_F(Son, TwoPagesReadOneMeasureThatPublishesThePeaksOnce) {
    const std::string cle = "cle-des-vumetres-4b7e-0123456789abcdef";
    essai::Variable jeton("VISTREL_WEB_TOKEN", cle.c_str());
    avec_serveur();
    // The measures taken with a source.
    auto mesures = std::make_shared<std::atomic<int>>(0);
    const auto mesurer = a->hub->vumetres.load();
    ASSERT_NE(mesurer, nullptr);
    a->hub->vumetres.store(std::make_shared<const server::Vumetres>([mesurer, mesures] {
        Json m = (*mesurer)();
        if (m.contains("crete")) ++*mesures;
        return m;
    }));
    int port = 0;
    ASSERT_TRUE(essai_web::attendre_que([&] { return (port = a->server->port_ecoute()) > 0; }));
    const std::vector<std::pair<std::string, std::string>> entete = {{"Authorization", "Bearer " + cle}};
    essai_web::ClientWs une(port, "/ws", entete), deux(port, "/ws", entete);
    auto barres = [](std::size_t cles) {
        return [cles](const Json& j) { return j.contains("vu") && j["vu"].size() == cles; };
    };
    for (auto* page : {&une, &deux}) {
        const auto m = page->lire_json_si(barres(8));
        ASSERT_TRUE(m) << "eight keys without a source";
        EXPECT_EQ((*m)["vu"]["canaux"], Json::array({-100.0, -100.0}));
    }
    actions().audio_monitor(true);
    const auto s = source();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 10; ++i)
        for (auto* page : {&une, &deux}) ASSERT_TRUE(page->lire_json_si(barres(9))) << "nine keys with one";
    une.fermer();
    deux.fermer();
    ASSERT_TRUE(essai_web::attendre_que([&] { return a->hub->pages.load() == 0; }));
    // Nothing else described the source: each measure read its peaks once, whichever page asked.
    EXPECT_GE(mesures->load(), 10);
    EXPECT_EQ(s->descriptions.load(), mesures->load());
}

TEST_F(Son, HeadphoneSettingsNormalisedSavedAndApplied) {
    actions().set_casque({{"action", "set_casque"}, {"volume", 150}, {"active", "true"}, {"peripherique", -1}});
    EXPECT_EQ(sur_disque()["casque"], (Json{{"active", false}, {"volume", 100}, {"peripherique", nullptr}}));
    actions().set_casque({{"volume", 42.9}});
    EXPECT_EQ(a->streaming_status()["casque"]["volume"], 42);
    EXPECT_EQ(appels(), (std::vector<std::string>{"casque aucune 100 120", "casque aucune 42 120"}));
}

// The headphones' output found at another index of the outputs offered: the saved choice follows
// it, its name kept beside the index, unless the operator has picked another since.
TEST_F(Son, TheHeadphonesSavedOutputFollowsItsName) {
    actions().set_casque({{"peripherique", 2}});
    appels();
    // A pick by its index alone: its name, once known, is saved with it.
    actions().suivre_sortie(2, 2, "casque_b");
    EXPECT_EQ(sur_disque()["casque"], (Json{{"active", false}, {"volume", 50}, {"peripherique", 2}, {"nom_peripherique", "casque_b"}}));
    appels();
    actions().suivre_sortie(2, 1, "casque_b");
    EXPECT_EQ(sur_disque()["casque"]["peripherique"], 1);
    EXPECT_EQ(sur_disque()["casque"]["nom_peripherique"], "casque_b");
    EXPECT_EQ(a->streaming_status()["casque"]["peripherique"], 1);
    EXPECT_EQ(a->streaming_status()["casque"]["nom_peripherique"], "casque_b");
    EXPECT_EQ(appels(), (std::vector<std::string>{"casque aucune 50 120"}));
    // Told of another index than the one saved, or of another name: the operator's pick stays.
    actions().suivre_sortie(2, 3, "casque_b");
    actions().suivre_sortie(1, 3, "casque_a");
    EXPECT_EQ(sur_disque()["casque"]["peripherique"], 1);
    EXPECT_EQ(appels(), (std::vector<std::string>{}));
    // Another output picked by its index: the name of the one before goes.
    actions().set_casque({{"peripherique", 0}});
    EXPECT_EQ(sur_disque()["casque"], (Json{{"active", false}, {"volume", 50}, {"peripherique", 0}}));
}

// The input saved with its name follows that name to another index, whether or not the source
// reopens; another name at its index, or an index no longer saved, moves nothing. Another index
// picked takes the name the list gives it there, none when the list names nothing there.
TEST_F(Son, TheSavedInputFollowsItsName) {
    actions().demarrer_audio();
    ASSERT_TRUE(actions()._attendre_entrees(5.0));
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
    ASSERT_EQ(sur_disque()["audio"]["nom_peripherique"], "Micro USB");
    struct Cas {
        const char* nom;
        std::int64_t avant, index;
        std::string nom_entree;
        std::int64_t sauve;
    };
    const std::vector<Cas> cas{
        {"another input at its index", 3, 5, "Micro HDMI", 3},
        {"an index no longer saved", 4, 5, "Micro USB", 3},
        {"its name at another index", 3, 5, "Micro USB", 5},
        {"the same again", 3, 6, "Micro USB", 5},
    };
    for (const auto& c : cas) {
        actions().suivre_entree(c.avant, c.index, c.nom_entree);
        EXPECT_EQ(sur_disque()["audio"]["peripherique"], c.sauve) << c.nom;
        EXPECT_EQ(a->streaming_status()["audio"]["peripherique"], c.sauve) << c.nom;
        EXPECT_EQ(sur_disque()["audio"]["nom_peripherique"], "Micro USB") << c.nom;
    }
    actions().set_audio({{"peripherique", 7}});
    EXPECT_FALSE(sur_disque()["audio"].contains("nom_peripherique")) << sur_disque();
    actions().set_audio({{"peripherique", 3}});
    EXPECT_EQ(sur_disque()["audio"]["nom_peripherique"], "Micro USB");
    // The same index picked again keeps its name.
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
    EXPECT_EQ(sur_disque()["audio"]["nom_peripherique"], "Micro USB");
}

// micro_b picked at 3, then gone, micro_a now listed at 3: what each pick saves, and whether the
// source opens again. A gain or a delay never changes the pick; another name is another input.
TEST_F(Son, ThePickedInputKeepsItsNameWhereAnotherNowStandsAtItsIndex) {
    struct Cas {
        const char* nom;
        Json champs;
        std::string sauve;  // the saved name, "" for none
        std::int64_t index;
        bool rouverte;
    };
    const std::vector<Cas> cas{
        {"gain alone", {{"gain", 0.5}}, "micro_b", 3, false},
        {"gain with the saved index, by its index alone", {{"source", "peripherique"}, {"peripherique", 3}, {"gain", 0.5}},
         "micro_b", 3, false},
        {"gain with the saved pick by its name",
         {{"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "micro_b"}, {"retard_ms", 200}}, "micro_b", 3,
         false},
        {"the same index under another name", {{"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "micro_a"}},
         "micro_a", 3, true},
        {"another index by its name", {{"peripherique", 5}, {"nom_peripherique", "micro_c"}}, "micro_c", 5, true},
        {"another index the list names nothing at", {{"peripherique", 5}}, "", 5, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        a.reset();
        fs::remove(donnees() / "streaming.json");
        auto liste = std::make_shared<PointeurPartage<const Json>>(std::make_shared<const Json>(
            Json::array({Json{{"index", 3}, {"nom", "micro_b"}}, Json{{"index", 4}, {"nom", "micro_a"}}})));
        fabriques.entrees = [liste](std::optional<std::int64_t>) { return *liste->load(); };
        a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
        actions().demarrer_audio();
        ASSERT_TRUE(actions()._attendre_entrees(5.0));
        actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
        ASSERT_EQ(sur_disque()["audio"]["nom_peripherique"], "micro_b");
        // micro_b unplugged: micro_a moves down to its index.
        liste->store(std::make_shared<const Json>(Json::array({Json{{"index", 3}, {"nom", "micro_a"}}})));
        actions().demarrer_audio();
        ASSERT_TRUE(actions()._attendre_entrees(5.0));
        ASSERT_EQ(actions()._nom_entree(3), "micro_a");
        const auto avant = a->audio.load();
        ASSERT_NE(avant, nullptr);
        actions().set_audio(c.champs);
        EXPECT_EQ(a->audio.load() != avant, c.rouverte);
        EXPECT_EQ(a->streaming_status()["audio"].value("nom_peripherique", ""), c.sauve);
        // What the next start opens: the file once every write, deferred ones too, is done.
        actions()._cycle_audio().attendre(5.0);
        a.reset();
        const Json sauve = sur_disque()["audio"];
        EXPECT_EQ(sauve.value("nom_peripherique", ""), c.sauve) << sauve;
        EXPECT_EQ(sauve["peripherique"], c.index) << sauve;
    }
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
}

// casque_a picked at 2, then gone, casque_b now offered at 2: a volume or a pick of the same index
// by its index alone keeps casque_a; the same index under another name is that other output.
TEST_F(Son, ThePickedOutputKeepsItsNameWhereAnotherNowStandsAtItsIndex) {
    struct Cas {
        const char* nom;
        Json champs;
        std::string sauve;
        Json index;
    };
    const std::vector<Cas> cas{
        {"volume alone", {{"volume", 80}}, "casque_a", 2},
        {"the saved index alone", {{"peripherique", 2}}, "casque_a", 2},
        {"the saved pick by its name", {{"peripherique", 2}, {"nom_peripherique", "casque_a"}, {"volume", 80}}, "casque_a", 2},
        {"the same index under another name", {{"peripherique", 2}, {"nom_peripherique", "casque_b"}}, "casque_b", 2},
        {"another index by its index alone", {{"peripherique", 3}}, "", 3},
        {"the default output", {{"peripherique", -1}}, "", nullptr},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        a.reset();
        fs::remove(donnees() / "streaming.json");
        a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
        actions().set_casque({{"peripherique", 2}, {"nom_peripherique", "casque_a"}, {"active", true}});
        const auto casque = std::dynamic_pointer_cast<CasqueEssai>(a->_casque.load());
        ASSERT_NE(casque, nullptr);
        actions().set_casque(c.champs);
        const Json sauve = sur_disque()["casque"];
        EXPECT_EQ(sauve.value("nom_peripherique", ""), c.sauve) << sauve;
        EXPECT_EQ(sauve["peripherique"], c.index) << sauve;
        EXPECT_EQ(a->streaming_status()["casque"].value("nom_peripherique", ""), c.sauve);
        // The headphones are handed the pick as saved.
        EXPECT_EQ(casque->dernier_nom(), c.sauve);
    }
}

// The page's lines of refusal written since `depuis` (a line's number).
std::vector<std::string> refus_depuis(const server::Hub& hub, std::int64_t depuis) {
    std::vector<std::string> r;
    for (const auto& e : hub.recent_log(200))
        if (e.seq > depuis && e.level == "error") r.push_back(e.msg);
    return r;
}

std::int64_t derniere_ligne(const server::Hub& hub) {
    const auto l = hub.recent_log(1);
    return l.empty() ? 0 : l.back().seq;
}

// casque_a picked at 2: a command at that index whose name is no text, an empty one, one past the
// bound or one holding a NUL never takes the saved name away, on disk, in the status, nor at the
// next start, where the headphones still follow casque_a to its new index.
TEST_F(Son, AHeadphonesNameThatIsNoUsableTextKeepsTheSavedOne) {
    a->apply({{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", "casque_a"}, {"active", true}});
    ASSERT_EQ(sur_disque()["casque"]["nom_peripherique"], "casque_a");
    const auto casque = std::dynamic_pointer_cast<CasqueEssai>(a->_casque.load());
    ASSERT_NE(casque, nullptr);
    std::string nul = "casque";
    nul.push_back('\0');
    nul += "_a";
    struct Cas {
        const char* nom;
        Json valeur;
        std::string refus;  // empty: taken
    };
    const std::vector<Cas> cas{
        {"null", nullptr, ""},
        {"empty", "", ""},
        {"a number", 7, "TypeError — nom_peripherique : un texte est requis, pas entier"},
        {"a list", Json::array({"casque_a"}), "TypeError — nom_peripherique : un texte est requis, pas liste"},
        {"2 000 characters", std::string(2000, 'x'), "ValueError — nom_peripherique : 1024 caractères au plus"},
        {"a NUL inside", nul, "ValueError — nom_peripherique : un texte ne peut pas contenir de caractères de contrôle"},
    };
    std::int64_t volume = 50;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const std::int64_t depuis = derniere_ligne(*a->hub);
        a->apply({{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", c.valeur}, {"volume", volume + 1}});
        if (c.refus.empty()) {
            ++volume;
            EXPECT_EQ(refus_depuis(*a->hub, depuis), std::vector<std::string>{});
        } else {
            EXPECT_EQ(refus_depuis(*a->hub, depuis), std::vector<std::string>{"Commande « set_casque » refusée : " + c.refus});
        }
        EXPECT_EQ(sur_disque()["casque"],
                  (Json{{"active", true}, {"volume", volume}, {"peripherique", 2}, {"nom_peripherique", "casque_a"}}));
        EXPECT_EQ(a->streaming_status()["casque"].value("nom_peripherique", ""), "casque_a");
        EXPECT_EQ(casque->dernier_nom(), "casque_a");
    }
    // The next start hands the headphones casque_a by its name; found at another index, the saved
    // choice follows it there.
    actions()._cycle_audio().attendre(5.0);
    a.reset();
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
    actions().demarrer_audio();
    const auto apres = std::dynamic_pointer_cast<CasqueEssai>(a->_casque.load());
    ASSERT_NE(apres, nullptr);
    EXPECT_EQ(apres->dernier_nom(), "casque_a");
    actions().suivre_sortie(2, 0, "casque_a");
    EXPECT_EQ(sur_disque()["casque"], (Json{{"active", true}, {"volume", volume}, {"peripherique", 0}, {"nom_peripherique", "casque_a"}}));
    EXPECT_EQ(apres->dernier_nom(), "casque_a");
}

// The library names devices as it likes: a name the engine listed is picked whatever its
// characters, an input's among the inputs and an output's among the outputs, and the pick shown
// again (a gain applied with it) too; any other name with a control character, a NUL or past the
// bound is still refused, and the saved pick stays.
TEST_F(Son, ANameTheEngineListedIsPickedWhateverItsCharacters) {
    a.reset();
    fabriques.entrees = [](std::optional<std::int64_t>) {
        return Json::array({Json{{"index", 3}, {"nom", "micro\tb"}},
                            Json{{"index", 4},
                                 {"nom", "micro_a"},
                                 {"variantes", Json::array({Json{{"index", 4}, {"nom", "micro_a"}},
                                                            Json{{"index", 6}, {"nom", "micro_a\x1b(hw)"}}})}}});
    };
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
    actions().demarrer_audio();
    ASSERT_TRUE(actions()._attendre_entrees(5.0));
    const auto casque = std::dynamic_pointer_cast<CasqueEssai>(a->_casque.load());
    ASSERT_NE(casque, nullptr);
    casque->offrir(Json::array({Json{{"index", 1}, {"nom", "casque\ta"}}, Json{{"index", 2}, {"nom", "casque_b"}}}));
    const std::string controle = "ValueError — nom_peripherique : un texte ne peut pas contenir de caractères de contrôle";
    struct Cas {
        const char* nom;
        Json commande;
        std::string refus;    // empty: taken
        const char* cle;      // "audio" or "casque"
        std::string sauve;    // the saved name after it
    };
    const std::vector<Cas> cas{
        {"a listed input with a TAB",
         {{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "micro\tb"}}, "",
         "audio", "micro\tb"},
        {"the same pick with a gain",
         {{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "micro\tb"}, {"gain", 0.5}},
         "", "audio", "micro\tb"},
        {"a TAB name not listed", {{"action", "set_audio"}, {"peripherique", 3}, {"nom_peripherique", "micro\tc"}}, controle,
         "audio", "micro\tb"},
        {"a listed output's name for the input", {{"action", "set_audio"}, {"peripherique", 1}, {"nom_peripherique", "casque\ta"}},
         controle, "audio", "micro\tb"},
        {"a NUL", {{"action", "set_audio"}, {"peripherique", 3}, {"nom_peripherique", std::string("micro\0b", 7)}}, controle,
         "audio", "micro\tb"},
        {"a listed entry of an input, with an escape",
         {{"action", "set_audio"}, {"peripherique", 6}, {"nom_peripherique", "micro_a\x1b(hw)"}}, "", "audio", "micro_a\x1b(hw)"},
        {"past the bound", {{"action", "set_audio"}, {"peripherique", 3}, {"nom_peripherique", std::string(1025, 'm')}},
         "ValueError — nom_peripherique : 1024 caractères au plus", "audio", "micro_a\x1b(hw)"},
        {"a listed output with a TAB", {{"action", "set_casque"}, {"peripherique", 1}, {"nom_peripherique", "casque\ta"}}, "",
         "casque", "casque\ta"},
        {"the same pick with a volume",
         {{"action", "set_casque"}, {"peripherique", 1}, {"nom_peripherique", "casque\ta"}, {"volume", 70}}, "", "casque",
         "casque\ta"},
        {"a listed input's name for the headphones",
         {{"action", "set_casque"}, {"peripherique", 3}, {"nom_peripherique", "micro\tb"}}, controle, "casque", "casque\ta"},
        {"an output TAB name not offered", {{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", "casque\tb"}},
         controle, "casque", "casque\ta"},
    };
    // A refusal said again within a second is held back by the page log: each is seen once at least.
    std::set<std::string> attendus, vus;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const std::int64_t depuis = derniere_ligne(*a->hub);
        a->apply(c.commande);
        const std::string action = c.commande["action"];
        const std::string attendu = "Commande « " + action + " » refusée : " + c.refus;
        const auto lignes = refus_depuis(*a->hub, depuis);
        if (c.refus.empty()) EXPECT_EQ(lignes, std::vector<std::string>{});
        else attendus.insert(attendu);
        for (const auto& l : lignes) {
            EXPECT_EQ(l.rfind(attendu, 0), 0u) << l;
            vus.insert(attendu);
        }
        actions()._cycle_audio().attendre(5.0);
        EXPECT_EQ(a->streaming_status()[c.cle].value("nom_peripherique", ""), c.sauve);
        EXPECT_EQ(sur_disque()[c.cle].value("nom_peripherique", ""), c.sauve);
    }
    EXPECT_EQ(vus, attendus);
    EXPECT_EQ(casque->dernier_nom(), "casque\ta");
}

// The live's input saved as "Micro USB" at 3 while the machine's tables have since put it at 0
// and another input at 3 (a sound server coming back, before the follow): the probe opened from
// the panel leaves out the live's own input by its name and probes the one now at 3.
TEST_F(Son, TheProbeLeavesOutTheLiveInputByItsNameWhereverItNowStands) {
    auto carte = std::make_shared<audio::BackendFactice>();
    std::vector<audio::InfoHote> hotes(1);
    hotes[0].nom = "ALSA";
    carte->fixer_peripheriques({essai::appareil(0, "Micro USB", 0, 2, 0), essai::appareil(1, "Haut-parleurs", 0, 0, 2),
                                essai::appareil(2, "Casque", 0, 0, 2), essai::appareil(3, "Micro HDMI", 0, 2, 0)},
                               hotes, 0, 1);
    fabriques.sonde = [carte] {
        return std::make_shared<audio::SondeEntrees>(carte, nullptr, [](std::string_view) { return std::optional<std::string>(); });
    };
    a = std::make_unique<VistrelApp>(config_minimale(), fabriques);
    actions().demarrer_audio();
    ASSERT_TRUE(actions()._attendre_entrees(5.0));
    actions().set_audio({{"source", "peripherique"}, {"peripherique", 3}});
    ASSERT_EQ(sur_disque()["audio"]["nom_peripherique"], "Micro USB");
    actions().audio_monitor(true);
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
    std::vector<std::string> sondees;
    for (const auto& o : carte->ouvertures())
        if (o.entree) sondees.push_back(o.parametres.nom);
    EXPECT_EQ(sondees, (std::vector<std::string>{"Micro HDMI"}));
    const Json niveaux = actions()._audio_vumetres()["niveaux"];
    EXPECT_TRUE(niveaux.contains("3")) << niveaux;
    EXPECT_FALSE(niveaux.contains("0")) << niveaux;
    actions().audio_monitor(false);
    ASSERT_TRUE(actions()._cycle_audio().attendre(5.0));
}

// ---- the application's close and the sound helpers ----------------------------------------------

// The real probe over the sound helpers, whose start waits on the sound queue until the test lets
// it go.
class SondeRetenue : public audio::SondeEntrees {
public:
    SondeRetenue() : audio::SondeEntrees(nullptr, nullptr, [](std::string_view) { return std::optional<std::string>(); }) {}
    void demarrer(std::optional<std::int64_t> sauf, const std::string& nom) override {
        commencee.set();
        liberee.wait_for(30.0);
        audio::SondeEntrees::demarrer(sauf, nom);
        finie.set();
    }
    Evenement commencee, liberee, finie;
};

// A helper program that notes each of its starts in a file of the test's folder, then ends.
class FermetureSon : public DossierDonnees {
protected:
    void SetUp() override {
        DossierDonnees::SetUp();
        fs::create_directories(dossier);
        const fs::path aide = dossier / "aide";
        ecrire(aide, "#!/bin/sh\necho $$ >> '" + (dossier / "lancements").string() + "'\n");
        fs::permissions(aide, fs::perms::owner_all);
        programme = std::make_unique<essai::Variable>("VISTREL_PROGRAMME_SON", aide.c_str());
    }
    void TearDown() override {
        programme.reset();
        DossierDonnees::TearDown();
    }
    int lancements() const {
        std::ifstream f(dossier / "lancements");
        int n = 0;
        for (std::string l; std::getline(f, l);) ++n;
        return n;
    }

    std::unique_ptr<essai::Variable> programme;
};

// The application closed while its sound work still runs (here the probe's start, which the sound
// queue's worker finishes once the application is gone) starts no sound helper from then on.
TEST_F(FermetureSon, NoSoundHelperStartsOnceTheApplicationsCloseHasBegun) {
    auto sonde = std::make_shared<SondeRetenue>();
    app::Fabriques f;
    f.sonde = [sonde] { return sonde; };
    f.casque = [] { return std::make_shared<audio::RetourCasque>(std::make_shared<audio::BackendFactice>()); };
    f.entrees = [](std::optional<std::int64_t>) { return Json::array(); };
    auto a = std::make_unique<VistrelApp>(config_minimale(), f);
    // The helper program is the one counted.
    audio::lire_tables(*audio::backend_portaudio(), nullptr);
    ASSERT_EQ(lancements(), 1);
    a->actions_direct().audio_monitor(true);
    ASSERT_TRUE(sonde->commencee.wait_for(10.0));
    ASSERT_TRUE(a->actions_direct()._attendre_entrees(10.0));
    a.reset();
    sonde->liberee.set();
    ASSERT_TRUE(sonde->finie.wait_for(30.0));
    EXPECT_EQ(lancements(), 1);
}

TEST_F(Son, ClapTestStartsOnAnOpenCameraOrSaysWhyNot) {
    const fs::path clip = dossier / "mire.mp4";
    fs::create_directories(dossier);
    ASSERT_EQ(essai::clip_mpeg4(clip.string(), 320, 180, 1), "");
    ASSERT_TRUE(a->open_source(Json{{"source", "file"}, {"url", clip.string()}}));
    const std::int64_t ouverte = studio::ADHOC_ID;
    struct Cas {
        Json champs;
        bool avec_son;
        std::string page;  // the page line, "" for none
        std::string etat;
        std::int64_t essai;
    };
    const std::vector<Cas> cas = {
        {Json::object(), false, "Test clap : caméra inconnue", "erreur", 1},
        {{{"camera_id", "3.5"}}, true, "Test clap : caméra inconnue", "erreur", 2},
        {{{"camera_id", 3}}, true, "Test clap : cette caméra n'est pas ouverte", "erreur", 3},
        {{{"camera_id", ouverte}}, false, "Test clap : aucune source de son ouverte (volet Son)", "erreur", 4},
        {{{"camera_id", std::to_string(ouverte)}, {"duree_s", 60}}, true,
         "Test clap : 30 s d'enregistrement, claquez des mains devant la caméra", "enregistrement", 5},
        // While it records: a second start changes nothing, a refusal leaves it as it is.
        {{{"camera_id", ouverte}}, true, "", "enregistrement", 5},
        {{{"camera_id", "nef"}}, true, "Test clap : caméra inconnue", "enregistrement", 5},
    };
    for (const auto& c : cas) {
        if (c.avec_son && !a->audio.load()) actions().audio_monitor(true);
        if (!c.avec_son) actions()._fermer_audio();
        const auto avant = a->hub->recent_log(200).size();
        actions().demarrer_test_clap(c.champs);
        const auto lignes = a->hub->recent_log(200);
        std::string ligne;
        for (auto i = avant; i < lignes.size(); ++i)
            if (lignes[i].msg.rfind("Test clap", 0) == 0) ligne = lignes[i].msg;
        EXPECT_EQ(ligne, c.page) << c.champs;
        const auto test = a->test_clap.load();
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->decrire()["etat"], c.etat) << c.champs;
        EXPECT_EQ(test->decrire()["essai"], c.essai) << c.champs;
    }
    EXPECT_EQ(a->test_clap.load()->decrire()["duree_s"], 30.0);
}

}  // namespace
}  // namespace essai_app
