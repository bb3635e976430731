#include <gtest/gtest.h>

#include "metrics.hpp"

namespace {

using suivi::Box;
using suivi::bench::Labelled;
using suivi::bench::MotAccumulator;

Box at(float x) { return Box{x, 0, x + 10, 20}; }

TEST(MotMetrics, PerfectTracking) {
    MotAccumulator acc;
    for (int t = 0; t < 10; ++t) acc.add_frame({{1, at(t)}, {2, at(100 + t)}}, {{7, at(t)}, {8, at(100 + t)}});
    const auto m = acc.result();
    EXPECT_EQ(m.truth, 20);
    EXPECT_DOUBLE_EQ(m.mota(), 1.0);
    EXPECT_DOUBLE_EQ(m.idf1(), 1.0);
    EXPECT_EQ(m.id_switches, 0);
}

TEST(MotMetrics, SwitchMissFalsePositiveAndFragmentation) {
    MotAccumulator acc;
    // Truth 1 tracked as 7, lost for one image, then found as 9: one switch, one fragmentation.
    acc.add_frame({{1, at(0)}}, {{7, at(0)}});
    acc.add_frame({{1, at(1)}}, {{7, at(1)}});
    acc.add_frame({{1, at(2)}}, {{5, at(300)}});  // miss and false positive
    acc.add_frame({{1, at(3)}}, {{9, at(3)}});
    acc.add_frame({{1, at(4)}}, {{9, at(4)}});
    const auto m = acc.result();
    EXPECT_EQ(m.truth, 5);
    EXPECT_EQ(m.misses, 1);
    EXPECT_EQ(m.false_positives, 1);
    EXPECT_EQ(m.id_switches, 1);
    EXPECT_EQ(m.fragmentations, 1);
    EXPECT_DOUBLE_EQ(m.mota(), 1.0 - 3.0 / 5.0);
    // Best mapping 1 -> 7 (or 9): 2 identity matches over 5 + 5 boxes.
    EXPECT_DOUBLE_EQ(m.idf1(), 2.0 * 2 / 10);
}

TEST(MotMetrics, ContinuedMatchIsKeptOverABetterNewcomer) {
    MotAccumulator acc;
    acc.add_frame({{1, at(0)}}, {{7, at(0)}});
    // Track 7 still overlaps enough; track 8 overlaps better but must not steal the match.
    acc.add_frame({{1, at(0)}}, {{7, at(3)}, {8, at(0)}});
    const auto m = acc.result();
    EXPECT_EQ(m.id_switches, 0);
    EXPECT_EQ(m.false_positives, 1);
}

TEST(MotMetrics, LeavingTheImageIsNoFragmentation) {
    MotAccumulator acc;
    acc.add_frame({{1, at(0)}}, {{7, at(0)}});
    acc.add_frame({}, {});
    acc.add_frame({{1, at(0)}}, {{7, at(0)}});
    EXPECT_EQ(acc.result().fragmentations, 0);
}

}  // namespace
