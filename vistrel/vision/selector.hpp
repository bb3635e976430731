#pragma once
// Which tracked person is the target: the locked one, else the largest with a switch delay in
// seconds of pass time.
#include <optional>

#include <opencv2/core/mat.hpp>

#include "vistrel/control/framing.hpp"

namespace vistrel::vision {

// One track row (x1, y1, x2, y2, id[, confidence, ...]) as a target; confidence 1.0 on a
// five-column row.
control::Target _to_target(const cv::Mat& tracks, int ligne);

class TargetSelector {
public:
    explicit TargetSelector(double switch_hysteresis_s = 0.7);

    // The target among the rows of this pass, or none. `now` in monotonic seconds (read when
    // absent). With `verrou` set, only that track can be returned.
    std::optional<control::Target> select(const cv::Mat& tracks, std::optional<double> now = std::nullopt);

    // Id of the row of largest box area; the first such row on a tie. At least one row.
    static int _plus_grande(const cv::Mat& tracks);

    double switch_hysteresis_s;
    std::optional<int> verrou;
    std::optional<int> _current_id;
    std::optional<int> _challenger_id;
    std::optional<double> _challenger_depuis;

private:
    void oublier_challenger() {
        _challenger_id.reset();
        _challenger_depuis.reset();
    }
};

}  // namespace vistrel::vision
