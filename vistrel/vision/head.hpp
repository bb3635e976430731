#pragma once
// Faces found in an image: box, landmarks and print of each, as the face models saw them.
#include <array>
#include <optional>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// One face entry. Where the head is, is decided by the head location, which reads the box and
// the landmarks: the middle of the eyes falls on the centre of the head, the box stops at the chin.
struct Visage {
    std::array<double, 4> boite{};  // x1, y1, x2, y2 in pixels of the image given
    // Every landmark of the model, K × 2 CV_64F (left eye, right eye, nose, mouth corners for the
    // packs used); a third column, when present, is a confidence. Empty: none.
    cv::Mat points;
    // Unit-length 1 × N CV_32F print; empty when recognition is off or gave nothing usable.
    cv::Mat empreinte;
    // Detection score; absent on an entry that carries none (counts as 1.0).
    std::optional<double> confiance;
};

}  // namespace vistrel::vision
