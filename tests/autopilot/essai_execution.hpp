#pragma once
// The bridge carrying out decisions over the control room of essai_pont: the motorised camera
// "Tribune" answers absolute moves (its answers scripted, its position set by the test) and its
// field follows a 20× zoom from 60°; orders run inline unless a test builds the bridge otherwise.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autopilot/essai_pont.hpp"

namespace essai_execution {

using namespace vistrel;
using namespace vistrel::autopilot;

// Absolute moves recorded and answered as scripted (true once the script is used up); the
// position read is the one the test sets.
class BackendAbsolu : public essai_runtime::BackendEssai {
public:
    bool sait_aller_a_position() const override { return true; }
    ptz::Resultat absolute_move(double pan, double tilt, std::optional<double> zoom, double /*speed*/,
                                std::optional<std::pair<double, double>> depuis) override {
        std::lock_guard l(m);
        placements.push_back({pan, tilt, zoom.value_or(-1.0)});
        departs.push_back(depuis);
        if (reponses.empty()) return true;
        const ptz::Resultat r = reponses.front();
        reponses.pop_front();
        return r;
    }
    // The speed orders and the stop answer false (a camera refusing them) when asked.
    ptz::Resultat move_all(double pan, double tilt, double zoom) override {
        if (refuser_vitesses) return false;
        return BackendEssai::move_all(pan, tilt, zoom);
    }
    ptz::Resultat stop() override {
        if (refuser_vitesses) return false;
        return BackendEssai::stop();
    }
    std::optional<ptz::Position> get_position() override {
        lectures.fetch_add(1);
        std::lock_guard l(m);
        return position;
    }
    void placer(double pan, double tilt, double zoom, bool moving = false) {
        std::lock_guard l(m);
        position = ptz::Position{pan, tilt, zoom, moving};
    }
    std::vector<std::array<double, 3>> envoyes() {
        std::lock_guard l(m);
        return placements;
    }

    std::atomic<bool> refuser_vitesses{false};
    std::atomic<int> lectures{0};
    std::deque<ptz::Resultat> reponses;
    std::optional<ptz::Position> position;
    std::vector<std::array<double, 3>> placements;
    std::vector<std::optional<std::pair<double, double>>> departs;
};

class Execution : public essai_pont::Pont {
protected:
    void SetUp() override {
        cfg_regie = Json{{"ptz", {{"zoom_ratio", 20}, {"fov_wide_deg", 60}}}};
        Pont::SetUp();
        rt(tribune)->ptz.store(absolu);
    }
    // A movement of the camera's plan.
    std::shared_ptr<Divertissement> mouvement(std::int64_t camera, std::int64_t id, Pose depart, double v_pan,
                                              double v_tilt, double v_zoom, double duree_s) {
        auto d = maquette::mouvement(id);
        d->depart = depart;
        d->v_pan = v_pan;
        d->v_tilt = v_tilt;
        d->v_zoom = v_zoom;
        d->duree_s = duree_s;
        auto plan = projet->plan(cle(camera));
        d->camera_key = plan->camera_key;
        plan->divertissements.push_back(d);
        return d;
    }
    Decision decision(std::string kind, std::int64_t camera, std::optional<std::int64_t> zone = std::nullopt) {
        Decision d;
        d.kind = std::move(kind);
        d.camera_key = cle(camera);
        d.zone_id = zone;
        d.raison = "pour l'essai";
        return d;
    }
    void appliquer(const Decision& d) { p->_appliquer(now(), studio.get(), d); }
    std::size_t compte(const std::string& ligne) {
        const auto l = page();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), ligne));
    }

    std::shared_ptr<BackendAbsolu> absolu = std::make_shared<BackendAbsolu>();
};

}  // namespace essai_execution
