#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include "suivi/lapjv.hpp"

namespace {

using suivi::solve_lapjv;

constexpr double INF = std::numeric_limits<double>::infinity();

// Exhaustive minimum over partial matchings; without a limit only matchings
// of size min(rows, cols) count, with one each unassigned row or column
// costs limit / 2.
double brute_force(const std::vector<double>& c, int rows, int cols, double limit) {
    const bool limited = std::isfinite(limit);
    const int full = std::min(rows, cols);
    std::vector<bool> used(cols, false);
    double best = INF;
    std::function<void(int, double, int)> go = [&](int i, double sum, int matched) {
        if (i == rows) {
            if (limited) {
                best = std::min(best, sum + (rows + cols - 2 * matched) * limit / 2);
            } else if (matched == full) {
                best = std::min(best, sum);
            }
            return;
        }
        go(i + 1, sum, matched);
        for (int j = 0; j < cols; ++j) {
            if (used[j]) continue;
            used[j] = true;
            go(i + 1, sum + c[i * cols + j], matched + 1);
            used[j] = false;
        }
    };
    go(0, 0.0, 0);
    return best;
}

double objective(const suivi::Assignment& a, int rows, int cols, double limit) {
    int matched = 0;
    for (const int j : a.row_to_col) matched += j >= 0;
    return std::isfinite(limit) ? a.cost + (rows + cols - 2 * matched) * limit / 2 : a.cost;
}

void expect_consistent(const suivi::Assignment& a, int rows, int cols, double limit) {
    ASSERT_EQ(a.row_to_col.size(), static_cast<size_t>(rows));
    ASSERT_EQ(a.col_to_row.size(), static_cast<size_t>(cols));
    int matched = 0;
    for (int i = 0; i < rows; ++i) {
        const int j = a.row_to_col[i];
        if (j < 0) continue;
        ++matched;
        ASSERT_LT(j, cols);
        EXPECT_EQ(a.col_to_row[j], i);
    }
    if (!std::isfinite(limit)) {
        EXPECT_EQ(matched, std::min(rows, cols));
    }
}

struct Case {
    int rows;
    int cols;
    double limit;
    bool integer_costs;  // many ties
};

void PrintTo(const Case& k, std::ostream* os) {
    *os << k.rows << "x" << k.cols << " limit " << k.limit << (k.integer_costs ? " integer" : " real");
}

class LapjvBruteForce : public ::testing::TestWithParam<Case> {};

TEST_P(LapjvBruteForce, MatchesExhaustiveOptimum) {
    const Case k = GetParam();
    std::mt19937 rng(1234 + k.rows * 31 + k.cols);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    std::uniform_int_distribution<int> whole(0, 4);
    for (int trial = 0; trial < 150; ++trial) {
        std::vector<double> c(static_cast<size_t>(k.rows) * k.cols);
        for (double& v : c) v = k.integer_costs ? whole(rng) : real(rng);
        const suivi::Assignment a = solve_lapjv(c, k.rows, k.cols, k.limit);
        expect_consistent(a, k.rows, k.cols, k.limit);
        EXPECT_NEAR(objective(a, k.rows, k.cols, k.limit), brute_force(c, k.rows, k.cols, k.limit), 1e-9)
            << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LapjvBruteForce,
                         ::testing::Values(Case{1, 1, INF, false}, Case{2, 2, INF, true}, Case{4, 4, INF, false},
                                           Case{6, 6, INF, false}, Case{6, 6, INF, true}, Case{3, 6, INF, false},
                                           Case{6, 3, INF, true}, Case{1, 5, INF, false}, Case{5, 5, 0.5, false},
                                           Case{4, 6, 0.3, false}, Case{6, 2, 0.7, false}, Case{5, 5, 2.0, true},
                                           Case{6, 6, 1.0, true}));

TEST(Lapjv, KnownSquareProblem) {
    const std::vector<double> c = {4, 1, 3,  //
                                   2, 0, 5,  //
                                   3, 2, 2};
    const suivi::Assignment a = solve_lapjv(c, 3, 3);
    EXPECT_EQ(a.row_to_col, (std::vector<int>{1, 0, 2}));
    EXPECT_DOUBLE_EQ(a.cost, 5.0);
}

TEST(Lapjv, LargeRandomMatrixIsAPermutationNoWorseThanGreedy) {
    const int n = 120;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<double> c(n * n);
    for (double& v : c) v = u(rng);
    const suivi::Assignment a = solve_lapjv(c, n, n);
    expect_consistent(a, n, n, INF);
    // Greedy row by row gives an upper bound.
    std::vector<bool> used(n, false);
    double greedy = 0;
    for (int i = 0; i < n; ++i) {
        int best = -1;
        for (int j = 0; j < n; ++j)
            if (!used[j] && (best < 0 || c[i * n + j] < c[i * n + best])) best = j;
        used[best] = true;
        greedy += c[i * n + best];
    }
    EXPECT_LE(a.cost, greedy);
}

TEST(Lapjv, EmptyMatricesAssignNothing) {
    for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 4}, std::pair{3, 0}}) {
        const suivi::Assignment a = solve_lapjv({}, r, c, 0.5);
        EXPECT_EQ(a.row_to_col, std::vector<int>(r, -1));
        EXPECT_EQ(a.col_to_row, std::vector<int>(c, -1));
    }
}

TEST(Lapjv, RefusesBadInput) {
    EXPECT_THROW(solve_lapjv({1, 2, 3}, 2, 2), std::invalid_argument);
    EXPECT_THROW(solve_lapjv({1, INF, 3, 4}, 2, 2), std::invalid_argument);
    EXPECT_THROW(solve_lapjv({1, std::nan(""), 3, 4}, 2, 2), std::invalid_argument);
}

TEST(LinearAssignment, KeepsNoPairAboveThreshold) {
    // Row 1's only cheap column is taken by row 0; its other costs exceed 0.5.
    const std::vector<double> c = {0.1, 0.9, 0.9,  //
                                   0.2, 0.8, 0.95};
    const suivi::Matches m = suivi::linear_assignment(c, 2, 3, 0.5);
    ASSERT_EQ(m.pairs.size(), 1u);
    EXPECT_EQ(m.pairs[0], (std::pair<int, int>{0, 0}));
    EXPECT_EQ(m.unmatched_rows, std::vector<int>{1});
    EXPECT_EQ(m.unmatched_cols, (std::vector<int>{1, 2}));
}

TEST(LinearAssignment, PrefersTwoPairsOverOneCheaperPair) {
    // Diagonal 0.4 + 0.4 beats 0.05 plus two unassigned entries at 0.9 / 2 each.
    const std::vector<double> c = {0.4, 0.05,  //
                                   0.85, 0.4};
    const suivi::Matches m = suivi::linear_assignment(c, 2, 2, 0.9);
    EXPECT_EQ(m.pairs, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
}

}  // namespace
