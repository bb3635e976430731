#pragma once
// The motor backend that sends nothing: it holds the last speeds and integrates them into a
// simulated position, so the tracking chain runs without a camera.
#include <memory>
#include <mutex>

#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

class NullBackend : public PTZBackend {
public:
    explicit NullBackend(bool verbose = false, double latency_ms = 0.0, std::shared_ptr<const Horloge> horloge = {});

    void connect() override;
    void close() override;
    // The motion calls answer nothing: a simulated order is never reported lost.
    Resultat move(double pan, double tilt) override;
    Resultat zoom(double speed) override;
    Resultat stop() override;
    // Always a record: pan, tilt, zoom (4 decimals), moving, simulated.
    std::optional<Position> get_position() override;

    bool verbose() const { return verbose_; }
    long command_count() const;

    struct Etat {
        double last_pan = 0.0, last_tilt = 0.0, last_zoom = 0.0;
        double pos_pan = 0.0, pos_tilt = 0.0, pos_zoom = 0.0;
        long command_count = 0;
    };
    // The held speeds and the unrounded positions as last integrated.
    Etat etat() const;

private:
    // Brings the positions up to now with the speeds held until now. Called with verrou_ held.
    void _integrate();

    const bool verbose_;
    // Calls come from the speed sender and from position reads: one lock per operation, so
    // that no span of time is integrated twice and _t never goes back.
    mutable std::mutex verrou_;
    Etat e_;
    double _t;
};

}  // namespace vistrel::ptz
