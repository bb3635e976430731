/*
 * Holds what camera backends share: failure counters, the latest error texts and a bounded log of
 * exchanges. Derived classes report each outcome through the protected methods, while other
 * threads read the results. Orders and reads are recorded separately throughout, so neither hides
 * the other. Counters are atomic, the error texts have one mutex and the log another, and no
 * method here holds both.
 */
#include "vistrel/ptz/base.hpp"

#include <algorithm>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::ptz {

namespace {
constexpr std::size_t LIBELLE_MAX = 160;
constexpr std::size_t ERREUR_MAX = 200;
}  // namespace

Json Position::en_json() const {
    Json j = Json::object();
    if (pan) j["pan"] = *pan;
    if (tilt) j["tilt"] = *tilt;
    if (zoom) j["zoom"] = *zoom;
    if (moving) j["moving"] = *moving;
    if (autres.is_object()) {
        // Copied last, so a member of autres named like a standard one, such as "zoom", replaces
        // it.
        for (auto it = autres.begin(); it != autres.end(); ++it) j[it.key()] = it.value();
    }
    return j;
}

Json Echange::en_json() const {
    Json j = Json::object();
    j["seq"] = seq;
    j["t"] = t;
    j["envoye"] = envoye;
    j["recu"] = recu;
    j["ms"] = ms;
    j["lecture"] = lecture;
    return j;
}

std::shared_ptr<const Horloge> horloge_par_defaut() {
    // The system clock is never destroyed: an owner-less pointer to it is safe.
    return std::shared_ptr<const Horloge>(std::shared_ptr<const Horloge>(), &horloge_systeme());
}

PTZBackend::PTZBackend(double latency_ms, std::shared_ptr<const Horloge> horloge)
    : horloge_(horloge ? std::move(horloge) : horloge_par_defaut()), latency_ms_(latency_ms) {}

PTZBackend::~PTZBackend() = default;

Resultat PTZBackend::move_all(double pan, double tilt, double zoom) {
    const Resultat a = move(pan, tilt);
    // Sent even when the move failed. The explicit this is needed because the parameter hides the
    // method of the same name.
    const Resultat b = this->zoom(zoom);
    // One false outweighs everything, and empty is returned only when both calls are empty: true
    // with empty gives true, false with empty gives false.
    if ((a && !*a) || (b && !*b)) return false;
    if (!a && !b) return std::nullopt;
    return true;
}

std::optional<Position> PTZBackend::get_position() { return std::nullopt; }

std::optional<std::string> PTZBackend::derniere_erreur() const {
    std::shared_ptr<const std::string> p;
    {
        std::lock_guard l(verrou_erreur_);
        // Only the pointer is copied under the lock. The text it points to is never modified, so
        // it can be copied after the lock is released.
        p = derniere_erreur_ ? derniere_erreur_ : erreur_lecture_;
    }
    if (!p) return std::nullopt;
    return *p;
}

void PTZBackend::noter_echange(std::string_view envoye, std::string_view recu, double ms, bool lecture) {
    Echange e;
    e.t = horloge_->murale();
    e.envoye = tronquer(envoye, LIBELLE_MAX);
    e.recu = tronquer(recu, LIBELLE_MAX);
    e.ms = arrondi(ms, 1);
    e.lecture = lecture;
    // The texts are cut and the time is taken before locking, which keeps the locked part short.
    std::lock_guard l(verrou_journal_);
    e.seq = echange_seq_.fetch_add(1) + 1;
    auto& file = lecture ? lectures_ : echanges_;
    // Each queue drops its own oldest entry at 200, so frequent reads cannot push orders out of
    // the log.
    if (file.size() >= ECHANGES_MAX) file.pop_front();
    file.push_back(std::move(e));
}

std::vector<Echange> PTZBackend::echanges_depuis(std::int64_t seq, bool avec_lectures) const {
    std::vector<Echange> tout;
    {
        // Only what is newer is copied: a reader polling often copies little.
        std::lock_guard l(verrou_journal_);
        const auto copier = [&](const std::deque<Echange>& q) {
            // The binary search relies on each queue being sorted by number, which noter_echange
            // ensures. With entries 3, 5 and 8 and a cursor of 5, only 8 is copied.
            const auto debut = std::upper_bound(q.begin(), q.end(), seq,
                                                [](std::int64_t s, const Echange& e) { return s < e.seq; });
            tout.insert(tout.end(), debut, q.end());
        };
        copier(echanges_);
        if (avec_lectures) copier(lectures_);
    }
    // Orders and reads draw from one number sequence, so their two copied runs may interleave and
    // need sorting together.
    std::sort(tout.begin(), tout.end(), [](const Echange& a, const Echange& b) { return a.seq < b.seq; });
    return tout;
}

std::size_t PTZBackend::nombre_echanges() const {
    std::lock_guard l(verrou_journal_);
    return echanges_.size();
}

std::size_t PTZBackend::nombre_lectures() const {
    std::lock_guard l(verrou_journal_);
    return lectures_.size();
}

void PTZBackend::compter_echec(std::optional<std::string> texte) {
    // The total only grows; the run counter beside it goes back to zero in _noter_reponse.
    echecs_.fetch_add(1);
    echecs_suite_.fetch_add(1);
    fixer_derniere_erreur(std::move(texte));
}

void PTZBackend::fixer_derniere_erreur(std::optional<std::string> texte) {
    std::shared_ptr<const std::string> p;
    if (texte) p = std::make_shared<const std::string>(std::move(*texte));
    std::lock_guard l(verrou_erreur_);
    // The swap leaves the old text in p, which is declared before the lock and so destroyed after
    // it: the old text's release happens outside the locked part.
    derniere_erreur_.swap(p);
}

void PTZBackend::_noter_echec(const std::exception& exc) {
    // An exception whose message is empty after cleaning is recorded under its type name, so the
    // error is still present for readers.
    const std::string texte = nettoyer(exc.what());
    if (texte.empty()) {
        compter_echec(nom_type(exc));
    } else {
        compter_echec(tronquer(premiere_ligne(texte), ERREUR_MAX));
    }
}

void PTZBackend::_noter_echec(std::string_view texte) {
    const std::string t = nettoyer(texte);
    // No backend passes an empty text; keep the counter's "failed" meaning all the same.
    compter_echec(t.empty() ? std::string("Exception") : tronquer(premiere_ligne(t), ERREUR_MAX));
}

void PTZBackend::_noter_reponse() {
    echecs_suite_.store(0);
    fixer_derniere_erreur(std::nullopt);
}

// Shares the total with failed orders but has its own run and its own text, so _noter_reponse does
// not clear them.
void PTZBackend::compter_echec_lecture(std::string texte) {
    echecs_.fetch_add(1);
    echecs_suite_lecture_.fetch_add(1);
    auto p = std::make_shared<const std::string>(std::move(texte));
    std::lock_guard l(verrou_erreur_);
    erreur_lecture_.swap(p);
}

void PTZBackend::_noter_reponse_lecture() {
    echecs_suite_lecture_.store(0);
    std::shared_ptr<const std::string> p;
    std::lock_guard l(verrou_erreur_);
    // Swapping in the empty pointer clears the read error and leaves the orders' one as it was.
    erreur_lecture_.swap(p);
}

double clamp(double value, double lo, double hi) {
    // The check must come first: a NaN fails v < hi and would otherwise come out as hi, which is
    // full speed with the default limits.
    const double v = finite_float(value);
    // max(lo, min(hi, v)) in that order: with lo > hi the result is lo.
    const double haut = v < hi ? v : hi;
    return haut > lo ? haut : lo;
}

double clamp(const Json& value, double lo, double hi) { return clamp(finite_float(value), lo, hi); }

}  // namespace vistrel::ptz
