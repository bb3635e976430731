#pragma once
// What the engine knows of its own files: the interface folder and its date.
#include <filesystem>

namespace vistrel {

// The interface folder: "ui" beside the engine's code, else the checkout's own "ui" when the
// engine runs from its build folder.
std::filesystem::path UI_DIR();

// The newest modification time of the regular files below `dossier` (links to files count with
// their target's date, links to folders are not followed, unreadable sub-folders are skipped),
// in seconds since the epoch; 0.0 when there is none or the walk fails. Never throws.
double date_interface(const std::filesystem::path& dossier = UI_DIR());

}  // namespace vistrel
