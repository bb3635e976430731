#include "vistrel/commun/sortie.hpp"

#include <signal.h>

#include <atomic>

namespace vistrel {

namespace {
std::atomic<int> code_sortie{0};
std::atomic<bool> interruption{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void sur_sigint(int) { interruption.store(true); }
}  // namespace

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

}  // namespace vistrel
