#pragma once
// The composition root: one per process. For now it holds the hub and runs an idle
// control-room loop that applies the interface's commands.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/server/hub.hpp"

namespace vistrel {

class VistrelApp {
public:
    explicit VistrelApp(Json cfg);
    virtual ~VistrelApp();
    VistrelApp(const VistrelApp&) = delete;
    VistrelApp& operator=(const VistrelApp&) = delete;

    // Runs the control-room loop on the calling thread until `running` becomes false; every
    // way out runs shutdown() first. A second stop signal leaves with DemandeSortie.
    void run();
    // The ordered stop of the engine (idempotent).
    virtual void shutdown();
    bool arret_en_cours() const { return arret_en_cours_.load(); }

    // Applies one command object; never throws.
    void apply(const Json& commande);

    const Json cfg;
    std::shared_ptr<server::Hub> hub;
    std::atomic<bool> running{false};

protected:
    // One pass of the loop when no camera is open.
    virtual void passe();

private:
    std::atomic<bool> arret_en_cours_{false};
    std::atomic<bool> arrete_{false};
};

}  // namespace vistrel
