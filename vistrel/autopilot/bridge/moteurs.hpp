#pragma once
// What the bridge shares with its background threads: the ordered motor queue of each camera,
// the once-per-episode memory of what the journal said, the results waiting for the loop and the
// project that queued orders are judged against. Every "moteur-<id>" and "pose-<id>" thread holds
// it by shared_ptr, so a thread still held by a slow camera after the bridge is gone touches only
// what it keeps alive itself.
//
// Locks, each a leaf held for bookkeeping only: verrou_moteurs (queues, servants, removed
// cameras), verrou_dit (the said memory), verrou_boucle (the deferred results). None is held
// while an order runs, a thread starts, an error is reported or a result is applied.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vistrel/commun/partage.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"

namespace vistrel::server {
class Hub;
}
namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::autopilot {

// A camera answered false to an order: reported like a lost order, the refusal in place of the
// error's kind and text.
class OrdreRefuse : public ErreurExecution {
public:
    OrdreRefuse() : ErreurExecution("refus de la caméra") {}
};

// A pending motor order: its tag (the queue compares tags only) and what runs it.
struct _Ordre {
    std::string tag;
    std::function<void()> action;
};

// `remplace`: pending orders of the same tag are withdrawn; `facultatif`: dropped when the camera
// is busy. Both without effect when orders run inline.
struct OptionsOrdre {
    bool remplace = false;
    bool facultatif = false;
};

struct OptionsPlacement {
    // On the loop once the move was sent: true when the camera accepted it.
    std::function<void(bool)> ensuite{};
    // On the motor thread, before and after the send: false, the placement no longer matters.
    // It reads only what the loop replaces whole or atomically.
    std::function<bool()> actuel{};
    // The zoom must arrive too, and the runtime's longest wait is a failure.
    bool strict = false;
};

struct OptionsLecture {
    // A settled pose with its zoom, or none.
    bool complet = false;
    // On the reading thread, with the pose as read, before the result goes to the loop.
    std::function<void(const std::optional<Pose>&)> preparer{};
    // On the loop when the project changed or the camera was removed meanwhile.
    std::function<void()> annuler{};
};

class FondPasserelle : public std::enable_shared_from_this<FondPasserelle> {
public:
    static constexpr double REDIRE_APRES_S = 60.0;

    FondPasserelle(std::shared_ptr<server::Hub> hub, std::shared_ptr<const Horloge> horloge, bool en_fond);
    FondPasserelle(const FondPasserelle&) = delete;
    FondPasserelle& operator=(const FondPasserelle&) = delete;

    double maintenant() const { return horloge->monotone().secondes(); }
    // The operator journal: the hub's page log at `niveau`, and the bridge's logger at INFO.
    void log(const std::string& niveau, const std::string& message) const;
    // Said once per episode: the look-up, comparison and record of `dit` are one step.
    void impossible(const studio::CameraRuntime& runtime, const std::string& kind, const std::string& detail,
                    const std::string& texte);
    // Runs at once on the loop's thread (or before any pass, inline), else waits for the next pass.
    void a_la_boucle(std::function<void()> action);

    // Queues (or, inline, runs) one order; never waits for anything but verrou_moteurs.
    void moteur(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                std::function<void()> action, OptionsOrdre options = {});
    // Body of the thread "moteur-<id>".
    static void servir(const std::shared_ptr<FondPasserelle>& fond, const std::shared_ptr<studio::CameraRuntime>& runtime);
    void ordre_perdu(const studio::CameraRuntime& runtime, const std::string& tag, const std::exception_ptr& exc);
    // Whether an order queued under `projet` for the camera still counts.
    bool en_vigueur(const std::shared_ptr<Projet>& projet, std::int64_t camera_id);

    const std::shared_ptr<server::Hub> hub;
    const std::shared_ptr<const Horloge> horloge;
    const bool moteurs_en_fond;
    const journal::Logger& journal;
    // Set by the bridge's destruction: nothing queued runs any more.
    std::atomic<bool> ferme{false};
    // The bridge's current project, replaced whole with it.
    PointeurPartage<Projet> projet;

    // Under verrou_moteurs. A camera is in servants from the decision to start its thread until
    // that thread finds its queue empty; both change together.
    std::mutex verrou_moteurs;
    std::map<std::int64_t, std::deque<_Ordre>> files_moteurs;
    std::set<std::int64_t> servants;
    std::set<std::int64_t> cameras_retirees;

    // Under verrou_dit: slot "<id>:<kind>" → (key "<id>:<kind>:<detail>", when said).
    std::mutex verrou_dit;
    std::map<std::string, std::pair<std::string, double>> dit;

    // Under verrou_boucle.
    std::mutex verrou_boucle;
    std::vector<std::function<void()>> a_appliquer;
    // The control-room thread, noted by each observation pass; none before the first.
    std::atomic<std::thread::id> fil_boucle{};
};

}  // namespace vistrel::autopilot
