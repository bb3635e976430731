#pragma once
// Small helpers to build images and detection rows in tests.

#include <initializer_list>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace suivi::testing {

// Smooth random texture with corners for feature trackers.
inline cv::Mat textured_image(cv::Size size, unsigned seed = 3) {
    cv::RNG rng(seed);
    cv::Mat noise(size.height / 4, size.width / 4, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::Mat image;
    cv::resize(noise, image, size, 0, 0, cv::INTER_CUBIC);
    for (int k = 0; k < 60; ++k) {
        const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Scalar c(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
        cv::rectangle(image, p, p + cv::Point(rng.uniform(5, 40), rng.uniform(5, 40)), c, cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
    return image;
}

// `image` shifted by (dx, dy): content at p moves to p + (dx, dy).
inline cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
    cv::Mat out;
    cv::warpAffine(image, out, cv::Matx23d(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT);
    return out;
}

struct Row {
    float x1, y1, x2, y2, conf, cls;
};

inline cv::Mat detections(std::initializer_list<Row> rows) {
    cv::Mat m(0, 6, CV_32F);
    for (const Row& r : rows) {
        const float v[6] = {r.x1, r.y1, r.x2, r.y2, r.conf, r.cls};
        m.push_back(cv::Mat(1, 6, CV_32F, const_cast<float*>(v)));
    }
    return m;
}

inline cv::Mat detections(const std::vector<Row>& rows) {
    cv::Mat m(0, 6, CV_32F);
    for (const Row& r : rows) {
        const float v[6] = {r.x1, r.y1, r.x2, r.y2, r.conf, r.cls};
        m.push_back(cv::Mat(1, 6, CV_32F, const_cast<float*>(v)));
    }
    return m;
}

}  // namespace suivi::testing
