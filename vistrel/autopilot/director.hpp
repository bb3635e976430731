#pragma once
// The Auto pilot's director: from the target table and what the caller declares of each camera,
// who frames which target (two cameras at most), who rests, which motor orders leave or are sent
// again, which camera the programme should show and why, when a long shot is broken by a
// diversion and which one. It decides and never executes. Pure: time comes in as `now`,
// randomness from an injected source; no clock, thread or lock; one caller at a time.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vistrel/autopilot/divert_policy.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::autopilot {

using studio::CandidatVideo;

// A project movement's id, or "video:" and a catalogue id for a library clip.
using DivertId = std::variant<std::int64_t, std::string>;
std::string texte_id(const DivertId& id);

inline constexpr double TRANSITION_MAX_S = 8.0;
inline constexpr double REPOS_APRES_ECHEC_S = 15.0;
inline constexpr double DELAI_DEMANDE_S = 3.0;
inline constexpr double RELANCE_ORDRE_S = 2.0;
inline constexpr int RELANCES_MAX = 3;
// Kind of a role → the declared camera state that shows it fulfilled.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ETAT_POUR_ROLE{
    {{"cadrer", "tracking"}, {"divertissement", "divertissement"}, {"veille", "veille"}}};
// The pseudo camera key of a library clip.
inline constexpr std::string_view CLE_VIDEO = "@video";
// Rank of a zone the project no longer has: after every real one.
inline constexpr std::int64_t RANG_ABSENT = 10000;

// What the caller knows of one camera at the moment of a pass.
struct EtatCamera {
    std::string camera_key;
    std::string etat = "veille";
    bool en_ligne = true;
    std::optional<Pose> pose;
    std::optional<double> divert_debut;
    std::optional<std::int64_t> cible;
    double depuis = 0.0;  // 0.0 or less: unset

    bool operator==(const EtatCamera&) const = default;
};

// One order; the caller may refuse it.
struct Decision {
    std::string kind;  // "antenne", "cadrer", "divertissement", "veille", "arret", "video"
    std::string camera_key;
    std::optional<std::int64_t> zone_id;
    std::optional<Pose> pose;
    std::optional<DivertId> divert_id;
    std::optional<double> demarre_a;
    std::string raison;

    bool operator==(const Decision&) const = default;
};

// The diversion armed to break a long shot: its camera leaves its rest at `debut`, off air, and
// the programme cuts to it at `montrer_a`.
struct _Respiration {
    std::string camera_key;
    DivertId divert_id;
    double debut = 0.0;
    double montrer_a = 0.0;

    bool operator==(const _Respiration&) const = default;
};

// The director's role of a camera: ("cadrer", zone id), ("divertissement", diversion id) or
// ("veille", none). Not the plan's "ptz" or "fixe".
struct Role {
    std::string kind;
    std::optional<DivertId> ident;

    static Role cadrer(std::int64_t zone_id) { return {"cadrer", DivertId(zone_id)}; }
    static Role divertissement(DivertId id) { return {"divertissement", std::move(id)}; }
    static Role veille() { return {"veille", std::nullopt}; }
    bool operator==(const Role&) const = default;
};

// A diversion as the director reads it, a project movement or a library clip.
struct Diversion {
    DivertId id;
    std::string name;
    std::string camera_key;
    double duree_s = 0.0;

    bool operator==(const Diversion&) const = default;
};

// The one source of randomness: a uniform pick among n, one draw per call. Shared between the
// directors of one bridge, so a replay with one seed makes the same choices.
class Alea {
public:
    explicit Alea(std::optional<std::uint64_t> graine = std::nullopt);
    virtual ~Alea() = default;
    // An index in [0, n), n > 0.
    virtual std::size_t choice(std::size_t n);

private:
    std::mt19937_64 generateur_;
};

using Cameras = std::map<std::string, EtatCamera>;
using Plans = std::map<std::string, std::shared_ptr<PlanCamera>>;
using ZonesParId = std::map<std::int64_t, std::shared_ptr<Zone>>;
using Attributions = std::map<std::string, std::shared_ptr<Cible>>;
using Roles = std::vector<std::pair<std::string, Role>>;
// A row of the "À suivre" panel: zone_id, zone, camera_key, camera, rang, phase, servie, moment.
using Ligne = Json;

class Realisateur {
public:
    // The most cameras that frame at once, the programme camera included.
    static constexpr int TRAVAILLANTES = 2;
    // The target phases the director may attribute (the table's own four).
    static constexpr const std::array<std::string_view, 4>& INSCRITES = autopilot::INSCRITES;

    explicit Realisateur(std::shared_ptr<Projet> projet, std::shared_ptr<Alea> alea = nullptr);

    std::shared_ptr<Projet> projet;
    std::shared_ptr<Alea> alea;
    bool _suspendu = false;
    std::string _raison_suspension;
    bool _antenne_connue = false;
    std::optional<std::string> _antenne_vue;
    std::optional<std::string> _antenne_avant;
    std::optional<std::string> _antenne_demandee;
    double _demande_a = 0.0;
    std::optional<double> _derniere_bascule;
    std::optional<std::int64_t> _plan_zone;
    double _plan_debut = 0.0;
    std::map<std::string, Role> _ordres;
    std::map<std::string, double> _ordres_a;
    std::map<std::string, int> _relances;
    std::set<std::string> _tenues;
    std::map<std::string, double> _echec_jusqu;
    std::optional<_Respiration> _respiration;
    double _fondu_s = 0.0;
    std::vector<DivertId> _divert_dispo;
    std::optional<DivertId> _dernier_divert;
    std::vector<DivertId> _joues;
    // The clips that may be played now, set by the bridge before each pass.
    std::vector<CandidatVideo> videos;
    Restrictions _restrictions_divert;
    bool _secours_en_cours = false;
    std::vector<Ligne> _suivi;

    // ---- life: suspension by a manual gesture, resumption, forgetting ----
    bool suspendu() const { return _suspendu; }
    const std::string& raison_suspension() const { return _raison_suspension; }
    const std::optional<_Respiration>& respiration() const { return _respiration; }
    // One hard stop per held camera, in ascending key order, built before anything changes.
    std::vector<Decision> suspendre(double now, const std::string& raison = "");
    void reprendre(double now);
    // Forgets deleted zones and diversions, whose ids are given again to new objects.
    void oublier(const std::set<std::int64_t>& zones = {}, const std::set<DivertId>& divertissements = {});
    // Forgets one removed camera; the others keep their cycle.
    void retirer_camera(const std::string& cle, const std::set<std::int64_t>& zones,
                        const std::set<DivertId>& divertissements);

    // ---- the decision pass ----
    // The orders of one pass: the cut first, then the motor orders in their cameras' order; a
    // video diversion's alone. `fondu_s`: the mixer's exit fade (0 for a cut; NaN or negative
    // count as 0). Nothing while suspended.
    std::vector<Decision> pas(double now, const TableCibles& table, const Cameras& cameras,
                              const std::optional<std::string>& antenne = std::nullopt, bool en_fondu = false,
                              double fondu_s = 0.0);
    void _observer_antenne(double now, const std::optional<std::string>& antenne);
    std::set<std::string> _protegees(const std::optional<std::string>& antenne, bool en_fondu) const;
    bool _peut_couper(double now, const std::optional<std::string>& antenne) const;

    // ---- the shot clock as the interface shows it ----
    // {"zone_id", "depuis_s", "maximum_s", "restant_s", "divertissement", "blocage"}.
    Json plan_courant(double now) const;
    // Why a due respiration does not happen; "" when there is nothing to explain.
    std::string _blocage_respiration(double now, double maximum, double depuis) const;

    // ---- lookups ----
    // The camera's name in sentences: its plan's name, else its key; "personne" without key.
    static std::string _nom(const Plans& plans, const std::optional<std::string>& cle);
    // The plan's role ("ptz" without plan).
    static std::string _role(const Plans& plans, const std::string& cle);
    std::optional<Diversion> _divertissement(const std::optional<DivertId>& divert_id) const;
    void _oublier_ordre(const std::string& cle);
    // (entry margin, exit margin) in seconds, the fade given (else the pass's) included.
    std::pair<double, double> marges(std::optional<double> fondu_s = std::nullopt) const;
    std::vector<Ligne> a_suivre() const { return _suivi; }

    // ---- the "À suivre" panel ----
    void _maj_suivi(double now, const TableCibles& table, const Cameras& cameras, const Plans& plans,
                    const ZonesParId& zones, const std::optional<std::string>& antenne);

    // ---- programme choice ----
    // A target level counts a camera only when its zone has someone to show (the table's phase).
    std::vector<std::string> _niveau(std::string_view niveau, const std::vector<std::string>& dispo,
                                     const Cameras& cameras, const Plans& plans, const ZonesParId& zones,
                                     const TableCibles& table, const std::optional<std::string>& antenne = {}) const;
    std::optional<std::pair<std::string, std::string>> _meilleure(const Cameras& cameras, const Plans& plans,
                                                                  const ZonesParId& zones, const TableCibles& table,
                                                                  const std::set<std::string>& exclus,
                                                                  bool couverture = false,
                                                                  const std::optional<std::string>& antenne = {}) const;
    std::pair<std::optional<std::string>, std::string> _programme(
        double now, const Cameras& cameras, const Plans& plans, const ZonesParId& zones,
        const std::optional<std::pair<std::string, std::string>>& choix, bool cede,
        const std::optional<std::string>& antenne, const Roles& bloquees) const;

    // ---- shot clock ----
    void _suivre_le_plan(double now, const Cameras& cameras, const std::optional<std::string>& antenne,
                         const Attributions& attributions, const ZonesParId& zones);

    // ---- attribution and roles ----
    Attributions _attributions(double now, const TableCibles& table, const Cameras& cameras,
                               const ZonesParId& zones) const;
    static std::vector<std::shared_ptr<Cible>> _triees(const TableCibles& table, const ZonesParId& zones);
    static std::vector<std::shared_ptr<Cible>> _toutes(const TableCibles& table, const ZonesParId& zones);
    Roles _roles(const Cameras& cameras, const Plans& plans, const Attributions& attributions,
                 const ZonesParId& zones, const std::optional<std::string>& antenne) const;
    static std::set<std::string> _travaillantes(const Attributions& attributions, const ZonesParId& zones,
                                                const std::optional<std::string>& antenne);
    static std::optional<Role> _role_de_repos(const PlanCamera& plan);

    // ---- motor orders ----
    Roles _mouvements(double now, const Cameras& cameras, const Roles& roles);
    bool _ordre_perdu(double now, const std::string& cle);
    static bool _atteint(const EtatCamera& cam, const Role& role);
    void _surveiller_transitions(double now, const Cameras& cameras);
    Decision _ordre(const std::string& cle, const Role& role, const Plans& plans, const ZonesParId& zones,
                    const std::string& force = "") const;

    // ---- diversions ----
    std::vector<Diversion> candidats_divertissement(const Cameras& cameras, const Attributions& attributions,
                                                    const std::optional<std::string>& antenne) const;
    std::vector<DivertId> divertissements_jouables() const { return _divert_dispo; }
    std::optional<Diversion> _choisir_divertissement(const Cameras& cameras, const Attributions& attributions,
                                                     const std::optional<std::string>& antenne);
    void noter_joue(const DivertId& ident);
    void reinitialiser_historique() { _joues.clear(); }
    std::vector<DivertId> divertissements_joues() const { return _joues; }
    bool secours_en_cours() const { return _secours_en_cours && _respiration.has_value(); }
    std::optional<DivertId> divertissement_dernier() const { return _dernier_divert; }
    std::optional<DivertId> divertissement_prochain() const;
    std::optional<DivertId> _prochain(const std::vector<DivertId>& jouables) const;
    void fin_video(double now);
    void _secours(double now, const std::optional<std::string>& antenne);
    std::optional<std::string> _sentinelle() const;

private:
    // Every movement of the project in queue order, then the clips.
    std::vector<DivertId> _ordre_file() const;
};

// The sentence of one target of the "À suivre" panel; `zone` is not read, and without settings
// the defaults give an approximate countdown rather than a failure.
std::string phrase_du_moment(const Cible& cible, const Zone* zone, double now, bool a_lantenne = false,
                             const std::optional<std::string>& zone_servie = std::nullopt,
                             const Reglages* reglages = nullptr);

// The director's own small helpers (apart from the model's readers of the same names).
namespace realisation {
std::string _suivie(const Cible& cible, double now);
std::string _prete(const std::optional<std::string>& zone_servie);
// A rising counter in whole seconds: the integer part, at least 0 (0 for a non-finite value).
std::int64_t _entier(double valeur);
// A countdown in whole seconds: rounded up past 1e-9, at least 0 (0 for a non-finite value).
std::int64_t _reste(double valeur);
// (rank of the target's zone, or 10000 when missing; zone id): the one priority order.
std::pair<std::int64_t, std::int64_t> _rang(const Cible& cible, const ZonesParId& zones);
}  // namespace realisation

}  // namespace vistrel::autopilot
