// The telemetry record the interface lives on: the fields the composition knows.
#include "vistrel/app.hpp"

namespace vistrel {

void VistrelApp::_publish_state() {
    auto t = std::make_shared<server::Telemetry>();
    t->fps = _fps;
    t->status = status;
    t->status_message = status_message;
    t->source_label = source_label;
    t->loading = loading();
    t->models_ready = models_ready.load();
    if (ambiance) t->ambiance = ambiance->etat();
    hub->publish_telemetry(std::move(t));
}

}  // namespace vistrel
