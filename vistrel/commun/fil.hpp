#pragma once
// Named threads, a manual-reset event, a bounded queue and a small future.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vistrel {

struct InfoFil {
    pid_t tid = 0;
    std::string nom;
};

// The kernel's identifier of the calling thread (the one thread identifier of the engine).
pid_t tid_fil_courant() noexcept;
// Gives the calling thread its name: the OS keeps 15 bytes, the registry the whole name.
void nommer_fil_courant(const std::string& nom);
// The full name of the calling thread ("?" when it has none).
std::string nom_fil_courant();
// Every named thread still running, in registration order.
std::vector<InfoFil> fils_enregistres();
std::optional<std::string> nom_du_fil(pid_t tid);
// The full name of a thread, readable from a fatal-signal handler (nullptr when unnamed).
const char* nom_fil_signal(pid_t tid) noexcept;

// A thread with a name. Its body runs under a guard that logs every escaping error at
// CRITICAL ("Exception non gérée dans le thread %s") and ends that thread only.
// A joinable Fil is joined by its destructor; a daemon one is detached at once and must
// hold what it touches through shared_ptr.
class Fil {
public:
    Fil() = default;
    Fil(std::string nom, std::function<void()> corps, bool demon = false);
    Fil(Fil&&) noexcept = default;
    Fil& operator=(Fil&& autre) noexcept;
    ~Fil();

    const std::string& nom() const { return nom_; }
    bool joignable() const { return t_.joinable(); }
    void joindre();
    // Waits at most `delai_s`; true when the thread has ended (and is then joined).
    bool joindre_pour(double delai_s);
    bool termine() const;

private:
    struct Etat {
        std::mutex m;
        std::condition_variable cv;
        bool fini = false;
    };
    std::string nom_;
    std::shared_ptr<Etat> etat_;
    std::thread t_;
};

// Manual-reset event.
class Evenement {
public:
    void set();
    void clear();
    bool is_set() const;
    void wait() const;
    // true when set before the delay ran out.
    bool wait_for(double delai_s) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool etat_ = false;
};

// First-in first-out queue of fixed capacity: pushing into a full queue drops the oldest.
template <typename T>
class FileBornee {
public:
    explicit FileBornee(std::size_t capacite) : capacite_(capacite) {}
    // Returns the dropped element, if any.
    std::optional<T> pousser(T v) {
        std::optional<T> perdu;
        if (capacite_ == 0) return std::optional<T>(std::move(v));
        if (q_.size() >= capacite_) {
            perdu = std::move(q_.front());
            q_.pop_front();
        }
        q_.push_back(std::move(v));
        return perdu;
    }
    std::size_t taille() const { return q_.size(); }
    std::size_t capacite() const { return capacite_; }
    bool vide() const { return q_.empty(); }
    void vider() { q_.clear(); }
    auto begin() const { return q_.begin(); }
    auto end() const { return q_.end(); }
    std::deque<T>& elements() { return q_; }
    const std::deque<T>& elements() const { return q_; }

private:
    std::size_t capacite_;
    std::deque<T> q_;
};

// A result that arrives later from another thread, with cancel and completion callbacks.
template <typename T>
class Futur {
public:
    Futur() : e_(std::make_shared<Etat>()) {}

    void fixer_resultat(T v) { terminer([&](Etat& e) { e.valeur = std::move(v); }); }
    void fixer_erreur(std::exception_ptr err) { terminer([&](Etat& e) { e.erreur = std::move(err); }); }
    // true when cancelled now; false when already done.
    bool annuler() { return terminer([](Etat& e) { e.annule = true; }); }

    bool fait() const {
        std::lock_guard l(e_->m);
        return e_->fini;
    }
    bool annule() const {
        std::lock_guard l(e_->m);
        return e_->annule;
    }
    // Waits at most delai_s (negative: no limit); true when done.
    bool attendre(double delai_s = -1) const {
        std::unique_lock l(e_->m);
        if (delai_s < 0) {
            e_->cv.wait(l, [&] { return e_->fini; });
            return true;
        }
        return e_->cv.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return e_->fini; });
    }
    // The value; rethrows the stored error; throws std::runtime_error when cancelled.
    T resultat() const {
        attendre();
        std::lock_guard l(e_->m);
        if (e_->erreur) std::rethrow_exception(e_->erreur);
        if (e_->annule) throw std::runtime_error("opération annulée");
        return *e_->valeur;
    }
    // Called once when the future ends (at once when already ended), in the ending thread.
    void quand_fini(std::function<void(const Futur&)> rappel) {
        {
            std::lock_guard l(e_->m);
            if (!e_->fini) {
                e_->rappels.push_back(std::move(rappel));
                return;
            }
        }
        rappel(*this);
    }

private:
    struct Etat {
        mutable std::mutex m;
        std::condition_variable cv;
        bool fini = false;
        bool annule = false;
        std::optional<T> valeur;
        std::exception_ptr erreur;
        std::vector<std::function<void(const Futur&)>> rappels;
    };
    template <typename F>
    bool terminer(F&& f) {
        std::vector<std::function<void(const Futur&)>> rappels;
        {
            std::lock_guard l(e_->m);
            if (e_->fini) return false;
            f(*e_);
            e_->fini = true;
            rappels.swap(e_->rappels);
        }
        e_->cv.notify_all();
        for (auto& r : rappels) {
            try {
                r(*this);
            } catch (...) {
            }
        }
        return true;
    }
    std::shared_ptr<Etat> e_;
};

// Runs `corps` under the thread guard (used by Fil; useful for threads made elsewhere).
void executer_garde(const std::string& nom, const std::function<void()>& corps);

}  // namespace vistrel
