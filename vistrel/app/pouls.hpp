#pragma once
// The application's heartbeat: the heartbeat record reading the application's published values.
#include <memory>

#include "vistrel/app/parties.hpp"
#include "vistrel/pouls.hpp"

namespace vistrel {
class VistrelApp;
}

namespace vistrel::app {

// The view of `app` the heartbeat reads. Each reading holds the application's presence, so a tick
// that runs on while the application is destroyed finds it gone and reads the defaults.
pouls::VuePouls vue_pouls(VistrelApp& app);

// The heartbeat behind the composition's contract.
std::shared_ptr<Pouls> pouls_application(VistrelApp& app);

}  // namespace vistrel::app
