#pragma once
// SFSORT: association on detections alone, without a motion model: a box
// similarity that grades overlapping and separate boxes alike, two rounds
// (confident then weak detections), and lost tracks kept longer in the
// middle of the image than near its edges, where people leave.

#include <memory>
#include <vector>

#include "suivi/tracker.hpp"

namespace suivi {

struct SFSORTOptions {
    float high_th = 0.6f;          // first-round detections
    float match_th_first = 0.67f;  // largest cost (1 - similarity) of the first round
    float new_track_th = 0.7f;     // confidence that starts a track
    float low_th = 0.1f;           // second-round detections above this
    float match_th_second = 0.3f;  // largest cost of the second round
    int marginal_timeout = 0;      // images a track lost near an edge is kept; 0: 21 (0.7 s at 30 images/s)
    int central_timeout = 0;       // images a track lost inside is kept; 0: 30 (1 s at 30 images/s)
    int horizontal_margin = 0;     // width of the edge bands in pixels; 0: a tenth of the image width
    int vertical_margin = 0;       // height of the edge bands; 0: a tenth of the image height
    int frame_width = 0;           // image size when no image is given; 0: from the image
    int frame_height = 0;
};

namespace detail {
struct SfTrack;
}

// Bounding-box similarity in [0, 1]: the mean of IoU and a term that, even
// for separate boxes, falls with the distance of the centres over the
// enclosing box's diagonal and with the difference of widths and heights.
float bbsi(const Box& a, const Box& b);

class SFSORT : public Tracker {
public:
    explicit SFSORT(SFSORTOptions options = {});
    ~SFSORT() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "sfsort"; }
    const SFSORTOptions& options() const { return options_; }

private:
    SFSORTOptions options_;
    std::vector<std::unique_ptr<detail::SfTrack>> tracks_;
    int frame_ = 0;
    int next_id_ = 1;
};

}  // namespace suivi
