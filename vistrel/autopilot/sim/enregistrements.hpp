#pragma once
// The bench's records. The room (Monde: its cameras and walk-on people) knows who the cameras are
// and whether they answer, never what the software decided; what a camera is doing lives in its
// EtatSimule, which is what the director reads. Every pose a record holds is its own copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/sim/geometrie.hpp"

namespace vistrel::autopilot::sim {

// Someone in the room, placed by the feet (a box's centre moves with raised arms); the id is also
// the track id every camera reports for this person.
struct Figurant {
    Figurant() = default;
    Figurant(std::int64_t id_, double x_, double y_, std::optional<std::string> identite_ = std::nullopt)
        : id(id_), x(x_), y(y_), identite(std::move(identite_)) {}

    std::int64_t id = 0;
    double x = 0.0;
    double y = 0.0;
    std::optional<std::string> identite;
    // Where the person walks to; absent while standing.
    std::optional<Paire> vers;
    double vitesse = 0.12;
    double largeur = 0.05;
    double hauteur = 0.24;

    // Walks straight towards `vers` and lands exactly on it, never beyond.
    void avancer(double dt);

    bool operator==(const Figurant&) const = default;
};

// A camera as the room knows it: the room, not the project, says whether it moves.
struct CameraMonde {
    std::string camera_key;
    std::string nom;
    std::string role = "ptz";
    bool en_ligne = true;

    bool operator==(const CameraMonde&) const = default;
};

struct Monde {
    std::vector<CameraMonde> cameras;
    std::vector<Figurant> figurants;

    // One online camera per plan of the project, in its order, and nobody: a person placed by
    // default would set a zone off before anything was asked.
    static Monde depuis_projet(const Projet& projet);
    // The room's own records (a change through them is a change of the room), or null.
    CameraMonde* camera(std::string_view camera_key);
    const CameraMonde* camera(std::string_view camera_key) const;
    Figurant* figurant(std::int64_t fid);
    const Figurant* figurant(std::int64_t fid) const;
    void avancer(double dt);

    bool operator==(const Monde&) const = default;
};

// A travel under way and the state it gives on arrival.
struct _Trajet {
    Pose depart;
    Pose arrivee;
    double debut = 0.0;
    double fin = 0.0;
    std::string etat;
    std::optional<std::int64_t> cible;
    std::optional<Quatre> cadre;

    bool operator==(const _Trajet&) const = default;
};

// One camera as the software sees it.
struct EtatSimule {
    std::string camera_key;
    std::string etat = "veille";
    Pose pose;
    std::optional<std::int64_t> cible;
    double depuis = 0.0;
    // Digital crop of a camera without motors: x, y, width, height in source-image fractions.
    std::optional<Quatre> cadre;
    std::int64_t vues = 0;
    std::optional<std::int64_t> divert;
    double divert_debut = 0.0;
    std::optional<_Trajet> trajet;

    bool operator==(const EtatSimule&) const = default;
};

// One journal line.
struct Evenement {
    double t = 0.0;
    std::string type;
    std::string texte;

    // {"t" rounded to 2 decimals, "type", "texte"}.
    Json to_dict() const;

    bool operator==(const Evenement&) const = default;
};

}  // namespace vistrel::autopilot::sim
