#pragma once
// The video library as the rest of the engine sees it: the catalogue of the operator's clip
// folder (published snapshots, requests carried out one at a time on its own thread) and the
// clip-diversion service that holds it. The web routes only read snapshots and queue requests.
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/videos/fichiers.hpp"

namespace vistrel::videos {

// The completion of a queued catalogue request: its result or its failure, once. Any thread.
class Achevement {
public:
    void achever(Json resultat);
    void echouer(std::exception_ptr erreur);
    bool fini() const;
    // The result; rethrows the failure. Only once finished.
    Json resultat() const;
    // Runs `suite` once finished: at once when it already is, else on the completing thread.
    void quand_fini(std::function<void()> suite);

private:
    void terminer(std::function<void()>& suite);
    mutable std::mutex m_;
    bool fini_ = false;
    Json resultat_;
    std::exception_ptr erreur_;
    std::function<void()> suite_;
};

class CatalogueVideos {
public:
    virtual ~CatalogueVideos() = default;
    // A copy of the last published snapshot {dossier, videos, erreur, revision}; no lock held
    // for long, no disk.
    virtual Json snapshot() const = 0;
    // The row of that id in the last snapshot, or none. No disk.
    virtual std::optional<Json> trouver(const std::string& ident) const = 0;
    // The path of a row's file, checked on the disk (chemin_video). Blocking.
    virtual std::filesystem::path chemin(const Json& ligne) const = 0;
    // Queues `action` with its arguments (the whole request object) and returns at once.
    // ErreurValeur "Catalogue arrêté" or "Le catalogue est occupé ; réessayez" when refused.
    virtual std::shared_ptr<Achevement> demander(const std::string& action, const Json& args) = 0;
};

// The clip-diversion service, as far as the web routes use it.
class ServiceVideos {
public:
    virtual ~ServiceVideos() = default;
    virtual CatalogueVideos& catalogue() = 0;
    // Tells the Auto pilot bridge that the operator chose a new folder, so that its working
    // project keeps it; false when the control room has no bridge. Blocking (projects lock).
    virtual bool dossier_videos_choisi() = 0;
};

}  // namespace vistrel::videos
