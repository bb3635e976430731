/*
 * Delivers images from a video file or a USB camera through OpenCV, as frames stamped with the
 * video clock and a rising index. Both sources follow the same order: open, then repeated read,
 * then close, which the destructors also call and which may be repeated. A read with no capture or
 * no image returns null, while a failed opening throws. Captures sit behind the Capture interface,
 * and the device version serialises opening and release across the process.
 */
#include "vistrel/video/local.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>

#include <opencv2/videoio.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.local"); }

// Forwards straight to cv::VideoCapture without a lock; its constructor arguments select the
// overload, here a path and a back-end.
class CaptureOpenCV final : public Capture {
public:
    template <typename... A>
    explicit CaptureOpenCV(const A&... a) : cap_(a...) {}
    bool isOpened() const override { return cap_.isOpened(); }
    double get(int prop) const override { return cap_.get(prop); }
    bool set(int prop, double valeur) override { return cap_.set(prop, valeur); }
    bool read(cv::Mat& image) override { return cap_.read(image); }
    void release() override { cap_.release(); }

private:
    cv::VideoCapture cap_;
};

// OpenCV's device back-ends share unguarded state (its back-end registry, the camera libraries
// it reaches): devices opened or released from several threads at once corrupt the heap.
// Every open and release of a device by index in the process goes through this one lock.
std::mutex& verrou_appareils() {
    // Allocated once and never deleted, so the lock still exists if a capture is destroyed during
    // static destruction.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Holds the capture through a pointer so that construction and destruction can both happen under
// the lock. Reads and property calls don't take it, so one camera waiting for an image doesn't
// hold up another's opening.
class CaptureAppareil final : public Capture {
public:
    CaptureAppareil(int index, int api) {
        std::lock_guard garde(verrou_appareils());
        cap_ = std::make_unique<cv::VideoCapture>(index, api);
    }
    ~CaptureAppareil() override {
        // The reset must happen in this body: left to the member's own destructor, it would run
        // after the guard had let go of the lock.
        std::lock_guard garde(verrou_appareils());
        cap_.reset();
    }
    bool isOpened() const override { return cap_->isOpened(); }
    double get(int prop) const override { return cap_->get(prop); }
    bool set(int prop, double valeur) override { return cap_->set(prop, valeur); }
    bool read(cv::Mat& image) override { return cap_->read(image); }
    void release() override {
        std::lock_guard garde(verrou_appareils());
        cap_->release();
    }

private:
    std::unique_ptr<cv::VideoCapture> cap_;
};

// NaN and infinities become 0, because converting them to int is undefined; other values are
// truncated.
int entier_propriete(const Capture& cap, int prop) {
    const double v = cap.get(prop);
    return std::isfinite(v) ? static_cast<int>(v) : 0;
}

FramePtr nouvelle_image(cv::Mat image, double t, std::int64_t index) {
    auto f = std::make_shared<Frame>();
    f->image = std::move(image);
    f->timestamp = t;
    f->index = index;
    return f;
}

}  // namespace

std::unique_ptr<Capture> capture_fichier(const std::string& chemin) {
    // FFmpeg, the reader the file was checked with.
    return std::make_unique<CaptureOpenCV>(chemin, cv::CAP_FFMPEG);
}

std::unique_ptr<Capture> capture_appareil(int index, int api) { return std::make_unique<CaptureAppareil>(index, api); }

// ---- file ----------------------------------------------------------------------------------

FileSource::FileSource(std::string path, bool loop, bool realtime, const Horloge& horloge)
    : path_(std::move(path)), loop_(loop), realtime_(realtime), horloge_(horloge) {}

FileSource::~FileSource() { close(); }

// Only a missing file is reworded here; another refusal by verifier_fichier_video, such as a
// playlist, reaches the caller with its own message.
void FileSource::open() {
    std::string chemin;
    try {
        // A regular local file that names no other input: the page chooses this path.
        chemin = verifier_fichier_video(vistrel_layout::resource_path(path_));
    } catch (const ErreurFichierIntrouvable&) {
        throw ErreurExecution("Impossible d'ouvrir la vidéo : " + path_);
    }
    cap_ = capture_fichier(chemin);
    if (!cap_->isOpened()) throw ErreurExecution("Impossible d'ouvrir la vidéo : " + path_);
    const double fps = cap_->get(cv::CAP_PROP_FPS);
    // A file that reports no usable rate is paced as a 30 images/s camera.
    fps_ = (std::isfinite(fps) && fps > 0.0) ? fps : 30.0;
    // The schedule starts at opening, so in real time the first image is due one period later: 40
    // ms at 25 images/s.
    next_deadline_ = horloge_.video().secondes();
    const auto [l, h] = size();
    log().info("Fichier ouvert : %s (%.1f fps, %dx%d)", path_, fps_, l, h);
}

FramePtr FileSource::read() {
    if (!cap_) return nullptr;
    cv::Mat image;
    if (!cap_->read(image) || image.empty()) {
        if (!loop_) return nullptr;
        // One rewind per call: if the read after it fails too, null is returned rather than
        // looping forever on a file that yields nothing. index_ keeps rising across the rewind.
        cap_->set(cv::CAP_PROP_POS_FRAMES, 0);
        if (!cap_->read(image) || image.empty()) return nullptr;
    }
    if (realtime_) {
        // With a deadline of 10.00 at 25 images/s, the next is 10.04: at 10.01 the reader sleeps
        // 0.03 s, at 10.05 it doesn't sleep and 10.05 becomes the new base.
        next_deadline_ += 1.0 / fps_;
        const double attente = next_deadline_ - horloge_.video().secondes();
        if (attente > 0.0) {
            horloge_.dormir(attente);
        } else {
            // Late reader: the schedule restarts from now, with no burst to catch up.
            next_deadline_ = horloge_.video().secondes();
        }
    }
    // The timestamp is taken after the wait, so it tells when the image is handed over, not when
    // it was decoded.
    return nouvelle_image(std::move(image), horloge_.video().secondes(), index_++);
}

void FileSource::close() {
    if (cap_) {
        cap_->release();
        cap_.reset();
    }
}

std::pair<int, int> FileSource::size() const {
    if (!cap_) return {0, 0};
    return {entier_propriete(*cap_, cv::CAP_PROP_FRAME_WIDTH), entier_propriete(*cap_, cv::CAP_PROP_FRAME_HEIGHT)};
}

// ---- USB -----------------------------------------------------------------------------------

std::vector<EssaiCapture> essais_capture(const std::string& backend) {
    // The comparison is exact and expects lower case, which the UsbSource constructor ensures. An
    // unrecognised name gets the platform's default list, in order of preference.
    const EssaiCapture msmf{cv::CAP_MSMF, "MSMF"};
    const EssaiCapture dshow{cv::CAP_DSHOW, "DSHOW"};
    if (backend == "msmf") return {msmf};
    if (backend == "dshow") return {dshow};
#ifdef _WIN32
    return {msmf, dshow};
#else
    // Named, never OpenCV's any-back-end choice: that one loads and tries every camera library
    // it knows (still cameras, FireWire), none of them made for a UVC device.
    return {{cv::CAP_V4L2, "V4L2"}};
#endif
}

UsbSource::UsbSource(int index, int width, int height, int fps, std::string backend, Ouvreur ouvrir)
    : index_(index),
      width_(width),
      height_(height),
      fps_(fps),
      backend_(minuscules(backend)),
      ouvrir_(std::move(ouvrir)) {}

UsbSource::~UsbSource() { close(); }

// Tries the back-ends in order and keeps the first that delivers an image. A refusal or an empty
// read is noted and the next one is tried; an exception ends the whole opening.
void UsbSource::open() {
    std::vector<std::string> rapports;
    for (const auto& essai : essais_capture(backend_)) {
        std::unique_ptr<Capture> cap = ouvrir_(index_, essai.api);
        if (!cap || !cap->isOpened()) {
            rapports.push_back(essai.nom + ": ouverture refusée");
            if (cap) cap->release();
            continue;
        }
        bool adoptee = false;
        try {
            _set_if_needed(*cap, cv::CAP_PROP_FRAME_WIDTH, width_, 0.5);
            _set_if_needed(*cap, cv::CAP_PROP_FRAME_HEIGHT, height_, 0.5);
            _set_if_needed(*cap, cv::CAP_PROP_FPS, fps_, 0.5);
            // DirectShow otherwise often falls back to uncompressed YUY2, which saturates USB at 1080p.
            if (essai.api == cv::CAP_DSHOW) cap->set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
            // Asks for a queue of one image, so that a slow reader gets a recent picture rather
            // than a backlog.
            cap->set(cv::CAP_PROP_BUFFERSIZE, 1);
            cv::Mat essai_image;
            // A device can open and still deliver nothing, so a test image is required; it is then
            // discarded, not returned by the first read.
            if (!cap->read(essai_image) || essai_image.empty()) {
                rapports.push_back(essai.nom + ": aucune image");
                cap->release();
                continue;
            }
            cap_ = std::move(cap);
            // From here cap_ owns the device. If a later step throws, the handler takes it back
            // and releases it, leaving the source closed.
            adoptee = true;
            // Format and size are read back because the device may not have accepted what was
            // asked.
            std::string format = _fourcc_str(cap_->get(cv::CAP_PROP_FOURCC));
            if (format.empty()) format = "natif";
            const auto [l, h] = size();
            log().info("USB #%d ouverte via %s — %dx%d, format %s", index_, essai.nom, l, h, format);
            if (essai.nom == "DSHOW" && format == "YUY2" && width_ > 800) {
                log().warning(
                    "DSHOW en YUY2 non compressé : la cadence sera très basse. Baisser la résolution ou forcer "
                    "backend: msmf.");
            }
            return;
        } catch (...) {
            if (adoptee) {
                cap = std::move(cap_);
                cap_.reset();
            }
            if (cap) cap->release();
            throw;
        }
    }
    std::string essais;
    // Gives, for example, "MSMF: ouverture refusée | DSHOW: aucune image".
    for (std::size_t i = 0; i < rapports.size(); ++i) essais += (i ? " | " : "") + rapports[i];
    throw ErreurExecution("Impossible d'ouvrir la caméra USB #" + std::to_string(index_) + ".\n  Essais : " + essais +
                          "\n  Une autre application l'utilise-t-elle (Teams, Zoom, l'appareil photo Windows) ?");
}

FramePtr UsbSource::read() {
    if (!cap_) return nullptr;
    cv::Mat image;
    // A failed read leaves the device open, so the caller may read again or close.
    if (!cap_->read(image) || image.empty()) return nullptr;
    return nouvelle_image(std::move(image), horloge_video(), frame_index_++);
}

void UsbSource::close() {
    if (cap_) {
        cap_->release();
        cap_.reset();
    }
}

std::pair<int, int> UsbSource::size() const {
    if (!cap_) return {0, 0};
    return {entier_propriete(*cap_, cv::CAP_PROP_FRAME_WIDTH), entier_propriete(*cap_, cv::CAP_PROP_FRAME_HEIGHT)};
}

void _set_if_needed(Capture& cap, int prop, double valeur, double tolerance) {
    std::optional<double> actuelle;
    try {
        actuelle = cap.get(prop);
    } catch (...) {
    }
    // The negated comparison makes a NaN reading lead to a set as well.
    if (!actuelle || !(std::fabs(*actuelle - valeur) <= tolerance)) cap.set(prop, valeur);
}

// Unpacks a four-character code, low byte first: 844715353 is 0x32595559, bytes 59 55 59 32, hence
// "YUY2".
std::string _fourcc_str(double valeur) {
    if (!std::isfinite(valeur)) return {};
    // Going through 64 bits lets a negative reading wrap to its 32-bit pattern (-1 gives
    // 0xFFFFFFFF); a direct conversion to unsigned would be undefined.
    const auto code = static_cast<std::uint32_t>(static_cast<std::int64_t>(valeur));
    // No format at all reads as "natif" rather than four NUL characters.
    if (code == 0) return {};
    auto blanc = [](unsigned c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 133 || c == 160; };
    unsigned octets[4];
    for (int i = 0; i < 4; ++i) octets[i] = (code >> (8 * i)) & 0xFF;
    // Blanks are trimmed at the ends only, so "Y16 " becomes "Y16".
    int debut = 0, fin = 4;
    while (debut < fin && blanc(octets[debut])) ++debut;
    while (fin > debut && blanc(octets[fin - 1])) --fin;
    std::string sortie;
    // Bytes of 128 and above are encoded as code points, which keeps the text valid UTF-8 for the
    // log.
    for (int i = debut; i < fin; ++i) ajouter_utf8(sortie, static_cast<char32_t>(octets[i]));
    return sortie;
}

}  // namespace vistrel::video
