/*
 * Drives the live output, from the saved settings to the threads that open and stop a streamer.
 * StreamingActions merges and saves the settings, detaches the previous streamer, builds and wires
 * the next one, then publishes it in EtatDirect and leaves the opening to a thread. In that shared
 * state, `streamer` is the wanted one and `_ouverture` marks one still opening; whoever clears
 * that mark, the detach or the connection thread, settles who stops it. Once running, the streamer
 * asks image_diffusee's provider for frames, composed from the studio's current programme.
 */
#include "vistrel/app/direct.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "vistrel/acceleration.hpp"
#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/output/son.hpp"
#include "vistrel/regularite.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/studio/ecriture_differee.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app_streaming"); }

// The values save_stream_destinations accepts for "preset" and "encoder"; others leave the saved
// setting as it was.
const std::set<std::string> PRESETS_QUALITE = {"veryfast", "superfast", "ultrafast"};
const std::set<std::string> ENCODEURS = {"auto", "libx264"};

// The default serves for an absent key only; a value that is present, even null, goes through
// texte_de.
std::string texte_si(const Json& objet, const char* cle, const char* defaut = "") {
    const Json* v = membre(objet, cle);
    return v ? texte_de(*v) : std::string(defaut);
}

// True for an explicit false alone. An absent "enabled" does not count, so stop_streaming still
// writes the false in that case.
bool desactive(const Json& objet) {
    const Json* e = membre(objet, "enabled");
    return e && e->is_boolean() && !e->get<bool>();
}

// The engine's streamer as the application drives it.
class DiffuseurRtmp final : public Diffuseur {
public:
    explicit DiffuseurRtmp(std::shared_ptr<output::RtmpStreamer> s) : s_(std::move(s)) {}
    void start() override { s_->start(); }
    void stop() override { s_->stop(); }
    bool attendre_arret(double timeout) override { return s_->attendre_arret(timeout); }
    bool alive() const override { return s_->alive(); }
    bool fini() const override { return s_->encodage_fini(); }
    std::vector<std::string> noms() const override {
        std::vector<std::string> r;
        for (const auto& d : s_->destinations()) r.push_back(d->name());
        return r;
    }
    std::vector<std::pair<std::string, std::string>> errors() const override { return s_->errors(); }
    std::string video_bitrate() const override { return s_->video_bitrate(); }
    Json describe() const override { return s_->describe(); }
    // Each figure comes from its own call, so while the encoder runs they may be an instant apart.
    EtatDiffuseur etat() const override {
        EtatDiffuseur e;
        e.frames_sent = s_->frames_sent();
        e.frames_repeated = s_->frames_repeated();
        e.dropped = s_->dropped();
        e.buffer_moyen = s_->buffer_moyen();
        e.buffer_frames = s_->buffer_frames();
        e.audio_echantillons = s_->audio_echantillons();
        e.audio_crete = s_->audio_crete();
        e.encoder_used = s_->encoder_used();
        e.encoder_fallback = s_->encoder_fallback();
        e.started_at = s_->started_at();
        e.width = s_->width();
        e.height = s_->height();
        e.fps = s_->fps_reglage();
        e.last_error = s_->last_error();
        return e;
    }
    // Hands out the streamer itself under its counters interface: whoever holds the result keeps
    // the streamer in memory.
    std::shared_ptr<const output::CompteursDiffusion> compteurs() const override { return s_; }
    void video_provider(FournisseurSortie f) override { s_->video_provider(std::move(f)); }
    void charge(std::shared_ptr<Charge> c) override { s_->charge(std::move(c)); }
    std::shared_ptr<Regularite> regularite() const override { return s_->regularite_sortie(); }
    void curseurs_sortie(std::shared_ptr<output::CurseursSortie> c) override { s_->curseurs_sortie(std::move(c)); }
    double fps() const override { return static_cast<double>(s_->fps_reglage()); }
    void audio(std::shared_ptr<output::SourceSon> a) override { s_->audio(std::move(a)); }
    bool possede_audio() const override { return s_->possede_audio(); }
    std::int64_t trous() const override { return s_->trous(); }
    void annonces(std::function<void(const output::EvenementDestination&)> f) override { s_->annonces(std::move(f)); }

private:
    std::shared_ptr<output::RtmpStreamer> s_;
};

}  // namespace

// ---- the live output's shared state ------------------------------------------------------------

namespace {

// The page lines of a streamer's destinations (a first connection while `en_cours` says that
// streamer is the wanted one, a failed first connection, a loss, a recovery, a lateness),
// collapsed as repeated lines are; the hub is not kept alive by them.
output::AnnonceDestination annonce_destinations(const std::shared_ptr<server::Hub>& hub, std::string debit,
                                                std::function<bool()> en_cours) {
    std::weak_ptr<server::Hub> faible = hub;
    return [faible, debit = std::move(debit), en_cours = std::move(en_cours)](const output::EvenementDestination& e) {
        const auto h = faible.lock();
        if (!h) return;
        using Type = output::EvenementDestination::Type;
        // The destination as the Live panel names it.
        const std::string nom = output::libelle_destination(e.name);
        std::string texte;
        if (e.type == Type::connexion) {
            // A streamer detached or replaced while it connected stays silent here; with no
            // `en_cours` given, the line is shown.
            if (en_cours && !en_cours()) return;
            // Once per destination and streamer: never held back as a repeat.
            h->log_volet(server::volets::DIRECT, "info", "🔴 Diffusion démarrée — " + nom + " (" + debit + ")");
            return;
        }
        if (e.type == Type::retard || e.type == Type::retard_fin) {
            // The losses of this lateness only; the destination's line counts them since the start.
            const bool debut = e.type == Type::retard;
            const std::string perdues = std::to_string(e.perdues) + " images perdues";
            texte = debut ? "Diffusion " + nom + " en retard (" + perdues + ") — reprise à la prochaine image-clé"
                          : "Diffusion " + nom + " de nouveau à l'heure (" + perdues + " pendant ce retard)";
            h->signaler(log(), debut ? journal::Niveau::WARNING : journal::Niveau::INFO, texte, debut ? "warn" : "info",
                        texte, {}, {}, 0, server::volets::DIRECT);
            return;
        }
        // The order of the tests matters: a recovery first, then destinations that are not live,
        // worded as recordings, then losses. What is left is a connection that did not succeed.
        if (e.type == Type::reprise) texte = "Diffusion " + nom + " rétablie";
        else if (!e.live)
            texte = (e.type == Type::perte ? "Enregistrement interrompu : " : "Enregistrement impossible : ") + e.cause;
        else if (e.type == Type::perte) texte = "Diffusion " + nom + " perdue : " + e.cause + " — reconnexion en cours";
        else texte = "Connexion impossible à " + nom + " : " + e.cause;
        // A recovery is the one event here told as information; the others are logged as warnings
        // and shown as errors.
        const bool echec = e.type != Type::reprise;
        h->signaler(log(), echec ? journal::Niveau::WARNING : journal::Niveau::INFO, texte, echec ? "error" : "info",
                    texte, {}, {}, 0, server::volets::DIRECT);
    };
}

}  // namespace

void EtatDirect::page(const std::string& level, const std::string& texte) const {
    if (hub) hub->log_volet(server::volets::DIRECT, level, texte);
}

void EtatDirect::page_son(const std::string& level, const std::string& texte) const {
    if (hub) hub->log_son(level, texte);
}

// Tells the sleep guard whether a streamer is wanted. It reads `streamer`, so it has to be called
// after each change of that pointer, as the detach, the launch and a failed opening do.
void EtatDirect::_suivre_veille() {
    auto a = _anti_veille.load();
    if (!a) {
        // The first call comes from the control-room thread, before any connection thread.
        a = std::make_shared<AntiVeille>(lanceur_veille);
        _anti_veille.store(a);
    }
    a->suivre(streamer.load() != nullptr);
}

// Starts a named thread whose end is told by `fin`. The event joins the list before the thread
// starts, so attendre_fils cannot miss a thread just launched.
void EtatDirect::lancer_fil(const std::string& nom, std::function<void()> corps, const std::shared_ptr<Evenement>& fin) {
    {
        std::lock_guard l(fils_m_);
        // Events of finished threads are dropped at each launch, which keeps the list from growing
        // over a long session.
        std::erase_if(fils_, [](const std::shared_ptr<Evenement>& e) { return e->is_set(); });
        fils_.push_back(fin);
    }
    Fil(nom, [corps = std::move(corps), fin] {
        try {
            corps();
        } catch (...) {
            // Set on failure too, before the exception goes on: otherwise a waiter would stay
            // until its time limit for a thread that has already ended.
            fin->set();
            throw;
        }
        fin->set();
    }, true);
}

// Waits for the threads launched so far and tells whether all of them ended in time.
bool EtatDirect::attendre_fils(double delai_s) {
    std::vector<std::shared_ptr<Evenement>> fils;
    {
        // The list is copied under the lock and waited on outside it, so lancer_fil is not held up
        // during the wait.
        std::lock_guard l(fils_m_);
        fils = fils_;
    }
    // One deadline serves the whole list: with 5 s in all, if the first thread takes 3 s the
    // second has 2 s left. A negative delay counts as 0.
    const double fin = monotone_s() + std::max(0.0, delai_s);
    bool tous = true;
    // The wait stands before the && so that each event is still looked at after one has timed out.
    for (const auto& e : fils) tous = e->wait_for(std::max(0.0, fin - monotone_s())) && tous;
    return tous;
}

// Withdraws the wanted streamer and has it stopped without blocking the caller. The event returned
// is set once the stop is over; null means there is nothing to wait for, either because no
// streamer was there or because the connection thread will stop it.
std::shared_ptr<Evenement> EtatDirect::_detacher_diffuseur() {
    // The exchange hands the streamer to a single caller, so two stops at once cannot both act on
    // it.
    auto s = streamer.exchange(nullptr);
    if (!s) return nullptr;
    _suivre_veille();
    // Still opening: the connection thread stops it once start() has returned.
    auto attendu = s;
    // Succeeds only if the mark still names this streamer. The connection thread then fails the
    // same exchange and knows that the stop falls to it.
    if (_ouverture.compare_exchange_strong(attendu, nullptr)) {
        page("info", "Connexion en cours annulée — le direct s'arrêtera dès que l'ouverture rend la main");
        return nullptr;
    }
    auto fin = std::make_shared<Evenement>();
    // The thread holds a shared pointer to this state, which must outlive the stop even if the
    // application lets go of it.
    lancer_fil("rtmp-arret", [soi = shared_from_this(), s] { soi->_arreter_diffuseur(s, "Diffusion arrêtée"); }, fin);
    return fin;
}

// Stops the streamer and waits for its end up to ARRET_DIFFUSEUR_S. It runs on a background
// thread, "rtmp-arret" or the connection one, and the page gets one line with the outcome.
void EtatDirect::_arreter_diffuseur(const std::shared_ptr<Diffuseur>& s, const std::string& message) {
    bool fini = true;
    try {
        s->stop();
        fini = s->attendre_arret(ARRET_DIFFUSEUR_S);
    } catch (const std::exception& e) {
        log().warning("Arrêt du direct : %s", e.what());
        page("error", "Arrêt du direct incomplet : " + tronquer(e.what(), 120));
        return;
    }
    // The time limit has passed: the thread gives up waiting and says so instead of announcing a
    // finished stop.
    if (!fini) {
        page("error", "Arrêt du direct incomplet : l'encodeur ne rend pas la main (il finira seul)");
        return;
    }
    page("info", message);
}

// Body of the "rtmp-connexion" thread. start() may take long, so the streamer can be detached
// meanwhile; the exchange on `_ouverture` that follows sorts out the four outcomes, opened or
// failed, still wanted or cancelled.
void EtatDirect::_ouvrir_diffuseur(const std::shared_ptr<Diffuseur>& s, const std::shared_ptr<Evenement>& arret_precedent) {
    // A platform refuses a key whose previous connection is still closing.
    if (arret_precedent) arret_precedent->wait_for(ARRET_DIFFUSEUR_S);
    std::optional<std::string> erreur;
    try {
        s->start();
    } catch (const std::exception& e) {
        erreur = e.what();
    } catch (...) {
        erreur = "Exception";
    }
    // The one decision: clearing the opening mark ourselves means no detach took it meanwhile.
    auto attendu = s;
    const bool a_nous = _ouverture.compare_exchange_strong(attendu, nullptr);
    if (erreur) {
        // The detach has already withdrawn the streamer and told of the cancelling, so a failure
        // now is no error for the page.
        if (!a_nous) {
            page("info", "Connexion abandonnée avant d'aboutir");
            return;
        }
        auto encore = s;
        // Clears `streamer` only if it still holds this one: a newer streamer put there meanwhile
        // must stay.
        if (streamer.compare_exchange_strong(encore, nullptr)) {
            _suivre_veille();
            page("error", "Diffusion impossible : " + *erreur);
        }
        // Otherwise a detach after our decision stops it and reports.
        return;
    }
    // Opened, but cancelled on the way: the detach left the stop to this thread, so it is done
    // here.
    if (!a_nous) {
        _arreter_diffuseur(s, "Diffusion arrêtée (annulée pendant la connexion)");
        return;
    }
    if (streamer.load() == s) _announce_streaming();
    // Otherwise a detach after our decision stops it on "rtmp-arret".
}

// The start of each destination is told once it is connected (annonce_destinations): here only
// the destinations refused at assembly.
void EtatDirect::_announce_streaming() const {
    const auto s = streamer.load();
    if (!s) return;
    for (const auto& [nom, message] : s->errors())
        page("error", output::libelle_destination(nom) + " hors ligne : " + message);
}

// A streamer in place is not enough: it may still be connecting or have ended, so it must also
// report itself alive.
bool EtatDirect::_diffuse_vraiment() const {
    const auto s = streamer.load();
    return s && s->alive();
}

// ---- the output frame provider ------------------------------------------------------------------

FournisseurSortie image_diffusee(ParametresSortie p) {
    // Clocks and composer can be supplied by the caller; the real ones fill the gaps.
    if (!p.perf) p.perf = [] { return perf_s(); };
    if (!p.video) p.video = [] { return horloge_video(); };
    if (!p.composer)
        p.composer = [](const output::ProgrammeVideo& v, double now, double acquisition,
                        std::map<int, video::CurseurSortie>* curseurs, std::optional<double> periode,
                        std::map<int, video::FramePtr>* choisies, double rattrapage) -> std::shared_ptr<const cv::Mat> {
            // An empty image becomes a null pointer, so the steps that follow have a single "no
            // image" case to test.
            cv::Mat image = v.image(now, acquisition, curseurs, periode, choisies, rattrapage);
            if (image.empty()) return nullptr;
            return std::make_shared<const cv::Mat>(std::move(image));
        };
    // Only the encoding thread reads and writes the cursors.
    auto curseurs = std::make_shared<std::map<int, video::CurseurSortie>>();
    // Called for each output image with the time it is due. The cursors live in the closure and
    // carry each camera's reading position from one image to the next.
    return [p = std::move(p), curseurs](double now) -> std::shared_ptr<const cv::Mat> {
        // The programme is taken once and held for the whole image, so a change made meanwhile
        // shows from the next one.
        const auto instantane = p.instantane ? p.instantane() : nullptr;
        if (!instantane) return nullptr;
        // The frames chosen are collected only when the regularity meter is there to use them.
        std::optional<std::map<int, video::FramePtr>> choisies;
        if (p.regularite) choisies.emplace();
        // How late this image is, given to the composer to catch up: due at 10.00 and asked for at
        // 10.03 gives 0.03 s. A request ahead of time, or more than 0.5 s late, counts as 0, as
        // does a value that is not a number because the test is negated.
        double retard = p.perf() - now;
        if (!(retard >= 0.0 && retard <= 0.5)) retard = 0.0;
        std::shared_ptr<const cv::Mat> image;
        {
            // The timer lives for this block alone, so the measured time covers the composition
            // and not the bookkeeping after it.
            const auto minuteur = _mesurer(p.charge.get(), "composition", std::string("Sortie"));
            image = p.composer(*instantane, now, p.video(), curseurs.get(), p.periode_sortie,
                               choisies ? &*choisies : nullptr, retard);
        }
        // Published after the composition, which is given the cursors to work on, so that readers
        // get the state that goes with this image.
        if (p.curseurs) p.curseurs->publier(*curseurs);
        if (p.regularite) {
            // Without a camera on programme, -1 is looked up and reported in its place.
            const int pgm = instantane->mixer.pgm.value_or(-1);
            video::FramePtr frame;
            if (auto it = choisies->find(pgm); it != choisies->end()) frame = it->second;
            // One source frame per output image is expected unless the programme camera's cursor
            // gives another step.
            Attendu attendu(1);
            if (auto c = curseurs->find(pgm); c != curseurs->end())
                attendu = Attendu{c->second.pas_attendu.first, c->second.pas_attendu.second};
            // An image without a source frame is reported as well, with empty index and time, so
            // the meter sees the gap.
            if (frame) p.regularite->image(pgm, frame->index, frame->timestamp, attendu);
            else p.regularite->image(pgm, std::nullopt, std::nullopt, attendu);
        }
        if (p.sortie_ecran) {
            const auto avant = p.sortie_ecran->load();
            auto suivante = std::make_shared<SortieEcran>();
            if (image) suivante->image = *image;
            // The number grows even when no image was composed, so a reader can tell that the
            // output moved on. The first one is 1.
            suivante->numero = (avant ? avant->numero : 0) + 1;
            p.sortie_ecran->store(std::move(suivante));
        }
        return image;
    };
}

// ---- the video synchronisation ------------------------------------------------------------------

server::Jpeg image_synchro(const studio::Studio& studio, std::int64_t camera_id) {
    const auto runtimes = studio.runtimes();
    // `trouve` points inside the table held by `runtimes`, so that pointer must live as long as it
    // is used.
    const auto* trouve = runtimes ? runtimes->trouver(camera_id) : nullptr;
    if (!trouve || !*trouve) return nullptr;
    const std::shared_ptr<studio::CameraRuntime> rt = *trouve;  // holds it if the camera closes meanwhile
    const auto synchro = studio.synchro_video.load();
    return image_synchro(rt->tampon_video, video::retard_video_ms(*synchro, camera_id));
}

// Makes a JPEG of the frame that the buffer gives at this delay, through the same reading time as
// the output clock. Null is returned when there is no frame or it cannot be encoded.
server::Jpeg image_synchro(const video::TamponVideo& tampon, std::int64_t retard_ms) {
    const auto frame = tampon.lire_sortie(horloge_video(), static_cast<double>(retard_ms));
    if (!frame || frame->image.empty()) return nullptr;
    cv::Mat image = frame->image;
    // Wider images are brought to 640 with their proportions kept: 1920 by 1080 gives 1080 * 640 /
    // 1920 = 360 lines. The height is at least 1, for a very flat image; narrower images keep
    // their size.
    if (image.cols > 640) {
        const double h = static_cast<double>(image.rows) * 640.0 / static_cast<double>(image.cols);
        image = studio::reduire(image, cv::Size(640, std::max<int>(1, static_cast<int>(arrondi_entier(h)))));
    }
    std::vector<unsigned char> octets;
    try {
        // A refusal by the encoder and an OpenCV exception end alike, with no image.
        if (!cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, 75})) return nullptr;
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return std::make_shared<const std::vector<unsigned char>>(std::move(octets));
}

// ---- the actions --------------------------------------------------------------------------------

StreamingActions::StreamingActions(Json& cfg, std::shared_ptr<store::StreamStore> store,
                                   std::shared_ptr<server::Hub> hub, std::function<bool()> a_une_camera)
    : cfg_(cfg),
      store_(std::move(store)),
      hub_(std::move(hub)),
      a_une_camera_(std::move(a_une_camera)),
      etat_(std::make_shared<EtatDirect>()) {
    // cfg_ is the caller's own record, held by reference. Anything but an object is replaced,
    // because the actions index it by key.
    if (!cfg_.is_object()) cfg_ = Json::object();
    etat_->hub = hub_;
}

StreamingActions::StreamingActions(VistrelApp& app, const Horloge* horloge)
    : cfg_(app._stream_cfg),
      store_(app._stream_store),
      hub_(app.hub),
      app_(&app),
      etat_(app.etat_direct),
      horloge_(horloge) {
    if (!cfg_.is_object()) cfg_ = Json::object();
    // The studio is held weakly: the check must not keep it alive, and once it is gone the answer
    // is "no camera", which refuses a start.
    std::weak_ptr<studio::Studio> regie = app.studio;
    a_une_camera_ = [regie] {
        auto s = regie.lock();
        return s && !s->runtimes()->empty();
    };
}

StreamingActions::~StreamingActions() = default;

void StreamingActions::page(const std::string& level, const std::string& texte) const { etat_->page(level, texte); }

Json StreamingActions::destinations_of(const Json& cfg) { return output::destinations_of(cfg); }

// Completes the destinations sent by the page with the saved keys and addresses, matched by
// target. It reads cfg_, so callers must store the result before erasing the old keys. Entries
// that are not objects are skipped.
Json StreamingActions::_merge_destinations(const Json& incoming) const {
    const Json sauvees = destinations_of(cfg_);
    Json r = Json::array();
    if (!incoming.is_array()) return r;
    for (const auto& e : incoming) {
        if (!e.is_object()) continue;
        const std::string target = texte_si(e, "target", "youtube");
        std::string cle = nettoyer(texte_si(e, "stream_key"));
        std::string url = nettoyer(texte_si(e, "url"));
        // The page never receives a stored key: an empty one means "keep it". The last saved
        // destination of the target wins.
        const Json* s = nullptr;
        for (const auto& d : sauvees)
            if (texte_si(d, "target", "youtube") == target) s = &d;
        if (s) {
            // The saved address takes the place of its masked form before the servers are
            // compared, since the masked text could pass for another server and lose the key.
            const std::string url_sauvee = texte_si(*s, "url");
            // The page sends back the address as the status showed it, masked: that is the saved one.
            if (!url.empty() && url != url_sauvee && url == output::adresse_montree(target, url_sauvee)) url = url_sauvee;
            // A key saved for one server never goes to another one; two spellings of one
            // address reach the same server.
            const bool meme_serveur = target != "custom" || url.empty() ||
                                      output::adresse_serveur(url) == output::adresse_serveur(url_sauvee);
            // A custom destination sent with a new server and an empty key thus keeps an empty
            // key, while the same server gets the saved one back. Targets other than "custom" do
            // not depend on the address.
            if (cle.empty() && meme_serveur) cle = texte_si(*s, "stream_key");
            if (url.empty()) url = url_sauvee;
        }
        r.push_back(Json{{"target", target}, {"stream_key", cle}, {"url", url}});
    }
    return r;
}

// Writes the settings at once or hands them to the deferred writer. Both carry the current
// generation, which lets a delayed write notice that the record was replaced since.
void StreamingActions::_sauver_reglages(bool differe) {
    const std::uint64_t generation = etat_->generation_reglages.load();
    if (!differe) {
        // Once a deferred writer exists, immediate writes go through it too, so that a single
        // object handles both kinds instead of two paths to the store.
        if (_ecrivain_reglages) {
            _ecrivain_reglages->ecrire_maintenant(Instantane{generation, cfg_});
        } else if (store_) {
            store_->save(cfg_);
        }
        return;
    }
    // The writer is created at the first deferred write; until then, saving goes straight to the
    // store.
    if (!_ecrivain_reglages) {
        studio::OptionsEcriture o;
        o.nom = "reglages-direct";
        o.horloge = horloge_;
        if (auto h = hub_)
            o.signaler = [h](const std::string& message) { h->log_volet(server::volets::DIRECT, "error", message); };
        _ecrivain_reglages = std::make_unique<studio::EcritureDifferee<Instantane>>(
            [this](const Instantane& i) {
                // A snapshot of a record since replaced is dropped, and that is no failure.
                if (etat_->generation_reglages.load() != i.generation) return true;
                // Having no store counts as a success, otherwise the writer would take it for a
                // failed write.
                return store_ ? store_->save(i.donnees) : true;
            },
            std::move(o));
    }
    _ecrivain_reglages->planifier(Instantane{generation, cfg_});
}

// Runs `f` under the writer's exclusion. Before a writer exists no deferred write can be under
// way, so `f` runs directly.
void StreamingActions::exclusif_ecriture(const std::function<void()>& f) {
    if (_ecrivain_reglages) _ecrivain_reglages->exclusif(f);
    else f();
}

std::int64_t StreamingActions::ecritures_differees() const {
    return _ecrivain_reglages ? _ecrivain_reglages->ecritures() : 0;
}

bool StreamingActions::ecrivain_actif() const { return _ecrivain_reglages && _ecrivain_reglages->actif(); }

// Takes the page's options into the settings, saves and publishes them, then launches. The save
// comes first, so the choice to be live is kept even if the connection fails.
void StreamingActions::start_streaming(const Json& options) {
    // Refused before anything is changed or saved. Without a camera check supplied, the start goes
    // on.
    if (a_une_camera_ && !a_une_camera_()) {
        page("error", "Ajoute d'abord une caméra à la régie");
        return;
    }
    if (app_ && app_->autopilot)
        if (auto* r = app_->autopilot->realisateur()) r->reinitialiser_historique();
    Json o = options.is_object() ? options : Json::object();
    // An empty or missing list leaves the saved destinations alone. Otherwise the merge runs
    // before the two erasures, as it may still need the single key and target stored at the top
    // level.
    if (const Json* d = membre(o, "destinations"); d && d->is_array() && !d->empty()) {
        cfg_["destinations"] = _merge_destinations(*d);
        cfg_.erase("stream_key");
        cfg_.erase("target");
    }
    // Removed before the copy below, which would otherwise put the raw list, with its blank keys,
    // over the merged one.
    o.erase("destinations");
    for (auto it = o.begin(); it != o.end(); ++it) cfg_[it.key()] = it.value();
    // Set after the options are copied, so an "enabled" among them cannot undo the start.
    cfg_["enabled"] = true;
    _sauver_reglages();
    if (app_) app_->_publier_reglages_diffusion();
    _lancer_diffuseur("Connexion aux plateformes…");
}

// Resumes a live output that was on when the settings were last saved: just an explicit true
// counts. Nothing is saved again.
void StreamingActions::_start_streamer() {
    const Json* e = membre(cfg_, "enabled");
    if (e && e->is_boolean() && e->get<bool>()) _lancer_diffuseur("Reprise du direct — connexion aux plateformes…");
}

void StreamingActions::stop_streaming() {
    // The write is skipped when the settings already say false, but the detach below still runs,
    // so a streamer left in place is stopped.
    if (!desactive(cfg_)) {
        cfg_["enabled"] = false;
        _sauver_reglages();
        if (app_) app_->_publier_reglages_diffusion();
    }
    etat_->_detacher_diffuseur();
}

// Replaces the current streamer. The old one is detached first and its stop event goes to the new
// connection thread, which waits for it; the new one is published only after it has been built and
// wired without error.
void StreamingActions::_lancer_diffuseur(const std::string& annonce) {
    if (!app_) return;
    auto arret_precedent = etat_->_detacher_diffuseur();
    _ouvrir_audio();
    std::shared_ptr<Diffuseur> s;
    try {
        // The encoder mode in force goes into a copy, so it does not end up in the saved settings.
        Json reglages = cfg_;
        reglages["encoder"] = acceleration::mode();
        const auto [l, h] = app_->frame_size();
        // The application's source, lent: the streamer never opens nor closes it.
        const auto a = app_->audio.load();
        std::shared_ptr<output::SourceSon> son = a ? std::make_shared<output::SonSource>(a) : nullptr;
        s = app_->construire_diffuseur(reglages, {l, h}, son);
        // No streamer was built: the previous one is already detached, so nothing is on air from
        // here.
        if (!s) return;
        // Weak references, because the streamer will own this callback: a strong one to itself
        // would form a cycle and it would never be freed.
        std::weak_ptr<EtatDirect> etat = etat_;
        std::weak_ptr<Diffuseur> lui = s;
        s->annonces(annonce_destinations(etat_->hub, s->video_bitrate(), [etat, lui] {
            const auto e = etat.lock();
            const auto d = lui.lock();
            return e && d && e->streamer.load() == d;
        }));
        ParametresSortie p;
        std::weak_ptr<studio::Studio> regie = app_->studio;
        // The studio is looked up at each image and not kept alive; once it is gone the provider
        // gives no image.
        p.instantane = [regie]() -> std::shared_ptr<const output::ProgrammeVideo> {
            const auto st = regie.lock();
            return st ? st->programme_sortie.load() : nullptr;
        };
        p.regularite = s->regularite();
        // One new set of cursors per streamer: the provider keeps them, the streamer shows them.
        p.curseurs = std::make_shared<output::CurseursSortie>();
        s->curseurs_sortie(p.curseurs);
        // Seconds between two output images: at 50 images per second, 0.02.
        p.periode_sortie = 1.0 / s->fps();
        p.sortie_ecran = etat_->sortie_ecran;
        if (app_->studio) p.charge = app_->studio->charge();
        s->video_provider(image_diffusee(std::move(p)));
    } catch (const std::exception& e) {
        // A failure while building or wiring comes before publication, so `streamer` stays empty
        // and the page gets the reason.
        log().error("Diffusion impossible : %s", e.what());
        page("error", std::string("Diffusion impossible : ") + e.what());
        return;
    }
    if (app_->studio) s->charge(app_->studio->charge());
    // The streamer and its opening mark must both be in place before the thread starts: without
    // the mark, _ouvrir_diffuseur would take the opening for cancelled and stop it.
    etat_->streamer.store(s);
    etat_->_suivre_veille();
    etat_->_ouverture.store(s);
    page("info", annonce);
    _dire_son_muet();
    // The thread gets its own shared pointer to the state, not `this`, because the actions object
    // may be gone before the connection ends.
    auto etat = etat_;
    etat->lancer_fil("rtmp-connexion", [etat, s, arret_precedent] { etat->_ouvrir_diffuseur(s, arret_precedent); },
                     std::make_shared<Evenement>());
}

void StreamingActions::set_synchro_video(const Json& champs) {
    const Json* stocke = membre(cfg_, "synchro_video");
    // The saved settings are normalised first, so the changes land on a complete set even if
    // nothing was stored.
    Json cfg = video::reglages_video(stocke ? *stocke : Json(nullptr));
    // Offsets are merged camera by camera: {"1": 40} over {"1": 0, "2": 80} gives {"1": 40, "2":
    // 80} and leaves camera 2 alone. The other settings are replaced whole, and those not sent
    // stay.
    if (const Json* o = membre(champs, "offsets_ms"); o && o->is_object())
        for (auto it = o->begin(); it != o->end(); ++it) cfg["offsets_ms"][it.key()] = it.value();
    for (const char* cle : {"reserve_ms", "mode", "offset_ms", "agressivite", "auto_ecran"})
        if (const Json* v = membre(champs, cle)) cfg[cle] = *v;
    // A second pass, because the values just merged came in as sent.
    cfg_["synchro_video"] = video::reglages_video(cfg);
    // Applied before the save, since it also rewrites this same record: it drops the old "reserve"
    // entry, and the file must hold the result.
    if (app_) app_->appliquer_synchro_video();
    _sauver_reglages();
}

void StreamingActions::save_stream_destinations(const Json& incoming, const std::optional<std::string>& bitrate,
                                                const Json& qualite) {
    // Turns true as soon as one value is accepted. Without any, nothing is written or published.
    bool pris = false;
    // An empty list does not erase the destinations; it counts as not sent. As at a start, the
    // merge has to come before the old keys go.
    if (incoming.is_array() && !incoming.empty()) {
        cfg_["destinations"] = _merge_destinations(incoming);
        cfg_.erase("stream_key");
        cfg_.erase("target");
        pris = true;
    }
    if (bitrate && !bitrate->empty()) {
        cfg_["bitrate"] = *bitrate;
        pris = true;
    }
    if (qualite.is_object()) {
        // Each quality key is judged alone: an unknown name or a refused value is skipped and the
        // rest still applies.
        for (auto it = qualite.begin(); it != qualite.end(); ++it) {
            const std::string& cle = it.key();
            const Json& v = it.value();
            if (cle == "preset" || cle == "encoder") {
                const auto& permis = cle == "preset" ? PRESETS_QUALITE : ENCODEURS;
                if (v.is_string() && permis.count(v.get<std::string>())) {
                    cfg_[cle] = v;
                    pris = true;
                }
            } else if (cle == "hauteur" || cle == "fps") {
                std::int64_t n = 0;
                try {
                    n = en_entier(v);
                } catch (const Erreur&) {
                    continue;  // a value that does not convert is skipped
                }
                // Numbers out of range are kept at the nearest bound, not refused: from FPS_MIN to
                // FPS_MAX for "fps", from 0 to HAUTEUR_MAX for "hauteur".
                const auto [bas, haut] = cle == "fps" ? std::pair{FPS_MIN, FPS_MAX} : std::pair{std::int64_t{0}, HAUTEUR_MAX};
                cfg_[cle] = std::clamp(n, bas, haut);
                pris = true;
            }
        }
    }
    if (pris) {
        ecrire();
        if (app_) app_->_publier_reglages_diffusion();
    }
}

Json StreamingActions::streaming_status() const {
    // With an application, the answer comes from its published copy of the settings. Without one,
    // cfg_ is read directly and there is no studio, so the camera list is empty.
    if (app_) return app_->streaming_status();
    return statut_diffusion(cfg_, etat_->streamer.load(), nullptr, audio_state(cfg_));
}

}  // namespace vistrel::app

namespace vistrel {

// Brings the stored synchronisation settings into force: the same normalised set goes to the
// studio, the stored record and the buffer of each open camera, then the record is published for
// the status.
void VistrelApp::appliquer_synchro_video() {
    const Json* stocke = membre(_stream_cfg, "synchro_video");
    auto cfg = std::make_shared<const Json>(video::reglages_video(stocke ? *stocke : Json(nullptr)));
    if (studio) studio->synchro_video.store(cfg);
    _stream_cfg["synchro_video"] = *cfg;
    _stream_cfg.erase("reserve");
    if (studio) {
        const auto runtimes = studio->runtimes();
        // Each buffer gets the delay worked out for its own camera, so a new offset acts on
        // cameras already open.
        for (const auto& [id, rt] : *runtimes)
            if (rt) rt->tampon_video.regler(static_cast<double>(video::retard_video_ms(*cfg, id)));
    }
    _publier_reglages_diffusion();
}

// Without a studio there is no image; otherwise the delay is the one currently set for this
// camera.
server::Jpeg VistrelApp::image_synchro(std::int64_t camera_id) const {
    return studio ? app::image_synchro(*studio, camera_id) : nullptr;
}

void VistrelApp::_start_streamer() { actions_direct()._start_streamer(); }

std::shared_ptr<app::Diffuseur> VistrelApp::construire_diffuseur(const Json& cfg,
                                                                 std::pair<std::int64_t, std::int64_t> frame_size,
                                                                 std::shared_ptr<output::SourceSon> audio) {
    // A factory given to the application replaces the real streamer, and its result, null
    // included, is returned as it stands.
    if (fabriques_.diffuseur) return fabriques_.diffuseur(cfg, frame_size, std::move(audio));
    auto s = output::build_streamer(cfg, frame_size, std::move(audio));
    // Null is passed on rather than wrapped, because _lancer_diffuseur tests for it and a wrapper
    // around nothing would look like a streamer.
    if (!s) return nullptr;
    return std::make_shared<app::DiffuseurRtmp>(std::move(s));
}

}  // namespace vistrel
