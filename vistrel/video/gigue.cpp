/*
 * Turns image arrival times into a delay per image, then keeps a smoothed mean and spread of those
 * delays plus a short history for peaks. noter takes the delay from the source's own date when
 * there is one, otherwise from _reconstruire, which compares the arrival with a regular cadence it
 * infers. The cadence windows belong to the writing thread and stay outside the lock; decrire and
 * the accessors read only the statistics guarded by verrou_.
 */
#include "vistrel/video/gigue.hpp"

#include <cmath>
#include <limits>

#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/video/tampon.hpp"

namespace vistrel::video {

EstimateurGigue::EstimateurGigue() { recommencer(); }

void EstimateurGigue::recommencer() {
    {
        std::lock_guard l(verrou_);
        centre_ = 0.0;
        ecart_ = 0.0;
        n_ = 0;
        recents_.clear();
    }
    longue_.vider();
    fenetre_.vider();
    index_prec_.reset();
}

// Fits arrival = index × period + offset and returns how far this image lies above the lowest
// offset in fenetre_. A missing index continues from the previous one, so gaps show only when the
// caller supplies indexes.
double EstimateurGigue::_reconstruire(double arrivee, std::optional<std::int64_t> index_donne) {
    const std::int64_t index = index_donne ? *index_donne : (index_prec_ ? *index_prec_ + 1 : 0);
    if (index_prec_ && index <= *index_prec_) {
        // The numbering restarted or repeated: the cadence is measured again.
        longue_.vider();
        fenetre_.vider();
    }
    index_prec_ = index;
    longue_.pousser({index, arrivee});
    fenetre_.pousser({index, arrivee});
    const auto [i0, a0] = longue_.elements().front();
    const auto [i1, a1] = longue_.elements().back();
    // Under 15 index steps the mean period is too rough to judge a delay, so 0 is returned; the
    // second test also avoids a zero or negative period.
    if (i1 - i0 < 15 || a1 - a0 <= 0) return 0.0;
    double periode = (a1 - a0) / static_cast<double>(i1 - i0);
    double standard = CADENCES_STANDARD[0];
    double meilleur_ecart = std::numeric_limits<double>::infinity();
    for (double c : CADENCES_STANDARD) {
        const double e = std::abs(1.0 / c - periode);
        if (e < meilleur_ecart) {
            meilleur_ecart = e;
            standard = c;
        }
    }
    // A measured period within 1.5 % of the nearest standard one is replaced by it: 0.0403 s
    // against 0.04 s differs by 0.0003, under the 0.0006 allowed.
    if (std::abs(1.0 / standard - periode) < 0.015 * periode) periode = 1.0 / standard;
    double meilleure = std::numeric_limits<double>::infinity();
    for (auto& [i, a] : fenetre_) meilleure = std::min(meilleure, a - static_cast<double>(i) * periode);
    return (arrivee - static_cast<double>(index) * periode) - meilleure;
}

double EstimateurGigue::noter(double arrivee, std::optional<double> date, std::optional<std::int64_t> index,
                              bool datee_par_source) {
    double retard = datee_par_source && date ? arrivee - *date : _reconstruire(arrivee, index);
    // max(0.0, x) keeps 0.0 for a delay that is not a number.
    if (!(retard > 0.0)) retard = 0.0;
    std::lock_guard l(verrou_);
    ++n_;
    if (n_ == 1) {
        centre_ = retard;
    } else {
        // The spread uses the centre just updated: delays 0.10 then 0.42 give centre 0.11, then
        // spread 0.31 × 0.03125 ≈ 0.0097.
        centre_ += (retard - centre_) * ALPHA;
        ecart_ += (std::abs(retard - centre_) - ecart_) * ALPHA;
    }
    recents_.emplace_back(arrivee, retard);
    while (!recents_.empty() && arrivee - recents_.front().first > PIC_S) recents_.pop_front();
    return retard;
}

Json EstimateurGigue::decrire(std::optional<double> maintenant) const {
    std::lock_guard l(verrou_);
    Json d = Json::object();
    if (recents_.empty()) {
        d["mesures"] = 0;
        return d;
    }
    const double dernier = maintenant ? *maintenant : recents_.back().first;
    // Stays 0 when no image arrived within INSTANT_S of the reference time.
    double instant = 0.0;
    double pic = 0.0;
    bool un_instant = false;
    for (auto& [t, r] : recents_) {
        if (dernier - t <= INSTANT_S) {
            instant = un_instant ? std::max(instant, r) : r;
            un_instant = true;
        }
        pic = std::max(pic, r);
    }
    d["mesures"] = n_;
    d["instant_ms"] = arrondi(instant * 1000.0, 1);
    d["centre_ms"] = arrondi(centre_ * 1000.0, 1);
    d["ecart_ms"] = arrondi(ecart_ * 1000.0, 1);
    d["pic_ms"] = arrondi(pic * 1000.0, 1);
    return d;
}

double EstimateurGigue::centre() const {
    std::lock_guard l(verrou_);
    return centre_;
}
double EstimateurGigue::ecart() const {
    std::lock_guard l(verrou_);
    return ecart_;
}
std::int64_t EstimateurGigue::n() const {
    std::lock_guard l(verrou_);
    return n_;
}

double zone_sure(double centre_ms, double ecart_ms, const Json& k_donne) {
    double k = en_reel(k_donne);
    // min/max keep their first operand unless the second is strictly beyond it: NaN gives K_MAX.
    k = k < K_MAX ? k : K_MAX;
    k = k > K_MIN ? k : K_MIN;
    // Centre 20, spread 5 and k 10 give 20 + 6 × 5 = 50.
    const double somme = centre_ms + k * ecart_ms;
    return somme > 0.0 ? somme : 0.0;
}

}  // namespace vistrel::video
