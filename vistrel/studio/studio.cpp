/*
 * Runs the control room: it builds the settings from the configuration and the saved preferences,
 * opens and closes cameras, and decides which one is on air, in preview or selected. Opening takes
 * a saved entry through role detection and motor configuration to a started runtime, then
 * publishes it in a map that is replaced whole, so readers can keep the one they loaded. Role
 * probes run on their own thread and return through the hub as commands, because open cameras
 * belong to the control-room loop. Changes to transitions, framing or overlays end in
 * save_prefs(), and close_all() waits for the releases and flushes what is pending.
 */
#include "vistrel/studio/studio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>

#include "vistrel/acceleration.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/login_onvif.hpp"
#include "vistrel/ptz/tessarine.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/video/onvif_probe.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.studio"); }

constexpr double SEUIL_CORPS_DEFAUT = 0.62;
constexpr double SEUIL_VISAGE_DEFAUT = 0.4;

// A section of the configuration as a mapping: absent or empty (null) counts as empty.
Json section(const Json& cfg, std::string_view nom) {
    const Json* s = cfg.is_object() ? membre(cfg, nom) : nullptr;
    if (!s || s->is_null()) return Json::object();
    if (s->is_object()) return *s;
    // A section of the wrong kind costs a warning and its settings, not the start: the callers go
    // on with an empty object and their defaults.
    log().warning("Section « %s » de la configuration ignorée : %s au lieu d'un dictionnaire", std::string(nom),
                  nom_genre(*s));
    return Json::object();
}

// The settings of the configuration's `studio` section updated key by key by studio.json.
Json fusionner(const Json& cfg, const store::StudioStore& store) {
    // The merge works on a copy, so cfg stays as given, and goes one level deep only: a "reid"
    // holding just "corps" in studio.json replaces the configured "reid" whole, and "visage" falls
    // back to its default.
    Json r = section(cfg, "studio");
    Json fichier = store.load();
    if (fichier.is_object())
        for (auto it = fichier.begin(); it != fichier.end(); ++it) r[it.key()] = it.value();
    return r;
}

void illisible(std::string_view cle, const Json& v, const std::string& defaut) {
    log().warning("Préférence de régie « %s » illisible (%s) : valeur par défaut %s", std::string(cle),
                  tronquer(texte_de(v), 80), defaut);
}

// A setting read as a number, `defaut` when absent; what does not read (NaN included) takes the
// default with one warning, the rest is bounded.
double reel(const Json& r, std::string_view cle, double defaut, double mini, double maxi) {
    const Json* v = membre(r, cle);
    if (!v) return defaut;
    try {
        double x = en_reel(*v);
        // NaN has to be caught before the bounds, since comparisons with it are false and the
        // clamp could not be relied on; it leaves the block without returning and joins the
        // unreadable values.
        if (!std::isnan(x)) return std::max(mini, std::min(maxi, x));
    } catch (const Erreur&) {
    }
    illisible(cle, *v, repr_reel(defaut));
    return defaut;
}

std::int64_t entier(const Json& r, std::string_view cle, std::int64_t defaut, std::int64_t mini,
                    std::int64_t maxi) {
    const Json* v = membre(r, cle);
    if (!v) return defaut;
    try {
        // A readable value out of range is brought to the nearest bound without a warning: an
        // infer_width of -5 becomes 0. Only a value that does not read as an integer takes the
        // default.
        return std::max(mini, std::min(maxi, en_entier(*v)));
    } catch (const Erreur&) {
    }
    illisible(cle, *v, std::to_string(defaut));
    return defaut;
}

// The member's value, null when absent.
Json valeur(const Json& r, std::string_view cle) {
    const Json* v = membre(r, cle);
    return v ? *v : Json();
}

// The default is for an absent key only; a value that is present is judged by its truth, so this
// reading has no unreadable case and no warning.
bool verite(const Json& r, std::string_view cle, bool defaut) {
    const Json* v = membre(r, cle);
    return v ? vrai(*v) : defaut;
}

// The encoder wants even sides.
int cote(const Json& r, std::string_view cle, int defaut) {
    auto v = entier(r, cle, defaut, Studio::TAILLE_MIN, Studio::TAILLE_MAX);
    // Bounded first, then lowered to the even number below: 1281 gives 1280 and 720 stays 720.
    return static_cast<int>(v - v % 2);
}

// Takes a member already looked up and, unlike reel(), falls back to the default without a
// warning, because _reid_seuils has no preference key to report.
double borne(const Json* v, double defaut, double mini, double maxi) {
    if (!v) return defaut;
    try {
        double x = en_reel(*v);
        if (std::isnan(x)) return defaut;
        return std::max(mini, std::min(maxi, x));
    } catch (const Erreur&) {
        return defaut;
    }
}

// The buses hold a narrower integer than the camera store, so ids must fit in an int.
IdCamera id_bus(std::optional<std::int64_t> id) {
    if (!id) return std::nullopt;
    return static_cast<int>(*id);
}

std::string id_texte(IdCamera id) { return id ? std::to_string(*id) : "None"; }

// The entry's name, its id when it has none.
std::string nom_ou_id(const Json& entree) {
    const Json* n = membre(entree, "name");
    if (n && vrai(*n)) return texte_de(*n);
    const Json* i = membre(entree, "id");
    return i ? texte_de(*i) : "None";
}

// A missing backend counts as "null", and "sim" has no motors either; case does not matter. Any
// other name makes the camera motorised in open_adhoc() and lets _guess_role() compare hosts.
bool backend_moteurs(const Json& ptz) {
    const Json* b = membre(ptz, "backend");
    std::string nom = minuscules(b ? texte_de(*b) : "null");
    return nom != "null" && nom != "none" && nom != "sim";
}

std::string texte_membre(const Json& objet, std::string_view cle) {
    const Json* v = membre(objet, cle);
    return v && !v->is_null() ? texte_de(*v) : std::string();
}

// Published maps are const and may be in a reader's hands, so a change starts from this private
// copy; a null pointer starts from an empty map.
template <typename T>
std::shared_ptr<T> copie(const std::shared_ptr<const T>& p) {
    return p ? std::make_shared<T>(*p) : std::make_shared<T>();
}

}  // namespace

// ---- module functions ---------------------------------------------------------------------------

Json _incrustations(const Json& valeur) {
    // The result has exactly the names of INCRUSTATIONS, the missing ones false and unknown ones
    // dropped. set_incrustation() relies on it: a name absent from the object is refused.
    Json r = Json::object();
    for (auto nom : INCRUSTATIONS) {
        const Json* v = valeur.is_object() ? membre(valeur, nom) : nullptr;
        r[std::string(nom)] = v ? vrai(*v) : false;
    }
    return r;
}

// Each threshold is read on its own: {"corps": 0.99, "visage": "x"} gives 0.95, the upper bound,
// and 0.4, the default. A value that is not an object gives both defaults.
Json _reid_seuils(const Json& valeur) {
    const Json vide = Json::object();
    const Json& v = valeur.is_object() ? valeur : vide;
    Json r = Json::object();
    r["corps"] = borne(membre(v, "corps"), SEUIL_CORPS_DEFAUT, 0.3, 0.95);
    r["visage"] = borne(membre(v, "visage"), SEUIL_VISAGE_DEFAUT, 0.15, 0.9);
    return r;
}

// Whatever the configuration holds, the result is empty, so without saved framing preferences the
// rules start from what from_dict() makes of an empty object.
Json _cadrage_du_fichier(const Json&) { return Json::object(); }

int _coeurs() {
    // The standard allows 0 here when the number of cores cannot be known; callers get at least 1.
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

// Cuts from the outside in: "u:p@cam:554/live" becomes "u:p@cam:554", then "cam:554", then "cam".
// The result is compared with the configured motor host and used to build the probe's address.
std::string _host_of(const Json& url) {
    std::string texte = url.is_string() ? url.get<std::string>() : texte_de(url);
    std::string_view s = texte;
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    // The authority ends at the path, the query or the fragment: an '@' after it is not a login.
    s = s.substr(0, std::min(s.size(), s.find_first_of("/?#")));
    // The last '@' separates the login from the host, so a password containing one does not spill
    // into the host: "u:a@b@cam" gives "cam".
    if (auto p = s.rfind('@'); p != std::string_view::npos) s.remove_prefix(p + 1);
    // Brackets are removed and the port after them is ignored: "[a::b]:554" gives "a::b".
    // _probe_role() puts them back when it builds its address.
    if (!s.empty() && s.front() == '[') {
        auto fin = s.find(']');
        return std::string(fin == std::string_view::npos ? s.substr(1) : s.substr(1, fin - 1));
    }
    // A bare IPv6 address has several colons and no port to cut.
    if (std::count(s.begin(), s.end(), ':') > 1) return std::string(s);
    return std::string(s.substr(0, s.find(':')));
}

// ---- construction -------------------------------------------------------------------------------

Studio::Studio(Json cfg_, std::shared_ptr<server::Hub> hub_, std::shared_ptr<store::CameraStore> cameras_,
               FabriqueVision vision_factory, OptionsStudio options)
    : cfg(std::move(cfg_)),
      hub(std::move(hub_)),
      cameras(std::move(cameras_)),
      synchro_video(std::make_shared<const Json>(video::reglages_video())),
      _vision_factory(std::move(vision_factory)),
      _prefs_store(options.prefs_path),
      reglages_(fusionner(cfg, _prefs_store)),
      options_(std::move(options)),
      mixer(cv::Size(cote(reglages_, "width", 1280), cote(reglages_, "height", 720)),
            membre(reglages_, "transition") ? texte_de(valeur(reglages_, "transition")) : std::string(CUT),
            reel(reglages_, "transition_ms", 500.0, -INFINITY, INFINITY) / 1000.0),
      on_air_fps(reel(reglages_, "on_air_fps", 2.0, ON_AIR_MIN, ON_AIR_MAX)),
      off_air_fps(reel(reglages_, "off_air_fps", 1.0, OFF_AIR_MIN, OFF_AIR_MAX)),
      track_all(verite(reglages_, "track_all", true)),
      economie_hors_antenne(verite(reglages_, "economie_hors_antenne", false)),
      acceleration(acceleration::regler(membre(reglages_, "acceleration") ? valeur(reglages_, "acceleration") : Json("auto"))),
      telecommande_reseau(verite(reglages_, "telecommande_reseau", false)),
      transition_pinned(verite(reglages_, "transition_pinned", false)),
      auto_throttle(verite(reglages_, "auto_throttle", true)),
      _off_air_target(off_air_fps.load()),
      _on_air_target(on_air_fps.load()),
      infer_width(entier(reglages_, "infer_width", 0, 0, INT64_MAX)),
      capture_dir(texte_membre(reglages_, "capture_dir")),
      apercu_width(entier(reglages_, "apercu_width", 0, 0, APERCU_WIDTH_MAX)),
      retour_une_sur(1),
      apercu_quality(entier(reglages_, "apercu_quality", 0, 0, APERCU_QUALITY_MAX)),
      visage_toutes_les(std::max<std::int64_t>(1, entier(section(cfg, "face"), "every_n_frames", 3, INT64_MIN,
                                                           INT64_MAX))),
      min_visibilite(reel(section(cfg, "pose"), "min_visibility", 0.3, -INFINITY, INFINITY)),
      runtimes_(std::make_shared<const Runtimes>()),
      analyses_(std::make_shared<const Analyses>()) {
    // The writer gets its own copies of the store and of the hub pointer, so its callbacks do not
    // reach back into the Studio. Without a writer, save_prefs() writes directly.
    if (!options_.sans_ecrivain) {
        OptionsEcriture o;
        o.delai = options_.prefs_delai;
        o.nom = "prefs-regie";
        o.horloge = options_.horloge;
        o.signaler = [h = hub](const std::string& message) {
            if (h) h->log("error", message);
        };
        _prefs_ecrivain = std::make_unique<EcritureDifferee<Json>>(
            [store = _prefs_store](const Json& d) { store.save(d); }, std::move(o));
    }
    // An empty "cadrage" counts as absent, just like a missing one.
    const Json* c = membre(reglages_, "cadrage");
    cadrage.store(std::make_shared<const vision::ReglesCadrage>(
        vision::ReglesCadrage::from_dict(c && vrai(*c) ? *c : _cadrage_du_fichier(cfg))));
    incrustations = _incrustations(valeur(reglages_, "incrustations"));
    reid_seuils.store(std::make_shared<const Json>(_reid_seuils(valeur(reglages_, "reid"))));
    if (const Json* r = membre(reglages_, "retour_une_sur")) {
        try {
            // Kept between 1 and 3: a saved 7 becomes 3 and a 0 becomes 1. An unreadable value
            // gives 1 without a warning.
            retour_une_sur = std::max<std::int64_t>(1, std::min<std::int64_t>(3, en_entier(*r)));
        } catch (const Erreur&) {
            retour_une_sur = 1;
        }
    }
}

Studio::~Studio() {
    // Nothing decodes for a control room that is gone.
    const auto runtimes = runtimes_.load();
    for (const auto& [id, rt] : *runtimes) rt->stop();
}

// ---- saved preferences --------------------------------------------------------------------------

Json Studio::_prefs_courantes() const {
    // The keys are those the constructor reads from reglages_, in the same units, so a saved state
    // comes back as it was; a new preference must be added in both places.
    Json p = Json::object();
    p["transition"] = mixer.transition();
    p["transition_pinned"] = transition_pinned;
    p["transition_ms"] = static_cast<std::int64_t>(std::trunc(mixer.duration() * 1000.0));
    p["track_all"] = track_all.load();
    p["economie_hors_antenne"] = economie_hors_antenne.load();
    p["acceleration"] = acceleration;
    // The targets are saved rather than the current off_air_fps and on_air_fps. Both pairs start
    // equal, but the current rates are separate values that may differ when the save happens.
    p["off_air_fps"] = _off_air_target.load();
    p["on_air_fps"] = _on_air_target.load();
    p["infer_width"] = infer_width.load();
    p["apercu_width"] = apercu_width.load();
    p["apercu_quality"] = apercu_quality.load();
    p["retour_une_sur"] = retour_une_sur.load();
    p["cadrage"] = cadrage.load()->to_dict();
    p["incrustations"] = incrustations;
    p["reid"] = *reid_seuils.load();
    p["capture_dir"] = capture_dir;
    p["telecommande_reseau"] = telecommande_reseau.load();
    return p;
}

void Studio::save_prefs() {
    // The snapshot is taken at once, on the caller's side, so a deferred write works from its own
    // complete copy and does not read the Studio's fields later.
    Json p = _prefs_courantes();
    if (_prefs_ecrivain) {
        _prefs_ecrivain->planifier(std::move(p));
        return;
    }
    _prefs_store.save(p);
}

void Studio::vider_prefs() {
    // Without a writer there is nothing pending: save_prefs() has already written.
    if (_prefs_ecrivain) _prefs_ecrivain->vider();
}

std::shared_ptr<Charge> Studio::charge() {
    // Created on the first request; call_once makes simultaneous first callers wait and share the
    // same object.
    std::call_once(_charge_une_fois, [this] { _charge = std::make_shared<Charge>(); });
    return _charge;
}

// ---- camera set ---------------------------------------------------------------------------------

std::shared_ptr<CameraRuntime> Studio::runtime(std::optional<std::int64_t> camera_id) const {
    // The shared pointer returned keeps the runtime alive for the caller even if the camera is
    // closed meanwhile; no id and an unknown id both give null.
    if (!camera_id) return nullptr;
    auto r = runtimes_.load();
    const auto* rt = r->trouver(*camera_id);
    return rt ? *rt : nullptr;
}

void Studio::poser_analyse(std::int64_t camera_id, std::shared_ptr<vision::AnalyseImage> analyse) {
    // The lock covers the whole copy, change and publication: two threads starting from the same
    // map would otherwise lose one of the two analyses. Readers load the map without it.
    std::lock_guard l(analyses_verrou_);
    auto n = copie(analyses_.load());
    n->poser(camera_id, std::move(analyse));
    analyses_.store(std::move(n));
}

void Studio::retirer_analyse(std::int64_t camera_id) {
    std::lock_guard l(analyses_verrou_);
    auto a = analyses_.load();
    // Nothing to withdraw means nothing to publish, so closing a camera that has no analysis
    // leaves the current map in place.
    if (!a->contient(camera_id)) return;
    auto n = copie(a);
    n->retirer(camera_id);
    analyses_.store(std::move(n));
}

void Studio::retirer_runtime(std::int64_t camera_id) {
    // Copied and published without a lock, unlike the analyses: two changes at once would lose
    // one, so the camera set must be changed from the control-room loop alone.
    auto n = copie(runtimes_.load());
    n->retirer(camera_id);
    publier_runtimes(std::move(n));
}

std::shared_ptr<CameraRuntime> Studio::_demarrer_runtime(std::int64_t camera_id, std::shared_ptr<CameraRuntime> runtime) {
    // Measured and framed from the first image on.
    runtime->charge.store(charge());
    runtime->cadrage.store(cadrage.load());
    // The motors are connected and the shared settings placed before start(), and the runtime
    // enters the published map only after it: whoever finds it there finds it already started.
    runtime->connect_ptz();
    runtime->start();
    auto n = copie(runtimes_.load());
    n->poser(camera_id, runtime);
    publier_runtimes(std::move(n));
    runtime->tampon_video.regler(static_cast<double>(video::retard_video_ms(*synchro_video.load(), camera_id)));
    return runtime;
}

bool Studio::open_camera(std::int64_t camera_id) {
    // Opening a camera twice is harmless: the second call leaves the runtime alone and reports
    // success.
    if (runtimes_.load()->contient(camera_id)) return true;
    auto entree = cameras->get(camera_id);
    if (!entree) {
        log().warning("Caméra #%s absente du carnet : non ouverte", std::to_string(camera_id));
        return false;
    }
    // Comes before the motor configuration, which depends on it: _ptz_config() gives nothing
    // unless the record returned here carries the motorised role.
    Json record = _guess_role(*entree);
    auto source = cameras->to_source_cfg(camera_id);
    if (!source) {
        log().warning("Caméra « %s » : configuration de source illisible", nom_ou_id(record));
        return false;
    }
    _demarrer_runtime(camera_id, CameraRuntime::creer(record, *source, _ptz_config(record), options_.runtime));
    _order.push_back(camera_id);
    // The first camera opened goes on air, the second into preview, and later ones take no bus:
    // opening 4, 7 and 9 on empty buses gives program 4 and preview 7.
    if (!mixer.pgm())
        mixer.set_program(id_bus(camera_id));
    else if (!mixer.pvw())
        mixer.set_preview(id_bus(camera_id));
    if (!selected.load()) selected = id_bus(camera_id);
    return true;
}

int Studio::open_all_saved() {
    Json liste = cameras->list();
    int ouvertes = 0;
    // Cameras already open count as opened, since open_camera() returns true for them. A failed
    // one does not stop the others: 3 opened out of 5 leads to a warning for 2.
    for (const auto& e : liste)
        if (open_camera(en_entier(e.at("id")))) ++ouvertes;
    const int n = static_cast<int>(liste.size());
    if (ouvertes < n) log().warning("%d caméra(s) du carnet n'ont pas pu entrer en régie", n - ouvertes);
    log().info("Régie : %d caméra(s) du carnet ouverte(s)", ouvertes);
    return ouvertes;
}

bool Studio::open_adhoc(const Json& source_cfg, const std::string& label) {
    // The direct source has one fixed id, so the previous one is closed first; when there is none,
    // the call only clears leftovers.
    close_camera(ADHOC_ID);
    Json ptz = section(cfg, "ptz");
    // Replaced before the motors are judged, so a dry run makes the record a fixed camera and
    // passes no motor configuration.
    if (vrai(valeur(cfg, "dry_run"))) ptz = Json{{"backend", "null"}};
    const bool moteurs = backend_moteurs(ptz);
    Json record = Json::object();
    record["id"] = ADHOC_ID;
    record["name"] = label.empty() ? std::string("Source directe") : label;
    record["role"] = moteurs ? std::string(PTZ) : std::string(FIXED);
    const Json* url = source_cfg.is_object() ? membre(source_cfg, "url") : nullptr;
    record["url"] = url ? *url : Json("");
    _demarrer_runtime(ADHOC_ID,
                      CameraRuntime::creer(record, source_cfg, moteurs ? ptz : Json(), options_.runtime));
    // Unlike a saved camera, the direct source goes to the head of the order and takes the program
    // at once, whatever was on air.
    _order.insert(_order.begin(), ADHOC_ID);
    mixer.set_program(ADHOC_ID);
    return true;
}

// open_camera() appends, so the reloaded camera is moved back to its old rank: with 4, 7, 9,
// reloading 7 gives 4, 9, 7, and rank 1 restores 4, 7, 9. The rank is limited to the list's size.
void Studio::placer_apres_rechargement(std::int64_t camera_id, std::optional<std::size_t> rang) {
    if (!rang) return;
    auto it = std::find(_order.begin(), _order.end(), camera_id);
    if (it == _order.end()) return;
    _order.erase(it);
    _order.insert(_order.begin() + static_cast<std::ptrdiff_t>(std::min(*rang, _order.size())), camera_id);
}

bool Studio::reload_camera(std::int64_t camera_id) {
    auto r = runtimes_.load();
    if (!r->contient(camera_id)) return false;
    // Noted before closing, because close_camera() moves the program and the selection to another
    // camera and empties the preview and the detail view.
    const IdCamera pgm = mixer.pgm(), pvw = mixer.pvw(), sel = selected.load(), detail = detail_camera.load();
    std::optional<std::size_t> rang;
    if (auto it = std::find(_order.begin(), _order.end(), camera_id); it != _order.end())
        rang = static_cast<std::size_t>(it - _order.begin());
    close_camera(camera_id);
    // When the camera cannot be reopened, the buses and the selection stay where close_camera()
    // put them.
    if (!open_camera(camera_id)) return false;
    placer_apres_rechargement(camera_id, rang);
    auto ouverte = [this](IdCamera id) { return id && runtimes_.load()->contient(*id); };
    // Program first: the preview is then compared with the restored program, so the same camera
    // does not end up on both buses. Each id is restored only if its camera is open.
    if (ouverte(pgm)) mixer.set_program(pgm);
    if (ouverte(pvw) && pvw != mixer.pgm()) mixer.set_preview(pvw);
    if (ouverte(sel)) selected = sel;
    if (ouverte(detail)) detail_camera = detail;
    return true;
}

void Studio::close_camera(std::int64_t camera_id) {
    auto r = runtimes_.load();
    if (const auto* trouve = r->trouver(camera_id)) {
        std::shared_ptr<CameraRuntime> rt = *trouve;
        // Withdrawn from the map before it is stopped, so a new reader cannot pick up a runtime on
        // its way out.
        retirer_runtime(camera_id);
        rt->stop();
        // Takes the opportunity to drop earlier runtimes that have finished, with a zero wait so
        // as not to block. This one is kept so that close_all() can wait for its release.
        std::erase_if(_fermetures, [](const auto& f) { return f->wait_stopped(0.0); });
        _fermetures.push_back(std::move(rt));
    }
    // From here on the cleaning also runs for an id that was not open; a warning already reported
    // for the old camera must not silence a new one under the same id.
    retirer_analyse(camera_id);
    _moteurs_muets.erase(camera_id);
    {
        std::lock_guard l(_suivis_casses_verrou);
        _suivis_casses.erase(camera_id);
    }
    // The colon is part of the prefix: without it, closing camera 1 would also erase the entries
    // of camera 12.
    const std::string prefixe = std::to_string(camera_id) + ":";
    std::erase_if(_incrustations_signalees, [&](const std::string& t) { return t.starts_with(prefixe); });
    std::erase_if(recadrages_signales_, [&](const std::string& t) { return t.starts_with(prefixe); });
    std::erase(_order, camera_id);
    if (hub) hub->drop_camera(camera_id);
    // Read after the id has left the order, so the replacement cannot be the camera being closed;
    // with no camera left it is empty, and so are the program and the selection that take it.
    const IdCamera premier = _order.empty() ? IdCamera() : id_bus(_order.front());
    const IdCamera id = id_bus(camera_id);
    if (selected.load() == id) selected = premier;
    if (detail_camera.load() == id) detail_camera = std::nullopt;
    if (mixer.pgm() == id) mixer.set_program(premier);
    if (mixer.pvw() == id) mixer.vider_preview();
    if (mixer.from() == id) mixer.set_program(mixer.pgm());
    if (videos) {
        if (videos->retour == camera_id) videos->retour.reset();
        if (videos->ancien_pvw == camera_id) videos->ancien_pvw.reset();
    }
}

void Studio::close_all(double timeout) {
    auto r = runtimes_.load();
    // Every runtime is asked to stop before any is waited for, so the releases progress side by
    // side instead of adding up.
    for (const auto& [id, rt] : *r) {
        rt->stop();
        _fermetures.push_back(rt);
    }
    publier_runtimes(std::make_shared<const Runtimes>());
    _order.clear();
    mixer.set_program(std::nullopt);
    const Horloge& h = options_.horloge ? *options_.horloge : horloge_systeme();
    // One deadline for every release together.
    const double fin = h.monotone().secondes() + std::max(0.0, timeout);
    // Each wait gets what is left of the deadline: with 5 seconds, a first release taking 3 leaves
    // 2 for the next, and once the time is spent the others are only tested. Those not finished
    // stay in the list.
    std::erase_if(_fermetures,
                  [&](const auto& f) { return f->wait_stopped(std::max(0.0, fin - h.monotone().secondes())); });
    // Last, so that preferences still waiting in the writer are pushed out before the call
    // returns.
    vider_prefs();
}

// ---- role and motor configuration ---------------------------------------------------------------

Json Studio::_guess_role(const Json& record) {
    // Goes from certain to costly: an established role is kept, a source other than rtsp is fixed,
    // then the address is examined, and only what remains is probed over the network. An
    // unconfirmed "fixed" role on an rtsp camera goes through it again.
    const std::string kind = texte_membre(record, "kind");
    if (const Json* role = membre(record, "role")) {
        if (vrai(valeur(record, "role_confirme")) || kind != "rtsp") return record;
        if (role->is_string() && role->get<std::string>() == PTZ) return record;
        log().info("Caméra « %s » : rôle « fixe » jamais confirmé — on re-sonde", nom_ou_id(record));
    }
    const std::int64_t camera_id = en_entier(record.at("id"));
    // Read again after set_role(), so the caller gets the role just written; if the entry has gone
    // meanwhile, the original record serves.
    auto entree_du_carnet = [&] { return cameras->get(camera_id).value_or(record); };
    if (kind != "rtsp") {
        cameras->set_role(camera_id, std::string(FIXED));
        return entree_du_carnet();
    }
    const Json ptz = section(cfg, "ptz");
    const std::string url = texte_membre(record, "url");
    const std::string hote = _host_of(url);
    const std::string nom = nom_ou_id(record);
    if (ptz::is_tessarine_url(url)) {
        cameras->set_role(camera_id, std::string(PTZ));
        log().info("Caméra « %s » : iPhone Tessarine, motorisée", nom);
        if (hub) hub->log("info", "« " + nom + " » reconnue : iPhone Tessarine");
        return entree_du_carnet();
    }
    if (backend_moteurs(ptz) && hote == texte_membre(ptz, "host")) {
        cameras->set_role(camera_id, std::string(PTZ));
        log().info("Caméra « %s » motorisée (adresse du PTZ configuré)", nom);
        if (hub) hub->log("info", "« " + nom + " » reconnue motorisée");
        return entree_du_carnet();
    }
    // Without a host there is nothing to probe. Otherwise the probe runs on its own thread and the
    // camera opens meanwhile with the record as it stands.
    if (!hote.empty()) {
        SondePtz sonde = options_.has_ptz;
        if (!sonde)
            sonde = [](const std::string& u, const std::string& user, const std::string& pw) {
                return video::has_ptz(u, user, pw);
            };
        // The probe holds what it uses; it never touches the Studio.
        Fil("role-" + std::to_string(camera_id),
            [h = hub, c = cameras, ptz, sonde, camera_id, hote, n = texte_membre(record, "name")] {
                _probe_role(h, c, ptz, sonde, camera_id, hote, n);
            },
            true);
    }
    return record;
}

void Studio::_probe_role(const std::shared_ptr<server::Hub>& hub, const std::shared_ptr<store::CameraStore>& cameras,
                         const Json& ptz, const SondePtz& sonde, std::int64_t camera_id, const std::string& hote,
                         const std::string& nom_donne) {
    // Applies only when the configuration gives no port; one that does not read as an integer ends
    // the probe and leaves the role as it was.
    std::int64_t port = 2000;
    if (const Json* p = membre(ptz, "port")) {
        try {
            port = en_entier(*p);
        } catch (const Erreur&) {
            return;
        }
    }
    // An IPv6 host goes back into brackets in an address.
    const std::string h = hote.find(':') != std::string::npos ? "[" + hote + "]" : hote;
    const std::string adresse = "http://" + h + ":" + std::to_string(port) + "/onvif/device_service";
    const ptz::LoginOnvif defaut = ptz::login_onvif_defaut();
    // Name and password fall back separately: an empty or missing one takes its default even when
    // the other is configured.
    const std::string user = vrai(valeur(ptz, "username")) ? texte_de(valeur(ptz, "username")) : defaut.username;
    const std::string password = vrai(valeur(ptz, "password")) ? texte_de(valeur(ptz, "password")) : defaut.password;
    const std::string nom = nom_donne.empty() ? hote : nom_donne;
    std::optional<bool> reponse;
    try {
        reponse = sonde(adresse, user, password);
    } catch (const std::exception& e) {
        const std::string message = premiere_ligne_erreur(e);
        log().warning("Détection PTZ de %s impossible : %s", nom, message);
        if (hub)
            hub->log("warn", "« " + nom + " » : sonde ONVIF impossible (" + nom_type(e) + " : " + tronquer(message, 100) +
                                 ") — rôle inconnu, fixez-le dans l'onglet Réglages");
        return;
    }
    // No answer is not a "no": storing a fixed role here would wrongly settle the matter for a
    // camera that was merely unreachable.
    if (!reponse) {
        log().info("« %s » n'a pas répondu en ONVIF : rôle indéterminé", nom);
        if (hub)
            hub->log("warn", "« " + nom +
                                 " » ne répond pas en ONVIF — rôle inconnu (motorisée ?). Relancez, ou fixez le rôle "
                                 "dans l'onglet Réglages.");
        return;
    }
    const std::string role(*reponse ? PTZ : FIXED);
    // Written before the command is sent, because the reload reads the role back from the camera
    // store. A motorised camera needs that reload to connect its motors; a fixed one only has its
    // role updated in place.
    cameras->set_role(camera_id, role);
    log().info("« %s » détectée %s par ONVIF", nom, role);
    if (hub) {
        hub->log("info", "« " + nom + " » détectée : " + (*reponse ? "motorisée (PTZ)" : "caméra fixe"));
        // Only the control-room loop touches an open camera.
        hub->push_command(Json{{"action", *reponse ? "_reload_camera" : "_role_fixe"}, {"camera_id", camera_id}});
    }
}

void Studio::_role_fixe(std::int64_t camera_id) {
    // The camera may have been closed between the probe's answer and this command, in which case
    // there is nothing to update.
    auto rt = runtime(camera_id);
    if (!rt) return;
    // The role lives in two places, the field that describe() publishes and the camera's record,
    // and both must change together.
    rt->role.store(std::make_shared<const std::string>(FIXED));
    rt->modifier_camera([](Json& c) { c["role"] = std::string(FIXED); });
}

Json Studio::_ptz_config(const Json& record) const {
    const Json* role = membre(record, "role");
    // Null means no motors, the answer for any role other than the motorised one, an unknown role
    // included.
    if (!role || !role->is_string() || role->get<std::string>() != PTZ) return nullptr;
    // Tested before the saved settings and the address, so that a dry run reaches no real motor
    // even when the camera has its own configuration.
    if (vrai(valeur(cfg, "dry_run"))) return Json{{"backend", "null"}};
    const std::string url = texte_membre(record, "url");
    const Json* saved = membre(record, "ptz");
    if (saved && saved->is_object() && vrai(valeur(*saved, "host"))) {
        Json r = *saved;
        // The token is derived from the current address each time, so a saved one does not survive
        // a change of address.
        if (ptz::is_tessarine_url(url)) r["token"] = ptz::tessarine_code(url);
        return r;
    }
    const std::string hote = _host_of(url);
    if (hote.empty()) return nullptr;
    if (ptz::is_tessarine_url(url)) {
        Json r = Json::object();
        r["backend"] = "tessarine";
        r["host"] = hote;
        r["port"] = 8555;
        r["zoom_ratio"] = 10;
        r["fov_wide_deg"] = 70;
        r["token"] = ptz::tessarine_code(url);
        return r;
    }
    // The common motor settings serve as a model, with only the host replaced by the camera's own;
    // section() gives a copy, so the configuration keeps its host.
    Json r = section(cfg, "ptz");
    r["host"] = hote;
    return r;
}

// ---- selection, preview, takes ------------------------------------------------------------------

void Studio::select(std::optional<std::int64_t> camera_id) {
    // No id clears the selection; an id that is not open is ignored and the current selection
    // stays.
    if (!camera_id || runtimes_.load()->contient(*camera_id)) selected = id_bus(camera_id);
}

std::shared_ptr<CameraRuntime> Studio::selected_runtime() const {
    auto r = runtimes_.load();
    // A selection whose camera is no longer in the map does not end the search: the program comes
    // next, and null only when neither is open.
    if (auto s = selected.load(); s)
        if (const auto* rt = r->trouver(*s)) return *rt;
    if (auto p = mixer.pgm(); p)
        if (const auto* rt = r->trouver(*p)) return *rt;
    return nullptr;
}

void Studio::preview(std::optional<std::int64_t> camera_id) {
    if (!camera_id || runtimes_.load()->contient(*camera_id)) mixer.set_preview(id_bus(camera_id));
}

bool Studio::take(std::optional<std::string> kind, bool remember) {
    // A kind given for this take becomes the lasting choice only if asked to and if none is
    // pinned; otherwise it goes to the mixer for this take alone. An empty kind is not remembered.
    if (kind && !kind->empty() && remember && !transition_pinned) set_transition(*kind);
    const IdCamera avant = mixer.pgm();
    std::optional<std::string_view> k;
    if (kind) k = *kind;
    // A take the mixer refuses is neither logged nor announced, but a transition remembered just
    // above stays in force.
    if (!mixer.take(InstantPerf(perf()), k)) return false;
    const IdCamera apres = mixer.pgm();
    log().info("TAKE %s → %s", id_texte(avant), id_texte(apres));
    if (hub) hub->log("info", "À l'antenne : " + _name(apres));
    return true;
}

void Studio::set_transition(std::optional<std::string> kind, const Json& duration_ms) {
    // An unknown kind is ignored, and a null duration leaves the current one, so either can be
    // changed alone.
    if (kind && est_kind(*kind)) mixer.set_transition(*kind);
    if (!duration_ms.is_null()) {
        double s;
        try {
            s = en_reel(duration_ms) / 1000.0;
        } catch (const Erreur&) {
            // An unreadable duration puts the current one back; a readable one goes from
            // milliseconds to seconds, 750 giving 0.75.
            s = mixer.duration();
        }
        mixer.set_duration(Json(s));
    }
    save_prefs();
}

void Studio::pin_transition(std::optional<std::string> kind) {
    if (kind && est_kind(*kind)) {
        // Asking again for the pinned kind releases it, while another kind replaces it and stays
        // pinned. No kind, or an unknown one, releases the pin and leaves the transition as it is.
        if (transition_pinned && mixer.transition() == *kind) {
            transition_pinned = false;
        } else {
            mixer.set_transition(*kind);
            transition_pinned = true;
        }
    } else {
        transition_pinned = false;
    }
    save_prefs();
}

// ---- framing rules, overlays, names -------------------------------------------------------------

void Studio::set_cadrage(const Json& champs) {
    Json d = cadrage.load()->to_dict();
    Json courbe = d.contains("courbe") && vrai(d["courbe"]) ? d["courbe"] : Json::object();
    if (champs.is_object())
        for (auto it = champs.begin(); it != champs.end(); ++it) {
            // The curve's own fields are looked up first, then those of the rules; a key found in
            // neither is dropped, so the set of fields cannot grow from outside.
            if (courbe.contains(it.key()))
                courbe[it.key()] = it.value();
            else if (d.contains(it.key()))
                d[it.key()] = it.value();
        }
    // The curve changes through its own two fields only, never given whole.
    d["courbe"] = courbe;
    _poser_cadrage(d);
}

void Studio::cadrage_point(const Json& taille, const Json& hauteur, bool retirer) {
    // Both numbers are read before anything is touched: one that does not read raises an error and
    // leaves the rules unchanged.
    const double t = en_reel(taille);
    const std::optional<double> h = hauteur.is_null() ? std::nullopt : std::optional<double>(en_reel(hauteur));
    auto regles = cadrage.load();
    const vision::CourbeProfondeur& actuelle = regles->courbe_ou_defaut();
    // The curve the controllers hold is never edited: the change goes into a new one.
    vision::CourbeProfondeur courbe(actuelle.points(), actuelle.douceur());
    // Removal wins over a height given with it. With neither, the points stay the same, but the
    // curve in use, possibly the default one, is written into the rules.
    if (retirer)
        courbe.retirer(t);
    else if (h)
        courbe.ajouter(t, *h);
    Json d = regles->to_dict();
    d["courbe"] = courbe.to_dict();
    _poser_cadrage(d);
}

void Studio::_poser_cadrage(const Json& donnees) {
    // Built before anything is stored, so data that from_dict() rejects with an exception leaves
    // the old rules everywhere. The one constant object is then shared by the Studio and the
    // runtimes.
    auto regles = std::make_shared<const vision::ReglesCadrage>(vision::ReglesCadrage::from_dict(donnees));
    cadrage.store(regles);
    // Held for the loop: the copy load() gives would end before the loop does.
    const auto runtimes = runtimes_.load();
    for (const auto& [id, rt] : *runtimes) {
        // The new rules must be in place before apply_tuning(), which is called for each open
        // camera so that the change takes effect without a reload.
        rt->cadrage.store(regles);
        rt->apply_tuning();
    }
    save_prefs();
}

bool Studio::set_incrustation(const std::string& nom, const Json& valeur) {
    // Only names already in the object are accepted, which are those _incrustations() put there at
    // construction; nothing is saved for a refused one.
    if (!incrustations.contains(nom)) return false;
    incrustations[nom] = vrai(valeur);
    save_prefs();
    return true;
}

std::string Studio::_name(std::optional<std::int64_t> camera_id) const {
    // The dash stands for an empty bus, the id 0 and, below, a camera that is no longer open, so
    // log messages have something to show.
    if (!camera_id || *camera_id == 0) return "—";
    auto rt = runtime(camera_id);
    return rt ? rt->name.texte() : "—";
}

}  // namespace vistrel::studio
