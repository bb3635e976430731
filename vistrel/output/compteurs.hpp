#pragma once
// What the live output's streamer shows of itself to the performance panel. Every member has
// the answer of a streamer that measures nothing, so a streamer only overrides what it counts.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/partage.hpp"

namespace vistrel {
class Regularite;
}
namespace vistrel::video {
struct CurseurSortie;
}

namespace vistrel::output {

// The output cursors of one streamer. The frame provider keeps the cursors themselves on the
// encoding thread and publishes a copy of them after each picture; the performance panel lists
// that copy from its own thread, without waiting for the encoder.
class CurseursSortie {
public:
    void publier(const std::map<int, video::CurseurSortie>& curseurs);
    // The latest copy, one entry per camera, in camera order.
    std::vector<std::shared_ptr<const video::CurseurSortie>> lister() const;

private:
    using Liste = std::vector<std::shared_ptr<const video::CurseurSortie>>;
    PointeurPartage<const Liste> publies_;
};

class CompteursDiffusion {
public:
    virtual ~CompteursDiffusion() = default;
    // The video encoder really opened; none while it is not open yet.
    virtual std::optional<std::string> encoder_used() const { return std::nullopt; }
    // Why the encoder fell back; empty when it did not.
    virtual std::string encoder_fallback() const { return ""; }
    virtual std::optional<double> fps() const { return std::nullopt; }
    // Moving average of the milliseconds to make and encode one output picture.
    virtual std::optional<double> encode_ms() const { return std::nullopt; }
    // The output's regularity meter; null when it measures none.
    virtual std::shared_ptr<const Regularite> regularite() const { return nullptr; }
    // One cursor per camera the output has read, listed once per call.
    virtual std::vector<std::shared_ptr<const video::CurseurSortie>> curseurs_sortie() const { return {}; }
    virtual std::int64_t tranches_rattrapees() const { return 0; }
    virtual std::int64_t tranches_sautees() const { return 0; }
    virtual double retard_reveil_pire_ms() const { return 0.0; }
};

}  // namespace vistrel::output
