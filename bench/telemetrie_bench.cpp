// One telemetry publication of a control room with four cameras (analysis panel, aim of the
// tuned camera, tracks, the control room's description) against the hub's own publish cost,
// in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "vistrel/app/analyse.hpp"
#include "vistrel/app/confort.hpp"
#include "vistrel/app/details.hpp"
#include "vistrel/app/telemetrie.hpp"
#include "vistrel/hub/hub.hpp"

namespace {

using vistrel::Json;
namespace app = vistrel::app;
namespace control = vistrel::control;
namespace vision = vistrel::vision;

// Ids are the camera number times ten plus the rank, so camera 1 gives 10 to 15 and camera 2 gives
// 20 to 25: the programme's tracks and the detail's never share an id.
Json pistes(int camera) {
    Json p = Json::array();
    for (int k = 0; k < 6; ++k)
        p.push_back(Json{{"id", camera * 10 + k}, {"x", 0.1 * k}, {"y", 0.4}, {"w", 0.08}, {"h", 0.3}, {"conf", 0.87}});
    return p;
}

// Fixed answers to what the publication asks for: the scalars are constants, while the tracks, the
// aim and the analysis are built again at each call, so that their cost falls inside the measured
// loop.
struct Regie final : app::SourcesTelemetrie {
    Json cfg = Json{{"detection", {{"model", "yolo11n-pose.pt"}, {"device", "cpu"}}},
                    {"tracking", {{"type", "botsort"}, {"reid_weights", "osnet.pt"}}}};
    std::shared_ptr<const vision::ReglesCadrage> regles = std::make_shared<const vision::ReglesCadrage>();
    std::shared_ptr<control::FramingController> ctrl =
        std::make_shared<control::FramingController>(Json::object(), Json::object());
    control::Target cible;
    Json studio = Json::object();
    Regie() {
        ctrl->poser_courbe(std::make_shared<const vision::CourbeProfondeur>(
            std::vector<vision::CourbeProfondeur::Point>{{0.05, 0.2}, {0.3, 0.6}}));
        // The box is 200 wide and 800 high, with the 60-wide head centred on the same x: (800 +
        // 1000) / 2 and (870 + 930) / 2 both give 900. The track number is the one `designee`
        // returns.
        cible.track_id = 3;
        cible.x1 = 800;
        cible.y1 = 200;
        cible.x2 = 1000;
        cible.y2 = 1000;
        cible.head = std::array<double, 4>{870, 200, 930, 300};
        // Built once here; `studio_describe` then returns a copy, so the loop pays for copying the
        // four cameras' description and not for composing it.
        Json cameras = Json::array();
        for (int c = 1; c <= 4; ++c)
            cameras.push_back(Json{{"id", c}, {"nom", "Caméra " + std::to_string(c)}, {"etat", "online"}, {"fps", 29.97}});
        studio = Json{{"pgm", 1}, {"pvw", 2}, {"cameras", cameras}};
    }
    double fps() override { return 29.96; }
    std::string backend_selectionne() override { return "visca"; }
    bool ptz_connected() override { return true; }
    std::pair<std::int64_t, std::int64_t> frame_size() override { return {1920, 1080}; }
    // The tracks are built when the returned function is called, not when it is asked for. It
    // captures nothing and so does not depend on this object's lifetime.
    std::function<Json()> pistes_programme() override {
        return [] { return pistes(1); };
    }
    std::optional<std::int64_t> designee() override { return 3; }
    std::string piste_designee_nom() override { return "Élise"; }
    Json pistes_detail() override { return pistes(2); }
    std::optional<std::int64_t> detail_camera() override { return 2; }
    Json visee_detail() override { return app::_visee_detail(app::CameraVisee{ctrl, cible, regles, 1080}); }
    Json fil_detail() override { return nullptr; }
    std::string status() override { return "actif"; }
    std::string status_message() override { return "Prêt"; }
    // An empty function, not one that returns nothing: calling it would throw
    // `std::bad_function_call`, so a caller has to test it first.
    std::function<Json()> ambiance() override { return {}; }
    std::string source_label() override { return "Caméra 1"; }
    bool source_active() override { return true; }
    bool source_pending() override { return false; }
    bool diffuse_vraiment() override { return false; }
    std::string loading() override { return ""; }
    bool models_ready() override { return true; }
    bool moteur_perime() override { return false; }
    double ui_date() override { return 1.7e9; }
    Json studio_describe() override { return studio; }
    std::optional<Json> autopilot() override { return std::nullopt; }
    Json analyse(const std::optional<control::Target>& target) override {
        app::EntreesAnalyse e;
        // Only the address is kept: it points at this object's member, which outlives `e`, local
        // to this call.
        e.cfg = &cfg;
        e.models_ready = true;
        e.detecteur = e.tracker = true;
        e.pgm = app::EntreesAnalyse::Programme{Json{{"detection", 8.2}, {"tracking", 1.1}}, nullptr};
        e.target = target;
        e.cadrage = regles;
        e.distance_k = app::_distance_k(1920, 1080, 60.0);
        return app::_analyse_payload(e);
    }
};

void BM_PublicationQuatreCameras(benchmark::State& state) {
    auto hub = std::make_shared<vistrel::server::Hub>();
    app::Confort confort(hub);
    Regie regie;
    control::ControlOutput sortie;
    sortie.has_target = true;
    for (auto _ : state) app::_publish_state(*hub, regie, confort, regie.cible, sortie);
}
BENCHMARK(BM_PublicationQuatreCameras);

// The hub's part alone: a record already built, handed over.
void BM_PublicationHubSeule(benchmark::State& state) {
    auto hub = std::make_shared<vistrel::server::Hub>();
    app::Confort confort(hub);
    Regie regie;
    // One immutable record, built before the loop and shared: each iteration hands over the same
    // pointer, so the building measured in the other benchmark is absent here.
    const auto record = std::make_shared<const vistrel::server::Telemetry>(
        app::construire_telemetrie(regie, confort, regie.cible, std::nullopt));
    for (auto _ : state) hub->publish_telemetry(record);
}
BENCHMARK(BM_PublicationHubSeule);

}  // namespace
