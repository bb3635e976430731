// The Auto pilot view as the bridge hands it to the telemetry, and the request answers it copies.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/telemetrie.hpp"

namespace vistrel::autopilot {

Json Passerelle::decrire(bool overlay_suivi, bool overlay_zone_morte) {
    return TelemetryViews(*this).decrire(overlay_suivi, overlay_zone_morte);
}

Json Passerelle::_creations_publiees() const {
    Json r = Json::object();
    for (const auto& [id, c] : _creations.entrees())
        r[id] = Json{{"camera_id", c.camera_id}, {"divert_id", c.divert_id ? Json(*c.divert_id) : Json(nullptr)}};
    return r;
}

Json Passerelle::_commandes_publiees() const {
    Json r = Json::object();
    for (const auto& [id, resultat] : _resultats_mouvements.entrees()) r[id] = resultat;
    return r;
}

}  // namespace vistrel::autopilot
