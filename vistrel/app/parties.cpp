/*
 * Starts a thread that looks once for the ambience classifier's files, records a reason if one is
 * missing, then sleeps until it is told to stop. The object and the thread share one state block:
 * the mutex guards its Json, and the event carries the stop from arreter() or the destructor.
 */
#include "vistrel/app/parties.hpp"

#include <filesystem>
#include <mutex>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::app {

// The thread holds its own shared_ptr to this block, so the event and the mutex outlive the object
// if the join below times out.
struct DetecteurAmbiance::Etat {
    Evenement arret;
    mutable std::mutex m;
    Json etat = Json{{"etat", "silence"}, {"depuis_s", 0.0}, {"niveau_db", nullptr}, {"raison", ""}, {"disponible", false}};
    Fil fil;
};

DetecteurAmbiance::DetecteurAmbiance(std::function<std::shared_ptr<audio::SourceAudio>()> obtenir_source,
                                     double seuil_silence_db, Journal journal)
    : obtenir_source_(std::move(obtenir_source)),
      seuil_(seuil_silence_db),
      journal_(std::move(journal)),
      etat_(std::make_shared<Etat>()) {}

DetecteurAmbiance::~DetecteurAmbiance() {
    // Set before joining, since the thread sleeps on this event and would otherwise never finish.
    etat_->arret.set();
    if (etat_->fil.joignable()) etat_->fil.joindre_pour(1.0);
}

std::vector<std::string> DetecteurAmbiance::fichiers_modele() { return {"yamnet.onnx", "yamnet.data"}; }

void DetecteurAmbiance::demarrer() {
    // A thread not yet joined makes a second call do nothing.
    if (etat_->fil.joignable()) return;
    auto e = etat_;
    auto journal = journal_;
    etat_->fil = Fil("ambiance", [e, journal] {
        // Only the classifier shipped beside the engine is ever used.
        std::string manque;
        for (const auto& f : fichiers_modele()) {
            try {
                std::error_code ec;
                if (!std::filesystem::is_regular_file(vistrel_layout::bundled_model(f), ec)) manque = f;
            } catch (const std::exception& x) {
                manque = x.what();
            }
            if (!manque.empty()) break;
        }
        {
            std::lock_guard l(e->m);
            if (!manque.empty()) {
                e->etat["raison"] = "modèle d'ambiance absent";
                e->etat["disponible"] = false;
            }
        }
        // Called outside the lock, so a journal that reads etat() does not deadlock.
        if (!manque.empty() && journal) journal("warn", "Ambiance indisponible : modèle d'ambiance absent");
        e->arret.wait();
    });
}

void DetecteurAmbiance::arreter() { etat_->arret.set(); }

Json DetecteurAmbiance::etat() const {
    std::lock_guard l(etat_->m);
    return etat_->etat;
}

}  // namespace vistrel::app
