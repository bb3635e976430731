// A camera's video input: the decode thread and its reconnection ladder, the latest image, and
// the stop with its release thread. Only the decode thread opens, reads and closes the source
// while it exists; every other thread only signals.
#include <algorithm>
#include <cmath>
#include <string>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/relais.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.acquisition"); }

// The message without its trailing spaces and colons ("Impossible d'ouvrir le flux RTSP :").
std::string sans_fin(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.pop_back();
    return s;
}

// Waits for a daemon thread to end, without a time limit.
void attendre_fin(Fil& fil) {
    while (!fil.joindre_pour(3600.0)) {
    }
}

}  // namespace

std::string texte_erreur(const std::exception& e, std::size_t max) {
    std::string t = nettoyer(e.what());
    t = t.empty() ? nom_type(e) : nettoyer(premiere_ligne(t));
    // Library errors may quote the camera's address with its login.
    t = store::url_sans_identifiants(t);
    return max > 0 ? tronquer(t, max) : t;
}

std::string texte_erreur(std::exception_ptr e, std::size_t max) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return texte_erreur(x, max);
    } catch (...) {
    }
    return "Exception";
}

std::shared_ptr<video::RelaisH264> CameraRuntime::relais() {
    if (auto r = _relais.load()) return r;
    auto neuf = std::make_shared<video::RelaisH264>();
    std::shared_ptr<video::RelaisH264> attendu;
    if (_relais.compare_exchange_strong(attendu, neuf)) return neuf;
    return attendu;
}

void CameraRuntime::start() {
    if (_running.is_set()) return;
    if (_ferme.load()) throw ErreurExecution("une caméra fermée doit être recréée");
    _running.set();
    auto soi = shared_from_this();
    _thread.store(std::make_shared<Fil>("cam-" + std::to_string(id), [soi] { soi->_read_loop(); }, true));
}

void CameraRuntime::reopen() {
    if (!_ferme.load()) _reouvrir.set();
}

double CameraRuntime::_delai_reprise(int attempt) {
    const int dernier = static_cast<int>(RETRY_DELAYS.size()) - 1;
    return RETRY_DELAYS[static_cast<std::size_t>(std::clamp(attempt, 0, dernier))];
}

bool CameraRuntime::_attendre(const Evenement& signal, double secondes) const {
    if (options_.attente) return options_.attente(signal, secondes);
    const double fin = mono() + secondes;
    while (true) {
        const double reste = fin - mono();
        if (reste <= 0.0) return signal.is_set();
        // A stop ends the wait too, whichever of its signals the thread saw first.
        if (signal.wait_for(std::min(reste, options_.tic_s)) || _ferme.load()) return true;
    }
}

void CameraRuntime::_fixer_error(std::string texte) {
    if (*error.load() != texte) error.store(std::make_shared<const std::string>(std::move(texte)));
}

bool CameraRuntime::_open_source() {
    std::shared_ptr<video::VideoSource> neuve;
    bool attachee = false;
    try {
        neuve = std::shared_ptr<video::VideoSource>(options_.fabrique_source(source_cfg));
        if (neuve->accepte_charge()) {
            neuve->fixer_charge(charge.load());
            neuve->fixer_nom(name);
        }
        if (neuve->accepte_relais()) neuve->fixer_relais(relais());
        neuve->open();
        auto [largeur, hauteur] = neuve->size();
        if (largeur <= 0 || hauteur <= 0) {
            video::FramePtr premiere = neuve->read();
            if (!premiere) throw ErreurExecution("aucune image reçue");
            hauteur = premiere->image.rows;
            largeur = premiere->image.cols;
            _store(premiere);
        }
        if (!_ferme.load()) {
            source.store(neuve);
            size.store(Taille{largeur, hauteur});
            _fixer_error("");
            attachee = true;
            log().info("Caméra %s ouverte (%dx%d)", name, largeur, hauteur);
        }
    } catch (...) {
        const std::exception_ptr err = std::current_exception();
        std::string message = texte_erreur(err);
        if (auto phrase = options_.explication_reseau(err)) message = *phrase + " (" + sans_fin(message) + ")";
        if (message != *error.load()) log().warning("Caméra %s injoignable : %s", name, message);
        _fixer_error(std::move(message));
    }
    if (neuve && !attachee) {
        try {
            neuve->close();
        } catch (...) {
            log().warning("Fermeture de %s après ouverture : %s", name, texte_erreur(std::current_exception()));
        }
    }
    return attachee;
}

void CameraRuntime::_close_source() {
    if (auto ancienne = source.exchange(nullptr)) {
        try {
            ancienne->close();
        } catch (...) {
            log().warning("Fermeture de %s : %s", name, texte_erreur(std::current_exception()));
        }
    }
    std::lock_guard l(_lock);
    _latest.reset();
    tampon_video.vider();
}

void CameraRuntime::_read_loop() {
    // However the loop ends, the source is closed by the thread that read it.
    struct Fermeture {
        CameraRuntime& c;
        ~Fermeture() {
            try {
                c._close_source();
            } catch (...) {
            }
        }
    } fermeture{*this};

    int attempt = 0;
    bool interrompu = false;
    while (_running.is_set()) {
        try {
            if (options_.tour) options_.tour();
            if (_reouvrir.is_set()) {
                _reouvrir.clear();
                // A stop sets the same signal after it closed: the thread that took it leaves
                // rather than reopening and waiting out a retry delay.
                if (_ferme.load()) break;
                _close_source();
            }
            if (!source.load()) {
                if (!_open_source()) {
                    _attendre(_reouvrir, _delai_reprise(attempt));
                    ++attempt;
                    continue;
                }
            }
            if (!_running.is_set() || _reouvrir.is_set()) continue;

            const std::shared_ptr<video::VideoSource> courante = source.load();
            video::FramePtr frame;
            try {
                frame = courante->read();
            } catch (...) {
                _fixer_error(texte_erreur(std::current_exception()));
                frame = nullptr;
            }
            if (!_running.is_set() || _reouvrir.is_set()) continue;

            if (!frame) {
                if (!interrompu) {
                    log().warning("Caméra %s : flux interrompu", name);
                    interrompu = true;
                }
                if (error.load()->empty()) _fixer_error("flux interrompu");
                if (courante->se_reconnecte()) {
                    // The source leads its own reconnection: keep it, show no stale image.
                    _oublier_image();
                    continue;
                }
                _close_source();
                _attendre(_reouvrir, _delai_reprise(attempt));
                ++attempt;
                continue;
            }

            if (interrompu || attempt != 0) {
                if (interrompu) log().info("Caméra %s : flux rétabli", name);
                interrompu = false;
                attempt = 0;
                _fixer_error("");
            }
            _store(frame);
        } catch (...) {
            // An error of one turn must not end the thread: the camera would say "connecting"
            // for ever without retrying. Report it once per text and go on along the ladder.
            std::string message = texte_erreur(std::current_exception());
            if (message != *error.load()) log().warning("Caméra %s : lecture en échec : %s", name, message);
            _fixer_error(std::move(message));
            try {
                _close_source();
            } catch (...) {
            }
            _attendre(_reouvrir, _delai_reprise(attempt));
            ++attempt;
        }
    }
}

void CameraRuntime::_store(const video::FramePtr& frame) {
    const double now = horloge_->perf().secondes();
    const double precedent = _last_stamp.load();
    if (precedent != 0.0) {
        // Pictures counted over the time they took: the mean is taken of the interval, not of
        // 1/interval, which a camera delivering its pictures in pairs inflates several times.
        const double dt = now - precedent;
        if (dt >= 0.0) {
            const double f = _fps.load();
            if (f != 0.0) _fps.store(1.0 / (0.9 / f + 0.1 * dt));
            else if (dt > 0.0) _fps.store(1.0 / dt);
        }
    }
    _last_stamp.store(now);
    if (gigue) {
        const auto courante = source.load();
        const bool datee = courante && courante->datee_par_source();
        gigue->noter(horloge_->video().secondes(), frame->timestamp, frame->index, datee);
    }
    std::lock_guard l(_lock);
    if (!_ferme.load()) {
        _latest = frame;
        tampon_video.ajouter(frame);
    }
}

void CameraRuntime::_oublier_image() {
    {
        std::lock_guard l(_lock);
        _latest.reset();
        tampon_video.vider();
    }
    if (gigue) gigue->recommencer();
}

video::FramePtr CameraRuntime::latest() {
    std::lock_guard l(_lock);
    return _latest;
}

cv::Mat CameraRuntime::latest_image() {
    const video::FramePtr f = latest();
    return f ? f->image : cv::Mat();
}

bool CameraRuntime::image_fraiche(const video::FramePtr& frame, std::optional<double> now) {
    if (!frame) return false;
    const double age = (now ? *now : horloge_video()) - frame->timestamp;
    if (!std::isfinite(age)) return false;
    return age >= -0.02 && age < IMAGE_PERIMEE_S;
}

void CameraRuntime::stop() {
    if (_ferme.load()) return;
    // Before the image lock: from here on the store publishes nothing.
    _ferme.store(true);
    _running.clear();
    _reouvrir.set();
    {
        std::lock_guard l(_lock);
        _latest.reset();
        tampon_video.vider();
    }
    std::shared_ptr<ptz::PTZBackend> pris;
    {
        std::lock_guard l(_ptz_verrou);
        _ptz_abandon = true;
        pris = ptz.exchange(nullptr);
    }
    {
        std::lock_guard l(_vitesse_verrou);
        _vitesse_a_envoyer.reset();
        _geste.reset();
        _zoom_demande.reset();
        _zoom_geste = false;
        pid_en_mouvement.store(false);
        _pid_expire.store(0.0);
    }
    _vitesse_reveil.set();
    auto soi = shared_from_this();
    _fermeture.store(std::make_shared<Fil>(
        "fermeture-" + std::to_string(id), [soi, pris]() mutable { soi->_liberer(std::move(pris)); }, true));
}

void CameraRuntime::_liberer(std::shared_ptr<ptz::PTZBackend> backend) {
    std::shared_ptr<Fil> envoi;
    {
        std::lock_guard l(_vitesse_verrou);
        envoi = _vitesse_thread;
    }
    // The backend is closed only once the sender that sends through it has ended.
    if (envoi) attendre_fin(*envoi);
    if (backend) {
        try {
            backend->close();
        } catch (...) {
            log().warning("Fermeture PTZ %s : %s", name, texte_erreur(std::current_exception()));
        }
        backend.reset();
    }
    if (auto decodage = _thread.load()) {
        attendre_fin(*decodage);
    } else {
        _close_source();
    }
}

bool CameraRuntime::wait_stopped(double timeout) {
    const auto f = _fermeture.load();
    if (!f) return true;
    return f->joindre_pour(std::max(0.0, timeout));
}

}  // namespace vistrel::studio
