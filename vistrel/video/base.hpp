#pragma once
// The image record, the video-source contract and the dating of images on their stream's own
// clock. Every video input hands out Frame records dated on horloge_video().
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/horloge.hpp"

namespace vistrel {
class Charge;
}

namespace vistrel::video {

class Relais;

using vistrel::horloge_video;

// One decoded picture. Published as shared_ptr<const Frame>: "the very same image" is the
// same pointer.
struct Frame {
    cv::Mat image;           // 8-bit BGR, height × width × 3
    double timestamp = 0.0;  // seconds on horloge_video
    std::int64_t index = 0;  // number in the source's sequence; a gap means images lost at the source
};

using FramePtr = std::shared_ptr<const Frame>;

// The contract of every video input. Built without touching its input; open() acquires it,
// read() is called in a loop by one reader, close() releases it.
class VideoSource {
public:
    VideoSource() = default;
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;
    virtual ~VideoSource() = default;

    // Fails with an error whose message is the operator's sentence.
    virtual void open() = 0;
    // The next image; null when the stream has ended (or, for a threaded source, when nothing
    // new came within its default bound or its decoding stopped).
    virtual FramePtr read() = 0;
    virtual void close() = 0;
    // (width, height); (0, 0) before the first successful open.
    virtual std::pair<int, int> size() const = 0;

    // What really decodes the images: "processeur" unless the source knows better; none while
    // not yet known.
    virtual std::optional<std::string> decodage() const { return std::string("processeur"); }
    // True for a source that dates its images on the stream's presentation times itself.
    virtual bool datee_par_source() const { return false; }
    // Sources that report their decoding time take the camera's load meter and name; sources
    // that copy their compressed stream take the camera's relay. No-ops elsewhere.
    virtual bool accepte_charge() const { return false; }
    virtual void fixer_charge(std::shared_ptr<Charge>) {}
    virtual void fixer_nom(const std::string&) {}
    virtual bool accepte_relais() const { return false; }
    virtual void fixer_relais(std::shared_ptr<Relais>) {}
    // True when the source carries an H.264 relay now.
    virtual bool porte_relais() const { return false; }
    // Sources that convert each decoded picture may skip the conversions nobody needs: a
    // ceiling per second, 0 for every image. Sources that cannot keep every image and ignore it.
    virtual bool accepte_conversion_fps() const { return false; }
    virtual void fixer_conversion_fps(double /*fps*/) {}
    virtual double conversion_fps() const { return 0.0; }
    virtual std::int64_t conversions_evitees() const { return 0; }
    // True while the source leads its own reconnection (its camera then leaves it open through
    // a silence); false for a source that cannot, or that gave up.
    virtual bool se_reconnecte() const { return false; }
    // Reconnections the source made by itself; 0 for a source that keeps no such count.
    virtual std::int64_t reconnexions() const { return 0; }
    // Images whose decoding failed; 0 for a source that keeps no such count.
    virtual std::int64_t erreurs_decodage() const { return 0; }

    // Iteration: read() until the first null, which is not yielded and ends the loop.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = FramePtr;
        using difference_type = std::ptrdiff_t;
        using pointer = const FramePtr*;
        using reference = const FramePtr&;

        iterator() = default;
        explicit iterator(VideoSource* s) : source_(s) { suivant(); }
        reference operator*() const { return courant_; }
        iterator& operator++() {
            suivant();
            return *this;
        }
        void operator++(int) { suivant(); }
        bool operator==(const iterator& o) const { return source_ == o.source_; }

    private:
        void suivant() {
            courant_ = source_->read();
            if (!courant_) source_ = nullptr;
        }
        VideoSource* source_ = nullptr;
        FramePtr courant_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
};

// Scoped use: opens on construction (an opening that fails leaves nothing to close), closes
// when the scope ends, normally or through an error.
class SourceOuverte {
public:
    explicit SourceOuverte(VideoSource& s) : s_(s) { s_.open(); }
    ~SourceOuverte() {
        try {
            s_.close();
        } catch (...) {
        }
    }
    SourceOuverte(const SourceOuverte&) = delete;
    SourceOuverte& operator=(const SourceOuverte&) = delete;
    VideoSource& operator*() const { return s_; }
    VideoSource* operator->() const { return &s_; }

private:
    VideoSource& s_;
};

// Dates a source's images on the stream's presentation times re-based onto horloge_video,
// along the low envelope of the delays (arrival − pts). Used by one thread at a time.
class DateurSource {
public:
    static constexpr double SAUT_S = 1.0;
    static constexpr double DESACCORD_S = 0.25;
    static constexpr double DESCENTE_MAX_S = 0.002;
    static constexpr double FUITE = 0.002;

    DateurSource() = default;
    void recommencer();
    // pts_s: the image's presentation time on the stream clock, none when it has none;
    // arrivee: when it left the decoder, on horloge_video. Strictly increasing results.
    double dater(std::optional<double> pts_s, double arrivee);
    int recalages() const { return recalages_; }
    std::optional<double> decalage() const { return decalage_; }

private:
    double croissante(double date);

    std::optional<double> decalage_;
    std::optional<double> pts_precedent_;
    std::optional<double> arrivee_precedente_;
    std::optional<double> date_precedente_;
    int recalages_ = 0;
};

}  // namespace vistrel::video
