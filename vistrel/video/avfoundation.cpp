/*
 * Opens a macOS camera or capture card through FFmpeg and decodes it on a background thread,
 * keeping just the newest image for the reader. open() checks the system's permission, finds the
 * device's current number by name, tries a ladder of modes under a time limit, then starts the
 * thread. That thread turns packets into dated BGR frames and signals an event that read() waits
 * on. Source and thread share one Etat through a shared_ptr, so the thread can finish after the
 * source is gone. A new open() is refused until the previous thread has ended.
 */
#include "vistrel/video/avfoundation.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/printf.h>

#include "vistrel/charge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/macos.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.avfoundation"); }

constexpr const char* AVFOUNDATION = "avfoundation";

// The listing facility of "avfoundation", when this FFmpeg has that input.
class EntreeAvfoundation final : public EntreeCapture {
public:
    std::vector<SourceListee> sources() override {
        // Tested first so that an FFmpeg without this input gives a readable sentence instead of a
        // null format passed to the listing call below.
        if (!format_entree_present(AVFOUNDATION)) {
            throw ErreurExecution(
                "Caméras USB illisibles : cette bibliothèque FFmpeg n'a pas l'entrée de capture « avfoundation » "
                "(caméras et cartes de capture sur Mac, avec le FFmpeg de macOS)");
        }
        AVDeviceInfoList* liste = nullptr;
        const int r = avdevice_list_input_sources(av_find_input_format(AVFOUNDATION), nullptr, nullptr, &liste);
        std::vector<SourceListee> sortie;
        if (r < 0) {
            avdevice_free_list_devices(&liste);
            throw ErreurAV(r, "liste des appareils");
        }
        for (int i = 0; liste && i < liste->nb_devices; ++i) {
            const AVDeviceInfo* d = liste->devices[i];
            SourceListee s;
            if (d->device_name) s.appareil = d->device_name;
            if (d->device_description) s.description = d->device_description;
            // Without media types, medias stays unset rather than becoming an empty list; lister()
            // drops the source in both cases.
            if (d->media_types) {
                s.medias.emplace();
                for (int m = 0; m < d->nb_media_types; ++m) {
                    const char* nom = av_get_media_type_string(d->media_types[m]);
                    s.medias->emplace_back(nom ? nom : "");
                }
            }
            sortie.push_back(std::move(s));
        }
        avdevice_free_list_devices(&liste);
        return sortie;
    }

    EntreeAV ouvrir(const std::string& nom, const OptionsAV& options) override {
        return ouvrir_entree_format(AVFOUNDATION, nom, options);
    }
};

// "capture screen" then one space and decimal digits, the whole name, in any letter case.
bool est_ecran(const std::string& nom) {
    const std::string m = minuscules(nom);
    const std::string prefixe = "capture screen ";
    // The size test demands something after the prefix: "Capture screen 0" is a screen, while
    // "Capture screen" alone or "Capture screen 0 HD" counts as a camera name.
    if (m.size() <= prefixe.size() || m.compare(0, prefixe.size(), prefixe) != 0) return false;
    for (std::size_t i = prefixe.size(); i < m.size(); ++i)
        if (m[i] < '0' || m[i] > '9') return false;
    return true;
}

// A device name read as a whole decimal number (blanks around it allowed).
std::optional<int> entier_decimal(const std::string& texte) {
    const std::string t = nettoyer(texte);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Refuses an empty text or a lone sign, and more than nine digits: 999999999 still fits an
    // int, so std::stoi below cannot overflow.
    if (i >= t.size() || t.size() - i > 9) return std::nullopt;
    for (std::size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    return std::stoi(t);
}

// The first line of an error's text, trimmed; its kind's name when that is empty.
std::string detail_de(std::exception_ptr erreur) {
    std::string d = nettoyer(premiere_ligne(message_erreur(erreur)));
    return d.empty() ? nom_type(erreur) : d;
}

// The error number can be read only by rethrowing the stored exception. 0 stands for an error that
// is not an ErreurOS, and it matches neither EINVAL nor EIO in the callers.
int errno_de(std::exception_ptr erreur) {
    try {
        std::rethrow_exception(erreur);
    } catch (const ErreurOS& e) {
        return e.code_errno();
    } catch (...) {
        return 0;
    }
}

template <typename E>
[[noreturn]] void lever_avec_cause(const std::string& message, std::exception_ptr cause) {
    // The cause is attached before the throw, so whoever catches the sentence meant for the
    // operator can still reach the original error.
    E e(message);
    e.avec_cause(std::move(cause));
    throw e;
}

}  // namespace

int EntreeCapture::lire(EntreeAV& entree, AVPacket* paquet) { return av_read_frame(entree.get(), paquet); }

std::shared_ptr<EntreeCapture> entree_avfoundation() { return std::make_shared<EntreeAvfoundation>(); }

std::mutex& _verrou_liste() {
    // Allocated and never freed, so a thread still listing while the process exits does not lock a
    // destroyed mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<EntreeAppareil> lister(EntreeCapture& entree) {
    std::vector<SourceListee> sources;
    {
        // The lock covers the listing call alone; the filtering below works on a private copy.
        std::lock_guard l(_verrou_liste());
        sources = entree.sources();
    }
    std::vector<EntreeAppareil> cameras;
    for (const SourceListee& s : sources) {
        if (!s.medias || std::find(s.medias->begin(), s.medias->end(), "video") == s.medias->end()) continue;
        const std::string nom = nettoyer(s.description.value_or(""));
        if (nom.empty() || est_ecran(nom)) continue;
        // The number comes from the device's own name, not from its place in the list, because
        // audio devices and screens are skipped here. A device whose number cannot be read is
        // dropped, since it could not be opened by index.
        const auto index = s.appareil ? entier_decimal(*s.appareil) : std::nullopt;
        if (!index) continue;
        cameras.push_back({*index, nom});
    }
    return cameras;
}

std::vector<EntreeAppareil> lister() {
    static const std::shared_ptr<EntreeCapture> defaut = entree_avfoundation();
    return lister(*defaut);
}

std::optional<int> choisir_index(const std::string& nom, int index, const std::vector<EntreeAppareil>& cameras) {
    if (nom.empty()) return index;
    std::vector<int> trouves;
    for (const auto& c : cameras)
        if (c.nom == nom) trouves.push_back(c.index);
    if (trouves.empty()) return std::nullopt;
    // With the same name at 0 and 2, a remembered index of 2 stays 2, while a remembered 5 falls
    // back to 0, the first in listing order.
    if (std::find(trouves.begin(), trouves.end(), index) != trouves.end()) return index;
    return trouves.front();
}

std::vector<Mode> _modes(int largeur, int hauteur, double fps) {
    std::vector<std::pair<int, int>> tailles = {{largeur, hauteur}};
    tailles.insert(tailles.end(), TAILLES.begin(), TAILLES.end());
    std::vector<double> cadences = {fps};
    cadences.insert(cadences.end(), CADENCES.begin(), CADENCES.end());
    std::vector<Mode> modes;
    for (const auto& [l, h] : tailles) {
        for (double r : cadences) {
            const Mode m{l, h, r};
            // Keeping the first occurrence leaves the requested mode in front. Asking for 1280x720
            // at 30 gives 3 distinct sizes and 8 rates, so 24 modes: 1280x720 at 30, 29.97, 25 and
            // so on, then 1920x1080 at 30.
            if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
        }
    }
    return modes;
}

std::string _cadence(double fps) {
    if (std::isfinite(fps) && fps == std::floor(fps)) return fmt::sprintf("%.0f", fps);
    // Two decimals round finer rates: 23.976 is written "23.98".
    return fmt::sprintf("%.2f", fps);
}

bool _format_refuse(const std::exception& erreur) {
    const auto* os = dynamic_cast<const ErreurOS*>(&erreur);
    return os && (os->code_errno() == EINVAL || os->code_errno() == EIO);
}

bool _format_refuse(std::exception_ptr erreur) {
    const int e = errno_de(std::move(erreur));
    return e == EINVAL || e == EIO;
}

// ---- the source ------------------------------------------------------------------------------

struct AvfSource::Etat {
    std::shared_ptr<EntreeCapture> entree;
    double pause_s = 0.004;
    std::string libelle;

    std::atomic<bool> running{false};  // cleared before new_frame is set by every stop
    Evenement new_frame;
    mutable std::mutex verrou;  // latest, size, charge, nom, and the hand-over of the container
    FramePtr latest;
    std::pair<int, int> taille{0, 0};
    std::shared_ptr<Charge> charge;
    std::string nom;
    // Owned by the decoding thread while it runs; taken out once, by it or by close().
    std::unique_ptr<EntreeAV> container;
    ContexteCodec decodeur;
    int flux = -1;
    std::int64_t index_image = 0;  // the decoding thread's
    DateurSource dateur;

    // Moving the pointer out under the lock gives the input to a single caller; a later call gets
    // null and has nothing to close. The decoder is freed here too, so this must not run while the
    // decoding thread still uses it.
    std::unique_ptr<EntreeAV> sortir_container() {
        std::lock_guard l(verrou);
        decodeur.reset();
        return std::move(container);
    }
};

namespace {

void publier(AvfSource::Etat& e, const AVFrame* image, const AVRational base, ContexteEchelle& echelle) {
    // Taken before the conversion, so the time spent converting does not shift the image's date.
    const double arrivee = horloge_video();
    std::optional<double> pts_s;
    // The stream counts time in units of its time base: a pts of 45000 with a base of 1/90000 is
    // 0.5 s. Without a pts, the dater receives the arrival time alone.
    if (image->pts != AV_NOPTS_VALUE && base.den != 0) pts_s = static_cast<double>(image->pts) * av_q2d(base);
    const double date = e.dateur.dater(pts_s, arrivee);
    cv::Mat bgr(image->height, image->width, CV_8UC3);
    if (bgr.empty() || !convertir_bgr(image, echelle, image->width, image->height, bgr.data,
                                      static_cast<int>(bgr.step[0]))) {
        return;
    }
    auto f = std::make_shared<Frame>();
    f->image = std::move(bgr);
    f->timestamp = date;
    f->index = e.index_image;
    {
        std::lock_guard l(e.verrou);
        // The new record replaces the previous one, so a slow reader skips images instead of
        // building a queue. The conversion ran outside the lock, which is held just for this
        // pointer swap.
        e.latest = std::move(f);
    }
    // Reached after publication only, so a failed conversion leaves no gap in the index.
    ++e.index_image;
    e.new_frame.set();
}

void decoder(AvfSource::Etat& e) {
    // Used without the lock: while this thread runs, the container, decoder and stream number
    // belong to it.
    EntreeAV& entree = *e.container;
    AVCodecContext* dec = e.decodeur.get();
    const AVRational base = entree.get()->streams[e.flux]->time_base;
    std::shared_ptr<Charge> charge;
    std::string nom;
    {
        std::lock_guard l(e.verrou);
        // Copied once per run, so a load recorder or name set during decoding takes effect in
        // these measurements at the next open().
        charge = e.charge;
        nom = e.nom;
    }
    PaquetAV paquet = nouveau_paquet();
    ImageAV image = nouvelle_image();
    ContexteEchelle echelle;
    const auto pause = std::chrono::duration<double>(e.pause_s);
    while (e.running.load()) {
        const int r = e.entree->lire(entree, paquet.get());
        if (r == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(pause);
            continue;
        }
        if (r == AVERROR_EOF) return;
        verifier_av(r, "lecture");
        // Releases the packet's data on each way out of this pass, including continue, return and
        // a throw from verifier_av.
        struct Liberer {
            AVPacket* p;
            ~Liberer() { av_packet_unref(p); }
        } liberer{paquet.get()};
        // The read may have blocked while a stop was requested, so the flag is tested again before
        // decoding.
        if (!e.running.load()) return;
        // Packets of other streams are skipped. Empty ones are too, because the decoder can take
        // an empty packet as the end of the stream and then refuse further input.
        if (paquet->stream_index != e.flux || paquet->size == 0) continue;
        const double t0 = perf_s();
        const int s = avcodec_send_packet(dec, paquet.get());
        if (s == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(pause);
            continue;
        }
        verifier_av(s, "décodage");
        // One packet may yield no image or several, so the decoder is drained until it asks for
        // more input.
        for (;;) {
            const int q = avcodec_receive_frame(dec, image.get());
            if (q == AVERROR(EAGAIN) || q == AVERROR_EOF) break;
            verifier_av(q, "décodage");
            publier(e, image.get(), base, echelle);
            av_frame_unref(image.get());
        }
        // The time covers decoding, conversion and publication of this packet's images, in
        // milliseconds: 0.004 s is noted as 4.0.
        if (charge) charge->noter("decodage", (perf_s() - t0) * 1000.0, nom);
    }
}

void boucle_decodage(const std::shared_ptr<AvfSource::Etat>& e, const std::shared_ptr<Evenement>& fin) {
    try {
        decoder(*e);
    } catch (...) {
        // Logging has its own guard so that a failure there cannot leave the thread function and
        // skip the cleanup below.
        try {
            log().warning("Caméra USB %s : décodage arrêté (%s)", e->libelle, detail_de(std::current_exception()));
        } catch (...) {
        }
    }
    // The order matters: running is cleared before new_frame is set, so a woken reader sees the
    // stop, and fin comes last, so whoever waits on it finds the input closed and the last image
    // dropped.
    e->running.store(false);
    if (auto c = e->sortir_container()) c->fermer();
    {
        std::lock_guard l(e->verrou);
        e->latest.reset();
    }
    e->new_frame.set();
    fin->set();
}

void verifier_reglage(bool valide, const char* nom) {
    if (!valide) throw ErreurValeur(std::string("Réglage USB « ") + nom + " » invalide : attendu un nombre au-dessus de 0");
}

}  // namespace

AvfSource::AvfSource(std::string nom, int index, int width, int height, double fps,
                     std::shared_ptr<EntreeCapture> entree, Autorisation autorisation, DelaisAvf delais)
    : appareil_(nettoyer(nom)),
      index_(index),
      width_(width),
      height_(height),
      fps_(fps),
      entree_(entree ? std::move(entree) : entree_avfoundation()),
      autorisation_(autorisation ? std::move(autorisation)
                                 : Autorisation([](std::string_view m) { return macos::autorisation(m); })),
      delais_(delais),
      e_(std::make_shared<Etat>()) {
    verifier_reglage(width_ > 0, "width");
    verifier_reglage(height_ > 0, "height");
    verifier_reglage(std::isfinite(fps_) && fps_ > 0.0, "fps");
    e_->entree = entree_;
    e_->pause_s = delais_.pause_s;
    e_->libelle = _libelle();
    e_->nom = e_->libelle;
}

AvfSource::~AvfSource() {
    e_->running.store(false);
    e_->new_frame.set();
    // A running thread closes the input itself when it ends.
    if (!fil_ || fil_->is_set()) {
        if (auto c = e_->sortir_container()) c->fermer();
    }
}

std::string AvfSource::_libelle() const {
    if (!appareil_.empty()) return "« " + echapper_controles(appareil_) + " »";
    return "#" + std::to_string(index_);
}

std::string AvfSource::cle() const { return appareil_.empty() ? "#" + std::to_string(index_) : appareil_; }

std::string AvfSource::nom() const {
    std::lock_guard l(e_->verrou);
    return e_->nom;
}

void AvfSource::fixer_charge(std::shared_ptr<Charge> charge) {
    std::lock_guard l(e_->verrou);
    e_->charge = std::move(charge);
}

void AvfSource::fixer_nom(const std::string& nom) {
    std::lock_guard l(e_->verrou);
    e_->nom = nom;
}

std::pair<int, int> AvfSource::size() const {
    std::lock_guard l(e_->verrou);
    return e_->taille;
}

namespace {

// Opens input `index`:none at the first mode the device accepts; run in "usb-ouverture" with
// copies of what it needs, so the source may be gone by the time it ends.
EntreeAV ouvrir_echelle(const std::shared_ptr<EntreeCapture>& entree, int index, int width, int height, double fps,
                        const std::string& libelle) {
    std::exception_ptr refus;
    for (const Mode& m : _modes(width, height, fps)) {
        const OptionsAV options = {{"video_size", std::to_string(m.largeur) + "x" + std::to_string(m.hauteur)},
                                   {"framerate", _cadence(m.fps)},
                                   {"pixel_format", "nv12"}};
        try {
            EntreeAV c = entree->ouvrir(std::to_string(index) + ":none", options);
            if (!(m == Mode{width, height, fps})) {
                log().info("Caméra USB %s : %dx%d à %s i/s refusé, %dx%d à %s i/s retenu", libelle, width, height,
                           _cadence(fps), m.largeur, m.hauteur, _cadence(m.fps));
            }
            return c;
        } catch (...) {
            // A refused size or rate leads to the next mode. Another kind of error would not be
            // cured by a different mode, so it leaves at once.
            if (!_format_refuse(std::current_exception())) throw;
            refus = std::current_exception();
        }
    }
    // The ladder holds at least the requested mode, so refus is set by the time the loop runs out;
    // the last refusal is the one reported.
    std::rethrow_exception(refus);
}

}  // namespace

EntreeAV AvfSource::_ouvrir(int index) const {
    return ouvrir_echelle(entree_, index, width_, height_, fps_, _libelle());
}

void AvfSource::open() {
    // A thread that outlived close() still uses the container and decoder in the shared state,
    // which this method is about to replace.
    if (fil_ && !fil_->is_set()) throw ErreurExecution("le précédent décodeur USB n'est pas arrêté");
    const std::string libelle = _libelle();
    const std::string reglages = std::string(macos::REGLAGES) + " › Caméra";
    // Only the two explicit refusals stop here. No answer, or a request not yet made, goes on to
    // the opening, and the value is used again below to word a failure.
    const std::optional<std::string> acces = autorisation_("video");
    if (acces == "refusee") {
        throw ErreurPermission("Caméra USB " + libelle + " : accès refusé par macOS — autorisez Tessarine Studio dans " +
                               reglages);
    }
    if (acces == "restreinte") {
        throw ErreurPermission("Caméra USB " + libelle +
                               " : accès bloqué par un profil de gestion ou le contrôle parental (" + reglages + ")");
    }
    const std::vector<EntreeAppareil> cameras = lister(*entree_);
    // Device numbers can change between openings, so the name is looked up again each time.
    // Without a name, index_ comes back as it is, whether or not the listing contains it.
    const std::optional<int> actuel = choisir_index(appareil_, index_, cameras);
    if (!actuel) {
        std::string vues;
        for (const auto& c : cameras) vues += (vues.empty() ? "" : ", ") + echapper_controles(c.nom);
        throw ErreurExecution("Caméra USB " + libelle + " absente : est-elle branchée ? (caméras vues : " +
                              (vues.empty() ? "aucune" : vues) + ")");
    }
    if (*actuel != index_) {
        log().info("Caméra USB %s : index %d → %d", libelle, index_, *actuel);
        index_ = *actuel;
    }

    EntreeAV ouverte;
    try {
        // Local copies let the lambda capture by value without touching the source, which may be
        // destroyed while the opening still runs.
        auto entree = entree_;
        const int index = index_, width = width_, height = height_;
        const double fps = fps_;
        // With the default delays, a device that takes 10 s makes this call fail at 8 s, yet the
        // opening goes on. A later open() with the same key collects it until about 40 s, when the
        // 30 s grace ends and the result is released.
        ouverte = Ouverture<EntreeAV>::attendre(
            cle(), [=] { return ouvrir_echelle(entree, index, width, height, fps, libelle); }, delais_.ouverture_s,
            delais_.garde_s);
    } catch (const ErreurDelaiOuverture&) {
        // While the permission has not been decided, the system's prompt is the likelier reason
        // for the wait, so it is reported ahead of a busy device.
        if (acces == "non_demandee") {
            throw ErreurPermission("Caméra USB " + libelle +
                                   " : autorisation en attente — acceptez la demande d'accès à la caméra (" + reglages +
                                   ")");
        }
        throw ErreurConnexion("Caméra USB " + libelle +
                              " : aucune image — fermez FaceTime, Photo Booth, Zoom ou Teams, ou vérifiez le signal de "
                              "la carte de capture");
    } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        const std::string detail = "\n  Détail : " + detail_de(cause);
        const std::string autour = " aucun format accepté autour de " + std::to_string(width_) + "x" +
                                   std::to_string(height_) + " à " + _cadence(fps_) + " i/s";
        // The ladder ended on EINVAL, so the modes are the main suspect. EIO takes the general
        // message below, where the modes are added as one more possible reason.
        if (errno_de(cause) == EINVAL) {
            lever_avec_cause<ErreurConnexion>(
                "Caméra USB " + libelle + " :" + autour + ", ou appareil verrouillé par une autre application" + detail,
                cause);
        }
        std::string raison = "occupée par une autre application (FaceTime, Photo Booth, Zoom, Teams) ou débranchée";
        if (!acces) raison += ", ou accès refusé (" + reglages + ")";
        if (_format_refuse(cause)) raison += ", ou" + autour;
        lever_avec_cause<ErreurConnexion>("Caméra USB " + libelle + " inaccessible : " + raison + detail, cause);
    }

    const int flux = ouverte.flux_video();
    const AVCodecParameters* par = flux >= 0 ? ouverte.get()->streams[flux]->codecpar : nullptr;
    {
        std::lock_guard l(e_->verrou);
        // Stored before the checks below, so that if one of them throws, close() or the destructor
        // still finds the input and closes it.
        e_->container = std::make_unique<EntreeAV>(std::move(ouverte));
        e_->decodeur.reset();
    }
    if (!par) throw ErreurExecution("Caméra USB " + libelle + " : aucun flux vidéo");
    ContexteCodec dec = ouvrir_decodeur(*e_->container, flux);
    {
        std::lock_guard l(e_->verrou);
        e_->taille = {std::max(0, dec->width), std::max(0, dec->height)};
        e_->decodeur = std::move(dec);
        e_->flux = flux;
    }
    // The dating restarts and running is set before the thread exists: the thread uses the dater
    // without a lock and would leave its loop at the first test if running were false.
    e_->dateur.recommencer();
    e_->running.store(true);
    auto fin = std::make_shared<Evenement>();
    // The thread holds the shared state and its end event, not the source, so destroying the
    // source does not pull anything from under it.
    Fil("usb-decode", [e = e_, fin] { boucle_decodage(e, fin); }, true);
    fil_ = fin;
    const auto [l, h] = size();
    log().info("USB %s ouverte via AVFoundation (#%d) — %dx%d", libelle, index_, l, h);
}

FramePtr AvfSource::read(double timeout) {
    const double fin = monotone_s() + timeout;
    for (;;) {
        if (!e_->new_frame.wait_for(std::max(0.0, fin - monotone_s()))) return nullptr;
        // Cleared before the image is taken: one published in between sets the event again, and
        // the next wait returns at once instead of missing it.
        e_->new_frame.clear();
        FramePtr f;
        {
            std::lock_guard l(e_->verrou);
            if (!e_->running.load()) return nullptr;
            f = e_->latest;
        }
        // Woken between the clear and the take, the previous read already had this record.
        if (f && f != dernier_rendu_) {
            // Holding the record keeps its memory from being reused, so comparing pointers
            // reliably tells a new image from the one already returned.
            dernier_rendu_ = f;
            return f;
        }
    }
}

void AvfSource::close() {
    e_->running.store(false);
    e_->new_frame.set();
    if (fil_) {
        if (!fil_->wait_for(delais_.fermeture_s)) {
            log().warning("Caméra USB %s : fermeture en attente du décodeur", _libelle());
            // fil_ is kept, so open() stays refused and another close() can wait again. The input
            // is left to the thread, which closes it when it ends.
            return;
        }
        fil_.reset();
    }
    // Closes an input that no thread took over; after a normal run the thread has already taken it
    // and this gets null.
    if (auto c = e_->sortir_container()) c->fermer();
}

}  // namespace vistrel::video
