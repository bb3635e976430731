#include "vistrel/vision/photo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <libheif/heif.h>
#include <openssl/evp.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel::vision {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.photos"); }

const char* const ILLISIBLE = "image illisible";
const char* const JPEG_TRONQUE = "photo JPEG incomplète (fichier coupé avant sa fin) : envoyez-la de nouveau";

// OpenCV reads its own cap once, at its first decoding: set before main(), before any thread.
// A value the user has set is kept.
const bool CAP_OPENCV = [] {
    ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(PHOTO_PIXELS_MAX).c_str(), 0);
    return true;
}();

// libheif 1.15 bounds each side, not the area: the area is checked from the header first.
constexpr int HEIF_COTE_MAX = 32768;

std::uint32_t gros_boutiste(std::string_view o, std::size_t i, int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(o[i + static_cast<std::size_t>(k)]);
    return v;
}

std::uint32_t petit_boutiste(std::string_view o, std::size_t i, int n) {
    std::uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(o[i + static_cast<std::size_t>(k)]);
    return v;
}

bool commence(std::string_view o, std::size_t i, std::string_view motif) {
    return o.size() >= i + motif.size() && o.substr(i, motif.size()) == motif;
}

std::optional<TaillePhoto> taille_jpeg(std::string_view o) {
    std::size_t i = 2;
    while (i + 4 <= o.size()) {
        if (static_cast<unsigned char>(o[i]) != 0xFF) return std::nullopt;
        const unsigned char marque = static_cast<unsigned char>(o[i + 1]);
        if (marque == 0xFF) {  // padding
            ++i;
            continue;
        }
        if (marque == 0xD8 || (marque >= 0xD0 && marque <= 0xD7) || marque == 0x01) {
            i += 2;
            continue;
        }
        const std::size_t longueur = gros_boutiste(o, i + 2, 2);
        if (longueur < 2) return std::nullopt;
        const bool debut_image = marque >= 0xC0 && marque <= 0xCF && marque != 0xC4 && marque != 0xC8 && marque != 0xCC;
        if (debut_image) {
            if (i + 9 > o.size()) return std::nullopt;
            return TaillePhoto{gros_boutiste(o, i + 7, 2), gros_boutiste(o, i + 5, 2)};
        }
        i += 2 + longueur;
    }
    return std::nullopt;
}

std::optional<TaillePhoto> taille_webp(std::string_view o) {
    if (commence(o, 12, "VP8X") && o.size() >= 30) {
        return TaillePhoto{petit_boutiste(o, 24, 3) + 1ull, petit_boutiste(o, 27, 3) + 1ull};
    }
    if (commence(o, 12, "VP8L") && o.size() >= 25) {
        const std::uint32_t b = petit_boutiste(o, 21, 4);
        return TaillePhoto{(b & 0x3FFF) + 1ull, ((b >> 14) & 0x3FFF) + 1ull};
    }
    if (commence(o, 12, "VP8 ") && o.size() >= 30) {
        return TaillePhoto{petit_boutiste(o, 26, 2) & 0x3FFFu, petit_boutiste(o, 28, 2) & 0x3FFFu};
    }
    return std::nullopt;
}

// A container libheif opens: HEIF, and AVIF for its declared size only.
bool conteneur_heif(std::string_view o) {
    return est_heif(o) || (o.size() >= 12 && commence(o, 4, "ftyp") && o.substr(8, 4) == "avif");
}

struct Contexte {
    heif_context* c = heif_context_alloc();
    heif_image_handle* poignee = nullptr;
    heif_image* image = nullptr;
    ~Contexte() {
        if (image) heif_image_release(image);
        if (poignee) heif_image_handle_release(poignee);
        heif_context_free(c);
    }
};

// Opens the HEIF container and its primary image without decoding it; libheif's reason when it
// cannot.
std::optional<std::string> ouvrir_heif(Contexte& ctx, std::string_view o) {
    if (!ctx.c) return "mémoire insuffisante";
    heif_context_set_maximum_image_size_limit(ctx.c, HEIF_COTE_MAX);
    heif_error e = heif_context_read_from_memory_without_copy(ctx.c, o.data(), o.size(), nullptr);
    if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(ctx.c, &ctx.poignee);
    if (e.code == heif_error_Ok) return std::nullopt;
    return std::string(e.message ? e.message : "erreur inconnue");
}

std::string mega(std::uint64_t pixels) {
    const std::uint64_t dixiemes = (pixels + 50'000) / 100'000;
    return std::to_string(dixiemes / 10) + "," + std::to_string(dixiemes % 10);
}

// `detail`: libheif's reason when the photo does not decode.
cv::Mat decoder_heif(std::string_view o, std::string& detail) {
    Contexte ctx;
    if (auto e = ouvrir_heif(ctx, o)) {
        detail = *e;
        throw ErreurValeur(ILLISIBLE);
    }
    // Interleaved RGB is 8 bits a sample: deeper images are reduced, an alpha plane dropped.
    const heif_error e =
        heif_decode_image(ctx.poignee, &ctx.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    if (e.code != heif_error_Ok) {
        detail = e.message ? e.message : "erreur inconnue";
        throw ErreurValeur(ILLISIBLE);
    }
    const int l = heif_image_get_width(ctx.image, heif_channel_interleaved);
    const int h = heif_image_get_height(ctx.image, heif_channel_interleaved);
    int pas = 0;
    const std::uint8_t* plan = heif_image_get_plane_readonly(ctx.image, heif_channel_interleaved, &pas);
    if (!plan || l <= 0 || h <= 0) {
        detail = "image décodée vide";
        throw ErreurValeur(ILLISIBLE);
    }
    cv::Mat rgb(h, l, CV_8UC3, const_cast<std::uint8_t*>(plan), static_cast<std::size_t>(pas));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

}  // namespace

std::optional<TaillePhoto> taille_declaree(std::string_view o) {
    if (commence(o, 0, "\x89PNG\r\n\x1a\n")) {
        if (o.size() < 24 || !commence(o, 12, "IHDR")) return std::nullopt;
        return TaillePhoto{gros_boutiste(o, 16, 4), gros_boutiste(o, 20, 4)};
    }
    if (commence(o, 0, "\xFF\xD8")) return taille_jpeg(o);
    if (commence(o, 0, "BM")) {
        if (o.size() < 26) return std::nullopt;
        const auto l = static_cast<std::int32_t>(petit_boutiste(o, 18, 4));
        const auto h = static_cast<std::int32_t>(petit_boutiste(o, 22, 4));
        auto absolu = [](std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v); };
        return TaillePhoto{static_cast<std::uint64_t>(absolu(l)), static_cast<std::uint64_t>(absolu(h))};
    }
    if (commence(o, 0, "RIFF") && commence(o, 8, "WEBP")) return taille_webp(o);
    if (conteneur_heif(o)) {
        Contexte ctx;
        if (ouvrir_heif(ctx, o)) return std::nullopt;
        return TaillePhoto{static_cast<std::uint64_t>(heif_image_handle_get_width(ctx.poignee)),
                           static_cast<std::uint64_t>(heif_image_handle_get_height(ctx.poignee))};
    }
    return std::nullopt;
}

namespace {

// Whether a JPEG reaches its end marker: its segments are walked, the compressed data after
// each start of scan up to the next marker. The decoder fills a file cut short with grey and
// says nothing; only a walk that runs out of bytes proves the cut, anything odder is left to it.
bool jpeg_tronque(std::string_view o) {
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(o[i]); };
    std::size_t i = 2;
    while (i < o.size()) {
        if (octet(i) != 0xFF) return false;
        while (i < o.size() && octet(i) == 0xFF) ++i;
        if (i >= o.size()) return true;
        const unsigned char m = octet(i++);
        if (m == 0xD9) return false;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (i + 2 > o.size()) return true;
        const std::size_t longueur = (std::size_t{octet(i)} << 8) | octet(i + 1);
        if (longueur < 2) return false;
        i += longueur;
        if (i > o.size()) return true;
        if (m != 0xDA) continue;
        // Compressed data: a 0xFF byte is followed by 0x00 (stuffing), a restart marker or
        // more fill; anything else is the next marker.
        for (;; ++i) {
            if (i + 1 >= o.size()) return true;
            if (octet(i) != 0xFF) continue;
            const unsigned char n = octet(i + 1);
            if (n == 0x00 || n == 0xFF || (n >= 0xD0 && n <= 0xD7)) {
                if (n != 0xFF) ++i;
                continue;
            }
            break;
        }
    }
    return true;
}

// The decoding behind both entries; `detail` as for decoder_heif.
cv::Mat decoder_interne(std::string_view o, std::string& detail) {
    (void)CAP_OPENCV;
    const bool heif = est_heif(o);
    const auto taille = taille_declaree(o);
    if (heif && !taille) {
        Contexte ctx;
        detail = ouvrir_heif(ctx, o).value_or("en-tête sans taille");
        throw ErreurValeur(ILLISIBLE);
    }
    // A format whose header is not read here is left to OpenCV, held to the same cap.
    if (taille) {
        const bool demesure = taille->largeur > (1u << 30) || taille->hauteur > (1u << 30);
        const std::uint64_t pixels = demesure ? UINT64_MAX : taille->largeur * taille->hauteur;
        if (pixels > PHOTO_PIXELS_MAX) {
            throw ErreurValeur("image trop grande : " + mega(pixels) + " mégapixels, " +
                               std::to_string(PHOTO_PIXELS_MAX / 1'000'000) + " au maximum");
        }
    }
    if (heif) return decoder_heif(o, detail);
    if (commence(o, 0, "\xFF\xD8") && jpeg_tronque(o)) throw ErreurValeur(JPEG_TRONQUE);
    cv::Mat image;
    if (!o.empty()) {
        std::vector<std::uint8_t> tampon(o.begin(), o.end());
        try {
            image = cv::imdecode(tampon, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            image.release();
        }
    }
    if (image.empty()) throw ErreurValeur(ILLISIBLE);
    return image;
}

}  // namespace

cv::Mat decoder_photo(std::string_view o) {
    std::string detail;
    return decoder_interne(o, detail);
}

bool est_heif(std::string_view o) {
    if (o.size() < 12 || !commence(o, 4, "ftyp")) return false;
    return std::find(MARQUES_HEIF.begin(), MARQUES_HEIF.end(), o.substr(8, 4)) != MARQUES_HEIF.end();
}

PhotoLue decoder(std::string_view o) { return decoder(o, heif_have_decoder_for_format(heif_compression_HEVC) != 0); }

PhotoLue decoder(std::string_view o, bool decodeur_heif) {
    PhotoLue r;
    r.heif = est_heif(o);
    if (r.heif && !decodeur_heif) {
        r.raison = "photo HEIC (iPhone) : exportez-la en JPEG, ou installez le module libde265-0";
        return r;
    }
    std::string detail;
    try {
        r.image = decoder_interne(o, detail);
    } catch (const ErreurValeur& e) {
        if (r.heif && !detail.empty()) {
            log().warning("Photo HEIC illisible : %s", detail);
            r.raison = "photo HEIC illisible";
        } else if (e.what() == std::string_view(ILLISIBLE)) {
            r.raison = "image illisible (formats acceptés : JPEG, PNG, BMP, WebP, HEIC)";
        } else {
            r.raison = e.what();
        }
    }
    return r;
}

std::optional<std::string> jpeg_base64(const cv::Mat& image) {
    if (image.empty()) return std::nullopt;
    std::vector<unsigned char> jpeg;
    try {
        if (!cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85})) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    std::string texte(4 * ((jpeg.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(texte.data()), jpeg.data(), static_cast<int>(jpeg.size()));
    texte.resize(static_cast<std::size_t>(n));
    return texte;
}

std::string apercu_jpeg(const cv::Mat& image) {
    const int h = image.rows, l = image.cols;
    const double e = std::min(1.0, APERCU_MAX / static_cast<double>(std::max({h, l, 1})));
    cv::Mat apercu = image;
    if (e < 1.0) {
        // Ties to even; a side of a very thin photo would round to nothing: one pixel at least.
        const auto cote = [e](int n) { return std::max(1, static_cast<int>(std::nearbyint(n * e))); };
        cv::resize(image, apercu, cv::Size(cote(l), cote(h)), 0, 0, cv::INTER_AREA);
    }
    const auto b = jpeg_base64(apercu);
    return b ? "data:image/jpeg;base64," + *b : std::string();
}

}  // namespace vistrel::vision
