#pragma once
// Movement trials over the control room of essai_execution (fixed "Nef" on the programme,
// fixed "Choeur", motorised "Tribune"), orders and readings inline on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "autopilot/essai_execution.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace essai_mouvements {

using namespace vistrel;
using namespace vistrel::autopilot;
using essai_execution::Execution;
namespace m = vistrel::autopilot::maquette;

inline _Essai essai(std::int64_t camera, std::int64_t divert, std::string phase = "aller", double debut = 0.0,
             double fin = 0.0) {
    _Essai e;
    e.camera_id = camera;
    e.divert_id = divert;
    e.phase = std::move(phase);
    e.debut = debut;
    e.fin = fin;
    return e;
}

class VideosOccupees : public studio::VideosDivertissement {
public:
    bool occupe() const override { return true; }
};

class Essais : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        studio->mixer.set_program(static_cast<int>(nef));
    }
    // A movement that may go on air: switched on, with a speed, its duration measured.
    std::shared_ptr<Divertissement> mouvement(std::int64_t camera, std::int64_t id, double duree_s = 20.0) {
        return Execution::mouvement(camera, id, Pose{0.2, 0.0, 0.3}, 0.05, 0.0, 0.0, duree_s);
    }
    using Execution::mouvement;
    // `dt` s later, one control-room pass.
    void plus_tard(double dt) {
        horloge->avancer(dt);
        passe();
    }
    std::string phase() const { return p->_essai ? p->_essai->phase : "aucun"; }
    // A Live play of movement 7 on "Choeur" (its rest pose `veille`), run until it is on air.
    void a_l_antenne(double duree_s, std::optional<Pose> veille = std::nullopt) {
        mouvement(choeur, 7, duree_s);
        projet->plan(cle(choeur))->veille = veille;
        ASSERT_TRUE(p->divert_direct(7));
        passe();
        plus_tard(1.0);
        plus_tard(1.0);
        ASSERT_EQ(studio->mixer.pgm(), choeur);
    }
    std::optional<Json> crop(std::int64_t camera) {
        const auto shot = rt(camera)->active_shot.load();
        if (!shot) return std::nullopt;
        return shot->at("crop");
    }
};

}  // namespace essai_mouvements
