#pragma once
// The serial queue of the live sound's hardware: every opening and closing of the application's
// sound source and of the input probe runs on one worker "audio-cycle", in the order asked, so
// an input is always released before it is opened again; the control-room loop only hands work
// over.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vistrel {
class Evenement;
}

namespace vistrel::app {

class CycleAudio {
public:
    CycleAudio();
    ~CycleAudio();
    CycleAudio(const CycleAudio&) = delete;
    CycleAudio& operator=(const CycleAudio&) = delete;

    // Appends the action and starts a worker when none runs; never waits for an action.
    void confier(std::string quoi, std::function<void()> action);
    // Waits at most `timeout` for the running worker to end; true when none runs. From inside an
    // action it does not wait and returns false.
    bool attendre(double timeout = 10.0) const;

    struct Etat;

private:
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::app
