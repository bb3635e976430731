#pragma once
// Per-camera multi-object tracker over libs/suivi, and the re-identification models shared by
// every camera and the identity gallery, one loaded copy and one inference lock per model.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "suivi/reid.hpp"
#include "suivi/tracker.hpp"

namespace vistrel::vision {

// The inference lock of a re-identification model: a plain mutex of the model (or of a tracker
// that uses no model), or VERROU_MPS on the Apple GPU. A handle: copies name the same lock.
class VerrouInference {
public:
    explicit VerrouInference(std::mutex& simple) : simple_(&simple) {}
    explicit VerrouInference(std::recursive_mutex& mps) : mps_(&mps) {}
    void lock();
    void unlock();
    // The lock object itself, for comparisons.
    const void* identite() const { return simple_ ? static_cast<const void*>(simple_) : mps_; }
    bool operator==(const VerrouInference& autre) const { return identite() == autre.identite(); }

private:
    std::mutex* simple_ = nullptr;
    std::recursive_mutex* mps_ = nullptr;
};

using ModeleReid = std::shared_ptr<suivi::ReidBackend>;

// The shared model of (weights, device, effective half), loaded on its first request with the
// registry lock held across the load (so concurrent first requests load once). "x.pt" is found
// as its ".torchscript" or ".onnx" export; ".onnx" runs on OpenCV dnn, anything else on
// LibTorch. A failed load stores nothing and reaches the caller.
ModeleReid build_reid_model(const std::string& weights, const std::string& device = "cuda:0", bool half = true);
// The same lock for every caller of one model; VERROU_MPS for a model on "mps".
VerrouInference verrou_reid(const ModeleReid& modele);
// Deletes the lock files an interrupted load may have left for this weights file (in the
// temporary folder and beside the weights): only those two exact paths, only regular files
// (never a link, never a folder). Returns the deleted paths.
std::vector<std::filesystem::path> liberer_verrous_orphelins(const std::filesystem::path& chemin);

class MultiObjectTracker {
public:
    // Configuration name -> tracker class name, and what each tracker accepts.
    static const std::map<std::string, std::string>& _TRACKERS();
    static const std::map<std::string, std::string>& _CMC_ALIAS();

    // Refuses a name outside _TRACKERS ("Tracker inconnu : …") and, before any model loads,
    // a name the tracking library does not build (with its own message).
    explicit MultiObjectTracker(const std::string& tracker_type = "botsort",
                                const std::string& reid_weights = "osnet_x0_25_msmt17.pt",
                                const std::string& device = "cuda:0", bool half = true,
                                const std::string& cmc_method = "ecc", int frame_rate = 30, bool with_reid = true);
    MultiObjectTracker(const MultiObjectTracker&) = delete;
    MultiObjectTracker& operator=(const MultiObjectTracker&) = delete;

    // detections: N × 6 CV_32F (or empty); image: the 8-bit BGR image they come from.
    // Returns M × 8 CV_32F tracks, 0 × 8 when there are none.
    cv::Mat update(const cv::Mat& detections, const cv::Mat& image);
    // Of the last update: a track id the tracker ended → the id it kept for that person on the
    // same spot (the older number it gives back). Read on the thread that calls update.
    const std::map<int, int>& relais() const { return relais_; }

    const std::string& tracker_type() const { return tracker_type_; }
    // Options the library tracker was finally built with.
    const suivi::Options& options() const { return options_; }
    VerrouInference verrou() const { return verrou_; }

private:
    std::string tracker_type_;
    suivi::Options options_;
    std::mutex propre_;
    VerrouInference verrou_{propre_};
    std::unique_ptr<suivi::Tracker> tracker_;
    std::map<int, int> relais_;
};

}  // namespace vistrel::vision
