#pragma once
// The web interface's group bench: a row of synthetic people run through the same stable group
// and group frame as live operation. The bench's state travels with the page: every pass starts
// from the state the page sent back and ends with the new one; nothing is kept here.
#include "vistrel/commun/json.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::simulation_groupes {

// Head height over body height of the synthetic people.
inline constexpr double TETE_SUR_CORPS = 0.15;
// Body width over body height, in the same unit.
inline constexpr double LARGEUR_SUR_HAUTEUR = 0.26;
// The picture's aspect ratio: turns a body width into a fraction of the image width.
inline constexpr double RAPPORT_IMAGE = 16.0 / 9.0;
// The row is centred on the image's middle; every body starts at the same height.
inline constexpr double MILIEU = 0.5;
inline constexpr double HAUT_DES_CORPS = 0.2;
// Head centre below the top of the body, as a share of the body height: half a head.
inline constexpr double TETE_SOUS_LE_HAUT = 0.075;
// The frame size when the automatic zoom is off: the whole picture.
inline constexpr double TAILLE_SANS_ZOOM = 1.0;

// One pass of the bench. `data` holds "now", "nombre", "ecartement", "profondeur",
// "eloignement", "maximum" (loose numbers, defaulted and clamped, never refused) and "etat",
// the state of the previous pass. Returns {"etat", "groupe" (the observation with its "cadre"),
// "personnes"}. Throws ErreurValeur "Simulation invalide" when `data` is no mapping, and the
// group's own errors for a malformed "etat".
Json evaluer(const Json& data, const vision::ReglesCadrage& regles);

}  // namespace vistrel::simulation_groupes
