/*
 * Checks at compile time that instants of different clocks do not mix, then tries the system clock
 * and the test clock moved by hand.
 */
#include "vistrel/commun/horloge.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "vistrel/commun/fil.hpp"

using namespace vistrel;

// Two clocks can never be subtracted from each other: this must not compile.
template <typename A, typename B>
concept Soustractibles = requires(A a, B b) { a - b; };
static_assert(Soustractibles<InstantMono, InstantMono>);
static_assert(!Soustractibles<InstantMono, InstantVideo>);
static_assert(!Soustractibles<InstantPerf, InstantMono>);

TEST(Horloge, InstantsEtDurees) {
    InstantMono a(10.0), b(12.5);
    EXPECT_DOUBLE_EQ(b - a, 2.5);
    EXPECT_EQ((a + 2.5), b);
    EXPECT_LT(a, b);
}

TEST(Horloge, SystemeMonotone) {
    const auto& h = horloge_systeme();
    auto t0 = h.monotone();
    auto t1 = h.monotone();
    EXPECT_GE(t1 - t0, 0.0);
    EXPECT_GT(h.murale(), 1.6e9);
}

TEST(Horloge, EssaiAvanceALaMainEtReveilleLesDormeurs) {
    // The sleeper starts at 100 and asks for 10 seconds, so it is due at 110: the first step stops
    // at 105 and must leave it asleep, the second reaches 110 and wakes it.
    HorlogeEssai h(100.0);
    EXPECT_DOUBLE_EQ(h.monotone().secondes(), 100.0);
    Evenement reveille;
    Fil f("dormeur", [&] {
        h.dormir(10.0);
        reveille.set();
    });
    EXPECT_FALSE(reveille.wait_for(0.02));
    h.avancer(5.0);
    EXPECT_FALSE(reveille.wait_for(0.02));
    h.avancer(5.0);
    EXPECT_TRUE(reveille.wait_for(5.0));
    f.joindre();
    EXPECT_DOUBLE_EQ(h.video().secondes(), 110.0);
}
