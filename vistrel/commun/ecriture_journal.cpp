#include "vistrel/commun/ecriture_journal.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::journal {

std::string message_ecrit(std::string_view message) { return echapper_controles(message); }

std::string trace_ecrite(std::string_view trace) {
    std::string r;
    r.reserve(trace.size());
    for (std::size_t debut = 0;;) {
        const std::size_t fin = trace.find('\n', debut);
        r += echapper_controles(trace.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
        if (fin == std::string_view::npos) return r;
        r += '\n';
        debut = fin + 1;
    }
}

namespace {

std::string trace_de(const std::exception& e) {
    std::string d = nom_type(e) + ": " + message_ecrit(e.what());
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
