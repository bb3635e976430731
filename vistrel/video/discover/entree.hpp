#pragma once
// The record of one device found on the network, and the discovery's fixed values.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::video {

// A member nobody set stays absent from the JSON form (never null or empty).
struct DeviceEntry {
    std::optional<std::string> ip;
    std::optional<std::string> name;
    std::optional<std::string> onvif_url;
    std::optional<std::vector<int>> ports;
    std::optional<std::string> method;
    std::optional<std::vector<std::string>> rtsp;
    std::optional<std::string> web;

    bool operator==(const DeviceEntry&) const = default;
    // Members in the order the producers set them: ip, name, onvif_url, ports, method, rtsp, web.
    Json json() const;
    // The address, "" when unset.
    const std::string& adresse() const;
};

using Trouve = std::function<void(const DeviceEntry&)>;

inline constexpr std::string_view MULTICAST_ADDR = "239.255.255.250";
inline constexpr int MULTICAST_PORT = 3702;
inline constexpr std::array<int, 7> CAMERA_PORTS = {554, 80, 8000, 8080, 88, 8554, 8555};
inline constexpr int TESSARINE_STREAM_PORT = 8554;
inline constexpr int TESSARINE_CONTROL_PORT = 8555;
inline constexpr std::string_view TESSARINE_SERVICE = "_tessarine-ptz._tcp.local.";
inline constexpr std::string_view RTSP_SERVICE = "_rtsp._tcp.local.";
inline constexpr std::array<std::string_view, 2> MDNS_SERVICES = {TESSARINE_SERVICE, RTSP_SERVICE};
inline constexpr double ONVIF_SILENCE_S = 0.5;
inline constexpr std::string_view _XADDRS_RE = "<[^>]*XAddrs[^>]*>(.*?)</[^>]*XAddrs>";
inline constexpr std::string_view _SCOPES_RE = "<[^>]*Scopes[^>]*>(.*?)</[^>]*Scopes>";

// The WS-Discovery Probe, with "{uid}" where the message identifier goes.
extern const std::string_view _PROBE;

// Rank of each source in the merge; an address stored by nobody has rank 0.
extern const std::map<std::string, int, std::less<>> _RANG;

inline constexpr std::string_view LOGGER = "vistrel.video.discover";

}  // namespace vistrel::video
