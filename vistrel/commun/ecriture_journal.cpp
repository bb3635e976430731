#include "vistrel/commun/ecriture_journal.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::journal {

namespace {

// One line of a record, escaped, then cut to its bound with what was left out said; the cut
// line, its count included, is within the bound, so that writing it again changes nothing.
std::string ligne_ecrite(std::string_view texte) {
    std::string r = echapper_controles(texte);
    const std::size_t n = longueur(r);
    if (n <= LIGNE_ECRITE_MAX) return r;
    constexpr std::size_t GARDES = LIGNE_ECRITE_MAX - 40;  // the count takes at most 36
    return tronquer(r, GARDES) + "… (+" + std::to_string(n - GARDES) + " caractères)";
}

}  // namespace

std::string message_ecrit(std::string_view message) { return ligne_ecrite(message); }

std::string trace_ecrite(std::string_view trace) {
    std::string r;
    r.reserve(trace.size());
    for (std::size_t debut = 0;;) {
        const std::size_t fin = trace.find('\n', debut);
        r += ligne_ecrite(trace.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
        if (fin == std::string_view::npos) return r;
        r += '\n';
        debut = fin + 1;
    }
}

namespace {

std::string trace_de(const std::exception& e) {
    // Escaped only: trace_ecrite bounds its lines once.
    std::string d = nom_type(e) + ": " + echapper_controles(e.what());
    // The same walk as description_erreur's.
    if (auto* v = dynamic_cast<const Erreur*>(&e); v && v->cause()) d += "\ncause : " + trace_erreur(v->cause());
    return d;
}

}  // namespace

std::string trace_erreur(std::exception_ptr erreur) {
    if (!erreur) return "?";
    try {
        std::rethrow_exception(erreur);
    } catch (const std::exception& e) {
        return trace_de(e);
    } catch (...) {
        return "?";
    }
}

}  // namespace vistrel::journal
