#pragma once
// The real VISCA backend whose position reads take the simulated camera's integrated position:
// the driver itself asks the camera no position.
#include "pairs/visca_camera.hpp"
#include "vistrel/ptz/visca.hpp"

namespace essai {

class ViscaLue final : public vistrel::ptz::ViscaIPBackend {
public:
    explicit ViscaLue(CameraVisca& camera) : ViscaIPBackend("127.0.0.1", camera.port()), camera_(camera) {}
    std::optional<vistrel::ptz::Position> get_position() override {
        const auto e = camera_.etat();
        vistrel::ptz::Position p;
        p.pan = static_cast<double>(e.pan) / CameraVisca::PAN_MAX;
        p.tilt = static_cast<double>(e.tilt) / CameraVisca::TILT_MAX;
        return p;
    }

private:
    CameraVisca& camera_;
};

}  // namespace essai
