#pragma once
// Local inputs read through OpenCV capture in the caller's thread: a video file played as a
// camera (looped, paced at its own rate) and a USB (UVC) camera elsewhere than macOS.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/base.hpp"

namespace cv {
class VideoCapture;
}

namespace vistrel::video {

// The few capture operations the sources use, so that a device can be stood in for.
class Capture {
public:
    virtual ~Capture() = default;
    virtual bool isOpened() const = 0;
    virtual double get(int prop) const = 0;
    virtual bool set(int prop, double valeur) = 0;
    // False when no image came.
    virtual bool read(cv::Mat& image) = 0;
    virtual void release() = 0;
};

// OpenCV's VideoCapture on a file name (through FFmpeg) or a device index with an API
// preference; a device is opened and released under one lock of the process, any thread.
std::unique_ptr<Capture> capture_fichier(const std::string& chemin);
std::unique_ptr<Capture> capture_appareil(int index, int api);

// A file source opens only a regular local file that names no other input (no playlist, no
// list): its path may come from the page.
class FileSource : public VideoSource {
public:
    explicit FileSource(std::string path, bool loop = true, bool realtime = true,
                        const Horloge& horloge = horloge_systeme());
    ~FileSource() override;

    void open() override;
    FramePtr read() override;
    void close() override;
    std::pair<int, int> size() const override;

    const std::string& path() const { return path_; }
    bool loop() const { return loop_; }
    bool realtime() const { return realtime_; }
    double fps() const { return fps_; }

private:
    std::string path_;
    bool loop_;
    bool realtime_;
    const Horloge& horloge_;
    std::unique_ptr<Capture> cap_;
    std::int64_t index_ = 0;  // never reset: numbers keep rising across loops and openings
    double fps_ = 30.0;
    double next_deadline_ = 0.0;
};

// One back-end attempt: OpenCV API preference and the name used in messages.
struct EssaiCapture {
    int api;
    std::string nom;
    bool operator==(const EssaiCapture&) const = default;
};
// The attempts for a back-end choice. Windows: "msmf", "dshow", and Media Foundation then
// DirectShow for anything else; elsewhere "msmf" and "dshow" name their API, and anything
// else is V4L2.
std::vector<EssaiCapture> essais_capture(const std::string& backend);

class UsbSource : public VideoSource {
public:
    using Ouvreur = std::function<std::unique_ptr<Capture>(int index, int api)>;

    explicit UsbSource(int index = 0, int width = 1280, int height = 720, int fps = 30, std::string backend = "auto",
                       Ouvreur ouvrir = capture_appareil);
    ~UsbSource() override;

    void open() override;
    FramePtr read() override;
    void close() override;
    std::pair<int, int> size() const override;

    int index() const { return index_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int fps() const { return fps_; }
    const std::string& backend() const { return backend_; }

private:
    int index_;
    int width_;
    int height_;
    int fps_;
    std::string backend_;
    Ouvreur ouvrir_;
    std::unique_ptr<Capture> cap_;
    std::int64_t frame_index_ = 0;
};

// Writes the property only when it is off by more than `tolerance` (each write is costly).
void _set_if_needed(Capture& cap, int prop, double valeur, double tolerance = 0.5);
// A format code as the capture reports it, as its four characters with blanks trimmed.
std::string _fourcc_str(double valeur);

}  // namespace vistrel::video
