#pragma once
// Small coroutine tools over Asio 1.74, which has no awaitable operators, channels or
// cancellation slots: an event, a FIFO semaphore, a queue, sleeps, a wait with a time-out and a
// pool of named threads for blocking work. Everything but PoolTravail::executer and
// EvenementAsync::set_depuis_ailleurs runs on the one thread of the event loop.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/server/http/asio.hpp"

namespace vistrel::server::http {

using Duree = std::chrono::steady_clock::duration;

inline Duree secondes(double s) {
    if (!(s > 0)) return Duree::zero();
    if (s > 1e9) s = 1e9;
    return std::chrono::duration_cast<Duree>(std::chrono::duration<double>(s));
}

// Sleeps on the current coroutine's executor.
Tache<> dormir(double s);

// A flag coroutines wait on. Waiters are woken in arrival order; set() wakes every waiter and
// lets later waits pass until clear().
class EvenementAsync : public std::enable_shared_from_this<EvenementAsync> {
public:
    static std::shared_ptr<EvenementAsync> creer(asio::any_io_executor ex);

    void set();
    void clear() { etat_ = false; }
    bool is_set() const { return etat_; }
    // From any thread: schedules set() on the loop.
    void set_depuis_ailleurs();

    Tache<> attendre();
    // True when set, false when `delai_s` ran out first (no limit when empty).
    Tache<bool> attendre_pour(std::optional<double> delai_s);

    asio::any_io_executor executor() const { return ex_; }

private:
    explicit EvenementAsync(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    struct Attente {
        std::unique_ptr<asio::steady_timer> minuterie;
        bool reveille = false;
    };
    asio::any_io_executor ex_;
    bool etat_ = false;
    std::list<std::shared_ptr<Attente>> attentes_;
};

// Thrown by a wait that was abandoned through its Annulation.
class Annulee : public std::exception {
public:
    const char* what() const noexcept override { return "attente abandonnée"; }
};

// Abandons the waits made with it (a semaphore place, a worker's job): they wake and throw
// Annulee; a job already handed to a worker runs on and its result is dropped. Loop thread only.
class Annulation {
public:
    void annuler();
    bool annulee() const { return annulee_; }
    // Wakes the waiters of `ev` when cancelled (at once when it already is).
    void suivre(const std::shared_ptr<EvenementAsync>& ev);

private:
    bool annulee_ = false;
    std::vector<std::weak_ptr<EvenementAsync>> suivis_;
};

// A counting semaphore whose waiters enter in arrival order.
class SemaphoreFifo {
public:
    SemaphoreFifo(asio::any_io_executor ex, std::size_t places) : ex_(std::move(ex)), libres_(places) {}
    // With `annulation`, an abandoned wait leaves the queue (or passes on a place just given).
    Tache<> acquerir(Annulation* annulation = nullptr);
    void liberer();
    std::size_t libres() const { return libres_; }

private:
    asio::any_io_executor ex_;
    std::size_t libres_;
    std::deque<std::shared_ptr<EvenementAsync>> file_;
};

// A queue between coroutines of one loop; prendre() waits for an element.
template <typename T>
class FileAsync {
public:
    explicit FileAsync(asio::any_io_executor ex) : ev_(EvenementAsync::creer(std::move(ex))) {}
    void pousser(T v) {
        file_.push_back(std::move(v));
        ev_->set();
    }
    Tache<T> prendre() {
        while (file_.empty()) {
            ev_->clear();
            co_await ev_->attendre();
        }
        T v = std::move(file_.front());
        file_.pop_front();
        co_return v;
    }
    // The next element, or none when `delai_s` runs out first.
    Tache<std::optional<T>> prendre_pour(double delai_s) {
        if (file_.empty()) {
            ev_->clear();
            co_await ev_->attendre_pour(delai_s);
        }
        if (file_.empty()) co_return std::nullopt;
        std::optional<T> v(std::move(file_.front()));
        file_.pop_front();
        co_return v;
    }
    std::size_t taille() const { return file_.size(); }

private:
    std::shared_ptr<EvenementAsync> ev_;
    std::deque<T> file_;
};

// How other threads hand work to a loop for as long as its owner wants it: once closed (by the
// owner, before it goes), their posts are dropped. Any thread.
class Guichet {
public:
    explicit Guichet(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // False (and `f` dropped) once closed.
    bool poster(std::function<void()> f);
    void fermer();

private:
    std::mutex m_;
    std::optional<asio::any_io_executor> ex_;
};

// Starts `tache` on `ex` as a task of its own; `fin` (when given) learns how it ended.
// The returned event is set when it has finished, whatever the way.
std::shared_ptr<EvenementAsync> lancer(asio::any_io_executor ex, Tache<> tache,
                                       std::function<void(std::exception_ptr)> fin = {});

// Named threads for blocking work; a coroutine hands a job over and resumes on its own loop
// with the job's result or error.
class PoolTravail {
public:
    PoolTravail(std::string prefixe, std::size_t fils);
    ~PoolTravail();
    PoolTravail(const PoolTravail&) = delete;
    PoolTravail& operator=(const PoolTravail&) = delete;

    void poster(std::function<void()> travail);

    // `f` is copied before the first suspension. Callers pass a named callable: g++ 12 destroys
    // twice a capturing lambda written inside a co_await expression.
    template <typename F>
    auto executer(const F& f, Annulation* annulation = nullptr) -> Tache<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        struct Travail {
            std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> resultat{};
            std::exception_ptr erreur;
            std::shared_ptr<EvenementAsync> fini;
        };
        auto ex = co_await asio::this_coro::executor;
        auto t = std::make_shared<Travail>();
        t->fini = EvenementAsync::creer(ex);
        // The loop keeps running while the job is out, so its answer always finds it.
        auto suivi = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        poster([t, suivi, f]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    f();
                } else {
                    t->resultat.emplace(f());
                }
            } catch (...) {
                t->erreur = std::current_exception();
            }
            asio::post(suivi, [t] { t->fini->set(); });
        });
        if (annulation) annulation->suivre(t->fini);
        co_await t->fini->attendre();
        if (annulation && annulation->annulee()) throw Annulee();
        if (t->erreur) std::rethrow_exception(t->erreur);
        if constexpr (!std::is_void_v<T>) co_return std::move(*t->resultat);
    }

private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> garde_;
    std::vector<Fil> fils_;
};

}  // namespace vistrel::server::http
