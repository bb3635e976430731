#pragma once
// Headphone monitoring: the operator hears the live sound on any output of the machine from a
// private copy of the input, never from the broadcast buffer.
#include <cstdint>
#include <optional>

#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

// The normalised headphone settings, stored under "casque" with the streaming settings.
struct ReglagesCasque {
    bool active = false;
    std::int64_t volume = 50;                  // percent, 0 to 100
    std::optional<std::int64_t> peripherique;  // output device index, none: the default output
    bool operator==(const ReglagesCasque&) const = default;
    Json to_json() const;  // {"active", "volume", "peripherique"}, none as null
};

// Reads whatever is stored (a map, or anything else counted as an empty map); never fails.
ReglagesCasque reglages_casque(const Json& valeur = nullptr);

}  // namespace vistrel::audio
