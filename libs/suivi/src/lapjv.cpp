#include "suivi/lapjv.hpp"

#include <cmath>
#include <stdexcept>

namespace suivi {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Square Jonker-Volgenant: column reduction, reduction transfer, augmenting
// row reduction, then shortest augmenting paths (Dijkstra on reduced costs).
// c is n x n row-major; fills x (row -> col) and y (col -> row).
void solve_square(const std::vector<double>& c, int n, std::vector<int>& x, std::vector<int>& y) {
    x.assign(n, -1);
    y.assign(n, -1);
    if (n == 0) return;
    auto cost = [&](int i, int j) { return c[static_cast<size_t>(i) * n + j]; };

    std::vector<double> v(n);
    std::vector<int> matches(n, 0);

    // Column reduction, from the last column as in the original scheme.
    for (int j = n - 1; j >= 0; --j) {
        double min = cost(0, j);
        int imin = 0;
        for (int i = 1; i < n; ++i) {
            if (cost(i, j) < min) {
                min = cost(i, j);
                imin = i;
            }
        }
        v[j] = min;
        if (++matches[imin] == 1) {
            x[imin] = j;
            y[j] = imin;
        } else if (v[j] < v[x[imin]]) {
            const int j1 = x[imin];
            x[imin] = j;
            y[j] = imin;
            y[j1] = -1;
        } else {
            y[j] = -1;
        }
    }

    // Reduction transfer for rows holding exactly one column.
    std::vector<int> free_rows;
    free_rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        if (matches[i] == 0) {
            free_rows.push_back(i);
        } else if (matches[i] == 1 && n > 1) {
            const int j1 = x[i];
            double min = INF;
            for (int j = 0; j < n; ++j) {
                if (j != j1) min = std::min(min, cost(i, j) - v[j]);
            }
            v[j1] -= min;
        }
    }
    // Rows that took several columns keep one; the others were already freed.
    for (int i = 0; i < n; ++i) {
        if (x[i] >= 0 && y[x[i]] != i) x[i] = -1;
    }

    // Augmenting row reduction, two passes. A row bounced back to the front
    // always lowers a price strictly, but floating point can make that step
    // tiny, so the number of bounces is bounded.
    for (int pass = 0; pass < 2 && !free_rows.empty() && n > 1; ++pass) {
        std::vector<int> todo;
        todo.swap(free_rows);
        size_t k = 0;
        long bounces = 0;
        const long max_bounces = 4L * n * n;
        while (k < todo.size()) {
            const int i = todo[k++];
            double umin = cost(i, 0) - v[0];
            int j1 = 0;
            int j2 = -1;
            double usubmin = INF;
            for (int j = 1; j < n; ++j) {
                const double h = cost(i, j) - v[j];
                if (h < usubmin) {
                    if (h >= umin) {
                        usubmin = h;
                        j2 = j;
                    } else {
                        usubmin = umin;
                        umin = h;
                        j2 = j1;
                        j1 = j;
                    }
                }
            }
            int i0 = y[j1];
            const bool strict = umin < usubmin;
            if (strict) {
                v[j1] -= usubmin - umin;
            } else if (i0 >= 0) {
                j1 = j2;
                i0 = y[j2];
            }
            if (x[i] >= 0) y[x[i]] = -1;
            x[i] = j1;
            y[j1] = i;
            if (i0 >= 0) {
                x[i0] = -1;
                if (strict && bounces++ < max_bounces) {
                    todo[--k] = i0;
                } else {
                    free_rows.push_back(i0);
                }
            }
        }
    }

    // Augmentation: one shortest path per remaining free row.
    std::vector<double> d(n);
    std::vector<int> pred(n);
    std::vector<int> collist(n);
    for (const int free_row : free_rows) {
        for (int j = 0; j < n; ++j) {
            d[j] = cost(free_row, j) - v[j];
            pred[j] = free_row;
            collist[j] = j;
        }
        int low = 0;
        int up = 0;  // collist[low, up) are the columns at the current minimum
        int last = 0;
        int end_of_path = -1;
        double min = 0.0;
        while (end_of_path < 0) {
            if (up == low) {
                last = low;
                min = d[collist[up++]];
                for (int k = up; k < n; ++k) {
                    const int j = collist[k];
                    const double h = d[j];
                    if (h <= min) {
                        if (h < min) {
                            up = low;
                            min = h;
                        }
                        collist[k] = collist[up];
                        collist[up++] = j;
                    }
                }
                for (int k = low; k < up; ++k) {
                    if (y[collist[k]] < 0) {
                        end_of_path = collist[k];
                        break;
                    }
                }
            }
            if (end_of_path >= 0) break;
            // Scan one column at the minimum: relax through its row.
            const int j1 = collist[low++];
            const int i = y[j1];
            const double h = cost(i, j1) - v[j1] - min;
            for (int k = up; k < n; ++k) {
                const int j = collist[k];
                const double v2 = cost(i, j) - v[j] - h;
                if (v2 < d[j]) {
                    pred[j] = i;
                    d[j] = v2;
                    if (v2 == min) {
                        if (y[j] < 0) {
                            end_of_path = j;
                            break;
                        }
                        collist[k] = collist[up];
                        collist[up++] = j;
                    }
                }
            }
        }
        // Update the prices of the columns scanned before the last minimum.
        for (int k = 0; k < last; ++k) {
            const int j = collist[k];
            v[j] += d[j] - min;
        }
        // Flip the path back to the free row.
        for (;;) {
            const int i = pred[end_of_path];
            y[end_of_path] = i;
            const int j = end_of_path;
            end_of_path = x[i];
            x[i] = j;
            if (i == free_row) break;
        }
    }
}

}  // namespace

Assignment solve_lapjv(const std::vector<double>& cost, int rows, int cols, double cost_limit) {
    if (rows < 0 || cols < 0 || cost.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols)) {
        throw std::invalid_argument("solve_lapjv : taille de la matrice de coûts incohérente");
    }
    for (const double value : cost) {
        if (!std::isfinite(value)) throw std::invalid_argument("solve_lapjv : coût non fini");
    }
    Assignment result;
    result.row_to_col.assign(rows, -1);
    result.col_to_row.assign(cols, -1);
    if (rows == 0 || cols == 0) return result;

    // Extend to a square matrix. With a limit, each real row gets a private
    // dummy column and each real column a dummy row at cost_limit / 2; the
    // dummy block is free. Without one, the padding is zero.
    const bool limited = std::isfinite(cost_limit);
    const int n = limited ? rows + cols : std::max(rows, cols);
    const double pad = limited ? cost_limit / 2.0 : 0.0;
    std::vector<double> square(static_cast<size_t>(n) * n, limited ? 0.0 : pad);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double value;
            if (i < rows && j < cols) {
                value = cost[static_cast<size_t>(i) * cols + j];
            } else if (i < rows || j < cols) {
                value = pad;
            } else {
                value = 0.0;
            }
            square[static_cast<size_t>(i) * n + j] = value;
        }
    }
    std::vector<int> x;
    std::vector<int> y;
    solve_square(square, n, x, y);
    for (int i = 0; i < rows; ++i) {
        const int j = x[i];
        if (j >= 0 && j < cols) {
            result.row_to_col[i] = j;
            result.col_to_row[j] = i;
            result.cost += cost[static_cast<size_t>(i) * cols + j];
        }
    }
    return result;
}

Matches linear_assignment(const std::vector<double>& cost, int rows, int cols, double threshold) {
    Matches m;
    if (rows == 0 || cols == 0) {
        for (int i = 0; i < rows; ++i) m.unmatched_rows.push_back(i);
        for (int j = 0; j < cols; ++j) m.unmatched_cols.push_back(j);
        return m;
    }
    const Assignment a = solve_lapjv(cost, rows, cols, threshold);
    std::vector<bool> col_used(cols, false);
    for (int i = 0; i < rows; ++i) {
        const int j = a.row_to_col[i];
        if (j >= 0 && cost[static_cast<size_t>(i) * cols + j] <= threshold) {
            m.pairs.emplace_back(i, j);
            col_used[j] = true;
        } else {
            m.unmatched_rows.push_back(i);
        }
    }
    for (int j = 0; j < cols; ++j) {
        if (!col_used[j]) m.unmatched_cols.push_back(j);
    }
    return m;
}

}  // namespace suivi
