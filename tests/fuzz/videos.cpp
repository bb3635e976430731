// Rows of the clip catalogue read back from videos.json: a kept row holds its eleven fields
// within their rules, and reading it back again, as it is or through the file's text, gives
// the same row.
#include <vector>

#include "exiger.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/videos/fichiers.hpp"
#include "vistrel/videos/lignes.hpp"

using namespace vistrel;
using namespace vistrel::videos;

namespace {

void verifier(const Json& brute) {
    const auto ligne = relire_ligne(brute);
    if (!ligne) return;
    const Json& l = *ligne;
    static const std::vector<std::string> cles = {"id",      "fichier", "name",      "enabled",    "debut", "fin",
                                                  "duree",   "apercu",  "signature", "disponible", "statut"};
    EXIGER(l.size() == cles.size());
    std::size_t i = 0;
    for (auto it = l.begin(); it != l.end(); ++it) EXIGER(it.key() == cles[i++]);
    const std::string id = l["id"].get<std::string>();
    EXIGER(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos);
    EXIGER(nom_relu(l["fichier"]) == l["fichier"].get<std::string>());
    EXIGER(l["name"] == nom_affiche(l["fichier"].get<std::string>()));
    EXIGER(l["enabled"].is_boolean());
    const double debut = l["debut"].get<double>();
    EXIGER(std::isfinite(debut) && debut >= 0.0);
    EXIGER(l["fin"].is_null() || (std::isfinite(l["fin"].get<double>()) && l["fin"].get<double>() > debut));
    EXIGER(l["duree"].is_null() && l["signature"].is_null() && l["disponible"] == false);
    EXIGER(l["apercu"].is_string() && l["statut"] == "Vérification en cours");
    EXIGER(relire_ligne(l) == l);
    EXIGER(relire_ligne(lire_json(ecrire_json(l, FormeJson::fichier))) == l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    Json doc;
    try {
        doc = lire_json(fuzz::texte(donnees, taille));
    } catch (const std::exception&) {
        return 0;
    }
    verifier(doc);
    if (doc.is_array()) {
        for (const auto& e : doc) verifier(e);
    } else if (doc.is_object() && doc.contains("videos") && doc["videos"].is_array()) {
        for (const auto& e : doc["videos"]) verifier(e);
    }
    return 0;
}
