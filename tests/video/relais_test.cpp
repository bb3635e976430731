#include "vistrel/video/relais.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "pairs/journaux_ffmpeg.hpp"
#include "pairs/navigateur.hpp"
#include "pairs/ports.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/mp4.hpp"

using namespace vistrel;
using namespace vistrel::video;

namespace essai_relais {

// ---- generated clips ------------------------------------------------------------------------

constexpr int LARGEUR = 256, HAUTEUR = 144, IMAGES = 32, GOP = 10;

// Images of distinct greys, so that a lost or repeated image shows in the decoded values.
std::vector<ImageRGB> images_grises(int n) {
    std::vector<ImageRGB> images;
    for (int i = 0; i < n; ++i) {
        ImageRGB im;
        im.largeur = LARGEUR;
        im.hauteur = HAUTEUR;
        im.pixels.assign(static_cast<std::size_t>(LARGEUR * HAUTEUR * 3), static_cast<std::uint8_t>(20 + 6 * i));
        im.pts = i;
        images.push_back(std::move(im));
    }
    return images;
}

// A clip with a keyframe every GOP images and no reordering, as a camera sends it.
std::string generer(const std::string& format, const std::string& encodeur, int n = IMAGES) {
    ParametresEncodeur p;
    p.largeur = LARGEUR;
    p.hauteur = HAUTEUR;
    p.images_par_seconde = 25;
    const std::string gop =
        "keyint=" + std::to_string(GOP) + ":min-keyint=" + std::to_string(GOP) + ":scenecut=0:bframes=0";
    p.options = {{"preset", "ultrafast"}};
    if (encodeur == "libx265") {
        p.options["x265-params"] = gop + ":log-level=error";
    } else {
        p.options["x264-params"] = gop;
    }
    return encoder_en_memoire(format, encodeur, p, images_grises(n));
}

// The demuxed video packets of a clip and its stream, as a camera source holds them.
struct Clip {
    EntreeAV entree;
    AVStream* flux = nullptr;
    std::vector<PaquetAV> paquets;

    explicit Clip(std::string octets) : entree(ouvrir_memoire(std::move(octets))) {
        const int index = entree.flux_video();
        if (index < 0) throw std::runtime_error("pas de flux vidéo");
        flux = entree.get()->streams[index];
        for (;;) {
            PaquetAV p = nouveau_paquet();
            if (av_read_frame(entree.get(), p.get()) < 0) break;
            if (p->stream_index == index) paquets.push_back(std::move(p));
        }
    }
    bool cle(std::size_t i) const { return (paquets[i]->flags & AV_PKT_FLAG_KEY) != 0; }
};

// What a subscriber received.
struct Recu {
    std::vector<std::pair<std::string, Octets>> messages;
    Abonne abonne() {
        return [this](const std::string& genre, const Octets& octets) { messages.emplace_back(genre, octets); };
    }
    std::vector<std::string> genres() const {
        std::vector<std::string> g;
        for (const auto& m : messages) g.push_back(m.first);
        return g;
    }
    std::size_t nombre(const std::string& genre) const {
        std::size_t n = 0;
        for (const auto& m : messages) n += m.first == genre;
        return n;
    }
    // init + fragments from message `depuis` on, as a player appends them.
    std::string flux_mp4(std::size_t depuis = 0) const {
        std::string s;
        for (std::size_t i = depuis; i < messages.size(); ++i) s += *messages[i].second;
        return s;
    }
};

// Sequence number of a fragment's mfhd: 1 for the first fragment of each muxer opening.
std::uint32_t sequence(const std::string& fragment) {
    const auto i = fragment.find("mfhd");
    if (i == std::string::npos || i + 12 > fragment.size()) return 0;
    std::uint32_t v = 0;
    for (std::size_t k = i + 8; k < i + 12; ++k) v = (v << 8) | static_cast<std::uint8_t>(fragment[k]);
    return v;
}

std::vector<std::string> types_boites(const std::string& octets) {
    Tampon t;
    t.write(octets);
    std::vector<std::string> types;
    for (const auto& b : t.boites()) types.push_back(b.type);
    if (t.taille() != 0) types.push_back("<reste>");
    return types;
}

// What FFmpeg's own demuxer and decoder find in a relayed stream.
struct Lu {
    int paquets = 0;
    std::vector<bool> cles;
    std::vector<int> luma;
    std::string format;
};

Lu relire(const std::string& mp4) {
    Lu lu;
    EntreeAV e = ouvrir_memoire(mp4);
    lu.format = e.get()->iformat->name;
    const int index = e.flux_video();
    EXPECT_GE(index, 0);
    {
        PaquetAV p = nouveau_paquet();
        while (av_read_frame(e.get(), p.get()) >= 0) {
            if (p->stream_index == index) {
                ++lu.paquets;
                lu.cles.push_back((p->flags & AV_PKT_FLAG_KEY) != 0);
            }
            av_packet_unref(p.get());
        }
    }
    EntreeAV e2 = ouvrir_memoire(mp4);
    ContexteCodec dec = ouvrir_decodeur(e2, index);
    decoder_tout(e2, index, dec.get(), [&](const AVFrame* im) {
        lu.luma.push_back(im->data[0][(im->height / 2) * im->linesize[0] + im->width / 2]);
    });
    return lu;
}

std::vector<int> luma_source(const std::string& clip) {
    EntreeAV e = ouvrir_memoire(clip);
    const int index = e.flux_video();
    ContexteCodec dec = ouvrir_decodeur(e, index);
    std::vector<int> luma;
    decoder_tout(e, index, dec.get(), [&](const AVFrame* im) {
        luma.push_back(im->data[0][(im->height / 2) * im->linesize[0] + im->width / 2]);
    });
    return luma;
}

class RelaisJournal : public ::testing::Test {
protected:
    essai::CaptureJournal capture{{.noms = {"vistrel.video.relais_h264"}}};
};

// One H.264 clip from a transport stream (Annex-B extradata, as RTSP gives it), shared by the
// tests of the relay's rules.
const std::string& clip_ts_h264() {
    static const std::string c = generer("mpegts", "libx264");
    return c;
}

}  // namespace essai_relais

using namespace essai_relais;

// ---- the whole road: packets in, init + fragments out, read back by FFmpeg ----------------

struct CasFlux {
    const char* nom;
    const char* format;
    const char* encodeur;
    const char* prefixe_codecs;
};

class RelaisFlux : public ::testing::TestWithParam<CasFlux> {};

TEST_P(RelaisFlux, ChaqueImageArriveEtSeRelit) {
    const CasFlux cas = GetParam();
    const std::string source = generer(cas.format, cas.encodeur);
    Clip clip(source);
    ASSERT_EQ(clip.paquets.size(), static_cast<std::size_t>(IMAGES));

    RelaisH264 relais;
    Recu recu;
    int cle_source = 0;
    relais.demarrer(clip.flux, &cle_source);
    const Json d = relais.description();
    const std::string codecs = d["codecs"].get<std::string>();
    EXPECT_EQ(codecs.rfind(cas.prefixe_codecs, 0), 0u) << codecs;
    EXPECT_NE(codecs, "avc1.4d0028");  // read from the stream, not the fallback
    EXPECT_NE(codecs, "hev1.1.6.L123.B0");
    EXPECT_EQ(d["width"], LARGEUR);
    EXPECT_EQ(d["height"], HAUTEUR);

    EXPECT_EQ(relais.abonner(recu.abonne()), 1);
    for (const auto& p : clip.paquets) relais.pousser(p.get(), &cle_source);
    relais.arreter(&cle_source);

    // One init, then one fragment per image but the last, which the closed muxer still held.
    ASSERT_EQ(recu.messages.size(), static_cast<std::size_t>(IMAGES));
    EXPECT_EQ(recu.messages[0].first, "init");
    EXPECT_EQ(types_boites(*recu.messages[0].second), (std::vector<std::string>{"ftyp", "moov"}));
    for (std::size_t i = 1; i < recu.messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recu.messages[i].first, "frag");
        const std::string& frag = *recu.messages[i].second;
        EXPECT_EQ(types_boites(frag), (std::vector<std::string>{"moof", "mdat"}));
        // Keyframe fragments where the packets were keyframes: every GOP images.
        EXPECT_EQ(fragment_cle(frag), clip.cle(i - 1));
        EXPECT_EQ(clip.cle(i - 1), (i - 1) % GOP == 0);
    }

    const Lu lu = relire(recu.flux_mp4());
    EXPECT_NE(lu.format.find("mp4"), std::string::npos);
    EXPECT_EQ(lu.paquets, IMAGES - 1);
    for (int i = 0; i < lu.paquets; ++i) EXPECT_EQ(lu.cles[i], i % GOP == 0) << i;
    std::vector<int> attendu = luma_source(source);
    attendu.pop_back();
    EXPECT_EQ(lu.luma, attendu);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelaisFlux,
                         ::testing::Values(CasFlux{"H264AnnexB", "mpegts", "libx264", "avc1."},
                                           CasFlux{"H264AvcC", "matroska", "libx264", "avc1."},
                                           CasFlux{"H265AnnexB", "mpegts", "libx265", "hev1.1.6.L"},
                                           CasFlux{"H265HvcC", "matroska", "libx265", "hev1.1.6.L"}),
                         [](const auto& info) { return std::string(info.param.nom); });

TEST(Relais, ChaineDeCodecAnnexBDeLaCamera) {
    Clip clip(clip_ts_h264());
    const std::string extradata(reinterpret_cast<const char*>(clip.flux->codecpar->extradata),
                                static_cast<std::size_t>(clip.flux->codecpar->extradata_size));
    ASSERT_GE(extradata.size(), 4u);
    EXPECT_NE(extradata[0], 1);  // start codes, not an avcC
    RelaisH264 relais;
    relais.demarrer(clip.flux);
    EXPECT_EQ(relais.description()["codecs"], codecs_mp4(extradata));
    EXPECT_NE(relais.description()["codecs"], "avc1.000001");
}

// ---- subscribers --------------------------------------------------------------------------

TEST(Relais, RienAvantLaPremiereImageCle) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    relais.demarrer(clip.flux);
    relais.abonner(recu.abonne());
    EXPECT_TRUE(relais.regarde());
    EXPECT_TRUE(relais.attend_image_cle());
    for (int i = 3; i <= 10; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_TRUE(recu.messages.empty());  // packet 10 opened the muxer; its fragment closes at 11
    EXPECT_TRUE(relais.attend_image_cle());
    relais.pousser(clip.paquets[11].get());
    EXPECT_EQ(recu.genres(), (std::vector<std::string>{"init", "frag"}));
    EXPECT_EQ(fragment_cle(*recu.messages[1].second), true);
    EXPECT_FALSE(relais.attend_image_cle());
    relais.pousser(clip.paquets[12].get());
    EXPECT_EQ(recu.genres(), (std::vector<std::string>{"init", "frag", "frag"}));
}

TEST(Relais, UnAbonneTardifCommenceSurUneImageCle) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu premier, tardif;
    relais.demarrer(clip.flux);
    relais.abonner(premier.abonne());
    for (int i = 0; i < 5; ++i) relais.pousser(clip.paquets[i].get());
    ASSERT_EQ(premier.nombre("init"), 1u);
    EXPECT_EQ(relais.abonner(tardif.abonne()), 2);
    EXPECT_TRUE(relais.attend_image_cle());
    for (int i = 5; i <= 10; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_TRUE(tardif.messages.empty());
    relais.pousser(clip.paquets[11].get());  // the fragment of keyframe 10 leaves
    EXPECT_FALSE(relais.attend_image_cle());
    ASSERT_EQ(tardif.genres(), (std::vector<std::string>{"init", "frag"}));
    EXPECT_EQ(*tardif.messages[0].second, *premier.messages[0].second);  // the current init
    EXPECT_EQ(tardif.messages[1].second, premier.messages.back().second);  // the very same bytes
    EXPECT_EQ(fragment_cle(*tardif.messages[1].second), true);
    for (int i = 12; i < IMAGES; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(premier.nombre("init"), 1u);  // no extra init, no repeated fragment
    EXPECT_EQ(premier.nombre("frag"), static_cast<std::size_t>(IMAGES - 1));

    const Lu lu = relire(tardif.flux_mp4());
    EXPECT_EQ(lu.paquets, IMAGES - 1 - 10);
    ASSERT_FALSE(lu.cles.empty());
    EXPECT_TRUE(lu.cles[0]);
    std::vector<int> attendu = luma_source(clip_ts_h264());
    EXPECT_EQ(lu.luma, std::vector<int>(attendu.begin() + 10, attendu.end() - 1));
}

TEST(Relais, UneReconnexionEnvoieUnNouvelInit) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    int source1 = 0, source2 = 0;
    relais.demarrer(clip.flux, &source1);
    relais.abonner(recu.abonne());
    for (int i = 0; i < 15; ++i) relais.pousser(clip.paquets[i].get(), &source1);
    relais.arreter(&source1);
    const std::size_t avant = recu.messages.size();
    ASSERT_EQ(recu.nombre("init"), 1u);

    // The new connection starts again at a keyframe; its first fragment follows one new init.
    relais.demarrer(clip.flux, &source2);
    EXPECT_EQ(recu.messages.size(), avant);  // nothing is sent by demarrer
    for (int i = 20; i < IMAGES; ++i) relais.pousser(clip.paquets[i].get(), &source2);
    ASSERT_GT(recu.messages.size(), avant + 1);
    EXPECT_EQ(recu.messages[avant].first, "init");
    EXPECT_EQ(recu.messages[avant + 1].first, "frag");
    EXPECT_EQ(sequence(*recu.messages[avant + 1].second), 1u);
    EXPECT_EQ(recu.nombre("init"), 2u);
    const Lu lu = relire(recu.flux_mp4(avant));
    EXPECT_EQ(lu.paquets, IMAGES - 20 - 1);
    EXPECT_TRUE(lu.cles.at(0));
}

TEST(Relais, LeDernierDesabonnementFermeLeMuxeur) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu a, b;
    relais.demarrer(clip.flux);
    const auto ja = relais.abonner(a.abonne());
    for (int i = 0; i < 4; ++i) relais.pousser(clip.paquets[i].get());
    ASSERT_EQ(a.genres(), (std::vector<std::string>{"init", "frag", "frag", "frag"}));

    // The last subscriber leaves and a newcomer arrives before the next packet: that packet
    // still closes the muxer, and the newcomer starts on a fresh opening at the next keyframe.
    relais.desabonner(ja);
    EXPECT_FALSE(relais.regarde());
    relais.abonner(b.abonne());
    for (int i = 4; i <= 10; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_TRUE(b.messages.empty());
    relais.pousser(clip.paquets[11].get());
    ASSERT_EQ(b.genres(), (std::vector<std::string>{"init", "frag"}));
    EXPECT_EQ(sequence(*b.messages[1].second), 1u);  // a new muxer, not the one that ran on
    EXPECT_EQ(a.messages.size(), 4u);
}

TEST(Relais, SansAbonneRienNEstEmballe) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    relais.demarrer(clip.flux);
    const auto j = relais.abonner(recu.abonne());
    for (int i = 0; i < 5; ++i) relais.pousser(clip.paquets[i].get());
    relais.desabonner(j);
    relais.desabonner(99);  // unknown: no error
    for (int i = 5; i < 15; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(recu.messages.size(), 5u);
    // A later subscriber gets a muxer opened for it: the old one was closed while nobody watched.
    Recu plus_tard;
    relais.abonner(plus_tard.abonne());
    for (int i = 15; i < 22; ++i) relais.pousser(clip.paquets[i].get());
    ASSERT_EQ(plus_tard.genres(), (std::vector<std::string>{"init", "frag"}));
    EXPECT_EQ(sequence(*plus_tard.messages[1].second), 1u);
}

TEST(Relais, UnPaquetSansDtsEstIgnore) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    relais.demarrer(clip.flux);
    relais.abonner(recu.abonne());
    PaquetAV sans_dts(av_packet_clone(clip.paquets[0].get()));
    sans_dts->dts = AV_NOPTS_VALUE;
    relais.pousser(sans_dts.get());
    relais.pousser(clip.paquets[1].get());  // not a keyframe: nothing opens
    EXPECT_TRUE(recu.messages.empty());
    EXPECT_TRUE(relais.attend_image_cle());
}

TEST(Relais, RegleDuProprietaire) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    int a = 0, b = 0;
    relais.abonner(recu.abonne());
    relais.demarrer(clip.flux, &a);
    relais.demarrer(clip.flux, &b);
    // A former owner can neither feed nor stop the relay.
    for (int i = 0; i < 5; ++i) relais.pousser(clip.paquets[i].get(), &a);
    EXPECT_TRUE(recu.messages.empty());
    for (int i = 0; i < 3; ++i) relais.pousser(clip.paquets[i].get(), &b);
    relais.arreter(&a);
    relais.pousser(clip.paquets[3].get(), &b);
    EXPECT_EQ(recu.genres(), (std::vector<std::string>{"init", "frag", "frag", "frag"}));
    // Without an owner given, a call always acts.
    relais.pousser(clip.paquets[4].get());
    EXPECT_EQ(recu.nombre("frag"), 4u);
    relais.arreter(&b);
    // No owner and no stream: a packet from anyone opens nothing.
    for (int i = 10; i < 15; ++i) relais.pousser(clip.paquets[i].get(), &a);
    for (int i = 20; i < 25; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(recu.messages.size(), 5u);
}

TEST(Relais, UnAbonneEnAttenteLeResteApresArreter) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    int s = 0;
    relais.demarrer(clip.flux, &s);
    relais.pousser(clip.paquets[0].get(), &s);
    relais.abonner(recu.abonne());
    relais.arreter(&s);
    for (int i = 0; i < 12; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_TRUE(recu.messages.empty());
    EXPECT_TRUE(relais.attend_image_cle());
    relais.demarrer(clip.flux, &s);
    for (int i = 10; i < 13; ++i) relais.pousser(clip.paquets[i].get(), &s);
    EXPECT_EQ(recu.genres(), (std::vector<std::string>{"init", "frag", "frag"}));
}

TEST_F(RelaisJournal, UnAbonneQuiEchoueEstRetire) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu sain;
    relais.demarrer(clip.flux);
    int appels = 0;
    const auto jeton = relais.abonner([&](const std::string& genre, const Octets&) {
        ++appels;
        if (genre == "frag") throw std::runtime_error("client parti");
    });
    relais.abonner(sain.abonne());
    for (int i = 0; i < 4; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Relais H.264 : abonné 1 retiré (client parti)"});
    EXPECT_EQ(jeton, 1);
    EXPECT_EQ(appels, 2);  // its init, then the fragment that raised
    EXPECT_EQ(sain.genres(), (std::vector<std::string>{"init", "frag", "frag", "frag"}));
    EXPECT_TRUE(relais.regarde());

    // One that raises on its init is not called with the fragment.
    capture.vider();
    int appels_init = 0;
    RelaisH264 seul;
    seul.demarrer(clip.flux);
    seul.abonner([&](const std::string& genre, const Octets&) {
        ++appels_init;
        if (genre == "init") throw std::runtime_error("refus");
    });
    for (int i = 0; i < 3; ++i) seul.pousser(clip.paquets[i].get());
    EXPECT_EQ(appels_init, 1);
    EXPECT_FALSE(seul.regarde());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Relais H.264 : abonné 1 retiré (refus)"});
}

TEST_F(RelaisJournal, SignalerEnvoieFinSansRetirerPersonne) {
    RelaisH264 relais;
    Recu recu;
    relais.abonner([](const std::string&, const Octets&) { throw std::runtime_error("non"); });
    relais.abonner(recu.abonne());
    relais.signaler();
    ASSERT_EQ(recu.genres(), std::vector<std::string>{"fin"});
    ASSERT_TRUE(recu.messages[0].second);
    EXPECT_TRUE(recu.messages[0].second->empty());
    EXPECT_TRUE(capture.vide());
    EXPECT_TRUE(relais.regarde());
    EXPECT_TRUE(relais.attend_image_cle());
    relais.desabonner(2);
    EXPECT_TRUE(relais.regarde());  // the one that raised is still there
}

TEST(Relais, JetonsCroissantsJamaisRedonnes) {
    RelaisH264 relais;
    EXPECT_EQ(relais.abonner([](const std::string&, const Octets&) {}), 1);
    EXPECT_EQ(relais.abonner([](const std::string&, const Octets&) {}), 2);
    relais.desabonner(2);
    relais.desabonner(1);
    EXPECT_FALSE(relais.regarde());
    EXPECT_FALSE(relais.attend_image_cle());
    EXPECT_EQ(relais.abonner([](const std::string&, const Octets&) {}), 3);
}

TEST(Relais, UnAbonnePeutSeDesabonnerDansSonAppel) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    relais.demarrer(clip.flux);
    std::int64_t jeton = 0;
    int frags = 0;
    jeton = relais.abonner([&](const std::string& genre, const Octets&) {
        if (genre == "frag" && ++frags == 2) relais.desabonner(jeton);
    });
    for (int i = 0; i < 8; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(frags, 2);
    EXPECT_FALSE(relais.regarde());
}

TEST(Relais, Description) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = 1920;
    par->height = 1080;
    RelaisH264 sans_marge;
    EXPECT_EQ(sans_marge.description().dump(), "{}");
    sans_marge.demarrer_parametres(par, BaseTemps{1, 90000});
    EXPECT_EQ(sans_marge.description().dump(), R"({"codecs":"avc1.4d0028","width":1920,"height":1080})");
    sans_marge.arreter();
    EXPECT_EQ(sans_marge.description().dump(), R"({"codecs":"avc1.4d0028","width":1920,"height":1080})");

    RelaisH264 avec_marge(0.1);
    par->codec_id = AV_CODEC_ID_HEVC;
    avec_marge.demarrer_parametres(par, BaseTemps{1, 90000});
    EXPECT_EQ(avec_marge.description().dump(),
              R"({"codecs":"hev1.1.6.L123.B0","width":1920,"height":1080,"marge":0.1})");
    avcodec_parameters_free(&par);

    RelaisH264 sans_flux;
    sans_flux.demarrer(nullptr);
    EXPECT_EQ(sans_flux.description().dump(), R"({"codecs":"avc1.4d0028","width":0,"height":0})");
}

TEST_F(RelaisJournal, UneErreurDEmballageRepartSurLaProchaineImageCle) {
    essai::CaptureJournal tout({.racine_debug = true});
    essai::JournauxFfmpeg journaux;
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    Recu recu;
    relais.demarrer(clip.flux);
    relais.abonner(recu.abonne());
    for (int i = 0; i < 4; ++i) relais.pousser(clip.paquets[i].get());
    relais.pousser(clip.paquets[2].get());  // goes back in time: the muxer refuses it
    const auto lignes = capture.messages(journal::Niveau::WARNING);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0],
              "Relais H.264 : emballage refusé (image refusée par le conteneur MP4) — on repart sur la prochaine image-clé");
    // The muxer's own line and the system's number stay out of what the operator reads, in the
    // debug log.
    const auto toutes = tout.lignes();
    EXPECT_TRUE(std::any_of(toutes.begin(), toutes.end(), [](const auto& e) {
        return e.nom == "libav" && e.niveau == journal::Niveau::DEBUG;
    }));
    for (const auto& e : toutes) {
        if (e.niveau < journal::Niveau::INFO) continue;
        EXPECT_EQ(e.message.find("[Errno"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("@ 0x"), std::string::npos) << e.message;
    }
    const std::size_t avant = recu.messages.size();
    for (int i = 4; i <= 10; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(recu.messages.size(), avant);  // closed until keyframe 10 reopens it
    relais.pousser(clip.paquets[11].get());
    ASSERT_EQ(recu.messages.size(), avant + 2);
    EXPECT_EQ(recu.messages[avant].first, "init");
    EXPECT_EQ(recu.messages[avant + 1].first, "frag");
    EXPECT_EQ(sequence(*recu.messages[avant + 1].second), 1u);
}

TEST_F(RelaisJournal, UnMuxeurQuiNeSOuvrePas) {
    // A codec the MP4 muxer does not take: the opening is refused, the packet dropped.
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->width = 16;
    par->height = 16;
    RelaisH264 relais;
    Recu recu;
    relais.demarrer_parametres(par, BaseTemps{1, 25});
    avcodec_parameters_free(&par);
    relais.abonner(recu.abonne());
    PaquetAV p = nouveau_paquet();
    ASSERT_EQ(av_new_packet(p.get(), 16 * 16 * 3 / 2), 0);
    p->pts = p->dts = 0;
    p->flags |= AV_PKT_FLAG_KEY;
    relais.pousser(p.get());
    EXPECT_TRUE(recu.messages.empty());
    const auto lignes = capture.messages(journal::Niveau::WARNING);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].rfind("Relais H.264 : impossible d'ouvrir le muxeur MP4 : ", 0), 0u) << lignes[0];
    EXPECT_EQ(lignes[0].find("[Errno"), std::string::npos) << lignes[0];
}

TEST(Relais, AbonnementsPendantLEmballage) {
    // The web side subscribes and leaves from its own thread while the owner muxes; a consumer
    // drains its queue from a third one. Nothing waits behind the muxer, nothing deadlocks.
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    std::atomic<bool> fini{false};
    std::atomic<int> recus{0};
    auto file = FileAbonne::creer(8);
    std::thread consommateur([&] {
        while (!fini) {
            if (file->attendre(0.01)) ++recus;
        }
    });
    std::thread web([&] {
        std::int64_t jeton = relais.abonner(file->abonne());
        for (int i = 0; i < 300 && !fini; ++i) {
            const auto j = relais.abonner([](const std::string&, const Octets&) {});
            relais.desabonner(j);
            (void)relais.regarde();
            (void)relais.attend_image_cle();
        }
        relais.desabonner(jeton);
    });
    int proprietaire = 0;
    for (int tour = 0; tour < 5; ++tour) {
        relais.demarrer(clip.flux, &proprietaire);
        for (const auto& p : clip.paquets) relais.pousser(p.get(), &proprietaire);
        relais.arreter(&proprietaire);
    }
    web.join();
    fini = true;
    consommateur.join();
    EXPECT_FALSE(relais.regarde());
}

// ---- the hand-off to a consumer in another thread --------------------------------------------

TEST(FileAbonne, RetardRepartALaProchaineImageCle) {
    Clip clip(clip_ts_h264());
    RelaisH264 relais;
    int reveils = 0;
    auto file = FileAbonne::creer(6, 16u << 20, [&] { ++reveils; });
    relais.demarrer(clip.flux);
    relais.abonner(file->abonne());
    for (int i = 0; i < 4; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_EQ(reveils, 1);  // woken once, when the queue stopped being empty
    EXPECT_EQ(file->taille(), 4u);  // init + 3 fragments
    // The consumer does not keep up: the queue overflows and waits for the next keyframe.
    for (int i = 4; i < 10; ++i) relais.pousser(clip.paquets[i].get());
    EXPECT_TRUE(file->en_rattrapage());
    EXPECT_EQ(file->taille(), 0u);
    relais.pousser(clip.paquets[10].get());
    relais.pousser(clip.paquets[11].get());  // keyframe 10's fragment
    EXPECT_FALSE(file->en_rattrapage());
    EXPECT_EQ(file->pertes(), 10);  // fragments 0-4 dropped from the queue, 5-9 refused
    auto tout = file->tout_prendre();
    ASSERT_EQ(tout.size(), 2u);
    EXPECT_EQ(tout[0].genre, "init");
    EXPECT_EQ(tout[1].genre, "frag");
    EXPECT_EQ(fragment_cle(*tout[1].octets), true);
    // Caught up: the following images come one by one again.
    relais.pousser(clip.paquets[12].get());
    auto m = file->attendre(1.0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->genre, "frag");
    EXPECT_FALSE(file->prendre());
    EXPECT_FALSE(file->attendre(0.001));
}

TEST(FileAbonne, BorneEnOctetsEtFinConservee) {
    auto file = FileAbonne::creer(100, 100);
    const auto frag = [](bool cle, std::size_t taille) {
        // A moof whose trun's first-sample flags say key or not, padded to `taille` bytes.
        std::string trun = std::string("\0\0\0\x14trun\0\0\0\x04\0\0\0\x01", 16) +
                           (cle ? std::string("\x02\0\0\0", 4) : std::string("\x01\x01\0\0", 4));
        trun.resize(taille, 'x');
        return std::make_shared<const std::string>(trun);
    };
    const auto init = std::make_shared<const std::string>(10, 'i');
    file->recevoir("init", init);
    file->recevoir("frag", frag(true, 40));
    file->recevoir("fin", {});
    file->recevoir("fin", {});  // one pending is enough
    file->recevoir("frag", frag(false, 40));
    EXPECT_EQ(file->taille(), 4u);
    file->recevoir("frag", frag(false, 40));  // 130 bytes: over the bound
    EXPECT_TRUE(file->en_rattrapage());
    ASSERT_EQ(file->taille(), 1u);
    EXPECT_EQ(file->prendre()->genre, "fin");
    file->recevoir("frag", frag(false, 40));
    EXPECT_EQ(file->taille(), 0u);
    file->recevoir("frag", frag(true, 40));
    auto tout = file->tout_prendre();
    ASSERT_EQ(tout.size(), 2u);
    EXPECT_EQ(tout[0].octets, init);
    EXPECT_EQ(fragment_cle(*tout[1].octets), true);
    EXPECT_EQ(file->pertes(), 4);
}

TEST(FileAbonne, LeRappelNeRetientPasLaFile) {
    RelaisH264 relais;
    Abonne cb;
    std::weak_ptr<FileAbonne> reste;
    {
        auto file = FileAbonne::creer();
        reste = file;
        cb = file->abonne();
    }
    // The callback alone does not keep the queue alive.
    EXPECT_TRUE(reste.expired());
    relais.abonner(cb);
    relais.signaler();  // the queue is gone: nothing happens
    EXPECT_TRUE(reste.expired());
}

// ---- a browser's MediaSource plays the relayed stream ---------------------------------------

namespace essai_relais {

namespace fs = std::filesystem;
using essai::NavigateurSansTete;
using essai::programme;

// A tiny HTTP server on 127.0.0.1: fixed answers by path, and the page's report on /resultat.
class ServeurPage {
public:
    struct Reponse {
        std::string type;
        std::string corps;
    };

    explicit ServeurPage(std::map<std::string, Reponse> routes) : routes_(std::move(routes)) {
        ecoute_ = essai::ecouter_local(port_);
        if (ecoute_ < 0) throw std::runtime_error("écoute impossible");
        fil_ = std::thread([this] { boucle(); });
    }
    ~ServeurPage() {
        arret_ = true;
        fil_.join();
        for (auto& t : clients_) t.join();
        ::close(ecoute_);
    }
    int port() const { return port_; }

    std::optional<std::string> attendre_resultat(double delai_s) {
        std::unique_lock l(m_);
        cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return resultat_.has_value(); });
        return resultat_;
    }

private:
    void boucle() {
        while (!arret_) {
            pollfd p{ecoute_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            clients_.emplace_back([this, c] { servir(c); });
        }
    }

    void servir(int c) {
        std::string requete;
        char tampon[4096];
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (requete.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < limite && !arret_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(c, tampon, sizeof tampon, 0);
            if (n <= 0) break;
            requete.append(tampon, static_cast<std::size_t>(n));
        }
        std::string chemin;
        if (requete.rfind("GET ", 0) == 0) chemin = requete.substr(4, requete.find(' ', 4) - 4);
        std::string statut = "200 OK", type = "text/plain", corps;
        if (chemin.rfind("/resultat?", 0) == 0) {
            std::lock_guard l(m_);
            resultat_ = chemin.substr(10);
            cv_.notify_all();
        } else if (auto r = routes_.find(chemin); r != routes_.end()) {
            type = r->second.type;
            corps = r->second.corps;
        } else {
            statut = "404 Not Found";
        }
        const std::string tete = "HTTP/1.1 " + statut + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(corps.size()) +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        const std::string tout = tete + corps;
        std::size_t envoye = 0;
        while (envoye < tout.size()) {
            const ssize_t n = ::send(c, tout.data() + envoye, tout.size() - envoye, MSG_NOSIGNAL);
            if (n <= 0) break;
            envoye += static_cast<std::size_t>(n);
        }
        ::close(c);
    }

    const std::map<std::string, Reponse> routes_;
    int ecoute_ = -1;
    int port_ = 0;
    std::atomic<bool> arret_{false};
    std::thread fil_;
    std::vector<std::thread> clients_;  // only the accepting thread adds; joined after it
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::string> resultat_;
};

const char* const PAGE = R"(<!doctype html>
<html><body><video id="v" muted playsinline></video>
<script>
const type = 'video/mp4; codecs="@CODECS@"';
function rapport(q) { fetch('/resultat?' + q).catch(() => {}); }
function echec(texte) { rapport('erreur=' + encodeURIComponent(texte)); }
(async () => {
  try {
    if (!window.MediaSource) return echec('pas de MediaSource');
    if (!MediaSource.isTypeSupported(type)) return echec('type refusé : ' + type);
    const v = document.getElementById('v');
    const ms = new MediaSource();
    v.src = URL.createObjectURL(ms);
    await new Promise(r => ms.addEventListener('sourceopen', r, {once: true}));
    const sb = ms.addSourceBuffer(type);
    let erreur = null;
    sb.addEventListener('error', () => { erreur = 'erreur du SourceBuffer'; });
    const n = parseInt(await (await fetch('/n')).text());
    for (let i = 0; i < n; i++) {
      const morceau = await (await fetch('/s/' + i)).arrayBuffer();
      sb.appendBuffer(morceau);
      await new Promise(r => sb.addEventListener('updateend', r, {once: true}));
      if (erreur || v.error) return echec((erreur || 'erreur vidéo ' + v.error.code) + ' au morceau ' + i);
    }
    if (!sb.buffered.length) return echec('rien en mémoire');
    const debut = sb.buffered.start(0), fin = sb.buffered.end(0);
    ms.endOfStream();
    v.currentTime = debut;
    await v.play();
    await new Promise(r => setTimeout(r, 1500));
    if (erreur || v.error) return echec(erreur || 'erreur vidéo ' + v.error.code);
    rapport('debut=' + debut + '&fin=' + fin + '&t=' + v.currentTime + '&plages=' + sb.buffered.length);
  } catch (e) {
    echec(String(e));
  }
})();
</script></body></html>
)";

double valeur_requete(const std::string& q, const std::string& cle) {
    std::size_t debut = 0;
    while (debut < q.size()) {
        const std::size_t fin = std::min(q.find('&', debut), q.size());
        const std::string paire = q.substr(debut, fin - debut);
        if (paire.rfind(cle + "=", 0) == 0) return std::strtod(paire.c_str() + cle.size() + 1, nullptr);
        debut = fin + 1;
    }
    return -1.0;
}

// The served fragments, end to end, read back by FFmpeg as a player would: one stream of the
// announced codec, every picture decoded, at a steady 1/25 s with no hole.
void verifier_avec_ffmpeg(const Recu& recu, AVCodecID codec, std::size_t images) {
    std::string tout;
    for (const auto& [genre, octets] : recu.messages) tout += *octets;
    EntreeAV entree = ouvrir_memoire(std::move(tout));
    const int index = entree.flux_video();
    ASSERT_GE(index, 0);
    const AVStream* flux = entree.get()->streams[index];
    EXPECT_EQ(flux->codecpar->codec_id, codec);
    ContexteCodec decodeur = ouvrir_decodeur(entree, index);
    std::vector<double> temps;
    decoder_tout(entree, index, decodeur.get(), [&](const AVFrame* image) {
        temps.push_back(static_cast<double>(image->best_effort_timestamp) * av_q2d(flux->time_base));
    });
    ASSERT_EQ(temps.size(), images);
    for (std::size_t i = 1; i < temps.size(); ++i) EXPECT_NEAR(temps[i] - temps[i - 1], 0.04, 1e-3) << i;
}

}  // namespace essai_relais

class RelaisNavigateur : public ::testing::TestWithParam<const char*> {};

TEST_P(RelaisNavigateur, MediaSourceLitLeFlux) {
    const std::string encodeur = GetParam();
    const auto chromium = programme("chromium");
    if (!chromium) GTEST_SKIP() << "chromium n'est pas installé (paquet Debian chromium)";

    // Three seconds at 25 images per second, a keyframe every GOP images.
    const std::string source = generer("mpegts", encodeur, 75);
    Clip clip(source);
    RelaisH264 relais;
    Recu recu;
    relais.demarrer(clip.flux);
    relais.abonner(recu.abonne());
    for (const auto& p : clip.paquets) relais.pousser(p.get());
    ASSERT_EQ(recu.messages.size(), 75u);
    const std::string codecs = relais.description()["codecs"].get<std::string>();
    // What the browser is given must play in any player, whether this browser reads it or not.
    // One picture per fragment (the last packet's waits for the next).
    verifier_avec_ffmpeg(recu, encodeur == "libx265" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, recu.nombre("frag"));

    std::map<std::string, ServeurPage::Reponse> routes;
    std::string page = PAGE;
    page.replace(page.find("@CODECS@"), 8, codecs);
    routes["/"] = {"text/html; charset=utf-8", page};
    routes["/n"] = {"text/plain", std::to_string(recu.messages.size())};
    for (std::size_t i = 0; i < recu.messages.size(); ++i) {
        routes["/s/" + std::to_string(i)] = {"application/octet-stream", *recu.messages[i].second};
    }
    ServeurPage serveur(std::move(routes));
    std::optional<std::string> resultat;
    std::string journal;
    {
        NavigateurSansTete navigateur(*chromium, "http://127.0.0.1:" + std::to_string(serveur.port()) + "/");
        resultat = serveur.attendre_resultat(60.0);
        if (!resultat) journal = navigateur.journal();
    }
    ASSERT_TRUE(resultat) << "pas de réponse de la page\n" << journal;
    // Software H.265 is not in every browser build: then FFmpeg's reading above stands alone.
    const bool refuse = resultat->find("erreur=") == 0 && resultat->find("type%20refus") != std::string::npos;
    if (encodeur == "libx265" && refuse) return;
    EXPECT_EQ(resultat->find("erreur="), std::string::npos) << *resultat << " (" << codecs << ")";
    const double debut = valeur_requete(*resultat, "debut"), t = valeur_requete(*resultat, "t");
    EXPECT_EQ(valeur_requete(*resultat, "plages"), 1.0) << *resultat;  // no hole between fragments
    EXPECT_GT(valeur_requete(*resultat, "fin") - debut, 2.5) << *resultat;
    EXPECT_GT(t - debut, 0.5) << "la lecture n'avance pas : " << *resultat;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelaisNavigateur, ::testing::Values("libx264", "libx265"),
                         [](const auto& info) { return std::string(info.param) == "libx264" ? "H264" : "H265"; });
