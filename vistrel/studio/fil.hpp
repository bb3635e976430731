#pragma once
// The tracking-chain check of one camera: six status dots in chain order (Vu, Écart, Autorisé,
// Consigne, Envoyé, Caméra) and the sentence that names the first failing link. fil_du_suivi is
// pure; observer reads a camera, possibly a partial one, without waiting for any exchange.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::studio {

class CameraRuntime;

inline constexpr double CIBLE_PERDUE_S = 1.0;
inline constexpr double ORDRE_VIEUX_S = 1.5;
inline constexpr double POSE_VIEILLE_S = 3.0;
inline constexpr double CONSIGNE_NULLE = 0.02;
inline constexpr double DEPLACEMENT_NUL = 0.003;
inline constexpr std::array<const char*, 4> ETATS = {"ok", "attention", "panne", "muet"};

// One dot: `etat` one of ETATS.
struct Pastille {
    std::string nom;
    std::string etat;
    std::string texte;
    // {"nom", "etat", "texte"}.
    Json to_dict() const;
    bool operator==(const Pastille&) const = default;
};

// What is known of one camera's chain at `now` (monotonic seconds); an absent fact is not
// available, never zero.
struct Observation {
    double now = 0.0;
    bool a_moteurs = false;
    std::optional<std::int64_t> piste;
    bool cible_vue = false;
    std::optional<double> analyse_age_s;
    bool tete_vue = false;
    double infer_fps = 0.0;
    std::optional<double> ecart_x;
    std::optional<double> ecart_y;
    std::optional<bool> dans_tolerance;
    bool autorise = false;
    std::string refus;
    std::optional<std::array<double, 3>> consigne;
    std::optional<double> plafond;
    std::optional<std::array<double, 3>> envoye;
    std::optional<double> envoye_age_s;
    std::int64_t echecs_suite = 0;
    std::optional<std::string> erreur;
    std::optional<std::array<double, 2>> pose;
    std::optional<double> pose_age_s;
    std::optional<std::array<double, 2>> deplacement;
    bool operator==(const Observation&) const = default;
};

// The sentence of each link that can turn red, "{texte}" standing for the dot's text.
extern const std::vector<std::pair<std::string, std::string>> _EXPLICATIONS;

// A signed number with two decimals and a decimal comma ("+0,10", "-0,00").
std::string _f(double v);
// No component of at least CONSIGNE_NULLE in absolute value (absent or empty: null).
bool _nulle(const std::optional<std::vector<double>>& v);
std::string _phrase(const std::vector<Pastille>& pastilles);
// The six dots and the sentence.
std::pair<std::vector<Pastille>, std::string> fil_du_suivi(const Observation& o);

// ---- a camera as the observation reads it: each item absent when the camera lacks it

struct CibleVue {
    std::optional<std::int64_t> track_id;
    bool tete = false;
};
// Every field is required when the output is there: a missing one makes observer fail.
struct ControleVu {
    std::optional<double> error_x, error_y;
    std::optional<bool> in_deadzone;
    std::optional<double> pan, tilt, zoom;
};
struct VueSuivi {
    std::optional<std::optional<std::int64_t>> suivi;  // the follow authority and its track
    std::optional<CibleVue> last_target;
    std::optional<ControleVu> last_control;
    // The connected backend and its lost orders in a row.
    std::optional<std::optional<std::int64_t>> ptz;
    std::optional<double> last_inference;
    std::optional<double> infer_fps;
    std::optional<bool> calibrating;
    std::optional<bool> remote_authority;
    std::function<bool(double now)> placement_termine;  // may have effects; may throw
    std::optional<std::array<std::optional<double>, 3>> derniere_envoyee;
    std::optional<double> envoi_stamp;
    std::optional<std::int64_t> echecs_suite_locaux;
    std::optional<std::string> ptz_erreur;
    std::optional<double> pan_level, tilt_level;
    std::optional<double> pose_stamp;
    std::vector<std::array<double, 3>> pose_histo;  // (time, pan, tilt), oldest first
    // Since when the pan-tilt orders sent have been moving orders; none while the last one is a
    // stop or nothing was sent.
    std::optional<double> mouvement_depuis;
    std::function<double()> plafond_pan_tilt;       // a failure gives no ceiling
};

// Each item of a camera runtime read whole: the atomics as they stand, the history in one copy,
// the last order under the speed path's lock (held only around its bookkeeping).
VueSuivi vue_suivi(CameraRuntime& runtime);

// `now`: monotonic seconds; `now_perf`: the same instant on the performance counter, the clock of
// the analysis stamps (none: `now`). A non-finite number reads as absent.
Observation observer(const VueSuivi& vue, double now, std::optional<double> now_perf = std::nullopt);
Observation observer(CameraRuntime& runtime, double now, std::optional<double> now_perf = std::nullopt);

}  // namespace vistrel::studio
