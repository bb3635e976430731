// The control-room loop of the application: the commands, then the loop's passes over the
// control room the composition built.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/details.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/incrustations.hpp"
#include "vistrel/app/salle_studio.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel {

namespace {

// A control room without cameras, until the composition hands the real one: the loop then runs
// its idle cycle (telemetry, placeholder picture, commands).
class SalleVide final : public app::SalleRegie {
public:
    std::vector<Camera> runtimes() const override { return {}; }
    std::set<std::int64_t> visibles() const override { return {}; }
    std::optional<std::int64_t> pgm() const override { return std::nullopt; }
    app::Composition tick(const app::VisionPartagee&, const app::Incrustation*, bool) override { return {}; }
    std::optional<app::CleProgramme> cle_programme() const override { return std::nullopt; }
};

// Tests only: with VISTREL_ESSAI_TENIR_BOUCLE=1 in the engine's environment, the command
// {"action": "_essai_tenir_boucle", "s": N} holds the control-room loop N seconds (at most 30), so
// that a test sees what a frozen loop shows. Without the variable the name is an unknown command.
constexpr const char* TENIR_BOUCLE = "_essai_tenir_boucle";
constexpr double TENUE_MAX_S = 30.0;

bool tenue_permise() {
    const char* v = std::getenv("VISTREL_ESSAI_TENIR_BOUCLE");
    return v && std::string(v) == "1";
}

class HoteApplication final : public app::HoteBoucle {
public:
    HoteApplication(VistrelApp& a, app::SalleRegie& salle, bool tenue) : app_(a), salle_(salle), tenue_(tenue) {}
    void apply(const Json& commande) override {
        if (tenue_ && tenir(commande)) return;
        app_.apply(commande);
    }
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>& programme) override {
        app_._publish_state(programme);
    }
    void _ranger_axes() override { app_._ranger_axes(); }

    // The streamer composes its own pictures through the provider the launch installs.
    bool streamer_present() const override { return app_.streamer.load() != nullptr; }
    bool streamer_compose() const override { return true; }
    std::optional<std::string> streamer_last_error() const override {
        const auto s = app_.streamer.load();
        return s ? s->etat().last_error : std::nullopt;
    }
    bool _diffuse_vraiment() const override { return app_.etat_direct->_diffuse_vraiment(); }
    bool streamer_fini() const override {
        const auto s = app_.streamer.load();
        return s && s->fini();
    }
    void detacher_streamer() override { app_.etat_direct->_detacher_diffuseur(); }

    // Each member none while the models load.
    app::VisionPartagee _vision_shared() const override {
        app::VisionPartagee v;
        v.detector = app_.detector.load();
        if (const auto identite = app_.identity.load()) v.gallery = identite->gallery;
        v.face = app_.face_detector.load();
        return v;
    }

    cv::Mat _overlay_camera(const std::shared_ptr<studio::CameraRuntime>& runtime, const cv::Mat& image,
                            const vision::Repere& repere) override {
        if (!runtime) return image;
        app::ReglagesIncrustation r;
        r.show_tracks = salle_.incrustation("suivi");
        r.show_deadzone = salle_.incrustation("cadrage");
        r.show_skeleton = app_.show_skeleton.load();
        if (const auto identite = app_.identity.load()) r.gallery = identite->gallery;
        r.piste_designee = app_.piste_designee;
        r.piste_designee_camera = app_.piste_designee_camera;
        // The tuning monitor's own aim: the two never show two different crosses.
        r.regle_de = [](const studio::CameraRuntime& rt, double hauteur) {
            return app::_regle_de(*app::camera_visee(&rt), hauteur);
        };
        return app::_overlay_camera(*runtime, image, repere, r);
    }

    bool autopilot_present() const override { return app_.autopilot != nullptr; }
    void autopilot_observer(double now) override { app_.autopilot->observer(now, app_.studio.get()); }
    void autopilot_pas(double now) override { app_.autopilot->pas(now, app_.studio.get()); }

    bool deposer_analyse(const app::VisionPartagee& vision) override {
        const auto fil = app_._fil_analyse;
        return fil && fil->deposer(vision);
    }
    // Without an analysis thread the pass is analysed here, on the loop.
    bool analyser(const app::VisionPartagee& vision) override {
        if (!app_.studio) return false;
        app_.studio->analyser(app::modeles_de(vision));
        return true;
    }

private:
    bool tenir(const Json& commande) const {
        const Json* action = membre(commande, "action");
        if (!action || *action != TENIR_BOUCLE) return false;
        const Json* s = membre(commande, "s");
        const double duree = s && s->is_number() ? s->get<double>() : 0.0;
        if (std::isfinite(duree) && duree > 0.0) horloge_systeme().dormir(std::min(duree, TENUE_MAX_S));
        return true;
    }

    VistrelApp& app_;
    app::SalleRegie& salle_;
    const bool tenue_;
};

// The composition's contract over a real preview encoder.
class EncodeurApercu final : public app::EncodeurProgramme {
public:
    explicit EncodeurApercu(std::shared_ptr<output::EncodeurProgramme> e) : e_(std::move(e)) {}
    void fermer() override {
        if (e_) e_->fermer();
    }
    std::shared_ptr<output::EncodeurProgramme> sortie() const override { return e_; }

private:
    std::shared_ptr<output::EncodeurProgramme> e_;
};

}  // namespace

namespace app {
std::shared_ptr<EncodeurProgramme> encodeur_apercu(std::shared_ptr<output::EncodeurProgramme> encodeur) {
    return std::make_shared<EncodeurApercu>(std::move(encodeur));
}
}  // namespace app

void VistrelApp::_main_loop() {
    auto b = boucle.load();
    if (!b) {
        const auto c = config();
        const Json* affichage = c && c->is_object() && c->contains("display") ? &c->at("display") : nullptr;
        app::OptionsBoucle o;
        if (affichage && affichage->is_object()) {
            if (const Json* v = membre(*affichage, "enabled")) o.show = vrai(*v);
            if (const Json* v = membre(*affichage, "window_name")) o.window = texte_de(*v);
        }
        o.serveur = server != nullptr;
        if (_apercu_defaut) o.apercu_defaut = *_apercu_defaut;
        if (_thumb_width) o.thumb_width = *_thumb_width;
        o.fabrique_encodeur = fabriques_.encodeur_camera;
        o.sortie_ecran = etat_direct->sortie_ecran;
        // Between two passes: a second stop signal leaves with its error, a keyboard interrupt
        // leaves the loop for the ordered stop.
        o.interrompre = [this] {
            verifier_sortie();
            if (!interruption_clavier()) return false;
            interrompu_ = true;
            return true;
        };
        // A test's own control room first, else the real one, else a room without cameras.
        salle_boucle_ = regie ? regie->salle() : nullptr;
        if (!salle_boucle_ && studio) salle_boucle_ = std::make_shared<app::SalleStudio>(studio);
        if (!salle_boucle_) salle_boucle_ = std::make_shared<SalleVide>();
        // Read once, before the loop: the environment is settled by now.
        hote_boucle_ = std::make_shared<HoteApplication>(*this, *salle_boucle_, tenue_permise());
        b = std::make_shared<app::BoucleRegie>(running, hub, *salle_boucle_, *hote_boucle_,
                                               programme_h264 ? programme_h264->sortie() : nullptr, std::move(o));
        b->appliquer_apercu();
        boucle.store(b);
    }
    b->_main_loop();
    // A last record without a pass number: the page does not take the stop for a frozen loop.
    try {
        _publish_state();
    } catch (...) {
    }
}

}  // namespace vistrel
