// The live launch and stop over streamers whose start waits on a latch: every streamer is
// stopped once and reported once, whatever the order of the operator's orders and the openings.
#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include "app/app_essai.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/output/compteurs.hpp"
#include "vistrel/output/destination.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// Exercises the launch and stop of the live output with a fake streamer whose start() blocks on an
// event, so a test decides when an opening ends and what happens meanwhile. The fixture below
// installs a factory that builds these fakes and keeps them in construits. The tests order
// launches and stops, release the events, then compare the page lines and stop counts with what
// they expect. Openings run on other threads, so finir() has to succeed before final results are
// read, and every event is released at teardown before the application goes.
struct Loquet : app::Diffuseur {
    explicit Loquet(std::string n) : nom(std::move(n)) {}
    void start() override {
        // Counted before the wait, so a test can tell an opening that has begun from one that is
        // still held back.
        ++demarrages;
        ouvert.wait();
        // Thrown after the wait, which lets a test order a stop while the opening that will fail
        // is still pending.
        if (echec_start) throw ErreurExecution("boom à l'ouverture");
    }
    void stop() override {
        ++arrets;
        // Longer than the page accepts: 200 characters go in and the matching case expects 120 of
        // them. The count above is already raised, so a stop that throws still counts as one.
        if (echec_stop) throw ErreurOS(std::string(200, 'x'));
    }
    bool attendre_arret(double) override {
        // The wait is capped at 2 seconds and its result is dropped, as is the caller's delay:
        // fin_reelle alone decides the answer.
        fini_attendu.wait_for(2.0);
        return fin_reelle;
    }
    bool alive() const override { return vivant.load(); }
    bool fini() const override { return mort.load(); }
    std::vector<std::string> noms() const override { return {"youtube", "file"}; }
    std::vector<std::pair<std::string, std::string>> errors() const override { return refus; }
    std::string video_bitrate() const override { return "4500k"; }
    void video_provider(app::FournisseurSortie f) override { fournisseur = std::move(f); }
    void curseurs_sortie(std::shared_ptr<output::CurseursSortie> c) override { curseurs = std::move(c); }
    void annonces(std::function<void(const output::EvenementDestination&)> f) override { annonce = std::move(f); }
    // A destination's first connection, as its writer tells it.
    void connecter(const std::string& destination) const {
        // Precondition: the application has already handed over its callback through annonces(),
        // since calling an empty std::function throws.
        annonce(output::EvenementDestination{output::EvenementDestination::Type::connexion, destination, true, ""});
    }

    std::string nom;
    app::FournisseurSortie fournisseur;
    std::shared_ptr<output::CurseursSortie> curseurs;
    std::function<void(const output::EvenementDestination&)> annonce;
    Evenement ouvert;
    // The factory and suivant() set it in advance, so stops end at once unless a test clears it.
    Evenement fini_attendu;
    bool echec_start = false;
    bool echec_stop = false;
    bool fin_reelle = true;
    // Pairs of destination and reason, given back by errors() as destinations that were refused.
    std::vector<std::pair<std::string, std::string>> refus;
    // Atomic because start() and stop() can run on a worker thread while the test reads the
    // counts.
    std::atomic<int> demarrages{0};
    std::atomic<int> arrets{0};
    std::atomic<bool> vivant{false};
    std::atomic<bool> mort{false};
};

// A child that never exists: the sleep prevention costs nothing here.
struct ProcessusFaux : app::ProcessusVeille {
    // No value means still running; 0 is the exit code once terminate() or kill() has been called.
    std::optional<int> poll() override { return fin ? std::optional<int>(0) : std::nullopt; }
    void terminate() override { fin = true; }
    bool wait(double) override { return true; }
    void kill() override { fin = true; }
    bool fin = false;
};

class Lancement : public DossierDonnees {
public:
    void SetUp() override {
        DossierDonnees::SetUp();
        app::Fabriques f;
        // Ignores the settings it receives and returns a fake, either one queued by suivant() or a
        // default one.
        f.diffuseur = [this](const Json&, std::pair<std::int64_t, std::int64_t>,
                             std::shared_ptr<output::SourceSon>) -> std::shared_ptr<app::Diffuseur> {
            std::lock_guard l(m);
            // Thrown before anything is built, so construits stays empty and the matching case
            // expects no stop count at all.
            if (echec_construction) throw ErreurValeur("aucune destination utilisable : youtube — clé manquante");
            // The default fake is named after its rank, "d0" for the first. Its ouvert event stays
            // unset, so its opening blocks until the test or TearDown() sets it.
            auto s = std::make_shared<Loquet>("d" + std::to_string(construits.size()));
            s->fini_attendu.set();
            // Queued fakes are used first, in the order they were queued, which lets a test
            // configure one before its launch.
            if (!prochains.empty()) {
                s = prochains.front();
                prochains.pop_front();
            }
            // Construction order matters: the expected stop counts are matched to the streamers by
            // index.
            construits.push_back(s);
            return s;
        };
        a = std::make_unique<VistrelApp>(config_minimale(), f);
        // Installed before any launch, so that no launch starts a real child process.
        a->etat_direct->lanceur_veille = [](const std::vector<std::string>&) {
            return std::make_unique<ProcessusFaux>();
        };
        // A launch does nothing without this wish; the last row of the table below checks that.
        a->_stream_cfg["enabled"] = true;
    }
    void TearDown() override {
        // Both events are released before the wait below. A thread still blocked in start() would
        // otherwise use up the whole 5 seconds.
        for (auto& s : construits) {
            s->ouvert.set();
            s->fini_attendu.set();
        }
        a->etat_direct->attendre_fils(5.0);
        // Goes after the worker threads have had their time to end, and before the base fixture is
        // taken down.
        a.reset();
        DossierDonnees::TearDown();
    }

    // Must be called before the launch that is to use it. The fake is ready to stop at once, but
    // its opening stays blocked until the caller sets ouvert.
    std::shared_ptr<Loquet> suivant() {
        auto s = std::make_shared<Loquet>("prévu");
        s->fini_attendu.set();
        prochains.push_back(s);
        return s;
    }
    app::StreamingActions& actions() { return a->actions_direct(); }
    // Goes straight to the launch step and so skips the camera check of start_streaming(), which
    // would refuse here.
    void lancer() { actions()._start_streamer(); }
    // False means that a thread was still running after 5 seconds, so callers assert the result
    // before reading what the threads did.
    bool finir() { return a->etat_direct->attendre_fils(5.0); }
    // The page lines since `depuis`, in order.
    std::vector<std::string> lignes(std::int64_t depuis = 0) const {
        std::vector<std::string> r;
        for (const auto& e : a->hub->recent_log(200))
            if (e.seq > depuis) r.push_back(e.msg);
        return r;
    }
    // Serves as a mark: lignes() keeps entries strictly above it, so lines logged before the mark
    // are left out.
    std::int64_t dernier() const {
        const auto l = a->hub->recent_log(1);
        return l.empty() ? 0 : l.back().seq;
    }

    std::mutex m;
    bool echec_construction = false;
    std::deque<std::shared_ptr<Loquet>> prochains;
    std::vector<std::shared_ptr<Loquet>> construits;
    // Declared last and so destroyed first, because the factory it was given captures this
    // fixture.
    std::unique_ptr<VistrelApp> a;
};

// About `n` × 100 ns of work that never leaves the processor.
void tourner(int n) {
    std::atomic<int> x{0};
    // The largest n drawn below, 199, makes 3,980 increments, about 20 microseconds. The atomic
    // keeps the loop from being folded away.
    for (int k = 0; k < n * 20; ++k) x.fetch_add(1, std::memory_order_relaxed);
}

// These texts are compared whole with the page, so any change of wording or punctuation in the
// application must be repeated here.
const std::string REPRISE = "Reprise du direct — connexion aux plateformes…";
// The 4500k is what the fake's video_bitrate() returns. The line names YouTube alone although
// noms() also gives "file".
const std::string ANNONCE = "🔴 Diffusion démarrée — YouTube (4500k)";
const std::string ANNULEE = "Connexion en cours annulée — le direct s'arrêtera dès que l'ouverture rend la main";

// Each row plays a scenario on the same application, and the loop at the end then checks the page
// lines and the number of stops per streamer.
TEST_F(Lancement, EdgeCasesOfTheLaunchAndTheStop) {
    struct Cas {
        std::string nom;
        std::function<void(Lancement&)> jouer;
        std::vector<std::string> page;
        std::vector<int> arrets;  // per streamer built, in order
    };
    const std::vector<Cas> cas = {
        {"live puis arrêt",
         [](Lancement& t) {
             // Set before the launch, so the opening goes straight through.
             t.suivant()->ouvert.set();
             t.lancer();
             ASSERT_TRUE(t.finir());
             // Started once a destination is connected, not when the opening returns.
             EXPECT_EQ(t.lignes().back(), REPRISE);
             t.construits[0]->connecter("youtube");
             t.actions().stop_streaming();
             EXPECT_EQ(t.a->streamer.load(), nullptr);
         },
         {REPRISE, ANNONCE, "Diffusion arrêtée"},
         {1}},
        {"arrêt pendant l'ouverture",
         [](Lancement& t) {
             auto s = t.suivant();
             t.lancer();
             t.actions().stop_streaming();
             // The stop lets go of the streamer at once although its start() is still blocked. The
             // streamer's own stop() follows when the opening returns, hence one stop in the
             // expected list.
             EXPECT_EQ(t.a->streamer.load(), nullptr);
             s->ouvert.set();
             // A destination of the streamer no longer wanted connects: nothing started.
             s->connecter("youtube");
         },
         {REPRISE, ANNULEE, "Diffusion arrêtée (annulée pendant la connexion)"},
         {1}},
        {"arrêt pendant une ouverture qui échoue",
         [](Lancement& t) {
             auto s = t.suivant();
             s->echec_start = true;
             t.lancer();
             t.actions().stop_streaming();
             // Released after the stop, so start() throws for a streamer nobody wants any more.
             // The page then says the connection was abandoned instead of showing the error, and
             // stop() is not called.
             s->ouvert.set();
         },
         {REPRISE, ANNULEE, "Connexion abandonnée avant d'aboutir"},
         {0}},
        {"ouverture qui échoue",
         [](Lancement& t) {
             auto s = t.suivant();
             s->echec_start = true;
             s->ouvert.set();
             t.lancer();
             ASSERT_TRUE(t.finir());
             EXPECT_EQ(t.a->streamer.load(), nullptr);
             // A failed opening drops the streamer but keeps the operator's wish to be live.
             EXPECT_TRUE(t.a->_stream_cfg["enabled"].get<bool>());
         },
         {REPRISE, "Diffusion impossible : boom à l'ouverture"},
         {0}},
        {"deux lancements rapprochés",
         [](Lancement& t) {
             auto premier = t.suivant();
             auto second = t.suivant();
             t.lancer();
             t.lancer();
             second->ouvert.set();
             // The second is opened while the first still opens.
             for (int i = 0; i < 500 && t.a->etat_direct->_ouverture.load() != nullptr; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             // The loop above gives up after 500 × 2 ms, one second. Releasing the first opening
             // only now makes it end after it was replaced, so it is stopped once while the second
             // stays.
             premier->ouvert.set();
             ASSERT_TRUE(t.finir());
             EXPECT_EQ(t.a->streamer.load(), second);
             // The first streamer's connection must add no line: the page holds a single started
             // line, the one owed to the second.
             premier->connecter("youtube");
             second->connecter("youtube");
         },
         {REPRISE, ANNULEE, REPRISE, "Diffusion arrêtée (annulée pendant la connexion)", ANNONCE},
         {1, 0}},
        {"un encodeur qui ne rend pas la main",
         [](Lancement& t) {
             auto s = t.suivant();
             // stop() itself succeeds and is counted; the later wait answers false, which gives
             // the incomplete stop line.
             s->fin_reelle = false;
             s->ouvert.set();
             t.lancer();
             ASSERT_TRUE(t.finir());
             t.actions().stop_streaming();
         },
         {REPRISE, "Arrêt du direct incomplet : l'encodeur ne rend pas la main (il finira seul)"},
         {1}},
        {"un arrêt en erreur",
         [](Lancement& t) {
             auto s = t.suivant();
             s->echec_stop = true;
             s->ouvert.set();
             t.lancer();
             ASSERT_TRUE(t.finir());
             t.actions().stop_streaming();
         },
         {REPRISE, "Arrêt du direct incomplet : " + std::string(120, 'x')},
         {1}},
        {"des destinations refusées",
         [](Lancement& t) {
             auto s = t.suivant();
             // The refusal is reported without any connection. The streamer stays in place, so the
             // row expects 0 stops.
             s->refus = {{"twitch", "clé manquante"}};
             s->ouvert.set();
             t.lancer();
         },
         {REPRISE, "Twitch hors ligne : clé manquante"},
         {0}},
        {"aucune destination utilisable",
         [](Lancement& t) {
             t.echec_construction = true;
             t.lancer();
             EXPECT_EQ(t.a->streamer.load(), nullptr);
         },
         {"Diffusion impossible : aucune destination utilisable : youtube — clé manquante"},
         {}},
        {"pas de direct voulu",
         [](Lancement& t) {
             t.a->_stream_cfg["enabled"] = false;
             t.lancer();
             t.actions().stop_streaming();
         },
         {},
         {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Undoes what an earlier row may have changed: the failing factory, the list of streamers
        // and the wish.
        echec_construction = false;
        construits.clear();
        a->_stream_cfg["enabled"] = true;
        // Taken after the previous row's closing stop, whose lines therefore do not show up in
        // this row.
        const auto depuis = dernier();
        c.jouer(*this);
        ASSERT_TRUE(finir());
        EXPECT_EQ(lignes(depuis), c.page);
        // The sizes must agree before the loop below indexes both lists.
        ASSERT_EQ(construits.size(), c.arrets.size());
        for (std::size_t i = 0; i < construits.size(); ++i) EXPECT_EQ(construits[i]->arrets.load(), c.arrets[i]) << i;
        // Clears away a streamer the row left running. It comes after the checks, so this extra
        // stop does not enter the counts.
        actions().stop_streaming();
        ASSERT_TRUE(finir());
    }
}

TEST_F(Lancement, ANewLaunchWaitsForThePreviousStop) {
    auto ancien = suivant();
    ancien->ouvert.set();
    lancer();
    ASSERT_TRUE(finir());
    // The old stop holds on: the new opening waits for it before using the same key.
    ancien->fini_attendu.clear();
    // Its opening is released in advance, so the old stop is the one thing that can hold it back.
    auto nouveau = suivant();
    nouveau->ouvert.set();
    lancer();
    // Leaves time for an opening that does not wait to show itself, yet stays far below the 2
    // seconds after which the fake's wait ends by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nouveau->demarrages.load(), 0);
    // stop() has already been called on the old streamer; what still holds is attendre_arret().
    EXPECT_EQ(ancien->arrets.load(), 1);
    ancien->fini_attendu.set();
    ASSERT_TRUE(finir());
    EXPECT_EQ(nouveau->demarrages.load(), 1);
    EXPECT_EQ(a->streamer.load(), nouveau);
}

TEST_F(Lancement, ARealStopAndAnOpeningThatEndsRaceForOneDecision) {
    // The fixed seed repeats the same offsets on every run, though the scheduling of the threads
    // still varies.
    std::mt19937 alea(1234);
    int arrets = 0, rapports = 0;
    for (int i = 0; i < 1000; ++i) {
        auto s = suivant();
        const auto depuis = dernier();
        lancer();
        // Offsets of a few microseconds, spun rather than yielded: on a loaded machine each yield
        // gives the processor away for a whole time slice, and the thousand rounds took minutes.
        const int attente = static_cast<int>(alea() % 200);
        const int avant_ouverture = static_cast<int>(alea() % 200);
        // Takes s by reference, so the thread has to be joined before the round ends.
        std::thread ouverture([&s, avant_ouverture] {
            tourner(avant_ouverture);
            s->ouvert.set();
        });
        tourner(attente);
        // The stop's detach, without its save of the wish.
        a->etat_direct->_detacher_diffuseur();
        ouverture.join();
        ASSERT_TRUE(finir());
        int fins = 0;
        // The prefix matches both the plain stop line and the one cancelled during the connection.
        // Either side may win the race, but exactly one line must appear.
        for (const auto& l : lignes(depuis))
            if (l.rfind("Diffusion arrêtée", 0) == 0) ++fins;
        EXPECT_EQ(s->arrets.load(), 1) << i;
        EXPECT_EQ(fins, 1) << i;
        arrets += s->arrets.load();
        rapports += fins;
    }
    EXPECT_EQ(arrets, 1000);
    EXPECT_EQ(rapports, 1000);
}

TEST_F(Lancement, StartWithoutCameraRefusedAndNothingSaved) {
    a->_stream_cfg["enabled"] = false;
    const auto depuis = dernier();
    actions().start_streaming(Json{{"target", "youtube"}, {"stream_key", "k"}});
    EXPECT_EQ(lignes(depuis), std::vector<std::string>{"Ajoute d'abord une caméra à la régie"});
    // The refusal comes before the save, so the key given here never reaches the disk.
    EXPECT_FALSE(fs::exists(donnees() / "streaming.json"));
    EXPECT_EQ(a->streamer.load(), nullptr);
}

// Each launch gives its streamer a new set of output cursors, the very one its frame provider
// publishes into.
TEST_F(Lancement, TheStreamerShowsTheCursorsOfItsOwnProvider) {
    auto tampon = std::make_shared<video::TamponVideo>(100);
    auto instantane = std::make_shared<output::ProgrammeVideo>();
    instantane->mixer.pgm = 7;
    instantane->mixer.size = {64, 36};
    instantane->cameras[7] = output::ReserveCamera{tampon, 100.0};
    // Published before the launches, so the providers have a programme camera to compose from.
    a->studio->programme_sortie.store(instantane);

    lancer();
    lancer();
    // Read without finir(): the factory has already run when lancer() returns, although both
    // openings are still blocked.
    ASSERT_EQ(construits.size(), 2u);
    ASSERT_NE(construits[0]->curseurs, nullptr);
    ASSERT_NE(construits[1]->curseurs, nullptr);
    EXPECT_NE(construits[0]->curseurs, construits[1]->curseurs);
    ASSERT_TRUE(construits[1]->fournisseur);
    EXPECT_TRUE(construits[1]->curseurs->lister().empty());
    // Images that stopped coming half a second ago: every read finds the newest one late. Added
    // only now, so that slow launches (a loaded machine, a sanitizer) cannot age them past the
    // second after which a stopped source shows nothing.
    const double t = horloge_video();
    for (int i = 0; i < 10; ++i) {
        auto image = std::make_shared<video::Frame>();
        image->image = cv::Mat(36, 64, CV_8UC3, cv::Scalar::all(40));
        image->index = i;
        // The stamps run from t - 0.9 to t - 0.54 seconds, as the tenth image adds 9 × 0.04.
        image->timestamp = t - 0.9 + i * 0.04;
        tampon->ajouter(image);
    }
    for (int i = 0; i < 3; ++i) construits[1]->fournisseur(perf_s());
    const auto liste = construits[1]->curseurs->lister();
    ASSERT_EQ(liste.size(), 1u);
    // One miss for each of the three reads, while the first launch's set stays empty because its
    // own provider was never called.
    EXPECT_EQ(liste[0]->manques, 3);
    EXPECT_TRUE(construits[0]->curseurs->lister().empty());
}

// The stored key K belongs to the address ending in /a. An entry without an address takes both
// back, the same address keeps K, and /b gets an empty key so that K is not sent to another
// server.
TEST_F(Lancement, MergeKeepsACustomKeyOnlyForItsOwnServer) {
    a->_stream_cfg["destinations"] = Json::parse(R"([{"target": "custom", "stream_key": "K", "url": "rtmp://127.0.0.1/a"}])");
    struct Cas {
        Json entree;
        Json attendu;
    };
    const std::vector<Cas> cas = {
        {{{"target", "custom"}}, {{"target", "custom"}, {"stream_key", "K"}, {"url", "rtmp://127.0.0.1/a"}}},
        {{{"target", "custom"}, {"url", "rtmp://127.0.0.1/a"}},
         {{"target", "custom"}, {"stream_key", "K"}, {"url", "rtmp://127.0.0.1/a"}}},
        {{{"target", "custom"}, {"url", "rtmp://127.0.0.1/b"}}, {{"target", "custom"}, {"stream_key", ""}, {"url", "rtmp://127.0.0.1/b"}}},
    };
    for (const auto& c : cas) EXPECT_EQ(actions()._merge_destinations(Json::array({c.entree})), Json::array({c.attendu})) << c.entree;
}

}  // namespace
}  // namespace essai_app
