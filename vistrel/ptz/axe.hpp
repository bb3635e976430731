#pragma once
// One rotation axis of a motorised camera: raw position in [-1, 1] to degrees and back,
// with its own slope on each side of raw 0.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vistrel/commun/json.hpp"

namespace vistrel::ptz {

// Built-in full travel per axis name, in degrees; any other name gets 340.0.
inline constexpr std::array<std::pair<std::string_view, double>, 2> COURSE_DEFAUT{{
    {"pan", 340.0},
    {"tilt", 120.0},
}};

// Immutable once built: callers resolve a fresh axis from the current settings at each use.
struct Axe {
    std::string nom;
    double bas = 0.0;   // degrees at sign-corrected position -1
    double zero = 0.0;  // degrees at position 0
    double haut = 0.0;  // degrees at sign-corrected position +1
    int sens = 1;
    std::string source = "defaut";
    std::string source_zero = "defaut";
    std::string source_bas = "defaut";
    std::string source_haut = "defaut";

    bool operator==(const Axe&) const = default;

    // Effective slopes (below zero, above zero) in degrees per raw unit.
    std::pair<double, double> pentes() const;
    double degres(double brut) const;
    double brut(double deg) const;
    // The two end angles as stored, even when the slopes were replaced by their mean.
    std::pair<double, double> bornes() const;

    double course() const;
    double pente() const;
    bool asymetrique() const;
    bool mesure() const;
    bool renseigne() const;

    // Hand settings before measurement before configuration before the built-in travel, each end
    // on its own chain, the zero on a third. A null or non-object source counts as empty.
    static Axe resoudre(std::string_view nom, const Json& tuning, const Json& mesure,
                        const Json& config, int sens = 1);
};

namespace detail {
// A finite number read from a settings value (number, bool, numeric text), or nothing.
std::optional<double> nombre(const Json& valeur);
}  // namespace detail

}  // namespace vistrel::ptz
