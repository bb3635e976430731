/*
 * Drives the control room from one thread: a turn applies the queued commands, waits for a fresh
 * camera image, has the room compose a picture, hands the models to the analysis, then sends out
 * state, programme picture, thumbnails and detail. The room supplies cameras and settings, the
 * host carries out what belongs to the application, and the hub tells who is watching, so that
 * reduction and encoding are skipped for pictures nobody looks at. With no camera open a shorter
 * idle turn runs instead. Throttles and last-published keys kept between turns decide what is due
 * again, and appliquer_apercu must run before the loop for the preview width and quality to be
 * set.
 */
#include "vistrel/app/boucle_regie.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vistrel/acceleration.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/repere.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// A window needs a display: without one the windowing library would stop the engine.
bool affichage_disponible() {
#ifdef __APPLE__
    return true;
#else
    for (const char* nom : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(nom);
        // A variable that is set but empty counts as no display.
        if (v && *v) return true;
    }
    return false;
#endif
}

// The load station of the operator's pictures, when the control room has an instrument.
std::optional<Charge::Minuteur> mesurer_retour(SalleRegie& studio) {
    // Callers keep the result in a local until their block ends, so it spans the reduction and the
    // encoding that follow; without an instrument it is simply none.
    if (auto charge = studio.charge()) return charge->mesurer("retour");
    return std::nullopt;
}

}  // namespace

// ---- ports ------------------------------------------------------------------------------------

std::map<std::int64_t, cv::Mat> SalleRegie::thumbnails(int largeur, const std::vector<std::int64_t>& seulement) const {
    // The result holds only cameras that were asked for and have a picture: an empty request gives
    // an empty map, and a camera that has not delivered yet is absent rather than present with an
    // empty image.
    std::map<std::int64_t, cv::Mat> sortie;
    for (const auto& [id, rt] : runtimes()) {
        if (std::find(seulement.begin(), seulement.end(), id) == seulement.end()) continue;
        const cv::Mat image = rt->latest_image();
        if (!image.empty()) sortie[id] = studio::thumbnail(image, largeur);
    }
    return sortie;
}

// Null for no id as well as for an id that is not open, so one test by the caller covers both. The
// shared pointer is copied out of the list, and the camera it names stays alive even if the room
// drops it meanwhile.
std::shared_ptr<studio::CameraRuntime> SalleRegie::runtime(std::optional<std::int64_t> camera_id) const {
    if (!camera_id) return nullptr;
    for (const auto& [id, rt] : runtimes())
        if (id == *camera_id) return rt;
    return nullptr;
}

// ---- construction -----------------------------------------------------------------------------

BoucleRegie::BoucleRegie(std::atomic<bool>& running, std::shared_ptr<server::Hub> hub, SalleRegie& studio,
                         HoteBoucle& hote, std::shared_ptr<output::EncodeurProgramme> programme_h264,
                         OptionsBoucle options)
    : sortie_ecran_(options.sortie_ecran ? options.sortie_ecran
                                         : std::make_shared<PointeurPartage<const SortieEcran>>()),
      _sortie_ecran(*sortie_ecran_),
      running_(running),
      hub_(std::move(hub)),
      studio_(studio),
      hote_(hote),
      programme_h264_(std::move(programme_h264)),
      options_(std::move(options)),
      horloge_(options_.horloge ? options_.horloge : &horloge_systeme()),
      encodeurs_(options_.fabrique_encodeur ? options_.fabrique_encodeur : [](std::int64_t id) {
          // The acceleration mode goes in as a function, not as a value, so the encoder can ask
          // for it after it has been built.
          return std::make_shared<output::EncodeurProgramme>(
              [] { return acceleration::mode(); }, std::nullopt, 0.1, "caméra " + std::to_string(id));
      }),
      fenetre_(options_.show && affichage_disponible()) {}

// A refusal by the encoder and an exception from it both end as none; the publishers then skip
// that picture and the pass goes on.
std::optional<std::vector<unsigned char>> BoucleRegie::jpeg(const cv::Mat& image, int qualite) {
    std::vector<unsigned char> octets;
    try {
        if (!cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, qualite})) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return octets;
}

// ---- the loop ---------------------------------------------------------------------------------

void BoucleRegie::_main_loop() {
    // Settled at construction: true when a window was asked for and a display was found. Window
    // creation, drawing and key reading below all hang on it, so a run without a display makes no
    // windowing call.
    const bool show = fenetre_;
    if (options_.show && !show) log().warning("Fenêtre de contrôle impossible : aucun affichage — la régie continue sans");
    if (show) {
        cv::namedWindow(options_.window, cv::WINDOW_NORMAL);
        cv::resizeWindow(options_.window, 1280, 720);
    }
    _fil_boucle.store(tid_fil_courant());
    _passes.store(0);
    _pire_passe_ms.store(0.0);
    _en_marche.store(true);
    // The loop can end by the running flag, an interruption, a key or an exception; the destructor
    // lowers the flag on every one of these ways out.
    struct Fin {
        std::atomic<bool>& en_marche;
        ~Fin() { en_marche.store(false); }
    } fin{_en_marche};

    while (running_.load()) {
        // Asked before the heartbeat and the commands, so an interrupted loop starts no further
        // pass. An exception thrown by this callback leaves the loop too.
        if (options_.interrompre && options_.interrompre()) return;
        // Stamped once per turn, ahead of the commands: a command or a pass that blocks leaves the
        // stamp ageing, which is how a frozen loop can be told from a slow one.
        _battement.store(horloge().monotone().secondes());
        _passes.fetch_add(1);
        if (hub_) {
            hub_->appliquer_commandes([this](const Json& commande) { hote_.apply(commande); });
        }
        // The idle turn does its own sleeping, which is why continue may skip the sleep at the
        // bottom. Keys are still read here, otherwise the window could not be closed while no
        // camera is open.
        if (studio_.runtimes().empty()) {
            _idle_tick();
            if (show && !_handle_keys()) break;
            continue;
        }
        _attendre_image(ATTENTE_IMAGE_S);
        // The clock starts after the wait for an image, so elapsed counts the work of the pass and
        // not the time spent waiting for a camera.
        const InstantPerf loop_start = horloge().perf();
        cv::Mat canvas;
        try {
            canvas = _studio_tick();
            _passe_cassee.succes();
        } catch (...) {
            // A failed pass costs its picture but not the loop. The empty canvas makes the window
            // part below skip both the drawing and the key reading for this turn.
            _passe_cassee.echec(std::current_exception(), log(), hub_.get());
            canvas = cv::Mat();
        }
        const double elapsed = horloge().perf() - loop_start;
        // The heartbeat sets it back to 0 from its own thread: never lower what it just reset.
        double pire = _pire_passe_ms.load();
        // A failed exchange reloads pire, and the comparison is made again on the new value. With
        // a worst of 12 ms and a pass of 20 ms, a reset to 0 in between makes the exchange fail,
        // pire becomes 0, and the retry records 20.
        while (elapsed * 1000.0 > pire && !_pire_passe_ms.compare_exchange_weak(pire, elapsed * 1000.0)) {
        }
        const auto pgm = program_runtime();
        _fps = pgm ? pgm->fps() : 0.0;
        _surveiller_serveur();
        // Aims at 8 ms per pass, wait excluded, with a floor of 2 ms that yields the processor
        // even when late: a pass of 3 ms sleeps 5, one of 7 ms sleeps 2, one of 20 ms sleeps 2.
        horloge().dormir(std::max(0.002, 0.008 - elapsed));
        if (show && !canvas.empty()) {
            cv::imshow(options_.window, canvas);
            if (!_handle_keys()) break;
        }
    }
}

void BoucleRegie::_attendre_image(double delai_max) {
    // Each call reads the room afresh, so cameras opened or closed since the last call are taken
    // into account. Visible cameras set the pace; when none of them is open, all cameras do, so
    // the loop still wakes on new images.
    auto lire = [this] {
        const auto cameras = studio_.runtimes();
        const auto visibles = studio_.visibles();
        // These pointers lead into the local cameras list, so the list has to outlive them and
        // must not be changed once they are taken.
        std::vector<const SalleRegie::Camera*> regardees;
        for (const auto& c : cameras)
            if (visibles.count(c.first)) regardees.push_back(&c);
        if (regardees.empty())
            for (const auto& c : cameras) regardees.push_back(&c);
        ImagesVues vues;
        for (const auto* c : regardees) vues[c->first] = c->second->latest();
        return vues;
    };
    attendre_image(delai_max, lire, _images_vues, horloge());
}

void BoucleRegie::_surveiller_serveur() {
    if (!hub_) return;
    const double retard = hub_->retard_serveur();
    // One threshold raises the alert and another clears it. The flag remembers which side was last
    // reported, so a lasting delay is logged once and the recovery once, not at every pass.
    if (retard >= SERVEUR_ALERTE_S && !_serveur_etouffe) {
        _serveur_etouffe = true;
        char texte[64];
        std::snprintf(texte, sizeof texte, "%.1f", retard);
        hub_->log("warn", std::string("Serveur web étranglé : ") + texte +
                              " s de retard (la télémétrie s'est tue) — machine trop chargée, voir ⚡");
    } else if (retard < SERVEUR_SEUIL_S && _serveur_etouffe) {
        _serveur_etouffe = false;
        hub_->log("info", "Serveur web : retard résorbé");
    }
}

void BoucleRegie::_idle_tick() {
    // State goes out at every idle turn, while the placeholder is encoded again only after
    // PLACEHOLDER_S. The sleep at the end sets the pace of the whole idle loop.
    hote_._publish_state(nullptr);
    if (options_.serveur && hub_) {
        const double now = horloge().perf().secondes();
        if (now - _last_publish > PLACEHOLDER_S) {
            _last_publish = now;
            hub_->publish_frame(std::make_shared<const std::vector<unsigned char>>(_placeholder()));
        }
    }
    horloge().dormir(ATTENTE_IMAGE_S);
}

std::vector<unsigned char> BoucleRegie::_placeholder() const {
    // No text: the interface draws its own message over it.
    const cv::Mat image(540, 960, CV_8UC3, cv::Scalar(22, 22, 22));
    return jpeg(image, QUALITE_PLACEHOLDER).value_or(std::vector<unsigned char>{});
}

bool BoucleRegie::_handle_keys() {
    // waitKey also lets the window process its events, so it is needed even if nobody types. With
    // no key it returns -1, which the mask turns into 255, and the loop goes on.
    const int touche = cv::waitKey(1) & 0xFF;
    return touche != 113 && touche != 27;  // "q", Escape
}

// ---- the pass ---------------------------------------------------------------------------------

cv::Mat BoucleRegie::_studio_tick() {
    const bool incruster = show_tracking_overlay() || show_deadzone_overlay();
    _regler_conversions_video();
    // A picture for the operator is wanted by the local window or by a watcher of the programme. A
    // streamer that does not compose for itself needs the composition even when neither is there,
    // hence the separate flag below.
    const bool retour = fenetre_ || (options_.serveur && _programme_regarde());
    const bool traditionnel = hote_.streamer_present() && !hote_.streamer_compose();
    const VisionPartagee vision = hote_._vision_shared();

    // The room receives the address of this local function, so it may use it during the tick but
    // must not keep it afterwards.
    const Incrustation dessin = [this](const std::shared_ptr<studio::CameraRuntime>& rt, const cv::Mat& image,
                                       const vision::Repere& repere) { return hote_._overlay_camera(rt, image, repere); };
    // Overlays only for somebody who looks: the clean programme never carries them.
    const Composition c = studio_.tick(vision, incruster && retour ? &dessin : nullptr, retour || traditionnel);

    if (traditionnel && !c.program.empty()) hote_.streamer_submit(c.program);
    if (options_.serveur) _publier_image_programme(c.preview);

    // The programme left first; the boxes drawn into it came from the previous analysis.
    if (!hote_.deposer_analyse(vision)) hote_.analyser(vision);

    if (hote_.autopilot_present()) {
        const double now = horloge().monotone().secondes();
        // The autopilot has its own guard: its failure is reported, and the state, the pictures
        // and the live checks below still run in the same pass. Both calls get the same instant,
        // observation first.
        try {
            hote_.autopilot_observer(now);
            hote_.autopilot_pas(now);
            _autopilot_casse.succes();
        } catch (...) {
            _autopilot_casse.echec(std::current_exception(), log(), hub_.get());
        }
    }

    hote_._ranger_axes();

    const bool diffuse = hote_._diffuse_vraiment();
    // Only the fall from live to not live is logged, so an interruption gives one message and not
    // one per pass. The streamer's last error may quote an address, so it goes through
    // url_sans_identifiants before it joins the text.
    if (_diffusait && !diffuse && hote_.streamer_present() && hub_) {
        std::string texte = "Diffusion interrompue : plus aucune destination ne reçoit";
        const auto erreur = hote_.streamer_last_error();
        if (erreur && !erreur->empty()) texte += " (" + store::url_sans_identifiants(*erreur) + ")";
        hub_->log("error", texte);
    }
    _diffusait = diffuse;
    // A live whose encoding ended by itself is no longer published.
    if (hote_.streamer_present() && hote_.streamer_fini()) {
        // With the flag lowered as well, the next pass sees no fall from live to not live and logs
        // no interruption for a streamer that has just been detached.
        hote_.detacher_streamer();
        _diffusait = false;
    }

    const auto pgm = program_runtime();
    if (!options_.serveur) {
        hote_._publish_state(pgm);
    } else {
        // The programme picture already left earlier in the pass, so an empty canvas is given here
        // and only the throttled state is published. Without a server the branch above publishes
        // the state at every pass.
        _publish(cv::Mat(), pgm);
        _publish_thumbnails();
        _alimenter_encodeurs_camera();
    }
    return c.preview;
}

void BoucleRegie::_publish(const cv::Mat& canvas, const std::shared_ptr<studio::CameraRuntime>& programme) {
    const double now = horloge().perf().secondes();
    // No earlier publication counts as due, so the first pass publishes at once.
    if (!_last_state_publish || now - *_last_state_publish >= TELEMETRIE_S) {
        _last_state_publish = now;
        hote_._publish_state(programme);
    }
    if (!canvas.empty()) _publier_image_programme(canvas);
}

void BoucleRegie::_regler_conversions_video() {
    // Saving applies when the room allows it and no streamer is present. Suppose cameras 1, 2 and
    // 3 are open, 1 is visible and 2 is in preview: 1 and 2 get 0.0, the value for full rate, and
    // 3 gets the off-air ceiling. Once a streamer is there, all three go back to 0.0. As this runs
    // at every pass, a change of preview or detail is followed without any event.
    const bool economie = studio_.economie_hors_antenne() && !hote_.streamer_present();
    std::set<std::int64_t> pleins;
    if (economie) {
        pleins = studio_.visibles();
        if (auto p = studio_.pvw()) pleins.insert(*p);
        if (auto d = studio_.detail_camera()) pleins.insert(*d);
    }
    const bool track_all = studio_.track_all();
    const double off_air = studio_.off_air_fps();
    for (const auto& [id, rt] : studio_.runtimes()) {
        const auto source = rt->source.load();
        if (!source || !source->accepte_conversion_fps()) continue;
        if (!economie || pleins.count(id)) {
            source->fixer_conversion_fps(0.0);
            continue;
        }
        // Somebody watching this camera's thumbnail is passed on to the ceiling calculation, along
        // with the tracking and off-air settings.
        const bool regardee = hub_ && hub_->regarde(server::CleVue("camera", id));
        source->fixer_conversion_fps(plafond_hors_antenne(track_all, off_air, regardee));
    }
}

// ---- programme picture ------------------------------------------------------------------------

void BoucleRegie::_publier_image_programme(const cv::Mat& canvas) {
    cv::Mat image = canvas;
    std::optional<CleProgramme> cle;
    const auto sortie = _sortie_ecran.load();
    // Picture and key must come from the same place: the stream's output goes with its own number,
    // the room's canvas with the room's key. Mixing them would make the repeat check below compare
    // the wrong picture. The stream's picture is used even when the canvas is empty.
    if (hote_.streamer_present() && sortie && !sortie->image.empty()) {
        // What the stream's viewers receive, without overlays.
        image = sortie->image;
        cle = CleProgramme::sortie(sortie->numero);
    } else {
        cle = studio_.cle_programme();
    }
    if (image.empty()) return;
    // A setting of 0 or less becomes 1, so the divisor handed on is at least 1.
    const std::int64_t diviseur = std::max<std::int64_t>(1, studio_.retour_une_sur());
    if (!accepter_cle(cle, _cle_publiee, diviseur)) return;

    auto regularite = _regularite_programme.load();
    if (!regularite) {
        regularite = std::make_shared<Regularite>([this] { return horloge().perf().secondes(); }, "mur");
        _regularite_programme.store(regularite);
    }
    const bool regarde = hub_ && hub_->regarde("programme");
    const bool h264 = programme_h264_ && programme_h264_->regarde();
    if (!regarde && !h264) {
        regularite->rompre();  // nothing reduced or encoded for nobody
        return;
    }
    // Regularity is followed on camera pictures, whose key carries an index and a timestamp. Any
    // other picture breaks the series, so that the gap is not counted against the camera when it
    // comes back.
    if (cle && cle->est_camera()) {
        regularite->image(cle->numero, cle->index, cle->horodatage, Attendu(diviseur, diviseur));
    } else {
        regularite->rompre();
    }

    const auto mesure = mesurer_retour(studio_);
    cv::Mat reduite = image;
    // The width is a ceiling: 0 turns the reduction off, and a smaller picture is not enlarged.
    // With 1280, a picture 1920 wide is reduced and one 960 wide goes out as it is.
    const std::int64_t largeur = _stream_width.load();
    if (largeur > 0 && image.cols > largeur)
        reduite = studio::reduire(image, taille_reduite(image.size(), static_cast<int>(largeur), 1));
    if (h264) {
        // 4:2:0 encoders take even sizes: the encoder gets the even part, the JPEG the whole.
        const cv::Mat paire = vue_paire(reduite);
        if (!paire.empty()) programme_h264_->soumettre(paire);
    }
    if (regarde) {
        if (auto octets = jpeg(reduite, static_cast<int>(_stream_quality)))
            hub_->publish_frame(std::make_shared<const std::vector<unsigned char>>(std::move(*octets)));
    }
}

bool BoucleRegie::_programme_regarde() const {
    // Asked before the composition, to know whether a return picture is needed at all. The
    // publication asks about the two kinds of watcher again, because each needs its own encoding.
    if (hub_ && hub_->regarde("programme")) return true;
    return programme_h264_ && programme_h264_->regarde();
}

Json BoucleRegie::_programme_h264_etat() const {
    // Without an encoder the object is empty; with one, codec and reason are present but null when
    // unknown.
    if (!programme_h264_) return Json::object();
    Json etat = Json::object();
    const auto codec = programme_h264_->codec();
    const auto raison = programme_h264_->raison();
    etat["codec"] = codec ? Json(*codec) : Json();
    etat["raison"] = raison ? Json(*raison) : Json();
    etat["regarde"] = programme_h264_->regarde();
    return etat;
}

std::shared_ptr<studio::CameraRuntime> BoucleRegie::program_runtime() const { return studio_.runtime(studio_.pgm()); }

// ---- overlays ---------------------------------------------------------------------------------

bool BoucleRegie::show_tracking_overlay() const { return studio_.incrustation("suivi"); }
void BoucleRegie::show_tracking_overlay(bool valeur) { studio_.set_incrustation("suivi", valeur); }
bool BoucleRegie::show_deadzone_overlay() const { return studio_.incrustation("cadrage"); }
void BoucleRegie::show_deadzone_overlay(bool valeur) { studio_.set_incrustation("cadrage", valeur); }

// ---- thumbnails, detail, analysis picture -----------------------------------------------------

void BoucleRegie::_publish_thumbnails() {
    if (!hub_) return;
    const double now = horloge().perf().secondes();
    const auto detail = studio_.detail_camera();
    const bool detail_flux = detail && hub_->regarde(server::CleVue("flux", *detail));
    if (detail_flux) {
        if (const auto rt = studio_.runtime(detail)) {
            if (const auto frame = rt->latest()) {
                // The key pairs camera and image index. Going from camera 1 at image 50 to camera
                // 2 at image 50 is therefore a new picture, while a pass that finds the same image
                // again sends nothing. The detail follows the camera's images and escapes the
                // thumbnail throttle below.
                const std::pair<std::int64_t, std::int64_t> cle{*detail, frame->index};
                if (_cle_detail != cle) {
                    _cle_detail = cle;
                    _publish_detail(*detail);
                }
            }
        }
    }
    std::vector<std::int64_t> retenus;
    for (const auto& [id, rt] : studio_.runtimes()) {
        if (detail_flux && id == *detail) continue;  // its slot carries the detail picture
        if (hub_->regarde(server::CleVue("camera", id))) retenus.push_back(id);
    }
    // Leaving before the throttle is touched keeps the time of the last real batch, so a watcher
    // who arrives after a quiet spell is served at once.
    if (retenus.empty()) return;
    const bool flux = std::any_of(retenus.begin(), retenus.end(),
                                  [&](std::int64_t id) { return hub_->regarde(server::CleVue("flux", id)); });
    // One interval for the whole batch: a single retained camera watched as a stream brings every
    // thumbnail to 125 ms, otherwise they go out every 250 ms at most.
    if (now - _last_multiview < (flux ? 1.0 / 8.0 : 1.0 / 4.0)) return;
    _last_multiview = now;
    const auto mesure = mesurer_retour(studio_);
    for (const auto& [id, image] : studio_.thumbnails(static_cast<int>(options_.thumb_width), retenus)) {
        if (image.empty()) continue;
        if (auto octets = jpeg(image, QUALITE_VIGNETTE))
            hub_->publish_camera(id, std::make_shared<const std::vector<unsigned char>>(std::move(*octets)));
    }
}

void BoucleRegie::_publish_detail(std::int64_t camera_id) {
    const auto rt = studio_.runtime(camera_id);
    if (!rt) return;
    cv::Mat image = rt->latest_image();
    if (image.empty()) return;
    const auto mesure = mesurer_retour(studio_);
    // The overlay is drawn after the reduction, so it needs the change from the camera's size to
    // the reduced one to put its marks in the right place. Without a reduction this stays at its
    // default.
    vision::Repere repere;
    const std::int64_t largeur = _stream_width.load();
    if (largeur > 0 && image.cols > largeur) {
        const cv::Size cible = taille_reduite(image.size(), static_cast<int>(largeur), 1);
        repere = vision::Repere::ajustement({image.cols, image.rows}, {cible.width, cible.height});
        image = studio::reduire(image, cible);
    }
    if (show_tracking_overlay() || show_deadzone_overlay()) {
        try {
            image = hote_._overlay_camera(rt, image, repere);
        } catch (...) {
            // The exception leaves image as it was before the call, so the detail picture is still
            // published, and the room is told which camera's overlay failed.
            studio_._incrustation_cassee(camera_id, std::current_exception());
        }
    }
    if (image.empty()) return;
    if (auto octets = jpeg(image, static_cast<int>(_stream_quality)))
        hub_->publish_camera(camera_id, std::make_shared<const std::vector<unsigned char>>(std::move(*octets)));
}

std::optional<std::vector<unsigned char>> BoucleRegie::analysis_image(std::int64_t camera_id) const {
    const auto rt = studio_.runtime(camera_id);
    if (!rt) return std::nullopt;
    // Takes the image the analysis worked on, which can be older than the camera's latest. The
    // loaded pointer keeps that frame alive while it is reduced, even if the analysis moves on to
    // another one.
    const video::FramePtr frame = rt->_image_analysee.load();
    if (!frame || frame->image.empty()) return std::nullopt;
    return jpeg(studio::thumbnail(frame->image, LARGEUR_ANALYSE), QUALITE_ANALYSE);
}

// ---- relays -----------------------------------------------------------------------------------

std::shared_ptr<video::RelaisH264> BoucleRegie::relais_video(const std::string& camera_id) {
    if (camera_id == "programme") {
        // No camera open: the loop idles and never feeds the encoder, so the page would wait
        // for a picture that cannot come; it is told at once to show the JPEG return.
        if (!programme_h264_ || !programme_h264_->disponible() || studio_.runtimes().empty()) return nullptr;
        return programme_h264_->relais();
    }
    // Any name other than the programme is read as a camera number. The lookup is passed as a
    // function, so the encoders can find the camera by its id when they need it.
    const std::int64_t id = en_entier(Json(camera_id));
    return encodeurs_.relais(id, [this](std::int64_t c) { return studio_.runtime(c); });
}

void BoucleRegie::_alimenter_encodeurs_camera() {
    // Camera encoders get the same width setting as the programme return. They are fed from the
    // full pass only, so the idle turn gives them nothing.
    encodeurs_.alimenter([this](std::int64_t c) { return studio_.runtime(c); }, _stream_width.load());
}

// ---- interface video return -------------------------------------------------------------------

void BoucleRegie::appliquer_apercu() {
    // A room setting of 0 means not chosen, and width and quality fall back separately: with
    // defaults of 1280 and 70, a room asking for 0 and 80 gets 1280 and 80.
    const auto [largeur, qualite] = options_.apercu_defaut;
    const std::int64_t w = studio_.apercu_width();
    const std::int64_t q = studio_.apercu_quality();
    _stream_width = w != 0 ? w : largeur;
    _stream_quality = q != 0 ? q : qualite;
}

}  // namespace vistrel::app
