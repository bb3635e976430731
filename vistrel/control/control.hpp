#pragma once
// The framing control package: PID, SlewLimiter, FramingController, ControlOutput and Target,
// for the subsystems that drive a camera from what the analysis sees.
#include "vistrel/control/framing.hpp"
#include "vistrel/control/pid.hpp"
