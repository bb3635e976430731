#include "vistrel/video/ffmpeg.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pairs/ports.hpp"
#include "vistrel/commun/horloge.hpp"

using namespace vistrel;
using namespace vistrel::video;

namespace {

namespace fs = std::filesystem;

bool carte_presente() { return fs::exists("/dev/dri") || fs::exists("/dev/nvidia0"); }

std::vector<ImageRGB> images_unies(int largeur, int hauteur, std::initializer_list<int> valeurs) {
    std::vector<ImageRGB> images;
    std::int64_t pts = 0;
    for (int v : valeurs) {
        ImageRGB im;
        im.largeur = largeur;
        im.hauteur = hauteur;
        im.pixels.assign(static_cast<std::size_t>(largeur * hauteur * 3), static_cast<std::uint8_t>(v));
        im.pts = pts++;
        images.push_back(std::move(im));
    }
    return images;
}

std::string clip_h264(std::initializer_list<int> valeurs = {0, 60}) {
    ParametresEncodeur p;
    p.largeur = 256;
    p.hauteur = 144;
    return encoder_en_memoire("mp4", "libx264", p, images_unies(256, 144, valeurs));
}

struct Decode {
    std::vector<std::string> formats;
    std::vector<int> luma_centre;
    int largeur = 0, hauteur = 0;
};

Decode tout_decoder(EntreeAV& e) {
    Decode d;
    const int flux = e.flux_video();
    EXPECT_GE(flux, 0);
    ContexteCodec dec = ouvrir_decodeur(e, flux);
    decoder_tout(e, flux, dec.get(), [&](const AVFrame* im) {
        d.formats.push_back(format_en_memoire(im));
        d.largeur = im->width;
        d.hauteur = im->height;
        d.luma_centre.push_back(im->data[0][(im->height / 2) * im->linesize[0] + im->width / 2]);
    });
    return d;
}

// A TCP peer on 127.0.0.1 that accepts and never answers.
struct PairMuet {
    int ecoute = -1;
    int port = 0;
    PairMuet() {
        ecoute = essai::ecouter_local(port, false, 4);
    }
    ~PairMuet() { ::close(ecoute); }
};

}  // namespace

TEST(FFmpeg, ClipEnMemoireEncodeEtRelu) {
    const std::string clip = clip_h264();
    ASSERT_GT(clip.size(), 100u);
    EXPECT_EQ(clip.substr(4, 4), "ftyp");  // a complete MP4, header first

    EntreeAV e = ouvrir_memoire(clip);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.appareil(), nullptr);
    EXPECT_FALSE(e.materiel().has_value());
    const Decode d = tout_decoder(e);
    ASSERT_EQ(d.formats.size(), 2u);
    EXPECT_EQ(d.formats[0], "yuv420p");
    EXPECT_EQ(d.largeur, 256);
    EXPECT_EQ(d.hauteur, 144);
    // RGB 0 and 60 in limited-range luma: 16 and about 67.
    EXPECT_NEAR(d.luma_centre[0], 16, 2);
    EXPECT_NEAR(d.luma_centre[1], 67, 3);
}

TEST(FFmpeg, FichierEtAdressesEnErreur) {
    const fs::path dossier = fs::temp_directory_path() / ("ffmpeg-essai-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const fs::path f = dossier / "clip.mp4";
    {
        std::ofstream o(f, std::ios::binary);
        o << clip_h264({0, 60, 120});
    }
    EntreeAV e = ouvrir_entree(f.string(), {}, 5.0);
    EXPECT_EQ(tout_decoder(e).formats.size(), 3u);

    try {
        ouvrir_entree((dossier / "absent.mp4").string(), {}, 5.0);
        FAIL();
    } catch (const ErreurAV& err) {
        EXPECT_STREQ(err.nom_type(), "FileNotFoundError");
        EXPECT_EQ(err.code_errno(), ENOENT);
    }
    fs::remove_all(dossier);

    // A camera that refuses the connection; the password never shows in the error.
    const std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(essai::port_libre()) + "/flux";
    try {
        ouvrir_entree(url, {{"rtsp_transport", "tcp"}}, 5.0);
        FAIL();
    } catch (const ErreurAV& err) {
        EXPECT_STREQ(err.nom_type(), "ConnectionError");
        EXPECT_EQ(err.code_errno(), ECONNREFUSED);
        EXPECT_EQ(std::string(err.what()).find("secret"), std::string::npos) << err.what();
    }
}

TEST(FFmpeg, DelaiBorneUneCameraMuette) {
    PairMuet pair;
    const double t0 = monotone_s();
    try {
        ouvrir_entree("rtsp://127.0.0.1:" + std::to_string(pair.port) + "/flux", {{"rtsp_transport", "tcp"}}, 0.3);
        FAIL();
    } catch (const ErreurAV& err) {
        EXPECT_STREQ(err.nom_type(), "ExitError");
        EXPECT_EQ(err.code_av(), AVERROR_EXIT);
    }
    EXPECT_LT(monotone_s() - t0, 3.0);
}

TEST(FFmpeg, AppareilMaterielAbsent) {
    if (carte_presente()) GTEST_SKIP() << "machine with a graphics device";
    const std::string clip = clip_h264();
    for (const char* genre : {"vaapi", "cuda", "vdpau"}) {
        EXPECT_THROW(ouvrir_memoire(clip, ConfigMateriel{genre, true}), ErreurAV) << genre;
    }
    try {
        ouvrir_memoire(clip, ConfigMateriel{"pas-un-type", true});
        FAIL();
    } catch (const ErreurAV& err) {
        EXPECT_EQ(err.code_errno(), ENOSYS);
    }
}

TEST(FFmpeg, EncodeursAbsentsOuSansCarte) {
    ParametresEncodeur p;
    p.largeur = 256;
    p.hauteur = 144;
    try {
        ouvrir_encodeur_video("h264_inexistant", p);
        FAIL();
    } catch (const ErreurAV& err) {
        EXPECT_STREQ(err.nom_type(), "EncoderNotFoundError");
    }
    ContexteCodec x264 = ouvrir_encodeur_video("libx264", p);
    EXPECT_EQ(x264->width, 256);
    EXPECT_THROW(ouvrir_encodeur_video("libx264", ParametresEncodeur{16, 16, 30, "pas-un-format", {}, false}),
                 ErreurValeur);
    // Without a graphics card every hardware encoder refuses to open.
    if (!carte_presente()) {
        for (const char* nom : {"h264_nvenc", "h264_qsv", "h264_vaapi"}) {
            EXPECT_THROW(ouvrir_encodeur_video(nom, p), ErreurAV) << nom;
        }
    }
}

TEST(FFmpeg, NomsDesGenresErreur) {
    struct Cas {
        int code;
        const char* nom;
        int numero;
    };
    const Cas cas[] = {
        {AVERROR(ECONNREFUSED), "ConnectionError", ECONNREFUSED},
        {AVERROR(ECONNRESET), "ConnectionError", ECONNRESET},
        {AVERROR(EPIPE), "ConnectionError", EPIPE},
        {AVERROR(ETIMEDOUT), "TimeoutError", ETIMEDOUT},
        {AVERROR(ENOENT), "FileNotFoundError", ENOENT},
        {AVERROR(EACCES), "PermissionError", EACCES},
        {AVERROR(ENOSYS), "OSError", ENOSYS},
        {AVERROR_EOF, "EOFError", 0},
        {AVERROR_EXIT, "ExitError", 0},
        {AVERROR_INVALIDDATA, "InvalidDataError", 0},
        {AVERROR_HTTP_UNAUTHORIZED, "HTTPUnauthorizedError", 0},
        {AVERROR_HTTP_OTHER_4XX, "HTTPClientError", 0},
        {AVERROR_HTTP_SERVER_ERROR, "HTTPServerError", 0},
        {AVERROR_UNKNOWN, "UnknownError", 0},
        {AVERROR_BUG, "FFmpegError", 0},
    };
    for (const auto& c : cas) {
        const ErreurAV e(c.code, "quoi");
        EXPECT_STREQ(e.nom_type(), c.nom) << c.code;
        EXPECT_EQ(nom_type(e), c.nom);
        EXPECT_EQ(e.code_errno(), c.numero);
        EXPECT_NE(std::string(e.what()).find(": 'quoi'"), std::string::npos);
    }
    EXPECT_EQ(std::string(ErreurAV(AVERROR(ECONNREFUSED)).what()), "[Errno 111] Connection refused");
    EXPECT_EQ(verifier_av(3), 3);
    EXPECT_THROW(verifier_av(AVERROR_EOF), ErreurAV);
}

TEST(FFmpeg, BibliothequeEtFormats) {
    const auto types = types_materiels();
    EXPECT_NE(std::find(types.begin(), types.end(), "vaapi"), types.end());
    EXPECT_EQ(version_interface().rfind(std::to_string(LIBAVCODEC_VERSION_MAJOR) + ".", 0), 0u);
    EXPECT_EQ(format_en_memoire(nullptr), "");
    ImageAV im = nouvelle_image();
    EXPECT_EQ(format_en_memoire(im.get()), "");  // format not set yet
    im->format = AV_PIX_FMT_NV12;
    EXPECT_EQ(format_en_memoire(im.get()), "nv12");
    EXPECT_EQ(nom_format_pixel(AV_PIX_FMT_P010LE), "p010le");
}

TEST(FFmpeg, ArretDepuisUnAutreFil) {
    PairMuet pair;
    std::atomic<bool> arret{false};
    std::thread fil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        arret.store(true);
    });
    const double t0 = monotone_s();
    try {
        ouvrir_entree_arretable("rtsp://127.0.0.1:" + std::to_string(pair.port) + "/x", {{"rtsp_transport", "tcp"}}, 0.0,
                                std::nullopt, &arret);
        ADD_FAILURE();
    } catch (const ErreurAV& err) {
        EXPECT_STREQ(err.nom_type(), "ExitError");
    }
    fil.join();
    EXPECT_LT(monotone_s() - t0, 3.0);
}
