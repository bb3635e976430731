// Fault verdict of the ONVIF exchange log on any reply: "OK" without a Fault, else a short
// warning made of the fault text.
#include "exiger.hpp"
#include "vistrel/ptz/soap.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::string_view reponse = fuzz::texte(donnees, taille);
    const std::string v = ptz::verdict_faute(reponse);
    const auto texte = ptz::texte_faute(reponse);
    if (texte) EXIGER(reponse.find(*texte) != std::string_view::npos && texte->find('<') == std::string::npos);
    if (reponse.find("Fault") == std::string_view::npos || !texte) {
        EXIGER(v == "OK");
    } else {
        EXIGER(v.rfind("⚠ ", 0) == 0);
        for (char c : v) EXIGER(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    return 0;
}
