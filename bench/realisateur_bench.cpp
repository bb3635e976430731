// One pure Auto pilot pass, set beside the 33.3 ms frame period of 30 Hz (target: at most 1 ms):
// the target table observes 8 cameras with 20 people over 24 zones, steps its zones, and the
// director makes its decisions. The reference is the observation alone, timed the same way.
// The time moves by one frame period per iteration, so zones ripen, are served and held.
#include <benchmark/benchmark.h>

#include <cmath>

#include "periode_banc.hpp"
#include "vistrel/autopilot/autopilot.hpp"

namespace {

using namespace vistrel::autopilot;

constexpr double PERIODE_IMAGE_S = banc::PERIODE_IMAGE_MS / 1000.0;
constexpr int CAMERAS = 8;
constexpr int PERSONNES = 20;

struct Banc {
    std::shared_ptr<Projet> projet = std::make_shared<Projet>("Banc");
    std::unique_ptr<TableCibles> table;
    std::unique_ptr<Realisateur> director;
    Cameras etats;
    double now = 0.0;

    Banc() {
        std::int64_t zone = 0, mouvement = 0;
        for (int c = 0; c < CAMERAS; ++c) {
            auto plan = std::make_shared<PlanCamera>();
            plan->camera_key = "cam:" + std::to_string(c + 1);
            plan->nom = "Caméra " + std::to_string(c + 1);
            plan->role = c % 2 ? "fixe" : "ptz";
            plan->rang = c + 1;
            plan->veille = Pose{};
            for (int z = 0; z < 3; ++z) {
                auto zn = std::make_shared<Zone>();
                zn->id = ++zone;
                zn->rang = zone;
                zn->camera_key = plan->camera_key;
                zn->rect = Quatre{z / 3.0, 0.0, 1.0 / 3.0, 1.0};
                zn->max_personnes = 2;
                plan->zones.push_back(zn);
            }
            auto d = std::make_shared<Divertissement>();
            d->id = ++mouvement;
            d->camera_key = plan->camera_key;
            d->v_pan = 0.1;
            d->mesuree = true;
            plan->divertissements.push_back(d);
            projet->cameras.push_back(plan);
            EtatCamera e;
            e.camera_key = plan->camera_key;
            etats.emplace(e.camera_key, e);
        }
        table = std::make_unique<TableCibles>(projet);
        director = std::make_unique<Realisateur>(projet, std::make_shared<Alea>(1));
    }

    // The people of one camera, drifting slowly across its zones.
    std::vector<Personne> gens(int c) const {
        std::vector<Personne> v;
        for (int i = c; i < PERSONNES; i += CAMERAS) {
            Personne p;
            p.track_id = i + 1;
            p.x = std::fmod(0.1 + 0.37 * i + 0.01 * now, 0.9);
            p.y = 0.2;
            p.w = 0.08;
            p.h = 0.5;
            p.hauteur_tete = 0.06;
            p.echelle_taille = 0.3;
            v.push_back(p);
        }
        return v;
    }

    void observer() {
        for (int c = 0; c < CAMERAS; ++c) table->observer(now, "cam:" + std::to_string(c + 1), gens(c));
    }

    void passe() {
        observer();
        table->pas(now);
        benchmark::DoNotOptimize(director->pas(now, *table, etats, std::string("cam:1")));
        now += PERIODE_IMAGE_S;
    }
};

using banc::chronometrer;

void BM_PasseAutopilote(benchmark::State& state) {
    Banc b;
    chronometrer(state, [&] { b.passe(); });
}
BENCHMARK(BM_PasseAutopilote)->Unit(benchmark::kMicrosecond);

void BM_ReferenceObservationSeule(benchmark::State& state) {
    Banc b;
    chronometrer(state, [&] {
        b.observer();
        b.now += PERIODE_IMAGE_S;
    });
}
BENCHMARK(BM_ReferenceObservationSeule)->Unit(benchmark::kMicrosecond);

}  // namespace
