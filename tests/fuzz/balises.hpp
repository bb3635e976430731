#pragma once
// The element names the engine's SOAP readers look for: always names of our own, never from
// the camera, so a target picks one with the input's first byte.
#include <cstdint>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view BALISES[] = {
    "Mode", "AutoFocusMode", "Brightness", "ColorSaturation", "Contrast", "Sharpness", "ExposureTime",
    "Gain", "Iris", "Exposure", "WhiteBalance", "BacklightCompensation", "WideDynamicRange", "IrCutFilter",
    "Focus", "Encoding", "Width", "Height", "FrameRateLimit", "BitrateLimit", "FrameRateRange",
    "BitrateRange", "XRange", "Min", "Max"};

// The element chosen by the first byte, and the reply that follows it.
inline std::pair<std::string_view, std::string_view> balise_et_reponse(const std::uint8_t* donnees, std::size_t taille) {
    if (taille == 0) return {BALISES[0], {}};
    return {BALISES[donnees[0] % std::size(BALISES)], {reinterpret_cast<const char*>(donnees) + 1, taille - 1}};
}

}  // namespace fuzz
