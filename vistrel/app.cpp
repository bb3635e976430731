#include "vistrel/app.hpp"

#include <chrono>
#include <thread>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/ecriture_differee.hpp"

namespace vistrel {

namespace {
const journal::Logger& log() { return journal::logger("vistrel.app"); }
}  // namespace

VistrelApp::VistrelApp(Json c) : cfg(std::move(c)), hub(std::make_shared<server::Hub>()) {}

VistrelApp::~VistrelApp() = default;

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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void VistrelApp::run() {
    running.store(true);
    installer_interruption_clavier();
    struct Garde {
        ~Garde() { retirer_interruption_clavier(); }
    } garde;
    try {
        while (running.load()) {
            verifier_sortie();
            if (interruption_clavier()) {
                log().info("Interruption clavier");
                break;
            }
            passe();
        }
    } catch (...) {
        running.store(false);
        shutdown();
        studio::terminer_ecritures_differees();
        throw;
    }
    running.store(false);
    shutdown();
    // The ordered stop ends with every setting on disk, those planned by shutdown() included.
    studio::terminer_ecritures_differees();
    verifier_sortie();
}

void VistrelApp::shutdown() {
    if (arrete_.exchange(true)) return;
    arret_en_cours_.store(true);
    running.store(false);
}

}  // namespace vistrel
