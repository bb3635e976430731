/*
 * Random pictures go through a real encoder and come out as in-memory packets, which can be copied
 * with other times or flags and, once a test has sent them somewhere, read back with ffprobe as
 * parsed lines. The encoder and its frames live just for the duration of bruit_h264, so what it
 * returns owns its bytes and its codec parameters.
 */
#pragma once
// What the live-output tests share: a temporary folder, H.264 packets of noise pictures made by
// the real encoder (large on purpose: a frozen peer's socket fills quickly), and FFmpeg's probe
// of a file or stream as packet lines.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pairs/dossier_temporaire.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/destination.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace essai {

struct LibereParametresEssai {
    void operator()(AVCodecParameters* p) const noexcept { avcodec_parameters_free(&p); }
};

struct FluxEssai {
    std::unique_ptr<AVCodecParameters, LibereParametresEssai> parametres;
    std::vector<vistrel::output::PaquetPtr> paquets;  // one per picture, pts 0, 1, 2 … at 1/30
};

// `n` noise pictures, each a key frame, encoded by libx264 with in-extradata headers.
inline FluxEssai bruit_h264(int largeur, int hauteur, int n) {
    using namespace vistrel;
    video::ParametresEncodeur p;
    p.largeur = largeur;
    p.hauteur = hauteur;
    p.images_par_seconde = 30;
    p.entete_global = true;
    // With g at 1 no picture depends on another, and with bf at 0 packets come out in picture
    // order.
    p.options = {{"preset", "ultrafast"}, {"qp", "8"}, {"g", "1"}, {"bf", "0"}};
    video::ContexteCodec enc = video::ouvrir_encodeur_video("libx264", p);
    FluxEssai f;
    f.parametres.reset(avcodec_parameters_alloc());
    // Copied once the encoder is open, because the headers it puts in the extradata do not exist
    // before that.
    avcodec_parameters_from_context(f.parametres.get(), enc.get());
    // The fixed seed gives the same pictures on each run.
    std::mt19937 alea(7);
    video::PaquetAV pkt = video::nouveau_paquet();
    auto recevoir = [&] {
        while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
            auto q = std::make_shared<output::Paquet>();
            // The bytes are copied because pkt is unreferenced and reused for the next packet.
            q->data.assign(pkt->data, pkt->data + pkt->size);
            q->pts = pkt->pts;
            q->dts = pkt->dts;
            q->time_base_num = 1;
            q->time_base_den = 30;
            q->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            q->video = true;
            f.paquets.push_back(q);
            av_packet_unref(pkt.get());
        }
    };
    for (int i = 0; i < n; ++i) {
        // A new frame per picture: the encoder may still hold a reference to the previous buffer.
        video::ImageAV im = video::nouvelle_image();
        im->format = AV_PIX_FMT_YUV420P;
        im->width = largeur;
        im->height = hauteur;
        av_frame_get_buffer(im.get(), 0);
        for (int plan = 0; plan < 3; ++plan) {
            // Chroma planes are halved both ways in 4:2:0: a 64x48 picture has 32x24 chroma.
            const int h = plan ? hauteur / 2 : hauteur;
            const int w = plan ? largeur / 2 : largeur;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) im->data[plan][y * im->linesize[plan] + x] = static_cast<uint8_t>(alea());
        }
        im->pts = i;
        avcodec_send_frame(enc.get(), im.get());
        recevoir();
    }
    // A null frame starts the flush, and the second drain collects the packets the encoder was
    // still holding.
    avcodec_send_frame(enc.get(), nullptr);
    recevoir();
    return f;
}

// The same packet record at another time, key flag and kind.
inline vistrel::output::PaquetPtr variante(const vistrel::output::PaquetPtr& p, std::int64_t pts, bool key,
                                           bool video = true) {
    auto q = std::make_shared<vistrel::output::Paquet>(*p);
    q->pts = q->dts = pts;
    q->key = key;
    q->video = video;
    return q;
}

// One line per packet: "codec_type,pts_time,flags" (flags "K_" for a key frame).
struct LignePaquet {
    std::string type;
    double t = 0.0;
    bool key = false;
    // In ticks of the stream's time base, not in seconds; 0 when ffprobe gives N/A.
    std::int64_t duree = 0;
};

inline std::vector<LignePaquet> sonder_paquets(const std::vector<std::string>& avant, const std::string& cible,
                                               double delai_s = 60.0) {
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), avant.begin(), avant.end());
    for (const char* a : {"-show_entries", "packet=codec_type,pts_time,flags,duration", "-of", "csv=p=0"})
        args.push_back(a);
    args.push_back(cible);
    const auto r = vistrel::executer_commande(args, delai_s);
    std::vector<LignePaquet> lignes;
    std::istringstream in(r.sortie);
    std::string l;
    while (std::getline(in, l)) {
        std::vector<std::string> c;
        std::stringstream s(l);
        std::string x;
        while (std::getline(s, x, ',')) c.push_back(x);
        // ffprobe prints fields in its own order, not the requested one, so duration comes before
        // flags: "video,0.033000,33,K__" gives t 0.033, duree 33 and key true. Packets without a
        // time are left out.
        if (c.size() < 4 || c[1] == "N/A") continue;
        LignePaquet p;
        p.type = c[0];
        p.t = std::strtod(c[1].c_str(), nullptr);
        p.duree = c[2] == "N/A" ? 0 : std::strtoll(c[2].c_str(), nullptr, 10);
        p.key = c[3].find('K') != std::string::npos;
        lignes.push_back(p);
    }
    return lignes;
}

}  // namespace essai
