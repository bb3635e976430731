// The camera's one-slot speed queue: every requester posts into the slot and never waits; the
// sender thread "vitesse-<id>" sends the newest order, one at a time, and ends once nothing is
// left to send or to hold. The synchronous send path under `_moteur_io` is shared with the Auto
// pilot's ordered motor queue.
#include <cmath>
#include <string>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/speeds.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.vitesses"); }

std::optional<double> finie(std::optional<double> v) {
    if (v) return finite_float(*v);
    return std::nullopt;
}

std::optional<double> ou(std::optional<double> a, std::optional<double> b) { return a ? a : b; }

}  // namespace

void CameraRuntime::_poser_vitesse(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                                   const Garde& garde) {
    // Checked before any lock: a refused order changes nothing.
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
            pan = ou(pan, _vitesse_a_envoyer->pan);
            tilt = ou(tilt, _vitesse_a_envoyer->tilt);
            zoom = ou(zoom, _vitesse_a_envoyer->zoom);
        }
        // A late speed is worth nothing: the newest order replaces the pending one.
        _vitesse_a_envoyer = Consigne{pan, tilt, zoom};
        _vitesse_en_attente.store(true);
        if (!options_.envoi_manuel && (!_vitesse_thread || _vitesse_thread->termine())) {
            auto soi = shared_from_this();
            _vitesse_thread =
                std::make_shared<Fil>("vitesse-" + std::to_string(id), [soi] { soi->_servir_vitesses(); }, true);
        }
    }
    if (std::this_thread::get_id() != _vitesse_thread_id.load()) _vitesse_reveil.set();
}

void CameraRuntime::_servir_vitesses() {
    _vitesse_thread_id.store(std::this_thread::get_id());
    try {
        while (true) {
            bool tenu = false;
            {
                std::lock_guard l(_vitesse_verrou);
                tenu = _geste || _zoom_demande || _pid_expire.load() != 0.0;
            }
            _attendre(_vitesse_reveil, tenu ? ZOOM_TENU_S : 1.0);
            _vitesse_reveil.clear();
            if (!_tour_vitesses()) return;
        }
    } catch (...) {
        // Nothing is left to serve the slot: the camera must not keep its last speed.
        log().warning("Envoi des vitesses arrêté sur %s : %s", name, texte_erreur(std::current_exception()));
        _arret_secours();
        std::lock_guard l(_vitesse_verrou);
        _vitesse_thread_id.store(std::thread::id{});
    }
}

void CameraRuntime::_arret_secours() noexcept {
    try {
        bool bouge = false;
        {
            std::lock_guard l(_vitesse_verrou);
            bouge = _geste || _zoom_demande || _pid_expire.load() != 0.0 || pid_en_mouvement.load();
            for (const auto& v : _derniere_envoyee) bouge = bouge || !v || *v != 0.0;
            _geste.reset();
            _zoom_demande.reset();
            _zoom_geste = false;
            _zoom_expire = 0.0;
            _vitesse_a_envoyer.reset();
            _vitesse_en_attente.store(false);
            ++_vitesse_generation;
        }
        pid_en_mouvement.store(false);
        _pid_expire.store(0.0);
        if (bouge) executer_vitesse(0.0, 0.0, 0.0);
    } catch (...) {
        log().warning("Arrêt de secours impossible sur %s : %s", name, texte_erreur(std::current_exception()));
    }
}

bool CameraRuntime::_tour_vitesses() {
    try {
        if (options_.avant_entretien) options_.avant_entretien();
        _tenir_geste();
    } catch (...) {
        // A failing upkeep must not end the sender: the orders already posted and the expiry of
        // the framing controller's order still have to go out. One line per turn.
        log().warning("Entretien des vitesses en échec sur %s : %s", name, texte_erreur(std::current_exception()));
        try {
            _expirer_pid();
        } catch (...) {
        }
    }
    std::optional<Consigne> c;
    std::int64_t generation = 0;
    {
        std::lock_guard l(_vitesse_verrou);
        c.swap(_vitesse_a_envoyer);
        _vitesse_en_attente.store(false);
        generation = _vitesse_generation;
        if (!c) {
            if (_zoom_demande || _geste || _pid_expire.load() != 0.0) return true;
            // Ends under the lock: a post that comes after this starts a new sender.
            if (_vitesse_thread_id.load() == std::this_thread::get_id()) {
                _vitesse_thread_id.store(std::thread::id{});
                _vitesse_thread.reset();
            }
            return false;
        }
    }
    if (!ptz.load()) return true;
    {
        std::lock_guard l(_vitesse_verrou);
        if (!_changement_utile(*c)) return true;
    }
    std::optional<bool> parti = false;
    try {
        parti = _executer_consigne(*c, generation);
    } catch (...) {
        const std::string texte = texte_erreur(std::current_exception(), ERREUR_VITESSE_MAX);
        // The error before the counts: whoever sees the failure counted finds its text.
        _ptz_erreur_locale.store(std::make_shared<const std::string>(texte));
        _ptz_echecs_locaux.fetch_add(1);
        _ptz_echecs_suite_locaux.fetch_add(1);
        log().debug("Vitesse moteur %s : %s", name, texte);
        parti = false;
    }
    if (!parti || *parti) return true;
    // A lost order is not sent again, except its stop components.
    Consigne arret;
    if (c->pan == 0.0 && c->tilt == 0.0) {
        arret.pan = 0.0;
        arret.tilt = 0.0;
    }
    if (c->zoom == 0.0) arret.zoom = 0.0;
    if (!arret.pan && !arret.zoom) return true;
    std::lock_guard l(_vitesse_verrou);
    // A camera stopped meanwhile takes no order, not even this one: its slot stays empty.
    if (_ferme.load() || _vitesse_generation != generation) return true;
    const Consigne attente = _vitesse_a_envoyer.value_or(Consigne{});
    _vitesse_a_envoyer = Consigne{ou(attente.pan, arret.pan), ou(attente.tilt, arret.tilt), ou(attente.zoom, arret.zoom)};
    _vitesse_en_attente.store(true);
    return true;
}

bool CameraRuntime::_changement_utile(const Consigne& consigne) {
    std::lock_guard l(_vitesse_verrou);
    const std::vector<std::optional<double>> avant(_derniere_envoyee.begin(), _derniere_envoyee.end());
    return ptz::useful(avant, {consigne.pan, consigne.tilt, consigne.zoom}, VITESSE_ECART_UTILE);
}

// ---- execution and acknowledgement ---------------------------------------------------------------

bool CameraRuntime::_envoyer_vitesse_maintenant(std::optional<double> pan, std::optional<double> tilt,
                                                std::optional<double> zoom) {
    const auto backend = ptz.load();
    if (!backend) return false;
    ptz::Resultat r;
    if (!pan) {
        r = backend->zoom(zoom.value_or(0.0));
    } else if (!zoom) {
        r = backend->move(*pan, tilt.value_or(0.0));
    } else {
        r = backend->move_all(*pan, tilt.value_or(0.0), *zoom);
    }
    if (r && !*r) return false;  // lost: the backend counted it
    _noter_envoi(Consigne{pan, tilt, zoom});
    _ptz_erreur_locale.store(nullptr);
    _ptz_echecs_suite_locaux.store(0);
    return true;
}

bool CameraRuntime::executer_vitesse(std::optional<double> pan, std::optional<double> tilt,
                                     std::optional<double> zoom) {
    std::lock_guard io(_moteur_io);
    return _envoyer_vitesse_maintenant(pan, tilt, zoom);
}

std::optional<bool> CameraRuntime::_executer_consigne(const Consigne& consigne, std::int64_t generation) {
    std::lock_guard io(_moteur_io);
    {
        std::lock_guard l(_vitesse_verrou);
        // Taken before a stop or a release: it must not go out after it.
        if (generation != _vitesse_generation) return std::nullopt;
    }
    return executer_vitesse(consigne.pan, consigne.tilt, consigne.zoom);
}

void CameraRuntime::_noter_envoi(const Consigne& consigne) {
    std::lock_guard l(_vitesse_verrou);
    const auto avant = _derniere_envoyee;
    if (consigne.pan) _derniere_envoyee[0] = consigne.pan;
    if (consigne.tilt) _derniere_envoyee[1] = consigne.tilt;
    if (consigne.zoom) _derniere_envoyee[2] = consigne.zoom;
    const double maintenant = mono();
    _envoi_stamp.store(maintenant);
    if (consigne.pan && (_derniere_envoyee[0] != avant[0] || _derniere_envoyee[1] != avant[1])) {
        _trace.pousser(TraceVitesse{maintenant, _derniere_envoyee[0].value_or(0.0), _derniere_envoyee[1].value_or(0.0)});
    }
    auto& q = _trace.elements();
    while (!q.empty() && q.front().t < maintenant - TRACE_S) q.pop_front();
}

bool CameraRuntime::arreter_ptz() {
    std::lock_guard io(_moteur_io);
    const auto backend = ptz.load();
    if (!backend) return false;
    const ptz::Resultat r = backend->stop();
    if (r && !*r) return false;
    _noter_envoi(Consigne{0.0, 0.0, 0.0});
    return true;
}

}  // namespace vistrel::studio
