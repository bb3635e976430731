// SOAP readers on any reply (first byte: which element is looked for). A text found is part of
// the reply; a range's bounds are numbers or refused as such.
#include "balises.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/soap.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto [balise, xml] = fuzz::balise_et_reponse(donnees, taille);
    if (auto t = ptz::xml_first(xml, balise)) EXIGER(xml.find(*t) != std::string_view::npos);
    try {
        (void)ptz::xml_range(xml, balise);
    } catch (const ErreurValeur&) {
    }
    for (bool mot : {false, true}) {
        if (auto b = ptz::bloc_xml(xml, balise, true, mot, mot)) EXIGER(b->debut <= b->fin && b->fin <= xml.size());
        if (auto f = ptz::feuille_xml(xml, balise, false, mot)) EXIGER(f->debut <= f->fin && f->fin <= xml.size());
    }
    if (auto a = ptz::attribut_element(xml, balise, "token")) EXIGER(xml.find(*a) != std::string_view::npos);
    const std::string e = ptz::echapper_xml(xml);
    EXIGER(e.find('<') == std::string::npos && e.find('>') == std::string::npos);
    return 0;
}
