#pragma once
// Common tracker interface and the factory by name.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "suivi/types.hpp"

namespace suivi {

class ReidBackend;

// A tracker follows one camera: calls to update() must not overlap. Track ids
// are numbered from 1 by each tracker object.
class Tracker {
public:
    virtual ~Tracker() = default;

    // One call per image, in order. `detections`: N x 6 CV_32F (or empty);
    // `image`: the 8-bit BGR image they come from (read for camera motion and
    // appearance; may be empty for trackers that use neither).
    // Returns M x 8 CV_32F (see types.hpp).
    virtual cv::Mat update(const cv::Mat& detections, const cv::Mat& image) = 0;

    // Name the factory knows this tracker by.
    virtual std::string name() const = 0;

    // The hand-overs of the last update(), in id order of the ended track;
    // none for a tracker that never ends a track for another one.
    virtual std::vector<Handover> handovers() const { return {}; }
};

// Option values: integers are accepted where a real is expected.
using OptionValue = std::variant<bool, int, double, std::string, std::shared_ptr<ReidBackend>>;
using Options = std::map<std::string, OptionValue>;

// Builds a tracker by name, one of tracker_names(). Throws
// std::invalid_argument for an unknown name, a known name not built, an
// option the tracker does not take, or a value of the wrong type.
std::unique_ptr<Tracker> make_tracker(const std::string& name, const Options& options = {});

// The nine tracker names, in alphabetical order.
const std::vector<std::string>& tracker_names();

// Whether make_tracker() builds this name.
bool tracker_available(const std::string& name);

// Options accepted by make_tracker() for an available name, sorted.
std::vector<std::string> tracker_option_names(const std::string& name);

}  // namespace suivi
