/*
 * Converts recorded movements and whole camera plans to and from JSON, and compares plans by
 * content. Reading a plan starts with its camera key, which is handed to the zone and movement
 * readers as a fallback and then imposed on what they return. An entry that cannot be read is left
 * out without refusing the plan, whereas a plan without a key is refused whole. Writing stores the
 * fields as they are, and the bounds are applied again on the next read.
 */
#include <cmath>

#include "vistrel/projet/model/enregistrements.hpp"

namespace vistrel::autopilot {

namespace {

// A thumbnail key is the SHA-256 of the stored picture: 64 lower-case hexadecimal digits, or "".
std::string cle_apercu(const Json& v) {
    // The text is not trimmed or lowered: a key with surrounding blanks fails the length test, and
    // one with upper-case digits fails the loop. Either way the result is "", never a repaired
    // key.
    std::string s = _forme_texte(v);
    if (s.size() != 64) return "";
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    }
    return s;
}

// Compares position by position, so the same records in another order are unequal. An identical
// pointer, or null on both sides, counts as equal at once; null against a record is unequal.
template <typename T>
bool memes_records(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
    }
    return true;
}

}  // namespace

// ---- Divertissement --------------------------------------------------------------------------

bool Divertissement::regle() const {
    // True as soon as one axis has a speed above 1e-6 in either direction: a tilt of -0.2 is
    // enough, while 1e-7 on all three counts as no speed.
    for (double v : {v_pan, v_tilt, v_zoom}) {
        if (std::fabs(v) > 1e-6) return true;
    }
    return false;
}

// 13 is the number of members appended below and sizes the reserve, so adjust it when adding one.
// Membres does not look for duplicates, so each key must be written once.
Json Divertissement::to_dict() const {
    return Membres(13)
        ("id", id)
        ("name", name)
        ("camera_key", camera_key)
        ("depart", depart.to_dict())
        ("apercu", apercu)
        ("v_pan", v_pan)
        ("v_tilt", v_tilt)
        ("v_zoom", v_zoom)
        ("duree_s", duree_s)
        ("mesuree", mesuree)
        ("enabled", enabled)
        ("favori", favori)
        ("rang", rang)
        .fin();
}

std::optional<Divertissement> Divertissement::from_dict(const Json& data, std::string_view camera_key) {
    if (!data.is_object()) return std::nullopt;
    // The movement's own key wins here; the argument serves only when it is missing or blank.
    std::string cle = _texte(_membre(data, "camera_key"), 120);
    if (cle.empty()) cle = camera_key;
    // Files written before movements lost their end pose called the start "a".
    auto depart = Pose::from_dict(_membre(data, "depart"));
    // Pose::from_dict gives nothing only for a value that is no mapping, so "a" is consulted when
    // "depart" is absent or of another kind.
    if (!depart) depart = Pose::from_dict(_membre(data, "a"));
    // Replaying a movement from an invented pose would send the camera elsewhere, on air.
    if (cle.empty() || !depart) return std::nullopt;
    Divertissement d;
    d.id = _entier(_membre(data, "id"));
    d.name = _texte(_membre(data, "name"), 60);
    d.camera_key = std::move(cle);
    d.depart = *depart;
    // A malformed thumbnail key costs only the thumbnail: the movement is kept with "".
    d.apercu = cle_apercu(_membre(data, "apercu"));
    d.v_pan = _flottant(_membre(data, "v_pan"), 0.0, -1.0, 1.0);
    d.v_tilt = _flottant(_membre(data, "v_tilt"), 0.0, -1.0, 1.0);
    d.v_zoom = _flottant(_membre(data, "v_zoom"), 0.0, -1.0, 1.0);
    // A missing duration reads as 20.0, while a stored 0 is a readable number and is raised to
    // 0.1.
    d.duree_s = _flottant(_membre(data, "duree_s"), 20.0, 0.1, 86400.0);
    d.mesuree = _booleen(_membre(data, "mesuree"), false);
    d.enabled = _booleen(_membre(data, "enabled"), true);
    d.favori = _booleen(_membre(data, "favori"), false);
    // An unreadable rank becomes 0, which the project's queue treats as never ranked.
    d.rang = _entier(_membre(data, "rang"));
    return d;
}

// ---- PlanCamera ------------------------------------------------------------------------------

Json PlanCamera::to_dict() const {
    // Every pointer in both lists is dereferenced, so a plan must not hold a null zone or
    // movement.
    Json z = Json::array(), d = Json::array();
    for (const auto& zone : zones) z.push_back(zone->to_dict());
    for (const auto& div : divertissements) d.push_back(div->to_dict());
    return Membres(8)
        ("camera_key", camera_key)
        ("nom", nom)
        ("role", role)
        ("rang", rang)
        ("veille", veille ? veille->to_dict() : Json(nullptr))
        ("veille_apercu", veille_apercu)
        ("zones", std::move(z))
        ("divertissements", std::move(d))
        .fin();
}

std::optional<PlanCamera> PlanCamera::from_dict(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    PlanCamera p;
    // Read before the lists because both loops below need it. Without a key the plan is dropped
    // along with its zones and movements.
    p.camera_key = _texte(_membre(data, "camera_key"), 120);
    if (p.camera_key.empty()) return std::nullopt;
    // A zone or movement listed in this plan is judged on this camera's picture and played by
    // its motors: a key of another camera stored with it would pair this plan's pose with that
    // camera's people, so the plan's key replaces it.
    for (const auto& e : _liste(_membre(data, "zones"))) {
        if (auto z = Zone::from_dict(e, p.camera_key)) {
            z->camera_key = p.camera_key;
            p.zones.push_back(std::make_shared<Zone>(std::move(*z)));
        }
    }
    for (const auto& e : _liste(_membre(data, "divertissements"))) {
        if (auto d = Divertissement::from_dict(e, p.camera_key)) {
            d->camera_key = p.camera_key;
            p.divertissements.push_back(std::make_shared<Divertissement>(std::move(*d)));
        }
    }
    p.nom = _texte(_membre(data, "nom"), 60);
    // A plan always gets a non-empty name, since the key was checked above.
    if (p.nom.empty()) p.nom = p.camera_key;
    // A missing or unknown role reads as "fixe", so a camera counts as "ptz" only when the file
    // says so.
    p.role = _choix(_membre(data, "role"), ROLES, "fixe");
    p.rang = _entier(_membre(data, "rang"));
    p.veille = Pose::from_dict(_membre(data, "veille"));
    p.veille_apercu = cle_apercu(_membre(data, "veille_apercu"));
    return p;
}

// The lists hold shared pointers, whose own equality compares addresses; memes_records compares
// the records, so two plans read separately from the same data can be equal.
bool PlanCamera::operator==(const PlanCamera& autre) const {
    return camera_key == autre.camera_key && nom == autre.nom && role == autre.role && rang == autre.rang &&
           veille == autre.veille && veille_apercu == autre.veille_apercu && memes_records(zones, autre.zones) &&
           memes_records(divertissements, autre.divertissements);
}

}  // namespace vistrel::autopilot
