/*
 * Wraps FFmpeg for reading, decoding and encoding video, with failures thrown as ErreurAV. An
 * input is opened into an Etat that holds the container, its time bound and stop flags, and
 * perhaps a hardware device; ouvrir_decodeur then builds a decoder from it, and decoder_tout hands
 * over each picture in main memory. The interrupt callback reads the Etat during blocking calls,
 * which is how armer_delai and interrompre reach a read in progress. Encoding goes the other way:
 * RGB pictures are scaled, sent to the device if the encoder needs it, and muxed into a string.
 */
#include "vistrel/video/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/store.hpp"

namespace vistrel::video {

namespace {

// AVERROR(e) is -e for system numbers; FFmpeg's own codes are large tags.
int errno_de(int code_av) {
    // The range separates the two families: -2 gives 2, while AVERROR_EOF lies far below -4096 and
    // gives 0, as do zero and positive codes.
    return (code_av < 0 && code_av > -4096) ? -code_av : 0;
}

// For -2 and the subject "a.mp4" this gives "[Errno 2] No such file or directory: 'a.mp4'";
// FFmpeg's own codes get no number, and an empty subject adds nothing.
std::string message_av(int code_av, std::string_view quoi) {
    std::string m;
    if (int e = errno_de(code_av)) m = "[Errno " + std::to_string(e) + "] ";
    m += texte_av(code_av);
    if (!quoi.empty()) {
        m += ": '";
        m += quoi;
        m += "'";
    }
    return m;
}

}  // namespace

std::string texte_av(int code) {
    char tampon[AV_ERROR_MAX_STRING_SIZE] = {};
    // A negative result means FFmpeg has no description for the code, so the number itself is put
    // in the text.
    if (av_strerror(code, tampon, sizeof tampon) < 0) {
        std::snprintf(tampon, sizeof tampon, "Error number %d occurred", code);
    }
    return tampon;
}

ErreurAV::ErreurAV(int code_av, std::string_view quoi)
    : ErreurOS(message_av(code_av, quoi), errno_de(code_av)), code_av_(code_av) {}

// System errors are sorted first by their number; code 0 from errno_de means an FFmpeg tag,
// handled by the second switch. A time-out raised by our own bound carries AVERROR_EXIT and so
// reads "ExitError", while "TimeoutError" is left to the system's ETIMEDOUT.
const char* ErreurAV::nom_type() const noexcept {
    switch (errno_de(code_av_)) {
        case 0: break;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ESHUTDOWN: return "ConnectionError";
        case ETIMEDOUT: return "TimeoutError";
        case ENOENT: return "FileNotFoundError";
        case EACCES:
        case EPERM: return "PermissionError";
        default: return "OSError";
    }
    switch (code_av_) {
        case AVERROR_EOF: return "EOFError";
        case AVERROR_EXIT: return "ExitError";
        case AVERROR_INVALIDDATA: return "InvalidDataError";
        case AVERROR_HTTP_BAD_REQUEST: return "HTTPBadRequestError";
        case AVERROR_HTTP_UNAUTHORIZED: return "HTTPUnauthorizedError";
        case AVERROR_HTTP_FORBIDDEN: return "HTTPForbiddenError";
        case AVERROR_HTTP_NOT_FOUND: return "HTTPNotFoundError";
        case AVERROR_HTTP_OTHER_4XX: return "HTTPClientError";
        case AVERROR_HTTP_SERVER_ERROR: return "HTTPServerError";
        case AVERROR_ENCODER_NOT_FOUND: return "EncoderNotFoundError";
        case AVERROR_DECODER_NOT_FOUND: return "DecoderNotFoundError";
        case AVERROR_DEMUXER_NOT_FOUND: return "DemuxerNotFoundError";
        case AVERROR_OPTION_NOT_FOUND: return "OptionNotFoundError";
        case AVERROR_UNKNOWN: return "UnknownError";
        case AVERROR_EXTERNAL: return "ExternalError";
        default: return "FFmpegError";
    }
}

// Passes zero and positive codes through, since many FFmpeg calls return a useful count or index
// there.
int verifier_av(int code, std::string_view quoi) {
    if (code < 0) throw ErreurAV(code, quoi);
    return code;
}

void LibereImage::operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
void LiberePaquet::operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
void LibereCodec::operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
// Drops one reference, not necessarily the buffer: a device shared with a decoder lives until the
// last holder lets go.
void LibereTampon::operator()(AVBufferRef* p) const noexcept { av_buffer_unref(&p); }
void LibereEchelle::operator()(SwsContext* p) const noexcept { sws_freeContext(p); }

ImageAV nouvelle_image() {
    ImageAV i(av_frame_alloc());
    if (!i) throw std::bad_alloc();
    return i;
}

PaquetAV nouveau_paquet() {
    PaquetAV p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

// ---------------------------------------------------------------------------------------------
// Input containers

struct EntreeAV::Etat {
    AVFormatContext* fmt = nullptr;
    AVIOContext* io = nullptr;       // our own reader, for a file in memory
    // The whole file for ouvrir_memoire, read in place by `lire`; it must not change while `io`
    // exists.
    std::string octets;
    std::int64_t position = 0;
    RefTampon appareil;
    // Set together with `appareil` once the device has been created, but kept by `fermer`, so
    // readers test both.
    std::optional<ConfigMateriel> materiel;
    std::atomic<double> echeance{0.0};  // monotonic seconds; 0: no bound
    std::atomic<bool> arret{false};
    // Borrowed from the caller and read at each interruption check, so the flag must outlive this
    // input, not just its opening.
    const std::atomic<bool>* arret_externe = nullptr;
    // Keys of the options that nothing consumed at opening.
    std::vector<std::string> inutilisees;

    ~Etat() { fermer(); }

    // The demuxer goes first because it may still use the reader. The buffer is freed through `io`
    // since FFmpeg may have replaced the one first given. Each pointer is null afterwards, so a
    // second call, such as the destructor's, does nothing.
    void fermer() noexcept {
        if (fmt) avformat_close_input(&fmt);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        appareil.reset();
    }

    // FFmpeg calls this during blocking operations and gives up when it returns 1. The state is
    // atomic so that another thread can set a stop while a read is under way. The bound is an
    // absolute time, so several slow steps share one allowance.
    static int interruption(void* opaque) {
        auto* e = static_cast<Etat*>(opaque);
        if (e->arret.load() || (e->arret_externe && e->arret_externe->load())) return 1;
        const double limite = e->echeance.load();
        return (limite > 0.0 && monotone_s() > limite) ? 1 : 0;
    }

    // Copies at most what is left: with 100000 bytes and requests of 65536, the calls give 65536,
    // then 34464, then the end-of-file code. Returning 0 is not a valid way to signal the end.
    static int lire(void* opaque, uint8_t* tampon, int taille) {
        auto* e = static_cast<Etat*>(opaque);
        const auto reste = static_cast<std::int64_t>(e->octets.size()) - e->position;
        if (reste <= 0) return AVERROR_EOF;
        const int n = static_cast<int>(std::min<std::int64_t>(reste, taille));
        std::memcpy(tampon, e->octets.data() + e->position, static_cast<std::size_t>(n));
        e->position += n;
        return n;
    }

    static std::int64_t chercher(void* opaque, std::int64_t decalage, int origine) {
        auto* e = static_cast<Etat*>(opaque);
        const auto taille = static_cast<std::int64_t>(e->octets.size());
        // A size query, which must leave the position alone.
        if (origine & AVSEEK_SIZE) return taille;
        origine &= ~AVSEEK_FORCE;
        std::int64_t cible = decalage;
        if (origine == SEEK_CUR) cible += e->position;
        else if (origine == SEEK_END) cible += taille;
        else if (origine != SEEK_SET) return AVERROR(EINVAL);
        // The end itself is a valid target, and the next read there reports end of file. In a file
        // of 100 bytes, SEEK_END with -10 gives 90 and with +1 is refused.
        if (cible < 0 || cible > taille) return AVERROR(EINVAL);
        e->position = cible;
        return cible;
    }
};

EntreeAV::EntreeAV() = default;
EntreeAV::~EntreeAV() = default;
EntreeAV::EntreeAV(EntreeAV&&) noexcept = default;
EntreeAV& EntreeAV::operator=(EntreeAV&&) noexcept = default;

AVFormatContext* EntreeAV::get() const noexcept { return etat_ ? etat_->fmt : nullptr; }
AVBufferRef* EntreeAV::appareil() const noexcept { return etat_ ? etat_->appareil.get() : nullptr; }

const std::optional<ConfigMateriel>& EntreeAV::materiel() const noexcept {
    static const std::optional<ConfigMateriel> aucun;
    return etat_ ? etat_->materiel : aucun;
}

// Gives the first video stream in container order, or -1 when there is none or the input is
// closed; ouvrir_decodeur refuses -1 with an exception.
int EntreeAV::flux_video() const noexcept {
    AVFormatContext* f = get();
    if (!f) return -1;
    for (unsigned i = 0; i < f->nb_streams; ++i) {
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> EntreeAV::options_inutilisees() const {
    return etat_ ? etat_->inutilisees : std::vector<std::string>{};
}

void EntreeAV::armer_delai(double delai_s) noexcept {
    // Turns a duration into an absolute time, so the bound covers everything until the next call
    // and is not renewed by each read. Zero or a negative delay removes it.
    if (etat_) etat_->echeance.store(delai_s > 0.0 ? monotone_s() + delai_s : 0.0);
}

// The flag is not cleared again, so later blocking calls on this input give up as well.
void EntreeAV::interrompre() noexcept {
    if (etat_) etat_->arret.store(true);
}

void EntreeAV::fermer() noexcept {
    if (etat_) etat_->fermer();
}

namespace {

// Opens the container held by `etat` (its reader already set for a file in memory).
void ouvrir_dans(EntreeAV::Etat& etat, const char* url, const OptionsAV& options,
                 const std::string& quoi, const std::optional<ConfigMateriel>& materiel,
                 const AVInputFormat* format = nullptr) {
    // Allocated here rather than by avformat_open_input, so that the interrupt callback is already
    // in place for the first connection.
    etat.fmt = avformat_alloc_context();
    if (!etat.fmt) throw std::bad_alloc();
    etat.fmt->interrupt_callback.callback = &EntreeAV::Etat::interruption;
    // The callback keeps this address for the container's life. The Etat sits on the heap, so
    // moving the EntreeAV leaves it where it is.
    etat.fmt->interrupt_callback.opaque = &etat;
    // A reader set before opening is treated by FFmpeg as the caller's: closing the container
    // leaves it for Etat::fermer to free.
    if (etat.io) etat.fmt->pb = etat.io;

    AVDictionary* dict = nullptr;
    for (const auto& [cle, valeur] : options) av_dict_set(&dict, cle.c_str(), valeur.c_str(), 0);
    const int r = avformat_open_input(&etat.fmt, url, format, &dict);  // frees fmt on failure
    // FFmpeg removes the entries it used, so what remains are the options nobody recognised. They
    // are recorded before the result is checked because the dictionary is freed next.
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));) {
        etat.inutilisees.emplace_back(e->key);
    }
    av_dict_free(&dict);
    // Some demuxers turn an interrupted read into another code (RTSP gives invalid data):
    // when our own bound or stop fired, the failure is the time-out.
    auto echec = [&](int code) {
        if (code < 0 && EntreeAV::Etat::interruption(&etat)) throw ErreurAV(AVERROR_EXIT, quoi);
        verifier_av(code, quoi);
    };
    echec(r);
    echec(avformat_find_stream_info(etat.fmt, nullptr));
    // The analysis may swallow an interruption and still succeed, leaving a session cut in the
    // middle of its set-up: an opening that ran out of time is a time-out, whatever it returned.
    if (EntreeAV::Etat::interruption(&etat)) throw ErreurAV(AVERROR_EXIT, quoi);

    // Created last, so a source that does not open costs no device. An unknown device kind fails
    // here even when software fallback is allowed; that fallback concerns the choice of decoder
    // format.
    if (materiel) {
        const AVHWDeviceType type = av_hwdevice_find_type_by_name(materiel->genre.c_str());
        if (type == AV_HWDEVICE_TYPE_NONE) throw ErreurAV(AVERROR(ENOSYS), "appareil " + materiel->genre);
        AVBufferRef* appareil = nullptr;
        verifier_av(av_hwdevice_ctx_create(&appareil, type, nullptr, nullptr, 0), "appareil " + materiel->genre);
        // Ownership is taken before `materiel` is stored, so whoever finds the setting on an open
        // input finds the device too.
        etat.appareil.reset(appareil);
        etat.materiel = materiel;
    }
}

}  // namespace

const EntreesPermises ENTREES_RTSP = {"rtsp,rtsps,rtp,srtp,udp,tcp,tls", "rtsp", {"rtsp", "rtsps"}};
// The empty scheme list makes schema_permis accept any text; the limits here are the protocol and
// the formats. The hls and concat demuxers, which open other files by name, are not in the list.
const EntreesPermises ENTREES_FICHIER = {
    "file",
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,mpegvideo,m4v,h264,hevc,flv,asf,ogg,nut,mxf,dv,gif,mjpeg,"
    "yuv4mpegpipe",
    {}};

bool schema_permis(std::string_view url, const EntreesPermises& permises) {
    if (permises.schemas.empty()) return true;
    const auto fin = url.find("://");
    if (fin == std::string_view::npos) return false;
    const std::string schema = minuscules(url.substr(0, fin));
    return std::find(permises.schemas.begin(), permises.schemas.end(), schema) != permises.schemas.end();
}

// Replaces entries of the same name given by the caller. FFmpeg also applies these lists to what a
// demuxer opens in turn, which a look at the scheme alone would not cover.
OptionsAV avec_permises(OptionsAV options, const EntreesPermises& permises) {
    if (!permises.protocoles.empty()) options["protocol_whitelist"] = permises.protocoles;
    if (!permises.formats.empty()) options["format_whitelist"] = permises.formats;
    return options;
}

// Goes from the cheap tests to the costly one: existence, ordinary file, then a real opening with
// a video stream. The trial input is closed on leaving the block. The absolute path returned no
// longer depends on the working directory.
std::string verifier_fichier_video(const std::string& chemin, double delai_s) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolu = fs::absolute(fs::path(chemin), ec);
    // A path that cannot be made absolute gets a status of unknown type, which `exists` takes as
    // absent, so it ends in the "introuvable" error.
    const fs::file_status statut = ec ? fs::file_status() : fs::status(absolu, ec);
    if (!fs::exists(statut)) throw ErreurFichierIntrouvable("Vidéo introuvable : « " + chemin + " »", ENOENT);
    if (!fs::is_regular_file(statut))
        throw ErreurValeur("Vidéo refusée : « " + chemin + " » n'est pas un fichier ordinaire");
    try {
        // Named through the file protocol: a name that looks like another protocol stays a file.
        EntreeAV essai = ouvrir_entree("file:" + absolu.string(), avec_permises({}, ENTREES_FICHIER), delai_s);
        if (essai.flux_video() < 0) throw ErreurValeur("aucun flux vidéo");
    } catch (const std::exception& exc) {
        throw ErreurValeur("Vidéo refusée : « " + chemin + " » n'est pas une vidéo que la régie lit (" + exc.what() + ")");
    }
    return absolu.string();
}

EntreeAV ouvrir_entree(const std::string& url, const OptionsAV& options, double delai_s,
                       const std::optional<ConfigMateriel>& materiel) {
    return ouvrir_entree_arretable(url, options, delai_s, materiel, nullptr);
}

// The bound is armed before the first network or file access and covers opening and stream
// analysis together. `arret` stays attached to the returned input.
EntreeAV ouvrir_entree_arretable(const std::string& url, const OptionsAV& options, double delai_s,
                                 const std::optional<ConfigMateriel>& materiel, const std::atomic<bool>* arret) {
    EntreeAV entree;
    entree.etat_ = std::make_unique<EntreeAV::Etat>();
    entree.etat_->arret_externe = arret;
    entree.armer_delai(delai_s);
    // The subject passed here ends up in exception texts, which is why the URL goes through
    // url_sans_identifiants first.
    ouvrir_dans(*entree.etat_, url.c_str(), options, store::url_sans_identifiants(url), materiel);
    // Removes the opening bound; otherwise reads made later by the caller would fail as soon as it
    // had passed. The caller arms its own for each read.
    entree.armer_delai(0.0);
    return entree;
}

// Returns null for a name FFmpeg does not know. Registration is done once even if several threads
// arrive together.
static const AVInputFormat* format_entree(const std::string& nom) {
    // Capture devices (avfoundation, v4l2, lavfi) are known only once registered.
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { avdevice_register_all(); });
    return av_find_input_format(nom.c_str());
}

bool format_entree_present(const std::string& nom) { return format_entree(nom) != nullptr; }

EntreeAV ouvrir_entree_format(const std::string& format, const std::string& url, const OptionsAV& options,
                              double delai_s, const std::atomic<bool>* arret) {
    // A forced format makes FFmpeg skip its detection from the content, which a device name or a
    // generated source could not satisfy.
    const AVInputFormat* f = format_entree(format);
    if (!f) throw ErreurAV(AVERROR_DEMUXER_NOT_FOUND, format);
    EntreeAV entree;
    entree.etat_ = std::make_unique<EntreeAV::Etat>();
    entree.etat_->arret_externe = arret;
    entree.armer_delai(delai_s);
    ouvrir_dans(*entree.etat_, url.c_str(), options, store::url_sans_identifiants(url), std::nullopt, f);
    entree.armer_delai(0.0);
    return entree;
}

// No delay is armed since nothing here waits on a device or a network. The bytes are moved into
// the Etat because the reader needs them for as long as the container is open.
EntreeAV ouvrir_memoire(std::string octets, const std::optional<ConfigMateriel>& materiel) {
    EntreeAV entree;
    entree.etat_ = std::make_unique<EntreeAV::Etat>();
    auto& etat = *entree.etat_;
    etat.octets = std::move(octets);
    constexpr int TAILLE = 1 << 16;
    auto* tampon = static_cast<unsigned char*>(av_malloc(TAILLE));
    if (!tampon) throw std::bad_alloc();
    // The third argument, 0, makes the context read-only. From success on the buffer belongs to it
    // and Etat::fermer frees both; on failure it is still ours, hence the av_free below.
    etat.io = avio_alloc_context(tampon, TAILLE, 0, &etat, &EntreeAV::Etat::lire, nullptr,
                                 &EntreeAV::Etat::chercher);
    if (!etat.io) {
        av_free(tampon);
        throw std::bad_alloc();
    }
    // With no name and no format, the container type is found from the bytes alone.
    ouvrir_dans(etat, nullptr, {}, "mémoire", materiel);
    return entree;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// The decoder's opaque field carries the device's pixel format and whether the processor may
// take over: (format << 1) | repli.
AVPixelFormat choisir_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    // Undoes the packing made in ouvrir_decodeur: a format numbered 44 with fallback is stored as
    // 89, which gives back 44 by the shift and 1 by the low bit.
    const auto code = reinterpret_cast<std::intptr_t>(ctx->opaque);
    const auto voulu = static_cast<AVPixelFormat>(code >> 1);
    const bool repli = (code & 1) != 0;
    AVPixelFormat logiciel = AV_PIX_FMT_NONE;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == voulu) return *f;
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        // The first software format is remembered and not returned at once, as the device format
        // may come later in the decoder's list.
        if (logiciel == AV_PIX_FMT_NONE && d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) logiciel = *f;
    }
    // AV_PIX_FMT_NONE makes the decoder fail, which is what a caller who refused software decoding
    // asked for.
    return repli ? logiciel : AV_PIX_FMT_NONE;
}

}  // namespace

// Prepares a decoder from the stream's parameters, attaches the device when the codec supports its
// type, lets `regler` adjust the context, then opens it. A closed input or a bad index is refused
// before any allocation.
ContexteCodec ouvrir_decodeur(const EntreeAV& entree, int index_flux,
                              const std::function<void(AVCodecContext*)>& regler) {
    AVFormatContext* f = entree.get();
    if (!f || index_flux < 0 || static_cast<unsigned>(index_flux) >= f->nb_streams) {
        throw ErreurAV(AVERROR_STREAM_NOT_FOUND, "flux " + std::to_string(index_flux));
    }
    const AVCodecParameters* par = f->streams[index_flux]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) throw ErreurAV(AVERROR_DECODER_NOT_FOUND, avcodec_get_name(par->codec_id));
    ContexteCodec ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    verifier_av(avcodec_parameters_to_context(ctx.get(), par), "paramètres du décodeur");
    // Gives the decoder the unit of the packet timestamps, which the copied parameters do not
    // contain.
    ctx->pkt_timebase = f->streams[index_flux]->time_base;

    const auto& materiel = entree.materiel();
    if (entree.appareil() && materiel) {
        const auto type = reinterpret_cast<AVHWDeviceContext*>(entree.appareil()->data)->type;
        AVPixelFormat format_carte = AV_PIX_FMT_NONE;
        for (int i = 0;; ++i) {
            // Walks the codec's hardware configurations until null and keeps the first that
            // accepts a device context of our type.
            const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, i);
            if (!cfg) break;
            if ((cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && cfg->device_type == type) {
                format_carte = cfg->pix_fmt;
                break;
            }
        }
        // Without a matching configuration, either the call fails here or, with fallback allowed,
        // the decoder is opened as plain software with no get_format hook.
        if (format_carte == AV_PIX_FMT_NONE && !materiel->repli_logiciel) {
            throw ErreurAV(AVERROR(ENOSYS), std::string(codec->name) + " sur " + materiel->genre);
        }
        if (format_carte != AV_PIX_FMT_NONE) {
            // The decoder takes its own reference, so the device outlives the closing of the input
            // for as long as the decoder exists.
            ctx->hw_device_ctx = av_buffer_ref(entree.appareil());
            if (!ctx->hw_device_ctx) throw std::bad_alloc();
            ctx->opaque = reinterpret_cast<void*>(
                (static_cast<std::intptr_t>(format_carte) << 1) | (materiel->repli_logiciel ? 1 : 0));
            ctx->get_format = &choisir_format;
        }
    }
    // Runs after our settings and before avcodec_open2, the last moment for options such as the
    // thread count. It must leave `opaque` alone when choisir_format is installed, since the
    // format is read from it.
    if (regler) regler(ctx.get());
    verifier_av(avcodec_open2(ctx.get(), codec, nullptr), codec->name);
    return ctx;
}

namespace {

// The main-memory format a device picture is brought back in: the device's own semi-planar
// layout when it offers one (some devices list planar 4:2:0 first), else its first format.
AVPixelFormat format_de_transfert(const AVFrame* image) {
    const auto* fc = reinterpret_cast<const AVHWFramesContext*>(image->hw_frames_ctx->data);
    AVPixelFormat* formats = nullptr;
    // The fallback when the device gives no list: the layout its pictures have underneath.
    AVPixelFormat choisi = fc->sw_format;
    if (av_hwframe_transfer_get_formats(image->hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0) >= 0 &&
        formats && formats[0] != AV_PIX_FMT_NONE) {
        const AVPixelFormat* fin = formats;
        while (*fin != AV_PIX_FMT_NONE) ++fin;
        choisi = formats[0];
        // Tried in this order, so a list of YUV420P then NV12 gives NV12, and a list holding only
        // YUV420P gives YUV420P.
        for (AVPixelFormat prefere : {AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_P016LE}) {
            if (std::find(static_cast<const AVPixelFormat*>(formats), fin, prefere) != fin) {
                choisi = prefere;
                break;
            }
        }
    }
    // The list is allocated by FFmpeg for the caller; freeing null is harmless when there was
    // none.
    av_free(formats);
    return choisi;
}

}  // namespace

// A device picture is copied into new memory, while one already in memory gets a second reference
// to the same pixels. The result therefore has to be treated as read-only.
ImageAV vers_memoire(const AVFrame* image) {
    ImageAV sortie = nouvelle_image();
    if (image->hw_frames_ctx) {
        sortie->format = format_de_transfert(image);
        verifier_av(av_hwframe_transfer_data(sortie.get(), image, 0), "transfert de l'image");
        // The transfer moves pixels alone; without this the timestamp and colour information would
        // be lost.
        verifier_av(av_frame_copy_props(sortie.get(), image), "transfert de l'image");
    } else {
        verifier_av(av_frame_ref(sortie.get(), image), "image");
    }
    return sortie;
}

// Reads to the end of the container, skipping other streams, then drains the decoder. Each error
// other than end of file stops the whole run with an exception. The picture given to the callback
// is released after it returns, so a callback that keeps it must take its own reference.
void decoder_tout(EntreeAV& entree, int index_flux, AVCodecContext* decodeur,
                  const std::function<void(const AVFrame*)>& pour_chaque_image) {
    PaquetAV paquet = nouveau_paquet();
    ImageAV image = nouvelle_image();
    // Empties the decoder after each packet until it asks for more, so the next send is not
    // refused for lack of room.
    auto recevoir = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(decodeur, image.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            verifier_av(r, "décodage");
            ImageAV memoire = vers_memoire(image.get());
            av_frame_unref(image.get());
            pour_chaque_image(memoire.get());
        }
    };
    for (;;) {
        const int r = av_read_frame(entree.get(), paquet.get());
        if (r == AVERROR_EOF) break;
        verifier_av(r, "lecture");
        if (paquet->stream_index == index_flux) {
            const int s = avcodec_send_packet(decodeur, paquet.get());
            // Released before the result is checked, as the decoder holds its own reference to
            // what it needs.
            av_packet_unref(paquet.get());
            verifier_av(s, "décodage");
            recevoir();
        } else {
            av_packet_unref(paquet.get());
        }
    }
    // A null packet announces the end: pictures held back for reordering or by decoding threads
    // come out in the last `recevoir`.
    verifier_av(avcodec_send_packet(decodeur, nullptr), "décodage");
    recevoir();
}

// Scales to `largeur` × `hauteur` in BGR24. `sortie` must hold `hauteur` rows of `pas` bytes, each
// with at least 3 × `largeur` bytes. Impossible sizes and scaling failures return false, while a
// failed transfer from the device throws.
bool convertir_bgr(const AVFrame* image, ContexteEchelle& echelle, int largeur, int hauteur, std::uint8_t* sortie,
                   int pas) {
    ImageAV memoire = vers_memoire(image);
    const int l = memoire->width, h = memoire->height;
    if (l <= 0 || h <= 0 || largeur <= 0 || hauteur <= 0) return false;
    // The cached context is reused while sizes and formats stay the same, and otherwise freed and
    // replaced by FFmpeg. That is why ownership is released to the call and taken back from its
    // result, null included.
    echelle.reset(sws_getCachedContext(echelle.release(), l, h, static_cast<AVPixelFormat>(memoire->format), largeur,
                                       hauteur, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!echelle) return false;
    uint8_t* dst[4] = {sortie, nullptr, nullptr, nullptr};
    int pas_dst[4] = {pas, 0, 0, 0};
    return sws_scale(echelle.get(), memoire->data, memoire->linesize, 0, h, dst, pas_dst) > 0;
}

std::string nom_format_pixel(int format) {
    const char* nom = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return nom ? nom : "";
}

// Names the format vers_memoire would produce, without transferring anything: both rely on
// format_de_transfert for device pictures. A null picture or an unknown format gives "".
std::string format_en_memoire(const AVFrame* image) noexcept {
    if (!image) return {};
    int format = image->format;
    if (image->hw_frames_ctx && image->hw_frames_ctx->data) format = format_de_transfert(image);
    const char* nom = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    try {
        return nom ? nom : "";
    } catch (...) {
        return {};
    }
}

// Lists the device types this FFmpeg was built with; one being listed does not mean the machine
// has such a device.
std::vector<std::string> types_materiels() {
    std::vector<std::string> types;
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = av_hwdevice_iterate_types(t)) {
        if (const char* nom = av_hwdevice_get_type_name(t)) types.emplace_back(nom);
    }
    return types;
}

// The number packs major, minor and micro as major << 16 | minor << 8 | micro, so 0x010203 reads
// "1.2.3".
std::string version_interface() {
    const unsigned v = avcodec_version();
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// True for an encoder that lists device formats alone, as VAAPI ones do. One that also lists a
// memory format, as NVENC does, gives false and receives memory pictures directly. No list at all
// gives false.
bool formats_tous_materiels(const AVCodec* codec) {
    if (!codec->pix_fmts || codec->pix_fmts[0] == AV_PIX_FMT_NONE) return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (!d || !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
    }
    return true;
}

AVPixelFormat format_pixel(const std::string& nom) {
    const AVPixelFormat f = av_get_pix_fmt(nom.c_str());
    if (f == AV_PIX_FMT_NONE) throw ErreurValeur("format de pixel inconnu : " + nom);
    return f;
}

}  // namespace

// Opens an encoder by its FFmpeg name. For one that reads device pictures, `format_pixel` becomes
// the layout inside the device and the context gets the device format, so callers must send each
// picture through vers_carte.
ContexteCodec ouvrir_encodeur_video(const std::string& nom, const ParametresEncodeur& p) {
    const AVCodec* codec = avcodec_find_encoder_by_name(nom.c_str());
    if (!codec) throw ErreurAV(AVERROR_ENCODER_NOT_FOUND, nom);
    const AVPixelFormat format = format_pixel(p.format_pixel);
    ContexteCodec ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    ctx->width = p.largeur;
    ctx->height = p.hauteur;
    // With 25 images per second and no `base_temps`, timestamps count in 1/25 s, one per picture;
    // with `base_temps` 90000 they count in 1/90000 s.
    ctx->time_base = AVRational{1, p.base_temps > 0 ? p.base_temps : p.images_par_seconde};
    ctx->framerate = AVRational{p.images_par_seconde, 1};
    if (p.debit > 0) ctx->bit_rate = p.debit;
    ctx->pix_fmt = format;
    if (p.entete_global) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (formats_tous_materiels(codec)) {
        // The encoder reads device pictures only: give it its device and a picture pool.
        const AVCodecHWConfig* choisi = nullptr;
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, i);
            if (!cfg) break;
            if (cfg->methods & (AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX | AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
                choisi = cfg;
                break;
            }
        }
        if (!choisi) throw ErreurAV(AVERROR(ENOSYS), nom);
        AVBufferRef* appareil = nullptr;
        verifier_av(av_hwdevice_ctx_create(&appareil, choisi->device_type, nullptr, nullptr, 0), nom);
        // Our own reference ends with this block; the picture pool allocated next holds another,
        // which keeps the device alive.
        RefTampon garde_appareil(appareil);
        RefTampon images(av_hwframe_ctx_alloc(appareil));
        if (!images) throw std::bad_alloc();
        auto* fc = reinterpret_cast<AVHWFramesContext*>(images->data);
        fc->format = choisi->pix_fmt;
        fc->sw_format = format;
        fc->width = p.largeur;
        fc->height = p.hauteur;
        fc->initial_pool_size = 16;
        // Fixes the pool's format and size, so the fields above have to be set before it.
        verifier_av(av_hwframe_ctx_init(images.get()), nom);
        // Ownership passes to the codec context, which drops the reference when it is freed.
        // `ctx->pix_fmt` must then name the device format, replacing the memory one set earlier.
        ctx->hw_frames_ctx = images.release();
        ctx->pix_fmt = choisi->pix_fmt;
    }

    AVDictionary* dict = nullptr;
    for (const auto& [cle, valeur] : p.options) av_dict_set(&dict, cle.c_str(), valeur.c_str(), 0);
    const int r = avcodec_open2(ctx.get(), codec, &dict);
    // Freed before the check so that a failed opening does not leak it.
    av_dict_free(&dict);
    verifier_av(r, nom);
    return ctx;
}

// The counterpart of vers_memoire. The device picture comes from the encoder's pool, so `image`
// must have the size and memory format that pool was set up with. Other encoders get a new
// reference to the same pixels.
ImageAV vers_carte(AVCodecContext* encodeur, const AVFrame* image) {
    ImageAV sortie = nouvelle_image();
    if (encodeur->hw_frames_ctx) {
        verifier_av(av_hwframe_get_buffer(encodeur->hw_frames_ctx, sortie.get(), 0), "image de la carte");
        verifier_av(av_hwframe_transfer_data(sortie.get(), image, 0), "envoi de l'image à la carte");
        // Carries the timestamp over; the encoder would otherwise receive pictures without one.
        verifier_av(av_frame_copy_props(sortie.get(), image), "envoi de l'image à la carte");
    } else {
        verifier_av(av_frame_ref(sortie.get(), image), "image");
    }
    return sortie;
}

namespace {

// A growable, seekable file in memory for the muxers (MP4 goes back to write its sizes).
struct FichierMemoire {
    std::string octets;
    std::int64_t position = 0;

    static int ecrire(void* opaque, uint8_t* tampon, int taille) {
        auto* f = static_cast<FichierMemoire*>(opaque);
        // Writes over what is there and grows the string when the end is passed: at position 90 of
        // 100 bytes, 20 bytes bring the size to 110, while 4 bytes at position 10 leave it at 100.
        const auto fin = static_cast<std::size_t>(f->position) + static_cast<std::size_t>(taille);
        if (f->octets.size() < fin) f->octets.resize(fin);
        std::memcpy(f->octets.data() + f->position, tampon, static_cast<std::size_t>(taille));
        f->position += taille;
        return taille;
    }

    static std::int64_t chercher(void* opaque, std::int64_t decalage, int origine) {
        auto* f = static_cast<FichierMemoire*>(opaque);
        const auto taille = static_cast<std::int64_t>(f->octets.size());
        if (origine & AVSEEK_SIZE) return taille;
        origine &= ~AVSEEK_FORCE;
        std::int64_t cible = decalage;
        if (origine == SEEK_CUR) cible += f->position;
        else if (origine == SEEK_END) cible += taille;
        else if (origine != SEEK_SET) return AVERROR(EINVAL);
        // Going past the end is allowed, unlike in the reader; the next write then fills the gap
        // with zeros through resize.
        if (cible < 0) return AVERROR(EINVAL);
        f->position = cible;
        return cible;
    }
};

struct SortieMemoire {
    AVFormatContext* fmt = nullptr;
    AVIOContext* io = nullptr;
    // avformat_free_context leaves a custom writer alone, so the buffer and its context are freed
    // here, also when an exception cuts the encoding short.
    ~SortieMemoire() {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fmt) avformat_free_context(fmt);
    }
};

}  // namespace

// Encodes the pictures into a complete file returned as bytes. The order is fixed by FFmpeg:
// encoder opened, stream described from it, header, packets, drain, trailer. Each picture is
// scaled to the encoder's size, whatever its own.
std::string encoder_en_memoire(const std::string& format, const std::string& encodeur,
                               const ParametresEncodeur& p, const std::vector<ImageRGB>& images) {
    const AVOutputFormat* of = av_guess_format(format.c_str(), nullptr, nullptr);
    if (!of) throw ErreurAV(AVERROR_MUXER_NOT_FOUND, format);
    SortieMemoire sortie;
    verifier_av(avformat_alloc_output_context2(&sortie.fmt, of, nullptr, nullptr), format);
    FichierMemoire fichier;
    constexpr int TAILLE = 1 << 16;
    auto* tampon = static_cast<unsigned char*>(av_malloc(TAILLE));
    if (!tampon) throw std::bad_alloc();
    sortie.io = avio_alloc_context(tampon, TAILLE, 1, &fichier, nullptr, &FichierMemoire::ecrire,
                                   &FichierMemoire::chercher);
    if (!sortie.io) {
        av_free(tampon);
        throw std::bad_alloc();
    }
    sortie.fmt->pb = sortie.io;
    // Tells FFmpeg that the writer is ours and is not to be closed by the library.
    sortie.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;

    ParametresEncodeur q = p;
    // Containers such as MP4 store the codec headers once, apart from the packets. The encoder has
    // to know before it opens, hence the changed copy of the parameters.
    if (of->flags & AVFMT_GLOBALHEADER) q.entete_global = true;
    ContexteCodec enc = ouvrir_encodeur_video(encodeur, q);
    AVStream* flux = avformat_new_stream(sortie.fmt, nullptr);
    if (!flux) throw std::bad_alloc();
    verifier_av(avcodec_parameters_from_context(flux->codecpar, enc.get()), encodeur);
    // A wish and not a setting: the muxer may pick another unit in avformat_write_header, so
    // packets are rescaled with the value read afterwards.
    flux->time_base = enc->time_base;
    verifier_av(avformat_write_header(sortie.fmt, nullptr), format);

    // With a device encoder `pix_fmt` names a device format that swscale cannot write, so pictures
    // are prepared in the pool's memory layout.
    const AVPixelFormat format_memoire =
        enc->hw_frames_ctx ? reinterpret_cast<AVHWFramesContext*>(enc->hw_frames_ctx->data)->sw_format
                           : enc->pix_fmt;
    PaquetAV paquet = nouveau_paquet();
    auto ecrire_paquets = [&] {
        for (;;) {
            const int r = avcodec_receive_packet(enc.get(), paquet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            verifier_av(r, encodeur);
            // From the encoder's unit to the stream's: with 1/25 and 1/12800, timestamp 3 becomes
            // 3 × 12800 / 25 = 1536.
            av_packet_rescale_ts(paquet.get(), enc->time_base, flux->time_base);
            paquet->stream_index = flux->index;
            verifier_av(av_interleaved_write_frame(sortie.fmt, paquet.get()), format);
        }
    };
    for (const ImageRGB& im : images) {
        // Rows are packed without padding, so a 4 × 2 picture must have exactly 24 bytes; fewer
        // would let swscale read past the end.
        if (im.largeur <= 0 || im.hauteur <= 0 ||
            im.pixels.size() != static_cast<std::size_t>(im.largeur) * static_cast<std::size_t>(im.hauteur) * 3) {
            throw ErreurValeur("image RGB de taille incohérente");
        }
        // Made anew for each picture because their sizes may differ.
        ContexteEchelle echelle(sws_getContext(im.largeur, im.hauteur, AV_PIX_FMT_RGB24, enc->width, enc->height,
                                               format_memoire, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!echelle) throw ErreurAV(AVERROR(EINVAL), "conversion vers " + nom_format_pixel(format_memoire));
        ImageAV image = nouvelle_image();
        image->format = format_memoire;
        image->width = enc->width;
        image->height = enc->height;
        // Allocates from the format and size set just above, which must therefore come first.
        verifier_av(av_frame_get_buffer(image.get(), 0), "image");
        const uint8_t* source[1] = {im.pixels.data()};
        const int pas[1] = {im.largeur * 3};
        sws_scale(echelle.get(), source, pas, 0, im.hauteur, image->data, image->linesize);
        // Counted in the encoder's time base, so in pictures when `base_temps` is not set.
        image->pts = im.pts;
        ImageAV envoyee = vers_carte(enc.get(), image.get());
        verifier_av(avcodec_send_frame(enc.get(), envoyee.get()), encodeur);
        ecrire_paquets();
    }
    // A null picture ends the input; the encoder then gives up the packets it was holding, and
    // these have to be written before the trailer.
    verifier_av(avcodec_send_frame(enc.get(), nullptr), encodeur);
    ecrire_paquets();
    verifier_av(av_write_trailer(sortie.fmt), format);
    // Pushes what remains in the 64 KiB buffer into `fichier` before its bytes are moved out.
    avio_flush(sortie.io);
    return std::move(fichier.octets);
}

}  // namespace vistrel::video
