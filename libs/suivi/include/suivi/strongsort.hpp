#pragma once
// StrongSORT (online form): DeepSORT with an exponential moving average of
// each track's appearance, confidence-scaled measurement noise in the Kalman
// update, camera-motion compensation, and one global assignment on a cost
// mixing appearance and motion; IoU matching for the tracks left.

#include <memory>

#include "suivi/tracker.hpp"

namespace suivi {

struct StrongSortOptions {
    float max_dist = 0.2f;      // largest matching cost of the appearance round
    float max_iou_dist = 0.7f;  // largest 1 - IoU of the IoU round
    int max_age = 30;           // images a confirmed track survives unmatched
    int n_init = 3;             // matches that confirm a new track
    float mc_lambda = 0.98f;    // weight of appearance against motion in the cost
    float ema_alpha = 0.9f;     // appearance memory
    bool use_ecc = true;        // camera-motion compensation
    std::shared_ptr<ReidBackend> reid_model;
};

namespace detail {
struct StrongTrack;
}
class CameraMotion;

class StrongSort : public Tracker {
public:
    explicit StrongSort(StrongSortOptions options = {});
    ~StrongSort() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "strongsort"; }
    const StrongSortOptions& options() const { return options_; }
    bool uses_appearance() const { return options_.reid_model != nullptr; }

private:
    StrongSortOptions options_;
    std::unique_ptr<CameraMotion> cmc_;
    std::vector<std::unique_ptr<detail::StrongTrack>> tracks_;
    int next_id_ = 1;
};

}  // namespace suivi
