// Reference photos: the size each format's header declares, decoding of every accepted format
// (HEIC made with heif-enc at test time), the pixel cap applied before any decoding, the reader's
// reasons for the operator, and the JPEG preview.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/vision/photo.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::ErreurValeur;
using vistrel::vision::decoder_photo;
using vistrel::vision::taille_declaree;

cv::Mat mire(int l, int h) {
    cv::Mat m(h, l, CV_8UC3, cv::Scalar(40, 90, 200));
    cv::rectangle(m, cv::Rect(0, 0, l / 2, h / 2), cv::Scalar(200, 60, 20), cv::FILLED);
    return m;
}

std::string encoder(const cv::Mat& m, const std::string& ext) {
    std::vector<std::uint8_t> o;
    EXPECT_TRUE(cv::imencode(ext, m, o)) << ext;
    return std::string(o.begin(), o.end());
}

std::string raison(const std::string& octets) {
    try {
        decoder_photo(octets);
    } catch (const ErreurValeur& e) {
        return e.what();
    }
    return "acceptée";
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le(std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A 64 × 48 test card, as declared and as decoded, colours in blue-green-red order (the corner
// stays mostly blue).
void verifier_mire(const std::string& octets) {
    auto t = taille_declaree(octets);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->largeur, 64u);
    EXPECT_EQ(t->hauteur, 48u);
    cv::Mat d = decoder_photo(octets);
    ASSERT_EQ(d.cols, 64);
    ASSERT_EQ(d.rows, 48);
    EXPECT_EQ(d.type(), CV_8UC3);
    const auto coin = d.at<cv::Vec3b>(4, 4);
    EXPECT_GT(coin[0], coin[2]);
    const auto autre = d.at<cv::Vec3b>(40, 60);
    EXPECT_GT(autre[2], autre[0]);
}

// The header of a file declaring width × height, with nothing decodable after it.
std::string png_declarant(std::uint32_t l, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(l) + be32(h) + std::string("\x08\x02\0\0\0", 5) +
           be32(0);
}

TEST(Photo, ChaqueFormatDeclareSaTailleEtSeDecode) {
    const cv::Mat m = mire(64, 48);
    for (const char* ext : {".png", ".jpg", ".bmp", ".webp"}) {
        SCOPED_TRACE(ext);
        verifier_mire(encoder(m, ext));
    }
    // A lossless WebP has its own header.
    std::vector<std::uint8_t> sans_perte;
    ASSERT_TRUE(cv::imencode(".webp", m, sans_perte, {cv::IMWRITE_WEBP_QUALITY, 101}));
    verifier_mire(std::string(sans_perte.begin(), sans_perte.end()));
}

// A HEIC of the image, made by heif-enc in a folder of the test's own.
std::string heic_de(const cv::Mat& m) {
    char modele[] = "/tmp/vistrel-photo-XXXXXX";
    const fs::path dossier(mkdtemp(modele));
    const fs::path png = dossier / "mire.png", heic = dossier / "mire.heic";
    EXPECT_TRUE(cv::imwrite(png.string(), m));
    auto r = vistrel::executer_commande({"heif-enc", "-q", "90", "-o", heic.string(), png.string()}, 60.0);
    EXPECT_EQ(r.code, 0) << r.erreurs;
    std::ifstream f(heic, std::ios::binary);
    std::stringstream o;
    o << f.rdbuf();
    fs::remove_all(dossier);
    return o.str();
}

TEST(Photo, HeicFaitParHeifEnc) {
    const std::string octets = heic_de(mire(64, 48));
    verifier_mire(octets);
    // Cut short, the container no longer opens.
    EXPECT_EQ(raison(octets.substr(0, 40)), "image illisible");
}

// Headers of a few bytes that declare far more pixels than the cap: refused from the header
// (a decoding would have said "illisible"); the cap itself is still accepted.
TEST(Photo, PlafondDePixelsAvantDecodage) {
    const std::string riff = "RIFF" + le(30, 4) + "WEBP";
    const std::string jpeg_sof = std::string("\xFF\xD8\xFF\xC0", 4) + std::string("\x00\x11\x08", 3) +
                                 std::string("\xFF\xFF\xFF\xFF", 4) + std::string("\x03", 1);
    struct Cas {
        const char* nom;
        std::string octets;
        std::string raison;
    };
    const std::vector<Cas> cas = {
        {"png 20000 × 20000", png_declarant(20000, 20000), "image trop grande : 400,0 mégapixels, 100 au maximum"},
        {"png 10000 × 10001", png_declarant(10000, 10001), "image trop grande : 100,0 mégapixels, 100 au maximum"},
        {"png 10000 × 10000", png_declarant(10000, 10000), "image illisible"},
        {"png 2^31 × 2^31", png_declarant(1u << 31, 1u << 31), "image trop grande"},
        {"jpeg 65535 × 65535", jpeg_sof, "image trop grande : 4294,8 mégapixels, 100 au maximum"},
        {"bmp 20000 × -20000", "BM" + std::string(16, '\0') + le(20000, 4) + le(static_cast<std::uint32_t>(-20000), 4),
         "image trop grande : 400,0 mégapixels, 100 au maximum"},
        {"webp 16384 × 16384", riff + "VP8X" + le(10, 4) + std::string(4, '\0') + le(16383, 3) + le(16383, 3),
         "image trop grande : 268,4 mégapixels, 100 au maximum"},
        {"texte", "{\"i\": 1}", "image illisible"},
        {"vide", "", "image illisible"},
        {"png coupé", png_declarant(10, 10).substr(0, 20), "image illisible"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(raison(c.octets).substr(0, c.raison.size()), c.raison);
    }
}

using vistrel::vision::apercu_jpeg;
using vistrel::vision::decoder;
using vistrel::vision::est_heif;

const std::string ILLISIBLE = "image illisible (formats acceptés : JPEG, PNG, BMP, WebP, HEIC)";

std::string ftyp(const std::string& marque) { return be32(24) + "ftyp" + marque + be32(0) + "mif1heic"; }

TEST(Photo, EnTeteHeif) {
    struct Cas {
        const char* nom;
        std::string octets;
        bool heif;
    };
    const std::vector<Cas> cas = {
        {"heic", ftyp("heic"), true},
        {"mif1", ftyp("mif1"), true},
        {"msf1", ftyp("msf1"), true},
        {"douze octets", ftyp("hevc").substr(0, 12), true},
        {"onze octets", ftyp("heic").substr(0, 11), false},
        {"avif", ftyp("avif"), false},
        {"ftyp ailleurs", "\0\0\0\0\0ftypheic\0\0\0\0", false},
        {"casse", ftyp("HEIC"), false},
        {"texte", "Bonjour, ceci est un texte.", false},
    };
    for (const auto& c : cas) EXPECT_EQ(est_heif(c.octets), c.heif) << c.nom;
}

TEST(Photo, RaisonsDuLecteur) {
    essai::CaptureJournal journal({.noms = {"vistrel.photos"}});
    struct Cas {
        const char* nom;
        std::string octets;
        std::string raison;
        bool heif;
    };
    const std::vector<Cas> cas = {
        {"texte", "Bonjour, ceci est un texte.", ILLISIBLE, false},
        {"onze octets", ftyp("heic").substr(0, 11), ILLISIBLE, false},
        {"avif sans contenu", ftyp("avif"), ILLISIBLE, false},
        {"trop grande", png_declarant(20000, 20000), "image trop grande : 400,0 mégapixels, 100 au maximum", false},
    };
    for (const auto& c : cas) {
        const auto lue = decoder(c.octets);
        EXPECT_TRUE(lue.image.empty()) << c.nom;
        EXPECT_EQ(lue.raison, c.raison) << c.nom;
        EXPECT_EQ(lue.heif, c.heif) << c.nom;
    }
    EXPECT_TRUE(journal.messages().empty());

    // Transparency dropped: three channels, blue-green-red.
    cv::Mat rgba(20, 30, CV_8UC4, cv::Scalar(200, 60, 20, 0));
    const auto png = decoder(encoder(rgba, ".png"));
    EXPECT_EQ(png.raison, "");
    EXPECT_FALSE(png.heif);
    ASSERT_EQ(png.image.type(), CV_8UC3);
    EXPECT_EQ(png.image.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 60, 20));

    const std::string heic = heic_de(mire(64, 48));
    const auto lue = decoder(heic);
    EXPECT_EQ(lue.raison, "");
    EXPECT_TRUE(lue.heif);
    EXPECT_EQ(lue.image.size(), cv::Size(64, 48));
    const auto sans = decoder(heic, false);
    EXPECT_TRUE(sans.image.empty());
    EXPECT_TRUE(sans.heif);
    EXPECT_EQ(sans.raison, "photo HEIC (iPhone) : exportez-la en JPEG, ou installez le module libde265-0");
    EXPECT_TRUE(journal.messages().empty());

    // Damaged after a valid header: the container cut short, then the picture's data cut short.
    for (const std::size_t garde : {std::size_t{40}, heic.size() * 3 / 4}) {
        const std::size_t avant = journal.messages().size();
        const auto abimee = decoder(heic.substr(0, garde));
        EXPECT_TRUE(abimee.image.empty()) << garde;
        EXPECT_TRUE(abimee.heif);
        EXPECT_EQ(abimee.raison, "photo HEIC illisible");
        const auto lignes = journal.messages();
        ASSERT_EQ(lignes.size(), avant + 1) << "un seul avertissement";
        EXPECT_EQ(lignes.back().rfind("Photo HEIC illisible : ", 0), 0u) << lignes.back();
    }
}

// A JPEG cut short decodes without an error, its missing part grey: it is refused, whatever
// its coding (baseline, progressive, with restart markers); a whole one is read, with bytes
// after its end too.
TEST(Photo, JpegCoupeAvantSaFinRefuse) {
    const std::string coupe = "photo JPEG incomplète (fichier coupé avant sa fin) : envoyez-la de nouveau";
    cv::Mat bruit(240, 320, CV_8UC3);
    cv::randu(bruit, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::rectangle(bruit, cv::Rect(0, 0, 160, 120), cv::Scalar(200, 60, 20), cv::FILLED);
    struct Codage {
        const char* nom;
        std::vector<int> params;
    } codages[] = {
        {"baseline", {}},
        {"progressive", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"restart markers", {cv::IMWRITE_JPEG_RST_INTERVAL, 4}},
    };
    for (const auto& c : codages) {
        SCOPED_TRACE(c.nom);
        std::vector<std::uint8_t> o;
        ASSERT_TRUE(cv::imencode(".jpg", bruit, o, c.params));
        const std::string jpeg(o.begin(), o.end());
        EXPECT_EQ(decoder_photo(jpeg).size(), cv::Size(320, 240));
        EXPECT_EQ(decoder_photo(jpeg + std::string("\0\0appended", 10)).size(), cv::Size(320, 240));
        for (const std::size_t garde : {jpeg.size() / 2, jpeg.size() - 2, jpeg.size() - 1, std::size_t{300}}) {
            SCOPED_TRACE(garde);
            EXPECT_EQ(raison(jpeg.substr(0, garde)), coupe);
            const auto lue = decoder(jpeg.substr(0, garde));
            EXPECT_TRUE(lue.image.empty());
            EXPECT_EQ(lue.raison, coupe);
        }
    }
}

cv::Mat lire_data_url(const std::string& url) {
    const std::string tete = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(tete, 0), 0u);
    const std::string jpeg = vistrel::ptz::base64_decoder(url.substr(tete.size()));
    return cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

TEST(Photo, Apercu) {
    struct Cas {
        int l, h, l_attendue, h_attendue;
    };
    const std::vector<Cas> cas = {
        {4032, 3024, 1600, 1200}, {1000, 3000, 533, 1600}, {1601, 1601, 1600, 1600}, {1600, 900, 1600, 900},
        {3200, 5, 1600, 2},       {10000, 2, 1600, 1},     {40, 30, 40, 30},
    };
    for (const auto& c : cas) {
        const std::string url = apercu_jpeg(mire(c.l, c.h));
        const cv::Mat lue = lire_data_url(url);
        EXPECT_EQ(lue.size(), cv::Size(c.l_attendue, c.h_attendue)) << c.l << " × " << c.h;
        EXPECT_EQ(url.find('\n'), std::string::npos);
    }
    // Read back close to the image: blue corner, red elsewhere.
    const cv::Mat lue = lire_data_url(apercu_jpeg(mire(4032, 3024)));
    EXPECT_GT(lue.at<cv::Vec3b>(100, 100)[0], 150);
    EXPECT_GT(lue.at<cv::Vec3b>(1100, 1500)[2], 150);
    EXPECT_EQ(apercu_jpeg(cv::Mat()), "");
}

}  // namespace
