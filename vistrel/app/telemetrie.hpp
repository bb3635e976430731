#pragma once
// One publication of the engine's state: the 30 values computed in a fixed order from what the
// application holds, the six conveniences through the fail-soft guard, one new record handed to
// the hub and never touched again. Runs on the control-room thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vistrel/app/confort.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

// The PTZ driver of the camera being tuned: "null" without one, for a fixed camera, before its
// backend is in operation, or when its settings name none.
std::string _backend_selectionne(const studio::CameraRuntime* runtime);

// What the publication reads of the application. Each value is asked once per publication, in
// the record's computation order; the conveniences come as a lookup (outside the guard) that
// gives the computation (inside it), an empty computation meaning no component.
class SourcesTelemetrie {
public:
    virtual ~SourcesTelemetrie() = default;
    // The programme camera's measured rate; 0.0 without one.
    virtual double fps() = 0;
    // The PTZ driver of the camera being tuned, "null" without motors in operation.
    virtual std::string backend_selectionne() = 0;
    // The motors in operation are a real backend, not the motorless one.
    virtual bool ptz_connected() = 0;
    virtual std::pair<std::int64_t, std::int64_t> frame_size() = 0;
    virtual std::function<Json()> pistes_programme() = 0;
    virtual std::optional<std::int64_t> designee() = 0;
    virtual std::string piste_designee_nom() = 0;
    // The tracks of the tuning monitor's camera: the control room and its camera are read inside.
    virtual Json pistes_detail() = 0;
    virtual std::optional<std::int64_t> detail_camera() = 0;
    virtual Json visee_detail() = 0;
    virtual Json fil_detail() = 0;
    virtual std::string status() = 0;
    virtual std::string status_message() = 0;
    virtual std::function<Json()> ambiance() = 0;
    virtual std::string source_label() = 0;
    // Whether the control room holds at least one camera.
    virtual bool source_active() = 0;
    virtual bool source_pending() = 0;
    virtual bool diffuse_vraiment() = 0;
    virtual std::string loading() = 0;
    virtual bool models_ready() = 0;
    virtual bool moteur_perime() = 0;
    // Read after moteur_perime(): a date refreshed by that check goes out in the same record.
    virtual double ui_date() = 0;
    virtual Json studio_describe() = 0;
    // The Auto pilot's description with the two overlay switches; none without a bridge. A
    // failure goes out as an empty description, said once an episode.
    virtual std::optional<Json> autopilot() = 0;
    virtual Json analyse(const std::optional<control::Target>& target) = 0;
    // The control-room loop's pass number; none before its first pass and once it has ended.
    virtual std::optional<std::int64_t> passe() { return std::nullopt; }
};

// The record for this instant. Anything but a convenience or the Auto pilot's description that
// fails reaches the caller, and nothing is published then.
server::Telemetry construire_telemetrie(SourcesTelemetrie& s, Confort& confort,
                                        const std::optional<control::Target>& target,
                                        const std::optional<control::ControlOutput>& control);

// Builds the record and publishes it on `hub`.
void _publish_state(server::Hub& hub, SourcesTelemetrie& s, Confort& confort,
                    const std::optional<control::Target>& target,
                    const std::optional<control::ControlOutput>& control);

// The names the guard reports the conveniences under.
namespace enrichissements {
inline constexpr const char* PISTES = "pistes du programme";
inline constexpr const char* NOM_DESIGNEE = "nom de la personne désignée";
inline constexpr const char* PISTES_DETAIL = "pistes de la caméra réglée";
inline constexpr const char* VISEE = "visée de la caméra réglée";
inline constexpr const char* FIL = "fil du suivi de la caméra réglée";
inline constexpr const char* AMBIANCE = "ambiance sonore";
// Not a convenience, yet one bad zone must not hold the whole record back: an empty view goes out.
inline constexpr const char* AUTOPILOT = "vue de l'Auto pilot";
}  // namespace enrichissements

}  // namespace vistrel::app
