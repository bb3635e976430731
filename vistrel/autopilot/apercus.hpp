#pragma once
// Stored thumbnails of the Auto pilot's camera movements, named by their key.
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace vistrel::autopilot {

// projects/apercus-mouvements/<cle>.jpg in the data folder, whether or not it exists. A key that
// is not 64 lower-case hexadecimal digits is refused (ErreurValeur "Aperçu inconnu"), so no
// key can name another file.
std::filesystem::path chemin_apercu(const std::string& cle);

// Stores `image` (8-bit BGR, cropped to `cadre` when given) as a JPEG of quality 78 fitting in
// 640 × 360, named by the SHA-256 of its bytes, and returns that key. An existing file of that
// key is kept. ErreurValeur "Compression de l’aperçu impossible"; disk errors pass through.
// Any thread.
std::string enregistrer_apercu(const cv::Mat& image, std::optional<cv::Rect> cadre = std::nullopt);

}  // namespace vistrel::autopilot
