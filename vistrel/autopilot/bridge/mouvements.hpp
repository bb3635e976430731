#pragma once
// Édition et essais des mouvements Auto pilot: the movement gestures' constants. The gestures
// themselves are operations of the bridge (mouvements.cpp), which takes these as its own.

namespace vistrel::autopilot {

struct MovementActions {
    // Largest distance to the target pose that still counts as arrived (inclusive): the largest
    // of the pan and tilt differences and half the zoom difference.
    static constexpr double ESSAI_TOLERANCE = 0.015;
    // Each axis moved strictly less than this between two readings: the camera is still.
    static constexpr double ESSAI_IMMOBILE = 0.003;
    // A still camera off target is sent again only this long after the first observation.
    static constexpr double ESSAI_ARRET_MIN_S = 2.0;
    // Ceiling of an approach from its first observation, re-send included.
    static constexpr double ESSAI_APPROCHE_MAX_S = 12.0;
    // Least interval between two re-takes of a movement's start-pose thumbnail.
    static constexpr double APERCU_RAFRAICHIR_S = 1800.0;
    // Least interval between two position readings of one approach.
    static constexpr double APPROCHE_LECTURE_S = 0.5;
    // A fixed camera counts as arrived this long after the trial's phase began.
    static constexpr double ARRIVEE_FIXE_S = 1.0;
};

}  // namespace vistrel::autopilot
