#pragma once
// Field of view of a camera: the measured curve of fields per zoom, and the pure solvers that
// turn the operator's pointings in the calibration assistants into fields, an angle scale and
// the turret's elevation.
//
// Pointing coordinates: u is a signed fraction of the image half-width (−1 left, +1 right), v of
// the half-height (−1 top, +1 bottom). A detail at u is seen at atan(u · tan(F/2)) from the
// optical axis, F being the full field along that axis.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel::ptz {

// Zoom distance under which an added point replaces an existing one.
inline constexpr double MEME_ZOOM = 0.05;
// Smallest slide of the detail between two pointings, in half-width units.
inline constexpr double ECART_MIN = 0.15;
// Smallest change of frame size between two zoom settings.
inline constexpr double RAPPORT_MIN = 1.15;
// Largest disagreement |ln(width ratio / height ratio)| between the two axes of a frame.
inline constexpr double DESACCORD_MAX = 0.12;
// Largest residual accepted for the elevation, in image fractions.
inline constexpr double HORIZON_RESIDU_MAX = 0.02;
// Largest precision accepted for the elevation, in degrees.
inline constexpr double HORIZON_PRECISION_MAX = 8.0;

// Every solver refuses a value that is not a finite number with this sentence: compared with
// NaN every range check passes, and the search would settle on a field nobody measured.
inline constexpr const char* MESURE_NON_FINIE =
    "mesure illisible (valeur non numérique ou infinie) : recommencez les pointages";

// (zoom in [0, 1], full field in degrees)
using PointFov = std::pair<double, double>;
// The caller's estimate of the field at a zoom, in degrees.
using ModeleFov = std::function<double(double)>;

// Measured fields along one image axis, each point tagged with the assistant that measured it
// ("angle": by turning the camera, "zoom": by reframing). An immutable value: `ajouter` and
// `oublier` build a new curve; CourbeFovPartagee swaps it in for the threads that read it.
class CourbeFov {
public:
    // A physically possible field lies strictly between these.
    static constexpr double CHAMP_MIN = 0.05;
    static constexpr double CHAMP_MAX = 179.0;

    CourbeFov() = default;
    // Keeps the points whose field is possible, the zoom bounded to [0, 1], sorted by zoom then
    // field. A curve whose fields do not strictly decrease is refused whole: no points,
    // `rejetee` true. `origines`: an object "zoom" → label; keys that do not read are skipped.
    explicit CourbeFov(std::vector<PointFov> points, const Json& origines = Json());

    const std::vector<PointFov>& points() const { return points_; }
    // Labels keyed by the zoom rounded to three decimals, in thousandths. Entries may outlive
    // their points.
    const std::map<std::int64_t, std::string>& origines() const { return origines_; }
    bool rejetee() const { return rejetee_; }
    // The label of the point at that zoom; empty when it has none.
    std::string origine(double zoom) const;
    // A zoom rounded to three decimals, in thousandths (the key of `origines`).
    static std::int64_t cle_zoom(double zoom);

    // The curve with a point added; any point closer than MEME_ZOOM goes, with its label.
    // `hfov_deg` is taken as given, and `rejetee` is not recomputed.
    [[nodiscard]] CourbeFov ajouter(double zoom, double hfov_deg, std::string_view origine = "") const;
    struct Oubli;
    // The curve without the points of that origin nor the points without one.
    [[nodiscard]] Oubli oublier(std::string_view origine) const;
    // The same labels, no points, `rejetee` true: a curve set aside as a whole.
    [[nodiscard]] CourbeFov rejeter() const;

    // The field at a zoom, or nothing when nothing is measured or the result is impossible.
    // Beyond the measured points the model's shape is scaled through the nearest one; without
    // a model the curve is flat there.
    std::optional<double> hfov(double zoom, const ModeleFov& modele = {}) const;
    // `champ` when CHAMP_MIN < champ < CHAMP_MAX, else nothing.
    static std::optional<double> _possible(double champ);

    // {"points": [[zoom 3 decimals, field 2 decimals], ...], "origines": {"0.250": label, ...}}
    Json to_dict() const;
    // Reads data[cle] and data["origines"]; anything unreadable gives an empty curve.
    static CourbeFov from_dict(const Json& data, std::string_view cle = "points");

    bool operator==(const CourbeFov&) const = default;

private:
    std::vector<PointFov> points_;
    std::map<std::int64_t, std::string> origines_;
    bool rejetee_ = false;
};

struct CourbeFov::Oubli {
    CourbeFov courbe;
    int retires = 0;
};

// One curve of a camera as the threads share it: the motor path reads it while the calibration
// changes it. Every change builds a new curve and swaps it in; a reader keeps the one it took.
class CourbeFovPartagee {
public:
    explicit CourbeFovPartagee(CourbeFov courbe = {});
    CourbeFovPartagee(const CourbeFovPartagee&) = delete;
    CourbeFovPartagee& operator=(const CourbeFovPartagee&) = delete;

    std::shared_ptr<const CourbeFov> lire() const { return courbe_.load(); }
    void remplacer(CourbeFov courbe);
    void ajouter(double zoom, double hfov_deg, std::string_view origine = "");
    // How many points were removed.
    int oublier(std::string_view origine);
    std::optional<double> hfov(double zoom, const ModeleFov& modele = {}) const { return lire()->hfov(zoom, modele); }
    Json to_dict() const { return lire()->to_dict(); }

private:
    PointeurPartage<const CourbeFov> courbe_;
};

// ---------------------------------------------------------------------------------------------
// Solvers. Each refusal is an ErreurValeur whose message is the sentence shown to the operator.

// The full field along one axis from two pointings of one fixed detail, before and after a
// rotation of `delta_deg` (only its magnitude counts).
double hfov_deux_pointages(double u1, double u2, double delta_deg);

struct ChampsMesures {
    std::optional<double> hfov_deg;  // when the horizontal field was solved
    std::optional<double> vfov_deg;  // when the vertical field was solved
    bool operator==(const ChampsMesures&) const = default;
};
// Both fields from one pair of clicks: the horizontal slide depends on the pan only, the
// vertical one on the tilt only. Refuses only when neither axis can be solved.
ChampsMesures mesure_deux_axes(double u1, double v1, double u2, double v2, double dpan_deg, double dtilt_deg);

// The horizontal field at a second zoom setting from one fixed detail framed at both settings
// without turning; widths (and optional heights) in any one unit.
double hfov_par_recadrage(double hfov_depart, double largeur_depart, double largeur_arrivee,
                          std::optional<double> hauteur_depart = std::nullopt,
                          std::optional<double> hauteur_arrivee = std::nullopt);

struct ChampEchelle {
    double champ_deg = 0.0;      // full field along the axis
    double deg_par_unite = 0.0;  // degrees per raw position unit
};
// The field and the angle scale of one axis from three pointings u1 → u2 → u3 of one detail and
// the raw rotations between them (only magnitudes count).
ChampEchelle resoudre_trois_pointages(double u1, double u2, double u3, double dn1, double dn2);

struct Elevation {
    double elevation_deg = 0.0;  // of the optical axis at the first click
    double precision_deg = 0.0;  // what half a percent of click error moves it by
    double residu = 0.0;         // image fractions between the predicted and the clicked point
};
// The absolute elevation of the optical axis from one pan, from the curvature of the path that
// a fixed detail follows on screen.
Elevation elevation_par_panoramique(double u1, double v1, double u2, double v2, double dpan_deg, double demi_h_deg,
                                    double demi_v_deg, double dtilt_deg = 0.0);

}  // namespace vistrel::ptz
