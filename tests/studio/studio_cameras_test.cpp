// The camera set: cameras of the book and the source opened by hand enter, reload keeping their
// place, and close leaving no bus, selection or memory naming them.
#include <gtest/gtest.h>

#include "studio/essai_studio.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {
namespace {

using journal::Niveau;
namespace fs = std::filesystem;

// The fixture drives a Studio through opening, closing and reloading, then reads back four things:
// the order list, the mixer's programme and preview buses, the selection and the set of runtimes.
// Cameras must be put in the book with ajouter before they can be opened, and trois() does both
// for three of them. Tests that change the set of cameras end with coherent() where the order list
// and the runtimes could drift apart.
class Cameras : public essai_studio::Regie {
protected:
    // Three network cameras of the book, opened in order into an empty control room.
    void trois() {
        a = ajouter("A", "rtsp://127.0.0.1:9/a");
        b = ajouter("B", "rtsp://127.0.0.1:9/b");
        c = ajouter("C", "rtsp://127.0.0.1:9/c");
        Studio& s = ouvrir();
        // The opening order decides the places: a lands on programme, b on preview and c on
        // neither bus. ASSERT_TRUE returns from the function it stands in, so this helper has to
        // stay void.
        ASSERT_TRUE(s.open_camera(a));
        ASSERT_TRUE(s.open_camera(b));
        ASSERT_TRUE(s.open_camera(c));
    }
    // The book numbers cameras with 64-bit integers, while the mixer and the selection hold an
    // optional int. Expected values go through this conversion so that they compare with a bus
    // that may be empty.
    IdCamera id(std::int64_t v) const { return static_cast<int>(v); }
    // The invariant: every open camera is in the order once, and only they are.
    void coherent() {
        // Both lists are copies, so sorting them leaves the control room's own order alone.
        // Comparing whole vectors also catches a duplicate: an order of {1, 2, 2} differs from the
        // keys {1, 2}.
        auto cles = studio->runtimes()->cles();
        auto ordre = studio->_order;
        std::sort(cles.begin(), cles.end());
        std::sort(ordre.begin(), ordre.end());
        EXPECT_EQ(cles, ordre);
    }
    std::int64_t a = 0, b = 0, c = 0;
};

TEST_F(Cameras, FirstTakesProgrammeAndSelectionSecondPreview) {
    trois();
    Studio& s = *studio;
    // The first camera finds programme and selection empty and takes both, the second fills the
    // empty preview, and the third finds no free place.
    EXPECT_EQ(s.mixer.pgm(), id(a));
    EXPECT_EQ(s.mixer.pvw(), id(b));
    EXPECT_EQ(s.selected.load(), id(a));
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b, c}));
    EXPECT_EQ(s.runtimes()->cles(), (std::vector<std::int64_t>{a, b, c}));
    coherent();
    // The common start-up: the load instrument and the one rules object before the start.
    auto rt = s.runtime(b);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->charge.load(), s.charge());
    EXPECT_EQ(rt->cadrage.load(), s.cadrage.load());
    // How far the connection has got depends on the runtime's background work, so the test
    // excludes the stopped state instead of expecting a precise one.
    EXPECT_NE(rt->state(), "stopped");
}

TEST_F(Cameras, OutputReserveDelayPerCamera) {
    a = ajouter("A", "rtsp://127.0.0.1:9/a");
    b = ajouter("B", "rtsp://127.0.0.1:9/b");
    Studio& s = ouvrir();
    // The settings are stored before the cameras open, so each delay is worked out from them at
    // opening. The common reserve is 200 ms and the offsets are keyed by camera id as text: a has
    // no entry and gets 200, b gets 200 + 40 = 240.
    s.synchro_video.store(std::make_shared<const Json>(video::reglages_video(Json::parse(
        R"({"reserve_ms": 200, "mode": "individuel", "offsets_ms": {")" + std::to_string(b) + R"(": 40}})"))));
    s.open_camera(a);
    s.open_camera(b);
    EXPECT_EQ(s.runtime(a)->tampon_video.retard_ms(), 200);
    EXPECT_EQ(s.runtime(b)->tampon_video.retard_ms(), 240);
}

TEST_F(Cameras, OpeningAnOpenCameraChangesNothing) {
    trois();
    Studio& s = *studio;
    auto avant = s.runtime(b);
    EXPECT_TRUE(s.open_camera(b));
    // Comparing the pointers shows that the running camera was kept; a rebuilt runtime with equal
    // settings would fail here.
    EXPECT_EQ(s.runtime(b), avant);
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b, c}));
    EXPECT_EQ(s.mixer.pvw(), id(b));
}

TEST_F(Cameras, MissingCameraIsNotOpened) {
    Studio& s = ouvrir();
    EXPECT_FALSE(s.open_camera(42));
    EXPECT_TRUE(s.runtimes()->empty());
    // The whole list is compared, so a second warning for the same refusal would fail the test
    // too.
    EXPECT_EQ(journal->messages("vistrel.studio.studio", Niveau::WARNING),
              std::vector<std::string>{"Caméra #42 absente du carnet : non ouverte"});
}

TEST_F(Cameras, AllSavedOpenInBookOrderEvenSwitchedOff) {
    a = ajouter("A", "rtsp://127.0.0.1:9/a");
    b = ajouter("B", "rtsp://127.0.0.1:9/b");
    // A camera that never answers still opens: its runtime retries in the background.
    script("rtsp://127.0.0.1:9/b")->echecs = 1000;
    Studio& s = ouvrir();
    // The count covers cameras opened, not cameras connected, so b is included although its source
    // keeps failing.
    EXPECT_EQ(s.open_all_saved(), 2);
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(s.mixer.pgm(), id(a));
    EXPECT_EQ(s.mixer.pvw(), id(b));
    EXPECT_EQ(journal->messages("vistrel.studio.studio", Niveau::INFO).back(), "Régie : 2 caméra(s) du carnet ouverte(s)");
}

TEST_F(Cameras, SecondHandSourceReplacesTheFirst) {
    a = ajouter("A", "rtsp://127.0.0.1:9/a");
    b = ajouter("B", "rtsp://127.0.0.1:9/b");
    Studio& s = ouvrir();
    ASSERT_TRUE(s.open_adhoc(Json::parse(R"({"source": "rtsp", "url": "rtsp://127.0.0.1:9/x"})"), ""));
    // Opening a source by hand does not select it, so it is selected here to give its later
    // closing a selection to move.
    s.select(ADHOC_ID);
    ASSERT_TRUE(s.open_camera(a));
    ASSERT_TRUE(s.open_camera(b));
    EXPECT_EQ(s.mixer.pgm(), id(ADHOC_ID));
    EXPECT_EQ(s.mixer.pvw(), id(a));
    auto premiere = s.runtime(ADHOC_ID);
    // An empty name falls back to this default, and without motor settings in the configuration
    // the source is fixed and its ptz_cfg is null.
    EXPECT_EQ(premiere->name, "Source directe");
    EXPECT_EQ(*premiere->role.load(), "fixe");
    EXPECT_EQ((*premiere->camera.load())["url"], "rtsp://127.0.0.1:9/x");
    EXPECT_TRUE(premiere->ptz_cfg.is_null());

    ASSERT_TRUE(s.open_adhoc(Json::parse(R"({"source": "rtsp", "url": "rtsp://127.0.0.1:9/y"})"), "Essai"));
    // Replacing the source closes the old runtime and opens another under the same ADHOC_ID. The
    // source gets back its first rank and the programme, but not the selection. Before, the buses
    // held the source and a; afterwards they hold the source and nothing, so a ends on neither
    // bus.
    EXPECT_NE(s.runtime(ADHOC_ID), premiere);
    EXPECT_EQ(premiere->state(), "stopped");
    EXPECT_EQ(s.runtime(ADHOC_ID)->name, "Essai");
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{ADHOC_ID, a, b}));
    EXPECT_EQ(s.mixer.pgm(), id(ADHOC_ID));
    // The closing moved the selection to the first remaining camera, which was on preview.
    EXPECT_EQ(s.selected.load(), id(a));
    EXPECT_EQ(s.mixer.pvw(), std::nullopt);
    coherent();
}

TEST_F(Cameras, LoneHandSourceReopenedLeavesNoSelection) {
    Studio& s = ouvrir();
    s.open_adhoc(Json::parse(R"({"url": "rtsp://127.0.0.1:9/x"})"), "");
    s.select(ADHOC_ID);
    // Even with the same address the source is closed and opened again. No other camera is there
    // to inherit the selection, and the reopened source does not take it back.
    s.open_adhoc(Json::parse(R"({"url": "rtsp://127.0.0.1:9/x"})"), "");
    EXPECT_EQ(s.mixer.pgm(), id(ADHOC_ID));
    EXPECT_EQ(s.selected.load(), std::nullopt);
}

TEST_F(Cameras, HandSourceMotorSettings) {
    struct Cas {
        const char* cfg;
        const char* role;
        Json ptz_cfg;
    };
    // Of these four configurations, the visca one without dry_run gives motors, and its ptz block
    // reaches the runtime whole. The simulated backend, written in capitals, the dry run and the
    // empty configuration all give a fixed camera with null settings.
    const Cas cas[] = {
        {R"({"ptz": {"backend": "visca", "host": "127.0.0.1", "port": 5678}})", "ptz",
         Json::parse(R"({"backend": "visca", "host": "127.0.0.1", "port": 5678})")},
        {R"({"ptz": {"backend": "SIM"}})", "fixe", Json()},
        {R"({"ptz": {"backend": "visca"}, "dry_run": true})", "fixe", Json()},
        {R"({})", "fixe", Json()},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.cfg);
        // Each case opens a control room of its own, because the motor settings come from the
        // configuration it is built with.
        Studio& s = ouvrir(Json::parse(k.cfg));
        s.open_adhoc(Json::parse(R"({"url": "rtsp://127.0.0.1:9/x"})"), "");
        auto rt = s.runtime(ADHOC_ID);
        EXPECT_EQ(*rt->role.load(), k.role);
        EXPECT_EQ(rt->ptz_cfg, k.ptz_cfg);
    }
}

TEST_F(Cameras, ClosingTheProgrammeMovesItOn) {
    trois();
    Studio& s = *studio;
    // The runtime has to be held before the closing, since afterwards the control room no longer
    // lists it and its final state could not be read.
    auto rt = s.runtime(a);
    auto vue = s.runtimes();  // a reader's snapshot stays whole
    s.close_camera(a);
    // The preview camera b moves to programme and the preview stays empty: c is not promoted to
    // fill it. The selection, which was on a, moves to b as well.
    EXPECT_EQ(s.mixer.pgm(), id(b));
    EXPECT_EQ(s.mixer.pvw(), std::nullopt);
    EXPECT_EQ(s.selected.load(), id(b));
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{b, c}));
    EXPECT_EQ(rt->state(), "stopped");
    // Closing publishes another map instead of editing the one readers hold, so the earlier
    // snapshot still counts three cameras while a new one counts two.
    EXPECT_EQ(vue->size(), 3u);
    EXPECT_EQ(s.runtimes()->size(), 2u);
    // The camera has left the set, but its release is still counted as in progress.
    EXPECT_EQ(s.fermetures_en_cours(), 1u);
    coherent();
}

TEST_F(Cameras, ClosingTheLastCamera) {
    a = ajouter("A", "rtsp://127.0.0.1:9/a");
    Studio& s = ouvrir();
    s.open_camera(a);
    // Set by hand so that the closing has a detail camera to clear.
    s.detail_camera = id(a);
    s.close_camera(a);
    EXPECT_EQ(s.mixer.pgm(), std::nullopt);
    EXPECT_EQ(s.selected.load(), std::nullopt);
    EXPECT_EQ(s.detail_camera.load(), std::nullopt);
    EXPECT_TRUE(s._order.empty());
}

TEST_F(Cameras, ClosingForgetsTheCameraEverywhere) {
    trois();
    Studio& s = *studio;
    // From here to the published image, each place that can name c is filled by hand. An entry
    // left behind would still be attached to that id after the camera has gone.
    s.videos = std::make_shared<studio::VideosDivertissement>();
    s.videos->retour = c;
    s.videos->ancien_pvw = c;
    s.poser_analyse(c, nullptr);
    s._moteurs_muets[c] = "muet";
    s._suivis_casses.insert(c);
    // The reports are keyed by id, a colon and the kind of error. If c is 3, "3:ValueError" must
    // go while "30:ValueError" stays, so matching the bare digits at the start of the key would
    // erase too much.
    s._incrustations_signalees = {std::to_string(c) + ":ValueError", std::to_string(c) + "0:ValueError",
                                  std::to_string(a) + ":TypeError"};
    hub->publish_camera(c, std::make_shared<const std::vector<unsigned char>>(4, 0xff));
    s.close_camera(c);
    EXPECT_FALSE(s.analyses()->contient(c));
    EXPECT_FALSE(s._moteurs_muets.contains(c));
    EXPECT_FALSE(s._suivis_casses.contains(c));
    EXPECT_EQ(s._incrustations_signalees,
              (std::set<std::string>{std::to_string(c) + "0:ValueError", std::to_string(a) + ":TypeError"}));
    EXPECT_EQ(s.videos->retour, std::nullopt);
    EXPECT_EQ(s.videos->ancien_pvw, std::nullopt);
    EXPECT_EQ(hub->latest_camera(c).jpeg, nullptr);
    // A camera that is not open: only its memories are cleared.
    s._suivis_casses.insert(99);
    s.close_camera(99);
    EXPECT_FALSE(s._suivis_casses.contains(99));
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b}));
}

TEST_F(Cameras, ClosingTheOutgoingCameraOfAMixEndsIt) {
    trois();
    Studio& s = *studio;
    s.mixer.set_transition(MIX);
    s.mixer.set_duration(2.0);
    // During a mix the incoming camera is already on programme, so pgm is b and from is a. No pass
    // advances the clock after this take, which keeps the two-second mix under way when a is
    // closed.
    ASSERT_TRUE(s.mixer.take(InstantPerf(100.0)));
    ASSERT_TRUE(s.mixer.in_transition());
    ASSERT_EQ(s.mixer.from(), id(a));
    s.close_camera(a);
    EXPECT_FALSE(s.mixer.in_transition());
    EXPECT_EQ(s.mixer.pgm(), id(b));
    EXPECT_EQ(s.mixer.from(), std::nullopt);
}

TEST_F(Cameras, ReloadKeepsEveryPlace) {
    trois();
    Studio& s = *studio;
    s.select(c);
    s.detail_camera = id(b);
    // Closing b empties the preview, which lets b take it again on reopening although it now comes
    // last in the order.
    s.close_camera(b);
    ASSERT_TRUE(s.open_camera(b));  // b now last: [a, c, b], on preview
    // The order is put back by hand with b in the middle. Left last, b would keep its rank even if
    // a reload merely appended it, and the test would prove nothing.
    s._order = {a, b, c};
    auto avant = s.runtime(b);
    ASSERT_TRUE(s.reload_camera(b));
    EXPECT_NE(s.runtime(b), avant);
    EXPECT_EQ(avant->state(), "stopped");
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b, c}));
    EXPECT_EQ(s.mixer.pgm(), id(a));
    EXPECT_EQ(s.mixer.pvw(), id(b));
    EXPECT_EQ(s.selected.load(), id(c));

    s.detail_camera = id(a);
    s.select(a);
    // The harder case: a holds the programme, the selection and the detail view at once. A plain
    // closing would send b to programme and clear the detail view, so all of these have to be
    // restored after the reopening.
    ASSERT_TRUE(s.reload_camera(a));
    EXPECT_EQ(s.mixer.pgm(), id(a));
    EXPECT_EQ(s.mixer.pvw(), id(b));
    EXPECT_EQ(s.selected.load(), id(a));
    EXPECT_EQ(s.detail_camera.load(), id(a));
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, b, c}));
    coherent();
    EXPECT_FALSE(s.reload_camera(77));
}

TEST_F(Cameras, ReloadEndsAnotherCamerasFade) {
    trois();
    Studio& s = *studio;
    s.mixer.set_transition(DIP);
    ASSERT_TRUE(s.mixer.take(InstantPerf(100.0)));
    ASSERT_TRUE(s.mixer.in_transition());
    // Camera c is on neither bus, yet reloading it ends the fade from a to b. The buses keep the
    // result of the take: b on programme, a on preview.
    ASSERT_TRUE(s.reload_camera(c));
    EXPECT_FALSE(s.mixer.in_transition());
    EXPECT_EQ(s.mixer.pgm(), id(b));
    EXPECT_EQ(s.mixer.pvw(), id(a));
}

TEST_F(Cameras, FailedReopeningLeavesTheCameraClosed) {
    trois();
    Studio& s = *studio;
    // The camera leaves the book while it is still open. The reload therefore manages its closing
    // but not its opening, and the programme moves on to b as for an ordinary closing.
    carnet->remove(a);
    EXPECT_FALSE(s.reload_camera(a));
    EXPECT_FALSE(s.runtimes()->contient(a));
    EXPECT_EQ(s.mixer.pgm(), id(b));
    coherent();
}

TEST_F(Cameras, CloseAllSharesOneDeadlineAndWritesThePrefs) {
    liberer_scripts = false;  // the decode threads stay in a read: the releases cannot finish
    trois();
    Studio& s = *studio;
    for (const char* u : {"rtsp://127.0.0.1:9/a", "rtsp://127.0.0.1:9/b", "rtsp://127.0.0.1:9/c"}) {
        auto sc = script(u);
        // Each decode thread must be blocked in its read before the closing starts. One that had
        // not got there could finish its release early, and the count of three below would depend
        // on timing.
        ASSERT_TRUE(essai_studio::attendre_que([&] { return sc->lire([&] { return sc->bloquee; }); }));
    }
    // Leaves a changed preference for close_all to write; the file is read back below.
    s.set_incrustation("zones", true);
    s.close_all();
    EXPECT_TRUE(s.runtimes()->empty());
    EXPECT_TRUE(s._order.empty());
    EXPECT_EQ(s.mixer.pgm(), std::nullopt);
    EXPECT_EQ(s.selected.load(), id(a));  // left as it was
    EXPECT_EQ(s.fermetures_en_cours(), 3u);
    EXPECT_TRUE(fichier_prefs()["incrustations"]["zones"].get<bool>());
    {
        // The table of scripts is walked under its mutex, and freeing each script lets its blocked
        // read return.
        std::lock_guard l(m);
        for (auto& [u, sc] : scripts) sc->liberer();
    }
    // No camera is open any more, so this second call serves to wait, for ten seconds at most, for
    // the three releases left over.
    s.close_all(10.0);
    EXPECT_EQ(s.fermetures_en_cours(), 0u);
}

// Real cameras on generated clips: the engine's own file sources, on the system clock.
TEST_F(Cameras, ClipsOpenReloadAndClose) {
    std::vector<std::int64_t> ids;
    for (const char* nom : {"un", "deux"}) {
        const std::string chemin = (dir / (std::string(nom) + ".mp4")).string();
        // Each clip is 25 frames at 25 per second, one second of 64 × 48 video. The width of 64 is
        // what image_de looks for later.
        auto r = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=25", "-frames:v", "25", "-c:v", "libx264", "-pix_fmt",
                                    "yuv420p", chemin},
                                   60.0);
        ASSERT_EQ(r.code, 0) << r.erreurs;
        Json e = carnet->add(nom, Json::object({{"source", "file"}, {"url", chemin}}));
        ids.push_back(e["id"].get<std::int64_t>());
    }
    OptionsStudio o;
    o.prefs_delai = 0.0;
    studio = std::make_unique<Studio>(Json::object(), hub, carnet, nullptr, o);
    Studio& s = *studio;
    EXPECT_EQ(s.open_all_saved(), 2);
    // The runtime is looked up again at each try, so the same helper works after a reload has
    // replaced it. Both the runtime and its latest image may be missing for a while, hence the
    // checks before the width is read.
    auto image_de = [&](std::int64_t i) {
        return essai_studio::attendre_que([&] {
            auto rt = s.runtime(i);
            return rt && rt->latest() && rt->latest()->image.cols == 64;
        });
    };
    for (auto i : ids) ASSERT_TRUE(image_de(i));
    EXPECT_EQ(*s.runtime(ids[0])->role.load(), "fixe");  // a file never has motors
    // The take puts the second clip on programme and the first on preview, so the reload that
    // follows is done on the camera on air.
    ASSERT_TRUE(s.take());
    ASSERT_EQ(s.mixer.pgm(), id(ids[1]));
    auto avant = s.runtime(ids[1]);
    ASSERT_TRUE(s.reload_camera(ids[1]));
    EXPECT_NE(s.runtime(ids[1]), avant);
    EXPECT_EQ(s.mixer.pgm(), id(ids[1]));
    EXPECT_EQ(s.mixer.pvw(), id(ids[0]));
    EXPECT_EQ(s._order, ids);
    ASSERT_TRUE(image_de(ids[1]));
    EXPECT_EQ(avant->latest(), nullptr);  // a closed camera keeps no image
    coherent();
    s.close_all(3.0);
    EXPECT_EQ(s.fermetures_en_cours(), 0u);
    EXPECT_TRUE(s.runtimes()->empty());
}

}  // namespace
}  // namespace vistrel::studio
