/*
 * Takes the call stacks of the process's live threads and turns them into text. capturer signals
 * its targets one after another; the handler, running in the target, writes return addresses into
 * a preallocated slot while the caller polls the slot's state word. Naming comes afterwards in the
 * calling thread: nommer resolves the raw addresses through libdwfl, and en_attente judges from
 * the innermost names whether a thread waits or works. Each slot has a mutex held for a whole
 * capture; the shared namer has its own, taken once the capture is over, so slow symbol lookup
 * does not hold up other captures.
 */
#include "vistrel/commun/piles.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "vistrel/commun/fil.hpp"

namespace vistrel::piles {

namespace {

constexpr int PROFONDEUR_MAX = 128;
constexpr std::size_t FONCTION_MAX = 240;

// One request at a time per slot. The state word holds the target's tid and the step, so that a
// handler running late for an abandoned request never writes into the next one.
enum : std::uint64_t { LIBRE = 0, DEMANDE = 1, EN_COURS = 2, FAIT = 3 };
// The step fills the two low bits and the tid the rest: for tid 1234, DEMANDE is 4937, EN_COURS
// 4938 and FAIT 4939. LIBRE is the whole word 0, without a tid.
constexpr std::uint64_t mot(pid_t tid, std::uint64_t etape) { return (static_cast<std::uint64_t>(tid) << 2) | etape; }

// The plain fields belong to the handler between EN_COURS and FAIT and to the requester otherwise;
// the atomic etat is what hands them over, so they need no atomics of their own.
struct Emplacement {
    std::atomic<std::uint64_t> etat{LIBRE};
    int n = 0;
    std::uintptr_t pc = 0;
    void* cadres[PROFONDEUR_MAX] = {};
};
Emplacement emplacements[2];

int signal_capture() { return SIGRTMIN + 4; }

// Yields 0 on other architectures; no frame then matches, and capturer_un takes its fallback path.
std::uintptr_t pc_interrompu(void* contexte) {
    auto* uc = static_cast<ucontext_t*>(contexte);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Async-signal-safe: atomics, backtrace (its unwinder loaded beforehand) and plain stores.
extern "C" void sur_capture(int, siginfo_t*, void* contexte) {
    // The signal can land between a failed call and the interrupted code's reading of errno, so
    // the value is put back at the end.
    const int e = errno;
    const pid_t moi = static_cast<pid_t>(::syscall(SYS_gettid));
    // Both slots are tried, as two requesters may be asking for this same thread. The exchange
    // succeeds only where this tid is still wanted; an abandoned or foreign request is left
    // untouched.
    for (auto& em : emplacements) {
        std::uint64_t attendu = mot(moi, DEMANDE);
        if (!em.etat.compare_exchange_strong(attendu, mot(moi, EN_COURS))) continue;
        em.pc = pc_interrompu(contexte);
        em.n = ::backtrace(em.cadres, PROFONDEUR_MAX);
        // Must stay the last write: a requester that sees FAIT reads pc, n and cadres straight
        // away.
        em.etat.store(mot(moi, FAIT));
    }
    errno = e;
}

std::once_flag installe;
std::mutex verrous_requete[2];  // one capture at a time per slot

// Needs us below 1000000, since tv_nsec must stay under one second. A signal may cut the sleep
// short, which the callers' polling loops tolerate.
void dormir_us(long us) {
    timespec ts{0, us * 1000};
    ::nanosleep(&ts, nullptr);
}

// The TIDs of the process's tasks at this moment; empty when the directory cannot be opened.
// Threads may end or start right after the reading.
std::vector<pid_t> taches() {
    std::vector<pid_t> v;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return v;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        v.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
    return v;
}

// Runs one request on a slot whose mutex the caller holds. Returns nothing when the thread is gone
// or does not answer in time.
std::optional<PileBrute> capturer_un(Emplacement& em, pid_t tid) {
    em.n = 0;
    // Posted before the signal is sent; a handler that ran first would find no request and ignore
    // it.
    em.etat.store(mot(tid, DEMANDE));
    if (::syscall(SYS_tgkill, ::getpid(), tid, signal_capture()) != 0) {
        em.etat.store(LIBRE);
        return std::nullopt;
    }
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(SIGNAL_ATTENTE_S);
    while (em.etat.load() != mot(tid, FAIT)) {
        if (std::chrono::steady_clock::now() >= fin) {
            // Withdrawing by exchange settles the race with a late handler: either the slot goes
            // back to LIBRE and the handler's own exchange will fail, or the handler was first and
            // its result is awaited for about 100 ms more (2000 sleeps of 50 µs).
            std::uint64_t attendu = mot(tid, DEMANDE);
            if (em.etat.compare_exchange_strong(attendu, LIBRE)) return std::nullopt;  // no answer: absent
            // The handler has begun: it ends within microseconds.
            for (int i = 0; i < 2000 && em.etat.load() != mot(tid, FAIT); ++i) dormir_us(50);
            if (em.etat.load() != mot(tid, FAIT)) return std::nullopt;
            break;
        }
        dormir_us(20);
    }
    PileBrute p;
    p.tid = tid;
    // Looks for the interrupted instruction among the frames, so that the stack starts there
    // rather than in the handler.
    int debut = -1;
    for (int i = 0; i < em.n; ++i)
        if (reinterpret_cast<std::uintptr_t>(em.cadres[i]) == em.pc) {
            debut = i;
            break;
        }
    // The handler's own frame and the signal trampoline come before the interrupted instruction.
    if (debut < 0) {
        // The unwinder did not report the exact instruction: it is put first by hand and the three
        // innermost frames are skipped in its place. With n at 3 or less, the stack is this one
        // address.
        p.adresses.push_back(em.pc);
        debut = 3;
    }
    for (int i = debut; i < em.n; ++i) p.adresses.push_back(reinterpret_cast<std::uintptr_t>(em.cadres[i]));
    em.etat.store(LIBRE);
    return p;
}

bool commence(std::string_view n, std::string_view p) { return n.substr(0, p.size()) == p; }

// The C library's internal prefixes ("__GI___libc_read" is read).
std::string_view sans_prefixes(std::string_view n) {
    // Repeats until a pass removes nothing: "__GI___libc_read" loses "__", "GI_", "__", then
    // "libc_", leaving "read". A prefix that makes up the whole name is kept.
    for (bool change = true; change;) {
        change = false;
        while (!n.empty() && n.front() == '_') {
            n.remove_prefix(1);
            change = true;
        }
        for (std::string_view p : {"GI_", "libc_"})
            if (commence(n, p) && p.size() < n.size()) {
                n.remove_prefix(p.size());
                change = true;
            }
    }
    return n;
}

// 1: waiting, 0: working, -1: says nothing.
int genre_attente(const std::string& fonction) {
    std::string_view n = fonction;
    // Arguments are cut before the scope, otherwise a "::" inside a parameter type would be taken
    // for the function's own: "a::b(c::d)" gives "b".
    if (auto p = n.find('('); p != std::string_view::npos) n = n.substr(0, p);
    if (auto p = n.rfind("::"); p != std::string_view::npos) n = n.substr(p + 2);
    n = sans_prefixes(n);
    for (std::string_view t : {"lll_lock_wait", "pthread_mutex_", "pthread_rwlock_", "pthread_spin_", "lll_"})
        if (commence(n, t)) return 0;
    // These short names must match whole, so that "readdir" is not taken for "read"; the longer
    // ones below match as prefixes, to cover their variants.
    for (std::string_view a : {"read", "recv", "recvfrom", "recvmsg", "recvmmsg", "accept", "accept4", "poll", "ppoll",
                               "select", "pselect", "pselect6", "sleep", "usleep", "sigwait", "sigtimedwait",
                               "sigwaitinfo", "waitpid", "wait4", "pause"})
        if (n == a) return 1;
    for (std::string_view a : {"pthread_cond_", "futex_abstimed_wait", "futex_wait", "pthread_clockjoin",
                               "pthread_timedjoin", "pthread_join", "sem_wait", "sem_timedwait", "sem_clockwait",
                               "clock_nanosleep", "nanosleep", "read_nocancel", "poll_nocancel", "epoll_wait",
                               "epoll_pwait"})
        if (commence(n, a)) return 1;
    return -1;
}

bool module_systeme(const std::string& m) {
    for (std::string_view p : {"libc.so", "libc-", "libpthread", "libstdc++", "ld-linux", "libgcc_s", "vdso"})
        if (m.find(p) != std::string::npos) return true;
    return false;
}

// Held for every use of the shared namer, its creation on first use included, as a Symboliseur is
// not thread-safe.
std::mutex verrou_partage;
Symboliseur& symboliseur_partage() {
    static Symboliseur* s = new Symboliseur;  // outlives every thread
    return *s;
}

// Frames come outermost first, so the end kept is the innermost part: with 10 frames and a depth
// of 3, indexes 7 to 9. A negative depth counts as 0 and gives an empty text.
std::string joindre_fin(const std::vector<Cadre>& cadres, int profondeur) {
    std::string t;
    const std::size_t n = cadres.size();
    const std::size_t garde = profondeur < 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(profondeur));
    for (std::size_t i = n - garde; i < n; ++i) t += cadres[i].texte();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    return t;
}

}  // namespace

// libdwfl keeps pointers to rappels and, through it, to chemin_debug, so both live here as long as
// the session does. dwfl stays null if the session cannot start, and addresses are then left
// unnamed.
struct Symboliseur::Impl {
    char* chemin_debug = nullptr;
    Dwfl_Callbacks rappels{};
    Dwfl* dwfl = nullptr;

    Impl() {
        rappels.find_elf = dwfl_linux_proc_find_elf;
        rappels.find_debuginfo = dwfl_standard_find_debuginfo;
        rappels.debuginfo_path = &chemin_debug;
        dwfl = dwfl_begin(&rappels);
        rapporter();
    }
    ~Impl() {
        if (dwfl) dwfl_end(dwfl);
    }
    // The modules mapped now (libraries opened later are found by a new report).
    void rapporter() {
        if (!dwfl) return;
        // Begins a fresh report: modules not reported again before its end are dropped, which also
        // clears libraries unloaded since.
        dwfl_report_begin(dwfl);
        dwfl_linux_proc_report(dwfl, ::getpid());
        dwfl_report_end(dwfl, nullptr, nullptr);
    }
};

Symboliseur::Symboliseur() : d_(std::make_unique<Impl>()) {}
Symboliseur::~Symboliseur() = default;

Cadre Symboliseur::nommer(std::uintptr_t adresse, bool retour) {
    Cadre c;
    c.adresse = adresse;
    if (!d_->dwfl) return c;
    // A call can be the last instruction of its function, so its return address may already belong
    // to the next one. 0x1005 is looked up as 0x1004, while c.adresse keeps 0x1005.
    const Dwarf_Addr a = retour && adresse ? adresse - 1 : adresse;
    Dwfl_Module* m = dwfl_addrmodule(d_->dwfl, a);
    if (!m) {
        // An unknown address may lie in a library loaded since the last report, so the modules are
        // read again once before giving up.
        d_->rapporter();
        m = dwfl_addrmodule(d_->dwfl, a);
    }
    if (!m) return c;
    Dwarf_Addr base = 0;
    if (const char* nom = dwfl_module_info(m, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        std::string_view s = nom;
        if (auto p = s.rfind('/'); p != std::string_view::npos) s = s.substr(p + 1);
        c.module = s;
    }
    if (const char* f = dwfl_module_addrname(m, a)) {
        int statut = 0;
        char* d = abi::__cxa_demangle(f, nullptr, nullptr, &statut);
        // Plain C names do not demangle and are kept as they are. The demangled buffer comes from
        // malloc, hence the free; freeing null is harmless.
        c.fonction = statut == 0 && d ? d : f;
        std::free(d);
        if (c.fonction.size() > FONCTION_MAX) c.fonction = c.fonction.substr(0, FONCTION_MAX) + "…";
    }
    if (Dwfl_Line* l = dwfl_module_getsrc(m, a)) {
        int ligne = 0;
        if (const char* src = dwfl_lineinfo(l, nullptr, &ligne, nullptr, nullptr, nullptr)) {
            c.fichier = src;
            c.ligne = ligne;
        }
    }
    if (c.fichier.empty()) c.decalage = a - base;
    return c;
}

std::string Cadre::texte() const {
    std::string t = "  ";
    if (!fichier.empty()) {
        t += fichier + ":" + std::to_string(ligne);
    } else if (!module.empty()) {
        char tampon[32];
        std::snprintf(tampon, sizeof tampon, "+0x%llx", static_cast<unsigned long long>(decalage));
        t += module + tampon;
    } else {
        char tampon[32];
        std::snprintf(tampon, sizeof tampon, "0x%llx", static_cast<unsigned long long>(adresse));
        t += tampon;
    }
    t += ", dans " + (fonction.empty() ? std::string("?") : fonction) + "\n";
    return t;
}

void installer() {
    std::call_once(installe, [] {
        // backtrace() loads its unwinder on first use: never inside the handler.
        void* cadres[4];
        ::backtrace(cadres, 4);
        struct sigaction sa {};
        sa.sa_sigaction = sur_capture;
        sigemptyset(&sa.sa_mask);
        // SA_SIGINFO passes the context that pc_interrompu reads. SA_RESTART lets restartable
        // system calls in the target resume instead of failing with EINTR.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(signal_capture(), &sa, nullptr);
    });
}

// On Linux the main thread's TID equals the process's PID.
pid_t fil_principal() { return ::getpid(); }

std::vector<FilVivant> liste_fils() {
    std::vector<FilVivant> v;
    std::set<pid_t> vus;
    const auto vivants = taches();
    // Registered threads are checked against the kernel's list, so those that have ended are left
    // out.
    const std::set<pid_t> actuels(vivants.begin(), vivants.end());
    for (auto& f : fils_enregistres()) {
        if (!actuels.count(f.tid)) continue;
        v.push_back({f.tid, f.nom});
        vus.insert(f.tid);
    }
    if (!vus.count(fil_principal())) {
        v.push_back({fil_principal(), "principal"});
        vus.insert(fil_principal());
    }
    for (pid_t t : vivants)
        if (!vus.count(t)) v.push_back({t, {}});
    return v;
}

std::vector<PileBrute> capturer(const std::vector<pid_t>& tids, int requete) {
    installer();
    const int r = requete == 1 ? 1 : 0;
    const auto cibles = tids.empty() ? taches() : tids;
    const pid_t moi = tid_fil_courant();
    std::vector<PileBrute> v;
    std::lock_guard l(verrous_requete[r]);
    // Targets are handled in turn, so the stacks are not of one single instant and the waits add
    // up: ten silent threads cost about half a second.
    for (pid_t t : cibles) {
        if (t == moi || t <= 0) continue;
        if (auto p = capturer_un(emplacements[r], t)) v.push_back(std::move(*p));
    }
    return v;
}

std::vector<PileFil> nommer(const std::vector<PileBrute>& brutes, Symboliseur& s) {
    std::vector<PileFil> v;
    for (auto& b : brutes) {
        PileFil p;
        p.tid = b.tid;
        // Walks backwards to put the outermost frame first. Index 0 is the interrupted
        // instruction, looked up as it is; the others are return addresses.
        for (std::size_t i = b.adresses.size(); i-- > 0;) p.cadres.push_back(s.nommer(b.adresses[i], i != 0));
        v.push_back(std::move(p));
    }
    return v;
}

std::vector<PileFil> instantane(const std::vector<pid_t>& tids) {
    auto brutes = capturer(tids, 0);
    std::lock_guard l(verrou_partage);
    return nommer(brutes, symboliseur_partage());
}

bool en_attente(const std::vector<Cadre>& cadres) {
    int vus = 0;
    // Goes outwards from the innermost frame, ten at most. The first telling name decides; an
    // untelling one is passed over inside a system library, but elsewhere means work. A bare
    // "syscall" in libc under "pthread_cond_wait" thus gives waiting.
    for (auto it = cadres.rbegin(); it != cadres.rend() && vus < 10; ++it, ++vus) {
        const int g = genre_attente(it->fonction);
        if (g >= 0) return g == 1;
        if (!module_systeme(it->module)) return false;
    }
    return false;
}

std::string pile(const std::string& nom, int profondeur) {
    for (auto& f : liste_fils())
        if (!f.nom.empty() && f.nom == nom) return pile(std::optional<pid_t>(f.tid), profondeur);
    return INTROUVABLE;
}

std::string pile(std::optional<pid_t> ident, int profondeur) {
    if (!ident || *ident == 0) return INTROUVABLE;
    // Asking for the calling thread finds nothing, since capturer leaves it out.
    auto piles = instantane({*ident});
    if (piles.empty()) return INTROUVABLE;
    return joindre_fin(piles.front().cadres, profondeur);
}

std::string piles_actives(int profondeur) {
    // Names are gathered before the snapshot; a thread started in between appears under its TID.
    std::map<pid_t, std::string> noms;
    for (auto& f : liste_fils())
        if (!noms.count(f.tid)) noms[f.tid] = f.nom;
    std::vector<std::string> blocs;
    for (auto& p : instantane()) {
        if (!p.cadres.empty() && en_attente(p.cadres)) continue;
        auto it = noms.find(p.tid);
        std::string nom = it != noms.end() && !it->second.empty() ? it->second : std::to_string(p.tid);
        std::string bloc = "  [" + nom + "]";
        std::string corps = joindre_fin(p.cadres, profondeur);
        if (!corps.empty()) bloc += "\n" + corps;
        blocs.push_back(std::move(bloc));
    }
    if (blocs.empty()) return AUCUN_ACTIF;
    std::string t;
    for (std::size_t i = 0; i < blocs.size(); ++i) t += (i ? "\n" : "") + blocs[i];
    return t;
}

// A "modeles" thread that has ended is no longer in the live list, so the main thread is returned
// instead.
pid_t fil_chargement() {
    for (auto& f : liste_fils())
        if (f.nom == "modeles") return f.tid;
    return fil_principal();
}

}  // namespace vistrel::piles
