#pragma once
// What the engine knows of its own files: the interface folder and its date.
#include <filesystem>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel {

// The interface folder: "ui" beside the engine's code, else the checkout's own "ui" when the
// engine runs from its build folder.
std::filesystem::path UI_DIR();

// The newest modification time of the regular files below `dossier` (links to files count with
// their target's date, links to folders are not followed, unreadable sub-folders are skipped),
// in seconds since the epoch; 0.0 when there is none or the walk fails. Never throws.
double date_interface(const std::filesystem::path& dossier = UI_DIR());

// The running version: {"version", "commit", "date", "titre", "origine", "modifie"}. An installed
// engine reads VERSION.json beside its code once; a source checkout asks git (3 s per command)
// and holds the answer 5 s. May block on its first reading: callers use a worker thread.
Json revision();
// One line of the record last read: "1.2 · commit abc1234 du 2026-01-02 10:00 (livrée)".
std::string texte();
// The same line formed from a given record.
std::string texte(const Json& record);

}  // namespace vistrel
