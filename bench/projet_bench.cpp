// The snapshot of the Auto pilot project that the control-room loop takes at each edit, to hand
// to the save queue: from_dict(to_dict()) of 8 cameras with 16 zones and 8 movements each, set
// beside the 33.3 ms frame period (target: at most 2 ms). The reference is a plain copy of the
// project's mapping, the least any snapshot could cost, timed the same way.
#include <benchmark/benchmark.h>

#include "periode_banc.hpp"
#include "vistrel/projet/model.hpp"

namespace {

using vistrel::Json;
using vistrel::autopilot::Projet;

const Projet& projet() {
    static const Projet p = [] {
        Json cameras = Json::array();
        int zone = 0, mouvement = 0;
        for (int c = 0; c < 8; ++c) {
            Json zones = Json::array(), divs = Json::array();
            for (int z = 0; z < 16; ++z) {
                zones.push_back(Json{{"id", ++zone},
                                     {"name", "Zone " + std::to_string(zone)},
                                     {"kind", z % 4 ? "anonyme" : "reconnaissance"},
                                     {"identite", "Personne " + std::to_string(z)},
                                     {"photos", {"a.jpg", "b.jpg"}},
                                     {"rang", zone},
                                     {"rect", {0.1, 0.2, 0.3, 0.4}},
                                     {"monde", {-0.5, 0.2, 0.5, 0.2, 0.5, -0.1, -0.5, -0.1}},
                                     {"action_zone", "plan"},
                                     {"plan_pose", {{"pan", 0.25}, {"tilt", -0.125}, {"zoom", 0.5}}},
                                     {"taille_filtre", true},
                                     {"taille_marge_moins", 20},
                                     {"taille_echelle_ref", 0.4}});
            }
            for (int d = 0; d < 8; ++d) {
                divs.push_back(Json{{"id", ++mouvement},
                                    {"name", "Mouvement " + std::to_string(mouvement)},
                                    {"depart", {{"pan", -0.3}, {"tilt", 0.1}, {"zoom", 0.2}}},
                                    {"apercu", std::string(64, 'a')},
                                    {"v_pan", 0.05},
                                    {"duree_s", 14.5},
                                    {"mesuree", true},
                                    {"rang", mouvement}});
            }
            cameras.push_back(Json{{"camera_key", "cam:" + std::to_string(c)},
                                   {"nom", "Caméra " + std::to_string(c)},
                                   {"role", c % 2 ? "fixe" : "ptz"},
                                   {"rang", c + 1},
                                   {"veille", {{"pan", 0.0}, {"tilt", 0.0}, {"zoom", 0.1}}},
                                   {"zones", zones},
                                   {"divertissements", divs}});
        }
        Json regie = {{"pc", {{"mode", "libre"}, {"ordre", {"p1", "p2", "m3"}}, {"positions", {{"p1", {0, 0}}}}}}};
        return Projet::from_dict(Json{{"nom", "Banc"}, {"cameras", cameras}, {"regie", regie}});
    }();
    return p;
}

using banc::chronometrer;

void BM_Instantane(benchmark::State& state) {
    const Projet& p = projet();
    chronometrer(state, [&] {
        Projet copie = Projet::from_dict(p.to_dict());
        benchmark::DoNotOptimize(copie);
    });
}
BENCHMARK(BM_Instantane)->Unit(benchmark::kMicrosecond);

void BM_ReferenceCopieDuDict(benchmark::State& state) {
    const Json d = projet().to_dict();
    chronometrer(state, [&] {
        Json copie = d;
        benchmark::DoNotOptimize(copie);
    });
}
BENCHMARK(BM_ReferenceCopieDuDict)->Unit(benchmark::kMicrosecond);

}  // namespace
