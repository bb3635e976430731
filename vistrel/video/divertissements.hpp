#pragma once
// The clip diversions, as far as the control room needs them: the reserved camera id of an
// inserted clip, the two cameras a diversion remembers (cleared by the camera set when they
// close), and its step in each control-room pass. Without a diversion issue's controller the
// step does nothing and no clip is ever on air.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/studio/mixer.hpp"

namespace vistrel::video {

// The reserved camera id of an inserted library clip.
inline constexpr int VIDEO_ID = -2000000;

class VideosDivertissement {
public:
    virtual ~VideosDivertissement() = default;

    // One step per pass with the mixer clock `now` and the pass's pictures; while a clip picture
    // is current it is put into `frames` under VIDEO_ID. `horloge`: the Auto pilot's monotonic
    // seconds (absent: read by the call).
    virtual void tick(InstantPerf /*now*/, studio::Images& /*frames*/, std::optional<double> /*horloge*/ = std::nullopt) {}
    // The step failed with `exc`: reported, and the programme given back to a live camera.
    virtual void echouer(InstantPerf /*now*/, studio::Images& /*frames*/, std::exception_ptr /*exc*/,
                         std::optional<double> /*horloge*/ = std::nullopt) {}
    // The clip's name while it is on programme, else empty.
    virtual std::string nom_programme() const { return {}; }

    // The camera to go back to at the end of a clip.
    std::optional<std::int64_t> retour;
    // The camera that was on preview before the clip.
    std::optional<std::int64_t> ancien_pvw;
};

}  // namespace vistrel::video
