#pragma once
// The recording-folder check: the folder is tried with a probe file when the operator picks it,
// so a refusal comes at the choice rather than when a recording starts.
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::dossiers {

// {"ok": true} or {"ok": false, "raison"}; a leading "~" is the home folder. Never throws for a
// folder problem; may block (network volumes): callers use a worker thread.
Json verifier(const std::string& dossier);

}  // namespace vistrel::dossiers
