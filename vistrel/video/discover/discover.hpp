#pragma once
// Camera discovery: the WS-Discovery probe, mDNS browsing and the quick phone scan side by side,
// merged per address by source rank, each device reported as soon as it is known or better
// known; on request the deep scan of every local /24 afterwards.
#include <functional>
#include <string>
#include <vector>

#include "vistrel/video/discover/adresses.hpp"
#include "vistrel/video/discover/balayage.hpp"
#include "vistrel/video/discover/entree.hpp"
#include "vistrel/video/discover/mdns.hpp"
#include "vistrel/video/discover/ws.hpp"

namespace vistrel::video {

// The methods a discovery runs (the real ones by default; tests hand in their own).
struct MethodesDecouverte {
    std::function<std::vector<DeviceEntry>(double timeout, const Trouve& trouve)> ws_discover = video::ws_discover;
    std::function<std::vector<DeviceEntry>(double timeout, const Trouve& trouve)> mdns_discover = video::mdns_discover;
    std::function<std::vector<DeviceEntry>(const std::string& base_ip, const Trouve& trouve)> scan_tessarine =
        [](const std::string& base_ip, const Trouve& trouve) { return video::scan_tessarine(base_ip, 0.5, 128, trouve); };
    std::function<std::vector<DeviceEntry>(const std::string& base_ip)> scan_subnet = [](const std::string& base_ip) {
        return video::scan_subnet(base_ip);
    };
    std::function<std::vector<std::string>()> local_addresses = video::local_addresses;
};

// Every device once, completed, in address order. `trouve` may be called from several threads at
// once, each time with a fresh completed copy. A failing method is logged and the others count;
// a failing `trouve` is logged during the fast methods, and ends the call during the deep scan.
std::vector<DeviceEntry> discover(bool deep = false, double timeout = 1.5, const Trouve& trouve = {},
                                  const MethodesDecouverte& methodes = {});

// Gives `entry` its stream addresses when it has none, and its web address.
DeviceEntry& _finaliser(DeviceEntry& entry);

// Dotted addresses by their four numbers, then every other address by its text.
void trier_par_adresse(std::vector<DeviceEntry>& entrees);

}  // namespace vistrel::video
