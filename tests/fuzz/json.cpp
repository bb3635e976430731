// JSON reader: what it accepts, written in each form and read again, is the same value.
#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto lu = fuzz::json_de(fuzz::texte(donnees, taille));
    if (!lu) return 0;
    const Json& v = *lu;
    for (FormeJson forme : {FormeJson::fichier, FormeJson::compacte, FormeJson::serree}) {
        const std::string ecrit = ecrire_json(v, forme);
        Json relu = lire_json(ecrit);
        // Written forms compare, so that NaN equals itself.
        EXIGER(ecrire_json(relu, forme) == ecrit);
        EXIGER(ecrire_json(relu, FormeJson::serree) == ecrire_json(v, FormeJson::serree));
    }
    return 0;
}
