#pragma once
// A bounded queue of one camera's setting jobs, run one at a time by a worker of its own, away
// from the control-room loop. A newer job for a waiting setting replaces it; an urgent job (a
// stop) goes to the front and is never refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vistrel::ptz {

class CommandQueue {
public:
    using Job = std::function<void()>;

    explicit CommandQueue(std::string name, std::size_t capacity = 32);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    const std::string& name() const { return name_; }
    std::size_t capacity() const { return capacity_; }

    // Throws ErreurExecution "trop de réglages caméra en attente" when a normal job of a new key
    // finds the queue full; an urgent one then drops the job at the back.
    void submit(const std::string& key, Job work, bool urgent = false);
    // True when no worker exists, or when the one that existed at the call has ended within
    // `timeout` seconds (0: answers at once).
    bool wait_idle(double timeout = 0.0);

private:
    // Shared with the worker thread, which may outlive this object by the job it runs.
    struct Etat;
    std::string name_;
    std::size_t capacity_;
    std::shared_ptr<Etat> etat_;
};

// Base of an object that carries its camera's settings queue (the camera's image-settings
// service). The queue lives as long as the object.
class PorteurFile {
public:
    PorteurFile() = default;
    PorteurFile(const PorteurFile&) = delete;
    PorteurFile& operator=(const PorteurFile&) = delete;

private:
    friend std::shared_ptr<CommandQueue> camera_queue(const PorteurFile& camera);
    mutable std::shared_ptr<CommandQueue> _command_queue;
};

// The queue of one camera object, created on the first call; named after the object's address.
std::shared_ptr<CommandQueue> camera_queue(const PorteurFile& camera);

// Queues a job on a camera object's own queue. The job holds the object only weakly and runs
// with it held: it never runs on an object that is gone, nor lets it go while it runs.
template <typename T, typename F>
    requires std::is_base_of_v<PorteurFile, T>
void soumettre_reglage(const std::shared_ptr<T>& camera, const std::string& key, F travail, bool urgent = false) {
    std::weak_ptr<T> faible = camera;
    camera_queue(*camera)->submit(
        key,
        [faible, travail = std::move(travail)]() mutable {
            if (auto objet = faible.lock()) travail(*objet);
        },
        urgent);
}

}  // namespace vistrel::ptz
