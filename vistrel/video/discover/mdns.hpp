#pragma once
// mDNS browsing for the Tessarine phone, through the system's mDNS daemon.
#include <vector>

#include "vistrel/video/discover/entree.hpp"

namespace vistrel::video {

// Whether the mDNS client reaches a running daemon.
bool mdns_available();

// The phones announcing their motor or image service, one entry per address in the order each
// address was first recorded; `trouve` gets a copy at each record, from the daemon client's
// thread. Ends 0.4 s after the first find, or at `timeout`. No listener runs after it returns.
std::vector<DeviceEntry> mdns_discover(double timeout = 2.0, const Trouve& trouve = {});

// What a resolved announcement becomes: `label` the instance label, `type_` the service type as
// browsed (one of MDNS_SERVICES); none when it is to be ignored.
std::optional<DeviceEntry> entree_annonce(std::string_view type_, const std::string& label, const std::string& ip);

}  // namespace vistrel::video
