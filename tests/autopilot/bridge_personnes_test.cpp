// One camera's tracks turned into the target table's people, in fractions of its source image.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/autopilot/bridge/personnes.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel::autopilot {
namespace {

// A 1920 × 1080 camera whose last analysis is fresh on a test clock.
struct Camera {
    // Shared with the runtime, so moving it forward here ages the camera's last analysis.
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>(100.0);
    std::shared_ptr<studio::CameraRuntime> rt;

    Camera() {
        studio::OptionsRuntime o;
        o.horloge = horloge;
        rt = studio::CameraRuntime::creer(Json{{"id", 1}}, Json::object(), Json(), o);
        rt->size.store({1920, 1080});
        auto image = std::make_shared<video::Frame>();
        // The picture is deliberately not the size of the source: fractions must come from the
        // stored 1920 × 1080, not from this matrix.
        image->image = cv::Mat(4, 4, CV_8UC3);
        // The time stamp is what makes the analysis fresh; without it or the inference note there
        // would be no reason to list anybody.
        image->timestamp = horloge->maintenant();
        rt->_image_analysee.store(image);
        rt->note_inference(20.0);
    }
    void pistes(const cv::Mat& m) { rt->last_tracks.store(std::make_shared<const cv::Mat>(m)); }
};

TEST(PersonnesPasserelle, TracksInFractionsOfTheSourceImage) {
    Camera c;
    // A row holds left, top, right, bottom, then the track id. The first gives 960/1920 = 0.5 for
    // x, 540/1080 = 0.5 for y, 192/1920 = 0.1 for the width and 540/1080 = 0.5 for the height.
    c.pistes(::essai::lignes({{960, 540, 1152, 1080, 7, 0.9, 0}, {100, 100, 50, 200, 12.0, 0.9, 0}}));
    auto tetes = std::make_shared<std::map<int, vision::Tete>>();
    // The head is built from its width, so 140 is divided by the ratio here to come back as a
    // height of 140 pixels out of 1080. Its centre gives 480/1920 = 0.25 and 270/1080 = 0.25.
    tetes->emplace(12, vision::Tete({480, 270}, 140.0 / vision::HAUTEUR_SUR_LARGEUR));
    c.rt->last_heads.store(tetes);
    c.rt->last_taille_echelle.store(std::make_shared<const double>(0.3));
    const auto gens = _personnes(*c.rt);
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens[0].track_id, 7);
    EXPECT_DOUBLE_EQ(gens[0].x, 0.5);
    EXPECT_DOUBLE_EQ(gens[0].y, 0.5);
    EXPECT_DOUBLE_EQ(gens[0].w, 0.1);
    EXPECT_DOUBLE_EQ(gens[0].h, 0.5);
    EXPECT_FALSE(gens[0].identite || gens[0].hauteur_tete || gens[0].tete);
    EXPECT_EQ(gens[0].echelle_taille, 0.3);
    EXPECT_EQ(gens[1].track_id, 12);
    // The inverted box keeps its person, with the width held at zero instead of -50 pixels.
    EXPECT_EQ(gens[1].w, 0.0);  // right edge left of the left one
    ASSERT_TRUE(gens[1].tete);
    EXPECT_DOUBLE_EQ(gens[1].tete->first, 0.25);
    EXPECT_DOUBLE_EQ(gens[1].tete->second, 0.25);
    EXPECT_NEAR(*gens[1].hauteur_tete, 140.0 / 1080.0, 1e-12);
}

TEST(PersonnesPasserelle, UnusableRowsAndCamerasGiveNobody) {
    Camera c;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN in the id or in a coordinate drops its own row only; the valid row after them still
    // counts.
    c.pistes(::essai::lignes({{0, 0, 10, 10, nan, 0.9, 0}, {0, nan, 10, 10, 3, 0.9, 0}, {0, 0, 10, 10, 4, 0.9, 0}}));
    auto gens = _personnes(*c.rt);
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens[0].track_id, 4);
    // Four columns carry no track id, so the table is ignored as a whole; one with no rows is
    // simply empty.
    c.pistes(::essai::lignes({{0, 0, 10, 10}}));
    EXPECT_TRUE(_personnes(*c.rt).empty());
    c.pistes(cv::Mat(0, 7, CV_32F));
    EXPECT_TRUE(_personnes(*c.rt).empty());

    c.pistes(::essai::lignes({{0, 0, 10, 10, 4, 0.9, 0}}));
    // Without a source size there is nothing to divide by. Putting the size back brings the person
    // back, which shows that the size alone was the cause.
    c.rt->size.store({0, 0});
    EXPECT_TRUE(_personnes(*c.rt).empty());
    c.rt->size.store({1920, 1080});
    EXPECT_EQ(_personnes(*c.rt).size(), 1u);
    // A stalled analysis.
    c.horloge->avancer(10.0);
    // The rows are unchanged, but ten seconds went by without a new analysis: old positions are
    // not shown as present people.
    EXPECT_TRUE(_personnes(*c.rt).empty());
}

// An identity manager whose entries the test writes.
class Identites : public vision::IdentityManager {
public:
    explicit Identites(std::shared_ptr<vision::IdentityGallery> g) : IdentityManager(nullptr, std::move(g)) {}
    // Answers from the map alone, so no recognition model is needed; a track missing from it has
    // no identity.
    std::optional<vision::EntreeIdentite> identity_of(int track_id) const override {
        const auto it = entrees.find(track_id);
        return it == entrees.end() ? std::nullopt : std::optional(it->second);
    }
    std::map<int, vision::EntreeIdentite> entrees;
};

TEST(PersonnesPasserelle, NamesOnlyFromBothTheManagerAndItsGallery) {
    Camera c;
    // Three tracks for three situations: 7 has an identity the gallery can name, 8 has one it does
    // not know, 9 has none.
    c.pistes(::essai::lignes({{0, 0, 10, 10, 7, 0.9, 0}, {0, 0, 10, 10, 8, 0.9, 0}, {0, 0, 10, 10, 9, 0.9, 0}}));
    auto galerie = std::make_shared<vision::IdentityGallery>();
    const int alice = galerie->creer_nommee("Alice");
    auto avec = std::make_shared<Identites>(galerie);
    avec->entrees[7].identity = alice;
    avec->entrees[8].identity = alice + 40;  // nobody the gallery knows
    c.rt->identity.store(avec);
    auto gens = _personnes(*c.rt);
    ASSERT_EQ(gens.size(), 3u);
    EXPECT_EQ(gens[0].identite, "Alice");
    EXPECT_FALSE(gens[1].identite);
    EXPECT_FALSE(gens[2].identite);

    auto sans_galerie = std::make_shared<Identites>(nullptr);
    // Same entries, but no gallery to turn an identity into a name: track 7 loses its name rather
    // than showing a number.
    sans_galerie->entrees = avec->entrees;
    c.rt->identity.store(sans_galerie);
    EXPECT_FALSE(_personnes(*c.rt).at(0).identite);
}

}  // namespace
}  // namespace vistrel::autopilot
