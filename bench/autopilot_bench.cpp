// What a PTZ placement costs the control-room loop while the camera does not answer: the
// simulated ONVIF camera holds every position read and absolute move for 4 s, and each call of
// `_placer_ptz` only announces the pose and queues it (the newest replacing the one waiting).
// Beside it, in the same run, a bare lock and vector push: the least any queue costs.
// Target: at most 20 µs per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "pairs/camera_onvif.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/studio/runtime.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::autopilot;

constexpr double BLOCAGE_S = 4.0;

struct Banc {
    essai::CameraOnvif camera;
    Evenement rendre;
    std::shared_ptr<studio::CameraRuntime> rt;
    std::unique_ptr<Passerelle> pont;

    Banc() {
        for (const char* op : {"GetStatus", "AbsoluteMove"})
            camera.ajouter_operation(op, [this](const essai::RequeteOnvif&) {
                rendre.wait_for(BLOCAGE_S);
                return essai::ReponseOnvif(200, "<tptz:AbsoluteMoveResponse/>");
            });
        studio::OptionsRuntime o;
        o.envoi_manuel = true;
        rt = studio::CameraRuntime::creer(Json{{"id", 5}, {"name", "Tribune"}, {"role", "ptz"}}, Json::object(),
                                          Json{{"backend", "onvif"}, {"host", "127.0.0.1"}, {"port", camera.port()},
                                               {"username", "admin"}, {"password", "secret"}},
                                          o);
        rt->connect_ptz();
        for (int i = 0; i < 1000 && !rt->ptz.load(); ++i) Evenement().wait_for(0.01);
        OptionsPasserelle op;
        op.projet = std::make_shared<Projet>("");
        pont = std::make_unique<Passerelle>(nullptr, nullptr, op);
        // On the loop's thread, as the control room calls it.
        pont->observer(0.0, nullptr);
    }
    ~Banc() {
        std::weak_ptr<FondPasserelle> fond = pont->_fond;
        pont.reset();
        rendre.set();
        for (int i = 0; i < 1000 && !fond.expired(); ++i) Evenement().wait_for(0.01);
        rt->stop();
        rt->wait_stopped(10.0);
    }
};

class Placement : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override { banc = std::make_unique<Banc>(); }
    void TearDown(const benchmark::State&) override { banc.reset(); }
    std::unique_ptr<Banc> banc;
};

BENCHMARK_F(Placement, PlacerPtzCameraBloquee)(benchmark::State& state) {
    if (!banc->rt->ptz.load()) {
        state.SkipWithError("caméra ONVIF non connectée");
        return;
    }
    double pan = 0.0;
    for (auto _ : state) {
        pan = pan > 0.9 ? -0.9 : pan + 0.001;
        banc->pont->_placer_ptz(banc->rt, Pose{pan, 0.1, 0.2});
    }
    state.counters["en_attente"] = static_cast<double>([&] {
        std::lock_guard l(banc->pont->_verrou_moteurs);
        return banc->pont->_files_moteurs[banc->rt->id].size();
    }());
}

// The least a queue costs: one lock and one push.
void VerrouEtAjout(benchmark::State& state) {
    std::mutex m;
    std::vector<double> v;
    v.reserve(1024);
    double x = 0.0;
    for (auto _ : state) {
        std::lock_guard l(m);
        if (v.size() == 1024) v.clear();
        v.push_back(x += 1.0);
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(VerrouEtAjout);

}  // namespace
