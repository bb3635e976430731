#pragma once
// The tidy-up of an older source checkout: one run at a time, the technical entries shown or
// hidden, and the move of what the old layout left at the top of the repository into the data
// folder, the source folder and a dated archive, planned whole before any file moves and never
// overwriting one.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel_layout/layout.hpp"

namespace vistrel_layout {

// Scoped exclusive lock of a tidy-up (".layout.lock" in root, one byte "0" once made). A run
// already holding it refuses this one at once with ErreurExecution, the system error as cause.
class MigrationLock {
public:
    explicit MigrationLock(const fs::path& root);
    ~MigrationLock();
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;

private:
    int fd_ = -1;
};

// The project's complete development repository around root: the source layout, with ".git"
// and "VERSION" directly in repository(root), neither a link. A copy of the application
// folder alone never qualifies.
bool full_repository(const fs::path& root = ROOT());

// Sets or clears one entry's hidden flag; fails with a system error.
using Masqueur = std::function<void(const fs::path&, bool)>;

// Shows (true) or hides (false) the technical entries of the repository and remembers it in
// ".show-technical-files", or applies the remembered choice (nullopt). `windows`: absent, the
// host decides (Windows and macOS hide, others do nothing); true, the Windows way; false,
// nothing. Returns the names whose flag could not change.
std::vector<std::string> technical_visibility(const fs::path& root = ROOT(), std::optional<bool> show = std::nullopt,
                                              std::optional<bool> windows = std::nullopt, Masqueur setter = {});
#ifdef __APPLE__
void _set_mac_hidden(const fs::path& path, bool hidden);
#endif
#ifdef _WIN32
void _set_windows_hidden(const fs::path& path, bool hidden);
#endif

// Whether another process holds the engine's lock of that data folder.
bool moteur_en_marche(const fs::path& data);
// An engine serves 127.0.0.1:8137, or holds its lock of the data folder.
bool engine_running(const fs::path& root = ROOT());

// The lock a running engine holds, shared, on data/.moteur.lock; none when the file cannot be
// opened (the engine runs all the same).
class VerrouMoteur {
public:
    explicit VerrouMoteur(const fs::path& data);
    ~VerrouMoteur();
    VerrouMoteur(const VerrouMoteur&) = delete;
    VerrouMoteur& operator=(const VerrouMoteur&) = delete;

private:
    int fd_ = -1;
};

// Renames without ever replacing: 0, or the errno (EEXIST when the destination exists).
int renommer_sans_ecraser(const fs::path& source, const fs::path& destination);

using Deplacements = std::vector<std::pair<fs::path, fs::path>>;

struct OptionsRangement {
    // Whether an engine runs; by default engine_running(root).
    std::function<bool()> running;
    // Tests only: called once the plan is made, before the first move.
    std::function<void(const Deplacements&)> apres_plan;
};

// The tidy-up; returns the (source, destination) of every file or link moved, in order.
Deplacements migrate(const fs::path& root = ROOT(), OptionsRangement options = {});

// The tidy-up command line ("vistrel_layout"); returns the exit status.
int programme_rangement(const std::vector<std::string>& arguments, const fs::path& root = ROOT());

}  // namespace vistrel_layout
