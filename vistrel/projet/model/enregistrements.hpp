#pragma once
// The records of an Auto pilot project below the project itself: an absolute pose, a zone, a
// camera movement, a camera plan and the director's settings, each with its mapping form and a
// reader that never fails (it gives a record, or nothing for an unusable entry).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/projet/model/lecteurs.hpp"

namespace vistrel::autopilot {

// One absolute orientation in the normalised space: pan and tilt in [-1, 1], zoom in [0, 1].
// Built values are kept as given; only from_dict bounds them.
struct Pose {
    double pan = 0.0;
    double tilt = 0.0;
    double zoom = 0.0;

    // {"pan", "tilt", "zoom"}, each rounded to 4 decimals.
    Json to_dict() const;
    // Nothing for anything but a mapping; a mapping (even empty) always gives a pose.
    static std::optional<Pose> from_dict(const Json& data);

    bool operator==(const Pose&) const = default;
};

// One trigger of the Auto pilot: a place or a person that deserves a shot. Its id is unique in
// the whole project, its rank a place in the one priority list of all cameras.
struct Zone {
    std::int64_t id = 0;
    std::string name;
    std::string kind = "anonyme";
    std::string camera_key;
    bool enabled = true;
    std::int64_t rang = 0;
    std::optional<Quatre> rect;
    std::optional<Huit> monde;
    std::optional<std::string> identite;
    std::vector<std::string> photos;
    std::string divert_choix = "tous";
    std::int64_t max_personnes = 1;
    // "suivi" follows the subject; "plan" frames the stored shot under the two locks below.
    std::string action_zone = "suivi";
    std::optional<Pose> plan_pose;
    std::optional<Quatre> plan_crop;
    bool verrou_zoom = true;
    bool verrou_pt = true;
    // Only people whose head height lies within the margins count for the zone.
    bool taille_filtre = false;
    double taille_reference = 0.1;
    double taille_tolerance = 25.0;
    std::optional<double> taille_marge_moins;
    std::optional<double> taille_marge_plus;
    std::optional<double> taille_echelle_ref;

    double marge_moins() const { return taille_marge_moins.value_or(taille_tolerance); }
    double marge_plus() const { return taille_marge_plus.value_or(taille_tolerance); }
    // (pan and tilt locked, zoom locked): only a zone that frames its shot locks anything.
    std::pair<bool, bool> axes_verrouilles() const {
        if (action_zone != "plan") return {false, false};
        return {verrou_pt, verrou_zoom};
    }
    // A locked zone is ready once it has its reference shot (pose or crop).
    bool plan_pret() const;
    bool divert_autorise() const { return divert_choix != "aucun"; }
    void divert_autorise(bool oui);
    bool divert_direct_seul() const { return divert_choix == "direct"; }
    void divert_direct_seul(bool oui);
    bool divert_videos_seul() const { return divert_choix == "videos"; }
    // The zone knows where to look: an identity for a recognition zone, a frame for the others.
    bool dessinee() const;

    // The 23 members in field order.
    Json to_dict() const;
    // Nothing for a non-mapping, for no camera key (the zone's own, else `camera_key`) and for
    // an unknown kind.
    static std::optional<Zone> from_dict(const Json& data, std::string_view camera_key = "");

    bool operator==(const Zone&) const = default;
};

// One camera movement shown on air: a start pose, three speed set-points and a measured
// duration, played one way.
struct Divertissement {
    std::int64_t id = 0;
    std::string name;
    std::string camera_key;
    Pose depart;
    double v_pan = 0.0;
    double v_tilt = 0.0;
    double v_zoom = 0.0;
    double duree_s = 20.0;
    bool mesuree = false;
    bool enabled = true;
    bool favori = false;
    // Place in the project's movement queue; 0: never placed.
    std::int64_t rang = 0;
    // Thumbnail key of the start frame: "" or 64 lower-case hexadecimal digits.
    std::string apercu;

    // At least one speed above 1e-6 in magnitude.
    bool regle() const;
    // The one rule of what may go on air: switched on, with speeds, with a measured duration.
    bool jouable() const { return enabled && regle() && mesuree; }

    Json to_dict() const;
    // Nothing for a non-mapping, without a camera key or without a start pose ("depart", else
    // the older "a").
    static std::optional<Divertissement> from_dict(const Json& data, std::string_view camera_key = "");

    bool operator==(const Divertissement&) const = default;
};

// What one camera does under the Auto pilot: its rest pose, the zones drawn in it, its
// movements. It owns its zones and movements; copying a plan shares them.
struct PlanCamera {
    std::string camera_key;
    std::string nom;
    std::string role = "fixe";
    std::int64_t rang = 0;
    // Absent until captured: never the centre pose in its place.
    std::optional<Pose> veille;
    std::vector<std::shared_ptr<Zone>> zones;
    std::vector<std::shared_ptr<Divertissement>> divertissements;
    std::string veille_apercu;

    Json to_dict() const;
    // Nothing for a non-mapping or without a camera key. Zones and movements read inside the
    // plan carry the plan's key, whatever key they were stored with.
    static std::optional<PlanCamera> from_dict(const Json& data);

    // Compares the records, not the pointers.
    bool operator==(const PlanCamera& autre) const;
};

// The director's global rules. Always complete and bounded, whatever it is read from.
struct Reglages {
    double plan_minimum_s = 5.0;
    double plan_maximum_s = 60.0;
    double avance_divert_s = 3.0;
    bool verrou_antenne = true;
    bool couverture = true;
    bool sentinelle = false;
    std::string choix_divertissement = "aleatoire";
    std::vector<std::string> repli{NIVEAUX_REPLI.begin(), NIVEAUX_REPLI.end()};
    bool suiveur = true;
    bool dynamic_zoom = false;
    double entree_s = 2.0;
    double sortie_s = 4.0;
    double marge_entree_s = 1.0;
    double marge_sortie_s = 1.0;

    Json to_dict() const;
    static Reglages from_dict(const Json& data);

    bool operator==(const Reglages&) const = default;
};

// The fallback chain re-read: the known levels in their first order, the missing ones after.
std::vector<std::string> _repli(const Json& valeur);

}  // namespace vistrel::autopilot
