/*
 * Runs an analysis function on a background thread fed through a single slot. deposer() takes the
 * pass from the studio, overwrites the slot under the mutex, starts the thread if none is alive
 * and wakes it. _boucle() empties the slot and analyses with the mutex released, so a long
 * analysis does not hold up the next deposit. fermer() sets a stop flag that nothing here clears,
 * so later deposits are dropped.
 */
#include "vistrel/studio/fil_analyse.hpp"

#include <chrono>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::studio {

namespace {
const journal::Logger& log() { return journal::logger("vistrel.studio.fil_analyse"); }
}  // namespace

FilAnalyse::FilAnalyse(std::shared_ptr<Studio> studio, Analyse analyse)
    : studio_(std::move(studio)),
      analyse_(analyse ? std::move(analyse)
                       : Analyse([](Studio& s, const PasseRegie& p, const vision::ModelesVision& v) {
                             s._analyser_images(p.images_source, p.frames, v, s.charge(), false);
                         })),
      etat_(std::make_shared<Etat>()) {}

FilAnalyse::~FilAnalyse() { fermer(0.0); }

void FilAnalyse::deposer(const vision::ModelesVision& vision) {
    auto passe = studio_->_prendre_passe();
    if (!passe) return;
    std::lock_guard l(etat_->m);
    if (etat_->arret) return;
    etat_->travail = std::move(passe);
    etat_->vision = vision;
    etat_->deposees += 1;
    // Set under the mutex before the thread exists, so a deposit arriving while it starts does not
    // create a second one.
    if (!etat_->vivant) {
        // A thread that ended without a stop is replaced; the new one takes this pass.
        etat_->vivant = true;
        fil_ = std::make_unique<Fil>(
            "analyse", [e = etat_, s = studio_, a = analyse_] { _boucle(e, s, a); }, true);
    }
    etat_->cond.notify_one();
}

void FilAnalyse::_boucle(std::shared_ptr<Etat> etat, std::shared_ptr<Studio> studio, Analyse analyse) {
    {
        std::lock_guard l(etat->m);
        etat->fil_id = std::this_thread::get_id();
    }
    // Whatever ends the thread, the next deposit sees it gone.
    struct Fin {
        // Declared outside the loop: the lock held at the stop's return is released before this
        // destructor takes the same mutex.
        Etat& e;
        ~Fin() {
            std::lock_guard l(e.m);
            e.vivant = false;
            e.cond.notify_all();
        }
    } fin{*etat};
    while (true) {
        std::shared_ptr<const PasseRegie> passe;
        vision::ModelesVision vision;
        {
            std::unique_lock l(etat->m);
            etat->cond.wait(l, [&] { return etat->travail || etat->arret; });
            // A stop wins over a pending pass.
            if (etat->arret) return;
            passe = std::move(etat->travail);
            etat->travail.reset();
            vision = etat->vision;
        }
        try {
            analyse(*studio, *passe, vision);
            etat->analysees.fetch_add(1);
            // Success rearms the log: five failures in a row give one entry, and a failure after
            // the next success gives another.
            etat->casse_dit = false;
        } catch (const std::exception&) {
            if (!etat->casse_dit) {
                etat->casse_dit = true;
                log().exception(journal::Niveau::ERROR, std::current_exception(), "Fil d'analyse : passe en échec");
            }
        }
    }
}

void FilAnalyse::fermer(double delai) {
    std::unique_lock l(etat_->m);
    etat_->arret = true;
    etat_->travail.reset();
    etat_->cond.notify_all();
    // The analysis thread would wait here for a flag that only its own exit clears.
    if (!etat_->vivant || etat_->fil_id == std::this_thread::get_id()) return;
    etat_->cond.wait_for(l, std::chrono::duration<double>(std::max(0.0, delai)), [&] { return !etat_->vivant; });
}

// Counts replaced passes too: if three deposits arrive during the first analysis, this reaches 4
// while analysees() ends at 2.
std::int64_t FilAnalyse::deposees() const {
    std::lock_guard l(etat_->m);
    return etat_->deposees;
}
std::int64_t FilAnalyse::analysees() const { return etat_->analysees.load(); }
bool FilAnalyse::en_marche() const {
    std::lock_guard l(etat_->m);
    return etat_->vivant;
}

}  // namespace vistrel::studio
