#pragma once
// Where each thread is at this instant, as text for the log: the live threads with their names,
// a snapshot of their call stacks taken without stopping them, and the frames named from the
// debug information.
//
// A snapshot sends each thread a real-time signal of its own; the handler only writes return
// addresses into a slot made beforehand (no allocation, no lock), and the caller waits at most
// SIGNAL_ATTENTE_S per thread: a thread that does not answer in time is left out. The frames are
// named afterwards, in the calling thread, with libdw (the engine's symbols are hidden from
// dladdr). The identifier of a thread is its kernel TID everywhere.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::piles {

inline constexpr double SIGNAL_ATTENTE_S = 0.05;
inline constexpr const char* INTROUVABLE = "    (fil introuvable)";
inline constexpr const char* AUCUN_ACTIF = "    (aucun fil actif à cet instant)";

struct FilVivant {
    pid_t tid = 0;
    std::string nom;  // empty for a thread started outside the engine that never named itself
};

// The engine's threads in registration order, then the main thread when it did not name itself,
// then the process's other tasks (unnamed).
std::vector<FilVivant> liste_fils();
pid_t fil_principal();

struct Cadre {
    std::uintptr_t adresse = 0;
    std::string fonction;  // demangled; empty when unknown
    std::string module;    // file name of the object
    std::string fichier;   // source file, empty without debug information
    int ligne = 0;
    std::uint64_t decalage = 0;  // in the module, when no source is known
    // "  <file>:<line> dans <function>\n" (or the module and offset when no source is known).
    std::string texte() const;
};

struct PileFil {
    pid_t tid = 0;
    std::vector<Cadre> cadres;  // outermost first, the signal's own frames left out
};

// Names addresses in the current process. Not thread-safe: one per thread that uses it.
class Symboliseur {
public:
    Symboliseur();
    ~Symboliseur();
    Symboliseur(const Symboliseur&) = delete;
    Symboliseur& operator=(const Symboliseur&) = delete;
    // `retour`: the address is a return address (looked up one byte before).
    Cadre nommer(std::uintptr_t adresse, bool retour);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Raw stacks: for each thread, innermost first, the interrupted instruction then the return
// addresses. Async-signal-safe on the threads' side; `requete` 0 for the engine's callers, 1 for
// the freeze watchdog, so that each has slots of its own.
struct PileBrute {
    pid_t tid = 0;
    std::vector<std::uintptr_t> adresses;
};
// Installs the handler (idempotent; done by the first snapshot).
void installer();
// The stacks of `tids` (every task of the process when empty), the caller's own left out.
std::vector<PileBrute> capturer(const std::vector<pid_t>& tids = {}, int requete = 0);
// Named stacks, outermost first.
std::vector<PileFil> nommer(const std::vector<PileBrute>& brutes, Symboliseur& s);
// capturer + nommer with the process's shared namer.
std::vector<PileFil> instantane(const std::vector<pid_t>& tids = {});

// Whether a thread whose innermost frames these are is waiting (a condition wait, a sleep,
// select/poll/epoll_wait, accept, recv, read, join) rather than working (a mutex counts as work).
bool en_attente(const std::vector<Cadre>& cadres);

// The last `profondeur` frames of that thread, joined, without a trailing line break; INTROUVABLE
// for an unknown name, none, 0 or a thread that did not answer.
std::string pile(const std::string& nom, int profondeur = 12);
std::string pile(std::optional<pid_t> ident, int profondeur = 12);
// One block "  [name]\n<frames>" per working thread, the caller never listed; AUCUN_ACTIF.
std::string piles_actives(int profondeur = 6);
// The live thread "modeles", else the main thread.
pid_t fil_chargement();

}  // namespace vistrel::piles
