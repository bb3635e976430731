// The size scale of a camera runtime's image at its current zoom.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/studio/runtime.hpp"

namespace {

using namespace vistrel;

struct Camera {
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>(500.0);
    std::shared_ptr<studio::CameraRuntime> rt;

    explicit Camera(const std::string& role, const Json& ptz = Json{{"fov_wide_deg", 60}}) {
        studio::OptionsRuntime o;
        o.horloge = horloge;
        rt = studio::CameraRuntime::creer(Json{{"id", 3}, {"role", role}}, Json::object(), ptz, o);
        rt->size.store({1280, 720});
    }
    void zoom_lu(double zoom, double age) {
        rt->zoom_level.store(zoom);
        rt->_zoom_stamp.store(horloge->maintenant() - age);
    }
};

TEST(EchelleTailleRuntime, FromTheFreshZoomReadingAndTheField) {
    const double grand_angle = std::tan(30.0 * std::numbers::pi / 180.0) * 720.0 / 1280.0;

    Camera ptz("ptz");
    EXPECT_FALSE(studio::echelle_taille(*ptz.rt)) << "sans lecture du zoom";
    ptz.zoom_lu(0.0, 1.0);
    ASSERT_TRUE(studio::echelle_taille(*ptz.rt));
    EXPECT_DOUBLE_EQ(*studio::echelle_taille(*ptz.rt), grand_angle);
    ptz.zoom_lu(0.0, studio::CameraRuntime::ZOOM_PERIME_S);
    EXPECT_FALSE(studio::echelle_taille(*ptz.rt)) << "lecture périmée";
    ptz.zoom_lu(0.0, 0.0);
    ptz.rt->size.store({0, 0});
    EXPECT_FALSE(studio::echelle_taille(*ptz.rt)) << "taille inconnue";

    Camera ouverte("ptz", Json{{"fov_wide_deg", 179}});
    ouverte.zoom_lu(0.0, 0.0);
    EXPECT_FALSE(studio::echelle_taille(*ouverte.rt)) << "champ hors de ]0, 179[";

    Camera fixe("fixe");
    EXPECT_EQ(studio::echelle_taille(*fixe.rt), 1.0);
}

}  // namespace
