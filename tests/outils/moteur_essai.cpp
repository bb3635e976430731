// The engine's entry with stand-in applications, chosen by ESSAI_MODE:
//   "bloque"   the ordered stop never ends;
//   "crash"    a named thread dies of a segmentation fault once the control-room loop runs;
//   "echec"    building the application fails with a runtime error;
//   "ecrivain" the application owns a deferred writer (30 s delay) of "reglage-essai.txt" in
//              the data folder and plans a setting in shutdown(); it logs its destruction;
//   "lent"     building the application takes ESSAI_CONSTRUCTION_S seconds (1 by default);
//   otherwise  the real application.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/parties.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/ecriture_differee.hpp"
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

// A control room without cameras whose first reading by the running loop starts the thread
// that dies.
class SalleCrash final : public vistrel::app::SalleRegie {
public:
    std::vector<Camera> runtimes() const override {
        std::call_once(fait_, [] { vistrel::Fil("cam-essai-crash", [] { ::raise(SIGSEGV); }, true); });
        return {};
    }
    std::set<std::int64_t> visibles() const override { return {}; }
    std::optional<std::int64_t> pgm() const override { return std::nullopt; }
    vistrel::app::Composition tick(const vistrel::app::VisionPartagee&, const vistrel::app::Incrustation*,
                                   bool) override {
        return {};
    }
    std::optional<vistrel::app::CleProgramme> cle_programme() const override { return std::nullopt; }

private:
    mutable std::once_flag fait_;
};

class RegieCrash final : public vistrel::app::Regie {
public:
    // Whatever source the configuration names enters this room: the loop must run.
    bool open_adhoc(const vistrel::Json&, const std::string&) override { return true; }
    std::shared_ptr<vistrel::app::SalleRegie> salle() override { return salle_; }

private:
    std::shared_ptr<SalleCrash> salle_ = std::make_shared<SalleCrash>();
};

vistrel::app::Fabriques fabriques_crash() {
    vistrel::app::Fabriques f;
    f.regie = [](vistrel::VistrelApp&) { return std::make_shared<RegieCrash>(); };
    return f;
}

class AppEcrivain : public vistrel::VistrelApp {
public:
    using VistrelApp::VistrelApp;
    ~AppEcrivain() override { vistrel::journal::logger("essai").info("Application détruite"); }
    void shutdown() override {
        ecrivain_.planifier("réglage planifié à l'arrêt");
        VistrelApp::shutdown();
    }

private:
    vistrel::studio::EcritureDifferee<std::string> ecrivain_{
        [](const std::string& v) {
            std::ofstream(vistrel::store::data_dir() / "reglage-essai.txt", std::ios::binary) << v;
        },
        options_ecrivain()};

    static vistrel::studio::OptionsEcriture options_ecrivain() {
        vistrel::studio::OptionsEcriture o;
        o.delai = 30.0;
        o.nom = "reglage-essai";
        return o;
    }
};

class AppLente : public vistrel::VistrelApp {
public:
    explicit AppLente(vistrel::Json cfg) : VistrelApp(std::move(cfg)) {
        const char* s = std::getenv("ESSAI_CONSTRUCTION_S");
        vistrel::journal::logger("essai").info("Construction de l'application");
        std::this_thread::sleep_for(std::chrono::duration<double>(s ? std::atof(s) : 1.0));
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
        r.fabrique = [](vistrel::Json cfg) {
            return std::make_shared<vistrel::VistrelApp>(std::move(cfg), fabriques_crash());
        };
    } else if (mode == "ecrivain") {
        r.fabrique = [](vistrel::Json cfg) { return std::make_shared<AppEcrivain>(std::move(cfg)); };
    } else if (mode == "lent") {
        r.fabrique = [](vistrel::Json cfg) { return std::make_shared<AppLente>(std::move(cfg)); };
    } else if (mode == "echec") {
        r.fabrique = [](vistrel::Json) -> std::shared_ptr<vistrel::VistrelApp> {
            throw vistrel::ErreurExecution("Caméra introuvable");
        };
    }
    const int code = vistrel_main::entree(argc, argv, r);
    ::_exit(code);
}
