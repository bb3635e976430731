// Credential file loader (identifiants.json, where no desktop store answers): any content
// gives a store whose items can be written and read again.
#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store/coffre.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const fs::path d = fuzz::donnees_vides();
    fuzz::ecrire(d / store::FICHIER_IDENTIFIANTS, fuzz::texte(donnees, taille));
    store::CoffreFichier c(d / store::FICHIER_IDENTIFIANTS);
    for (std::int64_t id : c.identifiants()) (void)c.lire(id);
    c.mettre(7, "rtsp://u:p@127.0.0.1/flux");
    EXIGER(c.lire(7) == std::optional<std::string>("rtsp://u:p@127.0.0.1/flux"));
    store::CoffreFichier relu(d / store::FICHIER_IDENTIFIANTS);
    EXIGER(relu.lire(7) == std::optional<std::string>("rtsp://u:p@127.0.0.1/flux"));
    return 0;
}
