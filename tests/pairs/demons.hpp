#pragma once
// System daemons a test starts for itself (a bus, a keyring, an mDNS daemon): started with their
// output sent to /dev/null and stopped by their ids, SIGTERM first, SIGKILL after 3 s.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace essai {

// Starts `args` (looked up in PATH) with `env` ("NOM=valeur" entries; none: the parent's
// environment) and, when given, `entree` written to its standard input. -1 when it cannot start.
pid_t lancer_demon(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env = {},
                   const std::optional<std::string>& entree = {});
void arreter_demon(pid_t pid);

}  // namespace essai
