#pragma once
// The FFmpeg lines logged on the calling thread while a collector lives, the last few of them:
// a failure is told by its cause, which FFmpeg often says only in its log.
#include <cstddef>
#include <string>
#include <vector>

namespace vistrel::video {

// The log callback hands each whole line, already scrubbed of secrets, to recueillir_ligne_av.
// One thread only: the one that made it. `retenir`: the lines are expected failures (a hardware
// encoder tried on a machine that may lack it), kept out of the operator's log.
class RecueilAV {
public:
    static constexpr std::size_t LIGNES_MAX = 32;
    explicit RecueilAV(bool retenir = false);
    ~RecueilAV();
    RecueilAV(const RecueilAV&) = delete;
    RecueilAV& operator=(const RecueilAV&) = delete;
    const std::vector<std::string>& lignes() const { return lignes_; }

private:
    friend bool recueillir_ligne_av(const std::string& ligne);
    RecueilAV* precedent_;
    bool retenir_;
    std::vector<std::string> lignes_;
};

// For the log callback: keeps `ligne` in the calling thread's collector, when it has one; true
// when that collector holds it back from the log (the callback then logs it at debug level).
bool recueillir_ligne_av(const std::string& ligne);

}  // namespace vistrel::video
