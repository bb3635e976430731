#pragma once
// The deferred writer of one settings file: takes the disk write off the control-room loop.
// planifier() keeps the caller's snapshot and a named thread writes the latest one `delai`
// seconds later, so a continuous gesture gives at most one write per `delai` and its last value
// is always written. Writes are serialised: an older snapshot never replaces a newer one.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::studio {

struct OptionsEcriture {
    double delai = 0.75;
    std::string nom = "ecriture-differee";
    // Shows a failure to the operator; absent by default.
    std::function<void(const std::string&)> signaler;
    // The clock of the waits; the real one when absent (tests pass a HorlogeEssai).
    const Horloge* horloge = nullptr;
};

// Every live deferred writer is listed here, for the ordered stop of the engine.
class Inscription;
std::shared_ptr<Inscription> inscrire_ecriture(std::function<void()> terminer);
// Once it returns, `terminer_ecritures_differees` no longer reaches that writer.
void desinscrire_ecriture(const std::shared_ptr<Inscription>& inscription);
// Writes what waits in every deferred writer, in the calling thread, and joins their threads:
// no setting planned before the process ends is lost.
void terminer_ecritures_differees();

// The reason of a failure: the message trimmed (the error's kind when empty), first line,
// at most 160 characters.
std::string texte_echec(const std::exception& e);
// Logs "Enregistrement (%s) impossible : %s" and calls `signaler` (its errors are swallowed).
void rapporter_echec(const std::string& nom, const std::string& texte,
                     const std::function<void(const std::string&)>& signaler);

template <typename T>
class EcritureDifferee {
public:
    // Returns false for a refused write; any other outcome that does not throw is a success.
    using Ecrire = std::function<bool(const T&)>;

    explicit EcritureDifferee(Ecrire ecrire, OptionsEcriture options = {})
        : delai(std::isnan(options.delai) || options.delai < 0 ? 0.0 : options.delai),
          nom(std::move(options.nom)),
          _ecrire(std::move(ecrire)),
          _signaler(std::move(options.signaler)),
          horloge_(options.horloge ? options.horloge : &horloge_systeme()),
          essai_(options.horloge != nullptr),
          inscription_(inscrire_ecriture([this] {
              vider();
              joindre();
          })) {}

    // A writer that returns nothing: every write that does not throw counts as done.
    template <typename F>
        requires std::is_void_v<std::invoke_result_t<F&, const T&>>
    explicit EcritureDifferee(F ecrire, OptionsEcriture options = {})
        : EcritureDifferee(Ecrire([f = std::move(ecrire)](const T& d) mutable {
                               f(d);
                               return true;
                           }),
                           std::move(options)) {}

    EcritureDifferee(const EcritureDifferee&) = delete;
    EcritureDifferee& operator=(const EcritureDifferee&) = delete;

    // The orderly exit waits for the writer thread: a snapshot still waiting is written.
    ~EcritureDifferee() {
        desinscrire_ecriture(inscription_);
        joindre();
    }

    // Keeps the snapshot (the caller no longer modifies it); never touches the disk.
    // Throws when the system refuses to start the thread (the snapshot then stays waiting).
    void planifier(T donnees) {
        std::lock_guard v(_verrou);
        _donnees = std::move(donnees);
        _en_attente.store(true);
        if (fil_actif_) return;
        // A set left by an earlier vider() must not cut the new thread's first wait.
        _reveil.clear();
        const InstantMono debut = horloge_->monotone();
        _fil = Fil(nom, [this, debut] { _servir(debut); });  // joins the thread that has just ended
        fil_actif_ = true;
    }

    // Writes at once in the calling thread, after any write in progress; the waiting snapshot
    // is dropped.
    void ecrire_maintenant(const T& donnees) {
        std::lock_guard e(_ecriture);
        {
            std::lock_guard v(_verrou);
            _donnees.reset();
            _en_attente.store(false);
        }
        _ecrire_une(donnees);
    }

    // Writes the waiting snapshot, if any, in the calling thread, then wakes the writer thread.
    void vider() {
        {
            std::lock_guard e(_ecriture);
            std::optional<T> d = prendre();
            if (d) _ecrire_une(*d);
        }
        _reveil.set();
    }

    // Runs `f` while no write runs nor starts: a record replaced inside it is never overwritten
    // by a snapshot that passed its check just before.
    template <typename F>
    void exclusif(F&& f) {
        std::lock_guard e(_ecriture);
        f();
    }

    bool en_attente() const { return _en_attente.load(); }
    std::int64_t ecritures() const { return ecritures_.load(); }
    // True while the writer thread runs (until one empty wait after its last write).
    bool actif() const {
        std::lock_guard v(_verrou);
        return fil_actif_;
    }

    // Waits until the writer thread has ended (it ends one empty wait after its last write).
    void joindre() {
        Fil f;
        {
            std::lock_guard v(_verrou);
            f = std::move(_fil);
        }
        if (f.joignable()) f.joindre();
    }

    // Seconds before each take of a snapshot; read anew at every wait.
    std::atomic<double> delai;
    const std::string nom;

private:
    std::optional<T> prendre() {
        std::lock_guard v(_verrou);
        std::optional<T> d = std::move(_donnees);
        _donnees.reset();
        _en_attente.store(false);
        return d;
    }

    // Until `debut` + delai on the writer's clock, or until vider() sets the event.
    void attendre(InstantMono debut) {
        const double d = delai.load();
        if (!std::isfinite(d)) {
            _reveil.wait();
            return;
        }
        while (!_reveil.is_set()) {
            const double reste = d - (horloge_->monotone() - debut);
            if (reste <= 0) return;
            // A test clock moves without telling anyone: look at it often.
            _reveil.wait_for(essai_ && reste > 0.001 ? 0.001 : reste);
        }
    }

    void _servir(InstantMono debut) {
        for (;;) {
            attendre(debut);
            _reveil.clear();
            std::lock_guard e(_ecriture);
            std::optional<T> d;
            {
                std::lock_guard v(_verrou);
                if (!_en_attente.load()) {
                    fil_actif_ = false;
                    return;
                }
                d = std::move(_donnees);
                _donnees.reset();
                _en_attente.store(false);
            }
            // The next wait counts from the end of this write.
            debut = _ecrire_une(*d);
        }
    }

    // Called with _ecriture held. Returns when the write ended, on the writer's clock.
    InstantMono _ecrire_une(const T& donnees) {
        std::optional<std::string> echec;
        try {
            if (!_ecrire(donnees)) echec = "écriture refusée";
        } catch (const std::exception& err) {
            echec = texte_echec(err);
        } catch (...) {
            echec = "Exception";
        }
        const InstantMono fin = horloge_->monotone();
        if (!echec) {
            _echec_dit.reset();
            ecritures_.fetch_add(1);
            return fin;
        }
        if (_echec_dit != echec) {  // reported once per episode
            _echec_dit = echec;
            rapporter_echec(nom, *echec, _signaler);
        }
        return fin;
    }

    const Ecrire _ecrire;
    const std::function<void(const std::string&)> _signaler;
    const Horloge* horloge_;
    const bool essai_;

    // Lock order: _ecriture before _verrou, never the reverse. _verrou guards the waiting
    // snapshot and the thread mark, and is held for a few assignments only; _ecriture
    // serialises the writes and guards _echec_dit.
    std::mutex _ecriture;
    mutable std::mutex _verrou;
    Evenement _reveil;
    std::optional<T> _donnees;
    std::atomic<bool> _en_attente{false};
    Fil _fil;
    bool fil_actif_ = false;
    std::optional<std::string> _echec_dit;
    std::atomic<std::int64_t> ecritures_{0};
    // Last: the ordered stop may reach the writer from the end of its construction.
    const std::shared_ptr<Inscription> inscription_;
};

}  // namespace vistrel::studio
