#include "vistrel/autopilot/apercus.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::autopilot {

std::filesystem::path chemin_apercu(const std::string& cle) {
    bool valide = cle.size() == 64;
    for (char c : cle) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valide = false;
    }
    if (!valide) throw ErreurValeur("Aperçu inconnu");
    return vistrel_layout::data_dir() / "projects" / "apercus-mouvements" / (cle + ".jpg");
}

}  // namespace vistrel::autopilot
