#pragma once
// The displayed label of a source: what the status line, the engine log, the telemetry and the
// control room's camera name show, so never the credentials a camera address may hold.
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::app {

// By kind ("source", "usb" when absent; compared exactly): USB its device name or "Webcam #"
// and its index, RTSP "Caméra réseau (address)", file "Fichier " and the file name, NDI "NDI "
// and its name; any other kind its own text.
std::string _describe_source(const Json& cfg);

}  // namespace vistrel::app
