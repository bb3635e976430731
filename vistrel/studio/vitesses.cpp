// The camera's one-slot speed queue: every requester posts into the slot and never waits; the
// sender thread "vitesse-<id>" sends the newest order and ends once nothing is left to send or
// to hold.
#include <cmath>
#include <string>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.vitesses"); }

std::optional<double> finie(std::optional<double> v) {
    if (v) return finite_float(*v);
    return std::nullopt;
}

}  // namespace

void CameraRuntime::_poser_vitesse(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                                   const Garde& garde) {
    pan = finie(pan);
    tilt = finie(tilt);
    zoom = finie(zoom);
    {
        std::lock_guard l(_vitesse_verrou);
        // A stopped camera has no motors left to send to. The stop sets _ferme before it empties
        // the slot under this lock, so no order slips in behind it.
        if (_ferme.load()) return;
        if (garde && !garde()) return;
        if (_vitesse_a_envoyer) {
            if (!pan) pan = _vitesse_a_envoyer->pan;
            if (!tilt) tilt = _vitesse_a_envoyer->tilt;
            if (!zoom) zoom = _vitesse_a_envoyer->zoom;
        }
        // A late speed is worth nothing: the newest order replaces the pending one.
        _vitesse_a_envoyer = Consigne{pan, tilt, zoom};
        if (!_vitesse_thread || _vitesse_thread->termine()) {
            auto soi = shared_from_this();
            _vitesse_thread =
                std::make_shared<Fil>("vitesse-" + std::to_string(id), [soi] { soi->_servir_vitesses(); }, true);
        }
    }
    if (std::this_thread::get_id() != _vitesse_thread_id.load()) _vitesse_reveil.set();
}

void CameraRuntime::_servir_vitesses() {
    _vitesse_thread_id.store(std::this_thread::get_id());
    while (true) {
        bool tenu = false;
        {
            std::lock_guard l(_vitesse_verrou);
            tenu = _geste || _zoom_demande || _pid_expire.load() != 0.0;
        }
        _attendre(_vitesse_reveil, tenu ? ZOOM_TENU_S : 1.0);
        _vitesse_reveil.clear();
        std::optional<Consigne> c;
        {
            std::lock_guard l(_vitesse_verrou);
            c.swap(_vitesse_a_envoyer);
            if (!c && !_zoom_demande && !_geste && _pid_expire.load() == 0.0) {
                // Ends under the lock: a post that comes after this starts a new sender.
                _vitesse_thread_id.store(std::thread::id{});
                _vitesse_thread.reset();
                return;
            }
        }
        if (c) _executer(*c);
    }
}

void CameraRuntime::_executer(const Consigne& c) {
    std::lock_guard io(_moteur_io);
    const auto backend = ptz.load();
    if (!backend) return;
    double pan = 0.0, tilt = 0.0, zoom = 0.0;
    {
        std::lock_guard l(_vitesse_verrou);
        pan = c.pan.value_or(_derniere_envoyee[0]);
        tilt = c.tilt.value_or(_derniere_envoyee[1]);
        zoom = c.zoom.value_or(_derniere_envoyee[2]);
    }
    const bool axes = c.pan || c.tilt;
    try {
        ptz::Resultat r;
        if (!axes) {
            if (!c.zoom) return;
            r = backend->zoom(zoom);
        } else if (!c.zoom) {
            r = backend->move(pan, tilt);
        } else {
            r = backend->move_all(pan, tilt, zoom);
        }
        _ptz_erreur_locale.store(nullptr);
        _ptz_echecs_suite_locaux.store(0);
        if (r && !*r) return;  // lost: the backend counted it
        const double maintenant = mono();
        std::lock_guard l(_vitesse_verrou);
        const double pan_avant = _derniere_envoyee[0], tilt_avant = _derniere_envoyee[1];
        _derniere_envoyee = {pan, tilt, zoom};
        _envoi_stamp = maintenant;
        if (c.pan && (pan != pan_avant || tilt != tilt_avant || _trace.vide())) {
            _trace.pousser(TraceVitesse{maintenant, pan, tilt});
        }
        auto& q = _trace.elements();
        while (!q.empty() && maintenant - q.front().t > TRACE_S) q.pop_front();
    } catch (...) {
        _ptz_echecs_locaux.fetch_add(1);
        _ptz_echecs_suite_locaux.fetch_add(1);
        const std::string texte = texte_erreur(std::current_exception(), ERREUR_VITESSE_MAX);
        _ptz_erreur_locale.store(std::make_shared<const std::string>(texte));
        log().debug("Vitesse moteur %s : %s", name, texte);
    }
}

void CameraRuntime::_tenir_zoom(bool /*force*/) {
    std::optional<double> demande;
    {
        std::lock_guard l(_vitesse_verrou);
        demande = _zoom_demande;
    }
    if (demande) envoyer_vitesse(std::nullopt, std::nullopt, *demande);
}

}  // namespace vistrel::studio
