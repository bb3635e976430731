#pragma once
// CLEAR-MOT and identity metrics over a sequence, matched at IoU >= 0.5.

#include <map>
#include <vector>

#include "suivi/types.hpp"

namespace suivi::bench {

struct Labelled {
    int id;
    Box box;
};

struct MotMetrics {
    long truth = 0;          // ground-truth boxes
    long predictions = 0;    // tracker boxes
    long matches = 0;
    long false_positives = 0;
    long misses = 0;
    long id_switches = 0;
    long fragmentations = 0;
    long idtp = 0;           // identity true positives of the best id mapping
    double mota() const;
    double idf1() const;
    MotMetrics& operator+=(const MotMetrics& other);
};

class MotAccumulator {
public:
    explicit MotAccumulator(double iou_threshold = 0.5) : threshold_(iou_threshold) {}

    void add_frame(const std::vector<Labelled>& truth, const std::vector<Labelled>& tracks);
    MotMetrics result() const;

private:
    double threshold_;
    MotMetrics m_;
    std::map<int, int> current_;      // truth id -> tracker id matched in the previous image
    std::map<int, int> last_match_;   // truth id -> last tracker id ever matched
    struct Presence {
        int last_frame = -2;          // last image the truth id was present in
        bool tracked = false;         // matched in that image
        bool tracked_in_run = false;  // matched at some point of the current presence run
    };
    int frame_ = 0;
    std::map<int, Presence> presence_;
    std::map<std::pair<int, int>, long> overlaps_;  // (truth, tracker) -> images at IoU >= threshold
    std::map<int, long> truth_count_;
    std::map<int, long> track_count_;
};

}  // namespace suivi::bench
