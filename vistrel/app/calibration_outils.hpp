#pragma once
// What the calibration actions' files share: refusals, door members, and the blocks of a
// camera's entry read and replaced.
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::app::outils {

inline Json refus(const std::string& raison) { return Json{{"ok", false}, {"raison", raison}}; }

// A request member as text: missing, null, false, 0 or empty give the empty text.
inline std::string texte_membre(const Json& payload, const char* cle) {
    const Json* v = membre(payload, cle);
    if (!v || !vrai(*v)) return "";
    return v->is_string() ? v->get<std::string>() : texte_de(*v);
}

// A block of the camera entry as a mapping: empty when absent or of another kind.
inline Json bloc(const studio::CameraRuntime& rt, const char* nom) {
    const auto c = rt.camera.load();
    const Json* b = c ? membre(*c, nom) : nullptr;
    return b && b->is_object() ? *b : Json::object();
}

// The entry with that member set (or removed), replaced whole under the runtime's entry lock.
inline void poser_entree(studio::CameraRuntime& rt, const char* nom, const std::optional<Json>& valeur) {
    rt.modifier_camera([&](Json& e) {
        if (valeur) e[nom] = *valeur;
        else e.erase(nom);
    });
}

}  // namespace vistrel::app::outils
