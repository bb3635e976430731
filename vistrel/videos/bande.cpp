#include "vistrel/videos/bande.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace vistrel::videos {

namespace {

using video::ContexteCodec;
using video::EntreeAV;

// Packets read at most to reach one slice's picture: a damaged file cannot hold the strip.
constexpr int PAQUETS_PAR_TRANCHE = 600;

double duree_s(const EntreeAV& entree, int flux) {
    const AVFormatContext* f = entree.get();
    if (f->duration != AV_NOPTS_VALUE && f->duration > 0) return static_cast<double>(f->duration) / AV_TIME_BASE;
    const AVStream* s = f->streams[flux];
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return static_cast<double>(s->duration) * av_q2d(s->time_base);
    return 0.0;
}

// The BGR picture of `image` (in main memory), or empty.
cv::Mat en_bgr(const AVFrame* image, video::ContexteEchelle& echelle) {
    video::ImageAV memoire = video::vers_memoire(image);
    const int l = memoire->width, h = memoire->height;
    if (l <= 0 || h <= 0) return {};
    echelle.reset(sws_getCachedContext(echelle.release(), l, h, static_cast<AVPixelFormat>(memoire->format), l, h,
                                       AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!echelle) return {};
    cv::Mat bgr(h, l, CV_8UC3);
    uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
    int pas[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
    if (sws_scale(echelle.get(), memoire->data, memoire->linesize, 0, h, dst, pas) <= 0) return {};
    return bgr;
}

// The first picture at or after `t_s` (the last one before the end when none is), or empty.
cv::Mat image_a(EntreeAV& entree, int flux, AVCodecContext* dec, double t_s, video::ContexteEchelle& echelle) {
    AVFormatContext* f = entree.get();
    const AVStream* s = f->streams[flux];
    const auto cible = static_cast<std::int64_t>(t_s / av_q2d(s->time_base)) +
                       (s->start_time != AV_NOPTS_VALUE ? s->start_time : 0);
    if (av_seek_frame(f, flux, cible, AVSEEK_FLAG_BACKWARD) < 0) return {};
    avcodec_flush_buffers(dec);
    video::PaquetAV paquet = video::nouveau_paquet();
    video::ImageAV image = video::nouvelle_image();
    // The latest picture before the target: the slice's picture when the target is past the end.
    video::ImageAV derniere = video::nouvelle_image();
    bool fin = false;
    for (int lus = 0; lus < PAQUETS_PAR_TRANCHE && !fin; ++lus) {
        const int r = av_read_frame(f, paquet.get());
        if (r < 0) {
            fin = true;
            avcodec_send_packet(dec, nullptr);
        } else {
            const bool le_flux = paquet->stream_index == flux;
            if (le_flux) avcodec_send_packet(dec, paquet.get());
            av_packet_unref(paquet.get());
            if (!le_flux) continue;
        }
        while (avcodec_receive_frame(dec, image.get()) == 0) {
            const std::int64_t pts = image->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts >= cible) {
                cv::Mat bgr = en_bgr(image.get(), echelle);
                av_frame_unref(image.get());
                if (!bgr.empty()) return bgr;
                continue;
            }
            av_frame_unref(derniere.get());
            av_frame_move_ref(derniere.get(), image.get());
        }
    }
    if (derniere->width > 0) return en_bgr(derniere.get(), echelle);
    return {};
}

// `image` scaled to cover `cellule` and cropped about its centre.
void couvrir(const cv::Mat& image, cv::Mat cellule) {
    const double echelle = std::max(static_cast<double>(cellule.cols) / image.cols,
                                    static_cast<double>(cellule.rows) / image.rows);
    const int l = std::max(cellule.cols, static_cast<int>(std::ceil(image.cols * echelle)));
    const int h = std::max(cellule.rows, static_cast<int>(std::ceil(image.rows * echelle)));
    cv::Mat reduite;
    cv::resize(image, reduite, cv::Size(l, h), 0, 0, cv::INTER_AREA);
    const int x = (l - cellule.cols) / 2, y = (h - cellule.rows) / 2;
    reduite(cv::Rect(x, y, cellule.cols, cellule.rows)).copyTo(cellule);
}

}  // namespace

bool extension_video(const std::filesystem::path& chemin) {
    std::string ext = chemin.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* e : {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"}) {
        if (ext == e) return true;
    }
    return false;
}

cv::Mat bande(const std::filesystem::path& chemin, int n, int hauteur) {
    if (!extension_video(chemin)) throw ErreurValeur("Format vidéo non pris en charge");
    n = std::max(1, n);
    hauteur = std::max(1, hauteur);
    const int largeur_cellule = std::max(1, static_cast<int>(std::lround(hauteur * 16.0 / 9.0)));
    EntreeAV entree = video::ouvrir_entree(chemin.string(), {}, 0.0);
    const int flux = entree.flux_video();
    if (flux < 0) throw ErreurValeur("Ce fichier ne contient pas de vidéo");
    const double duree = duree_s(entree, flux);
    if (!(duree > 0.0) || duree > DUREE_CLIP_MAX_S) throw ErreurValeur("Durée vidéo inconnue ou supérieure à deux heures");
    ContexteCodec dec = video::ouvrir_decodeur(entree, flux, [](AVCodecContext* c) { c->thread_count = 1; });
    cv::Mat resultat(hauteur, largeur_cellule * n, CV_8UC3, cv::Scalar(0, 0, 0));
    video::ContexteEchelle echelle;
    for (int i = 0; i < n; ++i) {
        cv::Mat image;
        try {
            image = image_a(entree, flux, dec.get(), duree * (i + 0.5) / n, echelle);
        } catch (const ErreurValeur&) {
            image.release();
        }
        if (image.empty()) continue;
        couvrir(image, resultat(cv::Rect(i * largeur_cellule, 0, largeur_cellule, hauteur)));
    }
    return resultat;
}

}  // namespace vistrel::videos
