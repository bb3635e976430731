#pragma once
// Framing several people as one subject: the person record the group logic works on, the
// spacing and envelope of people, the stable membership of one zone's group, the collective
// target of a motorised camera and the frame of a digital crop.
//
// Every position and size is a fraction of the camera's full source image, x to the right and
// y downward. Nothing here reads a clock: time, in seconds, always comes from the caller, so a
// recorded sequence replays exactly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/vision/cadrage.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::groupes {

// How long a member who left the group keeps its last admissible box, in seconds.
inline constexpr double SORTIE_S = 1.0;
// Free margin on each side of a group frame, as a share of its width.
inline constexpr double MARGE = 0.08;

// A loosely typed number (number, boolean as 1/0, decimal text with blanks around it) clamped
// to [low, high] (low wins when low > high); anything unreadable or not finite gives `defaut`,
// returned unclamped. Never fails.
double nombre(const Json& value, double defaut, double low, double high);

using Point = std::pair<double, double>;

// One person as the group logic sees it. Immutable: a changed person is a new record, so a kept
// copy (a leaving member's frozen box) never moves.
class Individu {
public:
    // Validates nothing: `lire` is the checked way in from outside data.
    Individu(std::int64_t track_id, double x, double y, double w, double h, std::optional<Point> tete = std::nullopt,
             std::optional<double> hauteur_tete = std::nullopt);

    std::int64_t track_id() const { return track_id_; }
    double x() const { return x_; }
    double y() const { return y_; }
    double w() const { return w_; }
    double h() const { return h_; }
    const std::optional<Point>& tete() const { return tete_; }
    const std::optional<double>& hauteur_tete() const { return hauteur_tete_; }

    // Where the head is taken to be: `tete`, else the box's middle 12 % of its height below its top.
    Point centre() const;

    // From a serialised record. Throws ErreurValeur "Personne invalide", "Coordonnées invalides",
    // "Taille invalide" or "Tête invalide"; ErreurCle for a missing coordinate; the conversion's
    // own error for a value that does not read. The result always has a head height.
    static Individu lire(const Json& data);

    // {"track_id", "x", "y", "w", "h", "tete": [x, y] or null, "hauteur_tete": number or null}.
    Json to_json() const;

    bool operator==(const Individu&) const = default;

private:
    std::int64_t track_id_;
    double x_, y_, w_, h_;
    std::optional<Point> tete_;
    std::optional<double> hauteur_tete_;
};

// Empty space between two bodies, in mean body widths across and mean body heights up and down,
// the larger of the two; 0 when the boxes overlap or touch.
double ecartement(const Individu& a, const Individu& b);

// The envelope of people: {"boite": [x, y, w, h], "centre": [middle of the envelope, mean head
// ordinate], "hauteur_tete": mean head height (0.15 × h for a person without one)}; null for
// an empty list.
Json geometrie(const std::vector<Individu>& personnes);

// Keys in the order they were first stored: storing again keeps the place, a removed key added
// again goes to the end. The group state and its results depend on this order.
template <class V>
class Ordonne {
public:
    using Entree = std::pair<std::int64_t, V>;

    bool contient(std::int64_t cle) const { return trouver(cle) != nullptr; }
    const V* trouver(std::int64_t cle) const {
        for (const auto& e : entrees_) {
            if (e.first == cle) return &e.second;
        }
        return nullptr;
    }
    const V& at(std::int64_t cle) const { return *trouver(cle); }
    void poser(std::int64_t cle, V valeur) {
        for (auto& e : entrees_) {
            if (e.first == cle) {
                e.second = std::move(valeur);
                return;
            }
        }
        entrees_.emplace_back(cle, std::move(valeur));
    }
    bool retirer(std::int64_t cle) {
        for (auto it = entrees_.begin(); it != entrees_.end(); ++it) {
            if (it->first == cle) {
                entrees_.erase(it);
                return true;
            }
        }
        return false;
    }
    template <class Garder>
    void garder_si(Garder garder) {
        std::erase_if(entrees_, [&](const Entree& e) { return !garder(e.first); });
    }
    void tronquer(std::size_t n) {
        if (entrees_.size() > n) entrees_.erase(entrees_.begin() + static_cast<std::ptrdiff_t>(n), entrees_.end());
    }
    std::vector<std::int64_t> cles() const {
        std::vector<std::int64_t> c;
        c.reserve(entrees_.size());
        for (const auto& e : entrees_) c.push_back(e.first);
        return c;
    }
    std::size_t size() const { return entrees_.size(); }
    bool empty() const { return entrees_.empty(); }
    void clear() { entrees_.clear(); }
    auto begin() const { return entrees_.begin(); }
    auto end() const { return entrees_.end(); }

    bool operator==(const Ordonne&) const = default;

private:
    std::vector<Entree> entrees_;
};

// The group one camera frames for one zone, observation after observation. Owned by one user and
// used by one thread at a time.
class GroupeStable {
public:
    // A jump of time larger than this empties the group.
    static constexpr double SAUT_S = 2.0;
    // Added to an elapsed time before it is compared with a delay.
    static constexpr double TOLERANCE_S = 1e-9;
    static constexpr int MEMBRES_MAX = 16;
    static constexpr std::size_t MINUTERIES_MAX = 64;

    GroupeStable() = default;

    // One observation at `now` (seconds, a number or its decimal text) of the people seen in the
    // zone. The parameters are loose numbers, clamped: maximum 1..16 (truncated), ecart 0..5,
    // delai 0..10 s, hysteresis 0..100 %. `prefere` seeds an empty group when it is seen.
    // Returns {"membres", "progression", "raisons", "sortants", "geometrie", "limites", "delai"}.
    // Throws ErreurValeur "Temps invalide" for a time that is not finite, the conversion's error
    // for one that does not read; the group is then unchanged.
    Json observer(const Json& now, const std::vector<Individu>& personnes, const Json& maximum = 1,
                  const Json& ecart = 1.0, const Json& delai = 2.0, const Json& hysteresis = 15.0,
                  std::optional<std::int64_t> prefere = std::nullopt);

    // {"membres": [serialised records], "entrees": {"id": time}, "sorties": {"id": time},
    // "dernier": time or null}.
    Json exporter() const;
    // The group an export describes; a value that is not a mapping gives an empty group.
    // Throws ErreurValeur "État de simulation invalide" for timers that are no mapping or hold
    // more than 64 entries, "Temps invalide" for a "dernier" that is not finite, a record's own
    // errors, and the conversion's error for a key or a value that does not read.
    static GroupeStable restaurer(const Json& data);

    const Ordonne<Individu>& membres() const { return membres_; }
    const Ordonne<double>& entrees() const { return entrees_; }
    const Ordonne<double>& sorties() const { return sorties_; }
    const std::optional<double>& dernier() const { return dernier_; }

    // Forgets one track at once, member, candidate or leaving: a person a zone's size rule
    // refuses leaves its group without the exit delay.
    void oublier(std::int64_t track_id) {
        membres_.retirer(track_id);
        entrees_.retirer(track_id);
        sorties_.retirer(track_id);
    }

    bool operator==(const GroupeStable&) const = default;

private:
    Ordonne<Individu> membres_;
    Ordonne<double> entrees_;
    Ordonne<double> sorties_;
    std::optional<double> dernier_;
};

// The members of a group result as one subject, in analysed-image pixels: the envelope of their
// bodies, one head as tall as their mean head at the envelope's middle and their mean head
// ordinate, and the largest head size at which the envelope still fits with MARGE on each side.
// Members are measured on this pass's `tracks` (rows x1, y1, x2, y2, track_id, ...); a leaving
// or unseen member counts with its frozen box from "limites". `size` is (width, height) of the
// analysed image. None when no member is on the tracks. Throws ErreurCle without "membres".
std::optional<control::Target> cible_collective(const cv::Mat& tracks, const std::map<int, vision::Tete>& tetes,
                                                std::pair<double, double> size, const Json& groupe,
                                                std::int64_t track_id);

// The frame [left, top, size, size] (fractions of the source) in which a group geometry shows:
// the mean head at the aimed head height, the envelope within 84 % of the width, at least 2 % of
// the source; `taille_fixe` imposes the size. Unbounded. None for a null geometry.
std::optional<std::array<double, 4>> cadre_groupe(const Json& geo, const vision::ReglesCadrage& regles, double now,
                                                  std::optional<double> taille_fixe = std::nullopt);

}  // namespace vistrel::groupes
