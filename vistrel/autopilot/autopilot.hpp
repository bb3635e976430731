#pragma once
// The Auto pilot's public surface, in this order: the project model (Projet, PlanCamera, Zone,
// Divertissement, Pose, Reglages, ETATS, GENRES_ZONE, ROLES, CHOIX_DIVERTISSEMENT, NIVEAUX_REPLI,
// dossier_projets, chemin_projet, lister_projets), the target table (Cible, Personne,
// TableCibles, PHASES) and the director (Decision, EtatCamera, Realisateur, phrase_du_moment).
// The simulation bench is a measuring instrument, not part of the product: never included here.
#include "vistrel/autopilot/director.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/autopilot/targets.hpp"
