// The control-room loop while no camera is open: the commands, then an idle publication.
#include <chrono>
#include <thread>

#include "vistrel/app.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel {

namespace {
const journal::Logger& log() { return journal::logger("vistrel.app"); }
}  // namespace

void VistrelApp::apply(const Json& commande) {
    try {
        std::string action = texte_ou(commande, "action", "");
        if (action == "shutdown") {
            hub->log("info", "Arrêt demandé depuis l'interface");
            running.store(false);
            return;
        }
        log().debug("Commande inconnue : %s", action);
    } catch (const std::exception& e) {
        log().exception(journal::Niveau::ERROR, std::current_exception(), "Commande en échec : %s", e.what());
    }
}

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
