#pragma once
// Jonker-Volgenant linear assignment on dense cost matrices.

#include <limits>
#include <vector>

namespace suivi {

struct Assignment {
    // row_to_col[i] is the column given to row i, or -1.
    std::vector<int> row_to_col;
    // col_to_row[j] is the row given to column j, or -1.
    std::vector<int> col_to_row;
    // Sum of the costs of the assigned pairs.
    double cost = 0.0;
};

// Row-major cost matrix of rows x cols finite values.
//
// Without a limit: every row or every column (whichever is fewer) is assigned,
// minimising the total cost. Rectangular matrices are accepted.
//
// With a finite `cost_limit`: a row or column may stay unassigned at a price of
// cost_limit / 2 each, so no pair costing more than cost_limit is ever kept
// and the solver picks the cheapest mix of pairs and unassigned entries.
Assignment solve_lapjv(const std::vector<double>& cost, int rows, int cols,
                       double cost_limit = std::numeric_limits<double>::infinity());

// Pairs (row, col) with cost <= threshold, plus the rows and columns left.
struct Matches {
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> unmatched_rows;
    std::vector<int> unmatched_cols;
};

// Assignment with cost_limit = threshold, as the trackers use it.
Matches linear_assignment(const std::vector<double>& cost, int rows, int cols, double threshold);

}  // namespace suivi
