/*
 * Turns the image numbers of successive pictures into counts of repeats, skips and breaks, and
 * into time gaps. Each call to image is compared with the reference left by the one before, and
 * noter adds events from outside; both feed running totals and a sliding window. The description
 * trims the windows, then reduces them to rates, a worst gap and a median. One mutex guards this
 * shared state, and the private helpers expect it to be held already.
 */
#include "vistrel/regularite.hpp"

#include <algorithm>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel {

using regularite::FENETRE_PIRE_S;
using regularite::FENETRE_S;

namespace {
// The largest step still compared with the reference.
constexpr std::int64_t PAS_MAX = 1000;
}  // namespace

// Reading the clock for depuis_ works because members are initialised in declaration order and
// horloge_ is declared first.
Regularite::Regularite(Horloge horloge, const std::string& ecart)
    : horloge_(horloge ? std::move(horloge) : Horloge([] { return perf_s(); })),
      ecart_mur_(ecart == "mur"),
      depuis_(horloge_()),
      totaux_{{"images", 0}, {"repetees", 0}, {"sautees", 0}, {"recalages", 0}, {"vides", 0}} {}

// An unknown kind is appended at zero. The reference must be used at once, since a later insertion
// may move the vector's elements.
std::int64_t& Regularite::total_(const std::string& genre) {
    for (auto& [g, n] : totaux_)
        if (g == genre) return n;
    return totaux_.emplace_back(genre, 0).second;
}

void Regularite::purger_(double now) const {
    while (!evenements_.empty() && now - evenements_.front().instant > FENETRE_S) evenements_.pop_front();
    while (!ecarts_.empty() && now - ecarts_.front().first > FENETRE_PIRE_S) ecarts_.pop_front();
}

void Regularite::noter_(double now, const std::string& genre, std::int64_t n) {
    total_(genre) += n;
    evenements_.push_back({now, genre, n});
    purger_(now);
}

void Regularite::image(std::optional<std::int64_t> source, std::optional<std::int64_t> index,
                       std::optional<double> horodatage, Attendu attendu) {
    const double now = horloge_();
    std::lock_guard l(verrou_);
    // This total grows without an event being queued, so counting a picture here adds nothing to
    // the per-minute rates.
    total_("images") += 1;
    if (!index) {
        noter_(now, "vides", 1);
        precedent_.reset();
        return;
    }
    const std::optional<Reference> ref = precedent_;
    // The reference is replaced before any early return, so after a break in numbering the next
    // picture is compared with the new position.
    precedent_ = Reference{source, *index, horodatage, now};
    if (!ref) return;
    const std::int64_t pas = *index - ref->idx;
    if (source != ref->src || pas < 0 || pas > PAS_MAX) {
        noter_(now, "recalages", 1);
        return;
    }
    // With the default step of 1, the same index again counts one repeat and a step of 4 counts
    // three skips. With the interval [1, 2], steps of 1 and 2 count nothing.
    if (pas < attendu.bas) noter_(now, "repetees", attendu.bas - pas);
    else if (pas > attendu.haut) noter_(now, "sautees", pas - attendu.haut);
    if (ecart_mur_) ecarts_.emplace_back(now, (now - ref->instant) * 1000.0);
    else if (horodatage && ref->date) ecarts_.emplace_back(now, (*horodatage - *ref->date) * 1000.0);
    purger_(now);
}

void Regularite::rompre() {
    std::lock_guard l(verrou_);
    precedent_.reset();
}

void Regularite::noter(const std::string& genre, std::int64_t n) {
    std::lock_guard l(verrou_);
    noter_(horloge_(), genre, n);
}

Json Regularite::decrire() const {
    const double now = horloge_();
    std::lock_guard l(verrou_);
    purger_(now);
    // During the first minute the rate is taken over the time really elapsed: 3 events after 30 s
    // give 6.0 per minute. The tiny floor prevents a division by zero.
    const double duree = std::max(0.000001, std::min(FENETRE_S, now - depuis_));
    std::vector<std::pair<std::string, std::int64_t>> sommes;
    for (const auto& e : evenements_) {
        auto it = std::find_if(sommes.begin(), sommes.end(), [&](const auto& s) { return s.first == e.genre; });
        if (it == sommes.end()) sommes.emplace_back(e.genre, e.n);
        else it->second += e.n;
    }
    Json par_min = Json::object();
    for (const auto& [genre, n] : sommes) par_min[genre] = arrondi(static_cast<double>(n) * 60.0 / duree, 1);
    Json totaux = Json::object();
    for (const auto& [genre, n] : totaux_) totaux[genre] = n;
    std::vector<double> gaps;
    gaps.reserve(ecarts_.size());
    for (const auto& [t, ms] : ecarts_) gaps.push_back(ms);
    std::sort(gaps.begin(), gaps.end());
    Json d = Json::object();
    d["par_min"] = std::move(par_min);
    d["totaux"] = std::move(totaux);
    d["pire_ecart_ms"] = gaps.empty() ? Json(nullptr) : Json(arrondi(gaps.back(), 1));
    // With an even count this takes the upper of the two middle gaps: 10, 20, 30, 40 gives 30.
    d["ecart_median_ms"] = gaps.empty() ? Json(nullptr) : Json(arrondi(gaps[gaps.size() / 2], 1));
    d["depuis_s"] = arrondi(now - depuis_, 1);
    return d;
}

}  // namespace vistrel
