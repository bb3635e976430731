// The Auto pilot's view as the telemetry publishes it up to twelve times a second on the
// control-room loop (target: at most 1 ms a call): `decrire` over 8 open cameras (6 fixed, 2
// motorised), 64 zones and 32 movements, beside the control room's own `describe` of the same 8
// cameras. Zones carry size filters, memorised shots and scene anchors, and their targets stand
// in every phase, so each branch of the view is taken.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "periode_banc.hpp"
#include "regie_banc.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::autopilot;

constexpr int CAMERAS = 8;
constexpr int ZONES_PAR_CAMERA = 8;
constexpr int MOUVEMENTS_PAR_CAMERA = 4;

struct Banc : banc::RegieBanc {
    std::shared_ptr<Projet> projet = std::make_shared<Projet>("Banc");
    std::unique_ptr<Passerelle> pont;

    Banc() : RegieBanc("vue-autopilot") {
        std::int64_t zone = 0, mouvement = 0;
        for (int c = 0; c < CAMERAS; ++c) {
            const bool ptz = c < 2;
            const std::string nom = "Caméra " + std::to_string(c + 1);
            const std::int64_t id = ouvrir(nom, ptz);
            auto plan = std::make_shared<PlanCamera>();
            plan->camera_key = cle_camera(id);
            plan->nom = nom;
            plan->role = ptz ? "ptz" : "fixe";
            plan->rang = c + 1;
            plan->veille = Pose{0.1 * c - 0.3, 0.05, 0.2};
            for (int z = 0; z < ZONES_PAR_CAMERA; ++z) {
                auto zn = std::make_shared<Zone>();
                zn->id = ++zone;
                zn->name = "Zone " + std::to_string(zone);
                zn->rang = zone;
                zn->camera_key = plan->camera_key;
                if (z % 4 == 3) {
                    zn->monde = Huit{10.0 * z, 5.0, 10.0 * z + 8.0, 5.0, 10.0 * z + 8.0, -3.0, 10.0 * z, -3.0};
                } else {
                    zn->rect = Quatre{z / 8.0, 0.0, 1.0 / 8.0, 1.0};
                }
                zn->taille_filtre = z % 2 == 0;
                zn->taille_echelle_ref = 1.0;
                if (z % 3 == 0) {
                    zn->action_zone = "plan";
                    if (ptz) zn->plan_pose = Pose{0.1, 0.0, 0.3};
                    else zn->plan_crop = Quatre{0.2, 0.2, 0.4, 0.4};
                }
                plan->zones.push_back(zn);
            }
            for (int d = 0; d < MOUVEMENTS_PAR_CAMERA; ++d) {
                auto dv = std::make_shared<Divertissement>();
                dv->id = ++mouvement;
                dv->name = "Mouvement " + std::to_string(mouvement);
                dv->camera_key = plan->camera_key;
                dv->v_pan = 0.1;
                dv->mesuree = true;
                dv->rang = mouvement;
                dv->apercu = std::string(64, 'a');
                plan->divertissements.push_back(dv);
            }
            projet->cameras.push_back(plan);
        }
        projet->definir_favori(3);
        OptionsPasserelle op;
        op.projet = projet;
        op.horloge = horloge;
        op.moteurs_en_fond = false;
        op.alea = std::make_shared<Alea>(1);
        pont = std::make_unique<Passerelle>(hub, regie.get(), op);
        pont->armer(true);
        // Targets in every phase, at the instant of a decision pass.
        const double now = horloge->maintenant();
        pont->_dernier_now = now;
        std::size_t i = 0;
        for (const auto& cible : pont->table->cibles()) {
            cible->phase = std::string(PHASES[i++ % PHASES.size()]);
            cible->depuis = now - 1.0;
            cible->occupants = static_cast<std::int64_t>(i % 3);
        }
    }
    ~Banc() { pont.reset(); }
};

void BM_DecrireAutopilot(benchmark::State& state) {
    Banc b;
    banc::chronometrer(state, [&] { benchmark::DoNotOptimize(b.pont->decrire(true, false)); });
}
BENCHMARK(BM_DecrireAutopilot)->Unit(benchmark::kMicrosecond);

void BM_DescribeStudio(benchmark::State& state) {
    Banc b;
    banc::chronometrer(state, [&] { benchmark::DoNotOptimize(b.regie->describe()); });
}
BENCHMARK(BM_DescribeStudio)->Unit(benchmark::kMicrosecond);

}  // namespace
