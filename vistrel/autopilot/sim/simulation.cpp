/*
 * Assembles the bench, holds the lookup of camera states and resets everything between runs. A
 * project, room or generator that isn't supplied is replaced by a default. Construction and reset
 * both create the target table and the director, then lay one state per room camera. The table
 * receives a callback to _monde_de, which reads the room and the camera states to turn a seen
 * person into an absolute direction. The _borne functions bring the operator's coordinates into
 * the scene.
 */
#include "vistrel/autopilot/sim/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vistrel/autopilot/sim/demo.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::autopilot::sim {

// ---------------------------------------------------------------------------------------------
// Camera states

EtatSimule* Etats::trouver(std::string_view camera_key) {
    for (auto& e : etats_) {
        if (e.camera_key == camera_key) return &e;
    }
    return nullptr;
}

const EtatSimule* Etats::trouver(std::string_view camera_key) const {
    // The search changes nothing, so the non-const version is reused and its result becomes const
    // again on return.
    return const_cast<Etats*>(this)->trouver(camera_key);
}

EtatSimule& Etats::at(std::string_view camera_key) {
    auto* e = trouver(camera_key);
    if (!e) throw ErreurCle(std::string(camera_key));
    return *e;
}

const EtatSimule& Etats::at(std::string_view camera_key) const { return const_cast<Etats*>(this)->at(camera_key); }

void Etats::poser(EtatSimule etat) {
    // A known key is overwritten in place, which keeps keys unique and the order of the states
    // unchanged.
    if (auto* e = trouver(etat.camera_key)) {
        *e = std::move(etat);
        return;
    }
    etats_.push_back(std::move(etat));
}

// ---------------------------------------------------------------------------------------------
// Construction and reset

Simulation::Simulation(std::shared_ptr<Projet> p, OptionsSimulation options)
    : projet(p ? std::move(p) : std::make_shared<Projet>(projet_demo())),
      monde(options.monde ? std::move(options.monde) : std::make_shared<Monde>(Monde::depuis_projet(*projet))),
      alea(options.alea ? std::move(options.alea) : std::make_shared<Alea>(GRAINE)),
      // This operand order turns NaN into the floor.
      pas_s(std::max(PAS_MIN_S, en_reel(options.pas_s))) {
    // The callback captures this, so the bench must stay at the same address for as long as the
    // table may call it.
    table = std::make_unique<TableCibles>(
        projet, [this](const std::string& cle, const Personne& personne) { return _monde_de(cle, personne); });
    realisateur = std::make_unique<Realisateur>(projet, alea);
    _poser_etats();
}

void Simulation::reinitialiser() {
    t = 0.0;
    antenne.reset();
    _fondu_fin = 0.0;
    _prochain_figurant = 1;
    // Only the people leave: the cameras stay in the room, and one that was offline is still
    // offline after the reset.
    monde->figurants.clear();
    journal.clear();
    // The director's timers are exactly what a reset must flatten.
    table = std::make_unique<TableCibles>(
        projet, [this](const std::string& cle, const Personne& personne) { return _monde_de(cle, personne); });
    realisateur = std::make_unique<Realisateur>(projet, alea);
    _poser_etats();
    // Logged last, after the clock and the journal are cleared, so it is dated 0.
    _journaliser("auto", "Simulation réinitialisée");
}

// Builds a fresh set and swaps it in whole, so a state whose camera has left the room doesn't
// survive. A camera without a plan or a rest pose starts from the default pose.
void Simulation::_poser_etats() {
    Etats nouveaux;
    for (const auto& camera : monde->cameras) {
        const auto plan = projet->plan(camera.camera_key);
        EtatSimule etat;
        etat.camera_key = camera.camera_key;
        etat.etat = "veille";
        // A copy: travelling interpolates the pose in place, and the project's rest pose stays.
        etat.pose = _copie(plan ? plan->veille : std::nullopt);
        nouveaux.poser(std::move(etat));
    }
    etats = std::move(nouveaux);
}

bool Simulation::_motorisee(std::string_view camera_key) const {
    // The room's role wins; the project's is read only for a camera the room doesn't know.
    if (const auto* camera = monde->camera(camera_key)) return camera->role == "ptz";
    if (const auto plan = projet->plan(camera_key)) return plan->role == "ptz";
    return false;
}

std::string Simulation::_nom(const std::optional<std::string>& camera_key) const {
    if (!camera_key) return "personne";
    if (const auto* camera = monde->camera(*camera_key); camera && !camera->nom.empty()) return camera->nom;
    if (const auto plan = projet->plan(*camera_key); plan && !plan->nom.empty()) return plan->nom;
    return *camera_key;
}

std::optional<ptz::Point> Simulation::_monde_de(const std::string& camera_key, const Personne& personne) const {
    const auto* camera = monde->camera(camera_key);
    const auto* etat = etats.trouver(camera_key);
    // No direction while travelling: the pose changes under the picture, so the point would be
    // unreliable.
    if (!camera || !etat || !camera->en_ligne || etat->etat == "transition") return std::nullopt;
    const auto [u, v] = personne.centre();
    // A fixed camera's picture is already the scene: a box centred at (0.5, 0.25) gives pan 0 and
    // tilt 0.5.
    const Paire scene = camera->role != "ptz" ? Paire{u, v} : vers_scene(etat->pose, u, v);
    const auto [pan, tilt] = scene_vers_monde(scene.first, scene.second);
    return ptz::Point{pan, tilt};
}

void Simulation::_journaliser(std::string type, std::string texte) {
    journal.push_back(Evenement{t, std::move(type), std::move(texte)});
    while (journal.size() > JOURNAL_MAX) journal.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Scene coordinates from the operator

double _borne(double valeur) {
    // Tested before clamping, so an infinity gives 0.0 and not the nearest bound.
    if (!std::isfinite(valeur)) return 0.0;
    return std::max(0.0, std::min(1.0, valeur));
}

double _borne(std::string_view valeur) {
    double x = 0.0;
    if (!lire_decimal(valeur, x)) return 0.0;
    return _borne(x);
}

double _borne(std::nullopt_t) { return 0.0; }

// Accepts what a form may send: true counts as 1.0, text is read as a decimal, and null, a list or
// an object gives 0.0 without an error.
double _borne_valeur(const Json& valeur) {
    if (valeur.is_boolean()) return _borne(valeur.get<bool>() ? 1.0 : 0.0);
    if (valeur.is_number()) return _borne(valeur.get<double>());
    if (valeur.is_string()) return _borne(std::string_view(valeur.get_ref<const std::string&>()));
    return 0.0;
}

}  // namespace vistrel::autopilot::sim
