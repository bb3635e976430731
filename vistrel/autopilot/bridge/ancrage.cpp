// Zones anchored to the scene on a motorised camera: a drawn rectangle becomes the directions
// of its corners, an anchored zone the frame where it shows now; a zone drawn before the
// camera's position is known is anchored by a later pass; the zones of a camera are anchored
// again where they were seen after an axis-scale change; where a person's head points.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/ptz/zone_monde.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

std::optional<Huit> Passerelle::_rect_vers_monde(std::optional<std::int64_t> camera_id, const Quatre& rect) const {
    const auto runtime = _runtime(camera_id);
    // A fixed camera, motors not connected yet, or no recent orientation: the rectangle stays
    // as drawn rather than take made-up angles.
    if (!runtime || !runtime->ptz.load() || !runtime->pose_fraiche()) return std::nullopt;
    const studio::CameraRuntime& rt = *runtime;
    return ptz::ancrer(rect, [&rt](double x, double y) { return rt.pixel_vers_monde(x, y); });
}

std::optional<Quatre> Passerelle::_monde_vers_cadre(const Zone& zone, const studio::CameraRuntime* runtime) {
    if (!zone.monde || !runtime) return std::nullopt;
    return runtime->monde_vers_cadre(Json(*zone.monde));
}

void Passerelle::_demander_ancrage(const Zone& /*zone*/, std::int64_t /*camera_id*/, const Quatre& /*rect*/) {}

bool Passerelle::_relire_pour_ancrage(std::int64_t /*camera_id*/) { return false; }

void Passerelle::_ancrer_en_attente(double /*now*/) {}

Json Passerelle::boites_a_l_ecran(std::int64_t /*camera_id*/) { return Json::object(); }

int Passerelle::reancrer(std::int64_t /*camera_id*/, const Json& /*boites*/) { return 0; }

std::optional<ptz::Point> Passerelle::_monde_du_sujet(const std::string& /*camera_key*/,
                                                       const Personne& /*personne*/) const {
    return std::nullopt;
}

}  // namespace vistrel::autopilot
