// Numbered manual shots over the bridge's control room of essai_pont: the numbering, and the shot
// on its way as the page sees it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "autopilot/essai_pont.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {
namespace {

namespace m = maquette;
using essai_pont::Pont;

std::vector<std::int64_t> ids(const std::vector<app::ZoneVue>& vues) {
    std::vector<std::int64_t> r;
    for (const auto& v : vues) r.push_back(v.id);
    return r;
}

TEST_F(Pont, ShotsAreNumberedByRankThenIdOverEveryZoneWithAFraming) {
    EXPECT_TRUE(p->plans_numerotes().empty());
    // A crop, a pose, a disabled zone, a zone of a camera that is not open, two equal ranks.
    projet->zone(5)->plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    projet->zone(4)->plan_pose = Pose{0.1, 0.2, 0.3};
    projet->zone(2)->plan_crop = Quatre{0.0, 0.0, 1.0, 1.0};
    projet->zone(2)->enabled = false;
    projet->zone(2)->rang = 4;
    auto fermee = m::zone(9, 1, "Orgue");
    fermee->plan_pose = Pose{};
    projet->cameras.push_back(m::plan("cam:99", "ptz", 4, {fermee}));

    const auto vues = p->plans_numerotes();
    EXPECT_EQ(ids(vues), (std::vector<std::int64_t>{9, 2, 4, 5}));
    EXPECT_EQ(vues[0].name, "Orgue");
    EXPECT_EQ(p->numero_plan(9), 1);
    EXPECT_EQ(p->numero_plan(5), 4);
    EXPECT_EQ(p->numero_plan(1), std::nullopt);
    EXPECT_EQ(p->numero_plan(77), std::nullopt);

    // A shot forgotten moves every later one up.
    projet->zone(2)->plan_crop.reset();
    EXPECT_EQ(ids(p->plans_numerotes()), (std::vector<std::int64_t>{9, 4, 5}));
    EXPECT_EQ(p->numero_plan(5), 3);
}

TEST_F(Pont, TheShotOnItsWayShowsItsZoneAndTheTimeOnThePassClock) {
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
    p->_plan_en_route = Passerelle::_PlanEnRoute{tribune, 4, "Zone 4", 100.0, true};
    EXPECT_EQ(p->plan_en_route(), 4);
    // Before the first pass that looks at it.
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
    p->_plan_now = 103.5;
    EXPECT_DOUBLE_EQ(p->plan_en_route_depuis(), 3.5);
    // The pass clock of an earlier shot never makes it negative.
    p->_plan_now = 90.0;
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
}

}  // namespace
}  // namespace vistrel::autopilot
