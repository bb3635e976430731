#pragma once
// Appearance stand-in for the bench, where no trained network is available:
// mean colours of a 2 x 2 grid over the box (the synthetic people are
// two-tone blocks), as a unit vector.

#include <opencv2/imgproc.hpp>

#include "suivi/reid.hpp"

namespace suivi::bench {

class ColourReid : public ReidBackend {
public:
    cv::Mat get_features(const cv::Mat& boxes, const cv::Mat& image) override {
        if (boxes.empty()) return cv::Mat(0, 0, CV_32F);
        cv::Mat out(boxes.rows, 12, CV_32F);
        for (int i = 0; i < boxes.rows; ++i) {
            const cv::Mat crop = crop_box(image, boxes.ptr<float>(i));
            for (int cell = 0; cell < 4; ++cell) {
                const int cx = cell % 2;
                const int cy = cell / 2;
                const cv::Rect r(cx * crop.cols / 2, cy * crop.rows / 2, std::max(1, crop.cols / 2),
                                 std::max(1, crop.rows / 2));
                const cv::Scalar m = cv::mean(crop(r & cv::Rect(0, 0, crop.cols, crop.rows)));
                for (int c = 0; c < 3; ++c) out.at<float>(i, cell * 3 + c) = static_cast<float>(m[c] / 255.0 - 0.5);
            }
        }
        normalize_rows(out);
        return out;
    }
    std::string device() const override { return "cpu"; }
};

}  // namespace suivi::bench
