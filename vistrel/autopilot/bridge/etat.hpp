#pragma once
// État de la passerelle et conversions des poses, sans accès caméra: the bridge's own memory of
// each camera, the key projects name cameras by, the bridge's clock, and four pure rules
// (a bounded crop, a fixed camera's crop for a pose, where a movement is, a zone's blocking
// problem). No thread, no lock, no file.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::autopilot {

inline constexpr std::string_view PREFIXE = "cam:";
// Smallest side of a digital crop, as a fraction of the source image.
inline constexpr double CADRE_MIN = 0.12;
// Magnification at full zoom: the field at zoom z is 1 / 20^z of the widest.
inline constexpr double RAPPORT_ZOOM = 20.0;
// How much a box is enlarged before it bounds a fixed camera's follow crop.
inline constexpr double MARGE_CADRE = 1.3;

// "cam:" and the camera-book id (a real truncated toward zero); the conversion's error for a
// value that is not a number.
std::string cle_camera(const Json& camera_id);
// The id behind a key: the exact, case-sensitive prefix, then a whole decimal number (blanks
// around, one sign, single underscores between digits); none otherwise.
std::optional<std::int64_t> id_camera(const Json& cle);

// The seconds of the bridge's clock: the monotonic one, never the wall time.
inline double _maintenant(const Horloge& horloge) { return horloge.monotone().secondes(); }

// A pose request and what was observed of it, for this run only.
struct _Approche {
    Pose cible;
    std::optional<bool> envoi;
    std::optional<double> debut;
    std::optional<double> verifie_a;
    bool lecture_en_cours = false;
    std::optional<Pose> derniere_pose;
    bool confirmee = false;
    std::string echec;
    int reprises = 0;
    int generation = 0;

    bool operator==(const _Approche&) const = default;
};

// What the Auto pilot has done to one camera, kept by camera-book id across reopenings.
struct _EtatCam {
    std::string etat = "veille";
    std::string vise = "veille";
    double depuis = 0.0;
    std::optional<std::int64_t> zone_id;
    double cadre_a = 0.0;
    std::optional<Quatre> cadre;
    std::optional<std::int64_t> divert_id;
    double divert_debut = 0.0;
    // Compared by identity: a late answer of a replaced approach changes nothing.
    std::shared_ptr<_Approche> approche;
    std::optional<std::array<double, 3>> pose_visee;
    int divert_segment = -1;
    double corrige_a = 0.0;
    std::optional<std::array<double, 3>> derniere_consigne;
    // Raised at each new order: a late result of an older one is dropped.
    int generation = 0;

    bool operator==(const _EtatCam&) const = default;
};

// A movement tried by hand: "aller" to its start, "trajet" at its speeds, "retour".
struct _Essai {
    std::int64_t camera_id = 0;
    std::int64_t divert_id = 0;
    double debut = 0.0;
    double fin = 0.0;  // infinite for a free trial
    std::string phase = "aller";
    std::string requete;
    bool libre = false;
    bool direct = false;
    std::optional<std::int64_t> retour_pgm;
    bool rendu = false;
    double montrer_a = 0.0;
    double sortir_a = 0.0;
    bool diffuse = false;
    bool arret_demande = false;
    bool retour_indisponible_dit = false;
    std::optional<Pose> retour_pose;

    bool operator==(const _Essai&) const = default;
};

// The last observation of one camera: people in fractions of the SOURCE image.
struct _Vue {
    std::vector<Personne> personnes;
};

// A movement's three speed set-points, sent as they are, and whether it has run its time.
struct _Vitesses {
    double pan = 0.0;
    double tilt = 0.0;
    double zoom = 0.0;
    bool finie = false;

    // Exactly zero on all three axes (-0.0 included).
    bool immobile() const { return pan == 0.0 && tilt == 0.0 && zoom == 0.0; }
    bool operator==(const _Vitesses&) const = default;
};

// A square crop (x, y, side, side) centred on `centre`, its side the larger of the wished width
// and height within [0.12, 1], pushed back inside the image, rounded to 4 decimals. A wished
// size that is not a number counts as 1; a text that reads as a number is read.
Quatre _borner(std::pair<double, double> centre, const Json& largeur, const Json& hauteur);
// A fixed camera's crop for a pose: the field 1 / 20^zoom around (pan, tilt); the whole image
// from a field of 0.999 up.
std::optional<Quatre> _cadre_de_pose(const std::optional<Pose>& pose);
// Where a movement is `ecoule` seconds after its start, one way, stopping at its end.
Pose _pose_divertissement(const Divertissement& divert, double ecoule,
                          std::optional<double> duree_s = std::nullopt);
// The most blocking problem of a zone on its camera (none: not open), as the code the
// interface shows: "sans_plan", "sans_taille", "plan_non_atteint", "sans_photo", "sans_cadre",
// "hors_champ", "champ_non_mesure", "angle_non_mesure"; none when nothing blocks it.
std::optional<std::string> _probleme(const Zone& zone, const studio::CameraRuntime* runtime);

}  // namespace vistrel::autopilot
