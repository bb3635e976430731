#pragma once
// The demonstration project: a small church, the PTZ "Nef" and the fixed "Fond", three ranked
// zones of both kinds, a movement and the default settings. Its keys begin with "demo:", which no
// real source has, so it can never drive a real camera.
#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot::sim {

// Built anew at every call: two projects share no record.
Projet projet_demo();

}  // namespace vistrel::autopilot::sim
