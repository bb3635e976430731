#pragma once
// The command table: every command object of the page, the phone remote and the engine itself
// reaches its handler here by name, on the control-room thread. Numbers from outside are bounded
// here before any controller sees them; a failing command gives one engine-log warning and one
// page line, and the next command runs.
//
// The table is filled once, before any thread produces commands, by explicit registration
// functions called in a fixed order (the core's, then the domain modules'), and only read after.
// The shared helpers live in one context (socle()) that handlers reach at call time, so that
// replacing a helper there replaces it for every command.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::store {
class CameraStore;
}
namespace vistrel::studio {
class CameraRuntime;
class Studio;
class VideosDivertissement;
}  // namespace vistrel::studio
namespace vistrel::vision {
class Detecteur;
}
namespace vistrel::control {
class FramingController;
}
namespace vistrel::app {
class Passerelle;
}
namespace vistrel::ptz {
class PorteurFile;
class OnvifImaging;
}  // namespace vistrel::ptz

namespace vistrel::server::commandes {

using Runtime = std::shared_ptr<studio::CameraRuntime>;

// The live output and sound operations as the commands call them; the application's
// StreamingActions is one.
class OperationsDirect {
public:
    virtual ~OperationsDirect() = default;
    virtual void start_streaming(const Json& options) = 0;
    virtual void stop_streaming() = 0;
    virtual void save_stream_destinations(const Json& incoming, const std::optional<std::string>& bitrate,
                                          const Json& qualite) = 0;
    virtual void set_audio(const Json& champs) = 0;
    virtual void audio_monitor(bool actif) = 0;
    virtual void set_synchro_video(const Json& champs) = 0;
    virtual void demarrer_test_clap(const Json& champs) = 0;
    virtual void set_casque(const Json& champs) = 0;
    // The input picked at index `avant` and known as `nom` (empty: not known) now stands at
    // `index` of the machine's tables.
    virtual void suivre_entree(std::int64_t avant, std::int64_t index, const std::string& nom) {
        (void)avant;
        (void)index;
        (void)nom;
    }
    // The headphones' output, picked at index `avant`, now stands at `index` of the outputs offered.
    // `nom`: what it is known as there.
    virtual void suivre_sortie(std::int64_t avant, std::int64_t index, const std::string& nom) {
        (void)avant;
        (void)index;
        (void)nom;
    }
    // Whether `nom` is, exactly, what the engine itself knows an input (`entree`) or an output by:
    // a name of the list it last read, or the saved pick's. Never reads the devices.
    virtual bool nom_connu(bool entree, const std::string& nom) const {
        (void)entree;
        (void)nom;
        return false;
    }
};

// The application as the commands see it. Every member but hub has an absent default, so that a
// part not built yet simply has no effect.
class Application {
public:
    virtual ~Application() = default;
    // The hub (none: no page log).
    virtual std::shared_ptr<Hub> hub() const = 0;
    // The open cameras in the control room's order.
    virtual std::vector<std::pair<std::int64_t, Runtime>> runtimes() const { return {}; }
    // The camera selected for tuning, else the camera on programme; none when neither is open.
    virtual Runtime selected_runtime() const { return nullptr; }
    // The camera on programme; none when the programme holds no open camera.
    virtual Runtime program_runtime() const { return nullptr; }
    // The Auto pilot bridge (none while it is not built).
    virtual app::Passerelle* autopilot() { return nullptr; }
    // The camera book (none: no tuning can be saved).
    virtual store::CameraStore* cameras() { return nullptr; }
    // running becomes false.
    virtual void arreter() {}
    // The failure that stops the engine by itself (an interface that cannot listen), said as the
    // cause of the stop; none when the stop was asked.
    virtual std::optional<std::string> panne() const { return std::nullopt; }

    // Control-room operations.
    virtual void set_capture_dir(const std::string& /*dossier*/) {}
    virtual std::string capture_dir() const { return {}; }
    virtual void cadrage_point(const Json& /*taille*/, const Json& /*hauteur*/, bool /*retirer*/) {}
    virtual void set_cadrage(const Json& /*champs*/) {}
    virtual void reload_camera(std::int64_t /*camera_id*/) {}
    virtual void _role_fixe(std::int64_t /*camera_id*/) {}

    // The source plugged by hand: true once opened (an error of the control room goes up);
    // closing leaves the book's cameras open.
    virtual bool open_source(const Json& /*source_cfg*/) { return false; }
    virtual void close_source() {}
    // The camera book; each keeps the open cameras consistent with it. A write refused by the
    // book goes up with the memory as before.
    virtual void add_camera(const std::string& /*name*/, const Json& /*source_cfg*/, const std::string& /*modele*/) {}
    // The source last opened by hand enters the book and takes the programme.
    virtual void save_current_camera(const std::string& /*name*/) {}
    virtual void rename_saved_camera(std::int64_t /*camera_id*/, const Json& /*name*/) {}
    virtual void set_camera_role(std::int64_t /*camera_id*/, const Json& /*role*/) {}
    virtual void set_camera_autostart(std::int64_t /*camera_id*/, bool /*on*/) {}
    virtual void delete_saved_camera(std::int64_t /*camera_id*/) {}
    // Blocking (the camera's exchanges, then 1 s before an RTSP stream reopens): for a camera's
    // settings queue, never the control-room thread. A refusal of the camera goes up.
    virtual void apply_camera_video_format(const Runtime& /*runtime*/, std::int64_t /*width*/, std::int64_t /*height*/,
                                           std::int64_t /*fps*/, std::int64_t /*bitrate*/) {}

    // Designation and calibration.
    virtual void designer_piste(std::optional<std::int64_t> /*track_id*/, std::optional<std::int64_t> /*camera_id*/) {}
    virtual std::string piste_designee_nom() { return {}; }
    virtual void start_calibration() {}

    // Live output and sound (none: not built).
    virtual OperationsDirect* direct() { return nullptr; }
    // Whether a live output object exists, connecting or sending.
    virtual bool diffusion_presente() const { return false; }
    // The phone remote's door: the saved wish, the deferred save of the control room's
    // preferences, and the web server's two operations (they only record and hand over).
    virtual void set_telecommande_reseau(bool /*voulu*/) {}
    virtual void save_prefs() {}
    virtual void ouvrir_reseau(bool /*voulu*/, const std::optional<std::string>& /*interface*/) {}
    virtual void choisir_interface(const std::optional<std::string>& /*interface*/) {}
    // The control room's clip service (none: not built).
    virtual studio::VideosDivertissement* videos() { return nullptr; }
    // The control room's clocks.
    virtual const Horloge& horloge() const { return horloge_systeme(); }
    // The running configuration (none: every section reads as empty).
    virtual std::shared_ptr<const Json> config() const { return nullptr; }
    // The application as a job queued for another thread may hold it until the job has run
    // (none: such jobs are not queued).
    virtual std::shared_ptr<Application> durable() { return nullptr; }

    // The control room with its buses, transitions and analysis settings (none: the commands
    // that act on it do nothing).
    virtual studio::Studio* studio() { return nullptr; }
    // Skeletons drawn in the overlays; never saved.
    virtual void set_show_skeleton(bool /*valeur*/) {}
    // The shared person detector, none until the models are loaded.
    virtual std::shared_ptr<vision::Detecteur> detector() const { return nullptr; }
    // The interface's video return takes the control room's width and quality.
    virtual void appliquer_apercu() {}
    // The image settings of the camera being tuned: none without one, or for a camera without
    // ONVIF motors. Reading it exchanges nothing with the camera.
    virtual std::shared_ptr<ptz::OnvifImaging> imaging() { return nullptr; }

    // The track the operator designated and its camera (none: nothing designated).
    virtual std::optional<std::int64_t> piste_designee() const { return std::nullopt; }
    virtual std::optional<std::int64_t> piste_designee_camera() const { return std::nullopt; }

    // Known people (none: nothing is known, nothing happens).
    virtual void name_current_identity(const std::string& /*name*/, const Json& /*mode*/) {}
    virtual bool identity_mode(const std::string& /*name*/, const std::string& /*mode*/) { return false; }
    virtual bool identity_ref_remove(const std::string& /*name*/, const std::string& /*kind*/, std::int64_t /*index*/) {
        return false;
    }
    virtual bool identity_add_live(const std::string& /*name*/, const Json& /*camera_id*/, const Json& /*track_id*/,
                                   bool /*corps*/, bool /*visage*/, const Json& /*mode*/) {
        return false;
    }
    virtual void set_reid_seuils(const Json& /*corps*/, const Json& /*visage*/) {}
    virtual void forget_identity(const std::string& /*name*/) {}

    // The open camera of that id, or none.
    Runtime runtime(std::int64_t camera_id) const;
};

using Handler = void (*)(Application&, const Json&);

// Command name (exact, case-sensitive) → handler.
class TableCommandes {
public:
    // Throws ErreurExecution "commande 'nom' définie deux fois" when the name is taken. A command
    // of a panel (`volet`, one of server::volets) is answered on that panel's message line: its
    // refusal and the page lines it writes while it runs are marked for it (Hub::log_volet).
    void enregistrer(const std::string& nom, Handler fn, const std::string& volet = {});
    // None when the name is not registered.
    Handler trouver(const std::string& nom) const;
    // The panel of the command `nom`; empty for none (the control room's, the engine's own).
    const std::string& volet(const std::string& nom) const;
    std::vector<std::string> noms() const { return ordre_; }
    std::size_t size() const { return ordre_.size(); }

private:
    std::map<std::string, Handler> table_;
    std::vector<std::string> ordre_;
    std::map<std::string, std::string> volets_;
};

// A registration function for `nom` into `table`: it stores the handler and returns it unchanged.
// With a `volet`, the command is that panel's.
std::function<Handler(Handler)> commande(TableCommandes& table, const std::string& nom, const std::string& volet = {});

// The engine's table, filled on first use by every registration function in order.
const TableCommandes& _COMMANDES();
// The core's own commands, in their fixed order.
void enregistrer_socle(TableCommandes& table);

// Looks `action` up (null when the member is missing) and runs its handler; a name missing from
// the table gives a warning and a page line, not an error. Other errors go up.
void _dispatch(Application& app, const Json& action, const Json& cmd, const TableCommandes& table = _COMMANDES());
// Applies one command; never throws.
void apply(Application& app, const Json& command, const TableCommandes& table = _COMMANDES());

// ---- bounds -------------------------------------------------------------------------------------
struct Bornes {
    double bas;
    double haut;
};
// Parameter → inclusive bounds, in their fixed order.
const std::vector<std::pair<std::string, Bornes>>& _LIMITS();
// `value` as a finite number clamped to the bounds of `name` (±1e9 for a name not in the table).
// Throws the conversion's error, or ErreurValeur "une valeur numérique finie est requise".
double clamp_param(const std::string& name, const Json& value);
// pan_min_deg, pan_zero_deg, pan_max_deg, pan_range_deg, then the same for tilt.
const std::vector<std::string>& ANGLES_AXES();

// ---- shared helpers, replaceable -------------------------------------------------------------------
struct Aides {
    std::function<std::vector<std::shared_ptr<control::FramingController>>(Application&)> _controllers;
    // The display name of the tuned camera.
    std::function<std::string(Application&, const Json& valeurs, const Json& camera_id)> _regle;
    std::function<Runtime(Application&)> _program;
    std::function<app::Passerelle*(Application&)> _autopilot;
    std::function<void(Application&, const std::string& raison)> _suspendre_autopilot;
    // One camera settings job through the settings queue of `img` (a camera-side object).
    std::function<void(Application&, const ptz::PorteurFile& img, const std::string& key,
                       std::function<void()> travail, bool urgent)>
        _imaging_en_fond;
};
// The helpers every command uses, read at each call.
Aides& socle();
// The engine's own helpers.
Aides aides_defaut();

// ---- tuning --------------------------------------------------------------------------------------
// The camera's tuning merged with `valeurs`: for one axis a range removes the stored stops and a
// stop removes the stored range; both in one change are refused.
Json merged_tuning(const Json& actuel, const Json& valeurs);
// Saved in the book first; only once saved, the camera's tuning and its controller take it.
void update_camera_tuning(const Runtime& runtime, const Json& valeurs, store::CameraStore* cameras);

// ---- the core's handlers, in their registration order --------------------------------------------
void _cmd_designer_piste(Application& app, const Json& cmd);
void _cmd_set_pid(Application& app, const Json& cmd);
void _cmd_set_framing(Application& app, const Json& cmd);
void _cmd_set_echelle_axe(Application& app, const Json& cmd);
void _cmd_set_cadrage(Application& app, const Json& cmd);
void _cmd_calibrate_speeds(Application& app, const Json& cmd);
void _cmd__reload_camera(Application& app, const Json& cmd);
void _cmd_set_zoom_adaptatif(Application& app, const Json& cmd);
void _cmd_set_etalonnage_vitesse(Application& app, const Json& cmd);
void _cmd_stop(Application& app, const Json& cmd);
void _cmd_suivre_piste(Application& app, const Json& cmd);
void _cmd_set_remote_authority(Application& app, const Json& cmd);
void _cmd_set_capture_dir(Application& app, const Json& cmd);
void _cmd_cadrage_point(Application& app, const Json& cmd);
void _cmd_camera_ptz(Application& app, const Json& cmd);
void _cmd_ui_note(Application& app, const Json& cmd);
void _cmd_ui_trace(Application& app, const Json& cmd);
void _cmd_ui_error(Application& app, const Json& cmd);
void _cmd_veille_capture(Application& app, const Json& cmd);
void _cmd_veille_goto(Application& app, const Json& cmd);
void _cmd_shutdown(Application& app, const Json& cmd);
void _cmd__role_fixe(Application& app, const Json& cmd);

// Text for an engine-log line made from outside text: CR, LF and the other control characters
// written as escapes, camera credentials removed.
std::string texte_journal(const std::string& texte);

}  // namespace vistrel::server::commandes
