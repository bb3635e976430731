#pragma once
// Keeps the machine awake while a streamer exists: one child process of the system's wake
// command for as long as a live stream or a recording is under way. The control-room loop only
// records the wanted state; the thread "anti-veille" starts and stops the child, in the order
// asked, so that a start followed closely by a stop always ends stopped.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::app {

// A child process started with its three standard streams on the null device.
class ProcessusVeille {
public:
    virtual ~ProcessusVeille() = default;
    // The exit status, or none while it runs.
    virtual std::optional<int> poll() = 0;
    // SIGTERM.
    virtual void terminate() = 0;
    // True when it ended within `delai_s`.
    virtual bool wait(double delai_s) = 0;
    // SIGKILL.
    virtual void kill() = 0;
};

// Starts `arguments` (no shell, no PATH search unless the name has no "/"), standard streams on
// /dev/null; signals go through a pidfd, so a reused process id is never hit. ErreurOS (or
// ErreurFichierIntrouvable) when it cannot start.
std::unique_ptr<ProcessusVeille> lancer_sans_sorties(const std::vector<std::string>& arguments);

using LanceurVeille = std::function<std::unique_ptr<ProcessusVeille>(const std::vector<std::string>& arguments)>;

class AntiVeille {
public:
    static constexpr const char* COMMANDE = "/usr/bin/caffeinate";
    static constexpr double TERME_S = 2.0;

    // `lancer`: none for lancer_sans_sorties. `asynchrone` false applies each change in the
    // caller's thread before suivre returns.
    explicit AntiVeille(LanceurVeille lancer = {}, bool asynchrone = true);
    // Stops a running child.
    ~AntiVeille();
    AntiVeille(const AntiVeille&) = delete;
    AntiVeille& operator=(const AntiVeille&) = delete;

    // Records the wanted state and makes sure an applier runs; never waits for a process in the
    // asynchronous mode.
    void suivre(bool voulue);
    bool active() const;
    // Stops the child, if any (the exit hook and the ordered stop call it too); whoever takes
    // the handle first stops it, once.
    void _arreter();
    // Waits at most `delai_s` for the applier thread; true when none runs.
    bool attendre(double delai_s) const;

    struct Etat;

private:
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::app
