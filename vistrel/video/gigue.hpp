#pragma once
// How irregularly one camera's images arrive: smoothed delay, spread, 10 s peak, instant value.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::video {

inline constexpr double ALPHA = 0.03125;
inline constexpr double PIC_S = 10.0;
inline constexpr double INSTANT_S = 0.5;
inline constexpr double K_MIN = 2.0;
inline constexpr double K_MAX = 6.0;
inline constexpr double K_DEFAUT = 4.0;

// One writer (the camera's acquisition thread) calls noter and recommencer; decrire may run on
// any thread.
class EstimateurGigue {
public:
    EstimateurGigue();
    void recommencer();
    // The image's delay in seconds, never negative.
    double noter(double arrivee, std::optional<double> date = std::nullopt, std::optional<std::int64_t> index = std::nullopt,
                 bool datee_par_source = false);
    Json decrire(std::optional<double> maintenant = std::nullopt) const;

    double centre() const;
    double ecart() const;
    std::int64_t n() const;

private:
    // Writer-thread state, read and written without the lock.
    double _reconstruire(double arrivee, std::optional<std::int64_t> index);

    mutable std::mutex verrou_;  // a leaf: guards centre_, ecart_, n_, recents_
    double centre_ = 0.0;
    double ecart_ = 0.0;
    std::int64_t n_ = 0;
    std::deque<std::pair<double, double>> recents_;
    FileBornee<std::pair<std::int64_t, double>> longue_{600};
    FileBornee<std::pair<std::int64_t, double>> fenetre_{30};
    std::optional<std::int64_t> index_prec_;
};

// The safe zone centre + k × spread, k bounded to [K_MIN, K_MAX] (a k that is not a number
// gives K_MAX); a text holding a number is accepted for k.
double zone_sure(double centre_ms, double ecart_ms, const Json& k = K_DEFAUT);

}  // namespace vistrel::video
