/*
 * ProgrammeVideo is filled by hand as a snapshot and asked for pictures at chosen times, with flat
 * colours so that one pixel tells which source was used. Its first time argument drives fades and
 * clips, its second picks the image from a camera's reserve. Sources come as fixed pictures in
 * autres, as timed reserves in cameras, or as a clip function. No thread or real clock is
 * involved.
 */
#include "vistrel/programme/programme.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "vistrel/video/tampon.hpp"

using namespace vistrel;
using namespace vistrel::output;

namespace {

cv::Mat uni(int b, int g, int r, cv::Size taille = {64, 36}) { return cv::Mat(taille, CV_8UC3, cv::Scalar(b, g, r)); }

cv::Vec3b centre(const cv::Mat& m) { return m.at<cv::Vec3b>(m.rows / 2, m.cols / 2); }

// The output size equals the default size of uni(), so sources and output match pixel for pixel.
EtatMixer programme_seul(int camera) {
    EtatMixer e;
    e.pgm = camera;
    e.size = {64, 36};
    return e;
}

TEST(ProgrammeSortie, UnFonduAvanceDEcheanceEnEcheanceSansBougerLInstantane) {
    ProgrammeVideo p;
    p.mixer = programme_seul(2);
    p.mixer.from = 1;
    p.mixer.kind = "mix";
    p.mixer.started = 100.0;
    p.mixer.duration = 1.0;
    p.mixer.in_transition = true;
    // Colours are in BGR order: source 1 is red and source 2 blue, so the fade shows as falling
    // red.
    p.autres = {{1, uni(0, 0, 200)}, {2, uni(200, 0, 0)}};
    struct Cas {
        double now;
        bool source_visible;
    } cas[] = {{100.0, true}, {100.25, true}, {100.5, true}, {100.75, true}, {101.0, false}, {103.0, false}};
    // Above the largest byte value, so the first comparison passes.
    int rouge_precedent = 256;
    for (const auto& c : cas) {
        const cv::Vec3b px = centre(p.image(c.now, 0.0));
        EXPECT_LE(px[2], rouge_precedent) << c.now << ": the fade keeps going between two passes";
        rouge_precedent = px[2];
        if (!c.source_visible) {
            EXPECT_EQ(px, cv::Vec3b(200, 0, 0)) << c.now << ": the target alone once the fade is done";
        }
    }
    EXPECT_TRUE(p.mixer.in_transition) << "composing never moves the snapshot";
    EXPECT_EQ(p.mixer.from, studio::IdCamera(1));
    // Without a programme camera: black of the output size.
    ProgrammeVideo vide;
    vide.mixer = programme_seul(0);
    // An unset programme is tested, which differs from a camera numbered 0.
    vide.mixer.pgm.reset();
    const cv::Mat noir = vide.image(1.0, 1.0);
    EXPECT_EQ(noir.size(), cv::Size(64, 36));
    // countNonZero accepts a single channel, so the three channels are laid out as one.
    EXPECT_EQ(cv::countNonZero(noir.reshape(1)), 0);
}

// Left half red, right half blue: a crop of the left half gives red only.
std::shared_ptr<video::TamponVideo> reserve_deux_moities(double t0, int n, double pas) {
    auto t = std::make_shared<video::TamponVideo>(2000);  // holds every image of the test
    for (int i = 0; i < n; ++i) {
        cv::Mat m = uni(255, 0, 0);
        m(cv::Rect(0, 0, 32, 36)).setTo(cv::Scalar(0, 0, 255));
        // m is created anew in each turn because cv::Mat copies share their pixels.
        t->ajouter(std::make_shared<const video::Frame>(video::Frame{m, t0 + i * pas, i}));
    }
    return t;
}

TEST(ProgrammeSortie, LeCadrageLieALImageDeLaPasseCoupeLesImagesSuivantesSeulement) {
    auto reserve = reserve_deux_moities(10.0, 11, 0.1);
    // The pass that used the image of 10.5 had the crop; earlier images had none.
    reserve->cadrer(std::nullopt, 10.0);
    // Fractions of the picture: the left half at full height.
    reserve->cadrer(std::vector<double>{0.0, 0.0, 0.5, 1.0}, 10.5);
    ProgrammeVideo p;
    p.mixer = programme_seul(7);
    p.cameras[7] = {reserve, 0.0};
    std::map<int, video::FramePtr> choisies;
    const cv::Mat tard = p.image(5.0, 11.0, nullptr, std::nullopt, &choisies);
    ASSERT_TRUE(choisies[7]);
    EXPECT_GE(choisies[7]->timestamp, 10.5);
    EXPECT_EQ(centre(tard), cv::Vec3b(0, 0, 255)) << "the bound crop: red only";
    const cv::Mat tot = p.image(5.0, 10.3, nullptr, std::nullopt, &choisies);
    ASSERT_TRUE(choisies[7]);
    EXPECT_LT(choisies[7]->timestamp, 10.5);
    // Column 60 lies well inside the right half: blue if the picture is whole, red if it was
    // cropped.
    EXPECT_EQ(tot.at<cv::Vec3b>(18, 60), cv::Vec3b(255, 0, 0)) << "an image before the binding stays whole";
}

TEST(ProgrammeSortie, LeRattrapageViseDeplusLoinEnArriereEtUnCurseurParCamera) {
    auto reserve = reserve_deux_moities(10.0, 21, 0.05);
    ProgrammeVideo p;
    p.mixer = programme_seul(3);
    // The second value is a delay in milliseconds: 11.0 less 100 ms picks the image of 10.9, and a
    // catch-up of 0.2 s picks 10.7.
    p.cameras[3] = {reserve, 100.0};
    auto choisie = [&](double rattrapage) {
        std::map<int, video::FramePtr> c;
        p.image(5.0, 11.0, nullptr, std::nullopt, &c, rattrapage);
        return c[3] ? c[3]->timestamp : -1.0;
    };
    const double normale = choisie(0.0);
    EXPECT_NEAR(normale, 10.9, 1e-9);
    EXPECT_NEAR(choisie(0.2), 10.7, 1e-9) << "200 ms further back";
    EXPECT_NEAR(choisie(-0.3), normale, 1e-9) << "a negative catch-up adds nothing";

    std::map<int, video::CurseurSortie> curseurs;
    p.image(5.0, 11.0, &curseurs, 1.0 / 30.0);
    EXPECT_EQ(curseurs.size(), 1u);
    EXPECT_TRUE(curseurs.count(3));
    std::map<int, video::CurseurSortie> sans;
    p.image(5.0, 11.0, &sans, 0.0);
    EXPECT_TRUE(sans.empty()) << "a zero period reads without a cursor";
}

TEST(ProgrammeSortie, LeClipEstLuAuTempsEcouleDepuisSonDebut) {
    ProgrammeVideo p;
    p.mixer = programme_seul(-2000000);
    std::vector<double> demandes;
    // The clip carries the same number as the programme camera, which ties its pictures to that
    // source. It starts at 50.0.
    p.clip = ClipSortie{-2000000,
                        [&](double ecoule) {
                            demandes.push_back(ecoule);
                            return ecoule < 1.0 ? cv::Mat() : uni(0, 255, 0);
                        },
                        50.0};
    p.autres[-2000000] = uni(9, 9, 9);
    EXPECT_EQ(centre(p.image(49.0, 0.0)), cv::Vec3b(9, 9, 9)) << "no clip picture yet: the pass's stays";
    EXPECT_EQ(centre(p.image(51.5, 0.0)), cv::Vec3b(0, 255, 0));
    // At 49.0 the elapsed time would be -1 and is raised to 0, where the function returns an empty
    // picture; at 51.5 it is 1.5. Two entries also mean one call per composed picture.
    EXPECT_EQ(demandes, (std::vector<double>{0.0, 1.5})) << "a start after now asks for 0";
}

}  // namespace
