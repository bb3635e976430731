/*
 * Google Test fixture that wires a CalibrationActions object to state the tests can change
 * directly. SetUp builds the books, the hub and the action object, and hands the latter lambdas
 * that read the fixture's fields at call time, so assigning a field changes what the next action
 * sees. ouvrir() saves a camera in the book, builds its runtime from the stored entry and adds it
 * to the list those lambdas return. The remaining helpers read back the book, the runtime's own
 * entry or the page log. Hub, actions and runtimes share one clock, and TearDown stops the
 * runtimes before the base fixture's own teardown.
 */
#pragma once
// The calibration actions' test bench: real camera and profile books in a temporary data folder,
// camera runtimes on a test clock whose sleeps the actions move, and scripted motors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pairs/borne.hpp"
#include "studio/essai_moteurs.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/app/calibration.hpp"
#include "vistrel/ptz/modeles.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/store/profils.hpp"
#include "vistrel/studio/runtime.hpp"

namespace essai_calibration {

using namespace vistrel;
using essai_moteurs::MoteurEssai;
using vistrel::app::CalibrationActions;
using vistrel::studio::CameraRuntime;

class Calibration : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        carnet = std::make_shared<store::CameraStore>(std::filesystem::path{}, std::make_shared<store::CoffreMemoire>());
        profils = std::make_shared<store::ProfilStore>(ptz::MODELES);
        hub = std::make_shared<server::Hub>(64, *horloge);
        app::ContexteCalibration c;
        // Copies the pointer under the mutex, so an action on another thread gets a whole value
        // while ouvrir() changes the selection.
        c.camera_reglee = [this] {
            std::lock_guard l(m);
            return reglee;
        };
        c.runtimes = [this] {
            std::lock_guard l(m);
            return ouvertes;
        };
        c.cameras = carnet;
        c.profils = profils;
        c.hub = hub;
        // Builds a new snapshot per call, so a test can replace cfg between two actions.
        c.cfg = [this] {
            std::lock_guard l(m);
            return std::make_shared<const Json>(cfg);
        };
        c.horloge = horloge;
        // Returns at once after moving the clock. The hook is tested first because calling an
        // empty std::function throws.
        c.dormir = [this](double s) {
            horloge->avancer(s);
            if (au_sommeil) au_sommeil();
        };
        actions = CalibrationActions::creer(std::move(c));
    }
    void TearDown() override {
        for (auto& [id, rt] : ouvertes) {
            rt->stop();
            rt->wait_stopped(essai::BORNE_S);
        }
        essai::DossierDonnees::TearDown();
    }

    // A camera saved in the book with these blocks, open with scripted motors (or none).
    std::shared_ptr<CameraRuntime> ouvrir(const std::string& nom, const Json& blocs = Json::object(), bool moteurs = true,
                                          bool selectionner = true) {
        Json e = carnet->add(nom, Json{{"source", "usb"}, {"index", static_cast<int>(ouvertes.size())}});
        const std::int64_t id = e["id"].get<std::int64_t>();
        if (blocs.contains("fov_calibration")) carnet->set_fov_calibration(id, blocs["fov_calibration"]);
        if (blocs.contains("speed_calibration")) carnet->set_calibration(id, blocs["speed_calibration"]);
        if (blocs.contains("tuning")) carnet->set_tuning(id, blocs["tuning"]);
        // Read back after the setters, so the runtime starts from the blocks as the book holds
        // them. The role goes into this copy alone, not into the book.
        Json entree = *carnet->get(id);
        entree["role"] = blocs.value("role", std::string("ptz"));
        studio::OptionsRuntime o;
        o.horloge = horloge;
        o.envoi_manuel = true;
        // Whatever function is handed over here is dropped without being run.
        o.lancer_lecture = [](const std::string&, std::function<void()>) {};
        auto rt = CameraRuntime::creer(entree, Json::object(), ptz_cfg, o);
        if (blocs.contains("tuning")) rt->tuning.store(std::make_shared<const Json>(blocs["tuning"]));
        if (moteurs) {
            // This local hides the fixture's mutex of the same name, hence this->m below.
            auto m = std::make_shared<MoteurEssai>();
            rt->ptz.store(m);
            moteurs_[id] = m;
        }
        std::lock_guard l(this->m);
        ouvertes.emplace_back(id, rt);
        if (selectionner) reglee = rt;
        return rt;
    }
    // A camera opened without motors gives a null pointer, since operator[] inserts an empty
    // entry.
    std::shared_ptr<MoteurEssai> moteur(const std::shared_ptr<CameraRuntime>& rt) { return moteurs_[rt->id]; }
    // What the book holds, where entree() gives the runtime's copy. An absent block comes back as
    // null, distinct from a block erased to an empty object.
    Json livre(const std::shared_ptr<CameraRuntime>& rt, const char* bloc) {
        const Json e = *carnet->get(rt->id);
        return e.contains(bloc) ? e[bloc] : Json();
    }
    Json entree(const std::shared_ptr<CameraRuntime>& rt, const char* bloc) {
        const auto e = rt->camera.load();
        return e->contains(bloc) ? (*e)[bloc] : Json();
    }
    std::vector<std::string> journal_page() {
        std::vector<std::string> r;
        for (const auto& e : hub->recent_log(200)) r.push_back(e.level + " " + e.msg);
        return r;
    }
    // Compares the whole line, level included, as in "info ...".
    bool journal_contient(const std::string& ligne) {
        for (const auto& l : journal_page())
            if (l == ligne) return true;
        return false;
    }

    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<store::ProfilStore> profils;
    std::shared_ptr<server::Hub> hub;
    std::shared_ptr<CalibrationActions> actions;
    // Guards reglee, ouvertes and cfg where the action lambdas read them.
    std::mutex m;
    std::shared_ptr<CameraRuntime> reglee;
    std::vector<std::pair<std::int64_t, std::shared_ptr<CameraRuntime>>> ouvertes;
    std::map<std::int64_t, std::shared_ptr<MoteurEssai>> moteurs_;
    Json cfg = Json::object();
    // The motor settings of the cameras opened next.
    Json ptz_cfg = Json{{"backend", "essai"}};
    // Run after each sleep of the actions, once the clock has moved.
    std::function<void()> au_sommeil;
};

}  // namespace essai_calibration
