#pragma once
// The shared person detector: one pose model (a TorchScript export) for every camera and the
// photo analysis, its inferences serialised by a lock the detector takes itself.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/vision/detection.hpp"

namespace vistrel::vision {

// The 18 skeleton links drawn by the overlay, pairs of COCO keypoint indices.
inline constexpr std::array<std::pair<int, int>, 18> LIAISONS = {{{5, 6},
                                                                 {5, 7},
                                                                 {7, 9},
                                                                 {6, 8},
                                                                 {8, 10},
                                                                 {5, 11},
                                                                 {6, 12},
                                                                 {11, 12},
                                                                 {11, 13},
                                                                 {13, 15},
                                                                 {12, 14},
                                                                 {14, 16},
                                                                 {0, 1},
                                                                 {0, 2},
                                                                 {1, 3},
                                                                 {2, 4},
                                                                 {0, 5},
                                                                 {0, 6}}};

// A raw network output read back to the processor: shape and values in row-major order.
struct SortieBrute {
    std::vector<std::int64_t> forme;
    std::vector<float> valeurs;
};

// Where the letterboxed image lies in the network input: scale and padding of the image
// passed in, so that outputs go back to its pixels.
struct Cadrage {
    int largeur = 0;  // network input, multiples of 32
    int hauteur = 0;
    double echelle = 1.0;
    int gauche = 0;
    int haut = 0;
};

class PersonDetector : public Detecteur {
public:
    static constexpr std::array<int, 7> TAILLES = {480, 640, 736, 832, 960, 1088, 1280};
    struct Tolerance {
        double rtol;
        double atol;
    };
    static constexpr Tolerance TOLERANCE_PUCE{0.002, 0.02};
    // Largest deviation of the channels-last outputs from the plain layout's, relative to the
    // largest plain output, for channels-last to be kept.
    static constexpr double ECART_CANAUX_DERNIERS = 1e-4;

    // `model`: weights name or path ("x.pt" is found as its "x.torchscript" export). Fails on a
    // missing or unreadable file, an output of neither known layout, a device this LibTorch
    // cannot use ("cuda:0", "mps" here: the caller builds again on "cpu"), a failed warm-up.
    explicit PersonDetector(const std::string& model = "yolo26s.pt", const std::string& device = "cuda:0",
                            double conf = 0.35, double iou = 0.5,
                            const std::optional<std::vector<int>>& classes = std::nullopt, bool half = true,
                            int imgsz = 960);
    ~PersonDetector() override;
    PersonDetector(const PersonDetector&) = delete;
    PersonDetector& operator=(const PersonDetector&) = delete;

    // Boxes and keypoints of one 8-bit BGR image, copied for the caller under the lock. An empty
    // or non-BGR image is an ErreurValeur.
    std::optional<Detection> detect_with_points(const cv::Mat& image) override;
    cv::Mat detect(const cv::Mat& image) override;
    // A copy of the last inference's keypoints, taken under the lock.
    std::vector<cv::Mat> points_dernier_appel() const override;

    // Snaps the analysis size to TAILLES (ties to the smaller); the conversion's error (a word,
    // NaN, an infinity) leaves before anything changes.
    void set_imgsz(const Json& valeur);
    void poser_largeur_analyse(long long largeur) override { set_imgsz(Json(largeur)); }
    void _warmup();

    double conf() const { return conf_; }
    double iou() const { return iou_; }
    const std::vector<int>& classes() const { return classes_; }
    bool half() const { return half_; }
    int imgsz() const { return imgsz_.load(); }
    const std::string& device() const { return device_; }
    // Whether the network reads its input in channels-last (on the processor, when it agreed).
    bool canaux_derniers() const;
    bool avec_pose() const override { return avec_pose_; }
    // The inference lock (VERROU_MPS on "mps").
    std::recursive_mutex& verrou() const { return *verrou_; }

    // The nearest size of TAILLES to v, the smaller one on a tie.
    static int taille_proche(std::int64_t v);
    // The black 16:9 image of the warm-up at that size (width × width·9/16).
    static cv::Size taille_prechauffage(int imgsz);
    // Letterbox of an image of that size at that analysis size.
    static Cadrage cadrage(cv::Size image, int imgsz);

    // The GPU check: raises "la puce graphique calcule faux (écart …)" when the outputs differ.
    static void _comparer(const SortieBrute& obtenu, const SortieBrute& attendu);
    // Position by position, except end-to-end outputs ((1, R, C), C < R ≤ 1000): rows as a set.
    static bool _memes_lignes(const SortieBrute& obtenu, const SortieBrute& attendu);
    // Largest deviation over largest |expected|; 0 when equal, infinite when the shapes differ or
    // a value is non-finite on one side only.
    static double _ecart_relatif(const SortieBrute& obtenu, const SortieBrute& attendu);

private:
    struct Impl;
    cv::Mat _detecter(const cv::Mat& image);
    // Moves the weights to channels-last when both layouts answer alike on noise; else stays.
    void _passer_canaux_derniers(const Cadrage& c);

    double conf_;
    double iou_;
    std::recursive_mutex propre_;
    std::recursive_mutex* verrou_;
    std::vector<int> classes_;
    bool half_;
    std::atomic<int> imgsz_;
    std::string device_;
    bool avec_pose_ = false;
    // Written under verrou_ only.
    std::vector<cv::Mat> points_;
    std::atomic<bool> points_dit_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::vision
