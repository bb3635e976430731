#pragma once
// The TCP scans of a local /24: the deep scan of the camera ports, the quick scan of the phone's
// stream port, the host check both use, and the common RTSP paths of a camera.
#include <optional>
#include <string>
#include <vector>

#include "vistrel/video/discover/entree.hpp"

namespace vistrel::video {

// The eight usual stream addresses of a camera, in the order they are tried.
std::vector<std::string> rtsp_candidates(const std::string& ip);

// The ports of `ports` that accept a connection, tried one after the other: none when no port
// is open, a phone entry when 8554 is open and either 8555 is too or the host's RTSP server does
// not deny the phone's path, a plain "scan" entry otherwise.
std::optional<DeviceEntry> _check_host(const std::string& ip, const std::vector<int>& ports, double timeout);

// One DESCRIBE of the phone's path: true when the server answers another status than 404,
// false for 404 or a reply that is not RTSP, none when it says nothing usable.
std::optional<bool> _connait_chemin_tessarine(const std::string& ip, int port = TESSARINE_STREAM_PORT,
                                              double timeout = 1.0);

// Every host .1 to .254 of the base's /24 with one of the camera ports open, in address order.
// A base that is not a dotted IPv4 address scans nothing.
std::vector<DeviceEntry> scan_subnet(const std::string& base_ip, double timeout = 0.35, int workers = 128);

// The phones of the base's /24 (the base itself left out), found by their stream port, in the
// order they were found; `trouve` is called on the calling thread as each one comes.
std::vector<DeviceEntry> scan_tessarine(const std::string& base_ip, double timeout = 0.5, int workers = 128,
                                        const Trouve& trouve = {});

// The reply's status as the path check reads it ("RTSP/d.d", blanks, three digits); none when
// the reply does not begin so.
std::optional<std::string> _statut_rtsp(std::string_view reponse);

}  // namespace vistrel::video
