#pragma once
// What the programme is made of at one control-room pass, for the streaming output that draws
// its pictures at its own clock: the mixer's state, the video-synchronisation settings, each
// camera's output reserve with its crop and delay, and the pictures of what has no reserve.
// Built whole by the pass and never changed once published.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/studio/mixer.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::output {

struct EtatMixer {
    studio::IdCamera pgm;
    studio::IdCamera pvw;
    studio::IdCamera from;
    std::string kind;
    double started = 0.0;
    double duration = 0.0;
    bool in_transition = false;
    cv::Size size;
};

struct ReserveCamera {
    std::shared_ptr<studio::CameraRuntime> runtime;  // holds the camera's tampon_video
    Json crop;                                       // the armed shot's crop, null when none
    double retard_ms = 0.0;
};

struct ProgrammeVideo {
    EtatMixer mixer;
    Json synchro_video;
    std::map<int, ReserveCamera> reserves;
    // The pictures of this pass that no reserve serves (the clip's among them).
    studio::Images autres;
};

}  // namespace vistrel::output
