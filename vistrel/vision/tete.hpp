#pragma once
// Where a person's head is and how large it is: the one place that says so.
#include <array>

namespace vistrel::vision {

// Keypoint indices of the person detector's skeleton (COCO order; left and right are the person's own).
inline constexpr int NEZ = 0;
inline constexpr int OEIL_G = 1;
inline constexpr int OEIL_D = 2;
inline constexpr int OREILLE_G = 3;
inline constexpr int OREILLE_D = 4;
inline constexpr int EPAULE_G = 5;
inline constexpr int EPAULE_D = 6;

// A head estimated from a body box alone: its centre lies this fraction of the box height below
// the top of the box, at the box's horizontal middle.
inline constexpr double TETE_SOUS_LE_HAUT = 0.12;
inline constexpr double HAUTEUR_SUR_LARGEUR = 1.55;
inline constexpr double LARGEUR_SUR_ECART_YEUX = 2.3;
inline constexpr double LARGEUR_SUR_EPAULES = 0.38;
// A face box runs from the brow to the chin and leaves out the skull.
inline constexpr double HAUTEUR_SUR_BOITE_VISAGE = 1.25;
inline constexpr double YEUX_SOUS_LE_HAUT_VISAGE = 0.4;
inline constexpr double HAUTEUR_SUR_YEUX_EPAULES = 1.25;
// Measured head sources, most precise first.
inline constexpr std::array<const char*, 2> SOURCES = {"visage", "pose"};
inline constexpr double MARGE_ASSOCIATION = 0.25;

}  // namespace vistrel::vision
