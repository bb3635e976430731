#pragma once
// Grouped recoverable writes: several JSON state files of the data folder replaced as one
// group. After any failure, hard stops included, either every target holds its new content or
// every target holds its previous one; an interrupted group is repaired at the next start.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::transactions {

namespace fs = std::filesystem;

using Documents = std::vector<std::pair<fs::path, Json>>;

// Replaces every target (a path inside the data folder) by its JSON value, all or nothing.
// Returns once every target holds its new content; otherwise throws the error that stopped
// it, after having put back what it had replaced. Refuses (throws, touching nothing) while an
// earlier group stays unrepaired.
void ecrire_transaction(const Documents& documents);

// Repairs every grouped write left unfinished in <data>/transactions/. A folder that can never
// be repaired (manifest unreadable or invalid, its own copies missing) is set aside
// ("<name>.corrompu", numbered when taken); one that meets any other error (a target that
// cannot be written) is kept whole for the next attempt. Both are logged and reported through
// the state-file failure hook, and the repair goes on with the others. Never throws.
void recuperer_transactions();

// Pushes the written data of `fd` to the disk itself (the full device flush where the platform
// has one). Throws the system's error when the flush fails.
void synchroniser(int fd);

namespace essai {
// Test seam: called with ("phase", name) at each step of a grouped write ("copies", "manifeste",
// "cible-<i>", "avant-marqueur", "termine"), with ("renomme", target) after each rename,
// ("synchro-dossier", folder) after each folder flush and ("supprime", path) after each removal
// of a finished folder's file or of the folder itself. Empty by default.
using Trace = std::function<void(std::string_view evenement, const fs::path& chemin)>;
void fixer_trace(Trace trace);
}  // namespace essai

}  // namespace vistrel::transactions
