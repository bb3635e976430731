#pragma once
// The ordered queue of project saves: snapshots written one at a time on a background worker,
// a newer job under a key replacing the one still waiting under it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::autopilot {

class FileSauvegardes {
public:
    // A job writes what it captured; its value (or its error) completes its handle.
    using Travail = std::function<Json()>;

    // Empty and idle: no thread until the first job.
    FileSauvegardes();
    // Jobs still waiting are cancelled; a job running is waited for (unless this is its own
    // worker), so no job outlives the queue's owner.
    ~FileSauvegardes();
    FileSauvegardes(const FileSauvegardes&) = delete;
    FileSauvegardes& operator=(const FileSauvegardes&) = delete;

    // Queues `travail` at the end and returns its handle at once. A job waiting under the same
    // key is taken out and its handle cancelled; a job without a key is never merged. The first
    // job of an idle queue starts the worker "sauvegardes-projets". Any thread. Callbacks of a
    // replaced handle run under the queue's lock: they must not call the queue.
    Futur<Json> ajouter(Travail travail, std::optional<std::string> cle = std::nullopt);

    // True once no job waits and none runs; false when `timeout_s` seconds pass first (none:
    // no limit). An idle queue answers true at once, whatever the time-out. Called from the
    // queue's own worker (a job), it answers false at once: the queue cannot go idle under it.
    bool attendre(std::optional<double> timeout_s = std::nullopt);

    // A worker thread exists (or is about to run).
    bool travailleur() const;

    static constexpr const char* NOM_FIL = "sauvegardes-projets";

private:
    struct Entree;
    struct Etat;
    static void _servir(const std::shared_ptr<Etat>& etat);
    std::shared_ptr<Etat> etat_;
};

}  // namespace vistrel::autopilot
