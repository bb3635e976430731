#include "vistrel/video/rtsp.hpp"
#include "vistrel/commun/partage.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "vistrel/charge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/store.hpp"
#include "vistrel/video/decodage_carte.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/recueil_av.hpp"
#include "vistrel/video/relais.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.rtsp"); }

std::string sans_identifiants(std::string_view texte) { return store::url_sans_identifiants(texte); }

// The end of the packets while the source runs.
class ErreurFinFlux : public Erreur {
public:
    using Erreur::Erreur;
    const char* nom_type() const noexcept override { return "EOFError"; }
};

// Decoder opening with the connection's threading and low-delay flag, which must be set before
// the codec opens. A hardware device of the input is attached, with the processor taking over
// whatever the device cannot decode.
std::uint64_t paire(int l, int h) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l)) << 32) | static_cast<std::uint32_t>(h);
}

}  // namespace

// ---- pure rules ----------------------------------------------------------------------------

double delai_reconnexion(double base, int echecs, double plafond) {
    return std::min(plafond, base * std::pow(2.0, std::min(echecs, 8)));
}

void Numeroteur::nouveau_flux() {
    dateur_.recommencer();
    pts_numero_.reset();
}

std::pair<double, std::int64_t> Numeroteur::dater(std::optional<double> pts_s, double arrivee) {
    if (pts_s && !std::isfinite(*pts_s)) pts_s.reset();
    const int recalages = dateur_.recalages();
    const double date = dateur_.dater(pts_s, arrivee);
    std::int64_t pas = 1;
    const std::optional<double> precedent = pts_numero_;
    if (!pts_s || dateur_.recalages() != recalages || !precedent) {
        pas_pts_.vider();
    } else {
        const double ecart = *pts_s - *precedent;
        if (pas_pts_.vide()) {
            pas_pts_.pousser(ecart);
        } else {
            std::vector<double> tries(pas_pts_.begin(), pas_pts_.end());
            std::sort(tries.begin(), tries.end());
            const double mediane = tries[tries.size() / 2];  // upper middle for an even count
            if (tries.size() >= 5 && mediane > 0.0) {
                pas = std::max<std::int64_t>(1, arrondi_int(ecart / mediane));
            }
            // A step that hides lost images never enters the history.
            if (mediane <= 0.0 || ecart <= 1.5 * mediane) pas_pts_.pousser(ecart);
        }
    }
    pts_numero_ = pts_s;
    const std::int64_t numero = index_ + pas - 1;
    index_ = numero + 1;
    return {date, numero};
}

namespace {

// The type of the first picture NAL unit among `octets`, read as NAL units behind start
// codes (taille_longueur 0) or behind big-endian lengths of that many bytes.
std::optional<int> type_image_hevc(std::string_view octets, int taille_longueur) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(octets.data());
    const std::size_t n = octets.size();
    auto type_de = [&](std::size_t debut) -> std::optional<int> {
        if (debut + 2 > n) return std::nullopt;
        const int type = (d[debut] >> 1) & 0x3F;
        return type < 32 ? std::optional<int>(type) : std::nullopt;  // 32 and above: no picture
    };
    if (taille_longueur == 0) {
        for (std::size_t i = 0; i + 3 <= n; ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                if (auto t = type_de(i + 3)) return t;
                i += 2;
            }
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i + static_cast<std::size_t>(taille_longueur) <= n;) {
        std::size_t longueur = 0;
        for (int k = 0; k < taille_longueur; ++k) longueur = (longueur << 8) | d[i + static_cast<std::size_t>(k)];
        i += static_cast<std::size_t>(taille_longueur);
        if (longueur < 2 || longueur > n - i) return std::nullopt;
        if (auto t = type_de(i)) return t;
        i += longueur;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> acces_aleatoire_hevc(std::string_view octets) {
    const bool codes_de_debut = octets.substr(0, 3) == std::string_view("\0\0\1", 3) ||
                                octets.substr(0, 4) == std::string_view("\0\0\0\1", 4);
    const auto type = type_image_hevc(octets, codes_de_debut ? 0 : 4);
    if (!type) return std::nullopt;
    return *type >= 16 && *type <= 23;
}

std::string decodage_constate(bool carte, const std::optional<std::string>& materiel_demande) {
    if (carte && materiel_demande && !materiel_demande->empty()) return *materiel_demande;
    return "processeur";
}

void VeilleCarte::surveiller(bool image_rendue, double maintenant, const std::optional<std::string>& decodage,
                             const DelaisRtsp& delais,
                             const std::function<void(const std::string&, const std::string&)>& refuser) {
    if (!materiel_demande || materiel_demande->empty() || decodage == std::optional<std::string>("processeur")) {
        return;
    }
    if (image_rendue) {
        derniere_image = maintenant;
        return;
    }
    const bool muette = derniere_image ? (maintenant - *derniere_image >= delais.carte_muette_s)
                                       : (maintenant - depuis >= delais.carte_muette_depart_s);
    if (!muette) return;
    refuser(*materiel_demande, "ne rend plus d'images");
    throw ErreurExecution("le décodage par la carte (" + *materiel_demande + ") ne rend plus d'images");
}

std::string _host_of(const std::string& url) {
    const auto schema = url.find("://");
    if (schema != std::string::npos) {
        std::string autorite = url.substr(schema + 3);
        autorite = autorite.substr(0, autorite.find_first_of("/?#"));
        if (auto arobase = autorite.rfind('@'); arobase != std::string::npos) autorite = autorite.substr(arobase + 1);
        std::string hote;
        if (!autorite.empty() && autorite[0] == '[') {
            const auto fin = autorite.find(']');
            hote = fin == std::string::npos ? std::string() : autorite.substr(1, fin - 1);
        } else {
            hote = autorite.substr(0, autorite.find(':'));
        }
        if (!hote.empty()) return minuscules(hote);
    }
    return sans_identifiants(url);
}

std::string cause_ouverture(const std::exception& exc, int c) {
    if (c == AVERROR(ETIMEDOUT) || c == AVERROR_EXIT) return "la caméra ne répond pas";
    if (c == AVERROR(ECONNREFUSED)) return "connexion refusée";
    if (c == AVERROR(ECONNRESET) || c == AVERROR(EPIPE) || c == AVERROR(ECONNABORTED)) return "connexion interrompue";
    if (c == AVERROR(EHOSTUNREACH) || c == AVERROR(ENETUNREACH)) return "caméra injoignable sur le réseau";
    if (c == AVERROR_HTTP_UNAUTHORIZED) return "identifiant ou mot de passe refusé par la caméra";
    if (c == AVERROR_HTTP_FORBIDDEN) return "accès refusé par la caméra";
    if (c == AVERROR_HTTP_NOT_FOUND) return "la caméra ne connaît pas ce flux";
    if (c == AVERROR_EOF) return "fin du flux RTSP";
    if (c == AVERROR(ENOENT)) return "flux introuvable";
    if (c == AVERROR_INVALIDDATA) return "flux illisible";
    // Any other code of FFmpeg: its words are for the debug log.
    if (c != 0) return "erreur inattendue du flux";
    const std::string t = nettoyer(premiere_ligne(nettoyer(exc.what())));
    return t.empty() ? std::string(nom_type(exc)) : tronquer(sans_identifiants(t), 120);
}

namespace {

// What the operator reads of a lost stream or a failed reconnection.
std::string raison_echec(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ErreurAV& a) {
        return cause_ouverture(a, a.code_av());
    } catch (const std::exception& x) {
        return cause_ouverture(x);
    } catch (...) {
        return "Exception";
    }
}

}  // namespace

std::string message_connexion(const std::string& url, const std::string& detail, const std::string& cause) {
    return "Impossible d'ouvrir le flux RTSP :" + (cause.empty() ? std::string() : " " + cause) + "\n"
           "    " + sans_identifiants(url) + "\n"
           "\n"
           "  A verifier, dans cet ordre :\n"
           "    1. La camera est-elle allumee et sur le reseau ?\n"
           "       ping " + _host_of(url) + "\n"
           "    2. L'URL RTSP est-elle la bonne ? Tester dans VLC :\n"
           "       Media > Ouvrir un flux reseau\n"
           "    3. Un identifiant est-il requis ?\n"
           "       rtsp://utilisateur:motdepasse@ip:554/...\n"
           "\n"
           "  Detail technique : " + sans_identifiants(detail);
}

// ---- the source's state, shared with its decode thread --------------------------------------

struct RtspSource::Etat {
    Etat(std::string u, bool drop, double delai, int max, bool faible, DelaisRtsp d, EntreesPermises p)
        : url(std::move(u)),
          drop_late_frames(drop),
          reconnect_delay(delai),
          max_reconnects(max),
          low_latency(faible),
          delais(d),
          permises(std::move(p)),
          nom(sans_identifiants(url)) {}

    const std::string url;
    const bool drop_late_frames;
    const double reconnect_delay;
    const int max_reconnects;
    const bool low_latency;
    const DelaisRtsp delais;
    const EntreesPermises permises;

    // Links lent by the acquisition, normally before open.
    mutable std::mutex verrou_liens;
    std::string nom;
    std::shared_ptr<Charge> charge;
    std::shared_ptr<Relais> relais;

    std::atomic<double> conversion_fps{0.0};
    std::atomic<std::int64_t> conversions_evitees{0};
    std::atomic<std::int64_t> erreurs_decodage{0};
    std::atomic<std::int64_t> reconnexions{0};
    PointeurPartage<const std::string> decodage;  // null: not known yet
    PointeurPartage<const std::string> materiel_publie;
    std::atomic<std::uint64_t> taille{0};

    Evenement running;
    Evenement stop;
    Evenement new_frame;
    std::mutex lock;  // guards latest only
    FramePtr latest;

    // Set by close(): every blocking call of the input (opening included) gives up at once.
    // Declared before the input, which must not outlive it.
    std::atomic<bool> arret{false};
    // The input of the current connection, used by one thread at a time without a lock.
    EntreeAV entree;
    ContexteCodec decodeur;
    int flux = -1;

    // Decode-thread (or owner-before-thread) state.
    std::optional<std::string> materiel_demande;
    VeilleCarte veille;
    Numeroteur numeroteur;
    double derniere_conversion = -std::numeric_limits<double>::infinity();
    ContexteEchelle echelle;

    std::string nom_courant() const {
        std::lock_guard l(verrou_liens);
        return nom;
    }
    std::shared_ptr<Relais> relais_courant() const {
        std::lock_guard l(verrou_liens);
        return relais;
    }
    std::shared_ptr<Charge> charge_courante() const {
        std::lock_guard l(verrou_liens);
        return charge;
    }
    const void* proprietaire() const { return this; }
    std::optional<std::string> decodage_courant() const {
        auto d = decodage.load();
        return d ? std::optional<std::string>(*d) : std::nullopt;
    }

    void connecter();
    void fermer_entree();
    void decoder();
    void passe();
    bool traiter_image(const AVFrame* image, AVStream* stream);
    // Sends one packet (null: the end) and takes every image it gives; false when decoding fails.
    bool decoder_paquet(const AVPacket* paquet, AVFrame* image, std::vector<ImageAV>& images);
};

void RtspSource::Etat::connecter() {
    // FFmpeg's own lines while the camera opens (a card the machine lacks, a refused port) go to
    // the debug log: the failure that matters is said once, in the engine's words, by the caller.
    RecueilAV recueil(true);
    OptionsAV options = {
        {"rtsp_transport", "tcp"},
        {"max_delay", low_latency ? "100000" : "300000"},
        // Socket time-out in µs; the interrupt deadline also bounds a connection that stays
        // open with nothing on it.
        {"timeout", std::to_string(static_cast<std::int64_t>(delais.ouverture_s * 1e6))},
        {"fflags", "nobuffer"},
        {"flags", "low_delay"},
    };
    if (low_latency) options["reorder_queue_size"] = "0";
    // The address comes from the page or the book: it reaches nothing outside its family.
    options = avec_permises(std::move(options), permises);

    if (!schema_permis(url, permises))
        throw ErreurValeur("Adresse refusée : " + sans_identifiants(url) + " n'est pas une adresse rtsp:// ou rtsps://");
    std::pair<EntreeAV, std::optional<std::string>> ouvert;
    try {
        OuvreurAV ouvrir = [this](const std::string& u, const OptionsAV& o, double delai,
                                  const std::optional<ConfigMateriel>& m) {
            return ouvrir_entree_arretable(u, o, delai, m, &arret);
        };
        const auto carte = decodage_carte();
        ouvert = carte ? carte->ouvrir_flux(ouvrir, url, options, delais.ouverture_s)
                       : std::pair{ouvrir(url, options, delais.ouverture_s, std::nullopt), std::optional<std::string>()};
    } catch (const ErreurAV& exc) {
        ErreurConnexion erreur(message_connexion(url, exc.what(), cause_ouverture(exc, exc.code_av())));
        erreur.avec_cause(std::current_exception());
        throw erreur;
    } catch (const std::exception& exc) {
        ErreurConnexion erreur(message_connexion(url, exc.what(), cause_ouverture(exc)));
        erreur.avec_cause(std::current_exception());
        throw erreur;
    }
    entree = std::move(ouvert.first);
    materiel_demande = ouvert.second;
    materiel_publie.store(materiel_demande ? std::make_shared<const std::string>(*materiel_demande) : nullptr);
    decodage.store(nullptr);
    veille = VeilleCarte{materiel_demande, monotone_s(), std::nullopt};

    flux = entree.flux_video();
    if (flux < 0) throw ErreurValeur("Aucun flux vidéo dans " + sans_identifiants(url));
    decodeur = ouvrir_decodeur(entree, flux, [this](AVCodecContext* c) {
        // Slice threading adds no image of delay; frame threading holds one image per thread.
        c->thread_count = 0;
        c->thread_type = low_latency ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    });
    taille.store(paire(decodeur->width, decodeur->height));
    if (auto r = relais_courant()) r->demarrer(entree.get()->streams[flux], proprietaire());
    log().info("RTSP ouvert : %s (%dx%d)", nom_courant(), decodeur->width, decodeur->height);
}

void RtspSource::Etat::fermer_entree() {
    if (auto r = relais_courant()) {
        try {
            r->arreter(proprietaire());
        } catch (...) {
        }
    }
    EntreeAV ancienne = std::move(entree);
    entree = EntreeAV();
    decodeur.reset();
    flux = -1;
    if (ancienne) ancienne.fermer();  // FFmpeg's closing reports nothing to fail on
}

bool RtspSource::Etat::traiter_image(const AVFrame* image, AVStream* stream) {
    if (!running.is_set()) return false;
    const double maintenant = horloge_video();
    std::optional<double> pts;
    if (image->pts != AV_NOPTS_VALUE) pts = static_cast<double>(image->pts) * av_q2d(stream->time_base);
    const auto [date, numero] = numeroteur.dater(pts, maintenant);

    if (!decodage.load()) {
        bool carte = false;
        try {
            const auto port = decodage_carte();
            carte = port && decodeur && decodeur->hw_device_ctx && port->decodee_par_la_carte(image);
        } catch (...) {
            carte = false;
        }
        decodage.store(std::make_shared<const std::string>(decodage_constate(carte, materiel_demande)));
    }

    const double plafond = conversion_fps.load();
    if (plafond > 0.0 && maintenant - derniere_conversion < 1.0 / plafond) {
        conversions_evitees.fetch_add(1);
        return true;
    }
    cv::Mat bgr;
    try {
        ImageAV memoire = vers_memoire(image);
        const int l = memoire->width, h = memoire->height;
        echelle.reset(sws_getCachedContext(echelle.release(), l, h, static_cast<AVPixelFormat>(memoire->format), l, h,
                                           AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!echelle || l <= 0 || h <= 0) return true;
        bgr.create(h, l, CV_8UC3);
        uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
        int pas[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
        if (sws_scale(echelle.get(), memoire->data, memoire->linesize, 0, h, dst, pas) <= 0) return true;
    } catch (const std::exception&) {
        return true;  // the image is dropped; its number is spent
    }
    derniere_conversion = maintenant;
    auto f = std::make_shared<Frame>();
    f->image = std::move(bgr);
    f->timestamp = date;
    f->index = numero;
    {
        std::lock_guard l(lock);
        latest = std::move(f);
    }
    new_frame.set();
    return true;
}

void RtspSource::Etat::passe() {
    if (!entree || !decodeur || flux < 0) throw ErreurExecution("aucun flux RTSP ouvert");
    AVStream* stream = entree.get()->streams[flux];
    numeroteur.nouveau_flux();
    PaquetAV paquet = nouveau_paquet();
    ImageAV image = nouvelle_image();
    std::vector<ImageAV> images;
    auto refuser = [](const std::string& genre, const std::string& raison) {
        if (const auto port = decodage_carte()) port->refuser(genre, raison);
    };

    // An H.265 decoder that starts on a picture whose references it never had makes it up
    // from grey: until the connection's first random-access picture nothing is decoded.
    // H.264's decoder holds such pictures back by itself.
    bool avant_acces = stream->codecpar->codec_id == AV_CODEC_ID_HEVC;
    bool muette = false;
    for (;;) {
        if (!running.is_set()) return;
        // The demuxer gives up the image its parser held back when the bound runs out, as if
        // it were a new one: that read already proved the camera silent.
        if (muette) throw ErreurAV(AVERROR_EXIT, "lecture du flux");
        const double debut = monotone_s();
        entree.armer_delai(delais.ouverture_s);
        const int r = av_read_frame(entree.get(), paquet.get());
        if (r == AVERROR_EOF) break;
        verifier_av(r, "lecture du flux");
        muette = monotone_s() - debut >= delais.ouverture_s;
        if (paquet->stream_index != flux) {
            av_packet_unref(paquet.get());
            continue;
        }
        if (avant_acces) {
            // A unit without a picture (parameter sets alone) is decoded: it makes no image.
            const auto acces = acces_aleatoire_hevc(
                {reinterpret_cast<const char*>(paquet->data), static_cast<std::size_t>(paquet->size)});
            if (acces == std::optional<bool>(false)) {
                erreurs_decodage.fetch_add(1);
                av_packet_unref(paquet.get());
                continue;
            }
            if (acces) avant_acces = false;
        }
        const double t0 = perf_s();
        const bool echec = !decoder_paquet(paquet.get(), image.get(), images);
        if (echec) {
            erreurs_decodage.fetch_add(1);
            av_packet_unref(paquet.get());
            veille.surveiller(false, monotone_s(), decodage_courant(), delais, refuser);
            continue;
        }
        veille.surveiller(!images.empty(), monotone_s(), decodage_courant(), delais, refuser);
        if (auto rel = relais_courant()) rel->pousser(paquet.get(), proprietaire());
        av_packet_unref(paquet.get());
        for (const auto& im : images) {
            if (!traiter_image(im.get(), stream)) return;
        }
        if (auto c = charge_courante()) c->noter("decodage", (perf_s() - t0) * 1000.0, nom_courant());
    }
    // The images the decoder still holds (frame threading keeps some) come out before the end.
    const double t0 = perf_s();
    if (decoder_paquet(nullptr, image.get(), images)) {
        for (const auto& im : images) {
            if (!traiter_image(im.get(), stream)) return;
        }
        if (!images.empty()) {
            if (auto c = charge_courante()) c->noter("decodage", (perf_s() - t0) * 1000.0, nom_courant());
        }
    }
    if (running.is_set()) throw ErreurFinFlux("fin du flux RTSP");
}

bool RtspSource::Etat::decoder_paquet(const AVPacket* paquet, AVFrame* image, std::vector<ImageAV>& images) {
    images.clear();
    try {
        verifier_av(avcodec_send_packet(decodeur.get(), paquet), "décodage");
        for (;;) {
            const int r = avcodec_receive_frame(decodeur.get(), image);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            verifier_av(r, "décodage");
            // A picture the decoder says it could not rebuild never reaches a reader.
            if ((image->flags & AV_FRAME_FLAG_CORRUPT) || image->decode_error_flags != 0) {
                erreurs_decodage.fetch_add(1);
                av_frame_unref(image);
                continue;
            }
            images.push_back(nouvelle_image());
            av_frame_move_ref(images.back().get(), image);
        }
    } catch (const ErreurAV&) {
        return false;
    }
    return true;
}

void RtspSource::Etat::decoder() {
    reconnexions.store(0);
    erreurs_decodage.store(0);
    std::int64_t reconnects = 0;
    int echecs = 0;
    std::optional<std::string> echec_dit;

    while (running.is_set()) {
        std::exception_ptr exc;
        try {
            passe();
            continue;
        } catch (...) {
            exc = std::current_exception();
        }
        if (!running.is_set()) return;
        // The last image is no longer the camera's: a reader hears of the loss now, not at the
        // end of its wait.
        {
            std::lock_guard l(lock);
            latest.reset();
        }
        new_frame.set();
        ++reconnects;
        reconnexions.store(reconnects);
        if (max_reconnects != 0 && reconnects > max_reconnects) {
            log().error("RTSP : abandon après %d reconnexions", reconnects);
            running.clear();
            return;
        }
        const double delai = delai_reconnexion(reconnect_delay, echecs, delais.reconnexion_max_s);
        if (echecs == 0) {
            log().debug("RTSP perdu : %s", sans_identifiants(message_erreur(exc)));
            log().warning("RTSP perdu (%s) — reconnexion #%d dans %.1fs", raison_echec(exc), reconnects, delai);
        }
        if (stop.wait_for(delai) || !running.is_set()) return;
        try {
            fermer_entree();
            connecter();
            if (echecs > 0) log().info("RTSP rétabli après %d tentative(s) : %s", echecs + 1, nom_courant());
            echecs = 0;
        } catch (...) {
            const std::exception_ptr reconnect_exc = std::current_exception();
            fermer_entree();
            // close() cut the attempt short: a stop asked for is no failure.
            if (!running.is_set()) return;
            // The first line says what failed in the operator's words; the technical detail the
            // error ends with is the library's, for the debug log.
            const std::string texte = nettoyer(message_erreur(reconnect_exc));
            const auto fin = texte.find_last_of("\r\n");
            const std::string message =
                tronquer(raison_echec(reconnect_exc) + " (" + nom_courant() + ")", 160);
            if (message != echec_dit) {
                log().debug("Reconnexion de %s : %s",
                            nom_courant(), sans_identifiants(fin == std::string::npos ? texte : texte.substr(fin + 1)));
                log().warning("Reconnexion échouée : %s", message);
                echec_dit = message;
            }
            ++echecs;
        }
    }
}

// ---- the source ----------------------------------------------------------------------------

RtspSource::RtspSource(std::string url, bool drop_late_frames, double reconnect_delay, int max_reconnects,
                       bool low_latency, DelaisRtsp delais, EntreesPermises permises)
    : e_(std::make_shared<Etat>(std::move(url), drop_late_frames, reconnect_delay, max_reconnects, low_latency,
                                delais, std::move(permises))) {
    // A relay of its own until the acquisition lends the camera's one.
    e_->relais = std::make_shared<RelaisH264>();
}

RtspSource::~RtspSource() {
    e_->running.clear();
    e_->stop.set();
    e_->new_frame.set();
    e_->arret.store(true);
    if (auto fil = fil_.load(); fil && !fil->termine()) {
        return;  // the thread holds the state and releases the input when it ends
    }
    try {
        e_->fermer_entree();
    } catch (...) {
    }
}

void RtspSource::open() {
    if (auto fil = fil_.load(); fil && !fil->termine()) {
        throw ErreurExecution("le précédent décodeur RTSP n'est pas arrêté");
    }
    e_->stop.clear();
    e_->arret.store(false);
    try {
        e_->connecter();
    } catch (...) {
        e_->fermer_entree();
        throw;
    }
    e_->running.set();
    auto etat = e_;
    fil_.store(std::make_shared<Fil>(
        "rtsp-decode",
        [etat] {
            // A live camera's demuxer and decoder lines (a picture cut short as the camera stops,
            // a lost packet) go to the debug log: the engine says the loss itself. Frame-threaded
            // decoders log from threads of their own, out of reach here.
            RecueilAV recueil(true);
            struct Nettoyage {
                Etat& e;
                ~Nettoyage() {
                    e.running.clear();
                    e.fermer_entree();
                    {
                        std::lock_guard l(e.lock);
                        e.latest.reset();
                    }
                    e.new_frame.set();
                }
            } nettoyage{*etat};
            etat->decoder();
        },
        true));
}

void RtspSource::close() {
    e_->running.clear();
    e_->stop.set();
    e_->new_frame.set();
    // A read blocked on a silent camera returns at once instead of at its deadline.
    e_->arret.store(true);
    if (auto fil = fil_.load()) {
        if (!fil->joindre_pour(e_->delais.fermeture_s)) {
            log().warning("RTSP : fermeture en attente du décodeur");
            return;  // the thread still uses the input and releases it when it ends
        }
        fil_.store(nullptr);
    }
    e_->fermer_entree();
}

FramePtr RtspSource::read(double timeout) {
    if (e_->drop_late_frames) {
        if (!e_->new_frame.wait_for(timeout)) return nullptr;
        e_->new_frame.clear();
    }
    std::lock_guard l(e_->lock);
    return e_->running.is_set() ? e_->latest : nullptr;
}

std::pair<int, int> RtspSource::size() const {
    const std::uint64_t t = e_->taille.load();
    return {static_cast<int>(static_cast<std::uint32_t>(t >> 32)), static_cast<int>(static_cast<std::uint32_t>(t))};
}

bool RtspSource::se_reconnecte() const {
    auto fil = fil_.load();
    return e_->running.is_set() && fil && !fil->termine();
}

std::optional<std::string> RtspSource::decodage() const { return e_->decodage_courant(); }

void RtspSource::fixer_charge(std::shared_ptr<Charge> charge) {
    std::lock_guard l(e_->verrou_liens);
    e_->charge = std::move(charge);
}

void RtspSource::fixer_nom(const std::string& nom) {
    std::lock_guard l(e_->verrou_liens);
    e_->nom = nom;
}

void RtspSource::fixer_relais(std::shared_ptr<Relais> relais) {
    std::lock_guard l(e_->verrou_liens);
    e_->relais = std::move(relais);
}

const std::string& RtspSource::url() const { return e_->url; }
std::string RtspSource::nom() const { return e_->nom_courant(); }
bool RtspSource::drop_late_frames() const { return e_->drop_late_frames; }
bool RtspSource::low_latency() const { return e_->low_latency; }
double RtspSource::reconnect_delay() const { return e_->reconnect_delay; }
int RtspSource::max_reconnects() const { return e_->max_reconnects; }
void RtspSource::fixer_conversion_fps(double fps) { e_->conversion_fps.store(std::isfinite(fps) && fps > 0 ? fps : 0.0); }
double RtspSource::conversion_fps() const { return e_->conversion_fps.load(); }
std::int64_t RtspSource::conversions_evitees() const { return e_->conversions_evitees.load(); }
std::int64_t RtspSource::erreurs_decodage() const { return e_->erreurs_decodage.load(); }
std::int64_t RtspSource::reconnexions() const { return e_->reconnexions.load(); }
std::shared_ptr<Relais> RtspSource::relais() const { return e_->relais_courant(); }

std::optional<std::string> RtspSource::materiel_demande() const {
    auto m = e_->materiel_publie.load();
    return m ? std::optional<std::string>(*m) : std::nullopt;
}

// ---- NDI -----------------------------------------------------------------------------------

void NdiSource::open() {
    throw ErreurNonImplementee("Source NDI pas encore implémentée — utiliser 'rtsp' pour l'instant.");
}

FramePtr NdiSource::read() { throw ErreurNonImplementee(""); }

}  // namespace vistrel::video
