#pragma once
// RAII handles over the FFmpeg C API, and the few operations the engine builds on it:
// opening an input (network, file or memory) with an optional hardware device, decoders with
// a silent software fallback, hardware pictures brought back to main memory, encoders, and
// clips encoded in memory. FFmpeg's own headers stay in the .cpp files that use the contexts:
// this header only names its types.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/erreurs.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
struct SwsContext;

namespace vistrel::video {

// A failed FFmpeg call. code_av() is the AVERROR value; code_errno() the system error number
// it carries (0 for FFmpeg's own codes such as end of file or invalid data).
// nom_type(): "ConnectionError", "TimeoutError", "FileNotFoundError", "PermissionError",
// "OSError" for system numbers; "EOFError", "ExitError", "InvalidDataError",
// "HTTPBadRequestError", "HTTPUnauthorizedError", "HTTPForbiddenError", "HTTPNotFoundError",
// "HTTPClientError", "HTTPServerError", "EncoderNotFoundError", "DecoderNotFoundError",
// "DemuxerNotFoundError",
// "OptionNotFoundError", "UnknownError", "ExternalError", "FFmpegError" for the others.
class ErreurAV : public ErreurOS {
public:
    // Message: FFmpeg's text for the code, then ": 'quoi'" when quoi is given. Addresses are
    // given to it scrubbed of their credentials by the caller.
    explicit ErreurAV(int code_av, std::string_view quoi = {});
    int code_av() const noexcept { return code_av_; }
    const char* nom_type() const noexcept override;

private:
    int code_av_;
};

// Throws ErreurAV when code < 0; returns code otherwise.
int verifier_av(int code, std::string_view quoi = {});
// FFmpeg's text for an error code ("Connection refused", "End of file", ...).
std::string texte_av(int code);

struct LibereImage { void operator()(AVFrame* p) const noexcept; };
struct LiberePaquet { void operator()(AVPacket* p) const noexcept; };
struct LibereCodec { void operator()(AVCodecContext* p) const noexcept; };
struct LibereTampon { void operator()(AVBufferRef* p) const noexcept; };
struct LibereEchelle { void operator()(SwsContext* p) const noexcept; };

using ImageAV = std::unique_ptr<AVFrame, LibereImage>;
using PaquetAV = std::unique_ptr<AVPacket, LiberePaquet>;
using ContexteCodec = std::unique_ptr<AVCodecContext, LibereCodec>;
using RefTampon = std::unique_ptr<AVBufferRef, LibereTampon>;
using ContexteEchelle = std::unique_ptr<SwsContext, LibereEchelle>;

// Fresh empty picture / packet; throw std::bad_alloc when FFmpeg cannot allocate.
ImageAV nouvelle_image();
PaquetAV nouveau_paquet();

using OptionsAV = std::map<std::string, std::string>;

// What an input of one kind may open, nested openings included: the protocols the demuxers may
// use, the demuxers the probe may pick, and the address schemes it may be given, in lower case
// (each empty: no limit).
struct EntreesPermises {
    std::string protocoles;
    std::string formats;
    std::vector<std::string> schemas;
};
// A camera's network stream: the RTSP family through the RTSP demuxer.
extern const EntreesPermises ENTREES_RTSP;
// A video file: the file protocol and container or elementary-stream demuxers, never a playlist
// nor a list that names other files or addresses.
extern const EntreesPermises ENTREES_FICHIER;
// `options` with the whitelists of `permises`.
OptionsAV avec_permises(OptionsAV options, const EntreesPermises& permises);
// Whether the address's scheme is one of `permises` (any address when they name none).
bool schema_permis(std::string_view url, const EntreesPermises& permises);

// A hardware device to decode with. The software fallback lets FFmpeg decode on the
// processor, without saying so, a stream the device cannot take (its profile, its size).
struct ConfigMateriel {
    std::string genre;          // FFmpeg's device type name: "vaapi", "cuda", "vdpau", ...
    bool repli_logiciel = true;
    bool operator==(const ConfigMateriel&) const = default;
};

// An open input container, with the hardware device opened for it when one was asked.
// Every blocking call on it goes through an interrupt check: armer_delai bounds the next
// calls, interrompre (from any thread) stops them at once; both make FFmpeg return
// AVERROR_EXIT ("ExitError").
class EntreeAV {
public:
    EntreeAV();
    ~EntreeAV();
    EntreeAV(EntreeAV&&) noexcept;
    EntreeAV& operator=(EntreeAV&&) noexcept;
    EntreeAV(const EntreeAV&) = delete;
    EntreeAV& operator=(const EntreeAV&) = delete;

    AVFormatContext* get() const noexcept;
    explicit operator bool() const noexcept { return get() != nullptr; }
    // The hardware device context (AVHWDeviceContext buffer), or null.
    AVBufferRef* appareil() const noexcept;
    const std::optional<ConfigMateriel>& materiel() const noexcept;
    // Index of the first video stream, -1 when there is none.
    int flux_video() const noexcept;
    // The demuxer options that nothing used at the opening (a misspelt or removed option).
    std::vector<std::string> options_inutilisees() const;

    // Blocking calls give up once `delai_s` seconds have passed from now; <= 0 removes the bound.
    void armer_delai(double delai_s) noexcept;
    void interrompre() noexcept;
    // Closes now (also done by the destructor).
    void fermer() noexcept;

    struct Etat;

private:
    friend EntreeAV ouvrir_entree_arretable(const std::string&, const OptionsAV&, double,
                                            const std::optional<ConfigMateriel>&, const std::atomic<bool>*);
    friend EntreeAV ouvrir_memoire(std::string, const std::optional<ConfigMateriel>&);
    friend EntreeAV ouvrir_entree_format(const std::string&, const std::string&, const OptionsAV&, double,
                                         const std::atomic<bool>*);
    std::unique_ptr<Etat> etat_;
};

// Opens `url` with the demuxer `options` and reads the stream information, every blocking
// step bounded by `delai_s` seconds (<= 0: no bound). With `materiel`, the hardware device
// is created as well, and a device that cannot be created fails the opening. Errors are
// ErreurAV, their text carrying the address without its credentials.
EntreeAV ouvrir_entree(const std::string& url, const OptionsAV& options, double delai_s,
                       const std::optional<ConfigMateriel>& materiel = std::nullopt);
// The same, also stopped from another thread: every blocking call gives up once `arret`
// turns true (a source closed while it opens). `arret` must outlive the container.
EntreeAV ouvrir_entree_arretable(const std::string& url, const OptionsAV& options, double delai_s,
                                 const std::optional<ConfigMateriel>& materiel, const std::atomic<bool>* arret);
// The same through the input format `format` ("mov", "matroska", "avfoundation", "lavfi"),
// never guessed from the content; a format this FFmpeg lacks fails with
// "DemuxerNotFoundError" before anything is opened. Capture devices count as formats.
EntreeAV ouvrir_entree_format(const std::string& format, const std::string& url, const OptionsAV& options,
                              double delai_s = 0.0, const std::atomic<bool>* arret = nullptr);
// Whether this FFmpeg has the input format (capture devices included).
bool format_entree_present(const std::string& nom);
// The absolute path of a regular local file that opens as a video within ENTREES_FICHIER, so
// that it names no other input. ErreurFichierIntrouvable when nothing is there, ErreurValeur
// "Vidéo refusée : …" for anything else (a folder, a device, a playlist, a list, no video).
std::string verifier_fichier_video(const std::string& chemin, double delai_s = 10.0);
// The same for a file held in memory (a seekable reader over `octets`).
EntreeAV ouvrir_memoire(std::string octets, const std::optional<ConfigMateriel>& materiel = std::nullopt);

// Decoder of stream `index_flux`. When the input has a hardware device, it is attached, and
// the decoder takes the software format whenever the device cannot decode the stream.
// `regler` sets the decoder's own options (threading, flags) before it opens.
ContexteCodec ouvrir_decodeur(const EntreeAV& entree, int index_flux,
                              const std::function<void(AVCodecContext*)>& regler = {});
// Demuxes and decodes every picture of stream `index_flux` to the end, draining the decoder,
// and gives each picture in main memory (vers_memoire) to `pour_chaque_image`.
void decoder_tout(EntreeAV& entree, int index_flux, AVCodecContext* decodeur,
                  const std::function<void(const AVFrame*)>& pour_chaque_image);
// A picture in main memory: a hardware picture is transferred (the device's own layout,
// nv12 for 8-bit 4:2:0), any other is referenced as it is.
ImageAV vers_memoire(const AVFrame* image);
// `image` (device pictures brought back first) scaled to largeur × hauteur as packed 8-bit BGR
// into `sortie`, rows `pas` bytes apart; `echelle` is kept between calls. False when the picture
// has no size or cannot be converted.
bool convertir_bgr(const AVFrame* image, ContexteEchelle& echelle, int largeur, int hauteur, std::uint8_t* sortie,
                   int pas);
// Name of a pixel format ("yuv420p", "nv12"); empty when unknown.
std::string nom_format_pixel(int format);
// Name of the pixel format `image` has, or would have once in main memory (a device picture
// is judged by its device's memory format); empty when it cannot be read (null included).
std::string format_en_memoire(const AVFrame* image) noexcept;

// Hardware device type names FFmpeg was built with ("vdpau", "cuda", "vaapi", ...).
std::vector<std::string> types_materiels();
// Version text of the decoding library's interface ("59.37.100").
std::string version_interface();

// An encoder to open. Pixel format names as FFmpeg writes them.
struct ParametresEncodeur {
    int largeur = 0;
    int hauteur = 0;
    int images_par_seconde = 30;
    std::string format_pixel = "yuv420p";
    OptionsAV options;
    bool entete_global = false;  // extradata instead of in-band headers (MP4, FLV)
    int base_temps = 0;          // time base 1 / base_temps; 0: 1 / images_par_seconde
    std::int64_t debit = 0;      // bits per second; 0: the encoder's default
};

// Opens video encoder `nom`. An encoder that takes only hardware pictures (h264_vaapi) gets
// its device and a pool of device pictures in `format_pixel`; feed it with vers_carte.
// Failures are ErreurAV with FFmpeg's text ("Function not implemented", ...), or
// "EncoderNotFoundError" when the library has no such encoder.
ContexteCodec ouvrir_encodeur_video(const std::string& nom, const ParametresEncodeur& p);
// A main-memory picture uploaded to the encoder's device when it takes device pictures;
// otherwise a reference to the same picture.
ImageAV vers_carte(AVCodecContext* encodeur, const AVFrame* image);

// One uniform or drawn picture in rgb24 (3 bytes per pixel, rows of 3 × largeur bytes).
struct ImageRGB {
    int largeur = 0;
    int hauteur = 0;
    std::vector<std::uint8_t> pixels;
    std::int64_t pts = 0;  // in units of 1 / images_par_seconde
};

// Encodes `images` with encoder `encodeur` into a container of format `format` ("mp4",
// "matroska", "h264") written in memory, trailer included, and returns the file's bytes.
// The pictures are converted to the encoder's pixel format; the encoder is drained at the end.
std::string encoder_en_memoire(const std::string& format, const std::string& encodeur,
                               const ParametresEncodeur& p, const std::vector<ImageRGB>& images);

}  // namespace vistrel::video
