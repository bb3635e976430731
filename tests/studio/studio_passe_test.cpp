// The control-room pass over cameras fed by the test.
#include <gtest/gtest.h>

#include "studio/essai_passe.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/vision/repere.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
using essai_passe::Passe;

// The mixer and the pass key hold optional int ids, while the fixture's cameras have 64-bit ones.
IdCamera id_bus(std::int64_t v) { return static_cast<int>(v); }

TEST_F(Passe, NoCameraGivesABlackProgrammeAndStillRefreshesTheSnapshot) {
    Studio& s = ouvrir_avec_vision();
    auto r = s.tick(vision());
    ASSERT_EQ(r.programme.size(), cv::Size(1280, 720));
    // countNonZero takes a single channel, so the three-channel picture is first viewed as one
    // channel.
    EXPECT_EQ(cv::countNonZero(r.programme.reshape(1)), 0);
    // With no overlay to draw, both outputs share the same pixels; no copy is made.
    EXPECT_EQ(r.incruste.data, r.programme.data);
    EXPECT_TRUE(r.composed.empty());
    ASSERT_NE(s.programme_sortie.load(), nullptr);
    ASSERT_TRUE(s.cle_programme);
    EXPECT_EQ(*s.cle_programme, (CleProgramme{std::nullopt, std::nullopt, 0.0, 0}));
}

TEST_F(Passe, KeyFollowsTheProgrammeFrameAndTheHandOverKeepsOnlyTheNewest) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    // The last two arguments of tick are composition and inline analysis. This pass composes
    // without analysing.
    s.tick(vision(), {}, true, false);
    // Open but without an image: black programme, the fixed identity.
    EXPECT_EQ(*s.cle_programme, (CleProgramme{id_bus(a), std::nullopt, 0.0, 0}));
    auto f = image(a);
    // Keeping the first pass alive means its address cannot be reused, so the pointer comparison
    // below really shows a new pass.
    auto premiere = s._derniere_passe;
    auto r = s.tick(vision(), {}, true, false);
    EXPECT_EQ(*s.cle_programme, (CleProgramme{id_bus(a), f->index, f->timestamp, 0}));
    // The pass's picture is the camera's own image, not a copy.
    EXPECT_EQ(r.composed.at(static_cast<int>(a)).data, f->image.data);
    ASSERT_NE(s._derniere_passe, premiere);
    EXPECT_EQ(*s._derniere_passe->images_source.trouver(a), f);
    // Nothing analysed inline when asked not to.
    EXPECT_TRUE(detecteur->vus.empty());
    auto attendue = s._derniere_passe;
    // Taking the pass empties its slot, so a second take without a new tick gets null. The source
    // images stay reachable through the published set.
    EXPECT_EQ(s._prendre_passe(), attendue);
    EXPECT_EQ(s._derniere_passe, nullptr);
    ASSERT_NE(s._derniere_passe_publiee, nullptr);
    EXPECT_EQ(*s._derniere_passe_publiee->trouver(a), f);
    EXPECT_EQ(s._prendre_passe(), nullptr);
}

TEST_F(Passe, InlineAnalysisRunsBeforeComposition) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    image(a);
    // With the arguments left at their defaults, the pass analyses inline and the detector sees
    // the single image once.
    s.tick(vision());
    EXPECT_EQ(detecteur->vus.size(), 1u);
}

TEST_F(Passe, DigitalCropIsAViewAndItsFrameLandsOnTheCut) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    auto f = image(a, 400, 200);
    // The crop is given as fractions of the image: x, y, width and height. On 400 × 200 this makes
    // a 200 × 100 rectangle starting at (100, 40).
    rt(a)->active_shot.store(std::make_shared<const Json>(Json{{"crop", {0.25, 0.2, 0.5, 0.5}}}));
    vision::Repere vu;
    auto r = s.tick(vision(), [&](const std::shared_ptr<CameraRuntime>&, const cv::Mat& img, const vision::Repere& rep) {
        vu = rep;
        // The drawing returns a copy, so the overlaid picture has pixels of its own and the clean
        // programme is left untouched.
        return img.clone();
    });
    const cv::Mat& c = r.composed.at(static_cast<int>(a));
    EXPECT_EQ(c.size(), cv::Size(200, 100));
    // The view must begin inside the original image: 40 rows down, then 100 pixels across at 3
    // bytes each.
    EXPECT_EQ(c.data, f->image.data + 40 * f->image.step + 100 * 3);
    // Crop first (−100, −40), then the letterbox of 200 × 100 into 1280 × 720 (scale 6.4, bands of 40).
    auto [x, y] = vu.point(100, 40);
    // Point (100, 40) is the corner of the crop, so it becomes (0, 0), stays there at scale 6.4,
    // then moves down by the 40-pixel band to (0, 40).
    EXPECT_DOUBLE_EQ(x, 0.0);
    EXPECT_DOUBLE_EQ(y, 40.0);
    EXPECT_NE(r.incruste.data, r.programme.data);
}

TEST_F(Passe, MalformedCropGivesTheWholeImageReportedOncePerKind) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    auto b = camera("b");
    auto fa = image(a, 80, 40);
    auto fb = image(b, 80, 40);
    rt(a)->active_shot.store(std::make_shared<const Json>(Json{{"crop", "moitié"}}));
    // A valid crop on the other camera shows that the fault on a stays with a: half of 80 × 40
    // gives 40 × 20 on each pass.
    rt(b)->active_shot.store(std::make_shared<const Json>(Json{{"crop", {0.0, 0.0, 0.5, 0.5}}}));
    for (int i = 0; i < 3; ++i) {
        auto r = s.tick(vision(), {}, true, false);
        EXPECT_EQ(r.composed.at(static_cast<int>(a)).data, fa->image.data);
        EXPECT_EQ(r.composed.at(static_cast<int>(b)).size(), cv::Size(40, 20));
        EXPECT_NE(s.programme_sortie.load(), nullptr);
    }
    auto lignes = page("error");
    // Three passes met the same fault and one message came out. Its beginning alone is compared,
    // since the text after the colon comes from the error itself.
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].rfind("Cadrage numérique impossible sur « a » : ", 0), 0u) << lignes[0];
    // Another kind of fault is a new report; a good crop re-arms.
    const Json sans_nombre = Json{{"crop", {0.1, 0.1, nullptr, 0.5}}};
    rt(a)->active_shot.store(std::make_shared<const Json>(sans_nombre));
    s.tick(vision(), {}, true, false);
    EXPECT_EQ(page("error").size(), 2u);
    rt(a)->active_shot.store(std::make_shared<const Json>(Json{{"crop", {0.0, 0.0, 1.0, 1.0}}}));
    s.tick(vision(), {}, true, false);
    // The same null entry as before is reported again, because the full-image crop in between
    // succeeded and cleared the memory of the fault.
    rt(a)->active_shot.store(std::make_shared<const Json>(sans_nombre));
    s.tick(vision(), {}, true, false);
    EXPECT_EQ(page("error").size(), 3u);
}

TEST_F(Passe, OverlayFailureIsToldOncePerCameraAndKindAndReArmedBySuccess) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    image(a);
    int echecs = 0;
    bool valeur = true;
    // The drawing fails while echecs is above zero, counting down at each call, and valeur chooses
    // the kind of error. The tests below can thus set how many passes fail and in which way.
    auto dessin = [&](const std::shared_ptr<CameraRuntime>&, const cv::Mat& img, const vision::Repere&) -> cv::Mat {
        if (echecs > 0) {
            --echecs;
            if (valeur) throw ErreurValeur("boîte hors champ");
            throw ErreurType("police absente");
        }
        return img.clone();
    };
    echecs = 3;
    for (int i = 0; i < 3; ++i) {
        auto r = s.tick(vision(), dessin, true, false);
        // A failed drawing must not cost the pass its output: there is still a picture to show.
        EXPECT_FALSE(r.incruste.empty());
    }
    EXPECT_EQ(page("error"), std::vector<std::string>{"Incrustation impossible sur « a » : boîte hors champ"});
    valeur = false;
    // A single failure of the other kind is told at once, although the first kind has already been
    // reported for this camera.
    echecs = 1;
    s.tick(vision(), dessin, true, false);
    EXPECT_EQ(page("error").size(), 2u);
    s.tick(vision(), dessin, true, false);  // success
    // One successful drawing empties the memory, so the next failure counts as new and makes a
    // third message.
    EXPECT_TRUE(s._incrustations_signalees.empty());
    echecs = 1;
    s.tick(vision(), dessin, true, false);
    EXPECT_EQ(page("error").size(), 3u);
}

TEST_F(Passe, WithoutCompositionTheFadeStillEndsOnTime) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    auto b = camera("b");
    image(a);
    image(b);
    s.set_transition("mix", 500);
    ASSERT_TRUE(s.take());
    // Without composition both output pictures are empty, but the two cameras' images are still
    // gathered and the mixer still advances.
    auto r = s.tick(vision(), {}, false, false);
    EXPECT_TRUE(r.programme.empty());
    EXPECT_TRUE(r.incruste.empty());
    EXPECT_EQ(r.composed.size(), 2u);
    EXPECT_FALSE(s.cle_programme);  // a transition makes a new picture every pass
    // 0.6 s is past the 500 ms of the mix, so the next pass ends it and leaves b on programme.
    horloge->avancer(0.6);
    s.tick(vision(), {}, false, false);
    EXPECT_FALSE(s.mixer.in_transition());
    EXPECT_EQ(s.mixer.pgm(), id_bus(b));
    // The key of the pass where the fade ended was taken before it ended.
    EXPECT_FALSE(s.cle_programme);
    // A key appears on the first pass that begins with no transition under way.
    s.tick(vision(), {}, false, false);
    ASSERT_TRUE(s.cle_programme);
    EXPECT_EQ(s.cle_programme->pgm, id_bus(b));
}

// A diversion showing a clip picture of its own.
class Clip : public studio::VideosDivertissement {
public:
    cv::Mat picture = cv::Mat(36, 64, CV_8UC3, cv::Scalar(9, 9, 9));
    bool lever = false;
    std::vector<double> ticks, echecs;
    std::vector<std::optional<double>> horloges;
    // Both clocks are recorded before the possible throw, so a failing step can still be compared
    // with what echouer receives. The throw also comes before the picture is set, which leaves
    // that to echouer.
    void tick(InstantPerf now, Images& frames, std::optional<double> h) override {
        ticks.push_back(now.secondes());
        horloges.push_back(h);
        if (lever) throw ErreurExecution("lecture perdue");
        frames[studio::VIDEO_ID] = picture;
    }
    void echouer(InstantPerf now, Images& frames, std::exception_ptr, std::optional<double> h) override {
        echecs.push_back(now.secondes());
        horloges.push_back(h);
        frames[studio::VIDEO_ID] = picture;
    }
    std::string nom_programme() const override { return "Générique"; }
    std::optional<double> debut;  // a clip on air from then
    std::optional<ClipAntenne> clip_antenne() const override {
        if (!debut) return std::nullopt;
        // The capture copies the image header, not the pixels. The returned function keeps them
        // alive and gives back the same data address, which the snapshot test compares.
        return ClipAntenne{[p = picture](double) { return p; }, *debut};
    }
};

TEST_F(Passe, TheSnapshotTakesTheClipOnAirWithItsStart) {
    Studio& s = ouvrir_avec_vision();
    auto clip = std::make_shared<Clip>();
    s.videos = clip;
    s.tick(vision(), {}, true, false);
    EXPECT_FALSE(s.programme_sortie.load()->clip) << "no clip on air";
    // The same diversion object reports a clip from now on, so the difference between the two
    // passes comes from the start time alone.
    clip->debut = 12.5;
    s.tick(vision(), {}, true, false);
    const auto p = s.programme_sortie.load();
    ASSERT_TRUE(p->clip);
    EXPECT_EQ(p->clip->id, studio::VIDEO_ID);
    EXPECT_EQ(p->clip->debut, 12.5);
    EXPECT_EQ(p->clip->frame_a(3.0).data, clip->picture.data);
}

TEST_F(Passe, ClipPicturesAreKeyedBySequenceNeverByAddress) {
    Studio& s = ouvrir_avec_vision();
    auto clip = std::make_shared<Clip>();
    s.videos = clip;
    s.mixer.set_program(studio::VIDEO_ID);
    auto r = s.tick(vision(), {}, true, false);
    // The key is copied by value because later passes replace the one held by the control room.
    const auto premiere = *s.cle_programme;
    EXPECT_EQ(premiere.pgm, IdCamera(studio::VIDEO_ID));
    // A clip picture gets a number other than zero; the keys of camera frames and of black
    // pictures carry zero in this field.
    EXPECT_NE(premiere.image, 0u);
    s.tick(vision(), {}, true, false);
    EXPECT_EQ(*s.cle_programme, premiere);  // the same picture
    // A new picture, even one the allocator might put at the old address, gets a new number.
    clip->picture = cv::Mat(36, 64, CV_8UC3, cv::Scalar(1, 1, 1));
    s.tick(vision(), {}, true, false);
    EXPECT_NE(s.cle_programme->image, premiere.image);
    // The clip is never overlaid, and has no reserve in the snapshot.
    int dessins = 0;
    s.tick(vision(), [&](const std::shared_ptr<CameraRuntime>&, const cv::Mat& i, const vision::Repere&) {
        ++dessins;
        return i;
    });
    // The drawing was supplied but not called, because the picture on programme is the clip.
    EXPECT_EQ(dessins, 0);
    EXPECT_EQ(s.programme_sortie.load()->autres.count(studio::VIDEO_ID), 1u);
}

TEST_F(Passe, AFailingClipStepIsHandedToItsFailureWithTheSameClocks) {
    Studio& s = ouvrir_avec_vision();
    auto a = camera("a");
    image(a);
    auto clip = std::make_shared<Clip>();
    clip->lever = true;
    s.videos = clip;
    auto r = s.tick(vision(), {}, true, false);
    ASSERT_EQ(clip->ticks.size(), 1u);
    ASSERT_EQ(clip->echecs.size(), 1u);
    EXPECT_EQ(clip->ticks[0], clip->echecs[0]);
    // The first entry comes from tick and the second from echouer, so their equality shows that
    // the failure path got the same clock and did not read a new one.
    EXPECT_EQ(clip->horloges[0], clip->horloges[1]);
    // The picture supplied by echouer joins the pass, and the programme is still composed from the
    // camera.
    EXPECT_EQ(r.composed.count(studio::VIDEO_ID), 1u);
    EXPECT_FALSE(r.programme.empty());
}

}  // namespace
