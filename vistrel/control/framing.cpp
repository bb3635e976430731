#include "vistrel/control/framing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::control {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.control.framing"); }

double plafonner(double v, double limite) { return std::max(-limite, std::min(limite, v)); }

// A finite number, or the conversion's error kind with `quoi` in front of its message: a NaN
// gain or speed would otherwise reach the motors as NaN commands.
double finie(const Json& valeur, const std::string& quoi) {
    try {
        return finite_float(valeur);
    } catch (const ErreurType& e) {
        throw ErreurType(quoi + " : " + e.what());
    } catch (const ErreurValeur& e) {
        throw ErreurValeur(quoi + " : " + e.what());
    }
}

const Json& section(const Json& cfg, std::string_view nom) {
    static const Json vide = Json::object();
    if (cfg.is_null()) return vide;
    if (!cfg.is_object()) {
        throw ErreurType("Configuration " + std::string(nom) + " : un dictionnaire est attendu (" + nom_genre(cfg) +
                         ")");
    }
    return cfg;
}

double lire(const Json& cfg, std::string_view nom, const char* cle, double defaut) {
    const Json* v = membre(cfg, cle);
    if (v == nullptr) return defaut;
    return finie(*v, "Configuration " + std::string(nom) + "." + cle);
}

// Tuning keys that belong to the placement or to the motor path, not to this controller.
constexpr std::array<std::string_view, 11> CLES_AILLEURS = {
    "zoom_adaptatif", "pan_range_deg", "tilt_range_deg", "pan_min_deg", "pan_max_deg", "tilt_min_deg",
    "tilt_max_deg",   "target_x",      "target_y",       "deadzone_x",  "deadzone_y",
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Target

std::optional<double> Target::head_height() const {
    if (!head) return std::nullopt;
    const double h = (*head)[3] - (*head)[1];
    if (h > 0.0) return h;
    return std::nullopt;
}

std::pair<double, double> Target::point_de_visee(std::optional<double> decalage) const {
    if (head) {
        const auto& [hx1, hy1, hx2, hy2] = *head;
        return {(hx1 + hx2) / 2.0, (hy1 + hy2) / 2.0};
    }
    const double part = decalage.value_or(TETE_SOUS_LE_HAUT);
    return {(x1 + x2) / 2.0, y1 + part * height()};
}

// ---------------------------------------------------------------------------------------------
// Construction

ArgumentsPid _pid_kwargs(const Json& cfg, std::string_view nom) {
    const Json& c = section(cfg, nom);
    ArgumentsPid a;
    a.kp = lire(c, nom, "kp", 1.0);
    a.ki = lire(c, nom, "ki", 0.0);
    a.kd = lire(c, nom, "kd", 0.0);
    a.output_limit = lire(c, nom, "output_limit", 1.0);
    a.integral_limit = lire(c, nom, "integral_limit", 0.3);
    return a;
}

double _shift_toward_zero(double value, double deadzone) {
    if (value > 0.0) return std::max(0.0, value - deadzone);
    return std::min(0.0, value + deadzone);
}

namespace {

PID construire_pid(const Json& pid_cfg, const char* axe) {
    const Json* sous = membre(pid_cfg, axe);
    const ArgumentsPid a = _pid_kwargs(sous ? *sous : Json(), std::string("pid.") + axe);
    return PID(a.kp, a.ki, a.kd, a.output_limit, a.integral_limit);
}

}  // namespace

FramingController::FramingController(const Json& framing_cfg, const Json& pid_cfg) {
    const Json& f = section(framing_cfg, "framing");
    const Json& p = section(pid_cfg, "pid");
    r_.target_x = lire(f, "framing", "target_x", 0.5);
    r_.target_y = lire(f, "framing", "target_y", 0.33);
    r_.deadzone_x = lire(f, "framing", "deadzone_x", 0.08);
    r_.deadzone_y = lire(f, "framing", "deadzone_y", 0.08);
    r_.max_speed = lire(f, "framing", "max_speed", 0.55);
    r_.reactivite = lire(f, "framing", "reactivite", 1.0);
    r_.zoom_reactivite = lire(f, "framing", "zoom_reactivite", 1.0);
    r_.lissage_s = lire(f, "framing", "lissage_s", 0.12);
    r_.lost_coast_ms = lire(f, "framing", "lost_coast_ms", 250.0);
    r_.lost_timeout_ms = lire(f, "framing", "lost_timeout_ms", 1500.0);
    pid_pan_ = construire_pid(p, "pan");
    pid_tilt_ = construire_pid(p, "tilt");
    const double slew = lire(f, "framing", "slew_rate", 2.5);
    slew_pan_ = SlewLimiter(slew);
    slew_tilt_ = SlewLimiter(slew);
}

// ---------------------------------------------------------------------------------------------
// Update

ControlOutput FramingController::update(const std::optional<Target>& target, std::pair<double, double> frame_size,
                                        double timestamp) {
    std::lock_guard verrou(m_);
    const auto [width, height] = frame_size;
    const double dt = e_._last_time ? timestamp - *e_._last_time : 0.0;
    e_._last_time = timestamp;
    // An image of no size (a runtime that has not seen one yet) gives no error to regulate.
    if (!(width > 0.0) || !(height > 0.0)) {
        desarmer_sv();
        return {};
    }
    if (!(dt > 0.0 && dt <= DT_MAX)) {
        desarmer_sv();
        return {};
    }
    if (!target) return handle_lost_sv(timestamp, dt);
    const Target& t = *target;
    if (!e_._current_id || t.track_id != *e_._current_id) on_target_change_sv(t.track_id);
    e_._last_target_time = timestamp;

    // The one advance of the head-size filter in a pass; later reads use dt = 0.
    taille_tete_sv(t, height, dt);

    auto [aim_x, aim_y] = t.point_de_visee(e_._decalage_tete);
    if (t.head && t.height() > 0.0) {
        // Where this subject's head sits in its body box, for the images where the head drops out.
        const double d = (aim_y - t.y1) / t.height();
        e_._decalage_tete = e_._decalage_tete ? *e_._decalage_tete + (d - *e_._decalage_tete) * _poids_memoire(dt) : d;
    }
    std::tie(aim_x, aim_y) = lisser_sv(aim_x, aim_y, dt);

    const double error_x = (aim_x / width - r_.target_x) * 2.0;
    const double error_y = (aim_y / height - hauteur_visee_sv(t, height)) * 2.0;

    const double zoom = taux_zoom_sv(t, height, timestamp, 0.0);
    e_._dernier_zoom = zoom;

    const bool in_dead_x = !hors_zone_sv(0, error_x, r_.deadzone_x * 2.0);
    const bool in_dead_y = !hors_zone_sv(1, error_y, r_.deadzone_y * 2.0);
    if (in_dead_x && in_dead_y) {
        const double pan = slew_pan_.update(0.0, dt);
        const double tilt = slew_tilt_.update(0.0, dt);
        pid_pan_.reset();
        pid_tilt_.reset();
        return ControlOutput{pan, tilt, zoom, error_x, error_y, true, true};
    }
    const double eff_x = in_dead_x ? 0.0 : _shift_toward_zero(error_x, r_.deadzone_x * 2.0 * ZONE_MORTE_RETOUR);
    const double eff_y = in_dead_y ? 0.0 : _shift_toward_zero(error_y, r_.deadzone_y * 2.0 * ZONE_MORTE_RETOUR);
    if (in_dead_x) pid_pan_.reset();
    if (in_dead_y) pid_tilt_.reset();
    // Image y grows downward while a positive tilt moves up.
    double pan = pid_pan_.update(eff_x, dt) * r_.reactivite;
    double tilt = -pid_tilt_.update(eff_y, dt) * r_.reactivite;
    pan = plafonner(pan, r_.max_speed);
    tilt = plafonner(tilt, r_.max_speed);
    const double pan_cmd = slew_pan_.update(pan, dt);
    const double tilt_cmd = slew_tilt_.update(tilt, dt);
    return ControlOutput{pan_cmd, tilt_cmd, zoom, error_x, error_y, false, true};
}

std::pair<double, double> FramingController::lisser_sv(double x, double y, double dt) {
    if (r_.lissage_s <= 0.0 || !e_._aim_lisse) {
        e_._aim_lisse = std::pair{x, y};
        return {x, y};
    }
    // A time constant, not a weight: the filter lasts as long at 8 and at 30 images per second.
    const double alpha = 1.0 - std::exp(-std::max(0.0, dt) / r_.lissage_s);
    const auto [px, py] = *e_._aim_lisse;
    e_._aim_lisse = std::pair{px + (x - px) * alpha, py + (y - py) * alpha};
    return *e_._aim_lisse;
}

bool FramingController::hors_zone_sv(int axe, double erreur, double zone) {
    bool& corrige = e_._corrige[axe == 0 ? 0 : 1];
    const double seuil = corrige ? zone * ZONE_MORTE_RETOUR : zone * 1.0;
    corrige = std::abs(erreur) >= seuil;
    return corrige;
}

// ---------------------------------------------------------------------------------------------
// Head size and zoom rate

double FramingController::_poids_memoire(double dt) { return -std::expm1(-std::max(0.0, dt) / 0.15); }

double FramingController::taille_tete_sv(const Target& target, double height, double dt) {
    if (height <= 0.0) return 0.0;
    const std::optional<double> precedente = e_._taille_tete_lissee;
    if (precedente && dt <= 0.0) return *precedente;
    const auto repli = [&] { return (precedente && *precedente != 0.0) ? *precedente : 0.0; };

    const std::optional<double> mesuree = target.head_height();
    double brute;
    if (!mesuree) {
        if (target.height() <= 0.0) return repli();
        // The ratio seen on this very subject, so that a head box that drops out makes no step.
        const double rapport = e_._rapport_tete.value_or(vision::RAPPORT_TETE_CORPS);
        brute = target.height() / height * rapport;
    } else {
        brute = *mesuree / height;
        if (target.height() > 0.0 && dt > 0.0) {
            const double r = *mesuree / target.height();
            e_._rapport_tete = e_._rapport_tete ? *e_._rapport_tete + (r - *e_._rapport_tete) * _poids_memoire(dt) : r;
        }
    }
    if (brute <= 0.0) return repli();

    double lissee = brute;
    if (precedente && LISSAGE_TAILLE_S > 0.0) {
        const double poids = 1.0 - std::exp(-dt / LISSAGE_TAILLE_S);
        lissee = std::exp(std::log(*precedente) + poids * std::log(brute / *precedente));
    }
    if (dt > 0.0) e_._taille_tete_lissee = lissee;
    return lissee;
}

double FramingController::hauteur_visee_sv(const Target& target, double height) {
    if (!courbe_ || height <= 0.0) return r_.target_y;
    return courbe_->hauteur_visee(taille_tete_sv(target, height, 0.0));
}

double FramingController::taux_zoom_sv(const Target& target, double height, double timestamp, double dt) {
    const std::shared_ptr<const vision::ReglesCadrage> regles = regles_;
    if (!regles || height <= 0.0 || !regles->zoom_auto) {
        e_._corrige_zoom = 0;
        return 0.0;
    }
    const auto voulue = [&](double t) {
        const double v = regles->hauteur_tete_visee(t);
        return target.group_zoom_limit ? std::min(v, *target.group_zoom_limit) : v;
    };
    const double voulu = voulue(timestamp);
    const double vu = taille_tete_sv(target, height, dt);
    if (voulu <= 0.0 || vu <= 0.0) {
        e_._corrige_zoom = 0;
        return 0.0;
    }
    // The wanted size is a known function of time: its rate is computed, not estimated.
    const double avant = voulue(timestamp - 0.05);
    const double apres = voulue(timestamp + 0.05);
    const double anticipation = (avant > 0.0 && apres > 0.0) ? std::log(apres / avant) / 0.1 : 0.0;

    const double ecart = std::log(voulu / vu);
    const double marge = std::log1p(regles->zoom_marge);
    if (!e_._zoom_marge || marge != *e_._zoom_marge) {
        e_._corrige_zoom = 0;
        e_._zoom_marge = marge;
    }
    const double retour = marge * ZONE_MORTE_RETOUR;
    const int sens = ecart > 0.0 ? 1 : (ecart < 0.0 ? -1 : 0);
    if (e_._corrige_zoom != 0 && (sens != e_._corrige_zoom || std::abs(ecart) <= retour)) e_._corrige_zoom = 0;
    if (e_._corrige_zoom == 0 && std::abs(ecart) > marge) e_._corrige_zoom = sens;
    // Aims at the edge of the return band, so the catch-up fades out where the correction stops.
    const double utile = e_._corrige_zoom != 0 ? sens * std::max(0.0, std::abs(ecart) - retour) : 0.0;
    const double rattrapage = utile / RATTRAPAGE_S * r_.zoom_reactivite;
    return plafonner(anticipation + rattrapage, TAUX_MAX);
}

// ---------------------------------------------------------------------------------------------
// Loss, target change, reset, disarming

ControlOutput FramingController::handle_lost_sv(double timestamp, double dt) {
    if (!e_._last_target_time) return {};
    const double elapsed_ms = (timestamp - *e_._last_target_time) * 1000.0;
    ControlOutput sortie;
    if (elapsed_ms < r_.lost_coast_ms) {
        // A detector misses isolated images: coast on the last speeds and zoom rate.
        sortie.pan = slew_pan_.update(slew_pan_._value, dt);
        sortie.tilt = slew_tilt_.update(slew_tilt_._value, dt);
        sortie.zoom = e_._dernier_zoom;
        return sortie;
    }
    if (elapsed_ms < r_.lost_timeout_ms) {
        e_._dernier_zoom = 0.0;
        e_._corrige_zoom = 0;
        sortie.pan = slew_pan_.update(0.0, dt);
        sortie.tilt = slew_tilt_.update(0.0, dt);
        return sortie;
    }
    reset_sv();
    return {};
}

void FramingController::on_target_change_sv(std::int64_t new_id) {
    log().info("Cible : %s → %s", e_._current_id ? std::to_string(*e_._current_id) : std::string("None"),
               std::to_string(new_id));
    e_._current_id = new_id;
    pid_pan_.reset();
    pid_tilt_.reset();
    // The new subject is measured afresh; the ramps and the last zoom rate carry on.
    e_._rapport_tete.reset();
    e_._decalage_tete.reset();
    e_._aim_lisse.reset();
    e_._taille_tete_lissee.reset();
    e_._corrige = {false, false};
    e_._corrige_zoom = 0;
}

void FramingController::reset_sv() {
    pid_pan_.reset();
    pid_tilt_.reset();
    slew_pan_.reset();
    slew_tilt_.reset();
    e_._rapport_tete.reset();
    e_._decalage_tete.reset();
    e_._current_id.reset();
    e_._last_target_time.reset();
    e_._aim_lisse.reset();
    e_._taille_tete_lissee.reset();
    e_._corrige = {false, false};
    e_._dernier_zoom = 0.0;
    e_._corrige_zoom = 0;
}

void FramingController::desarmer_sv() {
    desarmer_axes_sv(true, true);
}

void FramingController::desarmer_axes_sv(bool pantilt, bool zoom) {
    if (pantilt) {
        pid_pan_.reset();
        pid_tilt_.reset();
        slew_pan_.reset();
        slew_tilt_.reset();
        e_._corrige = {false, false};
    }
    if (zoom) {
        e_._dernier_zoom = 0.0;
        e_._corrige_zoom = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Locked entry points

double FramingController::taille_tete(const Target& target, double height, double dt) {
    std::lock_guard verrou(m_);
    return taille_tete_sv(target, height, dt);
}

double FramingController::_hauteur_visee(const Target& target, double height) {
    std::lock_guard verrou(m_);
    return hauteur_visee_sv(target, height);
}

double FramingController::_taux_zoom(const Target& target, double height, double timestamp, double dt) {
    std::lock_guard verrou(m_);
    return taux_zoom_sv(target, height, timestamp, dt);
}

std::pair<double, double> FramingController::_lisser(double x, double y, double dt) {
    std::lock_guard verrou(m_);
    return lisser_sv(x, y, dt);
}

bool FramingController::_hors_zone(int axe, double erreur, double zone) {
    std::lock_guard verrou(m_);
    return hors_zone_sv(axe, erreur, zone);
}

ControlOutput FramingController::_handle_lost(double timestamp, double dt) {
    std::lock_guard verrou(m_);
    return handle_lost_sv(timestamp, dt);
}

double FramingController::_last_pan() const {
    std::lock_guard verrou(m_);
    return slew_pan_._value;
}

double FramingController::_last_tilt() const {
    std::lock_guard verrou(m_);
    return slew_tilt_._value;
}

void FramingController::_on_target_change(std::int64_t new_id) {
    std::lock_guard verrou(m_);
    on_target_change_sv(new_id);
}

void FramingController::reset() {
    std::lock_guard verrou(m_);
    reset_sv();
}

void FramingController::desarmer() {
    std::lock_guard verrou(m_);
    desarmer_sv();
}

void FramingController::desarmer_axes(bool pantilt, bool zoom) {
    std::lock_guard verrou(m_);
    desarmer_axes_sv(pantilt, zoom);
}

// ---------------------------------------------------------------------------------------------
// Settings

bool FramingController::regler(std::string_view nom, const Json& valeur) {
    if (std::find(CLES_AILLEURS.begin(), CLES_AILLEURS.end(), nom) != CLES_AILLEURS.end()) return false;
    // Only numbers with a meaning here: a tuning key must never replace a regulator or the curve.
    static constexpr std::array<std::string_view, 10> CONNUES = {
        "slew_rate", "kp", "ki", "kd", "max_speed", "reactivite", "zoom_reactivite", "lissage_s",
        "lost_coast_ms", "lost_timeout_ms",
    };
    if (std::find(CONNUES.begin(), CONNUES.end(), nom) == CONNUES.end()) {
        log().warning("Réglage inconnu ignoré par le cadreur : %s", std::string(nom));
        return false;
    }
    const double v = finie(valeur, "Réglage " + std::string(nom));
    std::lock_guard verrou(m_);
    if (nom == "slew_rate") {
        slew_pan_.max_rate = v;
        slew_tilt_.max_rate = v;
    } else if (nom == "kp" || nom == "ki" || nom == "kd") {
        for (PID* pid : {&pid_pan_, &pid_tilt_}) {
            (nom == "kp" ? pid->kp : nom == "ki" ? pid->ki : pid->kd) = v;
            pid->reset();
        }
    } else if (nom == "max_speed") {
        r_.max_speed = v;
    } else if (nom == "reactivite") {
        r_.reactivite = v;
    } else if (nom == "zoom_reactivite") {
        r_.zoom_reactivite = v;
    } else if (nom == "lost_coast_ms") {
        r_.lost_coast_ms = v;
    } else if (nom == "lost_timeout_ms") {
        r_.lost_timeout_ms = v;
    } else {
        r_.lissage_s = v;
    }
    return true;
}

void FramingController::placer(const vision::Visee& v) {
    std::lock_guard verrou(m_);
    r_.target_x = v.target_x;
    r_.target_y = v.target_y;
    r_.deadzone_x = v.deadzone_x;
    r_.deadzone_y = v.deadzone_y;
}

void FramingController::poser_regles(std::shared_ptr<const vision::ReglesCadrage> regles) {
    std::shared_ptr<const vision::CourbeProfondeur> courbe = regles ? regles->courbe : nullptr;
    std::lock_guard verrou(m_);
    regles_ = std::move(regles);
    courbe_ = std::move(courbe);
}

void FramingController::poser_courbe(std::shared_ptr<const vision::CourbeProfondeur> courbe) {
    std::lock_guard verrou(m_);
    courbe_ = std::move(courbe);
}

ReglagesCadreur FramingController::reglages() const {
    std::lock_guard verrou(m_);
    return r_;
}

EtatCadreur FramingController::etat() const {
    std::lock_guard verrou(m_);
    return e_;
}

std::shared_ptr<const vision::ReglesCadrage> FramingController::regles() const {
    std::lock_guard verrou(m_);
    return regles_;
}

std::shared_ptr<const vision::CourbeProfondeur> FramingController::courbe() const {
    std::lock_guard verrou(m_);
    return courbe_;
}

PID FramingController::pid_pan() const {
    std::lock_guard verrou(m_);
    return pid_pan_;
}

PID FramingController::pid_tilt() const {
    std::lock_guard verrou(m_);
    return pid_tilt_;
}

SlewLimiter FramingController::slew_pan() const {
    std::lock_guard verrou(m_);
    return slew_pan_;
}

SlewLimiter FramingController::slew_tilt() const {
    std::lock_guard verrou(m_);
    return slew_tilt_;
}

}  // namespace vistrel::control
