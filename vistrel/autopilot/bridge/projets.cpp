// The project files as the construction relies on them: no saved project is listed nor working
// project restored yet, no camera is removed from a project, and no save waits for a capture.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

std::vector<std::string> Passerelle::recharger_projets() {
    projets.clear();
    return projets;
}

void Passerelle::_reprendre_travail() {}

// No named save waits for a capture yet.
void Passerelle::_finir_enregistrements() {}

// No save queue yet: the working project is not written.
bool Passerelle::_sauver_travail() { return false; }

int Passerelle::nettoyer_orphelines() { return 0; }

}  // namespace vistrel::autopilot
