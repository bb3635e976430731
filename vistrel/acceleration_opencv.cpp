// OpenCV's parallel loops on OpenCV's own TBB pool, except for the threads that must keep to
// one core (the sound classifier): OpenCV's thread count is the whole process's, so a limit set
// there would take the pool from the vision models too.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <memory>
#include <mutex>

#include <opencv2/core/parallel/parallel_backend.hpp>

#include "vistrel/acceleration.hpp"

namespace vistrel::acceleration {

namespace {

thread_local int un_seul_coeur = 0;

class ParallelismeRegle final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int taches, FN_parallel_for_body_cb_t corps, void* donnees) override {
        if (un_seul_coeur > 0) {
            corps(0, taches, donnees);
            return;
        }
        arene().execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, taches),
                              [&](const tbb::blocked_range<int>& r) { corps(r.begin(), r.end(), donnees); });
        });
    }
    int getThreadNum() const override { return un_seul_coeur > 0 ? 0 : tbb::this_task_arena::current_thread_index(); }
    // OpenCV sizes its work from this: one share for a thread held to one core.
    int getNumThreads() const override { return un_seul_coeur > 0 ? 1 : arene().max_concurrency(); }
    int setNumThreads(int n) override {
        std::lock_guard l(m_);
        const int avant = n_;
        n_ = n;
        auto& a = arene();
        if (a.is_active()) a.terminate();
        if (n > 0) a.initialize(n);
        return avant;
    }
    const char* getName() const override { return "tbb"; }

private:
    // The same arena as OpenCV's own TBB backend: automatic size unless setNumThreads says.
    static tbb::task_arena& arene() {
        static tbb::task_arena a(tbb::task_arena::automatic);
        return a;
    }
    std::mutex m_;
    int n_ = 0;
};

}  // namespace

void installer_parallelisme_opencv() {
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { cv::parallel::setParallelForBackend(std::make_shared<ParallelismeRegle>()); });
}

UnSeulCoeur::UnSeulCoeur() { ++un_seul_coeur; }
UnSeulCoeur::~UnSeulCoeur() { --un_seul_coeur; }

}  // namespace vistrel::acceleration
