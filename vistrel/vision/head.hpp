#pragma once
// Faces found in an image: box, landmarks and print of each, as the face models saw them.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace vistrel::vision {

// One face entry. Where the head is, is decided by the head location, which reads the box and
// the landmarks: the middle of the eyes falls on the centre of the head, the box stops at the chin.
struct Visage {
    std::array<double, 4> boite{};  // x1, y1, x2, y2 in pixels of the image given
    // Every landmark of the model, K × 2 CV_64F (left eye, right eye, nose, mouth corners for the
    // packs used); a third column, when present, is a confidence. Empty: none.
    cv::Mat points;
    // Unit-length 1 × N CV_32F print; empty when recognition is off or gave nothing usable.
    cv::Mat empreinte;
    // Detection score; absent on an entry that carries none (counts as 1.0).
    std::optional<double> confiance;
};

// The shipped face pack `model`: in an install, below the shipped-models folder; otherwise an
// "insightface/models/<model>" folder found where the engine's other models are found. Nothing
// is ever fetched: a pack missing, outside its root or with fewer than two ONNX files throws
// ErreurFichierIntrouvable "Modèles de visage absents de l’installation : <model>".
std::filesystem::path dossier_pack_visage(const std::string& model);

// Execution providers of several models: distinct, in ascending order.
std::vector<std::string> fournisseurs_distincts(const std::vector<std::vector<std::string>>& par_modele);
// Whether a provider list runs on a GPU ("CUDA" or "Tensorrt" in a name).
bool fournisseurs_sur_gpu(const std::vector<std::string>& providers);

// What finds faces in an image; the analysis holds the shared face detector through it.
class DetecteurVisages {
public:
    virtual ~DetecteurVisages() = default;
    // Faces of an 8-bit BGR image, best score first; the models' errors reach the caller.
    virtual std::vector<Visage> detecter(const cv::Mat& image) const = 0;
};

// The face pack's two graphs run by OpenCV dnn on the processor: a detector (strides 8, 16, 32,
// two anchors per place, box and five-landmark distances) and a 112 × 112 recogniser giving the
// print. They are told apart by what their graphs declare. detecter() may be called from several
// threads at once: each network has its own lock.
class FaceDetector : public DetecteurVisages {
public:
    static constexpr int ENTREE_VISAGE = 112;

    // Throws the missing-pack error, ErreurValeur naming the file for a graph of unexpected
    // shapes or an unreadable one. `device`: "cuda…", "mps" or "cpu"; only the processor runs here.
    explicit FaceDetector(const std::string& model = "buffalo_l", const std::string& device = "cuda:0",
                          int det_size = 640, int min_face_px = 40, double det_thresh = 0.35,
                          bool reconnaissance = true);
    ~FaceDetector() override;
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // What really runs the loaded models, distinct and sorted.
    std::vector<std::string> providers() const;
    bool sur_gpu() const;
    bool reconnaissance() const;
    double det_thresh() const;
    int min_face_px() const;
    const std::filesystem::path& dossier() const;

    // Faces of an 8-bit BGR image, best score first; the larger side of each box is at least
    // min_face_px. The models' errors reach the caller.
    std::vector<Visage> detecter(const cv::Mat& image) const override;
    // N × 5 CV_32F rows x1, y1, x2, y2, 1.0 (0 × 5 without faces).
    cv::Mat detect(const cv::Mat& image) const;

    // The 112 × 112 crop the recogniser compares: the face turned upright by the least-squares
    // similarity of its first five landmarks onto the reference template. Empty with fewer than
    // five landmarks or landmarks that give no transform; never throws.
    static cv::Mat entree(const cv::Mat& image, const cv::Mat& points);
    // That similarity (image → crop), none when the landmarks give none.
    static std::optional<cv::Matx23d> alignement(const cv::Mat& points);

    // Makes a GPU runtime's libraries findable on platforms with a DLL search path; elsewhere it
    // only says so at debug level. Succeeds at most once per process.
    static void _expose_cuda_dlls();
    static bool dlls_exposees();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::vision
