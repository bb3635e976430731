#pragma once
// The engine package's own start: version and the environment of the analysis libraries.
#include "vistrel/version_paquet.hpp"

namespace vistrel {

inline constexpr const char* __version__ = VERSION_PAQUET;

// Runs once per process, before any component loads the analysis libraries.
void initialiser_paquet();

}  // namespace vistrel
