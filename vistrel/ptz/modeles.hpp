#pragma once
// Factory calibration profiles: one per known camera model, measured once in the workshop, so
// that a camera of that model starts with real speed curves before anyone calibrates it.
// A factory profile carries only what belongs to the model: speed curves and axis-end angles,
// never a field-of-view curve nor an optical axis, which belong to each camera.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::ptz {

// Model name → profile record ("cree", "source", "materiel", "tuning", "speed_calibration").
// Never modified; not to be read before main() starts.
extern const Json MODELES;

// The model names, in ascending text order.
std::vector<std::string> noms();

// An independent copy of the named profile, or nothing for an unknown name or an empty record.
std::optional<Json> profil(std::string_view nom);

}  // namespace vistrel::ptz
