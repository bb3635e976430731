// Calibration profiles loader: any profiles.json gives a menu, and a profile saved then read
// again is found.
#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store/profils.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const fs::path d = fuzz::donnees_vides();
    fuzz::ecrire(d / "profiles.json", fuzz::texte(donnees, taille));
    const Json modeles = Json::parse(R"({"Usine A": {"tuning": {"pan_min": -170}, "speed_calibration": {"points": [[1, 2.5]]}}})");
    store::ProfilStore p(modeles, d / "profiles.json");
    const Json menu = p.liste();
    EXIGER(menu.is_array() && !menu.empty());
    for (const Json& ligne : menu) {
        EXIGER(ligne.is_object() && ligne["nom"].is_string());
        (void)p.get(ligne["nom"]);
    }
    const Json camera = Json::parse(R"({"id": 1, "fov_calibration": {"points": [[0, 60], [1, 3]]}, "tuning": {"tilt_zero_deg": 3}})");
    auto nom = p.enregistrer("Salle", camera);
    EXIGER(nom && *nom == "Salle");
    store::ProfilStore relu(modeles, d / "profiles.json");
    EXIGER(relu.get("Salle").has_value());
    return 0;
}
