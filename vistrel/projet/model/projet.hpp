#pragma once
// One complete Auto pilot set-up: a plan per camera, the director's settings, the video folder
// and the card layouts; its lookups and total rank orders, its one movement queue with a single
// favourite, and its file in the projects folder. Pure data: no thread, no lock, no clock; one
// thread changes a project at a time, and a copy for another thread is from_dict(to_dict()).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/projet/model/enregistrements.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot {

namespace fs = std::filesystem;

// An explicit open refused: the operator sentence, and the caller keeps its work in progress.
// Not a file-system error, which reaches the caller as such.
class ProjetRefuse : public ErreurValeur {
public:
    using ErreurValeur::ErreurValeur;
};

// Identifiers from 2^53 on are beyond what the interface's numbers carry: read, they are given
// anew like non-positive ones, and new ones are counted below them.
inline constexpr std::int64_t ID_MAX = std::int64_t{1} << 53;

struct Projet {
    using Plans = std::vector<std::shared_ptr<PlanCamera>>;
    using Zones = std::vector<std::shared_ptr<Zone>>;
    using Divertissements = std::vector<std::shared_ptr<Divertissement>>;

    std::string nom;
    Plans cameras;
    Reglages reglages;
    // Kept exactly as stored: a path the video library checks where it uses it.
    std::optional<std::string> dossier_videos;
    // Device name of REGIE_APPAREILS → that device's card layout.
    Json regie = Json::object();

    Projet() = default;
    explicit Projet(std::string n, Plans c = {}, Reglages r = {}, std::optional<std::string> dossier = std::nullopt,
                    Json regie_ = Json::object())
        : nom(std::move(n)), cameras(std::move(c)), reglages(std::move(r)), dossier_videos(std::move(dossier)),
          regie(std::move(regie_)) {}
    // A copy would share its plans with the original: threads take from_dict(to_dict()) instead.
    Projet(const Projet&) = delete;
    Projet& operator=(const Projet&) = delete;
    Projet(Projet&&) = default;
    Projet& operator=(Projet&&) = default;

    // ---- lookups: the project's own records, the first match in declaration order ----
    std::shared_ptr<PlanCamera> plan(std::string_view camera_key) const;
    std::shared_ptr<Zone> zone(std::int64_t zone_id) const;
    std::shared_ptr<Divertissement> divertissement(std::int64_t divert_id) const;

    // ---- orders: new lists of the project's records, total by (rank, declaration index) ----
    Zones toutes_zones() const;
    Zones _zones_ordonnees() const;
    // The enabled zones only, highest priority first.
    Zones zones_par_rang() const;
    // Zone ranks 1..N along the total order; returns that order.
    Zones renumeroter_rangs();
    Plans cameras_par_rang() const;
    Plans renumeroter_rangs_cameras();
    // A dragged order, possibly partial: the named records first, the others after in their
    // previous order; ranks 1..N.
    Plans reordonner_cameras(const std::vector<std::string>& cles);
    Zones reordonner_zones(const std::vector<std::int64_t>& zone_ids);

    // ---- the movement queue: by rank (never ranked: 10000), then cameras in rest order ----
    Divertissements divertissements_par_ordre() const;
    Divertissements reordonner_divertissements(const std::vector<std::int64_t>& ids);
    // The played movement goes to the bottom, the others move up one place.
    Divertissements tourner_divertissement(std::int64_t divert_id);
    // The first of `jouables` after `apres` in the queue, round the end; changes nothing.
    std::optional<std::int64_t> divertissement_prochain(const std::vector<std::int64_t>& jouables,
                                                        std::optional<std::int64_t> apres = std::nullopt) const;
    std::shared_ptr<Divertissement> divertissement_favori() const;
    // The one favourite, or none for an absent or unknown id.
    std::shared_ptr<Divertissement> definir_favori(std::optional<std::int64_t> divert_id);
    // 1 + the largest identifier of the whole project (every camera).
    std::int64_t nouvel_id_zone() const;
    std::int64_t nouvel_id_divertissement() const;

    // ---- the project file ----
    Json to_dict() const;
    // Never throws: a project named "" for anything but a mapping; identifiers, the favourite
    // and the zone ranks repaired.
    static Projet from_dict(const Json& data);
    void _deduplique_ids();
    // Tolerant (engine start): an unreadable or missing file gives the empty project named after
    // the stem. Strict (the operator's open): ProjetRefuse "Projet introuvable" or "Projet
    // illisible ; le travail en cours est conservé". A damaged file is set aside in both modes.
    // An error testing whether the file exists reaches the caller.
    static Projet charger(const fs::path& path, bool strict = false);
    // Atomic: the disk holds the old or the new file whole. `nouveau` never replaces a file.
    // False, logged and reported, when the save is refused.
    bool enregistrer(const fs::path& path, bool nouveau = false) const;

    // Compares the records, not the pointers.
    bool operator==(const Projet& autre) const;
};

// projects/ in the data folder, decided at each call and made (0700) when missing.
fs::path dossier_projets();
// The file of a project's name: letters, digits, spaces, "-" and "_" only, so the name can
// never leave the projects folder; "projet" when nothing is left.
fs::path chemin_projet(const Json& nom);
fs::path chemin_projet(std::string_view nom);
inline fs::path chemin_projet(const char* nom) { return chemin_projet(std::string_view(nom)); }
inline fs::path chemin_projet(const std::string& nom) { return chemin_projet(std::string_view(nom)); }
// The projects folder's "*.json" files, by code point of their names.
std::vector<fs::path> lister_projets();

}  // namespace vistrel::autopilot
