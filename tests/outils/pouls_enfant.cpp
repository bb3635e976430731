// A real heartbeat on a stand-in application, for the stall and freeze tests.
//   pouls_enfant boucle <logs>   the loop thread stops at a latch for 3.6 s, then passes again
//                                until the heartbeat has said so
//   pouls_enfant gel <logs>      the thread "pouls" is held 4.5 s in a signal handler, then the
//                                heartbeat is stopped and the process lives 5 s more; "ECART x"
//                                gives the gap the thread saw between its clock readings around
//                                the hold, however late a loaded machine ran it
// Every log line goes to standard error; "FIN" ends each run.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/pouls.hpp"

namespace {

using namespace vistrel;

// The heartbeat said the loop passes again.
std::atomic<bool> repartie{false};

class Erreurs final : public journal::Destination {
public:
    void emettre(const journal::Enregistrement& e) override {
        const std::string l = journal::formater_ligne(e) + "\n";
        if (l.find("Boucle de régie repartie") != std::string::npos) repartie.store(true);
        if (::write(2, l.data(), l.size()) < 0) return;
    }
};

std::atomic<double> battement{0.0};
std::atomic<pid_t> fil_boucle{0};
std::atomic<bool> loquet{false};
Evenement fin;

// Kept a frame of its own, so the report can name it.
__attribute__((noipa)) void attendre_au_loquet_de_la_boucle() {
    while (loquet.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asm volatile("" ::: "memory");
}

void boucle() {
    fil_boucle.store(tid_fil_courant());
    while (!fin.is_set()) {
        battement.store(monotone_s());
        attendre_au_loquet_de_la_boucle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The heartbeat's clock readings from its own thread: the last one before the hold, and the
// first one after.
std::atomic<pid_t> fil_pouls{0};
std::atomic<double> derniere{0.0}, avant_gel{0.0}, apres_gel{0.0};
std::atomic<bool> tenu{false};

class HorlogeNotee final : public Horloge {
public:
    InstantMono monotone() const override {
        const InstantMono t = horloge_systeme().monotone();
        if (tid_fil_courant() == fil_pouls.load()) {
            if (tenu.load() && apres_gel.load() == 0.0) apres_gel.store(t.secondes());
            derniere.store(t.secondes());
        }
        return t;
    }
    InstantPerf perf() const override { return horloge_systeme().perf(); }
    InstantVideo video() const override { return horloge_systeme().video(); }
    double murale() const override { return horloge_systeme().murale(); }
    void dormir(double s) const override { horloge_systeme().dormir(s); }
};
const HorlogeNotee horloge_notee;

extern "C" void retenir(int) {
    avant_gel.store(derniere.load());
    // Holds the thread it lands on: nanosleep is async-signal-safe.
    timespec t{4, 500'000'000};
    while (::nanosleep(&t, &t) != 0) {
    }
    tenu.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    journal::ajouter_destination(std::make_shared<Erreurs>());
    pouls::VuePouls v;
    v.running = [] { return true; };
    v.battement = [] { return battement.load() > 0 ? std::optional<double>(battement.load()) : std::nullopt; };
    v.fil_boucle = [] { return fil_boucle.load() ? std::optional<pid_t>(fil_boucle.load()) : std::nullopt; };
    Fil fil_regie("regie-essai", boucle);
    Fil modeles("modeles", [] { fin.wait(); });
    while (!battement.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto p = std::make_shared<pouls::Pouls>(v, horloge_notee, argv[2]);
    p->demarrer();
    while (!fil_pouls.load()) {
        for (auto& f : fils_enregistres())
            if (f.nom == "pouls") fil_pouls.store(f.tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (mode == "boucle") {
        // Longer than a tick past the 2 s step, whatever the ticks' phase.
        loquet.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(3600));
        loquet.store(false);
        // Until the heartbeat saw it pass again, which a loaded machine may tell late.
        const double borne = monotone_s() + 60.0;
        while (!repartie.load() && monotone_s() < borne) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
        struct sigaction sa {};
        sa.sa_handler = retenir;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, nullptr);
        pid_t tid = 0;
        for (auto& f : fils_enregistres())
            if (f.nom == "pouls") tid = f.tid;
        std::fprintf(stderr, "GEL\n");
        ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        p->arreter();
        std::fprintf(stderr, "ECART %.3f\nARRET\n", apres_gel.load() - avant_gel.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    }
    fin.set();
    fil_regie.joindre();
    modeles.joindre();
    std::fprintf(stderr, "FIN\n");
    std::fflush(stderr);
    ::_exit(0);
}
