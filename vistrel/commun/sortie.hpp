#pragma once
// Process-wide exit requests: set from signal handlers (async-signal-safe), read by the
// control-room loop and the ordered shutdown.
#include <stdexcept>
#include <string>

#include "vistrel/commun/erreurs.hpp"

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

// A second Ctrl-C is handed to this descriptor as one byte, 0x80 | SIGINT (-1: none): the
// external-stop guard cuts a hung ordered stop with it. Signal-safe.
void fixer_relais_interruption(int fd) noexcept;
// From now on and until a relay is set, a second Ctrl-C ends the process at once with 1 and
// a line on standard error: nothing else would stop a start-up that hangs.
void armer_coupure_clavier() noexcept;

// Ctrl-C before the control-room loop runs: leaves main, and the process ends with 1.
class InterruptionClavier : public Erreur {
public:
    InterruptionClavier() : Erreur("Interruption clavier avant le démarrage du moteur") {}
    const char* nom_type() const noexcept override { return "KeyboardInterrupt"; }
};
// Throws InterruptionClavier when Ctrl-C has been pressed.
void verifier_interruption_clavier();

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

// An allocation kept on purpose until the process ends, with what it holds: a leak checker
// does not count it.
void garder_jusqu_a_la_fin(const void* objet) noexcept;

}  // namespace vistrel
