#pragma once
// Pictures the benchmarks publish: a few distinct, noisy 1080p JPEGs (about what a camera gives),
// so that readers really read different bytes.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace banc {

inline const std::vector<std::vector<unsigned char>>& images_1080p() {
    static const std::vector<std::vector<unsigned char>> images = [] {
        std::vector<std::vector<unsigned char>> v;
        cv::RNG rng(7);
        for (int k = 0; k < 4; ++k) {
            cv::Mat img(1080, 1920, CV_8UC3);
            for (int y = 0; y < img.rows; ++y) {
                auto* p = img.ptr<cv::Vec3b>(y);
                for (int x = 0; x < img.cols; ++x) {
                    p[x] = cv::Vec3b(static_cast<uchar>((x + k * 40) & 255), static_cast<uchar>(y & 255),
                                     static_cast<uchar>((x ^ y) & 255));
                }
            }
            cv::Mat bruit(img.size(), img.type());
            rng.fill(bruit, cv::RNG::NORMAL, 0, 12);
            img += bruit;
            cv::circle(img, {400 + k * 200, 500}, 150, {20, 200, 40}, cv::FILLED);
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
            v.push_back(std::move(jpeg));
        }
        return v;
    }();
    return images;
}

}  // namespace banc
