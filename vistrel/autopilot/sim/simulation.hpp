#pragma once
// The Auto pilot's bench: a synthetic room around the real target table and the real director.
// Only the eyes (detections computed from the walk-on people) and the arms (cameras that travel
// in a time growing with the distance, crops that are immediate) are made up. No clock of its
// own (time moves only through its steps), no thread, no disk, randomness from one seeded
// generator: a scenario replays to the last digit. One caller at a time.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/autopilot/director.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/sim/enregistrements.hpp"
#include "vistrel/autopilot/sim/geometrie.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/ptz/projection.hpp"

namespace vistrel::autopilot::sim {

// The seed of the bench's generator when the caller gives none.
inline constexpr std::uint64_t GRAINE = 1789;
// The shortest default step a bench takes.
inline constexpr double PAS_MIN_S = 0.001;

// The camera states by key, in the room's camera order.
class Etats {
public:
    EtatSimule* trouver(std::string_view camera_key);
    const EtatSimule* trouver(std::string_view camera_key) const;
    // The state of a key; ErreurCle when there is none.
    EtatSimule& at(std::string_view camera_key);
    const EtatSimule& at(std::string_view camera_key) const;
    // Replaces the state of its key in place, or adds it at the end.
    void poser(EtatSimule etat);
    std::size_t size() const { return etats_.size(); }
    bool empty() const { return etats_.empty(); }
    auto begin() { return etats_.begin(); }
    auto end() { return etats_.end(); }
    auto begin() const { return etats_.begin(); }
    auto end() const { return etats_.end(); }

private:
    std::vector<EtatSimule> etats_;
};

// What a bench is built on besides its project; everything absent takes the bench's default.
struct OptionsSimulation {
    std::shared_ptr<Monde> monde;
    std::shared_ptr<Alea> alea;
    // Seconds: a number, or a text that reads as one.
    Json pas_s = PAS_DEFAUT;
};

class Simulation {
public:
    // Without a project, the demonstration project; without a room, the project's room. A step
    // length that reads as no number throws the conversion's error and no bench is made.
    explicit Simulation(std::shared_ptr<Projet> projet = nullptr, OptionsSimulation options = {});
    // The table holds a conversion that points back at its bench.
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    std::shared_ptr<Projet> projet;
    std::shared_ptr<Monde> monde;
    std::shared_ptr<Alea> alea;
    double pas_s = PAS_DEFAUT;
    double t = 0.0;
    std::optional<std::string> antenne;
    // Oldest first, the JOURNAL_MAX newest lines.
    std::deque<Evenement> journal;
    Etats etats;
    double _fondu_fin = 0.0;
    std::int64_t _prochain_figurant = 1;
    std::unique_ptr<TableCibles> table;
    std::unique_ptr<Realisateur> realisateur;

    // ---- reset, camera states and names ----
    // Empty room, cameras at rest, clock at zero; keeps the project, the room's cameras and
    // their online flags, the step length and the generator, whose sequence goes on.
    void reinitialiser();
    void _poser_etats();
    // The room decides; the project only for a camera the room does not have.
    bool _motorisee(std::string_view camera_key) const;
    // "personne" without a key; the room's name, the plan's, else the key itself.
    std::string _nom(const std::optional<std::string>& camera_key) const;

    // The absolute direction of a detection's head point, or nothing when the position is not
    // fresh (unknown, offline or travelling camera): an invented angle would send a camera away.
    std::optional<ptz::Point> _monde_de(const std::string& camera_key, const Personne& personne) const;

    void _journaliser(std::string type, std::string texte);

    // ---- the step and the bench's clock ----
    // One step in a fixed order: clock, room, cameras, observation, the table's events, what is
    // on air, the director's orders, their execution, what is on air again when there were
    // orders. The default step without `dt`; a `dt` that reads as no number throws before
    // anything moves, a negative one counts as 0. Returns the orders, executed.
    std::vector<Decision> pas();
    std::vector<Decision> pas(const Json& dt);
    // ceil(secondes / pas_s - 1e-9) default steps, at least 0; ErreurValeur before any step for
    // a duration that gives no whole number of steps.
    std::int64_t avancer(double secondes);
    using Condition = std::function<bool(const Simulation&)>;
    // Tests the condition before each of at most ceil(limite_s / pas_s) steps, then once more.
    bool jusqu_a(const Condition& condition, double limite_s = 30.0);

    // ---- observation ----
    // The people in the camera's source image (never a crop), in the room's order: a box
    // standing on the feet, seen when the feet are, scaled by the camera's magnification.
    std::vector<Personne> personnes_vues(std::string_view camera_key) const;
    // Every camera's pass to the table (none while travelling; its zones watched only at rest)
    // and what the director is told of it.
    Cameras _observer();

    // ---- execution of the director's orders ----
    void _appliquer(const Decision& decision);
    void _cadrer(EtatSimule& etat, std::optional<std::int64_t> zone_id);
    void _jouer(EtatSimule& etat, const std::optional<DivertId>& divert_id,
                std::optional<double> demarre_a = std::nullopt);
    // A target is served only while its camera frames it for good and is on air; framed off air
    // it waits. Repeating it does no harm.
    void _servir_ou_attendre();

    // ---- travel, movements and the antenna ----
    // A camera without motors, or one already there, arrives at once; the others travel.
    void _rejoindre(EtatSimule& etat, const std::optional<Pose>& arrivee, const std::string& vise,
                    std::optional<std::int64_t> cible = std::nullopt, std::optional<Quatre> cadre = std::nullopt);
    void _arriver(EtatSimule& etat, Pose pose, std::string vise, std::optional<std::int64_t> cible,
                  std::optional<Quatre> cadre);
    // A travelling camera does nothing else in a step, that of its arrival included.
    void _avancer_cameras(double dt);
    void _avancer_trajet(EtatSimule& etat, const _Trajet& trajet);
    void _avancer_divertissement(EtatSimule& etat);
    // A fade from one camera to another; the first take has none.
    void _basculer_antenne(const std::string& camera_key, const std::string& raison);
    bool _en_fondu() const { return t < _fondu_fin; }

    // ---- the operator's gestures ----
    // Coordinates of any kind go through _borne_valeur; an empty identity is none.
    std::int64_t ajouter_figurant(const Json& x, const Json& y, const std::optional<std::string>& identite = std::nullopt);
    bool deplacer(std::int64_t fid, const Json& x, const Json& y);
    bool retirer(std::int64_t fid);
    bool mettre_en_ligne(std::string_view camera_key, bool en_ligne = true);
    // The director lets go of every camera at once; its "arret" orders, executed.
    std::vector<Decision> suspendre(const std::string& raison = "");
    void reprendre();

    // ---- state export and journal ----
    // Everything a dashboard shows, 13 members in order.
    Json etat() const;
    Json _camera_dict(const CameraMonde& camera) const;
    Json _zone_dict(const Zone& zone, const Cible* cible) const;
    std::string _phrase_evenement(std::string_view nature, const Cible& cible) const;
    std::string _phrase_arrivee(const EtatSimule& etat) const;

    // ---- simulated framing ----
    // The person the zone's target locked (not the biggest in the image), or null.
    const Figurant* _sujet(std::optional<std::int64_t> zone_id) const;
    // The zone on the scene as (x0, y0, x1, y1), not clamped; nothing without geometry.
    std::optional<Quatre> _repere_scene(const PlanCamera& plan, const Zone& zone) const;
    // A new pose framing the zone or its subject; a copy of the rest pose when neither gives one.
    Pose _pose_cadrage(const PlanCamera& plan, const Zone& zone, const Figurant* sujet) const;
    // The square crop (x, y, side, side) of a camera without motors, 4 decimals; nothing when
    // there is nothing to frame.
    std::optional<Quatre> _cadre_numerique(const PlanCamera& plan, const Zone& zone, const Figurant* sujet) const;
    // One step of a framing camera catching up with its subject.
    void _avancer_suivi(EtatSimule& etat, double dt);
};

// The scene envelope (x0, y0, x1, y1) of a zone's corner directions, eight numbers or the older
// four (pan_min, tilt_min, pan_max, tilt_max).
Quatre enveloppe_scene(std::span<const double> monde);

// A scene coordinate from the operator, in [0, 1]: anything that is not a finite number gives 0.
double _borne(double valeur);
// A text read as a decimal number.
double _borne(std::string_view valeur);
double _borne(std::nullopt_t);
// A value of any kind: a number (a truth value as 0 or 1), a text, anything else 0.
double _borne_valeur(const Json& valeur);

}  // namespace vistrel::autopilot::sim
