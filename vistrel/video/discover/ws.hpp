#pragma once
// The WS-Discovery probe: one multicast Probe from every local address, the answers collected
// under one deadline.
#include <optional>
#include <string>
#include <vector>

#include "vistrel/video/discover/entree.hpp"

namespace vistrel::video {

// The ONVIF cameras that answered, one entry per address in the order of their first answer;
// `trouve` gets each new one on this thread before the wait goes on. The wait ends `timeout`
// seconds after the last send, or ONVIF_SILENCE_S after the last new camera.
std::vector<DeviceEntry> ws_discover(double timeout = 1.5, const Trouve& trouve = {});

// The entry of one datagram's text; none without an XAddrs element. Its onvif_url is the first
// XAddr that is an http(s) address on `sender_ip`, "" when none is.
std::optional<DeviceEntry> _parse_probe_match(const std::string& xml, const std::string& sender_ip);

// The readable name in ONVIF scopes (name then hardware), "" when they hold neither.
std::string _name_from_scopes(const std::string& scopes);

// The Probe with this message identifier.
std::string probe_message(const std::string& uid);

}  // namespace vistrel::video
