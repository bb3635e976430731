#include "vistrel/ptz/null.hpp"

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::ptz {

namespace {
const journal::Logger& log() { return journal::logger("vistrel.ptz.null"); }
// A held speed of 1.0 moves a position by 0.5 per second.
constexpr double FACTEUR = 0.5;
}  // namespace

NullBackend::NullBackend(bool verbose, double latency_ms, std::shared_ptr<const Horloge> horloge)
    : PTZBackend(latency_ms, std::move(horloge)), verbose_(verbose), _t(this->horloge().monotone().secondes()) {}

void NullBackend::connect() { log().info("Backend PTZ simulé (aucun paquet ne sera envoyé)"); }

void NullBackend::close() { log().info("Backend simulé fermé après %d commandes", command_count()); }

long NullBackend::command_count() const {
    std::lock_guard l(verrou_);
    return e_.command_count;
}

NullBackend::Etat NullBackend::etat() const {
    std::lock_guard l(verrou_);
    return e_;
}

void NullBackend::_integrate() {
    const double maintenant = horloge().monotone().secondes();
    // Two readers of a shared test clock may see it out of order; never integrate backwards.
    const double dt = maintenant > _t ? maintenant - _t : 0.0;
    if (maintenant > _t) _t = maintenant;
    e_.pos_pan = clamp(e_.pos_pan + e_.last_pan * dt * FACTEUR, -1.0, 1.0);
    e_.pos_tilt = clamp(e_.pos_tilt + e_.last_tilt * dt * FACTEUR, -1.0, 1.0);
    e_.pos_zoom = clamp(e_.pos_zoom + e_.last_zoom * dt * FACTEUR, 0.0, 1.0);
}

Resultat NullBackend::move(double pan, double tilt) {
    std::lock_guard l(verrou_);
    _integrate();
    const double p = clamp(pan, -1.0, 1.0);
    const double t = clamp(tilt, -1.0, 1.0);
    e_.last_pan = p;
    e_.last_tilt = t;
    e_.command_count += 1;
    if (verbose_) log().debug("move  pan=%+.3f tilt=%+.3f", p, t);
    return std::nullopt;
}

Resultat NullBackend::zoom(double speed) {
    std::lock_guard l(verrou_);
    _integrate();
    e_.last_zoom = clamp(speed, -1.0, 1.0);
    e_.command_count += 1;
    return std::nullopt;
}

Resultat NullBackend::stop() {
    std::lock_guard l(verrou_);
    _integrate();
    e_.last_pan = 0.0;
    e_.last_tilt = 0.0;
    e_.last_zoom = 0.0;
    return std::nullopt;
}

std::optional<Position> NullBackend::get_position() {
    std::lock_guard l(verrou_);
    _integrate();
    Position p;
    p.pan = arrondi(e_.pos_pan, 4);
    p.tilt = arrondi(e_.pos_tilt, 4);
    p.zoom = arrondi(e_.pos_zoom, 4);
    p.moving = e_.last_pan != 0.0 || e_.last_tilt != 0.0 || e_.last_zoom != 0.0;
    p.autres["simulated"] = true;
    return p;
}

}  // namespace vistrel::ptz
