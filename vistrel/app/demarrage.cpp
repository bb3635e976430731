// The engine's life after construction: the timed start steps, the loop, the ordered stop.
#include "vistrel/app.hpp"
#include "vistrel/app/pouls.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/paquet.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/ecriture_differee.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// Ctrl-C between two steps: the rest of the start is skipped.
struct Interrompu {};

void entre_deux_etapes() {
    verifier_sortie();
    if (interruption_clavier()) throw Interrompu{};
}

}  // namespace

void VistrelApp::_etape_demarrage(const std::string& nom, const std::function<void()>& fonction) {
    const double debut = monotone_s();
    log().info("Démarrage : %s…", nom);
    try {
        fonction();
    } catch (...) {
        log().info("⏱ Démarrage : %s — %.1f s", nom, monotone_s() - debut);
        throw;
    }
    log().info("⏱ Démarrage : %s — %.1f s", nom, monotone_s() - debut);
}

void VistrelApp::_set_status(const std::string& s, const std::string& message) {
    status = s;
    status_message = message;
    if (!message.empty()) {
        log().info("%s", message);
        hub->log("info", message);
    }
    _publish_state();
}

void VistrelApp::_annoncer_regie() {
    // Loading, error and stop lines are not the count's to replace.
    if (status != "actif" && status != "attente") return;
    const auto r = studio ? studio->runtimes() : nullptr;
    const std::size_t n = r ? r->size() : 0;
    if (n == 1 && r->contient(studio::ADHOC_ID)) return;
    if (n > 0) {
        status = "actif";
        status_message = "Régie : " + std::to_string(n) + " caméra(s)";
    } else {
        status = "attente";
        status_message.clear();
    }
    _publish_state();
}

void VistrelApp::_connect_ptz() { _null_ptz->connect(); }

void VistrelApp::run() {
    running.store(true);
    installer_interruption_clavier();
    struct Garde {
        ~Garde() { retirer_interruption_clavier(); }
    } garde;
    // Outside the guarded part: nothing else runs yet. The environment of the analysis
    // libraries is written now, while no other thread can be reading it.
    initialiser_paquet();
    pouls = fabriques_.pouls ? fabriques_.pouls(*this) : app::pouls_application(*this);
    pouls->demarrer();

    std::exception_ptr erreur;
    try {
        entre_deux_etapes();
        _etape_demarrage("serveur web", [this] { _start_server(); });
        entre_deux_etapes();
        _etape_demarrage("liaison PTZ", [this] { _connect_ptz(); });
        entre_deux_etapes();
        // Before the first camera decodes: loading the native analysis code while a decoder
        // runs has brought the process down.
        _etape_demarrage("bibliothèques natives", [this] { _preload_native(); });
        entre_deux_etapes();
        int opened = 0;
        _etape_demarrage("ouverture des caméras", [this, &opened] { opened = regie->open_all_saved(); });
        entre_deux_etapes();
        if (auto defaut = cameras->default_()) {
            if (const Json* id = membre(*defaut, "id")) regie->set_program(en_entier(*id));
        }
        if (opened > 0) {
            _set_status("actif", "Régie : " + std::to_string(opened) + " caméra(s)");
        } else {
            const auto c = config();
            const Json* video = membre(*c, "video");
            const Json* autostart = video && video->is_object() ? membre(*video, "autostart") : nullptr;
            if (autostart && vrai(*autostart)) open_source(*video);
            else _set_status("attente");
        }
        entre_deux_etapes();
        _etape_demarrage("son", [this] { demarrer_audio(); });
        entre_deux_etapes();
        // A live wanted before the restart resumes on the book's cameras as it does when the
        // configuration's camera opens.
        if (opened > 0) _start_streamer();
        _start_model_loading();
        _main_loop();
        if (interrompu_) log().info("Interruption clavier");
    } catch (const Interrompu&) {
        interrompu_ = true;
        log().info("Interruption clavier");
    } catch (...) {
        erreur = std::current_exception();
    }
    running.store(false);
    try {
        shutdown();
    } catch (...) {
        // A failed stop is what the entry reports, unless the process is asked to leave.
        bool sortie = false;
        if (erreur) {
            try {
                std::rethrow_exception(erreur);
            } catch (const DemandeSortie&) {
                sortie = true;
            } catch (...) {
            }
        }
        if (!sortie) erreur = std::current_exception();
    }
    // The ordered stop ends with every setting on disk, those planned by shutdown() included.
    studio::terminer_ecritures_differees();
    if (erreur) std::rethrow_exception(erreur);
    verifier_sortie();
    // Stopped in order all the same, but it is a failed run, not a normal end.
    if (const auto cause = panne()) throw ErreurExecution("Arrêt du moteur : " + *cause);
}

}  // namespace vistrel
