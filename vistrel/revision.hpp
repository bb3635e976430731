#pragma once
// What the engine knows of its own files: which build runs, the interface folder and its date.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel {

// The interface folder: "ui" beside the engine's code, else the checkout's own "ui" when the
// engine runs from its build folder.
std::filesystem::path UI_DIR();

// The newest modification time of the regular files below `dossier` (links to files count with
// their target's date, links to folders are not followed, unreadable sub-folders are skipped),
// in seconds since the epoch; 0.0 when there is none or the walk fails. Never throws.
double date_interface(const std::filesystem::path& dossier = UI_DIR());

// Reads which build runs: {"version", "commit", "date", "titre", "origine", "modifie"}.
// An installed engine has VERSION.json beside its program: read once and held until _oublier().
// Without a usable one, the repository's "VERSION" and git's last commit (3 s per query, or the
// commit read from .git without git), read again when older than 5 s. Never throws: an error
// gives a record of origin "illisible (<kind>)" that is not held. No lock is held while reading:
// two callers may both read, the value stored last stays, each is replaced whole.
class LecteurVersion {
public:
    static constexpr double _DEV_PERIODE_S = 5.0;

    struct Sources {
        // The folders where VERSION.json is looked for, in order.
        std::function<std::vector<std::filesystem::path>()> candidats;
        // The repository of a source checkout.
        std::function<std::filesystem::path()> depot;
        const Horloge* horloge = &horloge_systeme();
    };

    explicit LecteurVersion(Sources sources);

    std::shared_ptr<const Json> revision() const;
    // Forgets both readings: the next call reads again.
    void _oublier();

private:
    struct Paire {
        double debut = 0.0;  // monotonic time taken before the reading
        Json record;
    };
    // A record, or null for "no usable file" (held like a record).
    std::shared_ptr<const Json> _livree() const;
    Json _developpement() const;

    Sources sources_;
    mutable PointeurPartage<const Json> livree_lue_;
    mutable PointeurPartage<const Paire> dev_;
};

// One git query in `depot`: its trimmed standard output, or nothing when git is missing, fails,
// exits with a status other than 0 or runs past 3 s. git never looks above `depot` itself.
std::optional<std::string> _git(const std::filesystem::path& depot, const std::vector<std::string>& arguments);
// The commit read from `depot`/.git without git (HEAD, its loose reference, packed-refs), 7
// characters; empty when none or on a file-system error. Throws ErreurValeur for text that is
// not UTF-8.
std::string _commit_sans_git(const std::filesystem::path& depot);

// The program's first argument as it was started; the engine's entry keeps it so that
// VERSION.json is looked for beside the program first, then beside the running executable.
// An empty text forgets it.
void retenir_programme(const std::string& argv0);
std::vector<std::filesystem::path> _candidats_livres();

// The running version of this process.
Json revision();
// Forgets the process's readings.
void _oublier();
// One line: "1.2 · commit abc1234 du 2026-01-02 10:00 (livrée)".
std::string texte();
// The same line formed from a given record.
std::string texte(const Json& record);

}  // namespace vistrel
