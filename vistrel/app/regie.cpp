/*
 * Forwards the start and stop operations to one shared Studio, with logic of its own only where
 * identity managers are supplied to cameras that lack one.
 */
#include "vistrel/app/regie.hpp"

#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tracker.hpp"

namespace vistrel::app {

RegieStudio::RegieStudio(std::shared_ptr<studio::Studio> s) : studio(std::move(s)) {}

int RegieStudio::open_all_saved() { return studio->open_all_saved(); }

void RegieStudio::set_program(std::int64_t camera_id) { studio->mixer.set_program(camera_id); }

bool RegieStudio::open_adhoc(const Json& source_cfg, const std::string& label) {
    return studio->open_adhoc(source_cfg, label);
}

void RegieStudio::close_all(double timeout) { studio->close_all(timeout); }

bool RegieStudio::telecommande_reseau() const { return studio->telecommande_reseau.load(); }

std::int64_t RegieStudio::infer_width() const { return studio->infer_width.load(); }

std::optional<Json> RegieStudio::reid_seuils() const {
    // Loaded once, so the test and the copy concern the same value even if the thresholds are
    // replaced in between.
    auto s = studio->reid_seuils.load();
    if (!s) return std::nullopt;
    return *s;
}

std::vector<std::string> RegieStudio::completer_identites(
    const std::function<std::shared_ptr<vision::IdentityManager>()>& fabrique) {
    std::vector<std::string> noms;
    auto runtimes = studio->runtimes();
    if (!runtimes) return noms;
    for (const auto& [id, runtime] : *runtimes) {
        if (!runtime || !runtime->tracker.load() || runtime->identity.load()) continue;
        std::shared_ptr<vision::IdentityManager> vide;
        // The exchange succeeds only while the identity is still null, and only then is the name
        // listed. The factory runs before it, so its result goes unused when another thread set
        // one meanwhile.
        if (runtime->identity.compare_exchange_strong(vide, fabrique())) noms.push_back(runtime->name);
    }
    return noms;
}

}  // namespace vistrel::app
