// The control-room loop while no camera is open: the commands, then an idle publication.
#include <chrono>
#include <thread>

#include "vistrel/app.hpp"
#include "vistrel/commun/sortie.hpp"

namespace vistrel {

void VistrelApp::passe() {
    for (auto& c : hub->drain_commands()) apply(c);
    if (!running.load()) return;
    _publish_state();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void VistrelApp::_main_loop() {
    while (running.load()) {
        verifier_sortie();
        if (interruption_clavier()) {
            interrompu_ = true;
            return;
        }
        passe();
    }
}

}  // namespace vistrel
