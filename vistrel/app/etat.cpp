// The telemetry record the interface lives on, through the publication of vistrel/app/telemetrie
// over what the application holds. The control room here is still the composition's narrow one:
// what it cannot tell yet (tracks, the tuned camera, its description, the analysis panel's rules)
// goes out with the record's defaults.
#include <utility>

#include "vistrel/app.hpp"
#include "vistrel/app/confort.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/app/telemetrie.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel {

namespace {

class SourcesApplication final : public app::SourcesTelemetrie {
public:
    SourcesApplication(VistrelApp& a, std::shared_ptr<studio::CameraRuntime> programme)
        : a_(a), programme_(std::move(programme)) {}

    double fps() override { return a_._fps; }
    // Without a selection the camera being tuned is the programme camera.
    std::string backend_selectionne() override { return app::_backend_selectionne(programme_.get()); }
    bool ptz_connected() override { return programme_ && programme_->ptz.load() != nullptr; }
    std::pair<std::int64_t, std::int64_t> frame_size() override { return {0, 0}; }
    std::function<Json()> pistes_programme() override { return {}; }
    std::optional<std::int64_t> designee() override { return a_.piste_designee; }
    std::string piste_designee_nom() override { return ""; }
    Json pistes_detail() override { return Json::array(); }
    std::optional<std::int64_t> detail_camera() override { return std::nullopt; }
    Json visee_detail() override { return nullptr; }
    Json fil_detail() override { return nullptr; }
    std::string status() override { return a_.status; }
    std::string status_message() override { return a_.status_message; }
    std::function<Json()> ambiance() override {
        auto detecteur = a_.ambiance;
        if (!detecteur) return {};
        return [detecteur] { return detecteur->etat(); };
    }
    std::string source_label() override { return a_.source_label; }
    bool source_active() override { return programme_ != nullptr; }
    bool source_pending() override { return false; }
    bool diffuse_vraiment() override { return a_.streamer != nullptr; }
    std::string loading() override { return a_.loading(); }
    bool models_ready() override { return a_.models_ready.load(); }
    bool moteur_perime() override { return a_._moteur_perime(); }
    double ui_date() override { return a_._peremption ? a_._peremption->ui_date() : 0.0; }
    Json studio_describe() override { return Json::object(); }
    std::optional<Json> autopilot() override { return std::nullopt; }
    Json analyse(const std::optional<control::Target>&) override { return Json::object(); }

private:
    VistrelApp& a_;
    std::shared_ptr<studio::CameraRuntime> programme_;
};

}  // namespace

bool VistrelApp::_moteur_perime() {
    if (!_peremption)
        _peremption = std::make_shared<app::Peremption>(vistrel_layout::ROOT(), _demarre_a,
                                                        [] { return date_interface(); });
    return (*_peremption)();
}

// The composition's control room has no cameras, load instrument or live-output counters to
// show yet: the panel carries the machine gauges and where the analysis computes.
Json VistrelApp::performance_snapshot() {
    app::EntreesPerformance e;
    e.systeme = (*_performance_systeme)().snapshot();
    e.now = horloge_video();
    if (const auto calcul = analyse_calcul.load()) e.analyse_calcul = *calcul;
    return app::performance_payload(e);
}

void VistrelApp::_publish_state() { _publish_state(nullptr); }

void VistrelApp::_publish_state(const std::shared_ptr<studio::CameraRuntime>& programme) {
    if (!_confort_garde) _confort_garde = std::make_shared<app::Confort>(hub, _confort_casse);
    std::optional<control::Target> target;
    std::optional<control::ControlOutput> control;
    if (programme) {
        if (const auto t = programme->last_target.load()) target = *t;
        if (const auto c = programme->last_control.load()) control = *c;
    }
    SourcesApplication sources(*this, programme);
    app::_publish_state(*hub, sources, *_confort_garde, target, control);
}

}  // namespace vistrel
