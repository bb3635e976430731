#include "vistrel/video/mp4.hpp"

#include <fmt/format.h>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.relais_h264"); }

std::uint8_t octet(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Big-endian value of `n` bytes at `pos`; a field cut by the end of the data is read from the
// bytes that are present (none: 0).
std::uint64_t lire_be(std::string_view s, std::size_t pos, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n && pos + k < s.size(); ++k) v = (v << 8) | octet(s, pos + k);
    return v;
}

bool cle_de(std::uint64_t drapeaux) { return (drapeaux & NON_SYNC) == 0; }

std::string hex2(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return fmt::format("avc1.{:02x}{:02x}{:02x}", a, b, c);
}

constexpr const char* AVC_DEFAUT = "avc1.4d0028";
constexpr const char* HEVC_DEFAUT = "hev1.1.6.L123.B0";

std::uint32_t inverser_bits(std::uint32_t v) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (v & 1u);
        v >>= 1;
    }
    return r;
}

}  // namespace

// ---- the sink ---------------------------------------------------------------------------------

std::size_t Tampon::write(std::string_view octets) {
    compacter();
    octets_.append(octets);
    return octets.size();
}

void Tampon::compacter() {
    // Taking a box out only moves the start; the front is dropped once it is the larger part.
    if (debut_ > 0 && debut_ * 2 >= octets_.size()) {
        octets_.erase(0, debut_);
        debut_ = 0;
    }
}

std::optional<Boite> Tampon::boite_suivante() {
    const std::string_view d = donnees();
    if (d.size() < 8) return std::nullopt;
    std::uint64_t taille = lire_be(d, 0, 4);
    std::uint64_t entete = 8;
    if (taille == 1) {
        if (d.size() < 16) return std::nullopt;
        taille = lire_be(d, 8, 8);
        entete = 16;
    }
    // A box smaller than its own header cannot be cut.
    if (taille < entete) {
        log().warning("Relais H.264 : boîte MP4 illisible (%s), tampon vidé", repr_octets(d.substr(4, 4)));
        octets_.clear();
        debut_ = 0;
        return std::nullopt;
    }
    if (d.size() < taille) return std::nullopt;
    Boite b{std::string(d.substr(4, 4)), std::string(d.substr(0, static_cast<std::size_t>(taille)))};
    debut_ += static_cast<std::size_t>(taille);
    if (debut_ == octets_.size()) {
        octets_.clear();
        debut_ = 0;
    }
    return b;
}

std::vector<Boite> Tampon::boites() {
    std::vector<Boite> sortie;
    while (auto b = boite_suivante()) sortie.push_back(std::move(*b));
    return sortie;
}

void Tampon::remettre_devant(std::string_view octets) {
    if (octets.empty()) return;
    if (debut_ >= octets.size()) {
        debut_ -= octets.size();
        octets_.replace(debut_, octets.size(), octets);
    } else {
        octets_.erase(0, debut_);
        octets_.insert(0, octets);
        debut_ = 0;
    }
}

// ---- keyframe test ----------------------------------------------------------------------------

std::optional<bool> fragment_cle(std::string_view fragment) {
    const std::size_t i = fragment.find("trun");
    if (i == std::string_view::npos) return std::nullopt;
    const std::uint64_t f = lire_be(fragment, i + 5, 3);
    std::size_t j = i + 12;
    if (f & 0x1) j += 4;
    if (f & 0x4) return cle_de(lire_be(fragment, j, 4));
    if (f & 0x400) {
        std::size_t k = j;
        if (f & 0x100) k += 4;
        if (f & 0x200) k += 4;
        return cle_de(lire_be(fragment, k, 4));
    }
    const std::size_t t = fragment.find("tfhd");
    if (t == std::string_view::npos) return std::nullopt;
    const std::uint64_t g = lire_be(fragment, t + 5, 3);
    if (!(g & 0x20)) return std::nullopt;
    std::size_t k = t + 12;
    if (g & 0x1) k += 8;
    if (g & 0x2) k += 4;
    if (g & 0x8) k += 4;
    if (g & 0x10) k += 4;
    return cle_de(lire_be(fragment, k, 4));
}

// ---- codec strings ----------------------------------------------------------------------------

std::string codecs_mp4(std::string_view extradata, std::string_view codec) {
    // An H.265 stream announced as avc1 makes the browser open the wrong decoder.
    if (codec == "hevc" || codec == "h265") return codecs_hevc(extradata);
    const std::size_t n = extradata.size();
    if (n < 4) return AVC_DEFAUT;
    if (octet(extradata, 0) == 1) return hex2(octet(extradata, 1), octet(extradata, 2), octet(extradata, 3));
    // Annex-B (as RTSP gives it): bytes 1-3 are start-code bytes, the profile follows the SPS header.
    std::size_t i = 0;
    while (i + 4 < n) {
        if (octet(extradata, i) == 0 && octet(extradata, i + 1) == 0 && octet(extradata, i + 2) == 1) {
            const std::size_t s = i + 3;
            if ((octet(extradata, s) & 0x1F) == 7 && s + 3 < n) {
                return hex2(octet(extradata, s + 1), octet(extradata, s + 2), octet(extradata, s + 3));
            }
            i = s;
        } else {
            ++i;
        }
    }
    return AVC_DEFAUT;
}

std::string codecs_hevc(std::string_view extradata) {
    std::optional<std::string> ptl;
    if (extradata.size() >= 13 && octet(extradata, 0) == 1) {
        ptl = std::string(extradata.substr(1, 12));
    } else if (!extradata.empty()) {
        for (std::string_view nal : nals_annexb(extradata)) {
            if (nal.size() < 2 || ((octet(nal, 0) >> 1) & 0x3F) != 33) continue;
            const std::string corps = sans_emulation(nal.substr(2));
            if (corps.size() >= 13) ptl = corps.substr(1, 12);
            break;  // only the first sequence parameter set counts
        }
    }
    if (!ptl) return HEVC_DEFAUT;
    const std::string_view p = *ptl;
    static const char* const ESPACES[] = {"", "A", "B", "C"};
    const std::uint8_t premier = octet(p, 0);
    const char* espace = ESPACES[premier >> 6];
    const char* tier = (premier & 0x20) ? "H" : "L";
    const unsigned profil = premier & 0x1F;
    const auto compat = inverser_bits(static_cast<std::uint32_t>(lire_be(p, 1, 4)));
    std::size_t fin = 11;  // constraint bytes are 5..10, trailing zeros dropped
    while (fin > 5 && octet(p, fin - 1) == 0) --fin;
    const unsigned niveau = octet(p, 11);
    std::string texte = fmt::format("hev1.{}{}.{:X}.{}{}", espace, profil, compat, tier, niveau);
    for (std::size_t k = 5; k < fin; ++k) texte += fmt::format(".{:X}", static_cast<unsigned>(octet(p, k)));
    return texte;
}

std::vector<std::string_view> nals_annexb(std::string_view octets) {
    const std::size_t n = octets.size();
    std::vector<std::size_t> debuts;
    std::size_t i = 0;
    while (i + 3 <= n) {
        if (octet(octets, i) == 0 && octet(octets, i + 1) == 0 && octet(octets, i + 2) == 1) {
            debuts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<std::string_view> nals;
    for (std::size_t k = 0; k < debuts.size(); ++k) {
        const std::size_t debut = debuts[k];
        if (k + 1 == debuts.size()) {
            nals.push_back(octets.substr(debut));
            break;
        }
        std::size_t fin = debuts[k + 1] - 3;
        // Trailing zeros belong to the next start code (00 00 00 01) or are padding.
        while (fin > debut && octet(octets, fin - 1) == 0) --fin;
        nals.push_back(octets.substr(debut, fin - debut));
    }
    return nals;
}

std::string sans_emulation(std::string_view octets) {
    std::string sortie;
    sortie.reserve(octets.size());
    int zeros = 0;
    for (char c : octets) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        sortie.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return sortie;
}

std::string repr_octets(std::string_view octets) {
    const bool doubles = octets.find('\'') != std::string_view::npos && octets.find('"') == std::string_view::npos;
    const char guillemet = doubles ? '"' : '\'';
    std::string s = "b";
    s += guillemet;
    for (char c : octets) {
        const auto b = static_cast<std::uint8_t>(c);
        if (c == guillemet || c == '\\') {
            s += '\\';
            s += c;
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (b < 0x20 || b >= 0x7f) {
            s += fmt::format("\\x{:02x}", static_cast<unsigned>(b));
        } else {
            s += c;
        }
    }
    s += guillemet;
    return s;
}

}  // namespace vistrel::video
