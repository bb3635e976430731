#pragma once
// Which tracked person is the target: the locked one, else the largest with a switch delay in
// seconds of pass time.
#include <atomic>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/partage.hpp"
#include "vistrel/control/framing.hpp"

namespace vistrel::control {

// One track row (x1, y1, x2, y2, id[, confidence, ...]) as a target; confidence 1.0 on a
// five-column row.
Target _to_target(const cv::Mat& tracks, int ligne);

// The selector's lock: written by the analysis pass on every pass, readable from any thread.
class VerrouCible {
public:
    VerrouCible() = default;
    VerrouCible(const VerrouCible&) = delete;
    VerrouCible& operator=(const VerrouCible&) = delete;

    VerrouCible& operator=(std::optional<int> id) {
        v_.store(id ? std::make_shared<const int>(*id) : nullptr);
        return *this;
    }
    void reset() { v_.store(nullptr); }
    std::optional<int> valeur() const {
        const auto p = v_.load();
        return p ? std::optional<int>(*p) : std::nullopt;
    }
    bool operator==(const std::optional<int>& autre) const { return valeur() == autre; }

private:
    PointeurPartage<const int> v_;
};

class TargetSelector {
public:
    explicit TargetSelector(double switch_hysteresis_s = 0.7);

    // The target among the rows of this pass, or none. `now` in monotonic seconds (read when
    // absent). With `verrou` set, only that track can be returned.
    std::optional<Target> select(const cv::Mat& tracks, std::optional<double> now = std::nullopt);

    // Id of the row of largest box area; the first such row on a tie. At least one row.
    static int _plus_grande(const cv::Mat& tracks);

    double switch_hysteresis_s;
    VerrouCible verrou;
    std::optional<int> _current_id;
    std::optional<int> _challenger_id;
    std::optional<double> _challenger_depuis;

private:
    void oublier_challenger() {
        _challenger_id.reset();
        _challenger_depuis.reset();
    }
};

}  // namespace vistrel::control
