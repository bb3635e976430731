/*
 * Learns whether a positive speed order makes the position reading of an axis rise or fall. For a
 * pair of readings, observer integrates the orders held between them through impulsion and
 * ajouter, compares the sign of the result with that of the displacement, and adds a vote to the
 * sliding window of the axis. The majority of that window sets the sign, which the accessors and
 * the two Json exports read under the same mutex. to_dict writes the form the constructor reads
 * back, so a learnt sign can be carried into a new object.
 */
#include "vistrel/ptz/sens_axes.hpp"

#include <cmath>
#include <numeric>

namespace vistrel::ptz {

namespace detail {

Cumul ajouter(double total, int signe, double v, double duree) {
    // A zero order neither adds to the impulse nor sets or breaks its sign.
    if (v == 0.0 || duree <= 0.0) return {total, signe, true};
    const int s = v > 0 ? 1 : -1;
    if (signe != 0 && s != signe) return {total, signe, false};
    return {total + v * duree, s, true};
}

std::optional<double> impulsion(std::span<const EntreeTrace> trace, int axe, double t0,
                                double t1) {
    if (t1 <= t0) return std::nullopt;
    const auto col = static_cast<std::size_t>(axe);
    // Finds the order already running at t0, the last one dated at or before it, or speed 0 if
    // there is none. This loop and the next stop at the first later date, so the trace has to be
    // sorted by date.
    double courant = 0.0;
    for (const auto& e : trace) {
        if (e[0] > t0) break;
        courant = e[col];
    }
    Cumul c;
    double t = t0;
    for (const auto& e : trace) {
        if (e[0] <= t0) continue;
        // An order dated exactly t1 plays no part.
        if (e[0] >= t1) break;
        // Closes the stretch that ran at the previous speed. With orders of 0.5 at 0 s and 0 at 2
        // s, the interval from 1 to 3 gives 0.5 * 1 + 0 * 1 = 0.5.
        c = ajouter(c.total, c.signe, courant, e[0] - t);
        if (!c.ok) return std::nullopt;
        courant = e[col];
        t = e[0];
    }
    // No later order closes the last stretch, so it runs up to t1.
    c = ajouter(c.total, c.signe, courant, t1 - t);
    if (!c.ok) return std::nullopt;
    return c.total;
}

}  // namespace detail

namespace {

// Answers -1 for an unknown axis, which callers have to test before indexing.
int indice(std::string_view axe) {
    for (std::size_t i = 0; i < DetecteurDeSens::AXES.size(); ++i) {
        if (DetecteurDeSens::AXES[i] == axe) return static_cast<int>(i);
    }
    return -1;
}

std::string cle_stockee(std::string_view axe) { return "sens_" + std::string(axe); }

}  // namespace

DetecteurDeSens::DetecteurDeSens(const Json& retenu) {
    if (!retenu.is_object()) return;
    for (std::size_t i = 0; i < AXES.size(); ++i) {
        const auto it = retenu.find(cle_stockee(AXES[i]));
        // A boolean is no sign, although it compares equal to 1 in some languages.
        if (it == retenu.end() || !it->is_number()) continue;
        const double v = it->get<double>();
        // Any other number leaves the axis at 0, not established.
        if (v == 1.0) sens_[i] = 1;
        if (v == -1.0) sens_[i] = -1;
    }
}

int DetecteurDeSens::sens(std::string_view axe) const {
    const int i = indice(axe);
    std::lock_guard verrou(verrou_);
    return i >= 0 && sens_[static_cast<std::size_t>(i)] != 0 ? sens_[static_cast<std::size_t>(i)]
                                                            : 1;
}

bool DetecteurDeSens::etabli(std::string_view axe) const {
    const int i = indice(axe);
    std::lock_guard verrou(verrou_);
    return i >= 0 && sens_[static_cast<std::size_t>(i)] != 0;
}

std::vector<std::string> DetecteurDeSens::observer(double t0, const PoseBrute& pose0, double t1,
                                                   const PoseBrute& pose1,
                                                   std::span<const EntreeTrace> trace) {
    std::vector<std::string> reponse;
    std::lock_guard verrou(verrou_);
    for (std::size_t i = 0; i < AXES.size(); ++i) {
        const double dpos = pose1[i] - pose0[i];
        // Column 0 of a trace entry is the date, hence the + 1.
        const auto imp = detail::impulsion(trace, static_cast<int>(i) + 1, t0, t1);
        // A stop, a rebound or a stale reading must not vote: only clear movements count.
        if (!imp || std::fabs(*imp) < IMPULSION_MIN || std::fabs(dpos) < POSITION_MIN) continue;
        auto& fenetre = votes_[i];
        fenetre.push_back(dpos * *imp > 0 ? 1 : -1);
        if (fenetre.size() > static_cast<std::size_t>(VOTES_MAX)) fenetre.pop_front();
        if (fenetre.size() < static_cast<std::size_t>(VOTES_MIN)) continue;
        const int somme = std::accumulate(fenetre.begin(), fenetre.end(), 0);
        // A tie keeps the sign already held. Votes 1, 1, -1 sum to 1 and settle on +1.
        if (somme == 0) continue;
        const int majorite = somme > 0 ? 1 : -1;
        if (sens_[i] != majorite) {
            sens_[i] = majorite;
            reponse.emplace_back(AXES[i]);
        }
    }
    return reponse;
}

Json DetecteurDeSens::to_dict() const {
    std::lock_guard verrou(verrou_);
    Json d = Json::object();
    for (std::size_t i = 0; i < AXES.size(); ++i) {
        // An axis without a sign is left out, so the default +1 is never stored as if it had been
        // learnt.
        if (sens_[i] != 0) d[cle_stockee(AXES[i])] = sens_[i];
    }
    return d;
}

Json DetecteurDeSens::etat() const {
    std::lock_guard verrou(verrou_);
    Json d = Json::object();
    for (std::size_t i = 0; i < AXES.size(); ++i) {
        d[std::string(AXES[i])] = Json{{"sens", sens_[i] != 0 ? sens_[i] : 1},
                                       {"etabli", sens_[i] != 0},
                                       {"votes", votes_[i].size()}};
    }
    return d;
}

}  // namespace vistrel::ptz
