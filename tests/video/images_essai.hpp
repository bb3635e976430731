#pragma once
// Small images and reserves for the tests of the video reserve.
#include <memory>

#include "vistrel/video/tampon.hpp"

namespace essai {

// A small BGR image: 3 bytes per pixel unless `pixels` says otherwise.
inline vistrel::video::FramePtr image(double t, std::int64_t index = 0, const cv::Mat& pixels = cv::Mat(1, 1, CV_8UC3)) {
    return std::make_shared<vistrel::video::Frame>(vistrel::video::Frame{pixels, t, index});
}

// Indices that are multiples of 64 arriving every 64/30 s (a 30 fps camera thinned to one in
// 64): with 3-byte images and a small byte bound, the reserve is limited at N = 64.
inline void remplir_clairseme(vistrel::video::TamponVideo& r, int n) {
    for (int i = 0; i < n; ++i) r.ajouter(image(100.0 + i * 64 / 30.0, 64 * i));
}

}  // namespace essai
