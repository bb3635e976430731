#pragma once
// Reference photos sent by the operator (JPEG, PNG, BMP, WebP, HEIC): the size their header
// declares, and their decoding, refused above a pixel cap before anything is decoded, since a
// file of a few megabytes can declare gigabytes of pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
// maximum"), the latter before decoding, and a JPEG cut short ("photo JPEG incomplète …"),
// which the decoder would fill with grey. The decoders are held to the same cap.
cv::Mat decoder_photo(std::string_view octets);

// The major brands of a HEIF file (HEVC inside); AVIF is not among them.
inline constexpr std::array<std::string_view, 8> MARQUES_HEIF = {"heic", "heix", "hevc", "hevx",
                                                                 "heim", "heis", "mif1", "msf1"};
// The longer side of a preview, in pixels.
inline constexpr int APERCU_MAX = 1600;

// Whether the bytes are a HEIF image by their header: "ftyp" at byte 4 and one of MARQUES_HEIF
// as the major brand.
bool est_heif(std::string_view octets);

// A photo read for the operator: the image (8-bit BGR, full resolution) or, when there is none,
// the reason to show; `heif` tells whether the bytes were HEIF, read or not.
struct PhotoLue {
    cv::Mat image;
    std::string raison;
    bool heif = false;
};

// Never throws for what the file holds. A HEIF photo while libheif has no HEVC decoder gives
// the sentence naming the package to install; a damaged one "photo HEIC illisible" and one
// warning; any other unreadable file "image illisible (formats acceptés : …)"; an oversized one
// the pixel cap's reason. `decodeur_heif`: whether a HEVC decoder is there (by default, asked
// of libheif).
PhotoLue decoder(std::string_view octets);
PhotoLue decoder(std::string_view octets, bool decodeur_heif);

// Base64 (no line breaks) of a quality-85 JPEG of the image; none when it cannot be encoded.
std::optional<std::string> jpeg_base64(const cv::Mat& image);

// The image as a JPEG data URL, reduced by area interpolation so that its longer side is at most
// APERCU_MAX (never enlarged, each side at least 1 pixel); "" when it cannot be encoded.
std::string apercu_jpeg(const cv::Mat& image);

}  // namespace vistrel::vision
