#pragma once
// The operator's calibration work on the camera being tuned: the calibration panel's door (state,
// targeted erasures, optical axis, profiles), the speed calibration in the background, the motor
// position read, the exchange trace, the read-only ONVIF inventory, and the field-of-view
// assistants (pointings, horizon, zoom curve, zoom drive, reframing). The web server calls them
// on its workers (the trace on its own thread); the command table starts the speed calibration
// on the control-room thread.
//
// Each calibration is held twice, in the camera runtime (used at once) and in the camera book
// (kept across restarts). Every read-modify-write of a camera's blocks holds that camera's
// calibration lock, taken before the camera book's own lock and never while a camera is asked
// anything. Runtime values are replaced whole.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel {
class VistrelApp;
}
namespace vistrel::server {
class Hub;
struct FournisseursWeb;
}  // namespace vistrel::server
namespace vistrel::store {
class CameraStore;
class ProfilStore;
}  // namespace vistrel::store
namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

using RuntimeCalibre = std::shared_ptr<studio::CameraRuntime>;

// What the calibration actions use of the application; the application fills it once.
struct ContexteCalibration {
    // The camera being tuned (the selected one, else the programme camera; null: none) and every
    // open camera in the control room's order.
    std::function<RuntimeCalibre()> camera_reglee;
    std::function<std::vector<std::pair<std::int64_t, RuntimeCalibre>>()> runtimes;
    std::shared_ptr<store::CameraStore> cameras;
    std::shared_ptr<store::ProfilStore> profils;
    std::shared_ptr<server::Hub> hub;
    // The running configuration (its ptz.position_poll_ms).
    std::function<std::shared_ptr<const Json>()> cfg;
    // The position cache's clock (null: the system clock), and the sleeps of the speed measures
    // (empty: that clock's).
    std::shared_ptr<const Horloge> horloge;
    std::function<void(double)> dormir;
};

class CalibrationActions : public std::enable_shared_from_this<CalibrationActions> {
public:
    static constexpr double _ZOOM_PAS_S = 0.2;
    static constexpr double _ZOOM_PLAFOND_S = 15.0;
    static constexpr double COEF_MIN = 5.0;
    static constexpr double COEF_MAX = 360.0;
    static constexpr int HORIZONS_MAX = 9;
    // The longest error text a position answer carries.
    static constexpr std::size_t RAISON_MAX = 120;
    static constexpr std::size_t TRACE_MAX = 200;
    static constexpr double POSITION_POLL_MS = 120.0;

    static std::shared_ptr<CalibrationActions> creer(ContexteCalibration contexte);
    // The application's own: its control room, books, hub and configuration.
    static std::shared_ptr<CalibrationActions> de(VistrelApp& app);

    // ---- the calibration door and what only it reaches
    Json etalonnage_api(const Json& payload);
    Json fov_reset();
    Json fov_oublier(const std::string& origine);
    Json coefficient_reset(const std::string& axe, const std::string& cote = "");
    Json vitesse_reset();
    Json fov_axe(const Json& payload);
    Json profil_enregistrer(const std::string& nom);
    Json profil_appliquer(const std::string& nom);
    Json profil_supprimer(const std::string& nom);

    // ---- motors and camera services
    Json inventaire_api(const Json& payload);
    Json ptz_trace(const Json& curseurs = Json());
    Json ptz_position(std::optional<std::int64_t> camera_id = std::nullopt);
    // Checks the camera being tuned, flags it and starts the thread "calibration"; refusals go to
    // the page log. Never blocks.
    void start_calibration();

    // ---- field-of-view assistants (calibration_champ.cpp)
    // The pointing assistant: two pointings, or the three-pointing or horizon mode the request
    // names.
    Json fov_measure(const Json& payload);
    Json _fov_trois_pointages(const RuntimeCalibre& runtime, const Json& payload);
    Json _fov_horizon(const RuntimeCalibre& runtime, const Json& h);
    // "haut" when every raw position is at or above zero, else "bas" when every one is at or
    // below, else none (the gesture straddles zero).
    static std::optional<std::string> _cote_de(const std::vector<double>& bruts);
    // {"pan": {"bas", "haut"}, "tilt": {"bas", "haut"}}: each side's stored slope or null.
    static Json _pentes_manquantes(const Json& calib);
    // The estimated and the measured magnification over the zoom course (read only).
    Json fov_courbe(const Json& payload = Json());
    // Brings the lens to a zoom without turning the camera; the closed loop holds the calling
    // thread up to _ZOOM_PLAFOND_S, on the injected clock.
    Json fov_aller_zoom(const Json& payload);
    Json _zoom_en_vitesse(const RuntimeCalibre& runtime, double cible);
    // One step of the field curve measured by reframing one detail at two zooms.
    Json fov_recadrage(const Json& payload);

    // Sets the web server's calibration providers on these actions.
    void fournir(server::FournisseursWeb& f);

    // The lock of every read-modify-write of that camera's calibration blocks.
    std::shared_ptr<std::mutex> verrou_calibration(std::int64_t camera_id);

    const ContexteCalibration& contexte() const { return c_; }

private:
    explicit CalibrationActions(ContexteCalibration contexte);
    // The procedure of the thread "calibration" on that camera.
    void _etalonner(const RuntimeCalibre& runtime);
    void log(const std::string& level, const std::string& message) const;
    const Horloge& horloge() const { return *c_.horloge; }

    const ContexteCalibration c_;
    std::mutex verrous_m_;
    std::map<std::int64_t, std::shared_ptr<std::mutex>> verrous_;
    // Camera id → (monotonic time of storing, the answer).
    std::mutex cache_m_;
    std::map<std::int64_t, std::pair<double, Json>> _position_cache;
};

}  // namespace vistrel::app
