#pragma once
// The control-room package: Studio, Mixer, CameraRuntime, CUT, MIX, FIXED, PTZ, fit,
// crop_fraction and thumbnail, all in vistrel::studio.
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
