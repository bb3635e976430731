#pragma once
// The video package: the image record, the source contract and the source factory.
#include <memory>

#include "vistrel/commun/json.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::video {

// One camera's source settings to the right source, built but not opened. Reads "source"
// (default "rtsp": "rtsp", "file", "usb" or "ndi"), "url", "drop_late_frames", "low_latency",
// "loop", "realtime", "device", "index", "width", "height" and "fps".
// Throws ErreurValeur for an unknown kind, ErreurCle for a missing "url", and the integer
// conversion's error for a non-numeric size or rate.
std::unique_ptr<VideoSource> build_video_source(const Json& cfg);

}  // namespace vistrel::video
