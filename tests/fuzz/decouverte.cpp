// Discovery answers: any datagram as a WS-Discovery answer, any text as ONVIF scopes, any bytes
// as the first reply of an RTSP server. Entries are whole and valid UTF-8, names hold no "_",
// and a status is three digits.
#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/discover/balayage.hpp"
#include "vistrel/video/discover/ws.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::string_view brut = fuzz::texte(donnees, taille);
    const std::string xml = decoder_remplacement(brut);
    try {
        if (auto e = video::_parse_probe_match(xml, "10.0.0.9")) {
            EXIGER(e->ip && !e->ip->empty() && utf8_valide(*e->ip));
            EXIGER(e->name && !e->name->empty() && utf8_valide(*e->name));
            EXIGER(e->onvif_url && (e->onvif_url->empty() || xml.find(*e->onvif_url) != std::string::npos));
            EXIGER(e->method == std::optional<std::string>("onvif"));
            EXIGER(!e->ports && !e->rtsp && !e->web);
        }
    } catch (const ErreurExecution&) {
        // the pattern engine's own limits: the probe skips such a datagram
    }
    const std::string nom = video::_name_from_scopes(xml);
    EXIGER(utf8_valide(nom) && nom.find('_') == std::string::npos);
    if (auto statut = video::_statut_rtsp(brut)) {
        EXIGER(statut->size() == 3);
        for (char c : *statut) EXIGER(c >= '0' && c <= '9');
        EXIGER(brut.substr(0, 5) == "RTSP/");
    }
    return 0;
}
