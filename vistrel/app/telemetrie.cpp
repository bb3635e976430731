/*
 * Turns the application's current state into one telemetry record and hands it to the hub. Values
 * are pulled one after another through the SourcesTelemetrie interface, so this code holds no
 * state of its own. Optional details go through the Confort guard with a fallback value, while the
 * other reads are made directly and let their exceptions out. The motor driver's name is worked
 * out separately from a camera runtime.
 */
#include "vistrel/app/telemetrie.hpp"

#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::app {

namespace e = enrichissements;

// The tests run from the runtime to its settings to its live backend, and the name is read from
// the settings only at the end. Settings that name a backend therefore still give "null" until the
// runtime has loaded one.
std::string _backend_selectionne(const studio::CameraRuntime* runtime) {
    if (!runtime) return "null";
    const Json& cfg = runtime->ptz_cfg;
    if (!vrai(cfg)) return "null";  // a fixed camera
    if (!runtime->ptz.load()) return "null";  // no backend in operation yet
    const Json* backend = membre(cfg, "backend");
    return backend ? texte_de(*backend) : std::string("null");
}

server::Telemetry construire_telemetrie(SourcesTelemetrie& s, Confort& confort,
                                        const std::optional<control::Target>& target,
                                        const std::optional<control::ControlOutput>& control) {
    // Without a control output the default-constructed one supplies in_deadzone and has_target, so
    // both fields are filled on each pass.
    const control::ControlOutput sortie = control.value_or(control::ControlOutput{});
    server::Telemetry t;
    t.fps = arrondi(s.fps(), 1);
    t.in_deadzone = sortie.in_deadzone;
    t.has_target = sortie.has_target;
    // No target leaves the id empty rather than giving a number that could pass for a track.
    t.target_id = target ? std::optional<std::int64_t>(target->track_id) : std::nullopt;
    t.ptz_backend = s.backend_selectionne();
    t.ptz_connected = s.ptz_connected();
    const auto [largeur, hauteur] = s.frame_size();
    t.frame_width = largeur;
    t.frame_height = hauteur;
    {
        auto pistes = s.pistes_programme();  // the control room is looked up outside the guard
        // An empty function means there is nothing to compute, so the guard is not called and an
        // empty list goes out.
        t.tracks = pistes ? confort(e::PISTES, pistes, Json::array()) : Json::array();
    }
    t.designee = s.designee();
    t.designee_nom = confort(e::NOM_DESIGNEE, [&] { return s.piste_designee_nom(); }, std::string());
    t.tracks_detail = confort(e::PISTES_DETAIL, [&] { return s.pistes_detail(); }, Json::array());
    t.detail_camera = s.detail_camera();
    t.visee_detail = confort(e::VISEE, [&] { return s.visee_detail(); }, Json(nullptr));
    t.fil_detail = confort(e::FIL, [&] { return s.fil_detail(); }, Json(nullptr));
    t.status = s.status();
    t.status_message = s.status_message();
    {
        auto ambiance = s.ambiance();
        t.ambiance = ambiance ? confort(e::AMBIANCE, ambiance, Json::object()) : Json::object();
    }
    t.source_label = s.source_label();
    t.source_active = s.source_active();
    t.source_pending = s.source_pending();
    t.streaming = s.diffuse_vraiment();
    t.loading = s.loading();
    t.models_ready = s.models_ready();
    t.moteur_perime = s.moteur_perime();
    t.ui_date = s.ui_date();
    t.studio = s.studio_describe();
    // No bridge and a failed read both end as an empty object, so a reader of the record cannot
    // tell them apart.
    t.autopilot = confort(e::AUTOPILOT, [&] { return s.autopilot().value_or(Json::object()); }, Json::object());
    t.analyse = s.analyse(target);
    t.passe = s.passe();
    return t;
}

void _publish_state(server::Hub& hub, SourcesTelemetrie& s, Confort& confort,
                    const std::optional<control::Target>& target,
                    const std::optional<control::ControlOutput>& control) {
    // The record is complete before publish_telemetry is called: if building it throws, the hub
    // receives nothing. It is shared as const, so its holders can read it but not alter it through
    // that pointer.
    hub.publish_telemetry(std::make_shared<const server::Telemetry>(construire_telemetrie(s, confort, target, control)));
}

}  // namespace vistrel::app
