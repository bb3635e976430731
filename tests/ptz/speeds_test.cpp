#include "vistrel/ptz/speeds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using vistrel::ptz::changed;
using vistrel::ptz::useful;

namespace {
constexpr std::optional<double> rien = std::nullopt;
}

TEST(Vitesses, ChangedParAxe) {
    struct Cas {
        std::optional<double> avant;
        double apres;
        bool attendu;
    };
    const std::vector<Cas> cas = {
        {rien, 0.0, true},     {0.3, 0.3, false},      {0.0, 0.0, false},    // first order, equal
        {0.3, -0.1, true},     {-0.2, 0.2, true},                            // change of sign
        {0.0, 0.01, true},     {0.01, 0.0, true},                            // start, stop
        {0.05, 0.054, false},  {0.05, 0.056, true},                          // relative below 0.2
        {0.1, 0.111, false},   {0.1, 0.112, true},                           //
        {0.5, 0.515, false},   {0.5, 0.52, true},                            // absolute from 0.2
        {0.2, 0.22, true},                                                   // rounding margin
        {-0.5, -0.515, false}, {-0.5, -0.53, true},
    };
    for (auto& c : cas) {
        EXPECT_EQ(changed(c.avant, c.apres), c.attendu) << c.avant.value_or(-99) << " -> " << c.apres;
    }
}

TEST(Vitesses, UsefulParOrdre) {
    using V = std::vector<std::optional<double>>;
    EXPECT_FALSE(useful(V{rien, rien, rien}, V{rien, rien, rien}));
    // A repeated stop is always sent again.
    EXPECT_TRUE(useful(V{0.0, 0.0, rien}, V{0.0, 0.0, rien}));
    EXPECT_TRUE(useful(V{0.0, 0.0, 0.0}, V{0.0, 0.0, 0.0}));
    EXPECT_FALSE(useful(V{0.0, 0.0, 0.3}, V{0.0, 0.0, 0.3}));
    EXPECT_TRUE(useful(V{0.0, 0.0, 0.3}, V{0.0, 0.0, 0.0}));
    EXPECT_FALSE(useful(V{0.3, 0.1, rien}, V{0.31, 0.1, rien}));
    EXPECT_TRUE(useful(V{0.3, 0.1, rien}, V{0.31, 0.1, rien}, 0.005));
    // The zoom has never been sent, so its first order counts.
    EXPECT_TRUE(useful(V{0.2, 0.1, rien}, V{0.2, 0.1, 0.0}));
    // Entries beyond the shorter sequence are ignored.
    EXPECT_FALSE(useful(V{0.3}, V{0.3, 0.9, 0.9}));
    EXPECT_FALSE(useful(V{}, V{0.0}));
}
