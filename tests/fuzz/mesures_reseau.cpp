// The macOS tools' outputs read for the network gauge: any text as a hardware-port list and as
// a Wi-Fi document. Ports are named, stripped and found in the text; a rate is positive.
#include <cmath>

#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/reseau/reseau.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::string_view texte = fuzz::texte(donnees, taille);
    for (const auto& [carte, port] : reseau::analyser_ports(texte)) {
        EXIGER(!carte.empty() && !port.empty());
        EXIGER(nettoyer(carte) == carte && nettoyer(port) == port);
        EXIGER(texte.find(carte) != std::string_view::npos && texte.find(port) != std::string_view::npos);
    }
    try {
        if (const auto mbps = reseau::analyser_debit_wifi(texte)) EXIGER(*mbps > 0.0 && !std::isnan(*mbps));
    } catch (const ErreurType&) {
        // a member of an unexpected kind: the reader keeps its last rate
    }
    return 0;
}
