#pragma once
// Box overlap measures. Matrices are row-major, rows = first list.

#include <string>
#include <vector>

#include "suivi/types.hpp"

namespace suivi {

enum class Overlap { IOU, GIOU, DIOU, CIOU, HMIOU };

// "iou", "giou", "diou", "ciou", "hmiou"; throws std::invalid_argument otherwise.
Overlap overlap_from_name(const std::string& name);

float iou(const Box& a, const Box& b);
// Generalised IoU, in [-1, 1].
float giou(const Box& a, const Box& b);
// Distance IoU: IoU minus the normalised centre distance, in [-1, 1].
float diou(const Box& a, const Box& b);
// Complete IoU: DIoU minus the aspect-ratio consistency term.
float ciou(const Box& a, const Box& b);

// Height-modulated IoU: IoU times the overlap of the two vertical extents
// over their union, in [0, 1]; people at different depths differ in height.
float hmiou(const Box& a, const Box& b);

float overlap(Overlap kind, const Box& a, const Box& b);

// a.size() x b.size() matrix of the chosen measure.
std::vector<double> overlap_matrix(Overlap kind, const std::vector<Box>& a, const std::vector<Box>& b);

// 1 - IoU, as the association costs use it.
std::vector<double> iou_distance(const std::vector<Box>& a, const std::vector<Box>& b);

}  // namespace suivi
