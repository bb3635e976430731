// Configuration reader: any text read as config.yaml ends in a mapping or in one of the errors
// the engine entry turns into "Configuration : …"; the reading always finishes.
#include "dossier.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/config.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    static const fs::path fichier = fuzz::racine() / "config.yaml";
    const std::string_view s = fuzz::texte(donnees, taille);
    try {
        bool vide = false;
        Json v = config::yaml_en_json(std::string(s), &vide);
        EXIGER(!vide || v.is_null());
        // What the reader builds is plain JSON: it can always be written.
        (void)v.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const ErreurValeur&) {
    }
    fuzz::ecrire(fichier, s);
    try {
        Json cfg = config::load_config(fichier.string());
        EXIGER(cfg.is_object());
        for (const char* nom : config::_REQUIRED) EXIGER(cfg.contains(nom));
    } catch (const Erreur&) {
        // Every kind the engine entry reports as a configuration error.
    }
    return 0;
}
