/*
 * Turns submitted BGR pictures into one H.264 stream for a relay, on a worker thread that exists
 * only while somebody watches. soumettre leaves the latest picture in a one-place slot and starts
 * the thread if none lives; boucle takes it, and Session opens an encoder for its size, converts
 * it, dates it and pushes the packets to the relay. An encoder that cannot open, or that fails
 * while encoding, records a reason, and disponible then turns pictures away until the compute mode
 * changes. The state is held by shared_ptr, so it outlives the object if the thread is slow to
 * end.
 */
#include "vistrel/output/programme_h264.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "vistrel/acceleration.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/recueil_av.hpp"
#include "vistrel/video/relais.hpp"

namespace vistrel::output {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.output.programme_h264"); }

constexpr const char* SANS_CANDIDAT = "réglage « Processeur » : programme en JPEG";
constexpr const char* SANS_MATERIEL = "aucun encodeur matériel : programme en JPEG";

// "caméra 3" → "Caméra 3", "programme" → "Programme".
std::string capitaliser(const std::string& s) {
    return majuscules(sous_texte(s, 0, 1)) + minuscules(sous_texte(s, 1));
}

}  // namespace

// An empty list is a normal answer: ouvrir_encodeur reads it as a refusal and the programme stays
// in JPEG. It comes from a mode that offers libx264 alone, or from a lookup that throws. The
// software encoder can therefore only be used when the constructor was given it by name in codecs.
std::vector<std::string> encodeurs_materiels(const std::string& mode) {
    std::vector<std::string> liste;
    try {
        liste = acceleration::encodeurs(Json(mode));
    } catch (...) {
        return {};
    }
    liste.erase(std::remove(liste.begin(), liste.end(), "libx264"), liste.end());
    return liste;
}

std::vector<std::pair<std::string, std::string>> options_encodeur(const std::string& codec, double fps) {
    // A key frame a second at the preview's rate, no B-frames: a joining player starts at once.
    const double t = std::isfinite(fps) ? std::max(1.0, std::min(std::trunc(fps), 1e9)) : 1.0;
    // The bounds are applied before the cast, so the conversion cannot overflow: 29.97 gives "29",
    // 0.4 truncates to 0 and is raised to "1", and NaN or infinity also gives "1".
    const long long g = static_cast<long long>(t);
    std::vector<std::pair<std::string, std::string>> o = {{"g", std::to_string(g)}, {"bf", "0"}};
    auto ajouter = [&](std::initializer_list<std::pair<std::string, std::string>> l) { o.insert(o.end(), l); };
    if (codec == "h264_nvenc") {
        ajouter({{"preset", "p1"}, {"tune", "ull"}, {"zerolatency", "1"}, {"rc", "vbr"}, {"forced_idr", "1"}});
    } else if (codec == "h264_qsv") {
        ajouter({{"preset", "veryfast"}, {"look_ahead", "0"}, {"async_depth", "1"}, {"forced_idr", "1"}});
    } else if (codec == "h264_amf") {
        ajouter({{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "vbr_latency"}});
    } else if (codec == "h264_mf") {
        ajouter({{"hw_encoding", "1"}, {"scenario", "display_remoting"}});
    } else if (codec == "h264_videotoolbox") {
        ajouter({{"realtime", "1"}, {"allow_sw", "0"}});
    } else if (codec == "libx264") {
        ajouter({{"preset", "ultrafast"}, {"tune", "zerolatency"}});
    }
    return o;
}

// Everything the encoding thread shares with the object; the thread holds it by shared_ptr, so
// a thread slow to stop never touches a destroyed object.
struct EncodeurProgramme::Etat {
    std::shared_ptr<video::RelaisH264> relais;
    std::string nom;
    LecteurMode mode;
    std::optional<std::vector<std::string>> codecs;
    OptionsEncodeur options;
    const Horloge* horloge = nullptr;

    // Lock order: verrou, then etat_m; neither is held while encoding or calling the relay.
    std::mutex verrou;  // image, arret, fil, fil_vivant, fil_id
    std::condition_variable cv;
    // A single place, not a queue: a new picture replaces one not yet taken, so an encoder slower
    // than its source skips pictures instead of falling behind.
    std::optional<std::pair<cv::Mat, double>> image;
    bool arret = false;
    std::shared_ptr<Fil> fil;
    bool fil_vivant = false;
    std::thread::id fil_id;

    mutable std::mutex etat_m;  // raison, raison_mode, codec, session_codec
    std::optional<std::string> raison;
    std::optional<std::string> raison_mode;
    std::optional<std::string> codec;
    // Identity of the run that set codec, only ever compared and never dereferenced.
    const void* session_codec = nullptr;

    std::atomic<std::int64_t> images{0};

    double mono() const { return horloge->monotone().secondes(); }
    std::string lire_mode() const { return mode ? mode() : std::string("auto"); }

    // Records the reason together with the mode it applies to; disponible compares that mode with
    // the current one to decide whether to try again. The mode is read before etat_m is taken, and
    // the relay is signalled after it is released, which keeps callbacks out of the lock.
    void refuser(const std::string& texte, std::optional<std::string> sous_mode = std::nullopt) {
        const std::string m = sous_mode ? *sous_mode : lire_mode();
        {
            std::lock_guard l(etat_m);
            raison = texte;
            raison_mode = m;
        }
        relais->signaler();
    }
};

namespace {

using Etat = EncodeurProgramme::Etat;

// One run of the encoding thread: the open encoder and the relay's ownership. Two runs may
// overlap for a moment (one ending, the next starting): each owns the relay in its own name.
struct Session {
    Etat& e;
    video::ContexteCodec enc;
    video::ContexteEchelle echelle;
    std::optional<std::pair<int, int>> taille;
    AVPixelFormat format_memoire = AV_PIX_FMT_NONE;
    double t0 = 0.0;
    // Last time stamp given out; -1 lets the first picture take 0.
    std::int64_t pts = -1;

    explicit Session(Etat& etat) : e(etat) {}

    // Can be called with nothing open, and must be called on every way out of boucle, since
    // Session has no destructor that stops the relay. No exception may leave it, as it also runs
    // while another one is being handled.
    void fermer_encodeur() noexcept {
        enc.reset();
        echelle.reset();
        taille.reset();
        {
            std::lock_guard l(e.etat_m);
            // A newer run may already have published its own codec: an ending run clears the field
            // only if it still owns it.
            if (e.session_codec == this) {
                e.codec.reset();
                e.session_codec = nullptr;
            }
        }
        try {
            e.relais->arreter(this);
        } catch (...) {
        }
    }

    // Tries the candidates in order and keeps the first that opens and supplies its header.
    // Returns false after recording a refusal when none does; errors after an encoder has been
    // kept are thrown to the caller instead of moving on to the next candidate.
    bool ouvrir_encodeur(int w, int h) {
        const std::string mode = e.lire_mode();
        const std::vector<std::string> candidats = e.codecs ? *e.codecs : encodeurs_materiels(mode);
        if (candidats.empty()) {
            // The refusal carries the mode read at the start of this attempt, not the present one:
            // if the operator changed it meanwhile, disponible sees the difference and allows a
            // new try.
            e.refuser(SANS_CANDIDAT, mode);
            return false;
        }
        std::vector<std::string> notes;
        for (const std::string& c : candidats) {
            video::ContexteCodec ouvert;
            try {
                video::ParametresEncodeur p;
                p.largeur = w;
                p.hauteur = h;
                p.images_par_seconde = EncodeurProgramme::FPS;
                p.format_pixel = c == "libx264" ? "yuv420p" : "nv12";
                for (const auto& [cle, valeur] : options_encodeur(c, EncodeurProgramme::FPS)) p.options[cle] = valeur;
                p.entete_global = true;  // SPS and PPS in the extradata: the relay's MP4 header needs them
                p.base_temps = 1000;     // presentation times in milliseconds
                p.debit = EncodeurProgramme::DEBIT;
                {
                    // A hardware encoder may be missing here: FFmpeg's complaints stay out of the operator's log.
                    std::optional<video::RecueilAV> essai;
                    if (c != "libx264") essai.emplace(true);
                    ouvert = video::ouvrir_encodeur_video(c, p);
                }
                // An encoder that opens without a header is of no use to the relay, so it counts
                // as a failure and the next candidate is tried.
                if (ouvert->extradata_size <= 0 || !ouvert->extradata) throw ErreurExecution("pas d'en-tête H.264");
            } catch (const std::exception& err) {
                notes.push_back(acceleration::nom_encodeur(c));
                // Reporting the failure is secondary: an error here must not stop the remaining
                // candidates from being tried.
                try {
                    acceleration::refuser_encodeur(c, err);
                } catch (...) {
                }
                continue;
            }
            enc = std::move(ouvert);
            // With a hardware frame pool, pix_fmt names the opaque format of the card's surfaces,
            // which swscale cannot write. The pool's sw_format is the layout to fill in ordinary
            // memory before vers_carte.
            format_memoire = enc->hw_frames_ctx
                                 ? static_cast<AVPixelFormat>(
                                       reinterpret_cast<AVHWFramesContext*>(enc->hw_frames_ctx->data)->sw_format)
                                 : enc->pix_fmt;
            taille = std::make_pair(w, h);
            t0 = e.mono();
            pts = -1;
            {
                std::lock_guard l(e.etat_m);
                e.codec = c;
                e.session_codec = this;
            }
            AVCodecParameters* par = avcodec_parameters_alloc();
            if (!par) throw std::bad_alloc();
            const int r = avcodec_parameters_from_context(par, enc.get());
            // The relay is started only with parameters that were really filled in. They are freed
            // before verifier_av looks at r, because that check may throw.
            if (r >= 0) e.relais->demarrer_parametres(par, video::BaseTemps{1, 1000}, this);
            avcodec_parameters_free(&par);
            video::verifier_av(r, c);
            log().info("%s affiché en H.264 : %s, %dx%d", capitaliser(e.nom), c, w, h);
            return true;
        }
        e.refuser(SANS_MATERIEL, mode);
        std::string liste;
        for (const auto& n : notes) liste += (liste.empty() ? "" : ", ") + n;
        log().info("Programme H.264 indisponible (aucun encodeur matériel ne s'ouvre : %s) : retour en JPEG", liste);
        return false;
    }

    // Handles one picture from start to finish on the encoding thread. Failures inside the last
    // try block become a refusal and a return to JPEG; those raised earlier, such as a wrong
    // picture type or a failed conversion, leave through boucle and end the thread.
    void encoder(const cv::Mat& image, double instant) {
        // 4:2:0 encoders take even sizes only: an odd picture loses its last row or column.
        const int h = image.rows & ~1;
        // Clearing the lowest bit rounds down to even: 1281x721 is encoded as 1280x720, and a side
        // of 1 becomes 0, which the next test discards.
        const int w = image.cols & ~1;
        if (h < 2 || w < 2) return;
        if (image.type() != CV_8UC3) throw ErreurValeur("image BGR sur 8 bits attendue");
        // An encoder's size is fixed once open, so a change of size closes it and opens another,
        // with a new time origin and a relay restarted on the new header. taille is also empty
        // after a failure, which leads here too.
        if (!taille || *taille != std::make_pair(w, h)) {
            fermer_encodeur();
            if (!ouvrir_encodeur(w, h)) return;
        }
        // release hands the old context to swscale, which returns it if the settings still match
        // and otherwise frees it and builds another; keeping ownership here would free it twice.
        // Source and target sizes are equal, so only the colour format changes and SWS_POINT costs
        // no sharpness in scaling.
        echelle.reset(sws_getCachedContext(echelle.release(), w, h, AV_PIX_FMT_BGR24, w, h, format_memoire,
                                           SWS_POINT, nullptr, nullptr, nullptr));
        if (!echelle) throw ErreurValeur("conversion BGR impossible");
        video::ImageAV trame = video::nouvelle_image();
        trame->format = format_memoire;
        trame->width = w;
        trame->height = h;
        video::verifier_av(av_frame_get_buffer(trame.get(), 0), "image");
        const std::uint8_t* source[1] = {image.data};
        // The real row stride, not width times 3: the picture may be a view into a wider one, or
        // have lost its odd column just above.
        const int pas[1] = {static_cast<int>(image.step[0])};
        sws_scale(echelle.get(), source, pas, 0, h, trame->data, trame->linesize);

        // The picture's own moment, in milliseconds since the opening, strictly increasing.
        std::int64_t p = static_cast<std::int64_t>(std::nearbyint((instant - t0) * 1000.0));
        // A picture is often dated before the encoder finished opening. Taken at 10.000 s with t0
        // at 10.020 s, it gives -20, which is not above -1, so it gets 0; one at 10.040 s then
        // gets 20, and a second one in that same millisecond gets 21.
        if (p <= pts) p = pts + 1;
        pts = p;
        trame->pts = p;
        // A new viewer waits for a key frame: make one now rather than at the next second.
        if (e.relais->attend_image_cle()) trame->pict_type = AV_PICTURE_TYPE_I;

        try {
            video::ImageAV envoyee = video::vers_carte(enc.get(), trame.get());
            video::verifier_av(avcodec_send_frame(enc.get(), envoyee.get()), "encodage");
            video::PaquetAV paquet = video::nouveau_paquet();
            for (;;) {
                const int r = avcodec_receive_packet(enc.get(), paquet.get());
                // EAGAIN is the usual end of the loop: the encoder has handed over what it had and
                // wants another picture. One picture may yield no packet or several, so images
                // counts pictures, not packets.
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
                video::verifier_av(r, "encodage");
                e.relais->pousser(paquet.get(), this);
                av_packet_unref(paquet.get());
            }
            e.images.fetch_add(1);
        } catch (const std::exception& err) {
            log().warning("Programme H.264 : encodage en échec (%s) — retour en JPEG", err.what());
            // The reason is set before the encoder closes, so disponible already refuses new
            // pictures when the relay is stopped. Only the error's type goes into it; the full
            // text stays in the log.
            e.refuser("encodage en échec (" + nom_type(err) + ")");
            fermer_encodeur();
        }
    }
};

// Body of the encoding thread. It ends on arret, after REPOS_S without a viewer, or on an
// exception, and each of these paths clears fil_vivant under verrou before closing the encoder
// outside it. A new run can thus start during the closing, hence the ownership checks in Session.
void boucle(const std::shared_ptr<Etat>& etat) {
    Etat& e = *etat;
    Session s(e);
    {
        std::lock_guard l(e.verrou);
        e.fil_id = std::this_thread::get_id();
    }
    double dernier_abonne = e.mono();
    auto quitter = [&] {
        // Under e.verrou: from here a new picture starts a new thread.
        e.fil_vivant = false;
    };
    try {
        for (;;) {
            std::optional<std::pair<cv::Mat, double>> pris;
            {
                std::unique_lock l(e.verrou);
                // A timeout or a spurious wake-up is harmless: pris stays empty and the pass
                // merely checks for viewers. The bounded wait is what lets an idle thread notice
                // that REPOS_S has passed when no picture comes.
                if (!e.image && !e.arret) e.cv.wait_for(l, std::chrono::duration<double>(e.options.attente_max_s));
                if (e.arret) {
                    quitter();
                    break;
                }
                pris = std::move(e.image);
                // Moving out of an optional leaves it engaged, so without this reset the next pass
                // would take an emptied picture for a new one.
                e.image.reset();
            }
            const double now = e.mono();
            if (e.relais->regarde()) {
                dernier_abonne = now;
            } else if (now - dernier_abonne > EncodeurProgramme::REPOS_S) {
                std::lock_guard l(e.verrou);
                // soumettre stores a picture only while somebody watches, so one waiting here may
                // mean a viewer returned after the test above. Checking under verrou closes the
                // gap: either this thread sees the picture, or soumettre finds fil_vivant false
                // and starts another.
                if (e.image && e.relais->regarde()) continue;  // someone came back just now
                quitter();
                break;
            }
            if (!pris) continue;
            // Between the last viewer's departure and REPOS_S, pictures are dropped but the
            // encoder stays open, so a quick return needs no reopening.
            if (!e.relais->regarde()) continue;
            s.encoder(pris->first, pris->second);
        }
    } catch (...) {
        {
            std::lock_guard l(e.verrou);
            quitter();
        }
        s.fermer_encodeur();
        throw;
    }
    s.fermer_encodeur();
}

}  // namespace

EncodeurProgramme::EncodeurProgramme(LecteurMode mode, std::optional<std::vector<std::string>> codecs,
                                     std::optional<double> marge, std::string nom, OptionsEncodeur options)
    : etat_(std::make_shared<Etat>()) {
    etat_->relais = std::make_shared<video::RelaisH264>(marge);
    etat_->nom = std::move(nom);
    etat_->mode = std::move(mode);
    etat_->codecs = std::move(codecs);
    etat_->options = options;
    // The clock is borrowed, not owned: it must outlive the encoding thread, which can itself
    // outlive this object.
    etat_->horloge = options.horloge ? options.horloge : &horloge_systeme();
}

EncodeurProgramme::~EncodeurProgramme() {
    try {
        fermer();
    } catch (...) {
    }
}

const std::shared_ptr<video::RelaisH264>& EncodeurProgramme::relais() const { return etat_->relais; }
const std::string& EncodeurProgramme::nom() const { return etat_->nom; }

// Not a plain query: it forgets a refusal made under another mode, and soumettre relies on that to
// try again. The mode reader is called before the lock, so it may take its own time or locks.
bool EncodeurProgramme::disponible() const {
    const std::string m = etat_->lire_mode();
    std::lock_guard l(etat_->etat_m);
    // The compute mode changed since the refusal: the next picture tries again.
    if (etat_->raison && etat_->raison_mode != m) {
        etat_->raison.reset();
        etat_->raison_mode.reset();
    }
    return !etat_->raison.has_value();
}

bool EncodeurProgramme::regarde() const { return etat_->relais->regarde(); }

std::optional<std::string> EncodeurProgramme::codec() const {
    std::lock_guard l(etat_->etat_m);
    return etat_->codec;
}

std::optional<std::string> EncodeurProgramme::raison() const {
    std::lock_guard l(etat_->etat_m);
    return etat_->raison;
}

std::int64_t EncodeurProgramme::images() const { return etat_->images.load(); }

// Returns without waiting for the encoding. The cv::Mat copy shares its pixels with the caller's,
// who must not draw into them afterwards. An instant passed in has to come from the same monotonic
// clock as t0, or the time stamps lose their meaning.
void EncodeurProgramme::soumettre(const cv::Mat& image, std::optional<double> instant) {
    if (!regarde() || !disponible()) return;
    const double date = instant ? *instant : etat_->mono();
    std::lock_guard l(etat_->verrou);
    etat_->image = std::make_pair(image, date);
    if (!etat_->fil_vivant) {
        // Clears the stop left by an earlier fermer, so a closed object starts again with the next
        // accepted picture. The new thread's first act is to take verrou, so it waits until this
        // method has finished its set-up.
        etat_->arret = false;
        etat_->fil_vivant = true;
        std::shared_ptr<Etat> e = etat_;
        etat_->fil = std::make_shared<Fil>(etat_->nom + "-h264", [e] { boucle(e); }, true);
    }
    etat_->cv.notify_one();
}

void EncodeurProgramme::fermer() {
    std::shared_ptr<Fil> fil;
    {
        std::lock_guard l(etat_->verrou);
        etat_->arret = true;
        etat_->cv.notify_all();
        if (!etat_->fil_vivant) return;
        // Called from the encoding thread itself (a relay subscriber): it cannot wait for itself.
        if (etat_->fil_id == std::this_thread::get_id()) return;
        fil = etat_->fil;
    }
    // Waits with verrou released, since the thread needs it to see arret and leave. The wait is
    // bounded: past FERMETURE_S the thread finishes alone on the shared state.
    if (fil) fil->joindre_pour(FERMETURE_S);
}

}  // namespace vistrel::output
