#pragma once
// A desktop keyring for a test: a session dbus-daemon on a private socket and a
// gnome-keyring-daemon on it, its login keyring created unlocked in a temporary home, so the
// test never touches the user's own keyring. DBUS_SESSION_BUS_ADDRESS names the private bus
// while it lives. The bus library reads that address once per process: the test that uses it
// runs in a process of its own (as ctest runs every test). Both daemons are stopped by their ids.
#include <sys/types.h>

#include <optional>
#include <string>

#include "pairs/variable_environnement.hpp"

namespace essai {

class TrousseauSession {
public:
    TrousseauSession();
    ~TrousseauSession();
    TrousseauSession(const TrousseauSession&) = delete;
    TrousseauSession& operator=(const TrousseauSession&) = delete;
    // Why it could not start, if it did not.
    const std::optional<std::string>& refus() const { return refus_; }

private:
    std::string dossier_;
    std::optional<Variable> bus_;
    pid_t dbus_ = -1, trousseau_ = -1;
    std::optional<std::string> refus_;
};

}  // namespace essai
