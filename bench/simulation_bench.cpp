// An hour of the bench's busiest scene (36,000 steps of 0.1 s: walk-ons climbing to the ambo and
// the lectern, the recognised priest, all leaving again, every minute) beside the same calls of
// the target table and the director alone, replayed on the inputs one recorded run gave them
// (the people each camera saw, the directions of scene-anchored zones, what was on air, the
// camera states). The difference is the bench's own share: the room, travel, framing,
// observation, execution and journal.
#include <benchmark/benchmark.h>

#include <tuple>

#include "vistrel/autopilot/sim/sim.hpp"
#include "vistrel/commun/json.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::autopilot;
using namespace vistrel::autopilot::sim;

constexpr int PAS_PAR_CYCLE = 600;
constexpr int CYCLES = 60;

// The operator's gestures of one minute, by step.
struct Script {
    std::int64_t a = 0, b = 0, c = 0;

    void jouer(Simulation& s, int pas) {
        switch (pas % PAS_PAR_CYCLE) {
            case 0:
                a = s.ajouter_figurant(0.4, 0.9);
                s.deplacer(a, 0.67, 0.6);
                break;
            case 100:
                b = s.ajouter_figurant(0.1, 0.9);
                s.deplacer(b, 0.23, 0.6);
                break;
            case 200:
                c = s.ajouter_figurant(0.45, 0.85, "Le curé");
                s.deplacer(c, 0.5, 0.75);
                break;
            case 400:
                s.deplacer(a, 0.4, 0.95);
                break;
            case 450:
                s.retirer(a);
                break;
            case 500:
                s.retirer(b);
                break;
            case 550:
                s.retirer(c);
                break;
        }
    }
};

using Services = std::vector<std::pair<bool, std::int64_t>>;

// What one step handed the table and the director.
struct Entrees {
    double t = 0.0;
    std::vector<std::tuple<std::string, std::vector<Personne>, bool>> vues;
    Services avant;
    Cameras cameras;
    std::optional<std::string> antenne;
    bool en_fondu = false;
    std::vector<Decision> decisions;
    Services apres;
};

struct Enregistrement {
    std::vector<Entrees> pas;
    std::vector<std::optional<ptz::Point>> directions;
    std::string etat_final;
};

// The table calls the bench makes to tell it what is on air (true: served).
Services services(const Simulation& s) {
    Services l;
    for (const auto& c : s.table->tableau()) {
        const EtatSimule* e = s.etats.trouver(c->camera_key);
        if (!e || e->etat != "tracking" || e->cible != c->zone_id) continue;
        l.emplace_back(s.antenne == c->camera_key, c->zone_id);
    }
    return l;
}

// One step in the bench's own order, its table and director inputs kept aside.
void pas_enregistre(Simulation& s, Enregistrement& r) {
    Entrees e;
    const double d = s.pas_s;
    s.t = s.t + d;
    s.monde->avancer(d);
    s._avancer_cameras(d);
    e.t = s.t;
    e.cameras = s._observer();
    for (const auto& camera : s.monde->cameras) {
        const EtatSimule* etat = s.etats.trouver(camera.camera_key);
        if (!etat || etat->etat == "transition") continue;
        e.vues.emplace_back(camera.camera_key,
                            camera.en_ligne ? s.personnes_vues(camera.camera_key) : std::vector<Personne>{},
                            etat->etat == "veille");
    }
    for (const auto& [nature, cible] : s.table->pas(s.t)) s._journaliser("cible", s._phrase_evenement(nature, *cible));
    e.avant = services(s);
    s._servir_ou_attendre();
    e.antenne = s.antenne;
    e.en_fondu = s._en_fondu();
    e.decisions = s.realisateur->pas(s.t, *s.table, e.cameras, s.antenne, s._en_fondu());
    for (const auto& decision : e.decisions) s._appliquer(decision);
    if (!e.decisions.empty()) {
        e.apres = services(s);
        s._servir_ou_attendre();
    }
    r.pas.push_back(std::move(e));
}

std::string une_heure() {
    Simulation s;
    Script script;
    for (int k = 0; k < PAS_PAR_CYCLE * CYCLES; ++k) {
        script.jouer(s, k);
        s.pas();
    }
    return ecrire_json(s.etat());
}

const Enregistrement& enregistrement() {
    static const Enregistrement r = [] {
        Enregistrement e;
        Simulation s;
        s.table = std::make_unique<TableCibles>(s.projet, [&s, &e](const std::string& cle, const Personne& p) {
            const auto direction = s._monde_de(cle, p);
            e.directions.push_back(direction);
            return direction;
        });
        Script script;
        for (int k = 0; k < PAS_PAR_CYCLE * CYCLES; ++k) {
            script.jouer(s, k);
            pas_enregistre(s, e);
        }
        e.etat_final = ecrire_json(s.etat());
        return e;
    }();
    return r;
}

void BM_BancUneHeure(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(une_heure());
    state.counters["pas"] = PAS_PAR_CYCLE * CYCLES;
}
BENCHMARK(BM_BancUneHeure)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TableEtRealisateurSeuls(benchmark::State& state) {
    const Enregistrement& r = enregistrement();
    // The recorded run is the bench's own run, step for step.
    if (r.etat_final != une_heure()) {
        state.SkipWithError("l'enregistrement ne rejoue pas le banc");
        return;
    }
    const auto projet = std::make_shared<Projet>(projet_demo());
    bool verifie = false;
    for (auto _ : state) {
        std::size_t suivante = 0;
        TableCibles table(projet, [&r, &suivante](const std::string&, const Personne&) { return r.directions[suivante++]; });
        Realisateur realisateur(projet, std::make_shared<Alea>(GRAINE));
        std::size_t ordres = 0;
        for (const auto& e : r.pas) {
            for (const auto& [cle, personnes, surveillees] : e.vues) table.observer(e.t, cle, personnes, surveillees);
            benchmark::DoNotOptimize(table.pas(e.t));
            for (const auto& [servie, zone] : e.avant) servie ? table.servir(e.t, zone) : table.attendre(e.t, zone);
            const auto decisions = realisateur.pas(e.t, table, e.cameras, e.antenne, e.en_fondu);
            // The first replay must give the recorded orders, or it times something else.
            if (!verifie && decisions != e.decisions) {
                state.SkipWithError("le rejeu ne donne pas les ordres enregistrés");
                return;
            }
            ordres += decisions.size();
            for (const auto& [servie, zone] : e.apres) servie ? table.servir(e.t, zone) : table.attendre(e.t, zone);
        }
        benchmark::DoNotOptimize(ordres);
        verifie = true;
    }
    state.counters["pas"] = static_cast<double>(r.pas.size());
}
BENCHMARK(BM_TableEtRealisateurSeuls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
