// Analysis scheduling over cameras fed by the test, and the road from the controller to the motors.
#include <gtest/gtest.h>

#include "studio/essai_passe.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/control/framing.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
using essai_passe::Passe;
using journal::Niveau;

// Narrows the 64-bit id that `camera()` hands out to the type compared with the mixer's programme
// and stored in `detail_camera`.
IdCamera id_bus(std::int64_t v) { return static_cast<int>(v); }

// Scheduling is observed through the test detector: its `vus` list records the camera ids it was
// run on, in order. A test publishes images with `image()`, moves the test clock, calls `passe()`
// and compares that list, so nothing here depends on real time.
class Programmation : public Passe {
protected:
    // One scheduling call over the cameras' current frames; the ids analysed, in order.
    std::vector<int> passe(bool apres_publication = false) {
        // Emptied first so that the returned list covers this call alone; between calls it keeps
        // the previous result.
        detecteur->vus.clear();
        ImagesSource sources;
        FramesPasse frames;
        const auto runtimes = studio->runtimes();
        for (const auto& [id, r] : *runtimes) {
            // One read of `latest()` feeds both maps, so the frame and its pixels belong to the
            // same image even if another arrives meanwhile. A camera without a frame still gets an
            // entry, with an empty matrix.
            auto f = r->latest();
            sources.poser(id, f);
            frames.poser(id, f ? f->image : cv::Mat());
        }
        studio->_analyser_images(sources, frames, vision(), nullptr, apres_publication);
        return detecteur->vus;
    }
};

struct CasIndex {
    double fps;
    double on_air;
    std::vector<std::int64_t> indices;   // arriving in this order, the first after index 0
    std::vector<std::int64_t> analyses;  // those found due
};

TEST_F(Programmation, WatchedCamerasAreDueByImageIndex) {
    // The expected lists match counting whole steps of index × on_air / fps: an image is due when
    // that count changes. At 30 and 20, indices 1 to 8 give 0, 1, 2, 2, 3, 4, 4, 5, hence 2, 3, 5,
    // 6, 8. The 29.2 row departs from it: index 1 gives 0.97, yet it is due, so a rate that close
    // to the camera's takes all images, whereas 29.0 still drops one in thirty.
    const std::vector<CasIndex> cas = {
        {30.0, 30.0, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {30.0, 15.0, {1, 2, 3, 4, 5, 6}, {2, 4, 6}},
        {30.0, 20.0, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 3, 5, 6, 8}},
        {25.0, 15.0, {1, 2, 3, 4, 5}, {2, 4, 5}},
        {30.0, 29.0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                      28, 29, 30},
         {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {30.0, 29.2, {1, 2, 3}, {1, 2, 3}},
        {0.0, 15.0, {1, 2, 3}, {1, 2, 3}},   // rate not measured yet: every new image
        {30.0, 15.0, {8, 3, 4}, {8, 3, 4}},  // a restart below the last index is due at once
    };
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    auto& r = *rt(a);
    for (const auto& c : cas) {
        s.on_air_fps = c.on_air;
        r._fps = c.fps;
        r._index_analyse = 0;
        std::vector<std::int64_t> dues;
        for (auto i : c.indices) {
            video::Frame f;
            f.index = i;
            // The check leaves the index alone, so the test records it itself, and only when the
            // image was due. The next check then compares with the last image analysed, not the
            // last one seen.
            if (s._analyse_due_par_index(r, f)) {
                dues.push_back(i);
                r._index_analyse = i;
            }
        }
        EXPECT_EQ(dues, c.analyses) << "fps " << c.fps << ", on air " << c.on_air;
    }
    video::Frame f;
    f.index = 5;
    // With no image analysed yet there is nothing to compare with, so the image is due whatever
    // its index.
    r._index_analyse.reset();
    EXPECT_TRUE(s._analyse_due_par_index(r, f));
}

TEST_F(Programmation, OnlyTheOldestDueOffAirCameraPerCallAfterThePriorityOnes) {
    Studio& s = ouvrir_avec_vision();
    auto p = camera("p");
    auto b = camera("b");
    auto c = camera("c");
    auto d = camera("d");
    // The expected lists below all start with `p`, which holds only while `p` is on the programme.
    ASSERT_EQ(s.mixer.pgm(), id_bus(p));
    // Every image of the programme whatever rate its test images show.
    s.on_air_fps = 60.0;
    for (auto id : {p, b, c, d}) image(id);
    EXPECT_EQ(passe(), (std::vector<int>{int(p), int(b)}));
    horloge->avancer(0.01);
    for (auto id : {p, b, c, d}) image(id);
    // b is the most recently analysed: c then d, one per call.
    EXPECT_EQ(passe(), (std::vector<int>{int(p), int(c)}));
    horloge->avancer(0.01);
    for (auto id : {p, b, c, d}) image(id);
    EXPECT_EQ(passe(), (std::vector<int>{int(p), int(d)}));
    // Every off-air camera had its turn and its interval (1 s) has not passed.
    horloge->avancer(0.01);
    // Only 0.03 s have passed since `b` was analysed, far below the off-air interval, so new
    // images alone do not make `b`, `c` or `d` due.
    for (auto id : {p, b, c, d}) image(id);
    EXPECT_EQ(passe(), (std::vector<int>{int(p)}));
    // The same frame is never analysed twice.
    EXPECT_EQ(passe(), (std::vector<int>{}));
}

TEST_F(Programmation, WhatIsNotAnalysedReleasesTheControllersMotion) {
    Studio& s = ouvrir_avec_vision();
    auto p = camera("p");
    auto b = camera("b");
    auto d = camera("d");
    s.on_air_fps = 30.0;
    s.detail_camera = id_bus(d);
    for (auto id : {p, b, d}) image(id);
    // Raises the flag on all three cameras before a call, so that finding it false afterwards
    // proves the call lowered it.
    auto mouvement = [&] {
        for (auto id : {p, b, d}) rt(id)->pid_en_mouvement = true;
    };
    // track_all off: the programme and the tuning monitor only.
    s.track_all = false;
    mouvement();
    auto vus = passe();
    // Compared as sets because this test is about which cameras are analysed, not their order.
    EXPECT_EQ(std::set<int>(vus.begin(), vus.end()), (std::set<int>{int(p), int(d)}));
    EXPECT_FALSE(rt(b)->pid_en_mouvement.load());
    // Off-air cadence 0 with track_all on: not analysed either.
    s.track_all = true;
    s.off_air_fps = 0.0;
    // The frames of the first call were already analysed; without new ones, the absence of `b`
    // would prove nothing about the cadence.
    horloge->avancer(0.01);
    for (auto id : {p, b, d}) image(id);
    mouvement();
    vus = passe();
    EXPECT_EQ(std::count(vus.begin(), vus.end(), int(b)), 0);
    EXPECT_FALSE(rt(b)->pid_en_mouvement.load());
    // No detector: nothing, everyone released, the bookkeeping untouched.
    const double avant = rt(p)->last_inference.load();
    detecteur = nullptr;
    mouvement();
    // `passe()` dereferences `detecteur`, now null, so the scheduler is called directly, with
    // empty maps and a default-built model set.
    ImagesSource sources;
    FramesPasse frames;
    s._analyser_images(sources, frames, vision::ModelesVision{}, nullptr);
    for (auto id : {p, b, d}) EXPECT_FALSE(rt(id)->pid_en_mouvement.load());
    EXPECT_EQ(rt(p)->last_inference.load(), avant);
}

TEST_F(Programmation, AStaleFrameIsNotAnalysed) {
    Studio& s = ouvrir_avec_vision();
    auto p = camera("p");
    s.on_air_fps = 30.0;
    image(p);
    // The limit is exclusive: an image aged exactly 1.0 s is refused, while one aged 0.999 s is
    // accepted below.
    horloge->avancer(1.0);
    EXPECT_TRUE(passe().empty());
    horloge->avancer(-0.0);
    image(p);
    horloge->avancer(0.999);
    EXPECT_EQ(passe().size(), 1u);
}

TEST_F(Programmation, FreshnessIsJudgedAsTheCallBeginsNotAfterTheOtherCamerasAnalyses) {
    Studio& s = ouvrir_avec_vision();
    auto p = camera("p");
    auto b = camera("b");
    ASSERT_EQ(s.mixer.pgm(), id_bus(p));
    s.on_air_fps = 30.0;
    for (auto id : {p, b}) image(id);
    horloge->avancer(0.5);
    // The programme's analysis takes 0.6 s: the off-air image is 1.1 s old when its turn comes,
    // but it was fresh when the call began.
    detecteur->pendant = [&] { horloge->avancer(0.6); };
    EXPECT_EQ(passe(), (std::vector<int>{int(p), int(b)}));
    // Removed so that from here the clock moves only when the test moves it.
    detecteur->pendant = nullptr;
    // An image already stale when a call begins is still refused.
    horloge->avancer(1.5);
    for (auto id : {p, b}) image(id);
    horloge->avancer(1.0);
    EXPECT_EQ(passe(), (std::vector<int>{}));
}

TEST_F(Programmation, AfterPublicationAWatchedCameraYieldsAtMostTwiceToANewerProgrammeImage) {
    Studio& s = ouvrir_avec_vision();
    auto p = camera("p");
    auto b = camera("b");
    s.on_air_fps = 60.0;
    image(p);
    image(b);
    s.tick(vision(), {}, false, false);
    ASSERT_NE(s._prendre_passe(), nullptr);
    // A newer programme image has arrived since the pass taken for analysis.
    image(p);
    // Returns how many times the programme camera was analysed in one call made as after a
    // publication. The image stays the same over the three calls, so the two zeros are the camera
    // yielding, and the 1 shows that this image was still waiting to be analysed.
    auto analyse_p = [&] {
        auto v = passe(true);
        return std::count(v.begin(), v.end(), int(p));
    };
    auto f = rt(p)->latest();
    EXPECT_EQ(analyse_p(), 0);
    EXPECT_EQ(analyse_p(), 0);
    EXPECT_EQ(analyse_p(), 1);
    // Through the analysis thread nothing ever yields.
    horloge->avancer(0.01);
    image(p);
    // No call has cleared the detector's list since the third one, so it still holds that single
    // analysis: publishing an image does not start one by itself.
    EXPECT_EQ(std::count(detecteur->vus.begin(), detecteur->vus.end(), int(p)), 1);
    auto v = passe(false);
    EXPECT_EQ(std::count(v.begin(), v.end(), int(p)), 1);
}

// ---- motor steering ------------------------------------------------------------------------------

class Pilotage : public Passe {
protected:
    // Builds a camera with motors, a controller, an analysed image and a lock on track 7. The
    // tests rely on that number: target 3 is another subject, and a size refusal filed under 7
    // concerns this one. The analysed image matters as well, since its timestamp decides both
    // whether an order is still allowed and when it expires.
    void SetUp() override {
        Passe::SetUp();
        ouvrir_avec_vision();
        c = camera("ptz", "ptz");
        r = rt(c);
        backend = std::make_shared<essai_studio::BackendEssai>();
        r->ptz.store(backend);
        r->controller.store(std::make_shared<control::FramingController>(Json::object(), Json::object()));
        r->_image_analysee.store(image(c));
        r->suivre_au_clic(7);
    }
    control::ControlOutput sortie(double pan, double tilt, double zoom = 0.0, bool cible = true) {
        control::ControlOutput o;
        o.pan = pan;
        o.tilt = tilt;
        o.zoom = zoom;
        o.has_target = cible;
        return o;
    }
    // Takes the waiting order and empties the slot in one locked step, so that no order can be
    // replaced between the read and the reset. Reading consumes: a later call returns nothing
    // unless `_piloter` has queued a new order.
    std::optional<Consigne> en_attente() {
        std::lock_guard l(r->_vitesse_verrou);
        auto v = r->_vitesse_a_envoyer;
        r->_vitesse_a_envoyer.reset();
        return v;
    }
    std::int64_t c = 0;
    std::shared_ptr<CameraRuntime> r;
    std::shared_ptr<essai_studio::BackendEssai> backend;
};

TEST_F(Pilotage, TheLockedSubjectMovesTheMotorsAndTheDeadZoneStopsThemOnce) {
    Studio& s = *studio;
    s._piloter(*r, sortie(0.3, -0.2));
    EXPECT_TRUE(r->pid_en_mouvement.load());
    // The lifetime runs from the timestamp of the analysed image, not from the moment the order is
    // given, so a slow analysis shortens it.
    EXPECT_DOUBLE_EQ(r->_pid_expire.load(), r->_image_analysee.load()->timestamp + 1.0);
    auto o = en_attente();
    ASSERT_TRUE(o && o->pan && o->tilt);
    EXPECT_NE(*o->pan, 0.0);
    // Dead zone: one zero order, the order lifetime kept.
    s._piloter(*r, sortie(0.0, 0.0));
    EXPECT_FALSE(r->pid_en_mouvement.load());
    o = en_attente();
    ASSERT_TRUE(o && o->pan);
    EXPECT_EQ(*o->pan, 0.0);
    EXPECT_NE(r->_pid_expire.load(), 0.0);
    s._piloter(*r, sortie(0.0, 0.0));
    o = en_attente();
    // The motors were already stopped, so a second zero output queues no further pan order.
    EXPECT_FALSE(o && o->pan);
}

// Each case on a control room of its own.
class PilotageImmobile : public Pilotage, public ::testing::WithParamInterface<std::string> {};

// The flag starts true and the output asks for real motion with a target, so the case under test
// is the sole reason to stop. All four must end alike: flag lowered, one zero order queued and the
// expiry cleared to 0, unlike the dead zone, which keeps it.
TEST_P(PilotageImmobile, NothingMovesWithoutAuthorityOrForAnotherSubject) {
    const std::string cas = GetParam();
    r->pid_en_mouvement = true;
    if (cas == "autre sujet") {
        control::Target t;
        t.track_id = 3;
        r->last_target.store(std::make_shared<const control::Target>(t));
    } else if (cas == "sans autorité") {
        r->suivi.store(nullptr);
    } else if (cas == "placement en cours") {
        r->placement.store(std::make_shared<const Placement>(Placement{std::nullopt, r->mono()}));
    } else {
        // The last branch accepts one name only, so a misspelt or newly added parameter fails here
        // instead of silently running as the stale-image case.
        ASSERT_EQ(cas, "image périmée");
        horloge->avancer(1.0);
    }
    studio->_piloter(*r, sortie(0.5, 0.5, 0.0, true));
    EXPECT_FALSE(r->pid_en_mouvement.load());
    auto o = en_attente();
    ASSERT_TRUE(o && o->pan);
    EXPECT_EQ(*o->pan, 0.0);
    EXPECT_EQ(r->_pid_expire.load(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Pilotage, PilotageImmobile,
                         ::testing::Values("autre sujet", "sans autorité", "placement en cours", "image périmée"));

TEST_F(Pilotage, NoOrderAtAllWithoutMotorsOrDuringACalibration) {
    Studio& s = *studio;
    r->pid_en_mouvement = true;
    r->calibrating = true;
    s._piloter(*r, sortie(0.5, 0.5));
    EXPECT_FALSE(en_attente());
    // The flag stays up because steering leaves the camera entirely alone during a calibration: it
    // does not even queue the zero order sent in the refusal cases above.
    EXPECT_TRUE(r->pid_en_mouvement.load());
    r->calibrating = false;
    r->ptz.store(nullptr);
    s._piloter(*r, sortie(0.5, 0.5));
    EXPECT_FALSE(en_attente());
}

TEST_F(Pilotage, APlanZoneLocksPanAndTiltAndASizeRefusalLocksBoth) {
    Studio& s = *studio;
    // The zone lock is tried on a subject followed through `suivre`, replacing the click lock made
    // in `SetUp`; the track is still 7.
    r->suivre(4, 7);
    autopilot::Zone z;
    z.action_zone = "plan";
    z.verrou_pt = true;
    z.verrou_zoom = false;
    r->zone_regle.store(std::make_shared<const autopilot::Zone>(z));
    s._piloter(*r, sortie(0.4, 0.4, 0.3));
    auto lc = r->last_control.load();
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->pan, 0.0);
    EXPECT_EQ(lc->tilt, 0.0);
    EXPECT_EQ(lc->zoom, 0.3);
    // A zoom of 0.3 remains, yet the flag is down: with pan and tilt locked to zero, zoom alone
    // does not count as controller motion.
    EXPECT_FALSE(r->pid_en_mouvement.load());
    // The refusal is keyed by track id, so 7 must match the followed subject. It takes away the
    // zoom that the zone had left free, while the zone still holds pan and tilt.
    r->taille_refus.store(std::make_shared<const std::map<int, std::string>>(std::map<int, std::string>{{7, "Trop petit"}}));
    s._piloter(*r, sortie(0.4, 0.4, 0.3));
    EXPECT_EQ(r->last_control.load()->zoom, 0.0);
}

TEST_F(Pilotage, AnAnalysisFailingOnEveryPassIsAnnouncedOncePerEpisode) {
    Studio& s = *studio;
    for (int i = 0; i < 3; ++i) {
        // Raised again on each turn because the stop has to happen at every failure, even when the
        // announcement is not repeated.
        r->pid_en_mouvement = true;
        s._suivi_casse(*r, std::make_exception_ptr(ErreurExecution("tenseur vide")));
        EXPECT_FALSE(r->pid_en_mouvement.load());
    }
    // The text is compared whole, including the name `RuntimeError` shown for an
    // `ErreurExecution`, so any change of wording must be made here too.
    EXPECT_EQ(page("error"), std::vector<std::string>{"Analyse en panne sur « ptz » : RuntimeError — tenseur vide. Moteurs arrêtés."});
    EXPECT_EQ(journal->compter("Suivi ptz : tenseur vide"), 1);
    // A good analysis of the camera re-arms the announcement.
    s.on_air_fps = 30.0;
    image(c);
    ImagesSource src;
    FramesPasse fr;
    src.poser(c, r->latest());
    fr.poser(c, r->latest()->image);
    s._analyser_images(src, fr, vision(), nullptr);
    // The successful analysis removes the camera from the set of broken ones, and this is what
    // ends the episode.
    EXPECT_FALSE(s._suivis_casses.contains(c));
    s._suivi_casse(*r, std::make_exception_ptr(ErreurExecution("tenseur vide")));
    // One page for the first three failures and one for the new episode.
    EXPECT_EQ(page("error").size(), 2u);
}

}  // namespace
