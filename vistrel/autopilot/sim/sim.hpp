#pragma once
// The Auto pilot's simulation bench, a library of its own that the engine never loads.
#include "vistrel/autopilot/sim/demo.hpp"
#include "vistrel/autopilot/sim/enregistrements.hpp"
#include "vistrel/autopilot/sim/geometrie.hpp"
#include "vistrel/autopilot/sim/simulation.hpp"
