#include "vistrel/commun/borne_creations.hpp"

namespace vistrel {

double BorneCreations::prendre() {
    const double t = horloge_.monotone().secondes();
    std::lock_guard l(verrou_);
    while (!dates_.empty() && dates_.front() <= t - FENETRE_S) dates_.pop_front();
    if (dates_.size() >= CREATIONS_MAX) return dates_.front() + FENETRE_S - t;
    dates_.push_back(t);
    return 0.0;
}

}  // namespace vistrel
