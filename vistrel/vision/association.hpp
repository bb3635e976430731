#pragma once
// Associations exclusives et continuité des doublons, propres à une caméra.
#include <array>
#include <map>
#include <optional>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// Intersection over union of the boxes in the first four values (x1, y1, x2, y2) of row `ia`
// of `a` and row `ib` of `b`; 0.0 when the union is empty.
double recouvrement(const cv::Mat& a, int ia, const cv::Mat& b, int ib);
double recouvrement(const std::array<double, 4>& a, const std::array<double, 4>& b);

// Exclusive pairing of tracks (x1, y1, x2, y2, id, ...) with detection rows (x1, y1, x2, y2, ...)
// by overlap alone: pairs above 0.3, best first (plus 0.05 for `prioritaire`), ties by track id
// then row index. Track id → detection row index. An empty array (or one without rows) pairs
// nothing; a row too short to read raises ErreurValeur.
std::map<int, int> apparier(const cv::Mat& tracks, const cv::Mat& detections,
                            std::optional<int> prioritaire = std::nullopt);

}  // namespace vistrel::vision
