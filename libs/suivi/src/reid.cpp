#include "suivi/reid.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace suivi {

cv::Mat crop_box(const cv::Mat& image, const float* box) {
    const int x1 = std::clamp(static_cast<int>(std::floor(box[0])), 0, image.cols - 1);
    const int y1 = std::clamp(static_cast<int>(std::floor(box[1])), 0, image.rows - 1);
    const int x2 = std::clamp(static_cast<int>(std::ceil(box[2])), x1 + 1, image.cols);
    const int y2 = std::clamp(static_cast<int>(std::ceil(box[3])), y1 + 1, image.rows);
    return image(cv::Rect(x1, y1, x2 - x1, y2 - y1));
}

cv::Mat reid_input_image(const cv::Mat& crop, const ReidPreprocess& pre) {
    cv::Mat patch;
    cv::resize(crop, patch, pre.input_size, 0, 0, cv::INTER_LINEAR);
    return patch;
}

cv::Mat make_reid_blob(const cv::Mat& boxes, const cv::Mat& image, const ReidPreprocess& pre) {
    if (image.empty() || image.type() != CV_8UC3) {
        throw std::invalid_argument("ReID : image BGR 8 bits attendue");
    }
    if (!boxes.empty() && (boxes.type() != CV_32F || boxes.cols < 4)) {
        throw std::invalid_argument("ReID : boîtes attendues en matrice CV_32F de 4 colonnes au moins");
    }
    const int n = boxes.empty() ? 0 : boxes.rows;
    const int w = pre.input_size.width;
    const int h = pre.input_size.height;
    const int sizes[4] = {n, 3, h, w};
    cv::Mat blob(4, sizes, CV_32F);
    for (int i = 0; i < n; ++i) {
        cv::Mat patch = reid_input_image(crop_box(image, boxes.ptr<float>(i)), pre);
        cv::cvtColor(patch, patch, cv::COLOR_BGR2RGB);
        patch.convertTo(patch, CV_32F, 1.0 / 255.0);
        cv::subtract(patch, pre.mean, patch);
        cv::divide(patch, pre.std, patch);
        std::vector<cv::Mat> planes;
        for (int c = 0; c < 3; ++c) planes.emplace_back(h, w, CV_32F, blob.ptr<float>(i, c));
        cv::split(patch, planes);
    }
    return blob;
}

void normalize_rows(cv::Mat& features) {
    for (int i = 0; i < features.rows; ++i) {
        cv::Mat row = features.row(i);
        const double n = cv::norm(row);
        if (n > 0) row /= n;
    }
}

struct OnnxReid::Impl {
    cv::dnn::Net net;
    ReidPreprocess pre;
};

OnnxReid::OnnxReid(const std::string& path, const std::string& device, ReidPreprocess pre)
    : impl_(std::make_unique<Impl>()), device_(device) {
    if (device != "cpu") {
        throw std::invalid_argument("Périphérique « " + device + " » non pris en charge par OpenCV dnn (cpu seulement)");
    }
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("Modèle ReID introuvable : " + path);
    }
    try {
        impl_->net = cv::dnn::readNetFromONNX(path);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("Modèle ReID ONNX illisible : " + path + " (" + e.what() + ")");
    }
    impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    impl_->pre = pre;
}

OnnxReid::~OnnxReid() = default;

std::optional<ReidPreprocess> OnnxReid::preprocess() const { return impl_->pre; }

cv::Mat OnnxReid::get_features(const cv::Mat& boxes, const cv::Mat& image) {
    if (boxes.empty() || boxes.rows == 0) return cv::Mat(0, 0, CV_32F);
    const cv::Mat blob = make_reid_blob(boxes, image, impl_->pre);
    const auto run = [&](const cv::Mat& input, int n) {
        impl_->net.setInput(input);
        cv::Mat out = impl_->net.forward();
        if (out.empty() || out.size[0] != n) {
            throw std::runtime_error("Modèle ReID ONNX : une ligne de sortie par boîte attendue");
        }
        return out.reshape(1, n).clone();
    };
    cv::Mat features;
    try {
        features = run(blob, boxes.rows);
    } catch (const std::exception&) {
        // Exports with a fixed batch of one: one box at a time.
        if (boxes.rows == 1) throw;
        for (int i = 0; i < boxes.rows; ++i) {
            const int sizes[4] = {1, 3, blob.size[2], blob.size[3]};
            const cv::Mat one(4, sizes, CV_32F, const_cast<float*>(blob.ptr<float>(i)));
            features.push_back(run(one, 1));
        }
    }
    if (features.type() != CV_32F) features.convertTo(features, CV_32F);
    normalize_rows(features);
    return features;
}

}  // namespace suivi
