#pragma once
// Array layouts shared by every tracker.
//
// All arrays are cv::Mat of type CV_32F (single channel, continuous).
//
// Detections: N x 6 rows  x1, y1, x2, y2, conf, cls
//   pixel coordinates of the analysed image, y downwards. An empty input is
//   a 0 x 6 matrix (an empty cv::Mat is accepted as well).
//
// Tracks: M x 8 rows  x1, y1, x2, y2, track_id, conf, cls, det_index
//   track_id is an integer held in a float (ids start at 1); conf and cls are
//   those of the detection matched in this image and det_index is that
//   detection's row in the input. No track gives a 0 x 8 matrix.
//
// Boxes given to a ReID backend: N x 4 (or more) rows x1, y1, x2, y2.

#include <opencv2/core.hpp>

namespace suivi {

inline constexpr int DETECTION_COLUMNS = 6;
inline constexpr int TRACK_COLUMNS = 8;

// One person's track ended by an update in favour of another track of the
// tracker on the same spot: `ended` was reported by the update before,
// `kept` is the track that stands for the person from now on (reported by
// this update, or by a later one when it is lost at this moment).
struct Handover {
    int ended = 0;
    int kept = 0;
    bool operator==(const Handover&) const = default;
};

// Plain box in x1, y1, x2, y2 form.
struct Box {
    float x1 = 0.f;
    float y1 = 0.f;
    float x2 = 0.f;
    float y2 = 0.f;

    float width() const { return x2 - x1; }
    float height() const { return y2 - y1; }
    float cx() const { return 0.5f * (x1 + x2); }
    float cy() const { return 0.5f * (y1 + y2); }
};

// A finite box with a positive width and height.
bool box_usable(const Box& box);

// Whether detection row `row` (x1, y1, x2, y2, conf, cls) can be tracked: every
// value finite and the box of positive width and height. Trackers ignore the
// other rows: a NaN box would otherwise take a real person's track.
bool detection_usable(const float* row);

// Empty arrays with the documented shapes.
cv::Mat empty_detections();
cv::Mat empty_tracks();

// Throws std::invalid_argument unless `detections` is empty or CV_32F with
// at least 6 columns; returns the number of rows.
int check_detections(const cv::Mat& detections);

}  // namespace suivi
