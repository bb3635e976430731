#pragma once
// Stored thumbnails of the Auto pilot's camera movements, named by their key.
#include <filesystem>
#include <string>

namespace vistrel::autopilot {

// projects/apercus-mouvements/<cle>.jpg in the data folder, whether or not it exists. A key that
// is not 64 lower-case hexadecimal digits is refused (ErreurValeur "Aperçu inconnu"), so no
// key can name another file.
std::filesystem::path chemin_apercu(const std::string& cle);

}  // namespace vistrel::autopilot
