// Numbering, back-off, hardware watch and the operator's checklist of the RTSP source.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <stdexcept>

#include "video/essai_video.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/rtsp.hpp"

using namespace vistrel::video;

namespace {

// Numbers given to images of presentation times `pts` arriving on time.
std::vector<std::int64_t> numeros(Numeroteur& n, const std::vector<std::optional<double>>& pts) {
    std::vector<std::int64_t> sortie;
    double arrivee = 100.0;
    for (const auto& p : pts) {
        arrivee = p ? 100.0 + *p : arrivee + 0.04;
        sortie.push_back(n.dater(p, arrivee).second);
    }
    return sortie;
}

std::vector<std::optional<double>> cadence(std::initializer_list<int> images, double pas = 0.04) {
    std::vector<std::optional<double>> v;
    for (int i : images) v.emplace_back(i * pas);
    return v;
}

}  // namespace

TEST(Numeroteur, LesImagesPerduesSautentDesNumeros) {
    struct Cas {
        const char* quoi;
        std::vector<std::optional<double>> pts;
        std::vector<std::int64_t> attendus;
    };
    const Cas cas[] = {
        {"one image lost after 5 known steps", cadence({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
        {"two images lost", cadence({0, 1, 2, 3, 4, 5, 6, 9, 10}), {0, 1, 2, 3, 4, 5, 6, 9, 10}},
        {"fewer than 5 known steps: not detected", cadence({0, 1, 2, 3, 5, 6}), {0, 1, 2, 3, 4, 5}},
        {"an image without pts takes the next number and empties the history",
         {0.0, 0.04, 0.08, 0.12, 0.16, 0.20, 0.24, std::nullopt, 0.32, 0.40},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"a pts jump re-bases: the next number", cadence({0, 1, 2, 3, 4, 5, 6, 100, 101}),
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cas) {
        Numeroteur n;
        EXPECT_EQ(numeros(n, c.pts), c.attendus) << c.quoi;
    }
}

TEST(Numeroteur, UnPasTropLongNEntrePasDansLHistorique) {
    Numeroteur n;
    // Five regular steps, then a gap of 3 images, then regular again: the gap never becomes
    // the median, so a later single loss is still seen.
    auto v = numeros(n, cadence({0, 1, 2, 3, 4, 5, 8, 9, 10, 12}));
    EXPECT_EQ(v, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 12}));
}

TEST(Numeroteur, NeRecvulePasDUnFluxAuSuivant) {
    Numeroteur n;
    numeros(n, cadence({0, 1, 2, 3, 4, 5, 6, 7}));
    n.nouveau_flux();  // a reconnection: the stream's pts start again from 0
    const auto v = numeros(n, cadence({0, 1, 2, 4}));
    EXPECT_EQ(v, (std::vector<std::int64_t>{8, 9, 10, 11}));
    EXPECT_EQ(n.dateur().recalages(), 1);
}

TEST(Numeroteur, MedianeHauteEtArrondiPair) {
    // Steps 0.25 ×3 then 0.125 ×3: the median of six is the upper middle (0.25, not 0.125);
    // a step of 0.625 = 2.5 medians counts 2 (ties to even), so one number is skipped.
    Numeroteur n;
    const auto v = numeros(n, {0.0, 0.25, 0.5, 0.75, 0.875, 1.0, 1.125, 1.75});
    EXPECT_EQ(v, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 8}));
}

class NumeroteurClip : public essai_video::Essai {};

TEST_F(NumeroteurClip, ClipAvecImagesRetireesEtDatesCroissantes) {
    // 25 images/s, images 20, 30 and 31 removed with their timestamps kept.
    const std::string chemin = clip(
        "trous.mp4", "testsrc=size=64x48:rate=25",
        {"-frames:v", "57", "-vf", "select='not(eq(n\\,20))*not(eq(n\\,30))*not(eq(n\\,31))'", "-fps_mode",
         "passthrough", "-c:v", "libx264", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p"});
    EntreeAV entree = ouvrir_entree(chemin, {}, 10.0);
    const int flux = entree.flux_video();
    ASSERT_GE(flux, 0);
    ContexteCodec dec = ouvrir_decodeur(entree, flux);
    const double base = av_q2d(entree.get()->streams[flux]->time_base);
    Numeroteur n;
    n.nouveau_flux();
    std::vector<std::int64_t> vus;
    std::vector<double> dates;
    double arrivee = 500.0;
    decoder_tout(entree, flux, dec.get(), [&](const AVFrame* image) {
        arrivee += 0.04;
        const auto [date, numero] = n.dater(static_cast<double>(image->pts) * base, arrivee);
        vus.push_back(numero);
        dates.push_back(date);
    });
    std::vector<std::int64_t> attendus;
    for (int i = 0; i < 60; ++i)
        if (i != 20 && i != 30 && i != 31) attendus.push_back(i);
    auto texte = [](const std::vector<std::int64_t>& v) {
        std::string t;
        for (auto x : v) t += std::to_string(x) + " ";
        return t;
    };
    EXPECT_EQ(texte(vus), texte(attendus));
    for (std::size_t i = 1; i < dates.size(); ++i) EXPECT_GT(dates[i], dates[i - 1]);
}

TEST(Reconnexion, AttentesDUnePanne) {
    std::vector<double> attentes;
    for (int echecs = 0; echecs < 6; ++echecs) attentes.push_back(delai_reconnexion(2.0, echecs, 10.0));
    EXPECT_EQ(attentes, (std::vector<double>{2, 4, 8, 10, 10, 10}));
    EXPECT_DOUBLE_EQ(delai_reconnexion(0.01, 20, 100.0), 0.01 * 256) << "the exponent stops at 8";
}

TEST(VeilleCarte, CarteMuetteRefuseeEtProcesseurIgnore) {
    const DelaisRtsp d;
    std::vector<std::string> refus;
    auto refuser = [&](const std::string& genre, const std::string& raison) { refus.push_back(genre + " " + raison); };

    VeilleCarte v{std::string("vaapi"), 100.0, std::nullopt};
    v.surveiller(false, 111.9, std::nullopt, d, refuser);  // within the 12 s grace
    EXPECT_TRUE(refus.empty());
    try {
        v.surveiller(false, 112.0, std::nullopt, d, refuser);
        FAIL();
    } catch (const vistrel::ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "le décodage par la carte (vaapi) ne rend plus d'images");
    }
    EXPECT_EQ(refus, (std::vector<std::string>{"vaapi ne rend plus d'images"}));

    VeilleCarte w{std::string("vaapi"), 100.0, std::nullopt};
    w.surveiller(true, 101.0, std::string("vaapi"), d, refuser);
    w.surveiller(false, 102.9, std::string("vaapi"), d, refuser);
    EXPECT_THROW(w.surveiller(false, 103.0, std::string("vaapi"), d, refuser), vistrel::ErreurExecution);

    // A silent software fallback, or no hardware asked: the watch is off.
    VeilleCarte x{std::string("vaapi"), 0.0, std::nullopt};
    EXPECT_NO_THROW(x.surveiller(false, 1000.0, std::string("processeur"), d, refuser));
    VeilleCarte y{std::nullopt, 0.0, std::nullopt};
    EXPECT_NO_THROW(y.surveiller(false, 1000.0, std::nullopt, d, refuser));

    EXPECT_EQ(decodage_constate(true, std::string("vaapi")), "vaapi");
    EXPECT_EQ(decodage_constate(false, std::string("vaapi")), "processeur");
    EXPECT_EQ(decodage_constate(true, std::nullopt), "processeur");
}

TEST(MessageConnexion, HoteEtListeSansIdentifiants) {
    struct Cas {
        std::string url, hote;
    };
    const Cas cas[] = {
        {"rtsp://admin:secret@192.168.1.20:554/stream1", "192.168.1.20"},
        {"rtsp://Camera.LOCAL/x", "camera.local"},
        {"rtsp://u:p@[fe80::1]:554/x", "fe80::1"},
        {"/chemin/sans/hote.mp4", "/chemin/sans/hote.mp4"},
        {"rtsp://u:p@/x?password=abc", "rtsp:///x?password=***"},
    };
    for (const auto& c : cas) EXPECT_EQ(_host_of(c.url), c.hote) << c.url;

    const std::string m = message_connexion("rtsp://admin:secret@10.0.0.5:554/live",
                                            "Connection refused: 'rtsp://admin:secret@10.0.0.5:554/live'");
    EXPECT_EQ(m,
              "Impossible d'ouvrir le flux RTSP :\n"
              "    rtsp://10.0.0.5:554/live\n"
              "\n"
              "  A verifier, dans cet ordre :\n"
              "    1. La camera est-elle allumee et sur le reseau ?\n"
              "       ping 10.0.0.5\n"
              "    2. L'URL RTSP est-elle la bonne ? Tester dans VLC :\n"
              "       Media > Ouvrir un flux reseau\n"
              "    3. Un identifiant est-il requis ?\n"
              "       rtsp://utilisateur:motdepasse@ip:554/...\n"
              "\n"
              "  Detail technique : Connection refused: 'rtsp://10.0.0.5:554/live'");
}
