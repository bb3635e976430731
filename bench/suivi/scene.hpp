#pragma once
// Synthetic scenes for the tracking bench: people walking across a textured
// world seen by a camera that may pan, with a detector that is noisy, misses
// people and reports false positives.

#include <vector>

#include <opencv2/core.hpp>

#include "suivi/types.hpp"

namespace suivi::bench {

struct SceneConfig {
    unsigned seed = 1;
    int people = 20;
    int frames = 300;
    cv::Size image{960, 540};
    bool pan = true;              // PTZ-like pans: rests, accelerations, stops
    float max_pan_speed = 22.f;   // pixels per image
    float miss_rate = 0.08f;      // chance a visible person is not detected
    float false_positives = 1.f;  // mean false detections per image
    float box_noise = 0.04f;      // edge noise, fraction of the box size
    bool leave_and_return = true; // people walk out of the world and come back; else they turn round
    bool render = true;           // images for the camera-motion estimate
};

struct TruthBox {
    int id;
    Box box;
};

struct Frame {
    cv::Mat image;                 // 8-bit BGR, or empty when not rendered
    cv::Mat detections;            // N x 6 CV_32F
    std::vector<TruthBox> truth;   // people at least half inside the image
    float camera_x = 0.f;          // world x of the image's left edge
};

std::vector<Frame> make_scene(const SceneConfig& config);

}  // namespace suivi::bench
