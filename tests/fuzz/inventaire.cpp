// The inventory on any nine replies (cut at NUL bytes, one per request in order): always five
// sections of lines of four texts, refusals sorted once each, and every token that reaches a
// later request escaped.
#include <algorithm>
#include <string>

#include "exiger.hpp"
#include "vistrel/ptz/inventaire.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto reponses = fuzz::parties(fuzz::texte(donnees, taille), 9, '\0');
    std::size_t n = 0;
    const Json r = ptz::inventorier([&](const std::string&, const std::string& corps) {
        // Whatever a camera wrote, the request stays one element of one operation.
        const auto jeton = corps.find("Token>");
        if (jeton != std::string::npos) {
            const auto fin = corps.find('<', jeton);
            EXIGER(fin != std::string::npos && corps.compare(fin, 2, "</") == 0);
            EXIGER(corps.find('>', jeton + 6) > fin);
        }
        return std::string(reponses[std::min<std::size_t>(n++, 8)]);
    });
    EXIGER(n == 9);
    EXIGER(r["sections"].size() == 5);
    for (const auto& s : r["sections"]) {
        EXIGER(s["titre"].is_string() && s["vide"].is_string() && s["lignes"].is_array());
        for (const auto& l : s["lignes"]) {
            EXIGER(l.size() == 4);
            for (const char* cle : {"nom", "valeur", "marque", "detail"}) EXIGER(l[cle].is_string());
        }
    }
    const auto refus = r["refus"].get<std::vector<std::string>>();
    EXIGER(std::adjacent_find(refus.begin(), refus.end(), [](const auto& a, const auto& b) { return !(a < b); }) ==
           refus.end());
    EXIGER(r["ok"].get<bool>() == (refus.size() < 9));
    return 0;
}
