/*
 * Writes the settings as a JSON object and builds them back from one. Reading is lenient: data
 * that is not an object gives a default-built result, and each member goes through a helper
 * together with its key's value and, where it has one, a default and limits. Two rules go beyond
 * single members: the shortest and longest shot durations are put in order, and the fallback chain
 * is completed so that it names each known level once.
 */
#include <algorithm>

#include "vistrel/projet/model/enregistrements.hpp"

namespace vistrel::autopilot {

Json Reglages::to_dict() const {
    // Starting from an array keeps an empty chain as [] in the output instead of null.
    Json r = Json::array();
    for (const auto& n : repli) r.push_back(n);
    // The 14 equals the number of pairs chained below. The keys are the ones from_dict reads, so
    // renaming one here alone would lose the saved value on the next load.
    return Membres(14)
        ("plan_minimum_s", plan_minimum_s)
        ("plan_maximum_s", plan_maximum_s)
        ("avance_divert_s", avance_divert_s)
        ("verrou_antenne", verrou_antenne)
        ("couverture", couverture)
        ("sentinelle", sentinelle)
        ("choix_divertissement", choix_divertissement)
        ("repli", std::move(r))
        ("suiveur", suiveur)
        ("dynamic_zoom", dynamic_zoom)
        ("entree_s", entree_s)
        ("sortie_s", sortie_s)
        ("marge_entree_s", marge_entree_s)
        ("marge_sortie_s", marge_sortie_s)
        .fin();
}

Reglages Reglages::from_dict(const Json& data) {
    Reglages r;
    if (!data.is_object()) return r;
    const auto m = [&](std::string_view cle) -> const Json& { return _membre(data, cle); };
    // Older projects named the entry and exit times otherwise; the new key, when present,
    // decides even with an unreadable value.
    const auto nouvelle_ou = [&](std::string_view cle, std::string_view ancienne) -> const Json& {
        return data.contains(cle) ? m(cle) : m(ancienne);
    };
    r.plan_minimum_s = _flottant(m("plan_minimum_s"), 5.0, 0.0, 3600.0);
    r.plan_maximum_s = _flottant(m("plan_maximum_s"), 60.0, 1.0, 3600.0);
    // The two limits are read independently, so they can arrive reversed: 90 and 20 leave here as
    // 20 and 90.
    if (r.plan_maximum_s < r.plan_minimum_s) std::swap(r.plan_minimum_s, r.plan_maximum_s);
    r.avance_divert_s = _flottant(m("avance_divert_s"), 3.0, 0.0, 60.0);
    r.verrou_antenne = _booleen(m("verrou_antenne"), true);
    r.couverture = _booleen(m("couverture"), true);
    r.sentinelle = _booleen(m("sentinelle"), false);
    r.choix_divertissement = _choix(m("choix_divertissement"), CHOIX_DIVERTISSEMENT, "aleatoire");
    r.repli = _repli(m("repli"));
    r.suiveur = _booleen(m("suiveur"), true);
    r.dynamic_zoom = _booleen(m("dynamic_zoom"), false);
    r.entree_s = _flottant(nouvelle_ou("entree_s", "confirmation_s"), 2.0, 0.0, 3600.0);
    r.sortie_s = _flottant(nouvelle_ou("sortie_s", "retenue_s"), 4.0, 0.0, 3600.0);
    r.marge_entree_s = _flottant(m("marge_entree_s"), 1.0, 0.0, 60.0);
    r.marge_sortie_s = _flottant(m("marge_sortie_s"), 1.0, 0.0, 60.0);
    return r;
}

// Keeps the caller's order for known levels and drops strangers and repeats, then appends the
// missing levels in their built-in order. If the levels were A, B and C, the input C, X, C would
// give C, A, B.
std::vector<std::string> _repli(const Json& valeur) {
    std::vector<std::string> r;
    const auto garde = [&](std::string_view n) { return std::find(r.begin(), r.end(), n) != r.end(); };
    for (const auto& e : _liste(valeur)) {
        // This test must precede get_ref, which throws on a value that is not a string.
        if (!e.is_string()) continue;
        const auto& s = e.get_ref<const std::string&>();
        if (std::find(NIVEAUX_REPLI.begin(), NIVEAUX_REPLI.end(), s) != NIVEAUX_REPLI.end() && !garde(s)) r.push_back(s);
    }
    // A partial chain never leaves a camera with nothing to show: the forgotten levels follow.
    for (const auto n : NIVEAUX_REPLI) {
        if (!garde(n)) r.emplace_back(n);
    }
    return r;
}

}  // namespace vistrel::autopilot
