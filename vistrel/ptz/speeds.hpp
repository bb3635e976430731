#pragma once
// Whether a new normalised speed is worth sending: the same rule for every transport.
#include <optional>
#include <vector>

namespace vistrel::ptz {

// One axis. Below speed 0.2 a change of `relative` × the larger magnitude counts, from there on
// a change of `absolute`; a change of sign, a start from rest and a stop always count.
bool changed(std::optional<double> previous, double requested, double absolute = 0.02, double relative = 0.1);

// A whole order, axes paired by position (pan, tilt, zoom); an absent requested entry is an
// axis the order does not command. An order that stops every commanded axis is always sent.
bool useful(const std::vector<std::optional<double>>& previous, const std::vector<std::optional<double>>& requested,
            double absolute = 0.02);

}  // namespace vistrel::ptz
