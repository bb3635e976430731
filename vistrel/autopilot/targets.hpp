#pragma once
// The Auto pilot's target table: one phase machine per zone of the project, fed by the people
// each camera sees. A zone ripens while someone stays in it, locks the person who woke it, is
// served or waits, holds its subject for the exit time, then falls back to rest. Pure: time comes
// in as `now` (seconds), no clock, no thread, no lock; one caller at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/projet/model.hpp"
#include "vistrel/groupes.hpp"
#include "vistrel/ptz/zone_monde.hpp"

namespace vistrel::vision {
struct ReglesCadrage;
}

namespace vistrel::autopilot {

inline constexpr std::array<std::string_view, 6> PHASES{"repos",   "occupee", "confirmee",
                                                        "servie",  "attente", "retenue"};
// The phases of a target on the board, the only ones the director may serve.
inline constexpr std::array<std::string_view, 4> INSCRITES{"confirmee", "servie", "attente", "retenue"};
inline constexpr double _TETE_SOUS_LE_HAUT = 0.12;

bool inscrite(std::string_view phase);
// An identity as the Auto pilot compares it: trimmed and case-folded, absent as "".
std::string identite_normale(const std::optional<std::string>& nom);

// One person seen by one camera, in fractions of the source image (x to the right, y downward).
struct Personne {
    // Head centre below the top of the body box, as a share of its height, when no head was located.
    static constexpr double TETE_SOUS_LE_HAUT = _TETE_SOUS_LE_HAUT;

    std::int64_t track_id = 0;
    double x = 0.0;  // left edge of the body box
    double y = 0.0;  // top edge
    double w = 0.0;
    double h = 0.0;
    // Recognised name.
    std::optional<std::string> identite;
    // Head centre, when the head location found one.
    std::optional<std::pair<double, double>> tete;
    // Head height as a fraction of the source image height.
    std::optional<double> hauteur_tete;
    // Size scale of the camera image when the person was seen.
    std::optional<double> echelle_taille;

    // Where the head is taken to be: the located head, else its usual place on the body box
    // (never the body's middle, which would jump when the head is lost).
    std::pair<double, double> centre() const;
    // The same person for the group rules, copied unchanged; it always has a head point.
    groupes::Individu individu() const;

    bool operator==(const Personne&) const = default;
};

// The public state of one zone, what the director and the interface read.
struct Cible {
    std::int64_t zone_id = 0;
    std::string camera_key;
    std::string phase = "repos";
    std::int64_t occupants = 0;
    std::optional<std::int64_t> sujet;
    double depuis = 0.0;
    std::optional<double> servie_depuis;

    bool operator==(const Cible&) const = default;
};

// The notebook of one zone, kept apart so the published target never fills with counters.
struct _Suivi {
    std::set<std::int64_t> presents;
    std::set<std::int64_t> vus;
    std::map<std::int64_t, double> entrees;
    std::map<std::int64_t, double> vues;
    bool sujet_present = false;
    std::string avant_retenue = "confirmee";
    groupes::GroupeStable groupe;
    Json groupement = Json::object();
};

// Where a zone watches and whom: a change of any of these re-arms its target.
struct SignatureZone {
    bool enabled = true;
    std::string camera_key;
    std::string kind;
    std::optional<Quatre> rect;
    std::optional<Huit> monde;
    std::optional<std::string> identite;
    bool taille_filtre = false;
    double taille_reference = 0.0;
    double taille_tolerance = 0.0;
    std::optional<double> taille_marge_moins;
    std::optional<double> taille_marge_plus;
    std::optional<double> taille_echelle_ref;

    static SignatureZone de(const Zone& zone);
    bool operator==(const SignatureZone&) const = default;
};

// The absolute direction (pan, tilt) of a person of a camera, or none when it cannot be known.
using DirectionMonde = std::function<std::optional<ptz::Point>(const std::string& camera_key, const Personne&)>;

// Track id → evaluation {"raison", "taille"}, in the order the people were given.
using Evaluations = groupes::Ordonne<Json>;
// (head height, size scale) of the people measured in a zone.
using Mesures = std::vector<std::pair<double, double>>;

class TableCibles {
public:
    // A track last seen in a zone at most this long ago still counts as present there.
    static constexpr double PRESENCE_S = 0.5;

    explicit TableCibles(std::shared_ptr<Projet> projet, DirectionMonde monde = {});

    std::shared_ptr<Projet> projet;
    // The control room's framing rules for the group admission; defaults while none.
    std::shared_ptr<const vision::ReglesCadrage> cadrage;

    // Re-indexes the project's zones, re-arming only those whose signature changed; the zones of
    // `conserver` changed frame without moving in the scene and keep their state.
    void recharger(const std::vector<std::int64_t>& conserver = {});

    // One camera's people at `now`. `zones_surveillees` false: the camera left its rest, so only
    // the zone it holds (`zone_tenue`, else worked out) is still counted.
    void observer(double now, const std::string& camera_key, const std::vector<Personne>& personnes,
                  bool zones_surveillees = true, std::optional<std::int64_t> zone_tenue = std::nullopt);
    bool _dans(const Zone& zone, const Personne& personne) const;
    void _compter(double now, const Zone& zone, Cible& cible, _Suivi& suivi, const std::vector<Personne>& dedans);
    void _eteindre(double now, Cible& cible, _Suivi& suivi);

    // Advances every zone once, in global rank order: the events "confirmee", "reprise" and
    // "disparue" with the table's own targets.
    std::vector<std::pair<std::string, std::shared_ptr<Cible>>> pas(double now);
    std::optional<std::string> _avancer(double now, const Zone& zone, Cible& cible, _Suivi& suivi);
    void servir(double now, std::int64_t zone_id);
    void attendre(double now, std::int64_t zone_id);
    static void _basculer(double now, Cible& cible, std::string_view phase);
    static std::optional<std::int64_t> _doyen(const _Suivi& suivi);
    std::optional<std::int64_t> _zone_en_cours(const std::string& camera_key) const;
    bool _prise_ailleurs(const Zone& zone) const;
    std::vector<std::shared_ptr<Zone>> _zones_triees() const;

    // ---- read views: the table's own records, in global rank order ----
    std::vector<std::shared_ptr<Cible>> cibles() const;
    std::vector<std::shared_ptr<Cible>> tableau() const;
    std::shared_ptr<Cible> cible(std::int64_t zone_id) const;
    // The zone's latest grouping, the notebook's own map; an empty map for an unknown zone.
    const Json& groupe(std::int64_t zone_id) const;
    // A copy of the zone's latest head measures when observed at most `fraicheur_s` ago.
    Mesures mesures(std::int64_t zone_id, double now, double fraicheur_s = 1.0) const;

    // Track id → {"zone_id", "zone", "etat", "taille", "restant_s", "detail", "zones"} for every
    // person one camera's zones evaluated, in order of first appearance.
    groupes::Ordonne<Json> etats_personnes(const std::string& camera_key, double now,
                                           std::optional<std::int64_t> zone_tenue = std::nullopt,
                                           const std::set<std::int64_t>& suivies = {},
                                           const std::string& contexte = "") const;

    // ---- state, read by tests and the bench ----
    const std::map<std::int64_t, std::shared_ptr<Cible>>& _cibles_() const { return _cibles; }
    const std::map<std::int64_t, _Suivi>& _suivis_() const { return _suivis; }
    const std::map<std::string, std::vector<std::shared_ptr<Zone>>>& _par_camera_() const { return _par_camera; }
    const std::map<std::int64_t, Evaluations>& _evaluations_() const { return _evaluations; }
    _Suivi* _suivi(std::int64_t zone_id);

private:
    DirectionMonde _monde;
    std::map<std::int64_t, std::shared_ptr<Cible>> _cibles;
    std::map<std::int64_t, _Suivi> _suivis;
    std::map<std::int64_t, std::shared_ptr<Zone>> _zones;
    std::map<std::string, std::vector<std::shared_ptr<Zone>>> _par_camera;
    std::map<std::int64_t, Evaluations> _evaluations;
    std::map<std::int64_t, std::pair<double, Mesures>> _mesures;
    std::map<std::int64_t, SignatureZone> _signatures;

    std::optional<ptz::Point> _direction(const Zone& zone, const Personne& personne) const;
    std::int64_t _rang_zone(std::int64_t zone_id) const;
};

}  // namespace vistrel::autopilot
