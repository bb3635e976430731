#pragma once
// The Auto pilot project model: the records the director, the target table and the bridge read
// (poses, zones, movements, camera plans, settings, projects), their tolerant readers and the
// project files. It includes nothing above the store, so the analysis and the control room can
// read a zone's rule.
#include "vistrel/projet/model/enregistrements.hpp"
#include "vistrel/projet/model/lecteurs.hpp"
#include "vistrel/projet/model/projet.hpp"
