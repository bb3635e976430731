#pragma once
// The framing control package: PID, SlewLimiter, FramingController, ControlOutput, Target and
// the TargetSelector that picks it, for the subsystems that drive a camera from what the
// analysis sees.
#include "vistrel/control/framing.hpp"
#include "vistrel/control/pid.hpp"
#include "vistrel/control/selector.hpp"
