#pragma once
// The analysis on a thread of its own ("analyse"): the control-room loop deposits its last
// composed pass and goes on; the thread always analyses the most recent pass. At most one pass
// waits: a pass not yet taken is replaced by the next deposit, so nothing piles up.
//
// The thread holds the control room and its own state through shared_ptr, so it never outlives
// what it touches; fermer() waits for it at most `delai` and never waits for itself.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vistrel/commun/fil.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::studio {

class FilAnalyse {
public:
    // One pass: the pass's images and the shared models. Default: the control room's scheduling
    // with its load instrument, never yielding to a newer programme image.
    using Analyse = std::function<void(Studio&, const PasseRegie&, const vision::ModelesVision&)>;

    explicit FilAnalyse(std::shared_ptr<Studio> studio, Analyse analyse = {});
    ~FilAnalyse();
    FilAnalyse(const FilAnalyse&) = delete;
    FilAnalyse& operator=(const FilAnalyse&) = delete;

    // Control-room thread: hands the last composed pass over; one short lock, never an analysis.
    void deposer(const vision::ModelesVision& vision);
    // Drops the pending pass, wakes the thread and waits at most `delai` for it; from the
    // analysis thread itself it returns at once.
    void fermer(double delai = 3.0);

    // Diagnostics.
    std::int64_t deposees() const;
    std::int64_t analysees() const;
    bool en_marche() const;

private:
    struct Etat {
        std::mutex m;
        std::condition_variable cond;
        std::shared_ptr<const PasseRegie> travail;
        vision::ModelesVision vision;
        bool arret = false;
        std::int64_t deposees = 0;
        std::atomic<std::int64_t> analysees{0};
        bool casse_dit = false;  // the analysis thread's alone
        bool vivant = false;     // the thread runs its loop
        std::thread::id fil_id;
    };
    static void _boucle(std::shared_ptr<Etat> etat, std::shared_ptr<Studio> studio, Analyse analyse);

    const std::shared_ptr<Studio> studio_;
    const Analyse analyse_;
    const std::shared_ptr<Etat> etat_;
    std::unique_ptr<Fil> fil_;
};

}  // namespace vistrel::studio
