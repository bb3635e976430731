/*
 * Lets the heartbeat read the application through callbacks that look up each value at the moment
 * of the call. vue_pouls fills a VuePouls with them, and pouls_application gives that view to the
 * heartbeat record and wraps it for the composition. The callbacks that touch the application lock
 * its presence, check vivante under a shared lock, then read; once it is gone they return a
 * neutral default. The page log callback depends on the hub alone.
 */
#include "vistrel/app/pouls.hpp"

#include <shared_mutex>

#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::app {

namespace {

class PoulsMoteur final : public Pouls {
public:
    explicit PoulsMoteur(std::shared_ptr<pouls::Pouls> p) : p_(std::move(p)) {}
    void demarrer() override { p_->demarrer(); }
    void arreter() override { p_->arreter(); }
    std::string etat() const override { return p_->etat(); }

private:
    std::shared_ptr<pouls::Pouls> p_;
};

// Runs `f` on the application while it lives; `defaut` once it is gone.
template <typename T, typename F>
std::function<T()> tant_que_vivante(VistrelApp& app, T defaut, F f) {
    // Held weakly, so a waiting heartbeat does not prolong the presence; the raw address is used
    // only after both tests below have passed.
    std::weak_ptr<VistrelApp::Presence> presence = app._presence;
    return [presence, defaut, f, a = &app]() -> T {
        auto p = presence.lock();
        if (!p) return defaut;
        // Declared after p, so the lock is released before p can drop the last reference to the
        // mutex's owner. It is held while f runs: code that takes the lock exclusively to clear
        // vivante waits for the reading to end.
        std::shared_lock l(p->verrou);
        // Another holder can keep the presence in memory after the application has been marked
        // gone, so a successful lock() is not enough.
        if (!p->vivante) return defaut;
        return f(*a);
    };
}

}  // namespace

pouls::VuePouls vue_pouls(VistrelApp& app) {
    pouls::VuePouls v;
    v.running = tant_que_vivante(app, false, [](VistrelApp& a) { return a.running.load(); });
    // The loop's values exist once it has made its first pass.
    v.battement = tant_que_vivante(app, std::optional<double>(), [](VistrelApp& a) -> std::optional<double> {
        const auto b = a.boucle.load();
        if (!b || b->_passes.load() == 0) return std::nullopt;
        return b->_battement.load();
    });
    v.fil_boucle = tant_que_vivante(app, std::optional<pid_t>(), [](VistrelApp& a) -> std::optional<pid_t> {
        const auto b = a.boucle.load();
        if (!b || b->_fil_boucle.load() == 0) return std::nullopt;
        return b->_fil_boucle.load();
    });
    v.passes = tant_que_vivante(app, std::int64_t{0}, [](VistrelApp& a) -> std::int64_t {
        const auto b = a.boucle.load();
        return b ? b->_passes.load() : 0;
    });
    std::weak_ptr<VistrelApp::Presence> presence = app._presence;
    // Guarded by hand because tant_que_vivante builds callbacks without arguments, and this one
    // takes relever.
    v.pire_passe_ms = [presence, a = &app](bool relever) -> double {
        auto p = presence.lock();
        if (!p) return 0.0;
        std::shared_lock l(p->verrou);
        if (!p->vivante) return 0.0;
        const auto b = a->boucle.load();
        if (!b) return 0.0;
        // exchange reads and clears in one step, so a worst time stored in between is not lost.
        // With 48 ms noted, relever returns 48 and leaves 0 for the next period; otherwise the 48
        // stays.
        return relever ? b->_pire_passe_ms.exchange(0.0) : b->_pire_passe_ms.load();
    };
    v.loading_message = tant_que_vivante(app, std::string(), [](VistrelApp& a) { return a.loading(); });
    v.models_ready = tant_que_vivante(app, false, [](VistrelApp& a) { return a.models_ready.load(); });
    if (app.hub) {
        v.retard_serveur = tant_que_vivante(app, 0.0, [](VistrelApp& a) { return a.hub->retard_serveur(); });
        v.retard_serveur_pire = tant_que_vivante(app, 0.0, [](VistrelApp& a) { return a.hub->retard_serveur_pire(); });
        v.pages = tant_que_vivante(app, std::optional<std::int64_t>(), [](VistrelApp& a) -> std::optional<std::int64_t> {
            // None until page_vue is set, which keeps a start without a page apart from a count of
            // 0.
            if (!a.hub->page_vue.load()) return std::nullopt;
            return a.hub->pages.load();
        });
        // Held weakly: the heartbeat may tick once more after the hub is gone.
        std::weak_ptr<server::Hub> hub = app.hub;
        v.journal_page = [hub](const std::string& level, const std::string& texte) {
            if (const auto h = hub.lock()) h->log(level, texte);
        };
    }
    v.systeme = tant_que_vivante(app, Json(), [](VistrelApp& a) { return (*a._performance_systeme)().snapshot(); });
    v.cameras = tant_que_vivante(app, std::vector<pouls::CameraPouls>(), [](VistrelApp& a) {
        std::vector<pouls::CameraPouls> cameras;
        if (!a.studio) return cameras;
        const auto runtimes = a.studio->runtimes();
        // Read once before the walk, so a cut made meanwhile cannot flag two cameras as programme.
        const auto pgm = a.studio->mixer.pgm();
        for (const auto& [id, rt] : *runtimes) {
            if (!rt) continue;
            pouls::CameraPouls c;
            c.programme = pgm && *pgm == id;
            c.nom = rt->name.texte();
            c.fps = rt->fps();
            c.infer_frais = rt->infer_frais();
            c.infer_fps = rt->infer_fps.load();
            if (const auto source = rt->source.load()) c.decodage = source->decodage();
            cameras.push_back(std::move(c));
        }
        return cameras;
    });
    v.programme = tant_que_vivante(app, std::optional<std::string>(), [](VistrelApp& a) -> std::optional<std::string> {
        const auto encodeur = a.programme_h264 ? a.programme_h264->sortie() : nullptr;
        // None covers a missing encoder and one nobody watches; a watched encoder without a known
        // codec gives an empty text.
        if (!encodeur || !encodeur->regarde()) return std::nullopt;
        return encodeur->codec().value_or("");
    });
    return v;
}

std::shared_ptr<Pouls> pouls_application(VistrelApp& app) {
    return std::make_shared<PoulsMoteur>(std::make_shared<pouls::Pouls>(vue_pouls(app)));
}

}  // namespace vistrel::app
