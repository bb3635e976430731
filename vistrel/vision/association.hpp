#pragma once
// Associations exclusives et continuité des doublons, propres à une caméra.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// Intersection over union of the boxes in the first four values (x1, y1, x2, y2) of row `ia`
// of `a` and row `ib` of `b`; 0.0 when the union is empty.
double recouvrement(const cv::Mat& a, int ia, const cv::Mat& b, int ib);
double recouvrement(const std::array<double, 4>& a, const std::array<double, 4>& b);

// Exclusive pairing of tracks (x1, y1, x2, y2, id, ...) with detection rows (x1, y1, x2, y2, ...)
// by overlap alone: pairs above 0.3, best first (plus 0.05 for `prioritaire`), ties by track id
// then row index. Track id → detection row index. An empty array (or one without rows) pairs
// nothing; a row too short to read raises ErreurValeur.
std::map<int, int> apparier(const cv::Mat& tracks, const cv::Mat& detections,
                            std::optional<int> prioritaire = std::nullopt);

// One camera's filter of the tracker's output: a duplicate track for one observation is merged
// into the track holding the detection, and each person keeps one published id through the
// tracker's id switches; the locked person keeps it too when the tracker ends its track for an
// older one on the same spot, or when its track is lost in the camera's own move and one track
// stands where the person is expected after that move. Used on the camera's analysis thread only.
class PistesStables {
public:
    static constexpr double MEMOIRE_S = 2.0;
    static constexpr double DOUBLON_IOU = 0.88;

    // One row per person, column 4 the published id, in group order; the input is left as it
    // is and its element type kept. No tracks: an empty 0 × 8 CV_32F array. `relais`: the
    // tracker's hand-overs of this image, ended raw id → raw id kept for that person. `attendue`:
    // the box (x1, y1, x2, y2) where the locked person is expected in this image after the
    // camera's own move since it was last published; none when the camera did not move.
    // `retenue_verrou_s`: seconds of the locked person's absence that do not count against their
    // memory (images nobody could place them in, the camera's orientation not known yet).
    cv::Mat filtrer(const cv::Mat& tracks, const cv::Mat& detections, double now,
                    std::optional<int> verrou = std::nullopt, const std::map<int, int>& relais = {},
                    const std::optional<std::array<double, 4>>& attendue = std::nullopt,
                    double retenue_verrou_s = 0.0);

    std::map<int, int> alias;             // raw id → published id
    std::map<int, double> vus;            // raw id → last time published
    std::set<std::pair<int, int>> separes;  // (smaller, larger) raw ids seen as two people

private:
    void reporter_verrou(const std::map<int, int>& raw, const cv::Mat& tracks, int verrou,
                         const std::map<int, int>& relais, const std::optional<std::array<double, 4>>& attendue,
                         double now);
    // A raw id that published the locked id within the memory was seen beside `id` as two people.
    bool separe_du_verrou(int id, int verrou) const;
    int publie(int id) const {
        const auto it = alias.find(id);
        return it == alias.end() ? id : it->second;
    }
};

}  // namespace vistrel::vision
