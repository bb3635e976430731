#pragma once
// The live sound read straight from a clock-bridging buffer: the buffer's writer is the sound
// input, the streamer its one reader.
#include <memory>
#include <utility>

#include "vistrel/audio/tampon.hpp"
#include "vistrel/output/rtmp.hpp"

namespace vistrel::output {

class SonTampon final : public SourceSon {
public:
    explicit SonTampon(std::shared_ptr<audio::Tampon> tampon) : tampon_(std::move(tampon)) {}
    std::vector<std::int16_t> lire(std::int64_t n) override { return tampon_->lire(n); }
    void rearmer() override { tampon_->rearmer(); }
    const std::shared_ptr<audio::Tampon>& tampon() const { return tampon_; }

private:
    std::shared_ptr<audio::Tampon> tampon_;
};

}  // namespace vistrel::output
