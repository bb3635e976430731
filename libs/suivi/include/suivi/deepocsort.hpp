#pragma once
// Deep OC-SORT: OC-SORT with camera-motion compensation of the tracks, and,
// with a ReID model, appearance whose memory follows detection confidence
// (dynamic appearance) and whose weight grows where it is decisive
// (adaptive weighting).

#include <memory>
#include <string>

#include "suivi/tracker.hpp"

namespace suivi {

struct DeepOcSortOptions {
    float det_thresh = 0.5f;        // detections above this are associated and start tracks
    int max_age = 30;               // images a track survives without a match
    int min_hits = 3;               // consecutive matches before a track is output
    float iou_threshold = 0.3f;     // minimal overlap of a match
    int delta_t = 3;                // images back for the motion direction
    std::string asso_func = "iou";  // "iou", "giou", "diou", "ciou", "hmiou"
    float inertia = 0.2f;           // weight of the direction consistency
    float w_association_emb = 0.5f; // weight of the appearance similarity
    float alpha_fixed_emb = 0.95f;  // appearance memory at full confidence
    float aw_param = 0.5f;          // cap of the adaptive extra weight
    bool embedding_off = false;     // ignore reid_model
    bool cmc_off = false;           // no camera-motion compensation
    bool aw_off = false;            // fixed appearance weight
    std::shared_ptr<ReidBackend> reid_model;
};

namespace detail {
class OcCore;
}
class CameraMotion;

class DeepOcSort : public Tracker {
public:
    explicit DeepOcSort(DeepOcSortOptions options = {});
    ~DeepOcSort() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "deepocsort"; }
    const DeepOcSortOptions& options() const { return options_; }
    bool uses_appearance() const { return !options_.embedding_off && options_.reid_model != nullptr; }

private:
    DeepOcSortOptions options_;
    std::unique_ptr<detail::OcCore> core_;
    std::unique_ptr<CameraMotion> cmc_;
};

}  // namespace suivi
