#pragma once
// Readings of the saved live-output settings (`streaming.json` over the `output` section).
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::app {

// The saved destinations as the live output reads them: the enabled mappings of a non-empty
// "destinations" list, else the older flat form as one entry (target, stream_key,
// stream_key_file, url).
std::vector<Json> destinations_of(const Json& cfg);
// The five live-sound settings, each completed by its default.
Json audio_config(const Json& stream_cfg);
// The headphone settings: "active", "volume" (0 to 100), "peripherique" (null or an index).
Json casque_config(const Json& stream_cfg);

}  // namespace vistrel::app
