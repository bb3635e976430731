// What the engine knows of where a camera points and how far it is zoomed, gathered by short
// background readings and by every reading recorded elsewhere, with the axis-sign vote; and the
// conversions between the picture and directions in the room that rest on that knowledge.
// Nothing here waits for the camera.
#include <algorithm>
#include <cmath>
#include <string>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.runtime"); }

double borne(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// Two readings of a still camera: raw pan and tilt within this (a fraction of a degree).
constexpr double POSE_IDENTIQUE = 1e-4;

}  // namespace

// ---- freshness and geometry ------------------------------------------------------------------------

int CameraRuntime::sens(std::string_view axe) const { return sens_axes.sens(axe); }

// Both axes must have been recorded at least once, and the last recording must be younger than
// POSE_FRAICHE_S.
bool CameraRuntime::pose_fraiche() const {
    if (!pan_level.load() || !tilt_level.load()) return false;
    return mono() - _pose_stamp.load() < POSE_FRAICHE_S;
}

bool CameraRuntime::zoom_frais() const {
    if (!zoom_level.load()) return false;
    return mono() - _zoom_stamp.load() < ZOOM_PERIME_S;
}

std::optional<ptz::Point> CameraRuntime::angles_actuels() const {
    if (!pose_fraiche()) return std::nullopt;
    const auto pan = pan_level.load();
    const auto tilt = tilt_level.load();
    if (!pan || !tilt) return std::nullopt;
    return ptz::Point{degres("pan", *pan), degres("tilt", *tilt)};
}

// Half the field of view at the current zoom. All the conversions between picture and room depend
// on it, the dated ones included, so an unknown picture size or a stale zoom makes them return
// nothing.
std::optional<std::pair<double, double>> CameraRuntime::_demi_champ() const {
    const Taille t = size.load();
    if (t.largeur <= 0 || t.hauteur <= 0) return std::nullopt;
    // Anchoring nothing is better than anchoring at the wide end a camera that is zoomed in.
    if (!zoom_frais()) return std::nullopt;
    const auto z = zoom_level.load();
    if (!z) return std::nullopt;
    return demi_champ_a(*z);
}

// The computation runs in degrees, and brut() then turns the result back into the raw pan and tilt
// units that note_pose() stores. monde_vers_pixel() goes the other way and takes raw values.
std::optional<ptz::Point> CameraRuntime::pixel_vers_monde(double fx, double fy) const {
    const auto courant = angles_actuels();
    const auto champ = _demi_champ();
    if (!courant || !champ) return std::nullopt;
    const ptz::Point d = ptz::pixel_vers_angles(fx, fy, courant->x, courant->y, champ->first, champ->second);
    return ptz::Point{brut("pan", d.x), brut("tilt", d.y)};
}

std::optional<ptz::Point> CameraRuntime::monde_vers_pixel(double pan, double tilt) const {
    const auto courant = angles_actuels();
    const auto champ = _demi_champ();
    if (!courant || !champ) return std::nullopt;
    return ptz::angles_vers_pixel(degres("pan", pan), degres("tilt", tilt), courant->x, courant->y, champ->first,
                                  champ->second);
}

// The four corners are converted to degrees one by one before the frame is rebuilt, because the
// stored area is in raw axis units.
std::optional<ptz::Cadre> CameraRuntime::monde_vers_cadre(const Json& monde) const {
    const auto courant = angles_actuels();
    const auto champ = _demi_champ();
    if (monde.is_null() || !courant || !champ) return std::nullopt;
    std::array<ptz::Point, 4> coins_deg;
    const auto coins = ptz::coins_valeur(monde);
    for (std::size_t i = 0; i < coins.size(); ++i) {
        coins_deg[i] = ptz::Point{degres("pan", coins[i].x), degres("tilt", coins[i].y)};
    }
    return ptz::cadre_rigide(coins_deg, courant->x, courant->y, champ->first, champ->second);
}

// ---- recording ------------------------------------------------------------------------------------

void CameraRuntime::note_zoom(std::optional<double> level) {
    // A missing level leaves the stamp alone, so the old zoom keeps ageing until zoom_frais()
    // refuses it.
    if (!level) return;
    // note_position() calls this and note_pose() while already holding the lock, so the mutex must
    // allow the same thread to take it again.
    std::lock_guard l(_position_verrou);
    zoom_level.store(borne(*level, 0.0, 1.0));
    _zoom_stamp.store(mono());
}

// Only raises a flag: the known zoom stays usable, refresh_zoom() merely accepts a shorter age,
// and the next reading clears the flag.
void CameraRuntime::invalidate_zoom() { _zoom_a_relire.store(true); }

void CameraRuntime::note_pose(std::optional<double> pan, std::optional<double> tilt) {
    // Half a pose is refused whole, so pan, tilt and their history entry come from one reading.
    if (!pan || !tilt) return;
    std::lock_guard l(_position_verrou);
    const double p = borne(*pan, -1.0, 1.0);
    const double t = borne(*tilt, -1.0, 1.0);
    const double maintenant = mono();
    pan_level.store(p);
    tilt_level.store(t);
    _pose_stamp.store(maintenant);
    _pose_histo.pousser(PoseDatee{maintenant, p, t});
    auto& q = _pose_histo.elements();
    while (!q.empty() && q.front()[0] < maintenant - POSE_HISTO_S) q.pop_front();
}

// Zoom and the moving flag are recorded even when pan or tilt is missing; the sign vote needs both
// axes. The vote compares the values as the camera gave them, while the history keeps them clamped
// to -1..1.
void CameraRuntime::note_position(const ptz::Position& pos) {
    std::lock_guard l(_position_verrou);
    const double maintenant = mono();
    if (pos.zoom) note_zoom(pos.zoom);
    if (pos.moving) {
        _dernier_moving.store(*pos.moving);
        _moving_stamp.store(maintenant);
    }
    if (!pos.pan || !pos.tilt) return;
    note_pose(pos.pan, pos.tilt);
    const auto precedente = _derniere_lecture;
    _derniere_lecture = PoseDatee{maintenant, *pos.pan, *pos.tilt};
    if (!precedente) return;  // the first complete reading only prepares the next vote
    std::vector<ptz::EntreeTrace> trace;
    {
        // Copied so that the vote runs without holding up the orders. This lock is taken inside
        // _position_verrou; code that took the two in the reverse order could deadlock.
        std::lock_guard v(_vitesse_verrou);
        trace.reserve(_trace.taille());
        for (const auto& e : _trace) trace.push_back({e.t, e.pan, e.tilt});
    }
    const auto changes = sens_axes.observer((*precedente)[0], {(*precedente)[1], (*precedente)[2]}, maintenant,
                                            {*pos.pan, *pos.tilt}, trace);
    if (changes.empty()) return;
    axes_a_ranger.store(true);
    for (const auto& axe : changes) {
        const int s = sens_axes.sens(axe);
        log().info("Sens du %s sur %s : %+d (position %s la consigne)", axe, name, s, s > 0 ? "suit" : "CONTREDIT");
    }
}

std::vector<PoseDatee> CameraRuntime::pose_histo() {
    std::lock_guard l(_position_verrou);
    return {_pose_histo.begin(), _pose_histo.end()};
}

// ---- the orientation at a given moment ------------------------------------------------------------

bool CameraRuntime::_ordres_immobiles(double debut, double fin) {
    // Walks the orders oldest first and remembers whether the last one old enough to have settled
    // was a movement. With a margin of 1 s and a span from 10 to 12, a move at 8 and a stop at 8.5
    // give still. A stop at 9.5 does not count yet, so the move at 8 remains in force and the
    // answer is no. An empty trace counts as still.
    std::lock_guard l(_vitesse_verrou);
    bool en_vigueur = false;
    for (const auto& e : _trace) {
        const bool bouge = e.pan != 0.0 || e.tilt != 0.0;
        if (e.t <= debut - POSE_APRES_ORDRE_S) {
            en_vigueur = bouge;
        } else if (e.t <= fin && bouge) {
            return false;
        }
    }
    return !en_vigueur;
}

// Needs agreement from the placement state, the last moving report, the orders and the readings.
// With no reading in the history, the first three decide alone.
bool CameraRuntime::immobile_entre(double debut, double fin) {
    if (placement.load()) return false;
    if (_dernier_moving.load() && _moving_stamp.load() >= debut - POSE_APRES_ORDRE_S) return false;
    if (!_ordres_immobiles(debut, fin)) return false;
    // The readings around the span, from the last one at or before `debut` to the first one at
    // or after `fin`, saw it at one place.
    std::optional<PoseDatee> ref;
    // For a span from 4 to 5 and readings at 1, 3 and 6, the reference becomes the one at 3, the
    // one at 6 is compared with it, and the walk ends. Comparing with the reference rather than
    // the neighbour keeps a slow drift from passing in small steps.
    for (const auto& e : pose_histo()) {
        if (e[0] <= debut || !ref) {
            ref = e;
        } else if (std::abs(e[1] - (*ref)[1]) > POSE_IDENTIQUE || std::abs(e[2] - (*ref)[2]) > POSE_IDENTIQUE) {
            return false;
        }
        if (e[0] >= fin) break;
    }
    return true;
}

// Gives the recorded pose on an exact match, a deduced one between two readings, and the last one
// after the history only if the camera has not moved since. It returns nothing for a date before
// the first reading or one that is not finite.
std::optional<ptz::Point> CameraRuntime::pose_a(double date) {
    const auto h = pose_histo();
    if (h.empty() || !std::isfinite(date)) return std::nullopt;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (h[i][0] < date) continue;
        if (h[i][0] == date) return ptz::Point{h[i][1], h[i][2]};
        if (i == 0) return std::nullopt;  // before the history
        const auto& a = h[i - 1];
        const auto& b = h[i];
        // The orders say when it moved between the two readings: still since the first one, or
        // stopped and settled until the second one. A reading that said it moved counts too.
        const auto ordres_seuls = [this](double debut, double fin) {
            if (placement.load()) return false;
            const double bouge = _moving_stamp.load();
            if (_dernier_moving.load() && bouge >= debut - POSE_APRES_ORDRE_S && bouge <= fin) return false;
            return _ordres_immobiles(debut, fin);
        };
        if (ordres_seuls(a[0], date)) return ptz::Point{a[1], a[2]};
        if (ordres_seuls(date, b[0])) return ptz::Point{b[1], b[2]};
        // Reached when the orders cannot tell which end applies. The date lies strictly between
        // the readings, so the divisor is above zero. With pan 0.2 at 10 s and 0.6 at 12 s, a date
        // of 10.5 gives k = 0.25 and pan 0.3.
        const double k = (date - a[0]) / (b[0] - a[0]);
        return ptz::Point{a[1] + k * (b[1] - a[1]), a[2] + k * (b[2] - a[2])};
    }
    const auto& n = h.back();
    // Nothing is extrapolated: a movement after the last reading leaves the pose unknown.
    if (!immobile_entre(n[0], date)) return std::nullopt;
    return ptz::Point{n[1], n[2]};
}

// Only the orientation is dated; the field of view comes from the latest zoom, as no zoom history
// is kept. Unlike pixel_vers_monde(), this does not require a fresh pose.
std::optional<ptz::Point> CameraRuntime::pixel_vers_monde_a(double fx, double fy, double date) {
    const auto pose = pose_a(date);
    const auto champ = _demi_champ();
    if (!pose || !champ) return std::nullopt;
    const ptz::Point d = ptz::pixel_vers_angles(fx, fy, degres("pan", pose->x), degres("tilt", pose->y), champ->first,
                                                champ->second);
    return ptz::Point{brut("pan", d.x), brut("tilt", d.y)};
}

std::optional<ptz::Point> CameraRuntime::monde_vers_pixel_a(double pan, double tilt, double date) {
    const auto pose = pose_a(date);
    const auto champ = _demi_champ();
    if (!pose || !champ) return std::nullopt;
    return ptz::angles_vers_pixel(degres("pan", pan), degres("tilt", tilt), degres("pan", pose->x),
                                  degres("tilt", pose->y), champ->first, champ->second);
}

void CameraRuntime::relire_pose_du_suivi() {
    if (!suivi.load() || !ptz.load()) return;
    const auto h = pose_histo();
    // A reading is still good while nothing suggests movement since it was taken, so a still
    // camera is not asked again.
    if (!h.empty() && immobile_entre(h.back()[0], mono())) return;
    // At the moving pace after the stop too: until a reading after it, the follow cannot place
    // the person in what the camera shows.
    _relire_pose(std::nullopt, true);
}

// ---- background readings ----------------------------------------------------------------------------

bool CameraRuntime::en_mouvement() const {
    // Either source is enough, and both expire after one second. A stop order sent 0.2 s ago does
    // not cancel a reading that reported movement 0.5 s ago.
    const double maintenant = mono();
    if (_dernier_moving.load() && maintenant - _moving_stamp.load() < 1.0) return true;
    std::optional<TraceVitesse> dernier;
    {
        std::lock_guard l(_vitesse_verrou);
        if (!_trace.vide()) dernier = _trace.elements().back();
    }
    if (!dernier) return false;
    return (dernier->pan != 0.0 || dernier->tilt != 0.0) && maintenant - dernier->t < 1.0;
}

void CameraRuntime::refresh_zoom(double max_age) {
    if (!ptz.load() || _zoom_reading.load()) return;
    if (_zoom_a_relire.load()) {
        // Even an invalidated zoom is not reread faster than a multiple of the average reading
        // time, so a slow camera is not asked without pause.
        max_age = std::min(max_age, std::max(POSE_MOUVEMENT_S, POSE_FACTEUR_LECTURE * pose_read_s.load()));
    }
    // Counting failed attempts as well as successes spaces out the retries to a camera that does
    // not answer.
    if (mono() - std::max(_zoom_stamp.load(), _zoom_tentative.load()) < max_age) return;
    _lancer_lecture("zoom-" + std::to_string(id));
}

void CameraRuntime::refresh_position(std::optional<double> max_age) { _relire_pose(max_age, false); }

// An explicit age skips the quiet period around orders. Without one, the pace is chosen here, and
// a pose older than POSE_FAMINE_S is reread even while orders keep coming.
void CameraRuntime::_relire_pose(std::optional<double> max_age, bool au_pas_du_mouvement) {
    if (!ptz.load() || _zoom_reading.load()) return;
    const double maintenant = mono();
    if (!max_age) {
        const bool affame = maintenant - _pose_stamp.load() >= POSE_FAMINE_S;
        if (!affame) {
            // Keep out of the way of a pending order and of the moments after each order.
            if (_vitesse_en_attente.load()) return;
            const double envoi = _envoi_stamp.load();
            if (envoi != 0.0 && maintenant - envoi < POSE_APRES_ORDRE_S) return;
        }
        const double voulu = au_pas_du_mouvement || en_mouvement() ? POSE_MOUVEMENT_S : POSE_ARRET_S;
        max_age = std::max(voulu, POSE_FACTEUR_LECTURE * pose_read_s.load());
    }
    if (maintenant - std::max(_pose_stamp.load(), _zoom_tentative.load()) < *max_age) return;
    _lancer_lecture("pose-" + std::to_string(id));
}

void CameraRuntime::_lancer_lecture(const std::string& nom) {
    {
        std::lock_guard l(_lecture_verrou);
        // The callers tested this flag without the lock; testing again under it lets only one of
        // two simultaneous requests start a reading.
        if (_zoom_reading.load()) return;
        _zoom_reading.store(true);
    }
    try {
        // The body owns a reference, so the runtime outlives a slow reading.
        auto soi = shared_from_this();
        auto corps = [soi] { soi->_read_zoom(); };
        // A supplied launcher must either run the body or throw: the flag is cleared by the end of
        // _read_zoom() or by the catch below, and while it stays set no reading can start.
        if (options_.lancer_lecture) {
            options_.lancer_lecture(nom, corps);
        } else {
            Fil(nom, corps, true);
        }
    } catch (...) {
        // No thread: no reading runs, and the next refresh must be able to try again.
        _zoom_reading.store(false);
        log().warning("Lecture de position impossible sur %s : %s", name, texte_erreur(std::current_exception()));
    }
}

void CameraRuntime::_read_zoom() {
    struct Fin {
        std::atomic<bool>& drapeau;
        ~Fin() { drapeau.store(false); }
    } fin{_zoom_reading};
    try {
        const double debut = mono();
        // Cleared before the camera is asked, so an invalidation that arrives during the reading
        // survives it and triggers another.
        _zoom_a_relire.store(false);
        const auto backend = ptz.load();
        std::optional<ptz::Position> pos;
        if (backend) pos = backend->get_position();
        // Moving average of the reading time, which sets the pace of the refreshes. From 0.2 s, a
        // reading of 0.6 s moves it to 0.32 s. A reading that throws leaves it unchanged.
        pose_read_s.store(pose_read_s.load() + 0.3 * ((mono() - debut) - pose_read_s.load()));
        // Without a zoom value _zoom_stamp does not advance, so this stamp is what keeps
        // refresh_zoom() from asking again at once.
        if (!pos || !pos->zoom) _zoom_tentative.store(mono());
        if (pos) note_position(*pos);
    } catch (...) {
        log().debug("Position illisible sur %s : %s", name, texte_erreur(std::current_exception()));
        _zoom_tentative.store(mono());
    }
}

}  // namespace vistrel::studio
