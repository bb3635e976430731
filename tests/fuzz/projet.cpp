// Project files on any bytes: reading never throws, and a project as it is saved reads back
// equal, through the mapping and through the file's text, with its repairs already made.
#include <set>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/projet/model.hpp"

using namespace vistrel;
using namespace vistrel::autopilot;

namespace {

// What every project read holds, whatever the file said.
void verifier(const Projet& p) {
    std::set<std::int64_t> zones, mouvements;
    int favoris = 0;
    for (const auto& plan : p.cameras) {
        EXIGER(!plan->camera_key.empty());
        for (const auto& z : plan->zones) {
            EXIGER(z->id > 0 && z->id < ID_MAX && zones.insert(z->id).second);
            EXIGER(z->camera_key == plan->camera_key);
            EXIGER(z->max_personnes >= 1 && z->max_personnes <= 16);
        }
        for (const auto& d : plan->divertissements) {
            EXIGER(d->id > 0 && d->id < ID_MAX && mouvements.insert(d->id).second);
            EXIGER(d->camera_key == plan->camera_key);
            EXIGER(d->duree_s >= 0.1 && d->duree_s <= 86400.0);
            favoris += d->favori;
        }
    }
    EXIGER(favoris <= 1);
    std::int64_t rang = 0;
    for (const auto& z : p._zones_ordonnees()) EXIGER(z->rang == ++rang);
    EXIGER(p.reglages.plan_minimum_s <= p.reglages.plan_maximum_s);
    EXIGER(_repli(Json(p.reglages.repli)) == p.reglages.repli);
    EXIGER(p.nouvel_id_zone() >= 1 && p.nouvel_id_zone() <= ID_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    for (const Json& v : fuzz::valeurs_de(fuzz::texte(donnees, taille))) {
        // The readers one by one, on the value itself.
        (void)_rect(v);
        (void)_monde(v);
        (void)Zone::from_dict(v, "cam:1");
        (void)Divertissement::from_dict(v, "cam:1");
        (void)PlanCamera::from_dict(v);
        const Reglages r = Reglages::from_dict(v);
        EXIGER(Reglages::from_dict(r.to_dict()) == r);

        const Projet p = Projet::from_dict(v);
        verifier(p);
        // Saved once, a project reads back equal and silent, and so does its file's text.
        const Projet enregistre = Projet::from_dict(p.to_dict());
        verifier(enregistre);
        EXIGER(Projet::from_dict(enregistre.to_dict()) == enregistre);
        EXIGER(Projet::from_dict(lire_json(ecrire_json(enregistre.to_dict(), FormeJson::fichier))) == enregistre);
    }
    return 0;
}
