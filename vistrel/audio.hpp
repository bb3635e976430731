#pragma once
// The sound path's public names: the buffer and the levels (vistrel/audio/tampon: how two clocks
// that differ are held together, pure logic), and where the sound comes from
// (vistrel/audio/source: the sources and their factory; vistrel/audio/devices: the device list).
#include "vistrel/audio/devices.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/audio/tampon.hpp"

namespace vistrel::audio {

// Exported: Tampon, TAUX, CANAUX, db, SourceAudio, Silence, Peripherique, Camera, SOURCES,
// construire, and the device list of vistrel/audio/devices.

}  // namespace vistrel::audio
