#pragma once
// The diversion rights of the shot on air: what the zone on air lets play, and the rule of the
// same person's own zone on that camera; the strictest wins. Pure: no clock, no state.
#include <memory>
#include <utility>
#include <vector>

#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot {

class TableCibles;
struct EtatCamera;

// (any diversion at all, camera movements only, videos only), replaced whole.
struct Restrictions {
    bool autorise = true;
    bool direct_seul = false;
    bool videos_seul = false;

    bool operator==(const Restrictions&) const = default;
};

// The zones that rule the shot of the camera on air (`camera`: its state, none when nothing is
// on air): the zone it frames, even disabled, then the enabled zones on that camera where the
// same locked subject is inscribed.
std::vector<std::shared_ptr<Zone>> _concernees(const Projet& projet, const TableCibles& table,
                                               const EtatCamera* camera);
Restrictions restrictions(const Projet& projet, const TableCibles& table, const EtatCamera* camera);
// The older reading: (allowed, camera movements only).
std::pair<bool, bool> autorisations(const Projet& projet, const TableCibles& table, const EtatCamera* camera);

}  // namespace vistrel::autopilot
