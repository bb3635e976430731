#pragma once
// The recording-folder check: the folder is tried with a probe file when the operator picks it,
// so a refusal comes at the choice rather than when a recording starts; a folder that an online
// storage service synchronises is accepted with a warning, since it would upload the recording
// during the live output.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::dossiers {

// {"ok": true} (with "avertissement" for a synchronised folder) or {"ok": false, "raison"}; a
// leading "~" is the home folder. Never throws for a folder problem; may block (network
// volumes): callers use a worker thread.
Json verifier(const std::string& dossier);

// The name of the online storage service that synchronises the folder, or none; the path is
// resolved first (links followed). `home`: the user's home folder by default; `env`: the
// process environment by default.
std::optional<std::string> service_synchronise(const std::filesystem::path& chemin,
                                               const std::optional<std::filesystem::path>& home = std::nullopt,
                                               const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// Whether `chemin` is `racine` or below it, component by component, the root resolved first;
// false when the root cannot be resolved.
bool _sous(const std::filesystem::path& chemin, const std::filesystem::path& racine);

}  // namespace vistrel::dossiers
