#pragma once
// The timestamped video reserve of one camera, read by the outputs at their own clock.
// Holds references to the acquisition's images, never copies; no clock is read inside: every
// time arrives as a parameter, in seconds on the image clock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::video {

// Standard frame rates, in images per second.
inline constexpr double CADENCES_STANDARD[11] = {10.0, 12.5, 15.0, 20.0, 24.0, 25.0, 30000.0 / 1001.0,
                                                 30.0, 50.0, 60000.0 / 1001.0, 60.0};

// An operator crop: x, y, width, height as fractions of the image; nothing means the whole image.
using Recadrage = std::optional<std::vector<double>>;

// What one output encoder remembers of one camera between two ticks.
struct CurseurSortie {
    double decalage = 0.0;
    std::optional<double> base_precedente;
    FramePtr derniere;
    std::uint64_t reserve = 0;  // identity of the reserve `derniere` came from (0: none)
    std::pair<std::int64_t, std::int64_t> pas_attendu{1, 1};
    std::int64_t repetees = 0;
    std::int64_t sautees = 0;
    std::int64_t tenues = 0;
    std::int64_t manques = 0;
};

class TamponVideo {
public:
    static constexpr std::int64_t MAX_OCTETS = 268435456;
    static constexpr std::size_t MAX_IMAGES = 240;
    static constexpr double PERIME_S = 1.0;
    static constexpr double MARGE_S = 0.18;
    static constexpr double LIBERTE = 0.6;
    static constexpr double BORD = 0.15;

    // Both values are truncated to whole numbers; a value that is not a finite number throws.
    explicit TamponVideo(double retard_ms = 100, double max_octets = static_cast<double>(MAX_OCTETS));
    TamponVideo(const TamponVideo&) = delete;
    TamponVideo& operator=(const TamponVideo&) = delete;

    // Writers.
    void ajouter(FramePtr frame);
    void regler(double retard_ms);
    void vider();
    void cadrer(const Recadrage& crop, std::optional<double> timestamp = std::nullopt);

    // Reads: none removes or changes anything.
    FramePtr lire(double now, std::optional<double> retard_ms = std::nullopt) const;
    FramePtr lire_sortie(double now, std::optional<double> retard_ms = std::nullopt) const;
    std::pair<FramePtr, Recadrage> lire_sortie_cadree(double now, std::optional<double> retard_ms = std::nullopt) const;
    std::pair<FramePtr, Recadrage> lire_sortie_suivie(double now, std::optional<double> retard_ms, CurseurSortie& curseur,
                                                      double periode_sortie) const;
    Json decrire(double now) const;

    // Snapshot of the fields, for the status and the tests.
    std::int64_t retard_ms() const;
    std::int64_t max_octets() const { return max_octets_; }
    bool limite() const;
    int decimation() const;
    std::int64_t octets() const;
    std::vector<FramePtr> images() const;
    std::vector<std::pair<double, Recadrage>> cadres() const;
    // The period of the held images in seconds (median per-index gap, 1/120 to 0.2 s).
    double periode_images() const;

private:
    // All below run with verrou_ held and never take it.
    FramePtr _choisir(double cible) const;
    FramePtr _choisir_sortie(double now, double cible) const;
    std::pair<FramePtr, double> _centrer(double now, double base, double cible, FramePtr choisie, CurseurSortie& curseur,
                                         double periode) const;
    double _periode_images() const;
    void _purger();
    void _retirer();
    double _marge() const;
    int _decimation_voulue() const;
    bool _garde(const Frame& f) const;
    void _decimer();
    Recadrage _recadrage_de(const Frame& f) const;

    const std::uint64_t identite_;
    mutable std::mutex verrou_;  // not re-entrant: the helpers above never take it
    std::deque<FramePtr> images_;
    std::deque<std::pair<double, Recadrage>> cadres_;
    std::int64_t octets_ = 0;
    std::int64_t max_octets_;
    std::int64_t retard_ms_;
    bool limite_ = false;
    int decimation_ = 1;
};

// The tolerant bounded integer reader: `defaut`, unbounded, when the value cannot be read.
std::int64_t entier(const Json& valeur, std::int64_t defaut, std::int64_t mini, std::int64_t maxi);
// The normalised video synchro settings.
Json reglages_video(const Json& valeur = nullptr);
// One camera's output delay in milliseconds from a normalised record.
std::int64_t retard_video_ms(const Json& cfg, std::int64_t camera_id);

}  // namespace vistrel::video
