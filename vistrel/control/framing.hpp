#pragma once
// The framing controller of one camera: the followed person's position and head size in one
// analysed image become pan, tilt and zoom speeds. The chain, in this order: aim point (head
// centre), normalised error, dead zone with per-axis hysteresis, PID, speed cap, slew ramp; the
// zoom rate comes from the head size beside it. Time always comes in as a parameter.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "vistrel/commun/json.hpp"
#include "vistrel/control/pid.hpp"
#include "vistrel/vision/cadrage.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::control {

// The followed subject of one pass, in analysed-image pixels (x right, y down).
struct Target {
    // Fallback position of the head centre below the top of the body box, fraction of its height.
    static constexpr double TETE_SOUS_LE_HAUT = vision::TETE_SOUS_LE_HAUT;

    std::int64_t track_id = 0;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double confidence = 1.0;
    // Head box (x1, y1, x2, y2), when the head location found one.
    std::optional<std::array<double, 4>> head;
    bool head_from_face = false;
    // Cap on the head size (fraction of the image height) of a framed group's collective target.
    std::optional<double> group_zoom_limit;

    std::pair<double, double> center() const { return {(x1 + x2) / 2.0, (y1 + y2) / 2.0}; }
    double width() const { return x2 - x1; }
    double height() const { return y2 - y1; }
    // The head box height when it is positive.
    std::optional<double> head_height() const;
    // The head centre: the head box's when there is one, otherwise the body box's middle at
    // `decalage` (TETE_SOUS_LE_HAUT when none) of its height below its top.
    std::pair<double, double> point_de_visee(std::optional<double> decalage = std::nullopt) const;
    std::pair<double, double> head_point() const { return point_de_visee(); }

    bool operator==(const Target&) const = default;
};

// One result of the controller. The default record means: no motion, no error, inside the
// dead zone, no target.
struct ControlOutput {
    double pan = 0.0;    // positive turns right
    double tilt = 0.0;   // positive tilts up
    double zoom = 0.0;   // natural-log units of head size per second; positive zooms in
    double error_x = 0.0;
    double error_y = 0.0;
    bool in_deadzone = true;
    bool has_target = false;

    bool operator==(const ControlOutput&) const = default;
};

// The five PID arguments one `pid` sub-section gives.
struct ArgumentsPid {
    double kp = 1.0;
    double ki = 0.0;
    double kd = 0.0;
    double output_limit = 1.0;
    double integral_limit = 0.3;
};
// Reads kp, ki, kd, output_limit and integral_limit of one sub-mapping (null counts as empty).
// A value that does not convert fails with the conversion's error kind, a non-finite one with
// ErreurValeur, both naming the key under `nom`.
ArgumentsPid _pid_kwargs(const Json& cfg, std::string_view nom = "pid");

// `value` brought toward 0 by `deadzone`, keeping its sign.
double _shift_toward_zero(double value, double deadzone);

// Settings of a controller, read afresh at every use.
struct ReglagesCadreur {
    double target_x = 0.5;
    double target_y = 0.33;
    double deadzone_x = 0.08;
    double deadzone_y = 0.08;
    double max_speed = 0.55;
    double reactivite = 1.0;
    double zoom_reactivite = 1.0;
    double lissage_s = 0.12;
    double lost_coast_ms = 250.0;
    double lost_timeout_ms = 1500.0;
};

// What the controller remembers between updates.
struct EtatCadreur {
    std::optional<double> _last_time;
    std::optional<double> _last_target_time;
    std::optional<std::int64_t> _current_id;
    std::optional<double> _rapport_tete;
    std::optional<double> _decalage_tete;
    std::optional<std::pair<double, double>> _aim_lisse;
    std::optional<double> _taille_tete_lissee;
    std::array<bool, 2> _corrige{false, false};
    double _dernier_zoom = 0.0;
    int _corrige_zoom = 0;
    std::optional<double> _zoom_marge;
};

// One per analysed camera. The analysis thread updates it while the control-room loop disarms
// and retunes it: one mutex serialises every operation, and the rules and curve it reads are
// immutable records replaced whole.
class FramingController {
public:
    static constexpr double DT_MAX = 2.5;
    static constexpr double ZONE_MORTE_RETOUR = 0.4;
    static constexpr double LISSAGE_TAILLE_S = 0.35;
    static constexpr double RATTRAPAGE_S = 1.5;
    static constexpr double TAUX_MAX = 0.8;

    // From the `framing` and `pid` sections; every key optional. Throws (naming the key) for a
    // value that does not convert or is not finite, ErreurType for a section that is no mapping.
    FramingController(const Json& framing_cfg, const Json& pid_cfg);
    FramingController(const FramingController&) = delete;
    FramingController& operator=(const FramingController&) = delete;

    // One analysed image: `frame_size` is (width, height) of the image in which the target's
    // pixels are given, `timestamp` the pass's monotonic seconds.
    ControlOutput update(const std::optional<Target>& target, std::pair<double, double> frame_size,
                         double timestamp);

    // Head size of the target as a fraction of the image height, smoothed in its logarithm;
    // dt ≤ 0 reads without advancing the filter.
    double taille_tete(const Target& target, double height, double dt = 0.0);
    // The wanted vertical place of the aim point for this pass (the depth curve at the smoothed
    // head size; target_y without a curve).
    double _hauteur_visee(const Target& target, double height);
    // The zoom rate of this pass, within ±TAUX_MAX.
    double _taux_zoom(const Target& target, double height, double timestamp, double dt = 0.0);
    // Weight of a new sample in the 0.15 s memories.
    static double _poids_memoire(double dt);

    std::pair<double, double> _lisser(double x, double y, double dt);
    bool _hors_zone(int axe, double erreur, double zone);
    ControlOutput _handle_lost(double timestamp, double dt);
    double _last_pan() const;
    double _last_tilt() const;
    void _on_target_change(std::int64_t new_id);

    // Forgets the subject and stops the command (the end of a loss).
    void reset();
    // Resets what leads to the motors and nothing of what measures the subject.
    void desarmer();
    void desarmer_axes(bool pantilt = false, bool zoom = false);

    // Run-time tuning of the camera. slew_rate sets both ramps; kp, ki, kd set that gain on both
    // PIDs and reset them; max_speed, reactivite, zoom_reactivite, lissage_s, lost_coast_ms and
    // lost_timeout_ms (a camera book may hold them) set that field.
    // The names the tuning carries for other parts (placement, motor ranges) are skipped; any
    // other name is ignored with a warning. True when a field was set. Throws ErreurValeur
    // (or ErreurType) naming the key for a value that is not a finite number.
    bool regler(std::string_view nom, const Json& valeur);
    // The placement that the framing rules give: target_x, target_y, deadzone_x, deadzone_y.
    void placer(const vision::Visee& v);
    // The rules in force, and their depth curve with them.
    void poser_regles(std::shared_ptr<const vision::ReglesCadrage> regles);
    void poser_courbe(std::shared_ptr<const vision::CourbeProfondeur> courbe);

    ReglagesCadreur reglages() const;
    EtatCadreur etat() const;
    std::shared_ptr<const vision::ReglesCadrage> regles() const;
    std::shared_ptr<const vision::CourbeProfondeur> courbe() const;
    PID pid_pan() const;
    PID pid_tilt() const;
    SlewLimiter slew_pan() const;
    SlewLimiter slew_tilt() const;

private:
    // The *_sv members run with the lock already held.
    double taille_tete_sv(const Target& target, double height, double dt);
    double hauteur_visee_sv(const Target& target, double height);
    double taux_zoom_sv(const Target& target, double height, double timestamp, double dt);
    std::pair<double, double> lisser_sv(double x, double y, double dt);
    bool hors_zone_sv(int axe, double erreur, double zone);
    ControlOutput handle_lost_sv(double timestamp, double dt);
    void on_target_change_sv(std::int64_t new_id);
    void reset_sv();
    void desarmer_sv();
    void desarmer_axes_sv(bool pantilt, bool zoom);

    mutable std::mutex m_;
    ReglagesCadreur r_;
    std::shared_ptr<const vision::CourbeProfondeur> courbe_;
    std::shared_ptr<const vision::ReglesCadrage> regles_;
    PID pid_pan_;
    PID pid_tilt_;
    SlewLimiter slew_pan_;
    SlewLimiter slew_tilt_;
    EtatCadreur e_;
};

}  // namespace vistrel::control
