// Pacing in seconds: intervals from older pass counts and the deadline scheduler.
#include "vistrel/vision/cadence.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vistrel::vision;
using vistrel::Json;

namespace {

TEST(Cadence, IntervalleDepuisPasses) {
    const struct {
        Json n;
        double s;
    } cas[] = {{Json(1), 0.0}, {Json(0), 0.0}, {Json(-4), 0.0}, {Json(3), 0.1},         {Json(10), 10.0 / 30.0},
               {Json(3.9), 0.1}, {Json("6"), 0.2}, {Json("x"), 0.0}, {Json(nullptr), 0.0}, {Json::array(), 0.0}};
    for (const auto& c : cas) EXPECT_DOUBLE_EQ(intervalle_depuis_passes(c.n), c.s) << c.n.dump();
}

TEST(Cadence, MoyenneUneFoisParIntervalle) {
    Cadence c(0.1);
    EXPECT_FALSE(c._prochain);
    EXPECT_TRUE(c.due(10.0));
    EXPECT_FALSE(c.due(10.05));
    // Within the tolerance of the deadline counts as due; the next deadline keeps the rhythm.
    EXPECT_TRUE(c.due(10.1 - 5e-7));
    EXPECT_DOUBLE_EQ(*c._prochain, 10.2);
    // Late: caught up at the next run, never more than one run per pass.
    EXPECT_TRUE(c.due(10.25));
    EXPECT_DOUBLE_EQ(*c._prochain, 10.3);
    // Far too late: the next deadline leaves from now.
    EXPECT_TRUE(c.due(11.0));
    EXPECT_DOUBLE_EQ(*c._prochain, 11.1);
    // The clock went back by more than two intervals and a second: restart.
    EXPECT_TRUE(c.due(9.0));
    EXPECT_DOUBLE_EQ(*c._prochain, 9.1);
    int runs = 0;
    for (int i = 0; i < 300; ++i) runs += c.due(9.1 + i / 100.0) ? 1 : 0;
    EXPECT_EQ(runs, 30);
}

TEST(Cadence, IntervalleNulOuNegatif) {
    for (double v : {0.0, -1.0, std::nan("")}) {
        Cadence c(v);
        EXPECT_EQ(c.intervalle_s, 0.0);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.due(5.0));
    }
    Cadence systeme(1000.0);
    EXPECT_TRUE(systeme.due());
    EXPECT_FALSE(systeme.due());
}

}  // namespace
