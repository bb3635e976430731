#pragma once
// Logging set-up of the engine: console, rotating vistrel.log, the ring, crash.log.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel_main {

namespace fs = std::filesystem;

// Writes to standard error.
class DestinationConsole final : public vistrel::journal::Destination {
public:
    void emettre(const vistrel::journal::Enregistrement& e) override;
    void vider() override;

private:
    std::mutex m_;
};

// Appends to a file and rotates it before the line that would bring it to `max_octets`:
// name.3 is dropped, name.2 -> name.3, name.1 -> name.2, name -> name.1.
class DestinationFichierTournant final : public vistrel::journal::Destination {
public:
    DestinationFichierTournant(fs::path chemin, std::uintmax_t max_octets = 2'000'000, int copies = 3);
    ~DestinationFichierTournant() override;
    void emettre(const vistrel::journal::Enregistrement& e) override;
    void vider() override;
    void fermer() override;

private:
    void ouvrir();
    void tourner();

    fs::path chemin_;
    std::uintmax_t max_;
    int copies_;
    std::mutex m_;
    int fd_ = -1;
    std::uintmax_t taille_ = 0;
};

// Sets up the three destinations, the crash log and the uncaught-error hooks; returns the
// path of vistrel.log. Throws when the log folder or vistrel.log cannot be made.
fs::path _setup_logging(bool verbose, const fs::path& dossier_logs);

// Sends the video library's log lines into the engine's log (credentials removed).
void brancher_journaux_bibliotheques(bool verbose);

// Writes the session header to crash.log and arms the fatal-signal dump (all threads).
// Returns false when the file cannot be opened.
bool armer_journal_crash(const fs::path& chemin);

}  // namespace vistrel_main
