// The engine's entry with stand-in applications, chosen by ESSAI_MODE:
//   "bloque"   the ordered stop never ends;
//   "crash"    a named thread dies of a segmentation fault once the engine runs;
//   "echec"    building the application fails with a runtime error;
//   otherwise  the real application.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel_main/main.hpp"

namespace {

class AppBloquee : public vistrel::VistrelApp {
public:
    using VistrelApp::VistrelApp;
    void shutdown() override {
        VistrelApp::shutdown();
        vistrel::journal::logger("essai").warning("Arrêt bloqué pour l'essai");
        for (;;) ::pause();
    }
};

class AppCrash : public vistrel::VistrelApp {
public:
    using VistrelApp::VistrelApp;

protected:
    void passe() override {
        static bool fait = false;
        if (!fait) {
            fait = true;
            vistrel::Fil("cam-essai-crash", [] { ::raise(SIGSEGV); }, true);
        }
        VistrelApp::passe();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* m = std::getenv("ESSAI_MODE");
    const std::string mode = m ? m : "";
    vistrel_main::Reglages r;
    if (mode == "bloque") {
        r.fabrique = [](vistrel::Json cfg) { return std::make_shared<AppBloquee>(std::move(cfg)); };
    } else if (mode == "crash") {
        r.fabrique = [](vistrel::Json cfg) { return std::make_shared<AppCrash>(std::move(cfg)); };
    } else if (mode == "echec") {
        r.fabrique = [](vistrel::Json) -> std::shared_ptr<vistrel::VistrelApp> {
            throw vistrel::ErreurExecution("Caméra introuvable");
        };
    }
    const int code = vistrel_main::entree(argc, argv, r);
    ::_exit(code);
}
