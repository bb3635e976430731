#include "vistrel/ptz/command_queue.hpp"

#include <algorithm>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel::ptz {

namespace {
const journal::Logger& log() { return journal::logger("vistrel.ptz.command_queue"); }
// Taken only by camera_queue, never together with a queue's lock.
std::mutex _creation;
}  // namespace

struct CommandQueue::Etat {
    std::string name;
    std::size_t capacity;
    // Guards pending and worker; never held while a job runs.
    std::mutex _lock;
    std::list<std::pair<std::string, Job>> _pending;  // first entry runs next
    // Set from the moment a submission creates the worker until the worker retires.
    std::shared_ptr<Evenement> _worker;

    void _run(const std::shared_ptr<Evenement>& fini) {
        for (;;) {
            Job job;
            {
                std::lock_guard l(_lock);
                if (_pending.empty()) {
                    _worker.reset();
                    break;
                }
                job = std::move(_pending.front().second);
                _pending.pop_front();
            }
            try {
                job();
            } catch (...) {
                log().exception(journal::Niveau::ERROR, std::current_exception(), "Réglage caméra %s refusé", name);
            }
        }
        fini->set();
    }
};

CommandQueue::CommandQueue(std::string name, std::size_t capacity)
    : name_(std::move(name)), capacity_(std::max<std::size_t>(1, capacity)), etat_(std::make_shared<Etat>()) {
    etat_->name = name_;
    etat_->capacity = capacity_;
}

CommandQueue::~CommandQueue() = default;

void CommandQueue::submit(const std::string& key, Job work, bool urgent) {
    auto& e = *etat_;
    std::lock_guard l(e._lock);
    auto meme = std::find_if(e._pending.begin(), e._pending.end(), [&](const auto& p) { return p.first == key; });
    if (meme != e._pending.end()) e._pending.erase(meme);
    if (e._pending.size() >= e.capacity) {
        if (!urgent) throw ErreurExecution("trop de réglages caméra en attente");
        e._pending.pop_back();
        log().warning("File caméra %s pleine : réglage remplacé par un arrêt", name_);
    }
    if (urgent) {
        e._pending.emplace_front(key, std::move(work));
    } else {
        e._pending.emplace_back(key, std::move(work));
    }
    if (!e._worker) {
        auto fini = std::make_shared<Evenement>();
        e._worker = fini;
        try {
            // The worker holds the queue's state: it may finish a job after its owner is gone.
            Fil("reglages-" + name_, [etat = etat_, fini]() { etat->_run(fini); }, true);
        } catch (...) {
            // No worker: the job stays waiting and the next submission tries again.
            e._worker.reset();
            throw;
        }
    }
}

bool CommandQueue::wait_idle(double timeout) {
    std::shared_ptr<Evenement> worker;
    {
        std::lock_guard l(etat_->_lock);
        worker = etat_->_worker;
    }
    if (!worker) return true;
    return worker->wait_for(timeout);
}

std::shared_ptr<CommandQueue> camera_queue(const PorteurFile& camera) {
    std::lock_guard l(_creation);
    if (!camera._command_queue) {
        const auto identite = reinterpret_cast<std::uintptr_t>(&camera);
        camera._command_queue = std::make_shared<CommandQueue>(std::to_string(identite));
    }
    return camera._command_queue;
}

}  // namespace vistrel::ptz
