#pragma once
// The clip diversions, as far as the control room needs them: the reserved camera id of an
// inserted clip and the two cameras a diversion remembers, which the camera set clears when
// they close.
#include <cstdint>
#include <optional>

namespace vistrel::video {

// The reserved camera id of an inserted library clip.
inline constexpr int VIDEO_ID = -2000000;

class VideosDivertissement {
public:
    virtual ~VideosDivertissement() = default;

    // The camera to go back to at the end of a clip.
    std::optional<std::int64_t> retour;
    // The camera that was on preview before the clip.
    std::optional<std::int64_t> ancien_pvw;
};

}  // namespace vistrel::video
