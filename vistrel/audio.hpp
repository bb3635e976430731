#pragma once
// The sound path's public names: the buffer and the levels (vistrel/audio/tampon: how two clocks
// that differ are held together, pure logic), and where the sound comes from
// (vistrel/audio/source: the sources and their factory; vistrel/audio/devices: device
// identification and grouping; vistrel/audio/sonde: the input list and the level probe).
#include "vistrel/audio/devices.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/audio/tampon.hpp"

namespace vistrel::audio {

// Exported: Tampon, TAUX, CANAUX, db, SourceAudio, Silence, Peripherique, Camera, SOURCES,
// construire, identifier, peripheriques and SondeEntrees.

}  // namespace vistrel::audio
