// The deadline grid call by call, and older pass counts that are not plain numbers.
#include <gtest/gtest.h>

#include <limits>

#include "vistrel/vision/cadence.hpp"

namespace {

using vistrel::Json;
using vistrel::vision::Cadence;
using vistrel::vision::intervalle_depuis_passes;

TEST(CadenceTables, PassCountsAsSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Json n;
        double s;
    } cas[] = {{Json(true), 0.0}, {Json(2), 1.0 / 15.0}, {Json(2.9), 1.0 / 15.0}, {Json("3"), 0.1},
               {Json("3.5"), 0.0}, {Json(inf), 0.0},     {Json(-inf), 0.0},         {Json(1e300), 0.0}};
    for (const auto& c : cas) EXPECT_DOUBLE_EQ(intervalle_depuis_passes(c.n), c.s) << c.n.dump();
}

TEST(CadenceTables, HalfSecondGrid) {
    Cadence c(0.5);
    const struct {
        double now;
        bool due;
        double prochain;
    } appels[] = {{10.0, true, 10.5},  {10.2, false, 10.5}, {10.4999995, true, 11.0}, {11.03, true, 11.5},
                  {11.3, false, 11.5}, {13.2, true, 13.7},  {13.0, false, 13.7},      {11.0, true, 11.5},
                  {11.5, true, 12.0}};
    for (const auto& a : appels) {
        EXPECT_EQ(c.due(a.now), a.due) << a.now;
        EXPECT_DOUBLE_EQ(*c._prochain, a.prochain) << a.now;
    }
}

TEST(CadenceTables, ZeroInterval) {
    Cadence c(0.0);
    const struct {
        double now;
        bool due;
    } appels[] = {{5.0, true}, {5.0, true}, {5.1, true}, {5.0999, false}, {3.9, true}};
    for (const auto& a : appels) EXPECT_EQ(c.due(a.now), a.due) << a.now;
    EXPECT_EQ(Cadence(-2.0).intervalle_s, 0.0);
}

}  // namespace
