#pragma once
// Vue de l'Auto pilot pour l'interface: what the page learns of the Auto pilot twelve times a
// second, read off the bridge between two of its passes: the zones with their rules, phase,
// countdown and problem, each camera's state, the camera plans with their rest poses and
// movements, the director's settings, the shot on air or why there is none. Ready-made French
// sentences, never codes; a number the engine does not have is null or left out, never made up.
// The director's "À suivre" board comes last, as its last complete pass built it.
// Runs on the control-room thread only: no lock, no wait, no file, no device.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

class Passerelle;

// The reading side of the bridge. It owns nothing: each call reads the bridge it was made over.
class TelemetryViews {
public:
    // Target phase → the step its progress bar shows; "repos" shows none.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> _ETAPE_DE_PHASE{
        {{"occupee", "confirmation"},
         {"confirmee", "antenne"},
         {"attente", "antenne"},
         {"servie", "antenne"},
         {"retenue", "retenue"}}};

    explicit TelemetryViews(Passerelle& pont) : p_(pont) {}

    // The 31 members of the view, the "À suivre" rows last. The two switches only come back as
    // "overlay_suivi" and "overlay_zone_morte". Catches nothing: an error ends the call, with no
    // partial view.
    Json decrire(bool overlay_suivi = false, bool overlay_zone_morte = false);

    // (zones by rank then id, camera id → state word); creates the state of a camera that has
    // none. `maintenant`: the clock of the view.
    std::pair<Json, Json> _zones_publiees(const studio::Runtimes& runtimes, double maintenant);
    // Camera id → {"etat", "vise", "zone_id"}.
    Json _cams_publiees();
    // Camera id → the camera plan with its rest pose, movements and draft points.
    Json _plans_publies();
    Json _reglages_publies() const;
    // Null without a pose; the angles only while the plan's camera is open.
    Json _pose_publiee(const std::optional<Pose>& pose, const PlanCamera& plan) const;
    // The director's shot on air with why none is, and its zone's and camera's names.
    Json _plan_courant(double now) const;
    // {"etape", "restant_s", "duree_s"} of a zone's target (none: no target).
    Json _progression(const Cible* cible, double now) const;

private:
    Passerelle& p_;
};

// The head heights the zone's size filter accepts at the camera's current zoom (none: closed),
// each rounded to 4 decimals; null when they cannot be known.
Json _bornes(const Zone& zone, const studio::CameraRuntime* runtime);

// A movement as the camera-plan view lists it (13 members).
Json _divertissement_publie(const Divertissement& divert);

}  // namespace vistrel::autopilot
