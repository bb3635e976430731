// The group bench on any request body: only the refusals its route answers with 400 escape, a
// pass always leaves somebody in the group within its maximum, and the state it returns reads
// back to the same group and carries on.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/groupes.hpp"
#include "vistrel/simulation_groupes.hpp"

using namespace vistrel;

namespace {

std::vector<std::int64_t> ids(const Json& liste) {
    std::vector<std::int64_t> r;
    for (const Json& v : liste) r.push_back(v.get<std::int64_t>());
    return r;
}

void verifier(const Json& requete, const Json& r) {
    const Json& g = r["groupe"];
    const auto membres = ids(g["membres"]);
    const Json* m = membre(requete, "maximum");
    const auto maximum = static_cast<std::size_t>(groupes::nombre(m ? *m : Json(), 4.0, 1.0, 16.0));
    EXIGER(!membres.empty() && membres.size() <= maximum);
    EXIGER(r["personnes"].size() >= 1 && r["personnes"].size() <= 4);
    for (const std::int64_t s : ids(g["sortants"])) {
        EXIGER(std::find(membres.begin(), membres.end(), s) != membres.end());
    }
    for (const auto& [cle, part] : g["progression"].items()) {
        EXIGER(part.get<double>() >= 0.0 && part.get<double>() <= 1.0);
        EXIGER(g["raisons"].contains(cle));
    }
    EXIGER(g["limites"].size() == membres.size());
    EXIGER(g["cadre"].is_array() && g["cadre"].size() == 4);
    // The state travels as JSON text and comes back whole.
    const Json etat = lire_json(ecrire_json(r["etat"]));
    EXIGER(groupes::GroupeStable::restaurer(etat) == groupes::GroupeStable::restaurer(r["etat"]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto lu = fuzz::json_de(fuzz::texte(donnees, taille));
    if (!lu) return 0;
    Json requete = *lu;
    try {
        const Json* r = requete.is_object() ? membre(requete, "regles") : nullptr;
        const auto regles = vision::ReglesCadrage::from_dict(r ? *r : Json());
        const Json premier = simulation_groupes::evaluer(requete, regles);
        verifier(requete, premier);
        // The page's next pass, half a second later, with the state sent back.
        requete["etat"] = premier["etat"];
        requete["now"] = premier["etat"]["dernier"].get<double>() + 0.5;
        verifier(requete, simulation_groupes::evaluer(requete, regles));
    } catch (const ErreurValeur&) {
    } catch (const ErreurType&) {
    } catch (const ErreurCle&) {
    } catch (const ErreurDepassement&) {
    }
    return 0;
}
