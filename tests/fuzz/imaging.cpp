// Image-settings readers on any GetOptions / GetImagingSettings reply (first byte: which
// element is looked for).
#include <cctype>

#include "balises.hpp"
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/imaging.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto [b, x] = fuzz::balise_et_reponse(donnees, taille);
    const std::string balise(b), xml(x);
    // Modes come back in capitals: each is letters the reply holds, in any case.
    std::string xml_haut = xml;
    for (char& c : xml_haut) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& m : ptz::_modes_offerts(xml, balise)) {
        EXIGER(!m.empty() && xml_haut.find(m) != std::string::npos);
        for (char c : m) EXIGER(c >= 'A' && c <= 'Z');
    }
    (void)ptz::_mode_courant(xml, balise, true);
    (void)ptz::_mode_courant(xml, balise, false);
    (void)ptz::_exposure_mode(xml);
    (void)ptz::_wb_mode(xml);
    (void)ptz::_backlight(xml);
    return 0;
}
