// One Auto pilot pass of the bridge over a real control room, set beside the 33.3 ms frame period
// of 30 Hz (target: at most 2 ms): `observer` then `pas` with 8 open cameras (6 fixed, 2
// motorised), 24 zones and 20 people, motor work inline. The time moves by one frame
// period per iteration, so zones ripen, are framed, served and held.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "periode_banc.hpp"
#include "regie_banc.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::autopilot;

constexpr double PERIODE_IMAGE_S = banc::PERIODE_IMAGE_MS / 1000.0;
constexpr int CAMERAS = 8;
constexpr int PERSONNES = 20;

struct Banc : banc::RegieBanc {
    std::shared_ptr<Projet> projet = std::make_shared<Projet>("Banc");
    std::unique_ptr<Passerelle> pont;
    std::vector<std::int64_t> ids;
    double t = 0.0;

    Banc() : RegieBanc("passerelle") {
        std::int64_t zone = 0;
        for (int c = 0; c < CAMERAS; ++c) {
            const bool ptz = c < 2;
            const std::string nom = "Caméra " + std::to_string(c + 1);
            const std::int64_t id = ouvrir(nom, ptz);
            ids.push_back(id);
            auto plan = std::make_shared<PlanCamera>();
            plan->camera_key = cle_camera(id);
            plan->nom = nom;
            plan->role = ptz ? "ptz" : "fixe";
            plan->rang = c + 1;
            plan->veille = Pose{};
            for (int z = 0; z < 3; ++z) {
                auto zn = std::make_shared<Zone>();
                zn->id = ++zone;
                zn->name = "Zone " + std::to_string(zone);
                zn->rang = zone;
                zn->camera_key = plan->camera_key;
                zn->rect = Quatre{z / 3.0, 0.0, 1.0 / 3.0, 1.0};
                zn->max_personnes = 2;
                plan->zones.push_back(zn);
            }
            projet->cameras.push_back(plan);
        }
        OptionsPasserelle op;
        op.projet = projet;
        op.horloge = horloge;
        op.moteurs_en_fond = false;
        op.alea = std::make_shared<Alea>(1);
        pont = std::make_unique<Passerelle>(hub, regie.get(), op);
        pont->armer(true);
    }
    ~Banc() { pont.reset(); }

    // Each camera's picture and analysis of this moment: its people drifting across its zones.
    void analyser() {
        for (int c = 0; c < CAMERAS; ++c) {
            const auto rt = regie->runtime(ids[c]);
            auto f = std::make_shared<video::Frame>();
            f->image = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
            f->timestamp = horloge->video().secondes();
            f->index = static_cast<std::int64_t>(t * 30.0) + 1;
            rt->_store(f);
            rt->_image_analysee.store(f);
            rt->size.store({1280, 720});
            rt->note_inference(5.0);
            std::vector<std::array<float, 7>> lignes;
            for (int i = c; i < PERSONNES; i += CAMERAS) {
                const double x = std::fmod(0.1 + 0.37 * i + 0.01 * t, 0.9) * 1280.0;
                lignes.push_back({static_cast<float>(x), 144.0f, static_cast<float>(x + 100.0), 504.0f,
                                  static_cast<float>(i + 1), 0.9f, 0.0f});
            }
            cv::Mat m(static_cast<int>(lignes.size()), 7, CV_32F);
            for (int r = 0; r < m.rows; ++r)
                for (int k = 0; k < 7; ++k) m.at<float>(r, k) = lignes[r][k];
            rt->last_tracks.store(std::make_shared<const cv::Mat>(m));
        }
    }
    void avancer() {
        t += PERIODE_IMAGE_S;
        horloge->avancer(PERIODE_IMAGE_S);
        analyser();
    }
};

void BM_PassePasserelle(benchmark::State& state) {
    Banc b;
    b.analyser();
    double total = 0.0;
    for (auto _ : state) {
        b.avancer();
        const auto t0 = std::chrono::steady_clock::now();
        const double now = b.horloge->maintenant();
        b.pont->observer(now, b.regie.get());
        benchmark::DoNotOptimize(b.pont->pas_decisions(now, b.regie.get()));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double ms = total * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["periode_%"] = 100.0 * ms / banc::PERIODE_IMAGE_MS;
}
BENCHMARK(BM_PassePasserelle)->Unit(benchmark::kMicrosecond);

}  // namespace
