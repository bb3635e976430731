#pragma once
// Process-wide exit requests: set from signal handlers (async-signal-safe), read by the
// control-room loop and the ordered shutdown.
#include <stdexcept>
#include <string>

namespace vistrel {

// Asks the main thread to leave with this status (the first request wins). Signal-safe.
void demander_sortie(int code) noexcept;
// 0 when no exit has been asked.
int code_sortie_demande() noexcept;

// Ctrl-C while the control-room loop runs: an ordered stop, then a normal end.
void installer_interruption_clavier();
void retirer_interruption_clavier();
bool interruption_clavier() noexcept;
void effacer_interruption_clavier() noexcept;

// Thrown by the main thread to leave through the ordered shutdown with that status.
class DemandeSortie : public std::runtime_error {
public:
    explicit DemandeSortie(int code) : std::runtime_error("sortie " + std::to_string(code)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Throws DemandeSortie when an exit has been asked.
void verifier_sortie();

}  // namespace vistrel
