/*
 * Opens a clip with the demuxer of its extension, decodes one video stream and turns its pictures
 * into upright BGR images timed from the start of a cut. Decoded pictures flow from the FFmpeg
 * source to the cut reader, which filters, scales and rotates them. From there they go to the
 * probe, the thumbnail strip, or the threaded reader's bounded queue. In that last case one thread
 * fills the queue and sleeps when it is full, while callers drain it by elapsed time and wake it.
 * Readings over one source share its position, so starting a new one disturbs the one before.
 */
#include "vistrel/videos/clips.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/videos/fichiers.hpp"

namespace vistrel::videos {

namespace fs = std::filesystem;
using video::EntreeAV;

namespace {

// Gives the FFmpeg demuxer name for an extension; null makes ouvrir refuse the clip before FFmpeg
// is called. WebM is a Matroska profile and .m4v an MP4 variant, hence the shared names.
const char* format_de(const fs::path& chemin) {
    const std::string ext = extension_de(chemin);
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") return "mov";
    if (ext == ".mkv" || ext == ".webm") return "matroska";
    if (ext == ".avi") return "avi";
    return nullptr;
}

// Clockwise degrees of a display matrix (FFmpeg gives the counter-clockwise angle).
double rotation_matrice(const std::uint8_t* donnees) {
    const double a = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(donnees));
    // FFmpeg gives NaN for a singular matrix; it becomes 0, which later reads as "no rotation
    // given". An angle of -90 counter-clockwise becomes 90 clockwise.
    return std::isfinite(a) ? -a : 0.0;
}

// Pulls pictures out of one decoder, feeding it packets of one stream on demand. A single AVFrame
// is reused for each picture, so a description is only good until the next call to suivante().
class SourceAV final : public SourceImages {
public:
    SourceAV(EntreeAV& entree, const Infos& i)
        : entree_(entree),
          flux_(i.flux),
          base_temps_(entree.get()->streams[i.flux]->time_base),
          decodeur_(video::ouvrir_decodeur(entree, i.flux,
                                           [](AVCodecContext* c) {
                                               c->thread_count = 1;
                                               // Lets damaged pictures come out flagged rather than
                                               // be dropped in silence, so that Images::suivant can
                                               // refuse them.
                                               c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
                                               // A damaged picture is an error, never concealed.
                                               c->err_recognition |= AV_EF_EXPLODE;
                                           })),
          paquet_(video::nouveau_paquet()),
          image_(video::nouvelle_image()) {}

    bool chercher(double t_s) override {
        // Seconds become ticks of the stream's time base: 2.5 s on a base of 1/1000 gives 2500.
        const double ts = t_s / av_q2d(base_temps_);
        // A start no timestamp of the stream can hold (a hand-edited cut) reads nothing.
        if (!std::isfinite(ts) || ts >= 9.2e18 || ts <= -9.2e18) return false;
        // The cast is defined only for values an int64 can hold, which the bounds above, just
        // under 2^63, ensure. The seek lands at or before the target; Images::suivant drops the
        // pictures in between.
        video::verifier_av(av_seek_frame(entree_.get(), flux_, static_cast<std::int64_t>(ts), AVSEEK_FLAG_BACKWARD),
                           "recherche");
        // The decoder still holds references and pictures of the old position, which would
        // otherwise come out after the seek. The flush also ends drain mode, so a source read to
        // its end can be read again.
        avcodec_flush_buffers(decodeur_.get());
        vidange_ = false;
        return true;
    }

    // Asks the decoder first and reads the file only when it wants more input. This copes with
    // packets that give no picture yet as well as with packets that give several.
    std::optional<ImageDecodee> suivante() override {
        av_frame_unref(image_.get());
        for (;;) {
            const int r = avcodec_receive_frame(decodeur_.get(), image_.get());
            if (r == 0) return decrire();
            if (r == AVERROR_EOF) return std::nullopt;
            if (r != AVERROR(EAGAIN)) video::verifier_av(r, "décodage");
            // While draining, no further packet can satisfy the decoder, so asking for more input
            // counts as the end.
            if (vidange_) return std::nullopt;
            const int l = av_read_frame(entree_.get(), paquet_.get());
            if (l == AVERROR_EOF) {
                // The end of the file: the pictures the decoder still holds come out.
                vidange_ = true;
                // A null packet starts the drain: the decoder then returns its held pictures one
                // by one and finally AVERROR_EOF.
                video::verifier_av(avcodec_send_packet(decodeur_.get(), nullptr), "décodage");
                continue;
            }
            video::verifier_av(l, "lecture");
            if (paquet_->stream_index == flux_) {
                const int s = avcodec_send_packet(decodeur_.get(), paquet_.get());
                // Released before the result is checked, so a failure does not leave the packet
                // holding its data.
                av_packet_unref(paquet_.get());
                video::verifier_av(s, "décodage");
            } else {
                av_packet_unref(paquet_.get());
            }
        }
    }

    // The text tag wins over the stream's display matrix. The matrix angle is written as text so
    // that Images::suivant parses both in the same way.
    std::optional<std::string> rotation_flux() const override {
        const AVStream* s = entree_.get()->streams[flux_];
        if (const AVDictionaryEntry* e = av_dict_get(s->metadata, "rotate", nullptr, 0)) return std::string(e->value);
        if (const std::uint8_t* m = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            return repr_reel(rotation_matrice(m));
        }
        return std::nullopt;
    }

private:
    // Describes the current frame without converting it, so a picture skipped on the way to the
    // cut's start costs no scaling.
    ImageDecodee decrire() {
        ImageDecodee d;
        const AVFrame* f = image_.get();
        // Without a timestamp pts_s stays empty, and Images::suivant refuses the picture.
        if (f->pts != AV_NOPTS_VALUE) d.pts_s = static_cast<double>(f->pts) * av_q2d(base_temps_);
        d.corrompue = (f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0;
        if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX)) {
            d.rotation = rotation_matrice(sd->data);
        }
        d.largeur = f->width;
        d.hauteur = f->height;
        // Reads image_ when called, not when created: it must run before the next suivante() and
        // while this source is alive.
        d.convertir = [this](int l, int h) {
            cv::Mat bgr(h, l, CV_8UC3);
            if (!video::convertir_bgr(image_.get(), echelle_, l, h, bgr.data, static_cast<int>(bgr.step[0])))
                throw ErreurValeur("Image vidéo corrompue ou sans horodatage");
            return bgr;
        };
        return d;
    }

    EntreeAV& entree_;
    int flux_;
    AVRational base_temps_;
    video::ContexteCodec decodeur_;
    video::PaquetAV paquet_;
    video::ImageAV image_;
    video::ContexteEchelle echelle_;
    // Set when the null packet is sent, cleared by a seek.
    bool vidange_ = false;
};

}  // namespace

EntreeAV ouvrir(const fs::path& chemin) {
    const char* format = format_de(chemin);
    if (!format) throw ErreurValeur("Format vidéo non pris en charge");
    return video::ouvrir_entree_format(format, chemin.string(), {{"protocol_whitelist", "file"}, {"threads", "1"}});
}

// Takes its values from the container's fields and decodes nothing; it throws when there is no
// video stream or no usable duration.
Infos infos(const EntreeAV& entree) {
    Infos i;
    i.flux = entree.flux_video();
    if (i.flux < 0) throw ErreurValeur("Ce fichier ne contient pas de vidéo");
    const AVFormatContext* f = entree.get();
    const AVStream* s = f->streams[i.flux];
    const double tb = av_q2d(s->time_base);
    // Timestamps need not begin at 0: a start of 126000 ticks on a base of 1/90000 gives 1.4 s.
    // Images adds this before seeking and subtracts it from each picture's time.
    i.base = (s->start_time != AV_NOPTS_VALUE && s->start_time != 0) ? static_cast<double>(s->start_time) * tb : 0.0;
    if (s->duration != AV_NOPTS_VALUE) {
        i.duree = static_cast<double>(s->duration) * tb;
    } else {
        // The container's own duration is in microseconds. When that is unknown too, the result is
        // 0 and the test below refuses the clip.
        i.duree = (f->duration != AV_NOPTS_VALUE ? static_cast<double>(f->duration) : 0.0) / 1000000.0;
    }
    if (!std::isfinite(i.duree) || !(i.duree > 0.0) || i.duree > DUREE_CLIP_MAX_S)
        throw ErreurValeur("Durée vidéo inconnue ou supérieure à deux heures");
    // Both terms are tested so that an unset rate gives 0 instead of a division by zero.
    i.cadence = (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) ? av_q2d(s->avg_frame_rate) : 0.0;
    return i;
}

// Rounds to whole quarters, then wraps: 270 gives 3, -90 gives -1 and then 3, 450 gives 5 and then
// 1.
int quarts_de_tour(double rotation) {
    return static_cast<int>(modulo(static_cast<std::int64_t>(arrondi_entier(rotation / 90.0)), std::int64_t{4}));
}

// Takes the tighter of the two ratios, capped at 1. In a 1280 × 720 box, 1080 × 1920 has ratios
// 1.185 and 0.375 and becomes 405 × 720, while 320 × 240 is left as it is. The floor of 1 keeps a
// very thin picture from getting an empty side.
cv::Size taille_ajustee(int w, int h, cv::Size boite) {
    const double ratio = std::min({static_cast<double>(boite.width) / w, static_cast<double>(boite.height) / h, 1.0});
    return {std::max<int>(1, static_cast<int>(arrondi_int(w * ratio))),
            std::max<int>(1, static_cast<int>(arrondi_int(h * ratio)))};
}

Images::Images(std::shared_ptr<SourceImages> source, double base, double duree, double debut, double fin,
               cv::Size taille)
    : source_(std::move(source)), base_(base), duree_(duree), debut_(debut), fin_(fin), taille_(taille) {}

// Seeks on the first call, then decodes until a picture falls inside the cut. Once fini_ is set
// the source is left alone, since another reading may be using it by then.
std::optional<Item> Images::suivant() {
    if (fini_) return std::nullopt;
    if (!commence_) {
        commence_ = true;
        // A start of 0 does not seek: a new source is already at its beginning, and a shared one
        // goes on from where it stands. The negated comparison also ends the reading if the
        // duration is NaN.
        if (debut_ > 0.0 && (!(debut_ <= duree_) || !source_->chercher(base_ + debut_))) {
            fini_ = true;
            return std::nullopt;
        }
    }
    for (;;) {
        std::optional<ImageDecodee> im = source_->suivante();
        if (!im) {
            fini_ = true;
            return std::nullopt;
        }
        if (!im->pts_s || im->corrompue) throw ErreurValeur("Image vidéo corrompue ou sans horodatage");
        const double t = *im->pts_s - base_;
        // The seek landed on an earlier key frame, so pictures before the cut are dropped here.
        // The margin absorbs rounding between ticks and seconds.
        if (t + 0.000001 < debut_) continue;
        if (t >= fin_) {
            fini_ = true;
            return std::nullopt;
        }
        // Drops repeated or backward times. precedent_ begins at -1, so a picture at 0 passes.
        if (t <= precedent_) continue;
        precedent_ = t;
        double rotation = im->rotation;
        // The picture's own rotation comes first; 0 means it carries none, and the stream's is
        // then tried.
        if (rotation == 0.0) {
            if (auto r = source_->rotation_flux()) rotation = reel_depuis_texte(*r);
        }
        const int quarts = quarts_de_tour(rotation);
        // Scaling comes before turning, so for an odd quarter the box is turned instead. A 1920 ×
        // 1080 picture with one quarter turn and a 1280 × 720 box is fitted in 720 × 1280, giving
        // 720 × 405, then rotated to 405 × 720.
        const cv::Size boite = (quarts % 2) ? cv::Size(taille_.height, taille_.width) : taille_;
        const cv::Size taille = taille_ajustee(im->largeur, im->hauteur, boite);
        cv::Mat image = im->convertir(taille.width, taille.height);
        if (quarts != 0) {
            cv::Mat tournee;
            cv::rotate(image, tournee,
                       quarts == 1 ? cv::ROTATE_90_CLOCKWISE
                                   : quarts == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            image = tournee;
        }
        // The tolerance above can let a time slightly before the start through, hence the clamp to
        // 0.
        return Item{std::max(0.0, t - debut_), std::move(image)};
    }
}

std::shared_ptr<SourceImages> source_av(EntreeAV& entree, const Infos& i) {
    return std::make_shared<SourceAV>(entree, i);
}

Images images(EntreeAV& entree, const Infos& i, double debut, double fin, cv::Size taille) {
    return Images(source_av(entree, i), i.base, i.duree, debut, fin, taille);
}

std::pair<double, cv::Mat> sonder(const fs::path& chemin, double debut) {
    EntreeAV entree = ouvrir(chemin);
    const Infos i = infos(entree);
    if (!(debut >= 0.0 && debut < i.duree)) throw ErreurValeur("Début de découpe hors de la vidéo");
    // One decoder for both readings: a short clip's end check reads on from the first picture.
    return sonder(source_av(entree, i), i, debut);
}

// Makes two readings one after the other: the first picture from `debut`, then the last half
// second of the clip. The first picture is kept aside, as the second reading moves the source on.
std::pair<double, cv::Mat> sonder(const std::shared_ptr<SourceImages>& source, const Infos& i, double debut) {
    if (!(debut >= 0.0 && debut < i.duree)) throw ErreurValeur("Début de découpe hors de la vidéo");
    std::optional<Item> premiere = Images(source, i.base, i.duree, debut, i.duree, {640, 360}).suivant();
    if (!premiere) throw ErreurValeur("Aucune image lisible au début");
    const double depart_queue = std::max(0.0, i.duree - 0.5);
    // Only the times of the tail matter, so its pictures are made tiny. Those times count from
    // depart_queue: in a 10 s clip, 0.4 stands for 9.9 s.
    Images queue(source, i.base, i.duree, depart_queue, i.duree, {64, 64});
    std::optional<double> derniere;
    while (auto it = queue.suivant()) derniere = it->t;
    const double cadence = i.cadence > 0.0 ? i.cadence : 1.0;
    // At 25 images per second the tolerance is max(0.15, 0.04), so a 10 s clip needs a picture at
    // 9.85 s or later. An unknown rate counts as 1 and allows a whole second, which a picture
    // found in the tail meets.
    if (!derniere || depart_queue + *derniere < i.duree - std::max(0.15, 1.0 / std::max(1.0, cadence)))
        throw ErreurValeur("Fin de vidéo illisible — copie peut-être incomplète");
    return {i.duree, std::move(premiere->image)};
}

cv::Mat bande(const fs::path& chemin, int n, int hauteur) {
    if (n < 1) throw ErreurValeur("bande sans case");
    hauteur = std::max(1, hauteur);
    EntreeAV entree = ouvrir(chemin);
    const Infos i = infos(entree);
    return bande(source_av(entree, i), i, n, hauteur);
}

// Starts a new reading for each cell, each with its own seek. With a height of 72 a cell is 128
// wide; ten cells over 20 s sample at 1 s, 3 s and so on up to 19 s.
cv::Mat bande(const std::shared_ptr<SourceImages>& source, const Infos& i, int n, int hauteur) {
    if (n < 1) throw ErreurValeur("bande sans case");
    hauteur = std::max(1, hauteur);
    const int largeur = std::max(1, static_cast<int>(arrondi_int(hauteur * 16.0 / 9.0)));
    cv::Mat resultat(hauteur, largeur * n, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int k = 0; k < n; ++k) {
        const double t = (k + 0.5) * i.duree / n;
        std::optional<Item> premier;
        try {
            premier = Images(source, i.base, i.duree, t, i.duree, {largeur * 2, hauteur * 2}).suivant();
        } catch (const ErreurValeur&) {
            premier.reset();
        } catch (const video::ErreurAV& e) {
            // A damaged slice blackens its cell only.
            if (e.code_av() != AVERROR_INVALIDDATA) throw;
            premier.reset();
        }
        if (!premier) continue;
        const cv::Mat& image = premier->image;
        // The larger ratio makes the picture cover the cell, and the excess is cropped equally on
        // both sides. A 192 × 144 picture for a 128 × 72 cell gets 0.667, becomes 128 × 96 and
        // loses 12 rows at top and bottom.
        const double ratio =
            std::max(static_cast<double>(largeur) / image.cols, static_cast<double>(hauteur) / image.rows);
        const int l = std::max<int>(1, static_cast<int>(arrondi_int(image.cols * ratio)));
        const int h = std::max<int>(1, static_cast<int>(arrondi_int(image.rows * ratio)));
        cv::Mat reduite;
        cv::resize(image, reduite, cv::Size(l, h), 0, 0, cv::INTER_AREA);
        const int y = (h - hauteur) / 2, x = (l - largeur) / 2;
        reduite(cv::Rect(x, y, largeur, hauteur)).copyTo(resultat(cv::Rect(k * largeur, 0, largeur, hauteur)));
    }
    return resultat;
}

// ---- clip decoder ------------------------------------------------------------------------------

struct LecteurClip::Etat {
    struct Element {
        double t;
        Image image;
    };
    // Written before the thread starts and only read afterwards.
    int max_frames = 2;
    mutable std::mutex m;  // guards everything below but the atomics
    // Wakes the decoding thread when a place is freed or the reading is cancelled.
    std::condition_variable cv;
    // Decoded but not yet shown, in increasing time.
    std::deque<Element> frames;
    // Already taken by frame(), kept so that frame_a() can look back a little.
    std::deque<Element> passees;  // at most 8
    // Set at the normal end and on failure, but not on cancellation.
    bool eof = false;
    std::string error;
    Image last;
    double last_time = 0.0;
    std::atomic<bool> cancel{false};
    // Longest gap seen between two pictures, seeded from the average rate. It sets the tolerances
    // for lateness and for an early end.
    std::atomic<double> intervalle{0.05};
    Evenement fin;  // the decoding thread has ended
};

namespace {

// Holds the container and its reading, the reading dropped first.
struct CoupeOuverte {
    std::unique_ptr<EntreeAV> entree;
    std::optional<Images> images;
};

LecteurClip::Lecture lecture_fichier(const fs::path& chemin, double debut, double fin, cv::Size taille) {
    auto coupe = std::make_shared<CoupeOuverte>();
    coupe->entree = std::make_unique<EntreeAV>(ouvrir(chemin));
    const Infos i = infos(*coupe->entree);
    coupe->images.emplace(source_av(*coupe->entree, i), i.base, i.duree, debut, fin, taille);
    // The closure is the sole owner of the opened cut, so emptying the Lecture closes the file.
    return {[coupe] { return coupe->images->suivant(); }, i.cadence};
}

// Body of the decoding thread. Pictures are decoded and converted without the lock, which is taken
// only to queue them. `fin` is set last, once the reading has been dropped either explicitly or by
// the exception leaving the block, so whoever waits on it finds the file closed.
void decoder_coupe(const std::shared_ptr<LecteurClip::Etat>& e, const fs::path& chemin, double debut, double fin,
                   cv::Size taille, const LecteurClip::Verifier& verifier, const LecteurClip::Ouvreur& ouvreur) {
    try {
        if (verifier) verifier();
        LecteurClip::Lecture lecture = ouvreur(chemin, debut, fin, taille);
        // 25 images per second give 0.04 s; an unknown rate counts as 20, or 0.05 s; the floor of
        // 0.1 limits the result to 10 s.
        e->intervalle.store(1.0 / std::max(0.1, lecture.cadence > 0.0 ? lecture.cadence : 20.0));
        std::optional<double> precedent;
        while (std::optional<Item> it = lecture.suivant()) {
            // Only widens: a long gap of a variable-rate file widens the tolerances.
            if (precedent) e->intervalle.store(std::max(e->intervalle.load(), it->t - *precedent));
            precedent = it->t;
            auto image = std::make_shared<const cv::Mat>(std::move(it->image));
            std::unique_lock l(e->m);
            e->cv.wait(l, [&] { return e->cancel.load() || static_cast<int>(e->frames.size()) < e->max_frames; });
            if (e->cancel.load()) {
                // Closing the file can take time, so the lock is released first and readers are
                // not held up.
                l.unlock();
                lecture = {};
                e->fin.set();
                return;
            }
            e->frames.push_back({it->t, std::move(image)});
        }
        lecture = {};
        std::lock_guard l(e->m);
        // A normal end that comes too soon is an error. For a 10 s cut at 25 images per second the
        // tolerance is 1 s: a last picture at 8.9 s is reported, one at 9.2 s is not. A cut that
        // gave no picture is reported too.
        if (!precedent || (fin - debut) - *precedent > std::max(1.0, 2.0 * e->intervalle.load()))
            e->error = "Lecture interrompue avant la fin prévue du fichier";
        e->eof = true;
    } catch (const std::exception& x) {
        std::lock_guard l(e->m);
        e->error = std::string("Lecture impossible : ") + x.what();
        e->eof = true;
    } catch (...) {
        std::lock_guard l(e->m);
        e->error = "Lecture impossible : erreur inconnue";
        e->eof = true;
    }
    e->fin.set();
}

}  // namespace

// 1280 × 720 would allow 18 pictures and is capped at 12; 1920 × 1080 gives 8; 3840 × 2160 gives
// 2. The 64-bit product avoids overflow, and the floor of 1 avoids dividing by zero for an empty
// size.
int LecteurClip::capacite(cv::Size taille) {
    const std::int64_t octets = std::max<std::int64_t>(1, std::int64_t{taille.width} * taille.height * 3);
    return static_cast<int>(std::max<std::int64_t>(2, std::min<std::int64_t>(12, 50331648 / octets)));
}

LecteurClip::LecteurClip(fs::path chemin, double debut, double fin, Verifier verifier, cv::Size taille,
                         Ouvreur ouvreur)
    : chemin_(std::move(chemin)),
      debut_(debut),
      fin_(fin),
      taille_(taille),
      max_frames_(capacite(taille)),
      e_(std::make_shared<Etat>()) {
    e_->max_frames = max_frames_;
    if (!ouvreur) ouvreur = lecture_fichier;
    // The thread receives copies and the shared state, not `this`, so it may outlive the reader.
    Fil("clip-decode",
        [e = e_, c = chemin_, debut, fin, taille, v = std::move(verifier), o = std::move(ouvreur)] {
            decoder_coupe(e, c, debut, fin, taille, v, o);
        },
        true);
}

LecteurClip::~LecteurClip() { fermer(false); }

// Waits for four pictures, or for a full reserve when it is smaller. The end of the file also
// counts, or a clip of three pictures would never be ready.
bool LecteurClip::pret() const {
    std::lock_guard l(e_->m);
    const auto n = static_cast<int>(e_->frames.size());
    return n > 0 && (n >= std::min(4, e_->max_frames) || e_->eof) && e_->error.empty();
}

// Takes all the pictures that are due and returns the newest. With 0, 0.04 and 0.08 queued,
// frame(0.05) returns the one at 0.04 and leaves 0.08. The first picture is taken whatever its
// time, so there is something to show; until then the result is null.
LecteurClip::Image LecteurClip::frame(double ecoule) {
    std::lock_guard l(e_->m);
    while (!e_->frames.empty() && (!e_->last || e_->frames.front().t <= ecoule)) {
        Etat::Element el = std::move(e_->frames.front());
        e_->frames.pop_front();
        e_->last = el.image;
        e_->last_time = el.t;
        e_->passees.push_back(std::move(el));
        if (e_->passees.size() > 8) e_->passees.pop_front();
        e_->cv.notify_one();
    }
    return e_->last;
}

// Looks without taking anything, through the shown pictures and then the waiting ones, for the
// newest at or before `ecoule`. A time older than all of them gets the last shown picture.
LecteurClip::Image LecteurClip::frame_a(double ecoule) const {
    std::lock_guard l(e_->m);
    Image garde;
    for (const auto* file : {&e_->passees, &e_->frames}) {
        for (const auto& el : *file) {
            if (el.t > ecoule) return garde ? garde : e_->last;
            garde = el.image;
        }
    }
    return garde ? garde : e_->last;
}

// An empty queue alone is not lateness: the last picture must also be older than the tolerance.
// That is 1.5 s at ordinary rates, and 4 s when gaps reach 2 s.
bool LecteurClip::en_retard(double ecoule) const {
    std::lock_guard l(e_->m);
    return !e_->eof && e_->frames.empty() && e_->last &&
           ecoule - e_->last_time > std::max(1.5, 2.0 * e_->intervalle.load());
}

void LecteurClip::fermer(bool attendre) {
    {
        // Setting the flag under the lock keeps it from falling between the thread's test and its
        // sleep, where the wake-up would be lost.
        std::lock_guard l(e_->m);
        e_->cancel.store(true);
    }
    e_->cv.notify_all();
    // The thread notices the cancellation when it next has a picture to queue, so a slow read can
    // outlast the wait. It then goes on running after this failure.
    if (attendre && !e_->fin.wait_for(3.0))
        throw ErreurExecution("Le fichier est encore occupé par le décodeur ; réessayez");
}

std::string LecteurClip::error() const {
    std::lock_guard l(e_->m);
    return e_->error;
}

bool LecteurClip::eof() const {
    std::lock_guard l(e_->m);
    return e_->eof;
}

bool LecteurClip::cancel() const { return e_->cancel.load(); }
double LecteurClip::intervalle() const { return e_->intervalle.load(); }
// Turns false only when the thread has signalled its end, after dropping the reading.
bool LecteurClip::vivant() const { return !e_->fin.is_set(); }

}  // namespace vistrel::videos
