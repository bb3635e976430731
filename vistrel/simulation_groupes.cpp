#include "vistrel/simulation_groupes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/groupes.hpp"

namespace vistrel::simulation_groupes {

namespace {

const Json& lu(const Json& data, const char* cle) {
    static const Json nul;
    const Json* v = membre(data, cle);
    return v != nullptr ? *v : nul;
}

}  // namespace

Json evaluer(const Json& data, const vision::ReglesCadrage& regles) {
    using groupes::nombre;
    if (!data.is_object()) throw ErreurValeur("Simulation invalide");

    const double now = nombre(lu(data, "now"), 0.0, 0.0, 1e12);
    const int n = static_cast<int>(nombre(lu(data, "nombre"), 1.0, 1.0, 4.0));
    const double ecartement = nombre(lu(data, "ecartement"), 0.5, 0.0, 6.0);
    const double profondeur = nombre(lu(data, "profondeur"), 0.06, 0.01, 0.3);
    const double eloignement = nombre(lu(data, "eloignement"), 0.0, 0.0, 8.0);

    const double h = profondeur / TETE_SUR_CORPS;
    const double w = h * LARGEUR_SUR_HAUTEUR / RAPPORT_IMAGE;

    std::vector<groupes::Individu> personnes;
    Json serialisees = Json::array();
    for (int i = 0; i < n; ++i) {
        double x = MILIEU + (i - (n - 1) / 2.0) * w * (1.0 + ecartement) - w / 2.0;
        if (n >= 2 && i == n - 1) x += eloignement * w;
        personnes.emplace_back(i + 1, x, HAUT_DES_CORPS, w, h,
                               groupes::Point{x + w / 2.0, HAUT_DES_CORPS + TETE_SOUS_LE_HAUT * h}, profondeur);
        serialisees.push_back(personnes.back().to_json());
    }

    groupes::GroupeStable groupe = groupes::GroupeStable::restaurer(lu(data, "etat"));
    const double maximum = nombre(lu(data, "maximum"), 4.0, 1.0, 16.0);
    Json resultat = groupe.observer(now, personnes, maximum, regles.groupe_ecart, regles.groupe_entree_s,
                                    regles.groupe_hysteresis);

    const std::optional<double> taille_fixe =
        regles.zoom_auto ? std::nullopt : std::optional<double>(TAILLE_SANS_ZOOM);
    const auto cadre = groupes::cadre_groupe(resultat["geometrie"], regles, now, taille_fixe);
    resultat["cadre"] = cadre ? Json::array({(*cadre)[0], (*cadre)[1], (*cadre)[2], (*cadre)[3]}) : Json();

    Json r = Json::object();
    r["etat"] = groupe.exporter();
    r["groupe"] = std::move(resultat);
    r["personnes"] = std::move(serialisees);
    return r;
}

}  // namespace vistrel::simulation_groupes
