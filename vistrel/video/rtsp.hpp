#pragma once
// Network cameras over RTSP: decoded in a thread of their own ("rtsp-decode") that keeps only
// the newest image, dated on the stream's presentation times and numbered so that a gap means
// images lost at the camera; the source reconnects by itself with a growing delay. Also the
// placeholder of the reserved "ndi" kind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/video/base.hpp"
#include "vistrel/video/ffmpeg.hpp"

namespace vistrel::video {

// The time bounds of a source; tests shorten them.
struct DelaisRtsp {
    double ouverture_s = 5.0;            // the opening, and every later read of the input
    double fermeture_s = 6.5;            // close() waits this long for the decode thread
    double reconnexion_max_s = 10.0;     // ceiling of the wait between reconnection attempts
    double carte_muette_s = 2.0;         // a hardware decoder silent this long after an image
    double carte_muette_depart_s = 12.0; // a hardware decoder without any image since the connection
};

// Wait before a reconnection attempt: the base doubled per failed attempt of the outage
// (exponent at most 8), capped.
double delai_reconnexion(double base, int echecs, double plafond);

// Dating and numbering of one stream's decoded images. Numbers rise by one per image at the
// cadence measured on the pts (median of the recent steps), skip the numbers of images lost at
// the camera, and never go back, also across streams.
class Numeroteur {
public:
    // A new stream begins (each connection): the dater starts again, the step history is kept
    // out of the first step.
    void nouveau_flux();
    // (date on horloge_video, number) of the image with presentation time pts_s (none when it
    // has none), which left the decoder at `arrivee`.
    std::pair<double, std::int64_t> dater(std::optional<double> pts_s, double arrivee);
    const DateurSource& dateur() const { return dateur_; }
    std::int64_t prochain() const { return index_; }

private:
    DateurSource dateur_;
    std::optional<double> pts_numero_;
    FileBornee<double> pas_pts_{15};
    std::int64_t index_ = 0;
};

// What decodes a connection, from its first image: the hardware type asked for when a hardware
// accelerator is attached and the picture came out of the card, else "processeur".
std::string decodage_constate(bool carte, const std::optional<std::string>& materiel_demande);

// Watch over a hardware decoder that stops returning images in mid-stream while packets still
// arrive (a driver reset): the type is refused for the process and the pass ends.
struct VeilleCarte {
    std::optional<std::string> materiel_demande;
    double depuis = 0.0;                  // monotonic time of the connection
    std::optional<double> derniere_image; // monotonic time of its last image
    // Throws ErreurExecution after calling `refuser(type, raison)` when the card is silent.
    void surveiller(bool image_rendue, double maintenant, const std::optional<std::string>& decodage,
                    const DelaisRtsp& delais,
                    const std::function<void(const std::string&, const std::string&)>& refuser);
};

// Whether an H.265 access unit holds a random-access picture (IRAP: NAL types 16 to 23), its
// NAL units given with start codes or each behind a 4-byte length. None when no picture NAL
// can be read in it.
std::optional<bool> acces_aleatoire_hevc(std::string_view octets);

// The host of an address, for the operator's checklist; the address without its credentials
// when it has no host.
std::string _host_of(const std::string& url);

// Why an opening failed, in the operator's words: from FFmpeg's code (0: none: the error's
// first line without credentials, the engine's own text), never FFmpeg's own words.
std::string cause_ouverture(const std::exception& exc, int code_av = 0);

// Twelve lines: the failure and its cause (when given), what to check, in order, then the
// technical detail; no credential in it.
std::string message_connexion(const std::string& url, const std::string& detail, const std::string& cause = "");

class RtspSource : public VideoSource {
public:
    static constexpr double CARTE_MUETTE_S = 2.0;
    static constexpr double CARTE_MUETTE_DEPART_S = 12.0;
    static constexpr double RECONNEXION_MAX_S = 10.0;

    // `permises`: what the stream may open; a camera's is always the RTSP family (a test may
    // stand a local file in for the camera).
    explicit RtspSource(std::string url, bool drop_late_frames = true, double reconnect_delay = 2.0,
                        int max_reconnects = 0, bool low_latency = true, DelaisRtsp delais = {},
                        EntreesPermises permises = ENTREES_RTSP);
    // Stops the decode thread without waiting: it holds its state and releases its input itself.
    ~RtspSource() override;

    void open() override;
    FramePtr read() override { return read(5.0); }
    // The newest image as soon as a new one has arrived; null after `timeout` seconds without
    // one, or when the source does not run.
    FramePtr read(double timeout);
    void close() override;
    std::pair<int, int> size() const override;

    std::optional<std::string> decodage() const override;
    bool datee_par_source() const override { return true; }
    bool accepte_charge() const override { return true; }
    void fixer_charge(std::shared_ptr<Charge> charge) override;
    void fixer_nom(const std::string& nom) override;
    bool accepte_relais() const override { return true; }
    void fixer_relais(std::shared_ptr<Relais> relais) override;
    bool porte_relais() const override { return relais() != nullptr; }

    // True while the decode thread runs and leads its own reconnection.
    bool se_reconnecte() const;

    const std::string& url() const;
    std::string nom() const;
    bool drop_late_frames() const;
    bool low_latency() const;
    double reconnect_delay() const;
    int max_reconnects() const;
    // Ceiling on conversions to BGR per second (0: every image); may change at any time.
    bool accepte_conversion_fps() const override { return true; }
    void fixer_conversion_fps(double fps) override;
    double conversion_fps() const override;
    std::int64_t conversions_evitees() const override;
    std::int64_t erreurs_decodage() const override;
    std::int64_t reconnexions() const override;
    std::optional<std::string> materiel_demande() const;
    std::shared_ptr<Relais> relais() const;

    struct Etat;

private:
    std::shared_ptr<Etat> e_;
    // The decode thread of the last open; replaced only by open() and close().
    PointeurPartage<Fil> fil_;
};

// The reserved "ndi" kind: built, but refuses to open.
class NdiSource : public VideoSource {
public:
    explicit NdiSource(std::string source_name) : source_name_(std::move(source_name)) {}
    void open() override;
    FramePtr read() override;
    void close() override {}
    std::pair<int, int> size() const override { return {0, 0}; }
    const std::string& source_name() const { return source_name_; }

private:
    std::string source_name_;
};

// Not implemented yet (NotImplementedError).
class ErreurNonImplementee : public ErreurExecution {
public:
    using ErreurExecution::ErreurExecution;
    const char* nom_type() const noexcept override { return "NotImplementedError"; }
};

}  // namespace vistrel::video
