#pragma once
// The interface's H.264 preview of a displayed picture flow (the programme, or a camera without
// H.264 of its own): pictures encoded in a thread of their own into a fragmented-MP4 relay, only
// while someone watches. The control-room loop never waits: one pending slot, the newest picture
// replacing one not yet taken. Without an encoder that opens, the preview refuses itself, says
// why, and the page keeps the JPEG pictures.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::video {
class RelaisH264;
}

namespace vistrel::output {

// The hardware encoders of a compute mode, in its order, the software encoder left out.
std::vector<std::string> encodeurs_materiels(const std::string& mode);

// Low-latency options of one encoder for a preview at `fps`, in the order they are given.
std::vector<std::pair<std::string, std::string>> options_encodeur(const std::string& codec, double fps);

// The compute mode of the moment ("auto", "gpu", "cpu"), read at each opening and by disponible.
using LecteurMode = std::function<std::string()>;

// What tests replace: the clock dating pictures and measuring idleness, and the longest sleep
// of the encoding thread between two looks at its state.
struct OptionsEncodeur {
    const Horloge* horloge = nullptr;  // null: the system clock
    double attente_max_s = 1.0;
};

class EncodeurProgramme {
public:
    static constexpr double REPOS_S = 5.0;
    static constexpr int FPS = 30;
    static constexpr std::int64_t DEBIT = 6'000'000;
    static constexpr double FERMETURE_S = 2.0;

    // `mode` empty: always "auto". `codecs` none: the compute mode's hardware encoders; given:
    // these names, in their order. Opens nothing and starts no thread.
    explicit EncodeurProgramme(LecteurMode mode = {}, std::optional<std::vector<std::string>> codecs = std::nullopt,
                               std::optional<double> marge = 0.1, std::string nom = "programme",
                               OptionsEncodeur options = {});
    // Stops the thread (fermer); a thread slow to end finishes alone on its own state.
    ~EncodeurProgramme();
    EncodeurProgramme(const EncodeurProgramme&) = delete;
    EncodeurProgramme& operator=(const EncodeurProgramme&) = delete;

    // The relay the page plays; the same for the object's whole life.
    const std::shared_ptr<video::RelaisH264>& relais() const;
    const std::string& nom() const;

    // Any thread. False while a refusal stands for the compute mode it was made under; reading
    // it forgets a refusal made under another mode.
    bool disponible() const;
    // Any thread: the relay has a subscriber.
    bool regarde() const;
    // Any thread: the encoder that opened, none while none is open.
    std::optional<std::string> codec() const;
    // Any thread: why the preview stays in JPEG, none while it is not refused.
    std::optional<std::string> raison() const;
    // Pictures whose packets all went to the relay.
    std::int64_t images() const;

    // Leaves an 8-bit BGR picture (shared, not copied: the caller must not change its pixels)
    // dated `instant` (default: now on the monotonic clock) and returns at once. Dropped while
    // nobody watches or while refused. Starts the thread "<nom>-h264" when it is not running.
    void soumettre(const cv::Mat& image, std::optional<double> instant = std::nullopt);
    // Asks the thread to stop and waits for it at most FERMETURE_S (never from that thread).
    // A later soumettre starts a new thread.
    void fermer();

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

}  // namespace vistrel::output
