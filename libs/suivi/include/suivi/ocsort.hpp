#pragma once
// OC-SORT: SORT with observation-centric re-update after a gap, a motion
// direction term in the association, and recovery by last observations.

#include <memory>
#include <string>

#include "suivi/tracker.hpp"

namespace suivi {

struct OcSortOptions {
    float det_thresh = 0.6f;       // detections above this are associated and start tracks
    int max_age = 30;              // images a track survives without a match
    int min_hits = 3;              // consecutive matches before a track is output
    float iou_threshold = 0.3f;    // minimal overlap of a match
    int delta_t = 3;               // images back for the motion direction
    std::string asso_func = "iou"; // "iou", "giou", "diou", "ciou", "hmiou"
    float inertia = 0.2f;          // weight of the direction consistency
    bool use_byte = false;         // second stage on low-score detections
};

class OcSort : public Tracker {
public:
    explicit OcSort(OcSortOptions options = {});
    ~OcSort() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "ocsort"; }
    const OcSortOptions& options() const { return options_; }

private:
    struct Impl;
    OcSortOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace suivi
