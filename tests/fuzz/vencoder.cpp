// Video-encoder readers on any pair of replies (cut at the first NUL byte): a record, or the
// number conversion's error.
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/vencoder.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto p = fuzz::parties(fuzz::texte(donnees, taille), 2, '\0');
    try {
        const Json d = ptz::_lire_encodeur(std::string(p[0]), std::string(p[1]));
        EXIGER(d["available"] == true && d["current"].is_object() && d["resolutions"].is_array());
    } catch (const ErreurValeur&) {
    } catch (const ErreurDepassement&) {
    }
    return 0;
}
