// The camera runtime: construction, state, analysis freshness, remote motor authority, the
// background motor connection and its reports, tuning, ONVIF settings services, frame age and
// the speed entry.
#include "vistrel/studio/runtime.hpp"

#include <cmath>

#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/fabrique.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/ptz/login_onvif.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/ptz/vencoder.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/video/video.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.runtime"); }

// Returns its own argument, not a copy, so id_de() can compare the iterator it finds there with
// camera.end().
const Json& entree(const Json& camera) {
    if (!camera.is_object()) throw ErreurType("l'entrée de caméra doit être un dictionnaire (" + nom_genre(camera) + ")");
    return camera;
}

std::int64_t id_de(const Json& camera) {
    auto it = entree(camera).find("id");
    if (it == camera.end()) throw ErreurCle("'id'");
    return en_entier(*it);
}

// Only a missing name gets the numbered default, such as "Caméra 3" for id 3; a name that is not a
// string is converted to text.
std::string nom_de(const Json& camera, std::int64_t id) {
    auto it = camera.find("name");
    if (it == camera.end()) return "Caméra " + std::to_string(id);
    return it->is_string() ? it->get<std::string>() : texte_de(*it);
}

// An unknown or non-text role gives null rather than an error; est_ptz() is then false and no
// motor connection is started.
std::shared_ptr<const std::string> role_de(const Json& camera) {
    auto it = camera.find("role");
    if (it == camera.end() || !it->is_string()) return nullptr;
    const auto& r = it->get_ref<const std::string&>();
    if (r == PTZ || r == FIXED) return std::make_shared<const std::string>(r);
    return nullptr;
}

const Json& source_de(const Json& source_cfg) {
    if (!source_cfg.is_object()) {
        throw ErreurType("la description de la source doit être un dictionnaire (" + nom_genre(source_cfg) + ")");
    }
    return source_cfg;
}

// A missing tuning, or one that is not a mapping, becomes an empty object, so readers can iterate
// over it without a null check.
std::shared_ptr<const Json> tuning_de(const Json& camera) {
    auto it = camera.find("tuning");
    return std::make_shared<const Json>(it != camera.end() && it->is_object() ? *it : Json::object());
}

// The fallback is a shared_ptr with an empty owner: it points at the system clock but counts no
// references and will not try to delete it.
std::shared_ptr<const Horloge> horloge_de(const OptionsRuntime& o) {
    if (o.horloge) return o.horloge;
    // The system clock is never destroyed.
    return std::shared_ptr<const Horloge>(std::shared_ptr<const Horloge>(), &horloge_systeme());
}

// Fills in only what the caller left out, so injected parts survive. The test on tic_s is written
// as a negation so that NaN also falls back to 0.1, which `tic_s <= 0.0` would let through.
OptionsRuntime completer(OptionsRuntime o) {
    if (!o.fabrique_source) o.fabrique_source = [](const Json& cfg) { return video::build_video_source(cfg); };
    if (!o.fabrique_ptz) o.fabrique_ptz = [](const Json& cfg) { return ptz::build_ptz(cfg); };
    if (!o.explication_reseau) o.explication_reseau = [](std::exception_ptr e) { return macos::explication_reseau(e); };
    if (!(o.tic_s > 0.0)) o.tic_s = 0.1;
    return o;
}

// The default stands in for a missing key only; a member that is present but empty is returned
// empty.
std::string texte_membre(const Json& cfg, const char* cle, const std::string& defaut) {
    auto it = cfg.find(cle);
    if (it == cfg.end()) return defaut;
    return it->is_string() ? it->get<std::string>() : texte_de(*it);
}

// Tuning names that belong to the motor path or to the common framing rules, and the older
// adaptive-zoom dose the motor path reads: none of them is a controller setting.
bool hors_controleur(std::string_view nom) {
    // apply_tuning() skips these names, so they do not reach the controller's regler() and cause a
    // needless "ignored" warning.
    static constexpr std::string_view NOMS[] = {
        "zoom_adaptatif", "pan_range_deg", "tilt_range_deg", "pan_min_deg", "pan_max_deg", "tilt_min_deg",
        "tilt_max_deg",   "target_x",      "target_y",       "deadzone_x",  "deadzone_y",  "zoom_compensation",
    };
    for (auto n : NOMS)
        if (n == nom) return true;
    return false;
}

// Numeric motor settings: the configuration file is checked when it loads; a camera's own
// entry may still hold a value that does not read, which takes its default with one warning so
// that no conversion fails later on the motor path.
constexpr std::string_view REGLAGES_NUMERIQUES[] = {
    "pan_min_deg",  "pan_max_deg",  "pan_range_deg",  "pan_zero_deg",    "tilt_min_deg",   "tilt_max_deg",
    "tilt_range_deg", "tilt_zero_deg", "fov_wide_deg", "zoom_ratio", "zoom_units_s_max", "fov_per_s_max",
    "zoom_compensation",
};

// Infinite and NaN values are refused along with those that do not convert. A blank zoom_ratio is
// the one text let through without being read as a number.
bool reglage_lisible(std::string_view cle, const Json& v) {
    if (v.is_null()) return true;  // as absent
    if (cle == "zoom_ratio" && v.is_string() && nettoyer(v.get<std::string>()).empty()) return true;
    try {
        return std::isfinite(en_reel(v));
    } catch (...) {
        return false;
    }
}

// Cleans a copy: an unreadable member is removed, so later lookups see it as absent and take their
// default. The constructor uses it for ptz_cfg and tuning, while the `camera` entry keeps the
// values as given.
Json reglages_sains(const Json& cfg, const std::string& camera, const char* ou) {
    if (!cfg.is_object()) return cfg;
    Json r = cfg;
    for (auto cle : REGLAGES_NUMERIQUES) {
        auto it = r.find(std::string(cle));
        if (it == r.end() || reglage_lisible(cle, *it)) continue;
        log().warning("Réglage %s illisible sur %s (%s : %s) : valeur par défaut", std::string(cle), camera, ou,
                      texte_de(*it));
        // Erased after the warning, which still reads the value through `it`. Removing members
        // here is harmless to the loop, since it walks the list of names and not `r`.
        r.erase(it);
    }
    return r;
}

}  // namespace

// Building through make_shared matters: connect_ptz() calls shared_from_this(), which throws on an
// object that no shared_ptr owns.
std::shared_ptr<CameraRuntime> CameraRuntime::creer(const Json& camera, const Json& source_cfg, const Json& ptz_cfg,
                                                    OptionsRuntime options) {
    return std::make_shared<CameraRuntime>(Cle{}, camera, source_cfg, ptz_cfg, std::move(options));
}

// Members are initialised in the header's declaration order, and some depend on it. `id` comes
// first and rejects an entry that is not a mapping; `name` must exist before the cleaning of
// ptz_cfg and tuning quotes it; horloge_ must read `options` before options_ moves it away.
CameraRuntime::CameraRuntime(Cle, const Json& camera_, const Json& source_cfg_, const Json& ptz_cfg_,
                             OptionsRuntime options)
    : id(id_de(camera_)),
      name(nom_de(camera_, id)),
      role(role_de(camera_)),
      camera(std::make_shared<const Json>(camera_)),
      source_cfg(source_de(source_cfg_)),
      ptz_cfg(ptz_cfg_.is_object() && !ptz_cfg_.empty() ? reglages_sains(ptz_cfg_, name, "ptz") : Json()),
      error(std::make_shared<const std::string>()),
      sens_axes(camera_.contains("axes") ? camera_.at("axes") : Json()),
      placement_erreur(std::make_shared<const std::string>()),
      tuning(std::make_shared<const Json>(reglages_sains(*tuning_de(camera_), name, "tuning"))),
      cadrage(std::make_shared<const vision::ReglesCadrage>()),
      gigue(std::make_shared<video::EstimateurGigue>()),
      horloge_(horloge_de(options)),
      options_(completer(std::move(options))) {
    _relire_vitesses();
    const Json mesure = _mesure_fov();
    fov_mesure.remplacer(ptz::CourbeFov::from_dict(mesure));
    // A measured field much wider than the lens can give was measured wrong: set the curve aside
    // for the life of this record and work on the estimate.
    const double plafond = 1.2 * _fov_estime(0.0);
    const auto courbe = fov_mesure.lire();
    // An estimate of 60° sets the ceiling at 72°, so a curve with a single point at 80° is set
    // aside whole. An empty curve leaves the maximum at 0 and passes.
    double plus_large = 0.0;
    for (const auto& [z, f] : courbe->points()) plus_large = std::max(plus_large, f);
    if (plus_large > plafond) {
        log().warning("Étalonnage de champ incohérent sur %s (jusqu'à %.0f° pour une ouverture de %.0f°) : ignoré, "
                      "refaites-le",
                      name, plus_large, _fov_estime(0.0));
        fov_mesure.remplacer(courbe->rejeter());
    }
    _relire_champs_annexes(mesure);
}

CameraRuntime::~CameraRuntime() = default;

// _running is tested first, so a stopped camera is offline even if an image remains. The image's
// age plays no part: the camera counts as online as long as _latest is set.
bool CameraRuntime::online() const {
    if (!_running.is_set()) return false;
    std::lock_guard l(_lock);
    return _latest != nullptr;
}

double CameraRuntime::fps() const { return arrondi(_fps.load(), 1); }

// The role is loaded once, so the null test and the comparison see the same value even if another
// thread replaces it.
bool CameraRuntime::est_ptz() const {
    const auto r = role.load();
    return r && *r == PTZ;
}

// ---- state, analysis freshness, authority, trace ------------------------------------------------

std::string CameraRuntime::state() const {
    // The order of the tests sets the priority: a camera that delivers images is "online" even if
    // an error text remains, and a stopped one is "stopped" rather than "retry".
    if (online()) return "online";
    if (!_running.is_set()) return "stopped";
    if (!error.load()->empty()) return "retry";
    return "connecting";
}

// Keeps running averages weighted 0.8 old and 0.2 new; 0.0 means no value yet, so the first sample
// is taken whole. After 50 ms, an analysis of 100 ms gives 60. Studio::load() multiplies the two
// averages.
void CameraRuntime::note_inference(double elapsed_ms) {
    const double now = horloge_->perf().secondes();
    const double ms = infer_ms.load();
    infer_ms.store(ms == 0.0 ? elapsed_ms : 0.8 * ms + 0.2 * elapsed_ms);
    const double avant = _infer_stamp.load();
    if (avant != 0.0) {
        const double dt = now - avant;
        // The rate comes from the gap between two calls: at 10 fps, a gap of 0.2 s gives 8 + 1 =
        // 9. A zero gap is skipped, as it would divide by zero.
        if (dt > 0.0) {
            const double f = infer_fps.load();
            infer_fps.store(f == 0.0 ? 1.0 / dt : 0.8 * f + 0.2 / dt);
        }
    }
    _infer_stamp.store(now);
}

// Needs both a recent analysis and a recent image under it, so a late result on an old picture
// does not count as fresh. The two ages are taken on different clocks: `now` must come from the
// performance counter, not the image clock.
bool CameraRuntime::infer_frais(std::optional<double> now) const {
    const double stamp = _infer_stamp.load();
    if (stamp == 0.0) return false;
    if (!image_fraiche(_image_analysee.load(), horloge_->video().secondes())) return false;
    const double n = now ? *now : horloge_->perf().secondes();
    return n - stamp < INFER_PERIME_S;
}

std::vector<std::array<double, 3>> CameraRuntime::trace_publiee() {
    const double maintenant = mono();
    std::vector<TraceVitesse> copie;
    {
        // The lock is shared with the motor path, so it covers the copy alone; rounding and
        // building the result happen after its release.
        std::lock_guard l(_vitesse_verrou);
        copie.assign(_trace.begin(), _trace.end());
    }
    std::vector<std::array<double, 3>> r;
    r.reserve(copie.size());
    for (const auto& e : copie) r.push_back({arrondi(maintenant - e.t, 3), e.pan, e.tilt});
    return r;
}

std::optional<bool> CameraRuntime::remote_authority() const {
    const auto b = ptz.load();
    return b ? b->remote_authority() : std::nullopt;
}

void CameraRuntime::set_remote_authority(bool on) {
    // The local pointer keeps the backend alive during the call. Without a backend the request is
    // dropped, not kept for a later connection.
    if (const auto b = ptz.load()) b->set_authority(on);
}

// ---- motor connection ---------------------------------------------------------------------------

std::optional<std::string> CameraRuntime::ptz_erreur() const {
    // For a connected camera only: the backend's own error comes first, then the local one.
    // Connection failures are read through ptz_erreur_connexion().
    const auto b = ptz.load();
    if (!b) return std::nullopt;
    if (auto d = b->derniere_erreur(); d && !d->empty()) return d;
    if (auto l = _ptz_erreur_locale.load()) return *l;
    return std::nullopt;
}

// The counterpart of ptz_erreur(): it answers only while there is no backend and a failure has
// been stamped, so a first attempt still under way reports nothing.
std::optional<std::string> CameraRuntime::ptz_erreur_connexion() const {
    if (ptz.load() || _ptz_echec_a.load() == 0.0) return std::nullopt;
    if (auto l = _ptz_erreur_locale.load()) return *l;
    return std::nullopt;
}

std::int64_t CameraRuntime::ptz_echecs() const {
    const auto b = ptz.load();
    return b ? b->echecs() + _ptz_echecs_locaux.load() : 0;
}

// Adds the backend's failures in a row to those counted locally; 0 without a backend, even after
// failed connections.
std::int64_t CameraRuntime::ptz_echecs_suite() const {
    const auto b = ptz.load();
    return b ? b->echecs_suite() + _ptz_echecs_suite_locaux.load() : 0;
}

void CameraRuntime::connect_ptz() {
    if (_ferme.load() || !est_ptz() || ptz_cfg.is_null() || ptz.load()) return;
    // One attempt at a time. This test must come before the flag is cleared: clearing it under a
    // running attempt would cancel a request to abandon that attempt.
    if (const auto t = _ptz_thread.load(); t && !t->termine()) return;
    {
        std::lock_guard l(_ptz_verrou);
        _ptz_abandon = false;
    }
    // The thread's own reference keeps the runtime alive until the attempt ends, even if its other
    // owners let go.
    auto soi = shared_from_this();
    _ptz_thread.store(std::make_shared<Fil>("ptz-" + std::to_string(id), [soi] { soi->_connexion_ptz(); }, true));
}

// Runs on the connection thread and catches what the factory, connect() and close() throw. The
// backend is published in `ptz` only once connect() has succeeded, so other threads do not see one
// half connected.
void CameraRuntime::_connexion_ptz() {
    std::shared_ptr<ptz::PTZBackend> backend;
    try {
        backend = options_.fabrique_ptz(ptz_cfg);
        backend->connect();
    } catch (...) {
        // The settings hold the camera's password: only the error's own text is kept, and even
        // that without the credentials of an address it may quote.
        std::string texte = texte_erreur(std::current_exception(), ERREUR_PTZ_MAX);
        // The text is stored before the time, because ptz_erreur_connexion() and retenter_ptz()
        // take a non-zero time as the sign of a failure.
        _ptz_erreur_locale.store(std::make_shared<const std::string>(texte));
        _ptz_echec_a.store(mono());
        log().warning("PTZ indisponible sur %s : %s", name, texte);
        return;
    }
    bool abandonner = false;
    {
        // The flag is read and `ptz` published under one lock. Whoever sets the flag under that
        // lock either does so first, and the backend is closed below, or does so after, and finds
        // `ptz` filled.
        std::lock_guard l(_ptz_verrou);
        abandonner = _ptz_abandon;
        if (!abandonner) {
            ptz.store(backend);
            _ptz_erreur_locale.store(nullptr);
        }
    }
    if (abandonner) {
        // The camera was stopped meanwhile: this backend has no other owner.
        try {
            // Closed outside the lock, since closing may block. An exception is swallowed here
            // because nobody is left to use this backend.
            backend->close();
        } catch (...) {
        }
        return;
    }
    log().info("PTZ connecté sur %s", name);
}

// Returns true when the wait was over and connect_ptz() was called, not when the motors are
// connected; the result arrives later on the connection thread.
bool CameraRuntime::retenter_ptz(std::optional<double> now) {
    if (ptz.load() || _ptz_echec_a.load() == 0.0) return false;
    if (!_running.is_set()) return false;
    const double maintenant = now ? *now : mono();
    if (maintenant - _ptz_echec_a.load() < PTZ_RETENTE_S) return false;
    // Restarts the wait before the attempt. After a failure at t = 100, a call at 120 does nothing
    // and one at 130 retries; if that attempt fails at 135, the next is due from 165.
    _ptz_echec_a.store(maintenant);
    connect_ptz();
    return true;
}

// ---- tuning -------------------------------------------------------------------------------------

void CameraRuntime::modifier_camera(const std::function<void(Json&)>& changer) {
    // The lock spans reading, editing and storing, so no edit starts from an outdated entry.
    // Readers keep the old entry until the swap, and if `changer` throws nothing is stored.
    std::lock_guard l(_camera_verrou);
    const auto actuelle = camera.load();
    Json e = actuelle ? *actuelle : Json::object();
    changer(e);
    camera.store(std::make_shared<const Json>(std::move(e)));
}

// The framing rules go in first, so a camera setting applied afterwards prevails over them.
// Without a controller only the held zoom is refreshed.
void CameraRuntime::apply_tuning() {
    if (const auto c = controller.load()) {
        const auto regles = cadrage.load();
        c->placer(vision::visee(*regles));
        c->poser_regles(regles);
        const auto t = tuning.load();
        for (auto it = t->begin(); it != t->end(); ++it) {
            if (hors_controleur(it.key())) continue;
            // Caught per setting, so one that is refused costs a warning and the others still
            // apply.
            try {
                c->regler(it.key(), it.value());
            } catch (...) {
                log().warning("Réglage %s ignoré sur %s : %s", it.key(), name, texte_erreur(std::current_exception()));
            }
        }
    }
    // The flag is copied under the lock, which is released before _tenir_zoom() runs. The forced
    // call makes a zoom gesture already held follow the new tuning at once.
    bool geste = false;
    {
        std::lock_guard l(_vitesse_verrou);
        geste = _zoom_geste;
    }
    if (geste) _tenir_zoom(true);
}

// With a controller, shows the values it really uses, the gains and slew rate being those of the
// pan axis. Without one, shows the stored tuning. zoom_adaptatif is added in both cases because it
// is not a controller setting.
Json CameraRuntime::tuning_view() const {
    const auto c = controller.load();
    if (!c) {
        Json v = *tuning.load();
        v["zoom_adaptatif"] = zoom_adaptatif();
        return v;
    }
    const control::ReglagesCadreur r = c->reglages();
    const control::PID pid = c->pid_pan();
    Json v = Json::object();
    v["max_speed"] = r.max_speed;
    v["slew_rate"] = c->slew_pan().max_rate;
    v["kp"] = pid.kp;
    v["ki"] = pid.ki;
    v["kd"] = pid.kd;
    v["reactivite"] = r.reactivite;
    v["zoom_reactivite"] = r.zoom_reactivite;
    v["lissage_s"] = r.lissage_s;
    v["zoom_adaptatif"] = zoom_adaptatif();
    return v;
}

// ---- ONVIF settings services --------------------------------------------------------------------

Json CameraRuntime::_onvif_kwargs() const {
    // Null tells imaging() and vencoder() that the service does not exist for this camera, whereas
    // a missing host in ONVIF settings is an error and throws. The test is on a prefix, so any
    // backend name that begins with "onvif" qualifies.
    if (!est_ptz() || ptz_cfg.is_null() || ptz_cfg.empty()) return Json();
    if (!texte_membre(ptz_cfg, "backend", "").starts_with("onvif")) return Json();
    auto hote = ptz_cfg.find("host");
    if (hote == ptz_cfg.end()) throw ErreurCle("'host'");
    const ptz::LoginOnvif login = ptz::login_onvif_defaut();
    Json k = Json::object();
    k["host"] = hote->is_string() ? hote->get<std::string>() : texte_de(*hote);
    auto port = ptz_cfg.find("port");
    k["port"] = port == ptz_cfg.end() ? std::int64_t{2000} : en_entier(*port);
    // The default login replaces a missing key only, not an empty one. The object holds the
    // password, so it must stay out of the logs.
    k["username"] = texte_membre(ptz_cfg, "username", login.username);
    k["password"] = texte_membre(ptz_cfg, "password", login.password);
    k["onvif_url"] = texte_membre(ptz_cfg, "onvif_url", "");
    return k;
}

// Built on first request and then reused. ptz_cfg is const, so the cached object cannot fall
// behind it.
std::shared_ptr<ptz::OnvifImaging> CameraRuntime::imaging() {
    if (auto i = _imaging.load()) return i;
    const Json k = _onvif_kwargs();
    if (k.is_null()) return nullptr;
    auto neuf = std::make_shared<ptz::OnvifImaging>(k["host"].get<std::string>(), k["port"].get<long long>(),
                                                    k["username"].get<std::string>(), k["password"].get<std::string>(),
                                                    k["onvif_url"].get<std::string>());
    _imaging.store(neuf);
    return neuf;
}

// Same pattern as imaging(), with a separate object. The GOP length and profile are read only on
// the first successful build, with 15 and "Main" when absent.
std::shared_ptr<ptz::VideoEncoder> CameraRuntime::vencoder() {
    if (auto v = _vencoder.load()) return v;
    const Json k = _onvif_kwargs();
    if (k.is_null()) return nullptr;
    auto gop = ptz_cfg.find("gop_length");
    const long long gop_length = gop == ptz_cfg.end() ? 15 : en_entier(*gop);
    const std::string profil = texte_membre(ptz_cfg, "h264_profile", "Main");
    auto neuf = std::make_shared<ptz::VideoEncoder>(k["host"].get<std::string>(), k["port"].get<long long>(),
                                                    k["username"].get<std::string>(), k["password"].get<std::string>(),
                                                    k["onvif_url"].get<std::string>(), 8.0, gop_length, profil);
    _vencoder.store(neuf);
    return neuf;
}

// ---- frame age and speed entry ------------------------------------------------------------------

double CameraRuntime::frame_age_ms() {
    // 0.0 also means that there is no image, so the figure alone does not prove a fresh one. The
    // age is taken on the image clock, like the frame's own timestamp: 0.0427 s gives 42.7.
    const video::FramePtr f = latest();
    if (!f) return 0.0;
    return arrondi((horloge_->video().secondes() - f->timestamp) * 1000.0, 1);
}

void CameraRuntime::envoyer_vitesse(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                                    const Garde& garde) {
    _poser_vitesse(pan, tilt, zoom, garde);
}

// A fixed camera has a scale of 1.0 and needs no zoom reading. Other cameras, those without a role
// included, get none until the zoom reading is fresh, because the field of view depends on it.
std::optional<double> echelle_taille(const CameraRuntime& runtime) {
    const auto role = runtime.role.load();
    if (role && *role == FIXED) return 1.0;
    try {
        if (!runtime.zoom_frais()) return std::nullopt;
        // Width and height are loaded together as one atomic value, so they belong to the same
        // image size.
        const auto t = runtime.size.load();
        return autopilot::echelle_taille(false, true, {t.largeur, t.hauteur},
                                         runtime.fov_deg(runtime.zoom_level.load()));
    } catch (const std::exception&) {
        // A settings value that does not read gives no scale rather than a failed analysis.
        return std::nullopt;
    }
}

}  // namespace vistrel::studio
