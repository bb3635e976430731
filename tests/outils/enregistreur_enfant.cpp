// An MP4 recording of a generated programme, for the kill test of the recordings.
//   enregistreur_enfant <folder>
// "PRET <file>" on standard error once the first packets are written; then it records until it
// is killed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/output/rtmp.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    using namespace vistrel::output;
    const std::string fichier = build_url("file", "-", argv[1]);
    ReglagesStreamer r;
    r.destinations = {{"file", fichier}};
    r.width = 640;
    r.height = 360;
    r.preset = "ultrafast";
    r.encoder = "cpu";
    r.video_bitrate = "1500k";
    RtmpStreamer s(r);
    auto n = std::make_shared<std::atomic<int>>(0);
    s.video_provider([n](double) -> std::shared_ptr<const cv::Mat> {
        auto image = std::make_shared<cv::Mat>(360, 640, CV_8UC3, cv::Scalar(40, 60, 80));
        const int x = (n->fetch_add(1) * 8) % 640;
        cv::rectangle(*image, cv::Rect(x, 0, 32, 360), cv::Scalar(240, 240, 240), cv::FILLED);
        return image;
    });
    s.start();
    while (s.destinations().front()->packets() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string pret = "PRET " + fichier + "\n";
    if (::write(2, pret.data(), pret.size()) < 0) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
