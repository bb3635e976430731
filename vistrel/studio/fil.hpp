#pragma once
// The tracking-chain check of one camera: six status dots in chain order and the sentence that
// names the first failing link. This is its narrow contract; the diagnosis itself is not in
// place yet, so fil_du_suivi() refuses and the telemetry publishes no chain for now.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::studio {

class CameraRuntime;

// One dot: `etat` one of "ok", "attention", "panne", "muet".
struct Pastille {
    std::string nom;
    std::string etat;
    std::string texte;
    // {"nom", "etat", "texte"}.
    Json to_dict() const;
};

// What is known of one camera's chain at `now` (monotonic seconds).
struct Observation {
    double now = 0.0;
    std::optional<double> now_perf;
};

// `now_perf`: the same instant on the performance counter, the clock of the analysis stamps.
Observation observer(const CameraRuntime& runtime, double now, std::optional<double> now_perf = std::nullopt);
// The six dots ("Vu", "Écart", "Autorisé", "Consigne", "Envoyé", "Caméra") and the sentence.
std::pair<std::vector<Pastille>, std::string> fil_du_suivi(const Observation& o);

}  // namespace vistrel::studio
