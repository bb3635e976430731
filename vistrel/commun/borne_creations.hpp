#pragma once
// Bounds the new files that commands create in the data folder, all clients together, so that a
// flood of names cannot fill the disk: at most CREATIONS_MAX in any window of FENETRE_S.
#include <cstddef>
#include <deque>
#include <mutex>

#include "vistrel/commun/horloge.hpp"

namespace vistrel {

class BorneCreations {
public:
    static constexpr double FENETRE_S = 60.0;
    static constexpr std::size_t CREATIONS_MAX = 10;

    explicit BorneCreations(const Horloge& horloge = horloge_systeme()) : horloge_(horloge) {}

    // One new file now: 0 when it is counted, else the seconds until one may be (nothing counted).
    double prendre();

private:
    const Horloge& horloge_;
    std::mutex verrou_;
    std::deque<double> dates_;  // the creations of the current window, oldest first
};

}  // namespace vistrel
