#pragma once
// Small arrays for the head-location tests: tracks, boxes and skeletons from lists of rows.
#include <initializer_list>
#include <map>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace essai {

// Rows of CV_32F values; every row as long as the first.
inline cv::Mat lignes(std::initializer_list<std::initializer_list<double>> rows, int type = CV_32F) {
    if (rows.size() == 0) return cv::Mat(0, 8, type);
    const int cols = static_cast<int>(rows.begin()->size());
    cv::Mat m(static_cast<int>(rows.size()), cols, CV_64F);
    int r = 0;
    for (const auto& row : rows) {
        int c = 0;
        for (double v : row) m.at<double>(r, c++) = v;
        ++r;
    }
    cv::Mat out;
    m.convertTo(out, type);
    return out;
}

// A 17-keypoint skeleton whose points all have confidence 0 except those given (x, y, conf).
inline cv::Mat squelette(std::initializer_list<std::pair<int, std::array<double, 3>>> visibles) {
    cv::Mat m(17, 3, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 17; ++i) {
        m.at<float>(i, 0) = 500.f;  // a guessed position far away, never to be used
        m.at<float>(i, 1) = 500.f;
    }
    for (const auto& [i, p] : visibles) {
        m.at<float>(i, 0) = static_cast<float>(p[0]);
        m.at<float>(i, 1) = static_cast<float>(p[1]);
        m.at<float>(i, 2) = static_cast<float>(p[2]);
    }
    return m;
}

}  // namespace essai
