#include "vistrel/ptz/projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vistrel::ptz {
namespace {

double rad(double deg) { return deg * std::numbers::pi / 180.0; }
double deg(double r) { return r * 180.0 / std::numbers::pi; }

void attendre_angles(Point p, double az, double el, double tolerance = 1e-9) {
    EXPECT_NEAR(p.x, az, tolerance);
    EXPECT_NEAR(p.y, el, tolerance);
}

TEST(Projection, CentreDonneLOrientation) {
    for (double pan : {-170.0, -45.0, 0.0, 25.0, 179.0}) {
        for (double tilt : {-80.0, -10.0, 0.0, 33.0, 89.0}) {
            for (double demi : {0.5, 30.0, 80.0}) {
                SCOPED_TRACE(testing::Message() << pan << " " << tilt << " " << demi);
                attendre_angles(pixel_vers_angles(0.5, 0.5, pan, tilt, demi, demi * 0.6), pan,
                                tilt, 1e-9);
            }
        }
    }
}

TEST(Projection, ValeursALHorizon) {
    attendre_angles(pixel_vers_angles(1.0, 0.5, 0, 0, 30, 20), 30.0, 0.0);
    attendre_angles(pixel_vers_angles(0.5, 0.0, 0, 0, 30, 20), 0.0, 20.0);
    // A corner is not at the edge's elevation: the ray (tan 30, tan 20, 1) rises less.
    const Point coin = pixel_vers_angles(1.0, 0.0, 0, 0, 30, 20);
    const double t30 = std::tan(rad(30)), t20 = std::tan(rad(20));
    attendre_angles(coin, 30.0, deg(std::asin(t20 / std::sqrt(t30 * t30 + t20 * t20 + 1.0))));
    EXPECT_NEAR(coin.y, 17.495, 5e-4);
}

TEST(Projection, CameraInclineeRotationComplete) {
    // The middle of the right edge is neither at pan + 30 in azimuth nor at the camera's
    // elevation.
    const Point p = pixel_vers_angles(1.0, 0.5, 0, 45, 30, 20);
    const double t30 = std::tan(rad(30));
    attendre_angles(p, deg(std::atan2(t30, std::cos(rad(45)))),
                    deg(std::asin(std::sin(rad(45)) / std::sqrt(1 + t30 * t30))));
    EXPECT_NEAR(p.x, 39.23, 5e-3);
    EXPECT_NEAR(p.y, 37.76, 5e-3);
}

TEST(Projection, AzimutRameneEtInclinaisonRepliee) {
    attendre_angles(pixel_vers_angles(1.0, 0.5, 170, 0, 30, 20), -160.0, 0.0);
    attendre_angles(pixel_vers_angles(0.5, 0.5, 10, 120, 30, 20), -170.0, 60.0);
}

TEST(Projection, DirectionVersPixel) {
    const auto p = angles_vers_pixel(40, 0, 0, 0, 30, 20);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 0.5 + std::tan(rad(40)) / (2 * std::tan(rad(30))), 1e-12);
    EXPECT_NEAR(p->x, 1.2267, 5e-5);
    EXPECT_NEAR(p->y, 0.5, 1e-12);
    EXPECT_FALSE(angles_vers_pixel(90, 0, 0, 0, 30, 20));
    EXPECT_FALSE(angles_vers_pixel(180, 0, 0, 0, 30, 20));
    EXPECT_FALSE(angles_vers_pixel(0, -90, 0, 0, 30, 20));
    // Just in front of the camera's plane there is still a pixel, far outside the frame.
    const auto bord = angles_vers_pixel(89.9999, 0, 0, 0, 30, 20);
    ASSERT_TRUE(bord);
    EXPECT_GT(bord->x, 1e5);
    EXPECT_LT(bord->x, 1e6);
}

TEST(Projection, DemiChampInutilisable) {
    for (double demi : {0.0, -10.0, 120.0, 179.0}) {
        EXPECT_FALSE(angles_vers_pixel(0, 0, 0, 0, demi, 20)) << demi;
        EXPECT_FALSE(angles_vers_pixel(0, 0, 0, 0, 30, demi)) << demi;
    }
}

TEST(Projection, AllerRetourAChaqueZoom) {
    // From the widest to the narrowest field, inside and outside the frame, at several poses.
    const double fractions[] = {-0.4, 0.0, 0.2, 0.5, 0.7, 1.0, 1.6};
    const double poses[][2] = {{25, 33}, {0, 0}, {-170, -60}, {179, 80}, {90, -89}};
    for (double demi_h = 0.5; demi_h < 90.0; demi_h += 4.25) {
        const double demi_v = demi_h * 9.0 / 16.0;
        for (const auto& pose : poses) {
            for (double fx : fractions) {
                for (double fy : fractions) {
                    const Point d = pixel_vers_angles(fx, fy, pose[0], pose[1], demi_h, demi_v);
                    const auto retour =
                        angles_vers_pixel(d.x, d.y, pose[0], pose[1], demi_h, demi_v);
                    ASSERT_TRUE(retour) << demi_h << " " << fx << " " << fy;
                    // Wide fields far outside the frame lose a few digits through the tangents.
                    EXPECT_NEAR(retour->x, fx, 1e-9) << demi_h << " " << pose[0] << " " << fx;
                    EXPECT_NEAR(retour->y, fy, 1e-9) << demi_h << " " << pose[1] << " " << fy;
                }
            }
        }
    }
    const Point d = pixel_vers_angles(0.2, 0.7, 25, 33, 30, 17);
    const auto retour = angles_vers_pixel(d.x, d.y, 25, 33, 30, 17);
    ASSERT_TRUE(retour);
    EXPECT_NEAR(retour->x, 0.2, 1e-12);
    EXPECT_NEAR(retour->y, 0.7, 1e-12);
}

TEST(Projection, PointTropLoinSansRetour) {
    // A ray a million times longer than its depth lands at the camera's plane.
    const Point d = pixel_vers_angles(1e7, 0.5, 0, 0, 30, 20);
    EXPECT_FALSE(angles_vers_pixel(d.x, d.y, 0, 0, 30, 20));
}

TEST(Projection, ReperesInverses) {
    const detail::Vecteur v{0.3, -0.5, 0.8};
    const auto camera = detail::vers_camera(v, 37, -21);
    const auto monde = detail::vers_monde(camera, 37, -21);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(monde[i], v[i], 1e-15);
    const auto axe = detail::vers_monde({0, 0, 1}, 37, -21);
    const auto attendu = detail::direction(37, -21);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(axe[i], attendu[i], 1e-15);
    const auto est = detail::direction(90, 0);
    EXPECT_NEAR(est[0], 1.0, 1e-15);
    EXPECT_NEAR(est[2], 0.0, 1e-15);
}

}  // namespace
}  // namespace vistrel::ptz
