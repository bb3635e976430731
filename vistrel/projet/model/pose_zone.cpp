/*
 * Converts camera poses and zones to and from JSON, and answers a few questions about a zone's
 * set-up. Reading a zone first settles its camera key and its kind, without which it is dropped;
 * the other fields fall back to a default or stay absent one by one. Optional fields are written
 * as null and read back as absent, so "not set" survives a round trip and stays distinct from
 * zero. The stored reference shot gets a stricter test than other poses before Pose::from_dict may
 * read it.
 */
#include <cmath>

#include "vistrel/projet/model/enregistrements.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::autopilot {

namespace {

template <std::size_t N>
Json liste_ou_null(const std::optional<std::array<double, N>>& v) {
    if (!v) return nullptr;
    Json l = Json::array();
    for (double x : *v) l.push_back(x);
    return l;
}

// Keeps an absent value apart from a real zero: an empty margin is written as null, a margin of 0
// as 0.
template <typename T>
Json ou_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A stored reference shot is used only when whole and inside its bounds: one bad member drops
// it instead of sending the camera to a clamped pose nobody chose.
bool plan_pose_valide(const Json& p) {
    if (!p.is_object()) return false;
    // A missing member, an unreadable one and one out of range all fail alike. The upper bound is
    // 1.0 for the three axes and only the lower one varies: a zoom of -0.1 refuses the whole shot,
    // where Pose::from_dict alone would turn it into 0.0.
    const auto dans = [&](std::string_view cle, double bas) {
        const auto it = p.find(cle);
        if (it == p.end()) return false;
        const auto x = _nombre_fini(*it);
        return x && *x >= bas && *x <= 1.0;
    };
    return dans("pan", -1.0) && dans("tilt", -1.0) && dans("zoom", 0.0);
}

}  // namespace

// ---- Pose ------------------------------------------------------------------------------------

Json Pose::to_dict() const {
    // Rounding happens only on writing, so a pose read back can differ slightly from the one in
    // memory: 0.12344 comes back as 0.1234.
    return Membres(3)
        ("pan", arrondi(pan, _DECIMALES))
        ("tilt", arrondi(tilt, _DECIMALES))
        ("zoom", arrondi(zoom, _DECIMALES))
        .fin();
}

// Only a value that is no mapping gives nothing. Inside a mapping each axis is read alone: an
// unreadable one becomes 0.0 and one out of range is clamped.
std::optional<Pose> Pose::from_dict(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    return Pose{_flottant(_membre(data, "pan"), 0.0, -1.0, 1.0), _flottant(_membre(data, "tilt"), 0.0, -1.0, 1.0),
                _flottant(_membre(data, "zoom"), 0.0, 0.0, 1.0)};
}

// ---- Zone ------------------------------------------------------------------------------------

bool Zone::plan_pret() const {
    // With no axis locked there is no shot to hold, so the zone is ready as it is. One locked axis
    // is enough to require a reference, and either a pose or a crop will do.
    const auto [pt, zoom] = axes_verrouilles();
    if (!pt && !zoom) return true;
    return plan_pose.has_value() || plan_crop.has_value();
}

void Zone::divert_autorise(bool oui) {
    // Allowing diversion changes only "aucun", so a finer choice such as "videos" is not lost.
    if (!oui) divert_choix = "aucun";
    else if (divert_choix == "aucun") divert_choix = "tous";
}

void Zone::divert_direct_seul(bool oui) {
    // Setting it replaces any choice, "aucun" included; clearing it touches only "direct". Call
    // order therefore matters: divert_autorise(false) then divert_direct_seul(true) ends on
    // "direct", the reverse on "aucun".
    if (oui) divert_choix = "direct";
    else if (divert_choix == "direct") divert_choix = "tous";
}

bool Zone::dessinee() const {
    // A recognition zone is defined by whom it looks for, so a frame alone does not complete it;
    // any other kind needs a frame or scene corners.
    if (kind == "reconnaissance") return identite.has_value() && !identite->empty();
    return rect.has_value() || monde.has_value();
}

Json Zone::to_dict() const {
    Json p = Json::array();
    for (const auto& t : photos) p.push_back(t);
    return Membres(23)
        ("id", id)
        ("name", name)
        ("kind", kind)
        ("camera_key", camera_key)
        ("enabled", enabled)
        ("rang", rang)
        ("rect", liste_ou_null(rect))
        ("monde", liste_ou_null(monde))
        ("identite", ou_null(identite))
        ("photos", std::move(p))
        ("divert_choix", divert_choix)
        ("max_personnes", max_personnes)
        ("action_zone", action_zone)
        ("plan_pose", plan_pose ? plan_pose->to_dict() : Json(nullptr))
        ("plan_crop", liste_ou_null(plan_crop))
        ("verrou_zoom", verrou_zoom)
        ("verrou_pt", verrou_pt)
        ("taille_filtre", taille_filtre)
        ("taille_reference", taille_reference)
        ("taille_tolerance", taille_tolerance)
        ("taille_marge_moins", ou_null(taille_marge_moins))
        ("taille_marge_plus", ou_null(taille_marge_plus))
        ("taille_echelle_ref", ou_null(taille_echelle_ref))
        .fin();
}

std::optional<Zone> Zone::from_dict(const Json& data, std::string_view camera_key) {
    if (!data.is_object()) return std::nullopt;
    Zone z;
    z.camera_key = _texte(_membre(data, "camera_key"), 120);
    if (z.camera_key.empty()) z.camera_key = camera_key;
    if (z.camera_key.empty()) return std::nullopt;
    // The empty default marks an unknown kind, so the zone is dropped instead of being given a
    // kind it never had.
    z.kind = _choix(_membre(data, "kind"), GENRES_ZONE, "");
    if (z.kind.empty()) return std::nullopt;
    if (auto i = _texte(_membre(data, "identite"), 60); !i.empty()) z.identite = std::move(i);
    for (const auto& e : _liste(_membre(data, "photos"))) {
        if (e.is_string()) z.photos.push_back(e.get<std::string>());
    }
    // 0.0 stands for "no scale" until the end of the function: a missing, unreadable, zero or
    // negative value all arrive as 0.0 and leave the field absent.
    const double echelle = _flottant(_membre(data, "taille_echelle_ref"), 0.0, 0.0, 100.0);
    z.id = _entier(_membre(data, "id"));
    z.name = _texte(_membre(data, "name"), 60);
    z.enabled = _booleen(_membre(data, "enabled"), true);
    z.rang = _entier(_membre(data, "rang"));
    z.rect = _rect(_membre(data, "rect"));
    z.monde = _monde(_membre(data, "monde"));
    z.divert_choix = _choix_divert(data);
    // Kept within 1 to 16: 0 gives 1, 40 gives 16, and an unreadable value gives 1.
    z.max_personnes = std::max<std::int64_t>(1, std::min<std::int64_t>(16, _entier(_membre(data, "max_personnes"), 1)));
    z.action_zone = _choix(_membre(data, "action_zone"), ACTIONS_ZONE, "suivi");
    // The test must come first: Pose::from_dict would fill or clamp a bad member, and the zone
    // would then hold a shot that was never stored.
    if (const Json& p = _membre(data, "plan_pose"); plan_pose_valide(p)) z.plan_pose = Pose::from_dict(p);
    z.plan_crop = _rect(_membre(data, "plan_crop"));
    z.verrou_zoom = _booleen(_membre(data, "verrou_zoom"), true);
    z.verrou_pt = _booleen(_membre(data, "verrou_pt"), true);
    z.taille_filtre = _booleen(_membre(data, "taille_filtre"), false);
    z.taille_reference = _flottant(_membre(data, "taille_reference"), 0.1, 0.001, 1.0);
    z.taille_tolerance = _flottant(_membre(data, "taille_tolerance"), 25.0, 0.0, 100.0);
    // Null or missing leaves the margin absent, but a value that is present and unreadable becomes
    // 25.0. A stored 120 is lowered to 95.0 here, while the upper margin below accepts up to
    // 400.0.
    if (const Json& m = _membre(data, "taille_marge_moins"); !m.is_null()) z.taille_marge_moins = _flottant(m, 25.0, 0.0, 95.0);
    if (const Json& m = _membre(data, "taille_marge_plus"); !m.is_null()) z.taille_marge_plus = _flottant(m, 25.0, 0.0, 400.0);
    if (echelle != 0.0) z.taille_echelle_ref = echelle;
    return z;
}

}  // namespace vistrel::autopilot
