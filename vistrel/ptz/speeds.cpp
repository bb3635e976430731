/*
 * Decides, axis by axis and then for a whole order, whether a speed differs enough from the last
 * one to be sent again.
 */
#include "vistrel/ptz/speeds.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::ptz {

bool changed(std::optional<double> previous, double requested, double absolute, double relative) {
    if (!previous) return true;
    const double p = *previous;
    if (p == requested) return false;
    if (p * requested <= 0) return true;
    // From 0.10 to 0.105 the threshold is min(0.02, 0.0105) = 0.0105 and a step of 0.005 does not
    // count; from 0.50 to 0.52 it is 0.02 and the step counts.
    const double seuil = std::min(absolute, relative * std::max(std::fabs(p), std::fabs(requested)));
    // The margin lets a difference equal to the threshold up to rounding count as reaching it.
    return std::fabs(requested - p) + 1e-12 >= seuil;
}

bool useful(const std::vector<std::optional<double>>& previous, const std::vector<std::optional<double>>& requested,
            double absolute) {
    // Entries past the shorter list are ignored.
    const std::size_t n = std::min(previous.size(), requested.size());
    bool un = false;
    bool tous_nuls = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (!requested[i]) continue;
        un = true;
        if (*requested[i] != 0.0) tous_nuls = false;
    }
    if (!un) return false;
    if (tous_nuls) return true;
    for (std::size_t i = 0; i < n; ++i) {
        if (requested[i] && changed(previous[i], *requested[i], absolute)) return true;
    }
    return false;
}

}  // namespace vistrel::ptz
