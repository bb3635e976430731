#include "vistrel/studio/fil.hpp"

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::studio {

Json Pastille::to_dict() const {
    Json d = Json::object();
    d["nom"] = nom;
    d["etat"] = etat;
    d["texte"] = texte;
    return d;
}

Observation observer(const CameraRuntime&, double now, std::optional<double> now_perf) {
    return Observation{now, now_perf};
}

std::pair<std::vector<Pastille>, std::string> fil_du_suivi(const Observation&) {
    throw ErreurExecution("diagnostic du fil du suivi pas encore en place");
}

}  // namespace vistrel::studio
