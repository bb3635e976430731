// The application as the command table sees it: the real control room when the composition built
// it, the stand-ins' absent effects otherwise.
#include "vistrel/server/commandes/commandes.hpp"

#include "vistrel/app.hpp"
#include "vistrel/app/calibration.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"

namespace vistrel {

namespace {

// Adapts VistrelApp to the interface through which the command table acts. Calls are forwarded to
// the application, to its control room, or to an identity helper built for the one call. The
// control room pointer is taken at construction, so a view keeps the same one throughout; without
// it, the calls that need it do nothing or return null or empty. VistrelApp::apply builds a view
// for one command and then publishes the streaming settings, while durable() builds one that also
// carries the application's presence, consulted by the video format change.
class AppCommandes : public server::commandes::Application {
public:
    explicit AppCommandes(VistrelApp& app, std::shared_ptr<VistrelApp::Presence> presence = nullptr)
        : app_(app), studio_(app.studio), presence_(std::move(presence)) {}

    std::shared_ptr<server::Hub> hub() const override { return app_.hub; }
    std::vector<std::pair<std::int64_t, server::commandes::Runtime>> runtimes() const override {
        std::vector<std::pair<std::int64_t, server::commandes::Runtime>> r;
        if (studio_) {
            // The local pointer keeps this published map alive during the loop, even if another
            // map replaces it meanwhile.
            const auto runtimes = studio_->runtimes();
            for (const auto& [id, rt] : *runtimes) r.emplace_back(id, rt);
        }
        return r;
    }
    server::commandes::Runtime selected_runtime() const override {
        return studio_ ? studio_->selected_runtime() : nullptr;
    }
    // Goes in two steps, from the mixer's program id to the runtime of that id. The result is null
    // without a control room or a program camera, so callers must test it.
    server::commandes::Runtime program_runtime() const override {
        if (!studio_) return nullptr;
        const auto pgm = studio_->mixer.pgm();
        return pgm ? studio_->runtime(*pgm) : nullptr;
    }
    app::Passerelle* autopilot() override { return app_.autopilot.get(); }
    store::CameraStore* cameras() override { return app_.cameras.get(); }
    // Lowers a flag and returns at once; the stop itself is left to whoever reads it.
    void arreter() override { app_.running.store(false); }
    std::optional<std::string> panne() const override { return app_.panne(); }

    void set_capture_dir(const std::string& dossier) override {
        // The control room refuses a relative folder; its refusal reaches the page as the command's.
        if (studio_) studio_->set_capture_dir(Json(dossier));
    }
    std::string capture_dir() const override { return studio_ ? studio_->capture_dir : std::string(); }
    void cadrage_point(const Json& taille, const Json& hauteur, bool retirer) override {
        if (studio_) studio_->cadrage_point(taille, hauteur, retirer);
    }
    void set_cadrage(const Json& champs) override {
        if (studio_) studio_->set_cadrage(champs);
    }
    void reload_camera(std::int64_t camera_id) override {
        if (studio_) studio_->reload_camera(camera_id);
    }
    void _role_fixe(std::int64_t camera_id) override {
        if (studio_) studio_->_role_fixe(camera_id);
    }
    // Takes the address of a reference, so it is not null, unlike autopilot(), whose pointer is
    // null when the application has no pilot.
    app::StreamingActions* direct() override { return &app_.actions_direct(); }
    bool diffusion_presente() const override { return app_.streamer.load() != nullptr; }
    // Stores the wish in the control room and nothing more: saving it and acting on the network
    // are the separate calls save_prefs and ouvrir_reseau.
    void set_telecommande_reseau(bool voulu) override {
        if (studio_) studio_->telecommande_reseau.store(voulu);
    }
    void save_prefs() override {
        if (studio_) studio_->save_prefs();
    }
    void ouvrir_reseau(bool voulu, const std::optional<std::string>& interface) override {
        if (app_.telecommande) app_.telecommande->ouvrir_reseau(voulu, interface);
    }
    void choisir_interface(const std::optional<std::string>& interface) override {
        if (app_.telecommande) app_.telecommande->choisir_interface(interface);
    }

    // The journal is installed on the first request that finds none, and one already in place is
    // kept. Null without a control room.
    studio::VideosDivertissement* videos() override {
        studio::VideosDivertissement* v = studio_ ? studio_->videos.get() : nullptr;
        // The service's refusals reach the page log.
        if (v && !v->journal) {
            // The closure stays in the service after this view is gone, so it captures the hub and
            // not the view. The weak pointer keeps it from prolonging the hub's life; once the hub
            // is gone, messages are dropped.
            std::weak_ptr<server::Hub> hub = app_.hub;
            v->journal = [hub](const std::string& level, const std::string& texte) {
                if (auto h = hub.lock()) h->log(level, texte);
            };
        }
        return v;
    }

    bool open_source(const Json& source_cfg) override { return app_.open_source(source_cfg); }
    void close_source() override { app_.close_source(); }
    // A refusal thrown by the application passes through here. When the camera was recorded but
    // could not be opened, its line stays in the book.
    void add_camera(const std::string& name, const Json& source_cfg, const std::string& modele) override {
        app_.add_camera(name, source_cfg, modele);
    }
    void save_current_camera(const std::string& name) override { app_.save_current_camera(name); }
    void rename_saved_camera(std::int64_t camera_id, const Json& name) override {
        app_.rename_saved_camera(camera_id, name);
    }
    void set_camera_role(std::int64_t camera_id, const Json& role) override { app_.set_camera_role(camera_id, role); }
    void set_camera_autostart(std::int64_t camera_id, bool on) override { app_.set_camera_autostart(camera_id, on); }
    void delete_saved_camera(std::int64_t camera_id) override { app_.delete_saved_camera(camera_id); }
    void apply_camera_video_format(const server::commandes::Runtime& runtime, std::int64_t width, std::int64_t height,
                                   std::int64_t fps, std::int64_t bitrate) override {
        // Locked before the flag is read and held until the change returns, so a thread wanting
        // the lock exclusively waits for the end of the call. A view without a presence gets an
        // empty lock and goes straight on.
        std::shared_lock present = presence();
        if (presence_ && !presence_->vivante) return;
        app_.apply_camera_video_format(runtime, width, height, fps, bitrate);
    }
    // Track and camera are set together. With track 7, no camera given and camera 3 on program,
    // the result is track 7 on camera 3; with no track, both are cleared, even if a camera was
    // given.
    void designer_piste(std::optional<std::int64_t> track_id, std::optional<std::int64_t> camera_id) override {
        app_.piste_designee = track_id;
        if (!track_id) {
            app_.piste_designee_camera.reset();
        } else if (camera_id) {
            app_.piste_designee_camera = camera_id;
        } else {
            // With no program camera either, the track stays designated with no camera attached.
            const auto pgm = program_runtime();
            app_.piste_designee_camera = pgm ? std::optional<std::int64_t>(pgm->id) : std::nullopt;
        }
    }

    bool identity_add_live(const std::string& name, const Json& camera_id, const Json& track_id, bool corps, bool visage,
                           const Json& mode) override {
        return app::IdentityActions(app_).identity_add_live(name, camera_id, track_id, corps, visage, mode);
    }
    void name_current_identity(const std::string& name, const Json& mode) override {
        app::IdentityActions(app_).name_current_identity(name, mode);
    }
    bool identity_mode(const std::string& name, const std::string& mode) override {
        return app::IdentityActions(app_).identity_mode(name, mode);
    }
    bool identity_ref_remove(const std::string& name, const std::string& kind, std::int64_t index) override {
        return app::IdentityActions(app_).identity_ref_remove(name, kind, index);
    }
    std::string piste_designee_nom() override { return app::IdentityActions(app_).piste_designee_nom(); }
    void forget_identity(const std::string& name) override { app::IdentityActions(app_).forget_identity(name); }
    void set_reid_seuils(const Json& corps, const Json& visage) override {
        app::IdentityActions(app_).set_reid_seuils(corps, visage);
    }
    std::optional<std::int64_t> piste_designee() const override { return app_.piste_designee; }
    std::optional<std::int64_t> piste_designee_camera() const override { return app_.piste_designee_camera; }
    std::shared_ptr<const Json> config() const override { return app_.config(); }
    // A view for a camera's settings job, which may run after the application is gone: its
    // format change checks that the application is still there and keeps it there meanwhile.
    std::shared_ptr<server::commandes::Application> durable() override {
        // A new object is needed because the view made by apply() lives on the stack and ends with
        // the command.
        return std::make_shared<AppCommandes>(app_, app_._presence);
    }
    studio::Studio* studio() override { return studio_.get(); }
    void set_show_skeleton(bool valeur) override { app_.show_skeleton.store(valeur); }
    // The caller gets its own share of the detector, which stays valid if the application swaps
    // it.
    std::shared_ptr<vision::Detecteur> detector() const override { return app_.detector.load(); }
    void appliquer_apercu() override { app_.appliquer_apercu(); }
    void start_calibration() override {
        if (app_.calibration) app_.calibration->start_calibration();
    }
    // Follows the selected camera, not the program one; null when none is selected.
    std::shared_ptr<ptz::OnvifImaging> imaging() override {
        const auto rt = selected_runtime();
        return rt ? rt->imaging() : nullptr;
    }

private:
    // Shared mode lets several jobs hold the presence at once. The default lock owns no mutex and
    // releases nothing.
    std::shared_lock<std::shared_mutex> presence() const {
        return presence_ ? std::shared_lock(presence_->verrou) : std::shared_lock<std::shared_mutex>();
    }
    // A plain reference that does not keep the application alive.
    VistrelApp& app_;
    // Shared ownership: a durable view keeps the control room in existence even if the application
    // lets go of it.
    std::shared_ptr<studio::Studio> studio_;
    std::shared_ptr<VistrelApp::Presence> presence_;
};

}  // namespace

// The view lives on the stack for this call alone; work that outlasts the command must take
// durable() instead.
void VistrelApp::apply(const Json& commande) {
    AppCommandes vue(*this);
    server::commandes::apply(vue, commande);
    // Runs after the command so that it sees its changes; a command that throws skips it.
    _publier_reglages_diffusion();
}

}  // namespace vistrel
