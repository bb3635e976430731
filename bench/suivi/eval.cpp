// Runs every tracker over fixed synthetic scenes and prints CLEAR-MOT and
// identity metrics with the time per update.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "colour_reid.hpp"
#include "metrics.hpp"
#include "scene.hpp"
#include "suivi/tracker.hpp"

namespace {

using namespace suivi;
using namespace suivi::bench;

struct Entry {
    std::string label;
    std::string name;
    Options options;
};

std::vector<Labelled> labelled(const cv::Mat& tracks) {
    std::vector<Labelled> out;
    for (int i = 0; i < tracks.rows; ++i) {
        const float* r = tracks.ptr<float>(i);
        out.push_back({static_cast<int>(r[4]), Box{r[0], r[1], r[2], r[3]}});
    }
    return out;
}

std::vector<Labelled> labelled(const std::vector<TruthBox>& truth) {
    std::vector<Labelled> out;
    for (const TruthBox& t : truth) out.push_back({t.id, t.box});
    return out;
}

int arg(int argc, char** argv, const char* key, int fallback) {
    const size_t n = std::strlen(key);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seeds = arg(argc, argv, "--seeds", 5);
    const int frames = arg(argc, argv, "--frames", 300);
    // --people=N runs one crowd size; by default both 20 and 100.
    const int people_arg = arg(argc, argv, "--people", 0);
    const std::vector<int> crowds = people_arg > 0 ? std::vector<int>{people_arg} : std::vector<int>{20, 100};

    const auto colour = std::make_shared<ColourReid>();
    const std::vector<Entry> entries = {
        {"bytetrack", "bytetrack", {}},
        {"botsort sof", "botsort", {{"cmc_method", std::string("sof")}}},
        {"botsort ecc", "botsort", {{"cmc_method", std::string("ecc")}}},
        {"botsort no-cmc", "botsort", {{"cmc_method", std::string("")}}},
        {"botsort sof+reid*", "botsort", {{"cmc_method", std::string("sof")}, {"reid_model", colour}}},
        {"ocsort", "ocsort", {}},
        {"deepocsort", "deepocsort", {}},
        {"deepocsort+reid*", "deepocsort", {{"reid_model", colour}}},
        {"strongsort", "strongsort", {}},
        {"strongsort+reid*", "strongsort", {{"reid_model", colour}}},
        {"hybridsort", "hybridsort", {}},
        {"hybridsort+reid*", "hybridsort", {{"reid_model", colour}}},
        {"sfsort", "sfsort", {}},
        {"boosttrack ecc", "boosttrack", {}},
        {"boosttrack sof", "boosttrack", {{"cmc_method", std::string("sof")}}},
        {"boosttrack ecc+reid*", "boosttrack", {{"reid_model", colour}}},
        {"occluboost", "occluboost", {}},
        {"occluboost+reid*", "occluboost", {{"reid_model", colour}}},
    };

    for (const int people : crowds)
    for (const bool pan : {true, false}) {
        std::printf("\n%s camera, %d people, %d seeds x %d images, 960x540\n", pan ? "Panning" : "Fixed", people,
                    seeds, frames);
        long truth_boxes = 0;
        std::vector<std::vector<Frame>> scenes;
        for (int s = 1; s <= seeds; ++s) {
            SceneConfig config;
            config.seed = static_cast<unsigned>(s);
            config.frames = frames;
            config.people = people;
            config.pan = pan;
            scenes.push_back(make_scene(config));
            for (const Frame& f : scenes.back()) truth_boxes += static_cast<long>(f.truth.size());
        }
        std::printf("%ld ground-truth boxes\n", truth_boxes);
        std::printf("%-21s %7s %7s %6s %6s %7s %7s %10s\n", "tracker", "MOTA", "IDF1", "IDSW", "Frag", "FP", "FN",
                    "ms/update");
        for (const Entry& e : entries) {
            MotMetrics total;
            double seconds = 0;
            long updates = 0;
            for (const auto& scene : scenes) {
                auto tracker = make_tracker(e.name, e.options);
                MotAccumulator acc;
                for (const Frame& f : scene) {
                    const auto start = std::chrono::steady_clock::now();
                    const cv::Mat tracks = tracker->update(f.detections, f.image);
                    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    ++updates;
                    acc.add_frame(labelled(f.truth), labelled(tracks));
                }
                total += acc.result();
            }
            std::printf("%-21s %6.1f%% %6.1f%% %6ld %6ld %7ld %7ld %10.3f\n", e.label.c_str(), 100 * total.mota(),
                        100 * total.idf1(), total.id_switches, total.fragmentations, total.false_positives,
                        total.misses, 1000 * seconds / updates);
        }
    }
    std::printf("\n* appearance from a colour-grid stand-in (no trained ReID network here)\n");
    return 0;
}
