#pragma once
// The gallery side of re-identification: the extractor contract and its factory, the two
// extractors (a shared tracking-library model, or any ONNX model), and the per-camera manager
// that binds every track to a persistent identity, by the face first, by the body otherwise.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/vision/cadence.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/tracker.hpp"

namespace vistrel::vision {

// (height, width) of a model input.
using Forme = std::pair<int, int>;
using Boite = std::array<double, 4>;

// The box rounded (halves to even), bounded to the image with at least one pixel, cut and
// stretched to `forme`; empty when the image holds no pixel.
cv::Mat _decoupe_redimensionnee(const Boite& boite, const cv::Mat& image, Forme forme);
// Bilinear stretch to `forme` = (height, width).
cv::Mat _redimensionner(const cv::Mat& crop, Forme forme);

class ReIDExtractor {
public:
    static constexpr Forme ENTREE{256, 128};

    virtual ~ReIDExtractor() = default;
    // boxes: N × 4 (x1, y1, x2, y2) in pixels of the 8-bit BGR image. N × dim() CV_32F rows of
    // unit length, in box order; may be called from several threads.
    virtual cv::Mat embed(const cv::Mat& boxes, const cv::Mat& image) = 0;
    virtual int dim() const = 0;
    // The 8-bit BGR picture the model receives for the box, before normalisation; empty
    // when none can be cut.
    virtual cv::Mat entree(const Boite& boite, const cv::Mat& image);
};

// The gallery extractor on a tracking-library model, shared with the trackers that ask for
// the same weights (one loaded copy, one inference lock).
class BoxmotReID : public ReIDExtractor {
public:
    explicit BoxmotReID(const std::string& weights = "clip_market1501.pt", const std::string& device = "cuda:0",
                        bool half = true);
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat& image) override;
    int dim() const override;
    cv::Mat entree(const Boite& boite, const cv::Mat& image) override;

    const ModeleReid& backend() const { return _backend; }
    const VerrouInference& verrou() const { return _verrou; }

private:
    ModeleReid _backend;
    VerrouInference _verrou;
    std::atomic<int> _dim{0};
};

// Any ONNX re-identification model taking an ImageNet-normalised N × 3 × H × W input, run on
// the processor by OpenCV dnn.
class OnnxReID : public ReIDExtractor {
public:
    explicit OnnxReID(const std::string& onnx_path, const std::string& device = "cuda:0",
                      Forme input_size = {384, 128});
    ~OnnxReID() override;
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat& image) override;
    int dim() const override;
    cv::Mat entree(const Boite& boite, const cv::Mat& image) override;

    // What the device asked for; OpenCV dnn here always runs on the processor.
    std::vector<std::string> providers;
    std::string input_name;
    int height;
    int width;

private:
    struct Reseau;
    std::unique_ptr<Reseau> _reseau;
    // The declared last output size, or none when it is symbolic or absent.
    std::optional<std::int64_t> _dim;
};

// The extractor of the `reid` section, or null when gallery re-identification is off.
// ErreurValeur "reid.backend='onnx' exige reid.onnx_path" / "Backend ReID inconnu : '…'".
std::shared_ptr<ReIDExtractor> build_reid(const Json& cfg, const std::string& device = "cuda:0");

// One track's identity; replaced whole, never edited.
struct EntreeIdentite {
    int identity = 0;
    double confidence = 0.0;
    int seen = 1;
    std::string par;
    bool operator==(const EntreeIdentite&) const = default;
};

using CarteIdentites = std::map<int, EntreeIdentite>;
// Face prints of the pass by track id; an absent print counts as none.
using VisagesPasse = std::vector<std::pair<int, std::optional<Empreinte>>>;

// Per camera. update() runs on the camera's analysis thread; the other threads read the
// published snapshot (identity_of, snapshot), never the map being changed.
class IdentityManager {
public:
    IdentityManager(std::shared_ptr<ReIDExtractor> extractor, std::shared_ptr<IdentityGallery> gallery,
                    const Json& every_n_frames = 10, double min_box_px = 60,
                    std::optional<double> intervalle_s = std::nullopt);
    virtual ~IdentityManager() = default;

    // tracks: rows x1, y1, x2, y2, track id, ...; now in monotonic seconds (read when absent).
    virtual const CarteIdentites& update(const cv::Mat& tracks, const cv::Mat& image, const VisagesPasse& visages = {},
                                 std::optional<double> now = std::nullopt);
    // The published entry of this track, or none.
    virtual std::optional<EntreeIdentite> identity_of(int track_id) const;
    std::shared_ptr<const CarteIdentites> snapshot() const { return _publie.load(); }
    std::size_t gallery_size() const;

    const std::shared_ptr<ReIDExtractor> extractor;
    const std::shared_ptr<IdentityGallery> gallery;
    const int every_n_frames;
    const double intervalle_s;
    const double min_box_px;

private:
    void publier();

    Cadence _cadence;
    CarteIdentites _map;
    std::map<int, int> _lie_par_visage;
    bool _echec_dit = false;
    PointeurPartage<const CarteIdentites> _publie;
};

}  // namespace vistrel::vision
