#pragma once
// One detection of one image: the boxes of the people and their skeletons, built together so
// that two callers of a shared detector never get the boxes of one image with the points of another.
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// Box array: N × 6 CV_32F rows (x1, y1, x2, y2, conf, cls) in pixels of the image passed in;
// 0 × 6 when nobody is found. Keypoint arrays: K × 3 CV_32F rows (x, y, confidence), entry i
// belonging to box row i, never more entries than rows, possibly none.
class Detection {
public:
    Detection();
    Detection(cv::Mat boxes, std::vector<cv::Mat> points);

    const cv::Mat& boxes() const { return boxes_; }
    const std::vector<cv::Mat>& points() const { return points_; }

private:
    cv::Mat boxes_;
    std::vector<cv::Mat> points_;
};

// What runs a person detector. A detector shared between threads answers detect_with_points
// (boxes and points of one inference); a simple one only answers detect and exposes the
// points of its last call, which pairs correctly only when no other thread calls it meanwhile.
class Detecteur {
public:
    virtual ~Detecteur() = default;

    // Absent (none) on detectors without the paired operation.
    virtual std::optional<Detection> detect_with_points(const cv::Mat& image);
    virtual cv::Mat detect(const cv::Mat& image) = 0;
    // Keypoints of the last detect() call; none by default.
    virtual std::vector<cv::Mat> points_dernier_appel() const;
    // Changes the analysis width without reloading; nothing on detectors without one.
    virtual void poser_largeur_analyse(long long /*largeur*/) {}
    // Whether the same pass also gives body keypoints; false on detectors without them.
    virtual bool avec_pose() const { return false; }
};

// Runs `detecteur` on an 8-bit BGR image. Prefers detect_with_points and returns its result
// unchanged; otherwise detect() then the last call's points, the same arrays, not copies.
// Catches nothing: a detector's error reaches the caller and no partial result is returned.
Detection detecter_image(Detecteur& detecteur, const cv::Mat& image);

}  // namespace vistrel::vision
