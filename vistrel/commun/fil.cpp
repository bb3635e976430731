#include "vistrel/commun/fil.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel {

pid_t tid_fil_courant() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

struct Registre {
    std::mutex m;
    // tid → (registration number, name): the list is given in registration order.
    std::map<pid_t, std::pair<std::uint64_t, std::string>> noms;
    std::uint64_t suivant = 0;
};

Registre& registre() {
    static Registre* r = new Registre;  // outlives every thread
    return *r;
}

pid_t tid_courant() { return tid_fil_courant(); }

thread_local std::string nom_local;

// Names readable from a fatal-signal handler, which may take no lock. A case is taken under the
// registry's lock; `fil` is the thread's handle, known to its creator before the thread runs.
struct Case {
    std::atomic<pid_t> tid{0};
    std::atomic<pthread_t> fil{0};
    char nom[64] = {0};
};
constexpr int NB_CASES = 1024;
Case cases[NB_CASES];
// The tid of a case announced by the creator of a thread that has not registered itself yet.
constexpr pid_t ANNONCE = -2;

// Called with the registry's lock held.
void inscrire_case(pid_t tid, pthread_t fil, const std::string& nom) {
    Case* choisie = nullptr;
    for (auto& c : cases) {
        const pid_t t = c.tid.load();
        if ((tid > 0 && t == tid) || (t == ANNONCE && c.fil.load() == fil)) {
            choisie = &c;
            break;
        }
    }
    for (auto& c : cases) {
        if (choisie) break;
        pid_t libre = 0;
        if (c.tid.compare_exchange_strong(libre, -1)) choisie = &c;
    }
    if (!choisie) return;
    std::size_t n = std::min(nom.size(), sizeof choisie->nom - 1);
    std::memcpy(choisie->nom, nom.data(), n);
    choisie->nom[n] = 0;
    choisie->fil.store(fil);
    choisie->tid.store(tid);
}

void liberer_case(pid_t tid) {
    for (auto& c : cases) {
        if (c.tid.load() == tid) {
            c.fil.store(0);
            c.tid.store(0);
            return;
        }
    }
}

// Removes the calling thread from the registry when it ends.
struct Desinscription {
    bool inscrit = false;
    ~Desinscription() {
        if (!inscrit) return;
        auto& r = registre();
        std::lock_guard l(r.m);
        r.noms.erase(tid_courant());
        liberer_case(tid_courant());
    }
};
thread_local Desinscription desinscription;

}  // namespace

void nommer_fil_courant(const std::string& nom) {
    // The thread's own storage first: its first use may wait for the loader's lock, which must
    // never be waited for under the registry's.
    nom_local = nom;
    desinscription.inscrit = true;
    std::string court = nom.substr(0, 15);
    pthread_setname_np(pthread_self(), court.c_str());
    auto& r = registre();
    std::lock_guard l(r.m);
    r.noms[tid_courant()] = {++r.suivant, nom};
    inscrire_case(tid_courant(), pthread_self(), nom);
}

std::string nom_fil_courant() {
    if (!nom_local.empty()) return nom_local;
    char tampon[32] = {0};
    if (pthread_getname_np(pthread_self(), tampon, sizeof tampon) == 0 && tampon[0]) return tampon;
    return "?";
}

const char* nom_fil_signal(pid_t tid) noexcept {
    for (auto& c : cases)
        if (c.tid.load() == tid) return c.nom;
    // A thread asking for its own name before it registered itself: its creator's announcement.
    if (tid == tid_courant()) {
        const pthread_t moi = pthread_self();
        for (auto& c : cases)
            if (c.tid.load() == ANNONCE && c.fil.load() == moi) return c.nom;
    }
    return nullptr;
}

std::vector<InfoFil> fils_enregistres() {
    auto& r = registre();
    std::lock_guard l(r.m);
    std::vector<std::pair<std::uint64_t, InfoFil>> ordre;
    for (auto& [tid, n] : r.noms) ordre.push_back({n.first, InfoFil{tid, n.second}});
    std::sort(ordre.begin(), ordre.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InfoFil> v;
    for (auto& [_, info] : ordre) v.push_back(std::move(info));
    return v;
}

std::optional<std::string> nom_du_fil(pid_t tid) {
    auto& r = registre();
    std::lock_guard l(r.m);
    auto it = r.noms.find(tid);
    if (it == r.noms.end()) return std::nullopt;
    return it->second.second;
}

void executer_garde(const std::string& nom, const std::function<void()>& corps) {
    try {
        corps();
    } catch (...) {
        try {
            journal::logger("main").exception(journal::Niveau::CRITICAL, std::current_exception(),
                                              "Exception non gérée dans le thread %s", nom.empty() ? "?" : nom);
        } catch (...) {
        }
    }
}

Fil::Fil(std::string nom, std::function<void()> corps, bool demon) : nom_(std::move(nom)), etat_(std::make_shared<Etat>()) {
    auto etat = etat_;
    std::string n = nom_;
    {
        // The name is known once the constructor returns, even to a crash dump taken before the
        // thread first runs: the thread registers itself under this lock, after the announcement.
        auto& r = registre();
        std::lock_guard l(r.m);
        t_ = std::thread([etat, n, corps = std::move(corps)]() {
            nommer_fil_courant(n);
            executer_garde(n, corps);
            {
                std::lock_guard l(etat->m);
                etat->fini = true;
            }
            etat->cv.notify_all();
        });
        inscrire_case(ANNONCE, t_.native_handle(), nom_);
    }
    if (demon) t_.detach();
}

Fil& Fil::operator=(Fil&& autre) noexcept {
    if (this != &autre) {
        if (t_.joinable()) t_.join();
        nom_ = std::move(autre.nom_);
        etat_ = std::move(autre.etat_);
        t_ = std::move(autre.t_);
    }
    return *this;
}

Fil::~Fil() {
    if (t_.joinable()) {
        if (t_.get_id() == std::this_thread::get_id()) {
            t_.detach();
        } else {
            t_.join();
        }
    }
}

void Fil::joindre() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

bool Fil::joindre_pour(double delai_s) {
    if (!etat_) return true;
    {
        std::unique_lock l(etat_->m);
        if (!etat_->cv.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return etat_->fini; })) return false;
    }
    joindre();
    return true;
}

bool Fil::termine() const {
    if (!etat_) return true;
    std::lock_guard l(etat_->m);
    return etat_->fini;
}

void Evenement::set() {
    {
        std::lock_guard l(m_);
        etat_ = true;
    }
    cv_.notify_all();
}

void Evenement::clear() {
    std::lock_guard l(m_);
    etat_ = false;
}

bool Evenement::is_set() const {
    std::lock_guard l(m_);
    return etat_;
}

void Evenement::wait() const {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return etat_; });
}

bool Evenement::wait_for(double delai_s) const {
    std::unique_lock l(m_);
    if (delai_s <= 0) return etat_;
    return cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return etat_; });
}

}  // namespace vistrel
