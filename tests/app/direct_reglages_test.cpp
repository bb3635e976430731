// The output frame provider, the video synchronisation and its control view, and the settings
// writer of the live output.
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "app/app_essai.hpp"
#include "pairs/horloge_comptee.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/regularite.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// ---- the output frame provider ------------------------------------------------------------------

struct Composition {
    // Raised on each call of the fake composer; the next three fields keep what the latest call
    // received.
    int appels = 0;
    // Starts at a value that cannot be mistaken for 0, which is a legitimate catch-up.
    double rattrapage = -1.0;
    double acquisition = 0.0;
    bool avec_choisies = false;
    // Set by the test to make the composer return no image.
    bool rendre_vide = false;
};

// Builds a frame provider whose clocks, snapshot and composer are all under the test's control.
// The provider's functions capture this object, so it must outlive the provider and stay where it
// is. The lateness, the missing snapshot and the empty image can change between calls; the
// regularity meter must be set before fournisseur(), which copies it.
struct Sortie {
    std::shared_ptr<output::ProgrammeVideo> instantane = std::make_shared<output::ProgrammeVideo>();
    Composition c;
    double retard = 0.0;
    std::shared_ptr<app::PorteSortieEcran> ecran = std::make_shared<app::PorteSortieEcran>();
    std::shared_ptr<Regularite> regularite;
    bool sans_instantane = false;

    app::FournisseurSortie fournisseur() {
        app::ParametresSortie p;
        p.instantane = [this]() -> std::shared_ptr<const output::ProgrammeVideo> {
            return sans_instantane ? nullptr : instantane;
        };
        p.regularite = regularite;
        p.periode_sortie = 1.0 / 30.0;
        p.sortie_ecran = ecran;
        // Returns the lateness itself: tests that call the provider with a due time of 0 are then
        // late by exactly this value.
        p.perf = [this] { return retard; };
        // A constant that differs from the other clock, so the test can see which clock gives the
        // acquisition time.
        p.video = [] { return 7.0; };
        p.composer = [this](const output::ProgrammeVideo& v, double, double acq, std::map<int, video::CurseurSortie>* curseurs,
                            std::optional<double>, std::map<int, video::FramePtr>* choisies,
                            double rattrapage) -> std::shared_ptr<const cv::Mat> {
            ++c.appels;
            c.rattrapage = rattrapage;
            c.acquisition = acq;
            c.avec_choisies = choisies != nullptr;
            // The composition reads the programme camera of its snapshot.
            const int pgm = v.mixer.pgm.value_or(-1);
            // Filled only when the provider asks for the chosen frames. Index and stamp move on
            // with each call, 11 at about 1.033 s and then 12 at about 1.067 s, so the meter sees
            // a new image every time.
            if (choisies) {
                auto f = std::make_shared<video::Frame>();
                f->index = 10 + c.appels;
                f->timestamp = 1.0 + c.appels / 30.0;
                (*choisies)[pgm] = f;
            }
            if (curseurs) (*curseurs)[pgm].pas_attendu = {1, 1};
            // Checked after the cursors and chosen frames are filled, so an empty composition
            // still reports them.
            if (c.rendre_vide) return nullptr;
            return std::make_shared<const cv::Mat>(36, 64, CV_8UC3, cv::Scalar(1, 2, 3));
        };
        return app::image_diffusee(std::move(p));
    }
};

TEST(SortieDirect, LatenessCaughtUpWithinHalfASecond) {
    // Half a second is still caught up in full, whereas 0.6 is not caught up at all rather than
    // cut to 0.5. An output that is early, such as -0.01, gives 0.
    const std::vector<std::pair<double, double>> cas = {{0.2, 0.2}, {0.5, 0.5}, {0.6, 0.0}, {-0.01, 0.0}, {0.0, 0.0}};
    for (const auto& [retard, attendu] : cas) {
        Sortie s;
        s.retard = retard;
        auto f = s.fournisseur();
        ASSERT_NE(f(0.0), nullptr);
        EXPECT_DOUBLE_EQ(s.c.rattrapage, attendu) << retard;
        EXPECT_EQ(s.c.acquisition, 7.0);
    }
}

TEST(SortieDirect, NoSnapshotNoCompositionAndTheCountsNumberTheOutputs) {
    Sortie s;
    s.sans_instantane = true;
    auto f = s.fournisseur();
    // Without a snapshot the composer is not called and nothing is published, so this call uses up
    // no output number.
    EXPECT_EQ(f(100.0), nullptr);
    EXPECT_EQ(s.c.appels, 0);
    EXPECT_EQ(s.ecran->load(), nullptr);

    s.sans_instantane = false;
    EXPECT_NE(f(100.0), nullptr);
    ASSERT_NE(s.ecran->load(), nullptr);
    // The first number is 1 although this is the second call.
    EXPECT_EQ(s.ecran->load()->numero, 1);
    EXPECT_FALSE(s.ecran->load()->image.empty());
    EXPECT_FALSE(s.c.avec_choisies) << "no regularity meter: no chosen frames";
    // A composition that gives nothing still counts.
    s.c.rendre_vide = true;
    EXPECT_EQ(f(100.0), nullptr);
    // The screen output gets number 2 with an empty image, so a reader can tell a failed
    // composition from an output that never happened.
    EXPECT_EQ(s.ecran->load()->numero, 2);
    EXPECT_TRUE(s.ecran->load()->image.empty());
}

TEST(SortieDirect, TheRegularityMeterGetsTheSnapshotsProgrammeCamera) {
    Sortie s;
    HorlogeEssai h;
    // The meter reads the test clock, which must outlive it.
    s.regularite = std::make_shared<Regularite>([&h] { return h.perf().secondes(); }, "source");
    s.instantane->mixer.pgm = 3;
    auto f = s.fournisseur();
    f(100.0);
    // The operator cuts to another camera: a new snapshot; the one being composed keeps its own.
    f(100.0);
    EXPECT_TRUE(s.c.avec_choisies);
    const Json d = s.regularite->decrire();
    std::int64_t total = 0;
    // Looks for the count among the totals; if it is missing, total stays 0 and the check below
    // fails.
    for (const auto& [genre, n] : d["totaux"].items())
        if (genre == "images") total = n.get<std::int64_t>();
    EXPECT_EQ(total, 2) << d.dump();
}

// A 25 fps camera whose reserve loses 12 images, read by a 30 Hz output: what its cursor counts
// reaches the streamer, and the performance panel's drift shows it.
TEST(SortieDirect, TheOutputCursorsReachTheRegularityView) {
    constexpr int CAMERA = 4;
    auto tampon = std::make_shared<video::TamponVideo>(100);
    auto instantane = std::make_shared<output::ProgrammeVideo>();
    instantane->mixer.pgm = CAMERA;
    instantane->mixer.size = {64, 36};
    instantane->cameras[CAMERA] = output::ReserveCamera{tampon, 100.0};
    output::RtmpStreamer streamer(output::ReglagesStreamer{});  // opens nothing
    auto curseurs = std::make_shared<output::CurseursSortie>();
    // The streamer and the provider below share this one set, which is how counts made while
    // composing become visible through the streamer.
    streamer.curseurs_sortie(curseurs);

    double horloge = 0.0;
    app::ParametresSortie p;
    p.instantane = [&]() -> std::shared_ptr<const output::ProgrammeVideo> { return instantane; };
    p.regularite = streamer.regularite_sortie();
    p.curseurs = curseurs;
    p.periode_sortie = 1.0 / 30.0;
    // Both clocks read the same variable, and the provider is called with that value, so no output
    // is ever late and misses come from the camera's gap alone.
    p.perf = [&] { return horloge; };
    p.video = [&] { return horloge; };
    auto f = app::image_diffusee(std::move(p));

    const cv::Mat pixels(36, 64, CV_8UC3, cv::Scalar(10, 20, 30));
    int suivante = 0;
    // 150 ticks at 30 Hz cover five seconds, from 10 s to just under 15 s, well past the gap.
    for (int tick = 0; tick < 150; ++tick) {
        horloge = 10.0 + tick / 30.0;
        // Adds every image due by this tick, none or one at these rates, before the output reads
        // the reserve.
        for (; 10.0 + suivante / 25.0 <= horloge; ++suivante) {
            // Images 50 to 61 are skipped, stamps 12.00 s to 12.44 s. The loop still moves on to
            // the next index, so the numbering shows the hole.
            if (suivante >= 50 && suivante < 62) continue;  // lost before the reserve
            auto image = std::make_shared<video::Frame>();
            image->image = pixels;
            image->index = suivante;
            image->timestamp = 10.0 + suivante / 25.0;
            tampon->ajouter(image);
        }
        f(horloge);
    }
    const auto liste = streamer.curseurs_sortie();
    ASSERT_EQ(liste.size(), 1u);
    // The last image before the gap is 49, at 11.96 s. Adding 1.5 images (0.06 s) and the 100 ms
    // reserve gives 12.12 s. Image 62, stamped 12.48 s, comes in at tick 75 (12.5 s). Ticks 64
    // (12.133 s) to 74 (12.467 s) therefore miss, which makes 11.
    const std::int64_t manques = liste[0]->manques;
    // The ticks whose due picture is more than 1.5 images past the newest one, 12.12 s to 12.48 s.
    EXPECT_EQ(manques, 11);
    EXPECT_EQ(liste[0]->derniere, nullptr) << "the published copy holds no picture";
    const Json sortie = app::_regularite_snapshot(nullptr, 1, std::nullopt, &streamer)["sortie"];
    // The panel must give the cursor's own count, not one worked out separately.
    EXPECT_EQ(sortie["derive"]["manques"], manques) << sortie.dump();
}

// ---- the video synchronisation ------------------------------------------------------------------

class Synchro : public DossierDonnees {
protected:
    void SetUp() override {
        DossierDonnees::SetUp();
        // The folder has to exist before the store writes its file there.
        fs::create_directories(dossier);
        fichier = std::make_shared<store::StreamStore>(dossier / "streaming.json");
        actions = std::make_unique<app::StreamingActions>(cfg, fichier, nullptr, [] { return true; });
    }
    // The actions work on this very object: the test replaces the record in it between rows and
    // reads the result back from it. It is declared before actions so that it outlives them.
    Json cfg = Json::object();
    std::shared_ptr<store::StreamStore> fichier;
    std::unique_ptr<app::StreamingActions> actions;
};

TEST_F(Synchro, ReceivedValuesNormalisedMergedAndSavedAtOnce) {
    struct Cas {
        Json avant;  // the stored record, none: absent
        Json champs;
        Json attendu;  // the members of the stored record checked
    };
    // Rows pair a stored record with received fields. A negative offset cannot exceed the reserve:
    // -80 becomes -50 when the reserve drops to 50, and -20 becomes 0 when it drops to 0.
    // Fractions of a millisecond are cut, so 99.9 gives 99. Unreadable values fall back to the
    // default, while numbers too large are brought to the limit, 1000 or 6. Offsets per camera are
    // merged key by key, and a list in their place changes nothing.
    const std::vector<Cas> cas = {
        {nullptr, Json::object(),
         {{"reserve_ms", 100}, {"agressivite", 4.0}, {"auto_ecran", true}, {"mode", "global"}, {"offset_ms", 0},
          {"offsets_ms", Json::object()}}},
        {{{"offset_ms", -80}, {"reserve_ms", 100}}, {{"reserve_ms", 50}}, {{"reserve_ms", 50}, {"offset_ms", -50}}},
        {nullptr, {{"reserve_ms", "abc"}}, {{"reserve_ms", 100}}},
        {nullptr, {{"reserve_ms", 1500}}, {{"reserve_ms", 1000}}},
        {nullptr, {{"reserve_ms", 99.9}}, {{"reserve_ms", 99}}},
        {nullptr, {{"reserve_ms", "120"}}, {{"reserve_ms", 120}}},
        {nullptr, {{"reserve_ms", "100.5"}}, {{"reserve_ms", 100}}},
        {nullptr, {{"mode", "Individuel"}}, {{"mode", "global"}}},
        {{{"offsets_ms", {{"1", 10}}}}, {{"offsets_ms", {{"3", 40}}}}, {{"offsets_ms", {{"1", 10}, {"3", 40}}}}},
        {{{"offsets_ms", {{"3", 40}}}}, {{"offsets_ms", {{"3", 0}}}}, {{"offsets_ms", {{"3", 0}}}}},
        {nullptr, {{"offsets_ms", {{"nef", 5}, {"-1", 20}}}}, {{"offsets_ms", {{"-1", 20}}}}},
        {{{"offsets_ms", {{"1", 10}}}}, {{"offsets_ms", Json::array({1, 2})}}, {{"offsets_ms", {{"1", 10}}}}},
        {nullptr, {{"auto_ecran", 0}}, {{"auto_ecran", true}}},
        {nullptr, {{"auto_ecran", false}}, {{"auto_ecran", false}}},
        {nullptr, {{"agressivite", 9}}, {{"agressivite", 6.0}}},
        {nullptr, {{"agressivite", 3.14159}}, {{"agressivite", 3.14}}},
        {nullptr, {{"agressivite", "nan"}}, {{"agressivite", 4.0}}},
        {nullptr, {{"agressivite", "vite"}}, {{"agressivite", 4.0}}},
        {nullptr, {{"reserve_ms", 0}, {"offset_ms", -20}}, {{"offset_ms", 0}}},
    };
    for (const auto& c : cas) {
        // A fresh record for each row, so nothing normalised earlier leaks into the next one.
        cfg = Json::object();
        if (!c.avant.is_null()) cfg["synchro_video"] = c.avant;
        Json champs = c.champs;
        champs["action"] = "set_synchro_video";
        actions->set_synchro_video(champs);
        const Json stocke = cfg["synchro_video"];
        // Compares just the members the row lists, which keeps rows short; the check on the file
        // below covers the whole record.
        for (const auto& [cle, v] : c.attendu.items()) EXPECT_EQ(stocke[cle], v) << c.champs << " " << cle;
        // Read back right after the call with no wait, which is what shows that this save is not
        // deferred.
        EXPECT_EQ(fichier->load()["synchro_video"], stocke) << c.champs;
    }
}

TEST_F(Synchro, AppliedToTheControlRoomAndTheOldReserveKeyDropped) {
    auto a = std::make_unique<VistrelApp>(config_minimale());
    a->_stream_cfg["reserve"] = 5;
    a->_stream_cfg["synchro_video"] = Json{{"reserve_ms", 250}, {"mode", "individuel"}};
    a->appliquer_synchro_video();
    EXPECT_FALSE(a->_stream_cfg.contains("reserve"));
    EXPECT_EQ((*a->studio->synchro_video.load())["reserve_ms"], 250);
    // The control room receives the complete normalised record, the same as the stored one, not
    // merely the two members given above.
    EXPECT_EQ(*a->studio->synchro_video.load(), a->_stream_cfg["synchro_video"]);
    EXPECT_EQ(a->streaming_status()["synchro_video"]["config"]["mode"], "individuel");
}

TEST(VueSynchro, AtMost640WideAndNeverEnlarged) {
    struct Cas {
        int largeur, hauteur, l_attendue, h_attendue;
    };
    // The first size is reduced in proportion, 1920 to 640 and 1080 to 360. The second sits
    // exactly on the limit, and the third is below it and stays as it is.
    for (const auto& c : std::vector<Cas>{{1920, 1080, 640, 360}, {640, 480, 640, 480}, {480, 270, 480, 270}}) {
        video::TamponVideo t(100);
        auto f = std::make_shared<video::Frame>();
        f->image = cv::Mat(c.hauteur, c.largeur, CV_8UC3, cv::Scalar(40, 80, 120));
        // Stamped 0.2 s in the past, so the image is already due behind a reserve of 100 ms.
        f->timestamp = horloge_video() - 0.2;
        f->index = 1;
        t.ajouter(f);
        const auto jpeg = app::image_synchro(t, 100);
        ASSERT_NE(jpeg, nullptr) << c.largeur;
        const cv::Mat lue = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
        EXPECT_EQ(lue.cols, c.l_attendue);
        EXPECT_EQ(lue.rows, c.h_attendue);
    }
    video::TamponVideo vide(100);
    // An empty reserve gives a null pointer rather than an empty picture.
    EXPECT_EQ(app::image_synchro(vide, 100), nullptr);
}

// ---- the settings writer ------------------------------------------------------------------------

class Ecrivain : public DossierDonnees {
protected:
    void SetUp() override {
        DossierDonnees::SetUp();
        a = std::make_unique<VistrelApp>(config_minimale());
        // The writer measures its delay on the test clock, so time passes for it only when a test
        // moves that clock.
        actions = std::make_unique<app::StreamingActions>(*a, &h);
    }
    void TearDown() override {
        // The writer thread ends one delay after its last write, on the test clock, whenever
        // that write came: the clock moves on until the writer is gone.
        std::atomic<bool> parti{false};
        // Destroying the actions waits for the writer, which itself waits on the test clock, so
        // another thread has to move the clock meanwhile or the reset below would hang.
        std::thread pousser([&] {
            while (!parti.load()) {
                h.avancer(0.1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        actions.reset();
        // Set after the reset has returned, since stopping the clock earlier could leave the
        // writer waiting.
        parti.store(true);
        pousser.join();
        a.reset();
        DossierDonnees::TearDown();
    }
    // Moves the writer's clock, then waits until its thread has looked at the new time (or
    // has ended).
    void avancer(double s) {
        h.avancer(s);
        // The second way out matters because a writer that has ended will never look at the clock
        // again.
        h.laisser_regarder([&] { return !actions->ecrivain_actif(); });
    }
    // Opens the file afresh through a store of its own, so the answer comes from the disk and not
    // from the application's memory.
    Json sur_disque() const { return store::StreamStore(donnees() / "streaming.json").load(); }

    // Declared first and so destroyed last, because the actions keep a pointer to it.
    essai::HorlogeComptee h;
    std::unique_ptr<VistrelApp> a;
    std::unique_ptr<app::StreamingActions> actions;
};

TEST_F(Ecrivain, SliderSavesWriteAboutOncePerDelayAndTheLastValue) {
    // A slider moved 36 times at twelfths of a second, three seconds in all. The expected three to
    // five writes show that saves are grouped rather than written one by one.
    for (int i = 0; i < 36; ++i) {
        a->_stream_cfg["gain"] = i;
        actions->_sauver_reglages(true);
        avancer(1.0 / 12.0);
    }
    // Gives the tail up to 40 × 0.05 s, two more seconds of test time. Stopping at four writes
    // just saves time; the bounds below decide.
    for (int i = 0; i < 40 && actions->ecritures_differees() < 4; ++i) avancer(0.05);
    EXPECT_GE(actions->ecritures_differees(), 3);
    EXPECT_LE(actions->ecritures_differees(), 5);
    // The last value may still be waiting for its delay, so the clock moves on until 35 is on disk
    // or two seconds have passed. The default of -1 stands for a file without the member.
    for (int i = 0; i < 40 && sur_disque().value("gain", -1) != 35; ++i) avancer(0.05);
    EXPECT_EQ(sur_disque().value("gain", -1), 35);
}

TEST_F(Ecrivain, AnImmediateSaveMakesTheWaitingSnapshotStale) {
    a->_stream_cfg["gain"] = 1;
    // The argument true defers the write and leaves a snapshot holding 1; the later call without
    // it writes 2 at once.
    actions->_sauver_reglages(true);
    a->_stream_cfg["gain"] = 2;
    actions->_sauver_reglages();
    EXPECT_EQ(sur_disque()["gain"], 2);
    // Three seconds of test time, enough for the deferred pass to take place.
    for (int i = 0; i < 30; ++i) avancer(0.1);
    // The older snapshot must not put 1 back over the newer value, even though the deferred count
    // below has gone up to 1.
    EXPECT_EQ(sur_disque()["gain"], 2);
    EXPECT_EQ(actions->ecritures_differees(), 1);
}

TEST_F(Ecrivain, ASnapshotOfAReplacedRecordIsDiscardedQuietly) {
    const auto depart = a->hub->recent_log(1);
    const std::int64_t depuis = depart.empty() ? 0 : depart.back().seq;
    a->_stream_cfg["gain"] = 1;
    actions->_sauver_reglages();
    a->_stream_cfg["gain"] = 7;
    actions->_sauver_reglages(true);
    // The camera removal writes the file itself and installs a new record.
    actions->exclusif_ecriture([&] {
        a->_stream_cfg = Json{{"gain", 3}};
        a->etat_direct->generation_reglages.fetch_add(1);
    });
    for (int i = 0; i < 30; ++i) avancer(0.1);
    // The disk keeps the 1 saved first. The waiting 7 is dropped, and the 3 is not there because
    // this test's section writes no file.
    EXPECT_EQ(sur_disque()["gain"], 1);
    for (const auto& e : a->hub->recent_log(200))
        if (e.seq > depuis) {
            // Dropping the snapshot is normal, so nothing above the info level may reach the page.
            EXPECT_EQ(e.level, "info") << e.msg;
        }
}

TEST_F(Ecrivain, ARefusedWriteIsReportedOncePerEpisode) {
    // The data folder is a file: every write fails.
    actions.reset();
    fs::remove_all(donnees());
    // A plain file takes the folder's name, so no path below it can be created or written.
    ecrire(donnees(), "pas un dossier");
    actions = std::make_unique<app::StreamingActions>(*a, &h);
    a->_stream_cfg["gain"] = 1;
    actions->_sauver_reglages(true);
    // One second of test time, which lets the deferred write be tried and refused before the next
    // save.
    for (int i = 0; i < 10; ++i) avancer(0.1);
    a->_stream_cfg["gain"] = 2;
    actions->_sauver_reglages(true);
    for (int i = 0; i < 10; ++i) avancer(0.1);
    int lignes = 0;
    for (const auto& e : a->hub->recent_log(200))
        if (e.msg == "Réglages non enregistrés : écriture refusée") ++lignes;
    // Two saves fail but no write succeeds between them, so they belong to one episode and give
    // one line.
    EXPECT_EQ(lignes, 1);
}

}  // namespace
}  // namespace essai_app
