#pragma once
// What the programme is made of at one control-room pass, for the streaming output that draws
// its pictures at its own clock: the mixer's state, each camera's output reserve (the shot's
// crop bound to the very image the pass used) with its delay, the pictures of what has no
// reserve, and the clip on air. Built whole by the pass and never changed once published; the
// encode thread composes from it at each of its deadlines.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::video {
class TamponVideo;
struct CurseurSortie;
}  // namespace vistrel::video

namespace vistrel::output {

using EtatMixer = studio::EtatMixer;

struct ReserveCamera {
    std::shared_ptr<const video::TamponVideo> tampon;  // shares the camera's life
    double retard_ms = 0.0;
};

// The clip on air: its picture due at a time elapsed since its start (none when it has none).
struct ClipSortie {
    int id = 0;
    std::function<cv::Mat(double ecoule)> frame_a;
    double debut = 0.0;  // mixer clock
};

struct ProgrammeVideo {
    EtatMixer mixer;
    Json synchro_video;
    std::map<int, ReserveCamera> cameras;
    // The pictures of this pass that no reserve serves (the clip's among them).
    studio::Images autres;
    std::optional<ClipSortie> clip;

    // The programme at `now` (mixer clock) from the reserves read at `acquisition_now` (image
    // clock), `rattrapage_s` further back; composed by the mixer's own code on the copied
    // state, which never moves. `curseurs` (with a non-zero period) selects the followed
    // reading; `choisies` receives each reserve camera's chosen image.
    cv::Mat image(double now, double acquisition_now, std::map<int, video::CurseurSortie>* curseurs = nullptr,
                  std::optional<double> periode_sortie = std::nullopt,
                  std::map<int, video::FramePtr>* choisies = nullptr, double rattrapage_s = 0.0) const;
};

}  // namespace vistrel::output
