#pragma once
// The trim strip of a clip: a row of pictures taken across its duration, at the scale of the
// trim handles that the page draws over it.
#include <filesystem>

#include <opencv2/core/mat.hpp>

namespace vistrel::videos {

// Longest clip the library decodes (two hours).
inline constexpr double DUREE_CLIP_MAX_S = 7200.0;

// 8-bit BGR, `hauteur` high, `n` cells side by side each max(1, round(hauteur × 16 / 9)) wide:
// cell i shows the picture at the middle of the i-th of n equal slices of the duration, scaled
// to cover the cell and cropped about its centre; a slice that cannot be read stays black.
// ErreurValeur: "Format vidéo non pris en charge" (extension), "Ce fichier ne contient pas de
// vidéo", "Durée vidéo inconnue ou supérieure à deux heures"; the media library's failures to
// open the file pass through (video::ErreurAV). Blocks for the whole decoding.
cv::Mat bande(const std::filesystem::path& chemin, int n = 10, int hauteur = 72);

// The extensions of the clips the library and its decoder take (lower case, with the dot).
bool extension_video(const std::filesystem::path& chemin);

}  // namespace vistrel::videos
