#include "vistrel/video/base.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::video {

void DateurSource::recommencer() {
    decalage_.reset();
    pts_precedent_.reset();
    arrivee_precedente_.reset();
    date_precedente_.reset();
    recalages_ = 0;
}

double DateurSource::croissante(double date) {
    if (date_precedente_ && date <= *date_precedente_) date = *date_precedente_ + 0.0001;
    date_precedente_ = date;
    return date;
}

double DateurSource::dater(std::optional<double> pts_s, double arrivee) {
    if (!pts_s) {
        // The offset stays; the next image with a pts re-bases, having no predecessor.
        pts_precedent_.reset();
        arrivee_precedente_.reset();
        return croissante(arrivee);
    }
    const double pts = *pts_s;
    const std::optional<double> precedent = pts_precedent_;
    const std::optional<double> arrivee_precedente = arrivee_precedente_;
    pts_precedent_ = pts;
    arrivee_precedente_ = arrivee;

    bool recaler = !decalage_ || !precedent;
    if (!recaler) {
        const double pas = pts - *precedent;
        recaler = !(pas > 0.0) || !(pas < SAUT_S) ||
                  std::fabs(pas - (arrivee - *arrivee_precedente)) > DESACCORD_S;
    }
    if (recaler) {
        decalage_ = arrivee - pts;
        ++recalages_;
    } else {
        const double ecart = (arrivee - pts) - *decalage_;
        if (ecart < 0.0) {
            // Early image: follow it down at once, but by little, so that pts + offset still rises.
            *decalage_ += std::max(ecart, -std::min(DESCENTE_MAX_S, 0.5 * (pts - *precedent)));
        } else {
            // Late image: only a slow leak, enough for the drift between the two quartz clocks.
            *decalage_ += std::min(ecart, 0.05) * FUITE;
        }
    }
    return croissante(std::min(pts + *decalage_, arrivee));
}

}  // namespace vistrel::video
