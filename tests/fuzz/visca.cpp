// VISCA reply rule on any datagram, with and without the IP header: a reply ends with FF and
// comes from a camera address, or is a RESET reply.
#include <span>

#include "exiger.hpp"
#include "vistrel/ptz/visca.hpp"

using vistrel::ptz::ViscaIPBackend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::span<const std::uint8_t> d(donnees, taille);
    if (ViscaIPBackend::_est_reponse(d, false)) {
        EXIGER(taille >= 3 && donnees[taille - 1] == 0xFF && (donnees[0] >> 4) >= 9);
    }
    const bool avec_entete = ViscaIPBackend::_est_reponse(d, true);
    if (avec_entete && !(taille >= 8 && donnees[0] == 0x02 && donnees[1] == 0x01)) {
        EXIGER(donnees[taille - 1] == 0xFF);
        EXIGER(taille < 8 || taille >= 11);
    }
    return 0;
}
