#include "vistrel/autopilot/sauvegardes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace vistrel::autopilot {

struct FileSauvegardes::Entree {
    std::optional<std::string> cle;
    Travail travail;
    Futur<Json> futur;
};

// The worker holds this through shared_ptr: its last bookkeeping may follow the owner's end.
struct FileSauvegardes::Etat {
    std::mutex m;
    std::condition_variable _condition;
    // Run order, oldest first; a key at most once.
    std::list<Entree> _attente;
    bool _active = false;
    bool _thread = false;
    // Set by the worker before it runs any job: a job's own wait is told apart by it.
    std::thread::id travailleur;
};

FileSauvegardes::FileSauvegardes() : etat_(std::make_shared<Etat>()) {}

FileSauvegardes::~FileSauvegardes() {
    std::unique_lock l(etat_->m);
    for (auto& e : etat_->_attente) e.futur.annuler();
    etat_->_attente.clear();
    if (etat_->_thread && etat_->travailleur == std::this_thread::get_id()) return;
    etat_->_condition.wait(l, [&] { return !etat_->_thread; });
}

Futur<Json> FileSauvegardes::ajouter(Travail travail, std::optional<std::string> cle) {
    Futur<Json> futur;
    std::lock_guard l(etat_->m);
    if (cle) {
        for (auto it = etat_->_attente.begin(); it != etat_->_attente.end(); ++it) {
            if (it->cle == cle) {
                it->futur.annuler();
                etat_->_attente.erase(it);
                break;
            }
        }
    }
    etat_->_attente.push_back(Entree{std::move(cle), std::move(travail), futur});
    if (!etat_->_thread) {
        auto etat = etat_;
        try {
            Fil(NOM_FIL, [etat] { _servir(etat); }, true);
        } catch (...) {
            // No worker would ever run it: the caller hears of it rather than wait for ever.
            etat_->_attente.pop_back();
            throw;
        }
        etat_->_thread = true;
        etat_->travailleur = {};
    }
    etat_->_condition.notify_all();
    return futur;
}

void FileSauvegardes::_servir(const std::shared_ptr<Etat>& etat) {
    for (;;) {
        Entree e;
        {
            std::lock_guard l(etat->m);
            etat->travailleur = std::this_thread::get_id();
            if (etat->_attente.empty()) {
                // One locked step: a job added after this starts a new worker.
                etat->_active = false;
                etat->_thread = false;
                etat->travailleur = {};
                etat->_condition.notify_all();
                return;
            }
            e = std::move(etat->_attente.front());
            etat->_attente.pop_front();
            etat->_active = true;
        }
        try {
            e.futur.fixer_resultat(e.travail());
        } catch (...) {
            e.futur.fixer_erreur(std::current_exception());
        }
    }
}

bool FileSauvegardes::attendre(std::optional<double> timeout_s) {
    std::unique_lock l(etat_->m);
    auto repos = [&] { return !etat_->_active && etat_->_attente.empty(); };
    if (repos()) return true;
    if (etat_->_thread && etat_->travailleur == std::this_thread::get_id()) return false;
    // Beyond a few months there is no limit; NaN or a negative time-out does not wait.
    if (!timeout_s || *timeout_s > 1e7) {
        etat_->_condition.wait(l, repos);
        return true;
    }
    return etat_->_condition.wait_for(l, std::chrono::duration<double>(std::max(0.0, *timeout_s)), repos);
}

bool FileSauvegardes::travailleur() const {
    std::lock_guard l(etat_->m);
    return etat_->_thread;
}

}  // namespace vistrel::autopilot
