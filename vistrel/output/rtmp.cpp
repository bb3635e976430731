/*
 * Encodes one picture flow, with optional sound, into H.264 and AAC once, and hands the same
 * packets to several destinations, network servers or MP4 recordings. Free functions build and
 * mask the addresses and read the bit rate. RtmpStreamer is a thin shell over a shared Etat: start
 * opens the encoder, then the destinations, then the thread that runs pump. That thread takes the
 * picture due for each time slot, encodes it with the matching sound and dispatches the packets.
 * Whichever way it ends, finish drains the encoders and closes the destinations once. Callers
 * reach the running state through atomics, shared pointers and three mutexes.
 */
#include "vistrel/output/rtmp.hpp"
#include "vistrel/commun/partage.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "vistrel/acceleration.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/video/recueil_av.hpp"
#include "vistrel/regularite.hpp"
#include "vistrel/store.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace fs = std::filesystem;

namespace vistrel::output {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.output.rtmp"); }

// Recording paths already given by this process: two "file" entries of one folder, or two
// recordings of one second, never share a file.
std::mutex noms_m;
// Callers hold noms_m. The set is allocated once and not freed, so it stays usable while other
// static objects are destroyed at exit.
std::set<std::string>& noms_donnes() {
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

// Builds a path from the local time to the second, then tries "-2", "-3" and so on until the name
// is neither on disk nor already given. The file itself is not created here, which is why the
// given names must be remembered: a second call in the same second would otherwise find the disk
// still free.
std::string nom_enregistrement(const fs::path& dossier) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char base[64];
    std::strftime(base, sizeof base, "tessarine-%Y%m%d-%H%M%S", &local);
    // Held over both the check and the insertion, so two threads cannot choose the same name.
    std::lock_guard l(noms_m);
    for (int n = 1;; ++n) {
        const std::string nom = std::string(base) + (n == 1 ? "" : "-" + std::to_string(n)) + ".mp4";
        const std::string chemin = (dossier / nom).string();
        std::error_code ec;
        if (fs::exists(chemin, ec) || noms_donnes().count(chemin)) continue;
        noms_donnes().insert(chemin);
        return chemin;
    }
}

// Expands "~" and "~/..." only: with HOME at /home/op, "~/rec" becomes /home/op/rec. "~other/rec"
// comes back unchanged, as does any text when HOME is not set.
std::string dossier_depuis(const std::string& texte) {
    if (!texte.empty() && texte[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home && (texte.size() == 1 || texte[1] == '/')) return std::string(home) + texte.substr(1);
    }
    return texte;
}

struct LibereFifo {
    void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
// avcodec_parameters_free takes the address of the pointer and nulls it; here that is the
// parameter's own copy.
struct LibereParametres {
    void operator()(AVCodecParameters* p) const noexcept { avcodec_parameters_free(&p); }
};

std::string options_texte(std::int64_t n) { return std::to_string(n); }

// While it lives, the calling thread carries `nom` as its system name only: the threads a
// library starts meanwhile inherit that name, not the caller's.
class NomDesFilsCrees {
public:
    // On Linux a thread name holds at most 15 characters plus the terminator, and a longer one is
    // refused, leaving the old name in place. Keep `nom` within that limit.
    explicit NomDesFilsCrees(const char* nom) {
        pthread_getname_np(pthread_self(), ancien_, sizeof ancien_);
        pthread_setname_np(pthread_self(), nom);
    }
    ~NomDesFilsCrees() { pthread_setname_np(pthread_self(), ancien_); }
    NomDesFilsCrees(const NomDesFilsCrees&) = delete;
    NomDesFilsCrees& operator=(const NomDesFilsCrees&) = delete;

private:
    char ancien_[16] = {0};
};

}  // namespace

// Server addresses without a final slash, since build_url adds "/" and the key. The order of the
// entries is also the order of the choices listed in its error message.
const std::vector<std::pair<std::string, std::string>>& PRESETS() {
    static const std::vector<std::pair<std::string, std::string>> p = {
        {"youtube", "rtmp://a.rtmp.youtube.com/live2"},
        {"facebook", "rtmps://live-api-s.facebook.com:443/rtmp"},
        {"twitch", "rtmp://live.twitch.tv/app"},
        {"instagram", "rtmps://edgetee-upload-mia3-1.xx.fbcdn.net:443/rtmp"},
    };
    return p;
}

// An unknown target is its own label, so the caller always has something to show.
std::string libelle_destination(const std::string& target) {
    static const std::vector<std::pair<std::string, std::string>> libelles = {
        {"youtube", "YouTube"},   {"facebook", "Facebook"}, {"twitch", "Twitch"}, {"instagram", "Instagram"},
        {"custom", "Serveur RTMP (adresse)"}, {"file", "Enregistrement MP4"},
    };
    for (const auto& [t, libelle] : libelles)
        if (t == target) return libelle;
    return target;
}

// The "custom" and "file" targets have no entry here: a lookup must allow for finding nothing.
const std::vector<std::pair<std::string, std::int64_t>>& MAX_BITRATE() {
    static const std::vector<std::pair<std::string, std::int64_t>> m = {
        {"youtube", 9000}, {"facebook", 6000}, {"instagram", 6000}, {"twitch", 6000}};
    return m;
}

// Drops every final slash, so that joining with "/" and the key leaves one separator: "host/app//"
// becomes "host/app".
std::string adresse_serveur(const std::string& custom_url) {
    std::string base = custom_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string adresse_montree(const std::string& target, const std::string& url) {
    if (target == "file") return url;
    std::string r = store::url_sans_identifiants(url);
    if (target != "custom") return r;
    // Whatever follows the application's name may be a key, in any form: masked by position.
    const auto masque = [](std::string_view morceau) { return morceau.empty() ? std::string() : std::string("***"); };
    const std::size_t schema = r.find("://");
    // The search for the first delimiter starts after "://", otherwise the slashes of the scheme
    // would pass for the start of the path.
    const std::size_t hote = schema == std::string::npos ? 0 : schema + 3;
    std::size_t i = std::min(r.find_first_of("/?#", hote), r.size());
    std::string montree = r.substr(0, i);
    if (i < r.size() && r[i] == '/') {
        const std::size_t fin = std::min(r.find_first_of("?#", i), r.size());
        bool application = false;
        // `debut` stands on a slash and `barre` on the next one or on the end of the path. Each
        // turn copies the slash itself, so the number of segments stays visible.
        for (std::size_t debut = i; debut < fin;) {
            const std::size_t barre = std::min(r.find('/', debut + 1), fin);
            const std::string_view segment(r.data() + debut + 1, barre - debut - 1);
            montree += '/';
            montree += application ? masque(segment) : std::string(segment);
            // Only a non-empty segment counts as the application's name: in "//app/k1" the empty
            // first segment is copied, "app" is kept and "k1" is masked.
            application = application || !segment.empty();
            debut = barre;
        }
        i = fin;
    }
    if (i < r.size() && r[i] == '?') {
        const std::size_t fin = std::min(r.find('#', i), r.size());
        for (std::size_t debut = i; debut < fin;) {
            const std::size_t et = std::min(r.find('&', debut + 1), fin);
            const std::string_view membre(r.data() + debut + 1, et - debut - 1);
            // Copies the separator that was there, "?" on the first turn and "&" on the next ones.
            montree += r[debut];
            const std::size_t egal = membre.find('=');
            // A member without "=" may itself be the key, so it is masked whole; otherwise the
            // name and its "=" stay and the value is hidden.
            if (egal == std::string_view::npos) montree += masque(membre);
            else montree += std::string(membre.substr(0, egal + 1)) + masque(membre.substr(egal + 1));
            debut = et;
        }
        i = fin;
    }
    if (i < r.size()) montree += "#" + masque(std::string_view(r).substr(i + 1));
    return montree;
}

// Returns what a destination opens: a fresh file path for "file", otherwise the server's address,
// a slash and the key. For "file", `custom_url` is the folder and the key is ignored. For a
// preset, `custom_url` is ignored. An empty folder, custom address or key throws ErreurValeur.
std::string build_url(const std::string& target, const std::string& key, const std::string& custom_url) {
    if (target == "file") {
        if (custom_url.empty()) throw ErreurValeur("choisis un dossier d'enregistrement");
        const fs::path dossier = dossier_depuis(custom_url);
        try {
            std::error_code ec;
            fs::create_directories(dossier, ec);
            // Turned into an exception so that a folder that cannot be created ends in the same
            // catch as the other filesystem errors.
            if (ec) throw fs::filesystem_error("création du dossier", dossier, ec);
            // Proves write access; the anonymous file goes when closed.
            const std::string modele = (dossier / ".ecriture-XXXXXX").string();
            // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in
            // a null byte.
            std::vector<char> nom(modele.begin(), modele.end());
            nom.push_back('\0');
            const int fd = ::mkstemp(nom.data());
            if (fd < 0) lever_errno(errno, dossier.string());
            ::unlink(nom.data());
            ::close(fd);
        } catch (const fs::filesystem_error& err) {
            lever_errno(err.code().value(), dossier.string());
        }
        return nom_enregistrement(dossier);
    }
    std::string base;
    if (target == "custom") {
        if (custom_url.empty()) throw ErreurValeur("l'adresse du serveur est vide");
        base = adresse_serveur(custom_url);
    } else {
        for (const auto& [nom, adresse] : PRESETS())
            if (nom == target) base = adresse;
        // An empty base here means that no preset bears the target's name.
        if (base.empty()) {
            std::string choix;
            for (const auto& [nom, adresse] : PRESETS()) choix += (choix.empty() ? "" : ", ") + nom;
            throw ErreurValeur("Plateforme inconnue : '" + target + "'. Choix : " + choix + ", custom");
        }
    }
    if (key.empty()) throw ErreurValeur("la clé de diffusion est vide");
    return base + "/" + key;
}

// Bits per second from a number or a text, with surrounding blanks and case ignored. "4500k" gives
// 4500 × 1000 = 4500000 and "4.5M" gives the same; without a suffix the text goes to en_entier as
// it is. Fractions left after multiplying are cut towards zero.
std::int64_t _parse_bitrate(const Json& value) {
    const std::string t = minuscules(nettoyer(texte_de(value)));
    auto multiplier = [&](double facteur) -> std::int64_t {
        const double x = reel_depuis_texte(t.substr(0, t.size() - 1)) * facteur;
        if (!std::isfinite(x)) throw ErreurValeur("débit illisible : " + repr_texte(t));
        // The limit sits just under 2^63 (about 9.223e18): converting a double beyond the range of
        // a 64-bit integer is undefined, so it is refused before the cast.
        if (std::fabs(x) >= 9.2e18) throw ErreurDepassement("débit hors limites : " + repr_texte(t));
        return static_cast<std::int64_t>(std::trunc(x));
    };
    if (!t.empty() && t.back() == 'k') return multiplier(1000.0);
    if (!t.empty() && t.back() == 'm') return multiplier(1000000.0);
    return en_entier(Json(t));
}

// ---------------------------------------------------------------------------------------------

struct RtmpStreamer::Etat {
    // Settings, fixed at construction.
    std::int64_t width = 0, height = 0, fps = 30;
    // `video_bitrate` stays text because it serves twice: parsed into the target rate by
    // _parse_bitrate, and given as written to the encoder's maxrate and bufsize.
    std::string video_bitrate, encoder, preset;
    double gop_seconds = 2.0;
    bool with_audio = true;
    std::int64_t buffer_frames = 0;
    OptionsStreamer options;
    const Horloge* horloge = nullptr;
    // Filled by the constructor and not changed in number or order afterwards, which lets the
    // encode thread and the accessors walk it without a lock.
    std::vector<std::shared_ptr<Destination>> destinations;

    // Can be replaced while the loop runs. Each user loads it once into a local pointer, which
    // keeps the source alive until that use is over.
    PointeurPartage<SourceSon> audio;
    // Whether this streamer starts and stops the sound source itself; when false the source is
    // only rearmed and read.
    std::atomic<bool> possede_audio{false};
    // When set, it takes the place of the pictures left by submit.
    PointeurPartage<const FournisseurImage> provider;
    PointeurPartage<Charge> charge;
    std::shared_ptr<Regularite> regularite = std::make_shared<Regularite>(Regularite::Horloge{}, "source");
    PointeurPartage<CurseursSortie> curseurs;

    mutable std::mutex textes_m;  // errors, last_error, encoder_used, encoder_fallback
    std::vector<std::pair<std::string, std::string>> errors;
    std::optional<std::string> last_error;
    std::optional<std::string> encoder_used;
    std::string encoder_fallback;

    // The shared encoder: touched by start's thread before the encode thread exists, then by
    // the encode thread only (or by whoever runs the one finish).
    video::ContexteCodec venc, aenc;
    // Sound waiting to fill a whole encoder frame, as two separate planes of floats.
    std::unique_ptr<AVAudioFifo, LibereFifo> fifo;
    // Stream parameters, video and sound, handed to each destination when it opens. `pa` stays
    // null without sound.
    std::unique_ptr<AVCodecParameters, LibereParametres> pv, pa;
    video::ContexteEchelle echelle;
    // The layout swscale writes in ordinary memory, which differs from the encoder's own format
    // when that one works on card frames.
    AVPixelFormat format_memoire = AV_PIX_FMT_NONE;
    // Date, in samples, of the first sample still in the fifo. Adding the fifo's size gives the
    // date the next block should carry.
    std::int64_t pts_fifo = 0;
    // Lets one caller through finish; start clears it for the next run.
    std::atomic<bool> finished{false};

    std::mutex images_m;  // latest, file
    std::shared_ptr<const cv::Mat> latest;
    // Pictures waiting their turn, oldest first. It stays empty when buffer_frames is 0, and the
    // loop then reads `latest`.
    std::deque<std::shared_ptr<const cv::Mat>> file;

    std::mutex fil_m;  // fil
    std::shared_ptr<Fil> fil;
    std::atomic<bool> running{false};
    // Lets attendre_arret recognise a call made from the encode thread, which would otherwise wait
    // for itself.
    std::atomic<std::thread::id> fil_id{};
    // The last picture sent, compared by address to count repeats. Holding the pointer matters: a
    // freed picture's address could be given to a new one, which would then pass for a repeat.
    std::shared_ptr<const cv::Mat> sent_ref;

    // Written by the encode thread and read by the accessors without a lock. start does not reset
    // them, so they add up over successive runs.
    std::atomic<std::int64_t> frames_sent{0}, frames_repeated{0}, tranches_rattrapees{0}, tranches_sautees{0},
        trous{0}, audio_echantillons{0};
    // Updated by a load followed by a store, which is correct only because the encode thread is
    // their single writer.
    std::atomic<double> audio_crete{0.0}, buffer_moyen{0.0}, encode_ms{0.0}, retard_reveil_pire_ms{0.0};
    // Not a number until the first start; started_at and encodage_fini rely on that.
    std::atomic<double> started_at{std::numeric_limits<double>::quiet_NaN()};

    void poser_last_error(const std::string& t) {
        std::lock_guard l(textes_m);
        last_error = t;
    }

    // ---- encoder opening
    void close_encoder() noexcept {
        // Also used on an encoder that is only half open, since resetting an empty pointer does
        // nothing. That is what lets open_encoder call it after a failure at any step.
        venc.reset();
        aenc.reset();
        fifo.reset();
        pv.reset();
        pa.reset();
        echelle.reset();
    }

    // Opens one candidate for video and, if wanted, AAC for sound, and throws at the first step
    // that fails. It leaves what it had already opened in place; the caller must run close_encoder
    // before trying another.
    void open_encoder_codec(const std::string& codec, std::int64_t debit) {
        // Pictures between two key frames, cut to a whole number: 30 fps over 2.0 s gives 60, 25
        // fps over 1.5 s gives 37.
        const std::int64_t n = static_cast<std::int64_t>(std::trunc(static_cast<double>(fps) * gop_seconds));
        video::ParametresEncodeur p;
        p.largeur = static_cast<int>(width);
        p.hauteur = static_cast<int>(height);
        p.images_par_seconde = static_cast<int>(fps);
        p.entete_global = true;  // FLV and MP4 take the parameter sets from the extradata
        p.debit = debit;
        if (codec == "libx264") {
            p.format_pixel = "yuv420p";
            // Equal "g" and "keyint_min", with scene detection off, keep key frames at a fixed
            // spacing. "bf" at 0 avoids B-frames, which would hold pictures back for reordering. A
            // bufsize equal to maxrate allows one second of buffer.
            p.options = {{"preset", preset},       {"tune", "zerolatency"},       {"profile", "high"},
                         {"g", options_texte(n)},   {"keyint_min", options_texte(n)}, {"sc_threshold", "0"},
                         {"bf", "0"},               {"maxrate", video_bitrate},    {"bufsize", video_bitrate}};
        } else {
            p.format_pixel = "nv12";
            p.options = {{"g", options_texte(n)}, {"bf", "0"}, {"maxrate", video_bitrate}, {"bufsize", video_bitrate}};
            if (codec == "h264_videotoolbox") {
                // "allow_sw" at 0 makes the opening fail when no hardware is available, so that
                // open_encoder moves on to its next candidate instead of getting a hidden software
                // encoder.
                p.options.insert({{"realtime", "1"}, {"allow_sw", "0"}});
            } else if (codec == "h264_nvenc") {
                p.options.insert({{"preset", "p4"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"}});
            } else if (codec == "h264_amf") {
                p.options.insert({{"usage", "lowlatency"}, {"quality", "speed"}, {"rc", "cbr"}});
            } else if (codec == "h264_mf") {
                p.options.insert({{"hw_encoding", "1"}, {"rate_control", "cbr"}, {"scenario", "live_streaming"}});
            } else {
                p.options.insert({{"preset", "veryfast"}, {"look_ahead", "0"}});
            }
        }
        {
            // A hardware encoder may be missing here: FFmpeg's complaints stay out of the operator's log.
            std::optional<video::RecueilAV> essai;
            if (codec != "libx264") essai.emplace(true);
            venc = video::ouvrir_encodeur_video(codec, p);
        }
        // An encoder fed with card frames reports an opaque hardware format that swscale cannot
        // write; the frames context's sw_format gives the memory layout behind it.
        format_memoire = venc->hw_frames_ctx
                             ? static_cast<AVPixelFormat>(
                                   reinterpret_cast<AVHWFramesContext*>(venc->hw_frames_ctx->data)->sw_format)
                             : venc->pix_fmt;
        pv.reset(avcodec_parameters_alloc());
        if (!pv) throw std::bad_alloc();
        // Must come after the opening: the extradata with the parameter sets exists only once the
        // encoder is open.
        video::verifier_av(avcodec_parameters_from_context(pv.get(), venc.get()), codec);
        if (with_audio) {
            const AVCodec* aac = avcodec_find_encoder_by_name("aac");
            if (!aac) throw video::ErreurAV(AVERROR_ENCODER_NOT_FOUND, "aac");
            aenc.reset(avcodec_alloc_context3(aac));
            if (!aenc) throw std::bad_alloc();
            aenc->sample_rate = TAUX;
            aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_default(&aenc->ch_layout, 2);
            aenc->bit_rate = 128000;
            // One tick per sample, so the sound's pts are plain sample counts.
            aenc->time_base = AVRational{1, TAUX};
            aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            video::verifier_av(avcodec_open2(aenc.get(), aac, nullptr), "aac");
            // Room for four frames at first; av_audio_fifo_write enlarges it when a block needs
            // more.
            fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, aenc->frame_size * 4));
            if (!fifo) throw std::bad_alloc();
            pa.reset(avcodec_parameters_alloc());
            if (!pa) throw std::bad_alloc();
            video::verifier_av(avcodec_parameters_from_context(pa.get(), aenc.get()), "aac");
        }
        pts_fifo = 0;
    }

    // Tries the candidates in order and keeps the first that opens. Each failure is noted, and the
    // joined notes become the fallback text shown to the operator. A failure of libx264 is thrown
    // on, as nothing simpler is left to try.
    void open_encoder() {
        // Read before any candidate: a setting that does not parse is no hardware's fault.
        const std::int64_t debit = _parse_bitrate(Json(video_bitrate));
        const std::vector<std::string> candidats = acceleration::encodeurs(Json(encoder));
        if (candidats.size() > 1) acceleration::rendre_cartes_visibles();
        std::vector<std::string> notes;
        for (const std::string& codec : candidats) {
            try {
                open_encoder_codec(codec, debit);
                std::string repli;
                if (!notes.empty()) {
                    for (const auto& n : notes) repli += (repli.empty() ? "" : " ; ") + n;
                    if (encoder == "gpu" && codec == "libx264")
                        repli = "carte graphique demandée, aucun encodeur matériel : processeur — " + repli;
                }
                {
                    std::lock_guard l(textes_m);
                    encoder_used = codec;
                    if (!notes.empty()) encoder_fallback = repli;
                }
                if (!notes.empty())
                    log().warning("Encodage %s après repli : %s",
                                  codec == "libx264" ? std::string("par le processeur")
                                                     : "par l'encodeur " + acceleration::nom_encodeur(codec),
                                  repli);
                return;
            } catch (const std::exception& err) {
                // Frees what the failed candidate left open, so the next one starts from empty
                // pointers.
                close_encoder();
                if (codec == "libx264") throw;
                notes.push_back(acceleration::nom_encodeur(codec) + " indisponible");
                // Recording the refusal is secondary: an exception from it must not stop the
                // search for an encoder that works.
                try {
                    acceleration::refuser_encodeur(codec, err);
                } catch (...) {
                }
            }
        }
    }

    // ---- packets
    void dispatch(AVCodecContext* enc, bool video) {
        // Called after each frame sent, and takes out every packet that is ready, which may be
        // none or several. EAGAIN means the encoder wants more input, EOF that it has been fully
        // drained; both end the call normally.
        video::PaquetAV pkt = video::nouveau_paquet();
        for (;;) {
            const int r = avcodec_receive_packet(enc, pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            video::verifier_av(r, video ? "encodage vidéo" : "encodage du son");
            auto p = std::make_shared<Paquet>();
            // The bytes are copied because `pkt` is emptied and reused on the next turn, while the
            // destinations may keep the packet longer.
            p->data.assign(pkt->data, pkt->data + pkt->size);
            p->pts = pkt->pts;
            p->dts = pkt->dts;
            // Travels with the packet, as pts and dts mean nothing without it and sound and video
            // do not count in the same unit.
            p->time_base_num = enc->time_base.num;
            p->time_base_den = enc->time_base.den;
            p->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            p->video = video;
            // One picture when the encoder does not say.
            p->duration = pkt->duration > 0 || !video ? pkt->duration
                                                     : av_rescale_q(1, AVRational{1, static_cast<int>(fps)}, enc->time_base);
            av_packet_unref(pkt.get());
            const PaquetPtr partage = p;
            for (const auto& d : destinations) d->submit(partage);
        }
    }

    // Scales and converts one picture into a frame of the encoder's size, dates it with its slot
    // number and sends it. A skipped slot therefore leaves a hole in the dates and does not shift
    // the pictures that follow.
    void encoder_image(const cv::Mat& image, std::int64_t tranche) {
        // The conversion reads three bytes per pixel in BGR order; another type would be misread
        // or read past its end.
        if (image.empty() || image.type() != CV_8UC3) throw ErreurValeur("image BGR sur 8 bits attendue");
        // One pass for size and colour: area averaging keeps thin overlays free of aliasing.
        echelle.reset(sws_getCachedContext(echelle.release(), image.cols, image.rows, AV_PIX_FMT_BGR24,
                                           static_cast<int>(width), static_cast<int>(height), format_memoire, SWS_AREA,
                                           nullptr, nullptr, nullptr));
        // sws_getCachedContext reuses the old context or frees it and returns a new one, hence the
        // release above: keeping ownership would free it twice. On null nothing is held, and the
        // next picture starts afresh.
        if (!echelle) throw ErreurValeur("conversion de l'image impossible");
        video::ImageAV trame = video::nouvelle_image();
        trame->format = format_memoire;
        trame->width = static_cast<int>(width);
        trame->height = static_cast<int>(height);
        // A new buffer for each picture, because the encoder may keep a reference to the frame
        // after the send returns.
        video::verifier_av(av_frame_get_buffer(trame.get(), 0), "image");
        const std::uint8_t* source[1] = {image.data};
        // The real distance in bytes between rows, which is larger than three times the width when
        // the picture is a region of a bigger one.
        const int pas[1] = {static_cast<int>(image.step[0])};
        sws_scale(echelle.get(), source, pas, 0, image.rows, trame->data, trame->linesize);
        trame->pts = tranche;
        video::ImageAV envoyee = video::vers_carte(venc.get(), trame.get());
        video::verifier_av(avcodec_send_frame(venc.get(), envoyee.get()), "encodage vidéo");
        dispatch(venc.get(), true);
    }

    // Sends the fifo in frames of the encoder's size. With 1600 samples waiting and frames of
    // 1024, one frame goes and 576 samples stay for the next call; with `tout` those 576 go too,
    // as a shorter frame.
    void encoder_fifo(bool tout) {
        // The substitute also keeps the loop finite: with a size of 0 its condition would hold
        // even on an empty fifo.
        const int taille = aenc->frame_size > 0 ? aenc->frame_size : 1024;
        while (av_audio_fifo_size(fifo.get()) >= taille || (tout && av_audio_fifo_size(fifo.get()) > 0)) {
            const int n = std::min(taille, av_audio_fifo_size(fifo.get()));
            video::ImageAV f = video::nouvelle_image();
            f->nb_samples = n;
            f->format = AV_SAMPLE_FMT_FLTP;
            f->sample_rate = TAUX;
            video::verifier_av(av_channel_layout_copy(&f->ch_layout, &aenc->ch_layout), "son");
            video::verifier_av(av_frame_get_buffer(f.get(), 0), "son");
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(f->data), n) < n)
                throw ErreurExecution("réserve du son incomplète");
            // Each frame is dated by its first sample, then the date moves on by what was taken,
            // keeping pts_fifo true for what remains.
            f->pts = pts_fifo;
            pts_fifo += n;
            video::verifier_av(avcodec_send_frame(aenc.get(), f.get()), "encodage du son");
            dispatch(aenc.get(), false);
        }
    }

    // `samples` sample frames dated `pts` (in 1/TAUX): read, counted, re-chunked into the
    // encoder's frame size.
    void encoder_son(std::int64_t samples, std::int64_t pts) {
        std::vector<std::int16_t> bloc;
        if (auto a = audio.load()) {
            bloc = a->lire(samples);
            if (!bloc.empty()) {
                // Samples come interleaved, left then right, so two values make one sample frame.
                audio_echantillons.fetch_add(static_cast<std::int64_t>(bloc.size() / 2));
                int crete = 0;
                // Computed as int, where the opposite of -32768 exists: the lowest sample gives
                // 32768, hence a peak of exactly 1.0.
                for (std::int16_t s : bloc) crete = std::max(crete, std::abs(static_cast<int>(s)));
                const double c = crete / 32768.0;
                // Keeps the highest peak seen so far; it does not come down again when the sound
                // does.
                if (c > audio_crete.load()) audio_crete.store(c);
            }
        }
        // A source that is absent or returns too little is completed with silence. The sound then
        // always lasts as long as the pictures it goes with, whatever the source delivers.
        bloc.resize(static_cast<std::size_t>(samples) * 2, 0);
        // A gap moved the sound's time line: what is left of the previous frame goes out first.
        if (av_audio_fifo_size(fifo.get()) > 0 && pts_fifo + av_audio_fifo_size(fifo.get()) != pts) encoder_fifo(true);
        // With nothing waiting, the block's own date becomes the new starting point.
        if (av_audio_fifo_size(fifo.get()) == 0) pts_fifo = pts;
        constexpr std::int64_t MORCEAU = 4096;
        std::vector<float> g(MORCEAU), d(MORCEAU);
        // Splits the interleaved block into two float planes, 4096 sample frames at a time: 10000
        // go as 4096, 4096 and 1808. Dividing by 32768 brings the values into the range from -1 up
        // to just below 1.
        for (std::int64_t i = 0; i < samples; i += MORCEAU) {
            const std::int64_t n = std::min(MORCEAU, samples - i);
            for (std::int64_t k = 0; k < n; ++k) {
                g[k] = static_cast<float>(bloc[2 * (i + k)]) / 32768.0f;
                d[k] = static_cast<float>(bloc[2 * (i + k) + 1]) / 32768.0f;
            }
            void* plans[2] = {g.data(), d.data()};
            if (av_audio_fifo_write(fifo.get(), plans, static_cast<int>(n)) < n) throw std::bad_alloc();
        }
        encoder_fifo(false);
    }

    // ---- the loop
    void encode_loop() {
        // Time is cut into slots of 1/fps second counted from `depart`, and each turn emits at
        // most one slot. Due times are computed from the start and not from the previous turn, so
        // small delays do not add up.
        const double interval = 1.0 / static_cast<double>(fps);
        // Set when the first picture arrives: the wait before it belongs to no slot.
        std::optional<double> depart;
        // The last slot encoded; -1 makes slot 0 the first one.
        std::int64_t tranche_emise = -1;
        std::int64_t echantillons_emis = 0;
        const std::int64_t plafond = static_cast<std::int64_t>(TAUX * TROU_MAX_S);
        bool sans_image = false;
        while (running.load()) {
            const double now = horloge->perf().secondes();
            std::int64_t tranche = 0;
            double echeance = now;
            double retard_ms = 0.0;
            if (depart) {
                // The slot the clock is in: at 30 fps, 0.105 s after the start gives floor(3.15) =
                // 3.
                const auto courante = static_cast<std::int64_t>(std::floor((now - *depart) / interval));
                if (courante <= tranche_emise) {
                    // Sleeps until the next slot is due. If slot 3 was sent and 0.105 s have
                    // passed, slot 4 is due at 0.133 s, so about 0.028 s remain. The loop then
                    // checks `running` and the clock again.
                    horloge->dormir(std::max(0.0, static_cast<double>(tranche_emise + 1) * interval - (now - *depart)));
                    continue;
                }
                tranche = tranche_emise + 1;
                // A small delay is made up one slot per turn, without sleeping; beyond
                // RATTRAPAGE_MAX the oldest slots are given up. If that limit were 3, with slot 10
                // sent and the clock in slot 20, slots 11 to 16 would go (20 - 3 - 11 = 6) and the
                // loop would resume at 17.
                if (courante - tranche > RATTRAPAGE_MAX) {
                    // Slots that passed while there was no picture to send are not counted as
                    // skipped.
                    if (!sans_image) {
                        const std::int64_t abandon = courante - RATTRAPAGE_MAX - tranche;
                        tranches_sautees.fetch_add(abandon);
                        regularite->noter("abandons", abandon);
                    }
                    tranche = courante - RATTRAPAGE_MAX;
                }
                if (tranche < courante) tranches_rattrapees.fetch_add(1);
                // The time the slot was due, not the present time. The provider is asked for that
                // moment, so pictures made while catching up stay evenly spaced.
                echeance = *depart + static_cast<double>(tranche) * interval;
                retard_ms = (now - echeance) * 1000.0;
                if (retard_ms > retard_reveil_pire_ms.load()) retard_reveil_pire_ms.store(retard_ms);
            }
            std::shared_ptr<const cv::Mat> image;
            std::size_t attente = 0;
            if (auto f = provider.load()) {
                try {
                    image = (*f)(echeance);
                } catch (const std::exception& err) {
                    // The loop ends on a provider error; pump then clears `running` and runs
                    // finish.
                    poser_last_error(err.what());
                    log().error("Composition de sortie : %s", err.what());
                    return;
                }
            } else {
                std::lock_guard l(images_m);
                // Measured before taking a picture, so that buffer_moyen reflects how full the
                // queue was when the slot began.
                attente = file.size();
                if (attente > 0) {
                    image = std::move(file.front());
                    file.pop_front();
                } else {
                    // With nothing queued, the newest picture is sent again so that the flow keeps
                    // its rate.
                    image = latest;
                }
            }
            if (!image) {
                // Nothing has been sent yet for this slot, neither picture nor sound; the slot is
                // worked out again after one interval.
                horloge->dormir(interval);
                sans_image = true;
                continue;
            }
            if (!depart) depart = now;
            sans_image = false;
            if (image == sent_ref) frames_repeated.fetch_add(1);
            // Moving average with a weight of 0.05: starting from 0 with 4 pictures waiting, it
            // reads 0.2, then 0.39.
            buffer_moyen.store(buffer_moyen.load() + (static_cast<double>(attente) - buffer_moyen.load()) * 0.05);
            // Samples due by the end of this slot, less those already emitted. Working from the
            // total keeps rounding from adding up: with 44100 samples a second at 24 fps, the
            // first slot takes 1837 and the second 3675 - 1837 = 1838.
            std::int64_t a_emettre = (tranche + 1) * TAUX / fps - echantillons_emis;
            if (a_emettre > plafond) {
                trous.fetch_add(1);
                log().warning("Encodage : %.1f s de retard d'un coup, resynchronisation (le son aura un blanc)",
                              static_cast<double>(a_emettre) / TAUX);
                // The samples beyond the ceiling are counted as emitted without being encoded,
                // which moves the date of the next block forward.
                echantillons_emis += a_emettre - plafond;
                a_emettre = plafond;
            }
            try {
                const double t0 = horloge->perf().secondes();
                encoder_image(*image, tranche);
                tranche_emise = tranche;
                const double ms = (horloge->perf().secondes() - t0) * 1000.0;
                // Smoothed with a weight of 0.1; the time covers conversion, encoding and handing
                // the packets over, not the sound.
                encode_ms.store(encode_ms.load() + (ms - encode_ms.load()) * 0.1);
                if (auto c = charge.load()) c->noter("encodage", ms);
                TrancheEmise trace{tranche, echantillons_emis, 0, image.get(), retard_ms};
                if (aenc && a_emettre > 0) {
                    trace.echantillons = a_emettre;
                    encoder_son(a_emettre, echantillons_emis);
                    echantillons_emis += a_emettre;
                }
                frames_sent.fetch_add(1);
                sent_ref = image;
                if (options.trace) options.trace(trace);
            } catch (const std::exception& err) {
                poser_last_error(err.what());
                log().error("Encodage interrompu : %s", err.what());
                // Makes alive answer false at once, before finish has drained and closed
                // everything.
                running.store(false);
                return;
            }
            // Checked after every slot: once no destination is pending, encoding would serve
            // nobody.
            if (std::none_of(destinations.begin(), destinations.end(), [](const auto& d) { return d->pending(); })) {
                {
                    std::lock_guard l(textes_m);
                    // An earlier message is kept, as it is closer to the cause.
                    if (!last_error || last_error->empty()) last_error = "toutes les destinations sont tombées";
                }
                log().error("Diffusion interrompue : plus aucune destination");
                running.store(false);
                return;
            }
        }
    }

    void finish() {
        // Both the encode thread and stop can arrive here; the exchange lets only the first one do
        // the work.
        if (finished.exchange(true)) return;
        for (AVCodecContext* enc : {venc.get(), aenc.get()}) {
            if (!enc) continue;
            try {
                // The incomplete last sound frame must go before the null frame below, after which
                // the encoder accepts no more input.
                if (enc == aenc.get() && fifo) encoder_fifo(true);
                // A null frame switches the encoder to draining, and dispatch then collects the
                // packets it still held. An encoder drained this way is not used again: start
                // opens a new one.
                video::verifier_av(avcodec_send_frame(enc, nullptr), "vidange");
                dispatch(enc, enc == venc.get());
            } catch (const std::exception& err) {
                // A failed drain loses only the last packets. The error stops here so that the
                // destinations are still closed.
                log().debug("Vidange de l'encodeur : %s", err.what());
            }
        }
        // After the draining, so that the last packets are submitted before the destinations are
        // told to close.
        for (const auto& d : destinations) d->close();
        close_encoder();
        if (auto a = audio.load(); a && possede_audio.load()) a->arreter();
        log().info("Diffusion arrêtée (%d images encodées, %d répétées)", frames_sent.load(), frames_repeated.load());
    }

    // Body of the encode thread. Normal end or exception, `running` is cleared and finish runs
    // here, in the thread that owns the encoder.
    void pump() {
        fil_id.store(std::this_thread::get_id());
        try {
            encode_loop();
        } catch (...) {
            running.store(false);
            finish();
            throw;
        }
        running.store(false);
        finish();
    }

    // The recordings' writers, within what is left until `limite` (monotonic seconds).
    bool attendre_fichiers(double limite) {
        bool fini = true;
        // The wait stands before "&& fini" on purpose: the other way round, one recording that was
        // not finished would keep the next ones from being waited for.
        for (const auto& d : destinations)
            if (!d->live()) fini = d->attendre_fin(limite - monotone_s()) && fini;
        return fini;
    }
};

RtmpStreamer::RtmpStreamer(ReglagesStreamer r, OptionsStreamer options) : etat_(std::make_shared<Etat>()) {
    Etat& e = *etat_;
    // Both pixel layouts used store colour at half size each way, so the sides must be even: 1921
    // becomes 1920. The size check below works on the rounded values, so a width of 1 becomes 0
    // and is refused.
    e.width = r.width - r.width % 2;
    e.height = r.height - r.height % 2;
    // A rate below one picture a second has no time base to encode at.
    if (r.fps < 1) throw ErreurValeur("fps doit valoir au moins 1 (reçu " + std::to_string(r.fps) + ")");
    if (e.width < 2 || e.height < 2)
        throw ErreurValeur("taille de sortie invalide : " + std::to_string(e.width) + "×" + std::to_string(e.height));
    e.fps = r.fps;
    e.video_bitrate = r.video_bitrate;
    // Any other word falls back to the processor.
    e.encoder = (r.encoder == "auto" || r.encoder == "gpu" || r.encoder == "cpu") ? r.encoder : "cpu";
    e.preset = r.preset;
    e.gop_seconds = r.gop_seconds;
    e.buffer_frames = std::max<std::int64_t>(0, r.buffer_frames);
    e.with_audio = r.with_audio;
    e.audio.store(std::move(r.audio));
    e.options = std::move(options);
    e.horloge = e.options.horloge ? e.options.horloge : &horloge_systeme();
    // The destinations are only created here; start opens them.
    for (auto& [nom, adresse] : r.destinations)
        e.destinations.push_back(std::make_shared<Destination>(nom, adresse, e.options.destinations));
}

// Nothing may leave a destructor, so errors from stop are swallowed.
RtmpStreamer::~RtmpStreamer() {
    try {
        if (etat_->running.load()) stop();
    } catch (...) {
    }
}

// Opens in a fixed order: encoder, sound source, destinations, thread. Destinations need the
// stream parameters that only an open encoder provides. Any failure before the thread exists is
// thrown to the caller.
void RtmpStreamer::start() {
    Etat& e = *etat_;
    {
        std::lock_guard l(e.fil_m);
        // A thread that outlived its stop still owns the encoder pointers; opening over them would
        // pull them from under it.
        if (e.fil && !e.fil->termine()) throw ErreurExecution("le précédent encodeur n'est pas encore arrêté");
    }
    e.finished.store(false);
    {
        // The encoder's worker threads are born here: named after the encoding, not after the
        // connection thread that opened it and ends soon after.
        NomDesFilsCrees nom("rtmp-encodage");
        e.open_encoder();
    }
    const auto a = e.audio.load();
    if (a) a->rearmer();
    if (a && e.possede_audio.load()) a->demarrer();
    if (e.destinations.empty()) {
        e.close_encoder();
        if (a && e.possede_audio.load()) a->arreter();
        throw ErreurExecution("aucune destination configurée");
    }
    for (const auto& d : e.destinations) {
        try {
            d->open(e.pv.get(), e.pa.get());
        } catch (...) {
            // Closes the destinations already opened, the encoder and the sound source if it is
            // ours.
            e.finish();
            throw;
        }
    }
    // Set before the thread is created, because encode_loop leaves at once when it reads false.
    e.running.store(true);
    e.started_at.store(e.horloge->murale());
    // The thread holds its own reference to the state, which therefore survives an RtmpStreamer
    // destroyed before the thread has ended.
    std::shared_ptr<Etat> etat = etat_;
    {
        std::lock_guard l(e.fil_m);
        e.fil = std::make_shared<Fil>("rtmp-encode", [etat] { etat->pump(); }, true);
    }
    log().info("Diffusion démarrée — %dx%d @ %d fps, %d destination(s)", e.width, e.height, e.fps,
               static_cast<int>(e.destinations.size()));
}

void RtmpStreamer::stop() {
    Etat& e = *etat_;
    // One deadline for the whole stop: the time spent waiting for the thread is taken from what
    // the recordings get.
    const double limite = monotone_s() + ARRET_S;
    e.running.store(false);
    std::shared_ptr<Fil> fil;
    {
        std::lock_guard l(e.fil_m);
        fil = e.fil;
    }
    // Without a thread nobody else will run finish, so it is done here; if it has already run, it
    // returns at once.
    if (!fil) {
        e.finish();
        e.attendre_fichiers(limite);
        return;
    }
    // On a timeout `fil` is kept, so start goes on refusing until the thread has ended. That
    // thread will still run finish itself.
    if (!fil->joindre_pour(ARRET_S)) {
        log().warning("Arrêt du direct en attente de l'encodeur");
        return;
    }
    {
        std::lock_guard l(e.fil_m);
        // The lock was released during the wait, so `fil` is cleared only if it is still the
        // thread that was joined.
        if (e.fil == fil) e.fil.reset();
    }
    e.attendre_fichiers(limite);
}

// Waits without asking for the stop. Returns true once the thread has ended and the recordings are
// complete, false when `timeout` runs out first. A negative timeout counts as 0.
bool RtmpStreamer::attendre_arret(double timeout) {
    Etat& e = *etat_;
    const double limite = monotone_s() + std::max(0.0, timeout);
    std::shared_ptr<Fil> fil;
    {
        std::lock_guard l(e.fil_m);
        fil = e.fil;
    }
    // From the encode thread itself there is nothing to wait for.
    if (e.fil_id.load() == std::this_thread::get_id()) return true;
    if (fil) {
        if (!fil->joindre_pour(std::max(0.0, timeout))) return false;
        std::lock_guard l(e.fil_m);
        if (e.fil == fil) e.fil.reset();
    }
    return e.attendre_fichiers(limite);
}

// Keeps a pointer and copies no pixels, so the picture must not change afterwards. With
// buffer_frames at 2, pictures A, B and C leave B and C in the queue: the oldest gives way and the
// caller never waits for room.
void RtmpStreamer::submit(std::shared_ptr<const cv::Mat> image) {
    Etat& e = *etat_;
    std::lock_guard l(e.images_m);
    e.latest = image;
    if (e.buffer_frames != 0) {
        e.file.push_back(std::move(image));
        while (e.file.size() > static_cast<std::size_t>(std::max<std::int64_t>(1, e.buffer_frames))) e.file.pop_front();
    }
}

// True while the loop runs and at least one destination is still alive.
bool RtmpStreamer::alive() const {
    if (!etat_->running.load()) return false;
    return std::any_of(etat_->destinations.begin(), etat_->destinations.end(), [](const auto& d) { return d->alive(); });
}

// Tells an encoding that ended from one that never started: both have `running` false, but only
// the first has a start time.
bool RtmpStreamer::encodage_fini() const { return !std::isnan(etat_->started_at.load()) && !etat_->running.load(); }

std::shared_ptr<Regularite> RtmpStreamer::regularite_sortie() const { return etat_->regularite; }

void RtmpStreamer::curseurs_sortie(std::shared_ptr<CurseursSortie> c) { etat_->curseurs.store(std::move(c)); }

// Destinations first, then the refusals noted by ajouter_erreur, given the same kind of entry with
// zero counters so that a reader can treat both alike.
Json RtmpStreamer::describe() const {
    Json r = Json::array();
    for (const auto& d : etat_->destinations) r.push_back(d->describe());
    for (const auto& [nom, message] : errors()) {
        Json x = Json::object();
        x["target"] = nom;
        x["active"] = false;
        x["frames_sent"] = 0;
        x["dropped"] = 0;
        x["error"] = message;
        r.push_back(std::move(x));
    }
    return r;
}

std::int64_t RtmpStreamer::dropped() const {
    std::int64_t n = 0;
    for (const auto& d : etat_->destinations) n += d->dropped();
    return n;
}

std::optional<std::string> RtmpStreamer::last_error() const {
    std::lock_guard l(etat_->textes_m);
    return etat_->last_error;
}

// The first non-empty message wins: the encoder's own error, then that of a destination in list
// order, then a refusal noted before the start.
std::optional<std::string> RtmpStreamer::error() const {
    if (auto e = last_error(); e && !e->empty()) return e;
    for (const auto& d : etat_->destinations)
        if (auto e = d->error(); e && !e->empty()) return d->name() + " : " + *e;
    const auto refus = errors();
    if (!refus.empty()) return refus.front().first + " : " + refus.front().second;
    return std::nullopt;
}

// A null Json when there is no sound source.
Json RtmpStreamer::audio_state() const {
    auto a = etat_->audio.load();
    return a ? a->decrire() : Json();
}

std::int64_t RtmpStreamer::width() const { return etat_->width; }
std::int64_t RtmpStreamer::height() const { return etat_->height; }
std::int64_t RtmpStreamer::fps_reglage() const { return etat_->fps; }
const std::string& RtmpStreamer::encoder() const { return etat_->encoder; }
std::int64_t RtmpStreamer::buffer_frames() const { return etat_->buffer_frames; }
const std::string& RtmpStreamer::video_bitrate() const { return etat_->video_bitrate; }
const std::vector<std::shared_ptr<Destination>>& RtmpStreamer::destinations() const { return etat_->destinations; }

// An empty function clears the provider, and the loop goes back to the pictures left by submit.
void RtmpStreamer::video_provider(FournisseurImage f) {
    etat_->provider.store(f ? std::make_shared<const FournisseurImage>(std::move(f)) : nullptr);
}
void RtmpStreamer::charge(std::shared_ptr<Charge> c) { etat_->charge.store(std::move(c)); }
void RtmpStreamer::audio(std::shared_ptr<SourceSon> a) { etat_->audio.store(std::move(a)); }
std::shared_ptr<SourceSon> RtmpStreamer::audio() const { return etat_->audio.load(); }
void RtmpStreamer::annonces(AnnonceDestination f) {
    for (const auto& d : etat_->destinations) d->annonces(f);
}
bool RtmpStreamer::possede_audio() const { return etat_->possede_audio.load(); }
void RtmpStreamer::possede_audio(bool v) { etat_->possede_audio.store(v); }

// One message per name: a second error under the same name replaces the first and keeps its place
// in the list.
void RtmpStreamer::ajouter_erreur(const std::string& name, const std::string& message) {
    std::lock_guard l(etat_->textes_m);
    for (auto& [n, m] : etat_->errors) {
        if (n == name) {
            m = message;
            return;
        }
    }
    etat_->errors.emplace_back(name, message);
}

std::vector<std::pair<std::string, std::string>> RtmpStreamer::errors() const {
    std::lock_guard l(etat_->textes_m);
    return etat_->errors;
}

std::int64_t RtmpStreamer::frames_sent() const { return etat_->frames_sent.load(); }
std::int64_t RtmpStreamer::frames_repeated() const { return etat_->frames_repeated.load(); }
std::int64_t RtmpStreamer::trous() const { return etat_->trous.load(); }
std::int64_t RtmpStreamer::audio_echantillons() const { return etat_->audio_echantillons.load(); }
double RtmpStreamer::audio_crete() const { return etat_->audio_crete.load(); }
double RtmpStreamer::buffer_moyen() const { return etat_->buffer_moyen.load(); }

std::optional<double> RtmpStreamer::started_at() const {
    const double t = etat_->started_at.load();
    return std::isnan(t) ? std::nullopt : std::optional<double>(t);
}

// Still names the last encoder that opened after the streamer has stopped.
std::optional<std::string> RtmpStreamer::encoder_used() const {
    std::lock_guard l(etat_->textes_m);
    return etat_->encoder_used;
}

std::string RtmpStreamer::encoder_fallback() const {
    std::lock_guard l(etat_->textes_m);
    return etat_->encoder_fallback;
}

// The rate that was set, not one measured on the pictures sent.
std::optional<double> RtmpStreamer::fps() const { return static_cast<double>(etat_->fps); }
std::optional<double> RtmpStreamer::encode_ms() const { return etat_->encode_ms.load(); }
std::shared_ptr<const Regularite> RtmpStreamer::regularite() const { return etat_->regularite; }
// An empty list while no cursors have been given.
std::vector<std::shared_ptr<const video::CurseurSortie>> RtmpStreamer::curseurs_sortie() const {
    const auto c = etat_->curseurs.load();
    return c ? c->lister() : std::vector<std::shared_ptr<const video::CurseurSortie>>{};
}
std::int64_t RtmpStreamer::tranches_rattrapees() const { return etat_->tranches_rattrapees.load(); }
std::int64_t RtmpStreamer::tranches_sautees() const { return etat_->tranches_sautees.load(); }
double RtmpStreamer::retard_reveil_pire_ms() const { return etat_->retard_reveil_pire_ms.load(); }

}  // namespace vistrel::output
