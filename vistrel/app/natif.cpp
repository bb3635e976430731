// The one-time set-up of the analysis libraries, on the main thread before any camera opens.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <opencv2/dnn.hpp>

#include "vistrel/acceleration.hpp"
#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/paquet.hpp"

namespace vistrel {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

void charger_bibliotheque(const std::string& nom) {
    if (nom == "libtorch") {
        // Never writes the environment here: other threads already run and may read it.
        initialiser_paquet();
        acceleration::regler_fils_torch();
        // One small computation brings in the kernels and the thread pool.
        (void)(at::ones({2, 2}) * 2).sum().item<float>();
    } else if (nom == "opencv-dnn") {
        (void)cv::dnn::getAvailableBackends();
        cv::dnn::Net net;
        (void)net.empty();
    } else {
        throw ErreurValeur("bibliothèque inconnue");
    }
}

}  // namespace

void VistrelApp::_preload_native() {
    chargeur_->_set_loading("Préparation des bibliothèques…");
    // The loop that publishes twelve times a second has not started yet.
    _publish_state();
    for (const auto& nom : NATIVE_LIBS) {
        try {
            charger_bibliotheque(nom);
        } catch (const std::exception& e) {
            log().debug("Bibliothèque %s indisponible : %s", nom, e.what());
        }
    }
}

}  // namespace vistrel
