#pragma once
// The test sine of the sound tests: 1 kHz (or another frequency) at half full scale (-9.03 dBFS
// RMS), stereo, 44100 Hz, as samples or as a 16-bit WAV file for the players of a sound server.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace essai {

inline constexpr int TAUX_SINUS = 44100;

// `trames` stereo frames of the sine, from frame `debut`.
inline std::vector<std::int16_t> sinus_stereo(std::int64_t debut, std::int64_t trames, double frequence = 1000.0) {
    std::vector<std::int16_t> s;
    s.reserve(static_cast<std::size_t>(2 * trames));
    for (std::int64_t i = debut; i < debut + trames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lrint(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * frequence * static_cast<double>(i) / TAUX_SINUS)));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// A 16-bit stereo WAV file at TAUX_SINUS of `stereo`'s frames.
inline void ecrire_wav(const std::string& chemin, const std::vector<std::int16_t>& stereo) {
    std::ofstream f(chemin, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto octets = static_cast<std::uint32_t>(stereo.size() * 2);
    f.write("RIFF", 4);
    u32(36 + octets);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(TAUX_SINUS);
    u32(TAUX_SINUS * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(octets);
    f.write(reinterpret_cast<const char*>(stereo.data()), octets);
}

// A WAV file of `secondes` of the sine.
inline void ecrire_sinus(const std::string& chemin, double secondes, double frequence = 1000.0) {
    ecrire_wav(chemin, sinus_stereo(0, static_cast<std::int64_t>(secondes * TAUX_SINUS), frequence));
}

}  // namespace essai
