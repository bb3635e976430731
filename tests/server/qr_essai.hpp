#pragma once
// Reads a QR code drawn as SVG back to its text with the system's tools (rsvg-convert, zbarimg).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace essai_qr {

inline bool outils_presents() {
    return std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") == 0;
}

// The decoded text, or none when nothing was read.
inline std::optional<std::string> lire_qr(const std::string& svg) {
    namespace fs = std::filesystem;
    char modele[] = "/tmp/vistrel-qr-XXXXXX";
    if (!::mkdtemp(modele)) return std::nullopt;
    const fs::path d(modele);
    {
        std::ofstream f(d / "qr.svg", std::ios::binary);
        f << svg;
    }
    const std::string cmd = "rsvg-convert -w 400 -o " + (d / "qr.png").string() + " " + (d / "qr.svg").string() +
                            " 2>/dev/null && zbarimg --quiet --raw " + (d / "qr.png").string() + " 2>/dev/null";
    std::string sortie;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char b[512];
        while (auto n = std::fread(b, 1, sizeof b, p)) sortie.append(b, n);
        ::pclose(p);
    }
    std::error_code ec;
    fs::remove_all(d, ec);
    while (!sortie.empty() && (sortie.back() == '\n' || sortie.back() == '\r')) sortie.pop_back();
    if (sortie.empty()) return std::nullopt;
    return sortie;
}

}  // namespace essai_qr
