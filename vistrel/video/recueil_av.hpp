#pragma once
// The FFmpeg lines logged on the calling thread while a collector lives, the last few of them:
// a failure is told by its cause, which FFmpeg often says only in its log.
#include <cstddef>
#include <string>
#include <vector>

namespace vistrel::video {

// The log callback hands each whole line, already scrubbed of secrets, to recueillir_ligne_av.
// One thread only: the one that made it.
class RecueilAV {
public:
    static constexpr std::size_t LIGNES_MAX = 32;
    RecueilAV();
    ~RecueilAV();
    RecueilAV(const RecueilAV&) = delete;
    RecueilAV& operator=(const RecueilAV&) = delete;
    const std::vector<std::string>& lignes() const { return lignes_; }

private:
    friend void recueillir_ligne_av(const std::string& ligne);
    RecueilAV* precedent_;
    std::vector<std::string> lignes_;
};

// For the log callback: keeps `ligne` in the calling thread's collector, when it has one.
void recueillir_ligne_av(const std::string& ligne);

}  // namespace vistrel::video
