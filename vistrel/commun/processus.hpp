#pragma once
// Runs an external command: no shell, arguments as a list, bounded in time.
#include <spawn.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

struct ResultatProcessus {
    int code = -1;                // exit status; 128 + N when killed by signal N
    bool delai_depasse = false;   // killed because the time-out ran out
    std::string sortie;           // standard output
    std::string erreurs;          // standard error
};

// Variables set for the child, over the ones it inherits from us.
using Environnement = std::map<std::string, std::string>;

// Looks the program up on PATH (unless it holds a "/"), gives it no standard input, and
// kills it when `delai_s` runs out. Throws ErreurFichierIntrouvable when the program cannot
// be started, ErreurOS for other start failures. Output beyond `max_octets` per stream is dropped.
// The child inherits our environment with `environnement` set over it; the program is still
// looked up on our own PATH.
// The start attributes of every child of the engine: the signals we ignore or block given back
// to their defaults, so that the child stops like any program.
class AttributsEnfant {
public:
    AttributsEnfant();
    ~AttributsEnfant();
    AttributsEnfant(const AttributsEnfant&) = delete;
    AttributsEnfant& operator=(const AttributsEnfant&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

ResultatProcessus executer_commande(const std::vector<std::string>& arguments, double delai_s,
                                    const std::optional<std::string>& dossier = std::nullopt,
                                    std::size_t max_octets = 1 << 20, const Environnement& environnement = {});

}  // namespace vistrel
