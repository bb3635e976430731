// The mixer's buses, takes and transitions on constant-colour pictures with `now` given,
// and the fitting, resize, crop and thumbnail tables.
#include "vistrel/programme/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::studio {
namespace {

cv::Mat uni(int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v)); }

int valeur(const cv::Mat& m, int x = 0, int y = 0) { return m.at<cv::Vec3b>(y, x)[0]; }

InstantPerf at(double s) { return InstantPerf(s); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Camera 1 on programme, camera 2 on preview.
void deux_cameras(Mixer& m) {
    m.set_program(1);
    m.set_preview(2);
}

TEST(Mixer, DefaultsAndBoundedArguments) {
    Mixer m;
    EXPECT_EQ(m.size(), cv::Size(1280, 720));
    EXPECT_EQ(m.transition(), "cut");
    EXPECT_EQ(m.duration(), 0.5);
    EXPECT_FALSE(m.pgm());
    EXPECT_FALSE(m.pvw());
    EXPECT_FALSE(m.from());
    EXPECT_FALSE(m.in_transition());
    EXPECT_EQ(m.started(), 0.0);
    EXPECT_EQ(m.kind(), "cut");
    cv::Mat p = m.compose({{1, uni(64, 36, 200)}}, at(1.0));
    EXPECT_EQ(p.size(), cv::Size(1280, 720));
    EXPECT_EQ(cv::countNonZero(p.reshape(1)), 0);

    EXPECT_EQ(Mixer({640, 360}, "wipe").transition(), "cut");
    EXPECT_EQ(Mixer({640, 360}, "dip").kind(), "dip");
    EXPECT_EQ(Mixer({640, 360}, MIX, 25).duration(), 10.0);
    EXPECT_EQ(Mixer({640, 360}, MIX, "abc").duration(), 0.0);
}

TEST(Mixer, BornerDuree) {
    struct Cas {
        Json entree;
        double attendu;
    } cas[] = {{"2.5", 2.5}, {nullptr, 0.0},  {"abc", 0.0}, {kNaN, 0.0},  {-3, 0.0},
               {-kInf, 0.0}, {12, 10.0},      {kInf, 10.0}, {Json::array(), 0.0}, {true, 1.0},
               {0.75, 0.75}};
    for (const auto& c : cas) EXPECT_EQ(borner_duree(c.entree), c.attendu) << c.entree.dump();
}

TEST(Mixer, EaseTable) {
    struct Cas {
        double t, mix, dip;
    } cas[] = {{0.0, 0.0, 1.0},    {0.1, 0.028, 0.896},     {0.25, 0.15625, 0.5},
               {0.4, 0.352, 0.104}, {0.5, 0.5, 0.0},         {0.6, 0.648, 0.104},
               {0.75, 0.84375, 0.5}, {0.9, 0.972, 0.896}};
    for (const auto& c : cas) {
        EXPECT_NEAR(_ease(c.t), c.mix, 1e-9) << c.t;
        double dip = c.t < 0.5 ? 1.0 - _ease(c.t * 2.0) : _ease((c.t - 0.5) * 2.0);
        EXPECT_NEAR(dip, c.dip, 1e-9) << c.t;
    }
    EXPECT_EQ(_ease(-2.0), 0.0);
    EXPECT_EQ(_ease(3.0), 1.0);
}

TEST(Mixer, TakeWithNothingToSendChangesNothing) {
    Mixer m({64, 36}, MIX);
    m.set_program(1);
    EXPECT_FALSE(m.take(at(1.0), DIP));
    EXPECT_EQ(m.kind(), "mix");
    m.set_preview(1);  // the programme camera never reaches the preview
    EXPECT_FALSE(m.pvw());
    EXPECT_FALSE(m.take(at(1.0), DIP));
    EXPECT_EQ(m.kind(), "mix");
}

TEST(Mixer, FirstTakeOntoEmptyProgrammeIsACut) {
    for (auto kind : KINDS) {
        Mixer m({64, 36}, MIX, 2.0);
        m.set_preview(3);
        EXPECT_TRUE(m.take(at(5.0), kind));
        EXPECT_EQ(m.pgm(), 3);
        EXPECT_FALSE(m.pvw());
        EXPECT_FALSE(m.in_transition());
        EXPECT_FALSE(m.from());
    }
}

TEST(Mixer, MixTakeTimeline) {
    Mixer m({64, 36}, MIX, 0.5);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(100.0)));
    EXPECT_EQ(m.pgm(), 2);
    EXPECT_EQ(m.pvw(), 1);
    EXPECT_EQ(m.from(), 1);
    EXPECT_EQ(m.started(), 100.0);
    EXPECT_TRUE(m.in_transition());
    EXPECT_EQ(m.progress(at(100.25)), 0.5);
    EXPECT_EQ(m.visibles(at(100.25)), (std::set<IdCamera>{2, 1}));
    EXPECT_EQ(m.visibles(at(100.5)), (std::set<IdCamera>{2}));
    EXPECT_TRUE(m.in_transition());  // the clock alone ends nothing
    m.avancer(at(100.4));
    EXPECT_TRUE(m.in_transition());
    m.avancer(at(100.5));
    EXPECT_FALSE(m.in_transition());
    EXPECT_FALSE(m.from());
}

TEST(Mixer, EmptyProgrammeIsVisibleAsNone) {
    Mixer m;
    EXPECT_EQ(m.visibles(at(0.0)), (std::set<IdCamera>{std::nullopt}));
}

TEST(Mixer, OneOffKindLeavesTheDefault) {
    Mixer m({64, 36}, MIX, 0.5);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0), DIP));
    EXPECT_EQ(m.kind(), "dip");
    EXPECT_EQ(m.transition(), "mix");
    ASSERT_TRUE(m.take(at(1.0), "wipe"));
    EXPECT_EQ(m.kind(), "mix");
}

TEST(Mixer, ZeroDurationMixIsACut) {
    Mixer m({64, 36}, MIX, 0.0);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0), MIX));
    EXPECT_FALSE(m.in_transition());
    EXPECT_EQ(m.pgm(), 2);
    EXPECT_EQ(m.pvw(), 1);
}

TEST(Mixer, TakeDuringTransitionRestartsFromIncomingCamera) {
    Mixer m({64, 36}, MIX, 0.5);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(10.0)));
    ASSERT_TRUE(m.take(at(10.1)));
    EXPECT_EQ(m.pgm(), 1);
    EXPECT_EQ(m.pvw(), 2);
    EXPECT_EQ(m.from(), 2);
    EXPECT_EQ(m.started(), 10.1);
    EXPECT_TRUE(m.in_transition());
    // A cut take ends the transition.
    ASSERT_TRUE(m.take(at(10.2), CUT));
    EXPECT_FALSE(m.in_transition());
    EXPECT_FALSE(m.from());
    EXPECT_EQ(m.pgm(), 2);
}

TEST(Mixer, ComposeMixAndDip) {
    Images frames{{1, uni(64, 36, 200)}, {2, uni(64, 36, 100)}};
    struct Cas {
        std::string_view kind;
        double dt;
        int attendu;
    } cas[] = {{MIX, 0.125, 184}, {DIP, 0.125, 100}, {DIP, 0.25, 0},
               {DIP, 0.375, 50},  {MIX, -1.0, 200},  {DIP, -1.0, 200}};
    for (const auto& c : cas) {
        Mixer m({64, 36}, c.kind, 0.5);
        deux_cameras(m);
        ASSERT_TRUE(m.take(at(50.0)));
        cv::Mat p = m.compose(frames, at(50.0 + c.dt));
        EXPECT_EQ(p.size(), cv::Size(64, 36));
        EXPECT_EQ(valeur(p), c.attendu) << c.kind << " " << c.dt;
        EXPECT_EQ(valeur(p, 63, 35), c.attendu);
        EXPECT_TRUE(m.in_transition());
    }
}

TEST(Mixer, MissingImagesFadeFromOrToBlack) {
    Mixer m({64, 36}, MIX, 1.0);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0)));
    // The outgoing camera has no image: up from black.
    EXPECT_EQ(valeur(m.compose({{2, uni(64, 36, 200)}}, at(0.5))), 100);
    // The incoming camera's entry is empty: down to black.
    EXPECT_EQ(valeur(m.compose({{1, uni(64, 36, 200)}, {2, cv::Mat()}}, at(0.5))), 100);
}

TEST(Mixer, ComposeWithoutAdvanceMovesNothing) {
    Images frames{{1, uni(64, 36, 200)}, {2, uni(64, 36, 100)}};
    Mixer m({64, 36}, MIX, 0.5);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0)));
    cv::Mat a = m.compose(frames, at(0.7), false);
    EXPECT_TRUE(m.in_transition());
    EXPECT_EQ(m.from(), 1);
    EXPECT_EQ(valeur(a), 100);
    cv::Mat b = m.compose(frames, at(0.7), true);
    EXPECT_FALSE(m.in_transition());
    EXPECT_FALSE(m.from());
    EXPECT_EQ(valeur(b), 100);
    // Outside a transition the picture is the fitted programme image itself.
    EXPECT_EQ(b.data, frames.at(2).data);

    // In the middle of a fade, both orders give the same picture.
    ASSERT_TRUE(m.take(at(1.0)));
    cv::Mat c = m.compose(frames, at(1.125), false);
    cv::Mat d = m.compose(frames, at(1.125), true);
    EXPECT_EQ(cv::norm(c, d, cv::NORM_INF), 0.0);
    EXPECT_TRUE(m.in_transition());
}

TEST(Mixer, SetProgramEndsTransitionAndClearsSamePreview) {
    Mixer m({64, 36}, MIX, 0.5);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0)));
    ASSERT_EQ(m.pvw(), 1);
    m.set_program(1);
    EXPECT_FALSE(m.in_transition());
    EXPECT_FALSE(m.from());
    EXPECT_FALSE(m.pvw());
    EXPECT_EQ(m.pgm(), 1);
    EXPECT_EQ(m.kind(), "mix");
    EXPECT_EQ(m.started(), 0.0);
}

TEST(Mixer, SetPreviewRules) {
    Mixer m;
    m.set_preview(std::nullopt);  // programme empty: none equals the programme, ignored
    m.set_preview(4);
    m.set_preview(std::nullopt);
    EXPECT_EQ(m.pvw(), 4);
    m.set_program(1);
    m.set_preview(std::nullopt);
    EXPECT_FALSE(m.pvw());
    m.set_preview(5);
    m.vider_preview();
    EXPECT_FALSE(m.pvw());
}

TEST(Mixer, DurationChangesRescaleTheRunningTransition) {
    Mixer m({64, 36}, MIX, 1.0);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0)));
    EXPECT_EQ(m.progress(at(0.5)), 0.5);
    m.set_duration(2.0);
    EXPECT_EQ(m.progress(at(0.5)), 0.25);
    m.set_duration(0);
    EXPECT_EQ(m.progress(at(0.5)), 1.0);
    EXPECT_TRUE(m.in_transition());
    m.compose({}, at(0.5));
    EXPECT_FALSE(m.in_transition());
}

TEST(Mixer, NaNProgressIsComplete) {
    Mixer m({64, 36}, MIX, 1.0);
    deux_cameras(m);
    ASSERT_TRUE(m.take(at(0.0)));
    EXPECT_EQ(m.progress(at(kNaN)), 1.0);
    EXPECT_EQ(m.progress(at(-5.0)), -5.0);
    m.set_transition("wipe");
    EXPECT_EQ(m.transition(), "mix");
    m.set_transition(DIP);
    EXPECT_EQ(m.transition(), "dip");
}

TEST(Fit, SizesBandsAndSharing) {
    struct Cas {
        cv::Size entree, sortie;
        cv::Rect image;  // where the picture lands in the output
    } cas[] = {
        {{1920, 1080}, {1280, 720}, {0, 0, 1280, 720}},
        {{3840, 2160}, {1280, 720}, {0, 0, 1280, 720}},
        {{2560, 1440}, {1280, 720}, {0, 0, 1280, 720}},
        {{640, 480}, {1280, 720}, {160, 0, 960, 720}},
        {{1080, 1920}, {1280, 720}, {437, 0, 405, 720}},
        {{4096, 2160}, {1280, 720}, {0, 22, 1280, 675}},
    };
    for (const auto& c : cas) {
        cv::Mat src = uni(c.entree.width, c.entree.height, 200);
        cv::Mat out = fit(src, c.sortie);
        ASSERT_EQ(out.size(), c.sortie);
        cv::Mat masque = out.reshape(1) != 0;
        EXPECT_EQ(cv::countNonZero(masque), c.image.area() * 3) << c.entree;
        cv::Mat gris;
        cv::extractChannel(out, gris, 0);
        EXPECT_EQ(cv::boundingRect(gris), c.image) << c.entree;
    }
    cv::Mat deja = uni(1280, 720, 7);
    EXPECT_EQ(fit(deja, {1280, 720}).data, deja.data);
    cv::Mat noir = fit(cv::Mat(), {1280, 720});
    EXPECT_EQ(noir.size(), cv::Size(1280, 720));
    EXPECT_EQ(noir.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(noir.reshape(1)), 0);
}

TEST(Reduire, HalvingsAndResizes) {
    cv::Mat src = uni(2560, 1440, 90);
    cv::Mat moitie = reduire(src, {1280, 720});
    EXPECT_EQ(moitie.size(), cv::Size(1280, 720));
    cv::Mat attendu;
    cv::pyrDown(src, attendu);
    EXPECT_EQ(cv::norm(moitie, attendu, cv::NORM_INF), 0.0);

    EXPECT_EQ(reduire(src, {2560, 1440}).data, src.data);
    cv::Mat un_axe = reduire(uni(1920, 1080, 90), {2000, 500});
    EXPECT_EQ(un_axe.size(), cv::Size(2000, 500));
    EXPECT_THROW(reduire(src, {0, 10}), ErreurValeur);
}

TEST(Reduire, StrongReductionGoesThroughThePyramid) {
    // A fine checkerboard: one linear resize to a quarter would alias, the pyramid averages.
    cv::Mat damier(1080, 1920, CV_8UC3);
    for (int y = 0; y < damier.rows; ++y)
        for (int x = 0; x < damier.cols; ++x)
            damier.at<cv::Vec3b>(y, x) = ((x + y) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
    cv::Mat p1, p2, attendu;
    cv::pyrDown(damier, p1);
    cv::pyrDown(p1, p2);
    cv::resize(p2, attendu, {320, 180}, 0, 0, cv::INTER_LINEAR);
    cv::Mat t = thumbnail(damier);
    EXPECT_EQ(t.size(), cv::Size(320, 180));
    EXPECT_EQ(cv::norm(t, attendu, cv::NORM_INF), 0.0);
    // Two halvings reach 480 × 270 exactly: no resize after them.
    EXPECT_EQ(cv::norm(thumbnail(damier, 480), p2, cv::NORM_INF), 0.0);
}

TEST(Thumbnail, NarrowOrAbsent) {
    cv::Mat etroite = uni(320, 200, 1);
    EXPECT_EQ(thumbnail(etroite).data, etroite.data);
    cv::Mat petite = uni(100, 50, 1);
    EXPECT_EQ(thumbnail(petite).data, petite.data);
    EXPECT_TRUE(thumbnail(cv::Mat()).empty());
    EXPECT_EQ(thumbnail(uni(1000, 1, 1), 320).size(), cv::Size(320, 1));
}

TEST(CropFraction, Table) {
    struct Cas {
        cv::Size image;
        std::vector<double> crop;
        cv::Rect attendu;
    } cas[] = {
        {{1920, 1080}, {0.25, 0.20, 0.5, 0.5}, {480, 216, 960, 540}},
        {{5, 4}, {0.5, 0.0, 0.5, 1.0}, {2, 0, 3, 4}},       // 2.5 goes to 2
        {{7, 4}, {0.5, 0.0, 0.5, 1.0}, {4, 0, 3, 4}},       // 3.5 goes to 4
        {{100, 50}, {0.2, 0.2, 0.0, 0.0}, {20, 10, 1, 1}},  // zero size: one column, one row
        {{100, 50}, {0.2, 0.2, -0.5, -0.5}, {20, 10, 1, 1}},
        {{100, 50}, {1.2, 0.0, 0.5, 1.0}, {99, 0, 1, 50}},  // past the right edge: last column
        {{100, 50}, {-0.1, 0.0, 0.5, 1.0}, {0, 0, 40, 50}}, // end from the sum -0.1 + 0.5
        {{100, 50}, {0.0, 0.0, 1e300, 1e300}, {0, 0, 100, 50}},
        {{100, 50}, {-1e300, -1e300, 0.5, 0.5}, {0, 0, 1, 1}},
    };
    for (const auto& c : cas) {
        cv::Mat img(c.image.height, c.image.width, CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat vue = crop_fraction(img, c.crop);
        cv::Size entiere;
        cv::Point origine;
        vue.locateROI(entiere, origine);
        EXPECT_EQ(cv::Rect(origine, vue.size()), c.attendu) << c.image;
        EXPECT_EQ(vue.datastart, img.datastart);  // a view, not a copy
    }
}

TEST(CropFraction, NoCropAndBadCrops) {
    cv::Mat img = uni(40, 30, 5);
    EXPECT_EQ(crop_fraction(img, std::vector<double>{}).data, img.data);
    EXPECT_EQ(crop_fraction(img, Json()).data, img.data);
    EXPECT_EQ(crop_fraction(img, Json::array()).data, img.data);
    EXPECT_TRUE(crop_fraction(cv::Mat(), Json::array({0.1, 0.1, 0.5, 0.5})).empty());
    EXPECT_EQ(crop_fraction(img, Json::array({0.5, 0.0, 0.5, 1.0})).cols, 20);

    const Json mauvais[] = {Json::array({0.1, 0.1, 0.5}),
                            Json::array({0.1, 0.1, 0.5, 0.5, 0.5}),
                            Json::array({0.1, "a", 0.5, 0.5}),
                            Json::array({0.1, nullptr, 0.5, 0.5}),
                            Json::array({0.1, true, 0.5, 0.5}),
                            Json::array({kNaN, 0.1, 0.5, 0.5}),
                            Json::array({0.1, 0.1, kInf, 0.5}),
                            Json("0.1,0.1,0.5,0.5"),
                            Json::object({{"x", 0.1}})};
    for (const Json& m : mauvais) EXPECT_THROW(crop_fraction(img, m), ErreurValeur) << m.dump();
    EXPECT_THROW(crop_fraction(img, std::vector<double>{0.1, 0.1}), ErreurValeur);
}

}  // namespace
}  // namespace vistrel::studio
