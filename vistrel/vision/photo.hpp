#pragma once
// Reference photos sent by the operator (JPEG, PNG, BMP, WebP, HEIC): the size their header
// declares, and their decoding, refused above a pixel cap before anything is decoded, since a
// file of a few megabytes can declare gigabytes of pixels.
#include <cstdint>
#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// Well beyond any phone photo or panorama.
inline constexpr std::uint64_t PHOTO_PIXELS_MAX = 100'000'000;

struct TaillePhoto {
    std::uint64_t largeur = 0;
    std::uint64_t hauteur = 0;
};

// The width and height the file's header declares; none for a format not recognised or a
// header cut short. Reads the header only.
std::optional<TaillePhoto> taille_declaree(std::string_view octets);

// The photo as 8-bit BGR. Refuses (ErreurValeur, a French reason for the operator) a file
// whose format is not recognised or which does not decode ("image illisible"), and one that
// declares more than PHOTO_PIXELS_MAX pixels ("image trop grande : … mégapixels, 100 au
// maximum"), the latter before decoding. The decoders are held to the same cap.
cv::Mat decoder_photo(std::string_view octets);

}  // namespace vistrel::vision
