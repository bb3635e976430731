#pragma once
// The system's mDNS daemon for a test: a dbus-daemon on a private bus and an avahi-daemon on
// it, started in a network namespace of the test (and avahi in a mount namespace of its own, so
// its runtime folder is private), listening on one interface only. The bus address is set in
// DBUS_SYSTEM_BUS_ADDRESS while it lives. Both processes are stopped by their ids. The bus library
// reads that address once per process, so the test that uses it runs in a process of its own (as
// ctest runs every test).
#include <sys/types.h>

#include <optional>
#include <string>

#include "pairs/espace_reseau.hpp"
#include "pairs/variable_environnement.hpp"

namespace essai {

class DemonMdns {
public:
    DemonMdns(EspaceReseau& espace, const std::string& interface);
    ~DemonMdns();
    DemonMdns(const DemonMdns&) = delete;
    DemonMdns& operator=(const DemonMdns&) = delete;
    // Why it could not start, if it did not.
    const std::optional<std::string>& refus() const { return refus_; }

private:
    std::string dossier_;
    std::optional<Variable> bus_;
    pid_t dbus_ = -1, avahi_ = -1;
    std::optional<std::string> refus_;
};

}  // namespace essai
