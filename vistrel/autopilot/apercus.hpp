#pragma once
// Stored thumbnails of the Auto pilot's camera movements, named by their key.
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vistrel::autopilot {

// projects/apercus-mouvements/<cle>.jpg in the data folder, whether or not it exists. A key that
// is not 64 lower-case hexadecimal digits is refused (ErreurValeur "Aperçu inconnu"), so no
// key can name another file.
std::filesystem::path chemin_apercu(const std::string& cle);

// Stores `image` (8-bit BGR), cropped to `cadre` (x, y, width, height in fractions of the
// picture; empty: the whole picture), as a JPEG of quality 78 fitting in 640 × 360, never
// enlarged, named by the SHA-256 of its bytes, and returns that key once the file exists. An
// existing file of that key is trusted and kept. Throws ErreurValeur for a picture without
// pixels or a bad crop, "Compression de l’aperçu impossible" when the encoder fails; disk
// errors pass through, leaving no temporary file. Any thread; never the control-room loop.
std::string enregistrer_apercu(const cv::Mat& image, const std::vector<double>& cadre = {});

}  // namespace vistrel::autopilot
