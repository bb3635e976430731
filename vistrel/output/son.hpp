#pragma once
// The live sound as the streamer reads it: straight from a clock-bridging buffer (its writer is
// the sound input, the streamer its one reader), or from the engine's live sound source.
#include <memory>
#include <utility>

#include "vistrel/audio/source.hpp"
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

class SonSource final : public SourceSon {
public:
    explicit SonSource(std::shared_ptr<audio::SourceAudio> source) : source_(std::move(source)) {}
    std::vector<std::int16_t> lire(std::int64_t n) override { return source_->lire(n); }
    void rearmer() override { source_->rearmer(); }
    void demarrer() override { source_->demarrer(); }
    void arreter() override { source_->arreter(); }
    Json decrire() const override { return source_->decrire(); }
    const std::shared_ptr<audio::SourceAudio>& source() const { return source_; }

private:
    std::shared_ptr<audio::SourceAudio> source_;
};

}  // namespace vistrel::output
