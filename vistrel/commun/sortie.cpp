#include "vistrel/commun/sortie.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Present when a leak checker runs in the process.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

namespace vistrel {

namespace {
std::atomic<int> code_sortie{0};
std::atomic<bool> interruption{false};
std::atomic<int> relais{-1};
std::atomic<bool> coupure{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void sur_sigint(int) {
    if (!interruption.exchange(true)) return;
    const int e = errno;
    if (const int fd = relais.load(); fd >= 0) {
        const unsigned char octet = 0x80 | SIGINT;
        ssize_t r = ::write(fd, &octet, 1);
        (void)r;
    } else if (coupure.load()) {
        static const char ligne[] = "\nInterruption clavier : arrêt immédiat du moteur\n";
        ssize_t r = ::write(2, ligne, sizeof ligne - 1);
        (void)r;
        ::_exit(1);
    }
    errno = e;
}
}  // namespace

void fixer_relais_interruption(int fd) noexcept {
    relais.store(fd);
    if (fd >= 0) coupure.store(false);
}

void armer_coupure_clavier() noexcept { coupure.store(true); }

void verifier_interruption_clavier() {
    if (interruption.load()) throw InterruptionClavier();
}

void demander_sortie(int code) noexcept {
    int attendu = 0;
    code_sortie.compare_exchange_strong(attendu, code);
}

int code_sortie_demande() noexcept { return code_sortie.load(); }

void installer_interruption_clavier() {
    struct sigaction sa{};
    sa.sa_handler = sur_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

void retirer_interruption_clavier() { signal(SIGINT, SIG_DFL); }
bool interruption_clavier() noexcept { return interruption.load(); }
void effacer_interruption_clavier() noexcept { interruption.store(false); }

void verifier_sortie() {
    if (int c = code_sortie.load()) throw DemandeSortie(c);
}

void garder_jusqu_a_la_fin(const void* objet) noexcept {
    if (__lsan_ignore_object) __lsan_ignore_object(objet);
}

}  // namespace vistrel
