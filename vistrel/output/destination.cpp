#include "vistrel/output/destination.hpp"
#include "vistrel/commun/partage.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/secrets.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/recueil_av.hpp"

namespace vistrel::output {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.output.destination"); }

// The start of the cause given for an ingest's own refusal.
constexpr std::string_view REFUS_SERVEUR = "le serveur refuse la diffusion";

bool est_live(const std::string& url) { return url.rfind("rtmp://", 0) == 0 || url.rfind("rtmps://", 0) == 0; }

// The stream key of a live address: its last path element.
std::string cle_de(const std::string& url) {
    if (!est_live(url)) return {};
    const auto i = url.rfind('/');
    return i == std::string::npos ? std::string() : url.substr(i + 1);
}

struct LibereParametres {
    void operator()(AVCodecParameters* p) const noexcept { avcodec_parameters_free(&p); }
};
using Parametres = std::unique_ptr<AVCodecParameters, LibereParametres>;

Parametres copier(const AVCodecParameters* source) {
    Parametres p(avcodec_parameters_alloc());
    if (!p) throw std::bad_alloc();
    video::verifier_av(avcodec_parameters_copy(p.get(), source), "modèle de flux");
    return p;
}

// An output container whose every blocking call gives up at the armed deadline.
struct Conteneur {
    AVFormatContext* fmt = nullptr;
    std::atomic<double> echeance{0.0};
    bool entete = false;
    AVStream* vstream = nullptr;
    AVStream* astream = nullptr;

    static int interruption(void* opaque) {
        auto* c = static_cast<Conteneur*>(opaque);
        const double limite = c->echeance.load();
        return (limite > 0.0 && monotone_s() > limite) ? 1 : 0;
    }
    void armer(double delai = Destination::IO_TIMEOUT_S) { echeance.store(monotone_s() + delai); }

    // Writes the trailer when the header was written; the first error is thrown after the
    // container is freed. `delai`: the bound of each blocking step.
    void fermer(double delai = Destination::IO_TIMEOUT_S) {
        if (!fmt) return;
        int r = 0;
        armer(delai);
        if (entete) r = av_write_trailer(fmt);
        if (fmt->pb && !(fmt->oformat->flags & AVFMT_NOFILE)) {
            armer(delai);
            const int r2 = avio_closep(&fmt->pb);
            if (r >= 0) r = r2;
        }
        avformat_free_context(fmt);
        fmt = nullptr;
        video::verifier_av(r, "fermeture");
    }
    ~Conteneur() {
        try {
            fermer();
        } catch (...) {
        }
    }
};

}  // namespace

struct Destination::Etat {
    std::string name;
    std::string url;
    std::string cle;
    bool live = false;
    OptionsDestination options;
    const Horloge* horloge = nullptr;

    // Lock order: etat_m, then nothing. It guards the queue and the flags that keep its
    // content consistent; it is never held while opening, writing, closing or waiting.
    std::mutex etat_m;
    std::condition_variable cv_file;
    std::deque<PaquetPtr> file;
    bool need_key = true;
    bool hors_ligne_actif = false;
    std::optional<double> dernier_retard;
    std::int64_t dropped = 0;
    // Lateness: set at an overflow while connected; `engorgee_a` is the last overflow or the
    // last packet queued above the low mark; `perdues_avant` the drops before the episode. A
    // loss meanwhile does not end it: the queue has to stay low once connected again.
    bool en_retard = false;
    double engorgee_a = 0.0;
    std::int64_t perdues_avant = 0;
    std::int64_t hors_ligne = 0;

    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    Evenement stop;
    std::atomic<std::int64_t> packets{0};

    mutable std::mutex texte_m;  // error, state
    std::optional<std::string> error;
    std::string state = "stopped";

    // Taken out of their fields before being closed, so each is closed once by whoever
    // comes first (close or the worker's end).
    std::mutex ressources_m;
    std::unique_ptr<Conteneur> conteneur;
    Parametres template_v;
    Parametres template_a;

    std::mutex fil_m;  // fil, garde_secrets
    std::shared_ptr<Fil> fil;
    std::shared_ptr<const void> garde_secrets;

    PointeurPartage<const AnnonceDestination> annonce;
    // Worker only: a failure was told and no connection has succeeded since; the cause of the
    // attempt before, told or not.
    bool panne_annoncee = false;
    std::string cause_precedente;

    void annoncer(EvenementDestination::Type type, const std::string& cause, std::int64_t perdues = 0) const {
        const auto a = annonce.load();
        if (!a || !*a) return;
        try {
            (*a)(EvenementDestination{type, name, live, cause, perdues});
        } catch (const std::exception& err) {
            log().debug("Annonce destination %s : %s", name, nom_type(err));
        }
    }

    void poser_etat(std::string s) {
        std::lock_guard l(texte_m);
        state = std::move(s);
    }
    std::optional<std::string> lire_erreur() const {
        std::lock_guard l(texte_m);
        return error;
    }
    void poser_erreur(std::optional<std::string> e) {
        std::lock_guard l(texte_m);
        error = std::move(e);
    }

    bool attendre(double delai) {
        if (options.attendre) return options.attendre(stop, delai);
        return stop.wait_for(delai);
    }

    // After a failure of a live target its peer is gone or stuck: no step waits for it.
    void fermer_conteneur(bool apres_echec = false) {
        std::unique_ptr<Conteneur> c;
        {
            std::lock_guard l(ressources_m);
            c = std::move(conteneur);
        }
        if (!c) return;
        try {
            c->fermer(apres_echec && live ? 0.05 : IO_TIMEOUT_S);
        } catch (const std::exception& err) {
            log().debug("Fermeture destination %s : %s", name, nom_type(err));
        }
    }

    void fermer_modeles() {
        Parametres v, a;
        std::lock_guard l(ressources_m);
        v = std::move(template_v);
        a = std::move(template_a);
    }

    // Worker: ends a lateness whose queue stayed low long enough.
    void suivre_retard() {
        std::int64_t perdues = 0;
        {
            std::lock_guard l(etat_m);
            if (!en_retard || horloge->monotone().secondes() - engorgee_a < RETARD_FIN_S) return;
            en_retard = false;
            perdues = dropped - perdues_avant;
        }
        annoncer(EvenementDestination::Type::retard_fin, "", perdues);
    }

    std::size_t vider_file_verrouille() {
        const std::size_t n = file.size();
        file.clear();
        return n;
    }

    // Opens the target; the container stays in `conteneur` even half-opened, for the worker
    // to close.
    void connecter() {
        auto c = std::make_unique<Conteneur>();
        Conteneur* cp = c.get();
        {
            std::lock_guard l(ressources_m);
            conteneur = std::move(c);
        }
        const char* format = live ? "flv" : (url.size() >= 4 && url.compare(url.size() - 4, 4, ".flv") == 0 ? "flv" : nullptr);
        video::verifier_av(avformat_alloc_output_context2(&cp->fmt, nullptr, format, url.c_str()), name);
        cp->fmt->interrupt_callback.callback = &Conteneur::interruption;
        cp->fmt->interrupt_callback.opaque = cp;
        {
            std::lock_guard l(ressources_m);
            if (!template_v) throw ErreurExecution("destination fermée");
            cp->vstream = avformat_new_stream(cp->fmt, nullptr);
            if (!cp->vstream) throw std::bad_alloc();
            video::verifier_av(avcodec_parameters_copy(cp->vstream->codecpar, template_v.get()), name);
            cp->vstream->codecpar->codec_tag = 0;
            if (template_a) {
                cp->astream = avformat_new_stream(cp->fmt, nullptr);
                if (!cp->astream) throw std::bad_alloc();
                video::verifier_av(avcodec_parameters_copy(cp->astream->codecpar, template_a.get()), name);
                cp->astream->codecpar->codec_tag = 0;
            }
        }
        if (!(cp->fmt->oformat->flags & AVFMT_NOFILE)) {
            AVDictionary* opts = nullptr;
            if (live) {
                av_dict_set(&opts, "rw_timeout", std::to_string(static_cast<long long>(IO_TIMEOUT_S * 1000000)).c_str(), 0);
                av_dict_set(&opts, "rtmp_live", "live", 0);
            }
            cp->armer();
            const int r = avio_open2(&cp->fmt->pb, url.c_str(), AVIO_FLAG_WRITE, &cp->fmt->interrupt_callback, &opts);
            av_dict_free(&opts);
            video::verifier_av(r, name);
        }
        AVDictionary* options_entete = nullptr;
        if (!live && std::strcmp(cp->fmt->oformat->name, "mp4") == 0) {
            // Fragments of at most a second, each written through at once: a killed engine or a
            // full disk loses the last one only; the file still opens everywhere. The header
            // waits for the first fragment, whose edit lists place the sound's priming.
            av_dict_set(&options_entete, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
            av_dict_set(&options_entete, "frag_duration", "1000000", 0);
            cp->fmt->flush_packets = 1;
        }
        cp->armer();
        const int r_entete = avformat_write_header(cp->fmt, &options_entete);
        av_dict_free(&options_entete);
        video::verifier_av(r_entete, name);
        cp->entete = true;
        {
            std::lock_guard l(etat_m);
            hors_ligne_actif = false;
            dernier_retard.reset();
        }
        connected.store(true);
    }

    // Returns when closed with an empty queue; throws on any failure of the target.
    void ecrire_tout() {
        Conteneur* cp;
        {
            std::lock_guard l(ressources_m);
            cp = conteneur.get();
        }
        video::PaquetAV pkt = video::nouveau_paquet();
        for (;;) {
            suivre_retard();
            PaquetPtr p;
            {
                std::unique_lock l(etat_m);
                if (file.empty()) {
                    if (!running.load()) return;
                    cv_file.wait_for(l, std::chrono::milliseconds(100));
                    if (file.empty()) continue;
                }
                p = std::move(file.front());
                file.pop_front();
            }
            AVStream* flux = p->video ? cp->vstream : cp->astream;
            if (!flux) continue;
            av_packet_unref(pkt.get());
            video::verifier_av(av_new_packet(pkt.get(), static_cast<int>(p->data.size())), name);
            std::copy(p->data.begin(), p->data.end(), pkt->data);
            pkt->pts = p->pts;
            pkt->dts = p->dts;
            pkt->duration = p->duration;
            if (p->key) pkt->flags |= AV_PKT_FLAG_KEY;
            pkt->stream_index = flux->index;
            av_packet_rescale_ts(pkt.get(), AVRational{p->time_base_num, p->time_base_den}, flux->time_base);
            cp->armer();
            video::verifier_av(av_interleaved_write_frame(cp->fmt, pkt.get()), name);
            packets.fetch_add(1);
            poser_erreur(std::nullopt);
        }
    }

    // After a failed attempt: true when the worker must end.
    bool apres_echec(const std::exception& err, int code_av, const video::RecueilAV& recueil, bool ouvert,
                     std::size_t& attempt) {
        const bool rtmps = url.rfind("rtmps://", 0) == 0;
        const auto cause = cause_echec(code_av, recueil.lignes(), live, rtmps, ouvert);
        const std::string texte = cause ? *cause : texte_erreur(err, url, cle, name);
        if (texte != lire_erreur()) log().warning("Destination %s interrompue : %s", name, texte);
        poser_erreur(texte);
        connected.store(false);
        fermer_conteneur(true);
        if (stop.is_set()) return true;
        if (!panne_annoncee) {
            panne_annoncee = true;
            annoncer(ouvert ? EvenementDestination::Type::perte : EvenementDestination::Type::echec_connexion, texte);
        } else if (!ouvert && texte != cause_precedente && texte.rfind(REFUS_SERVEUR, 0) == 0) {
            // The attempts of an outage are told once, except the ingest's own refusal (another
            // encoder on the key, an old connection still held), whenever it comes back after
            // another failure, told or not: the operator can act on it.
            annoncer(EvenementDestination::Type::echec_connexion, texte);
        }
        cause_precedente = texte;
        if (!live) return true;
        {
            std::lock_guard l(etat_m);
            hors_ligne += static_cast<std::int64_t>(vider_file_verrouille());
            need_key = true;
            hors_ligne_actif = true;
        }
        poser_etat("reconnecting");
        const double delai = RETRY_DELAYS[std::min(attempt, RETRY_DELAYS.size() - 1)];
        ++attempt;
        return attendre(delai);
    }

    void pump() {
        // FFmpeg's own lines of the target (its sockets', its protocol's, its muxer's) go to the
        // debug log: what they mean is said in the engine's words, from the attempt's lines.
        video::RecueilAV silence(true);
        std::size_t attempt = 0;
        bool deja_connecte = false;
        try {
            while (running.load() || !file_vide()) {
                video::RecueilAV recueil(true);
                bool ouvert = false;
                bool fin = false;
                try {
                    connecter();
                    ouvert = true;
                    // A first connection after failed attempts is a start, not a recovery.
                    if (!deja_connecte) {
                        deja_connecte = true;
                        panne_annoncee = false;
                        annoncer(EvenementDestination::Type::connexion, "");
                    } else if (panne_annoncee) {
                        panne_annoncee = false;
                        annoncer(EvenementDestination::Type::reprise, "");
                    }
                    poser_etat("sending");
                    ecrire_tout();
                    connected.store(false);
                    fermer_conteneur();
                    break;
                } catch (const video::ErreurAV& err) {
                    fin = apres_echec(err, err.code_av(), recueil, ouvert, attempt);
                } catch (const std::exception& err) {
                    fin = apres_echec(err, 0, recueil, ouvert, attempt);
                }
                if (fin) break;
            }
        } catch (...) {
            finir();
            throw;
        }
        finir();
    }

    bool file_vide() {
        std::lock_guard l(etat_m);
        return file.empty();
    }

    void finir() {
        running.store(false);
        connected.store(false);
        fermer_conteneur();
        fermer_modeles();
        poser_etat("stopped");
        std::lock_guard l(fil_m);
        garde_secrets.reset();
    }
};

Destination::Destination(std::string name, std::string url, OptionsDestination options)
    : etat_(std::make_shared<Etat>()) {
    etat_->name = std::move(name);
    etat_->url = std::move(url);
    etat_->cle = cle_de(etat_->url);
    etat_->live = est_live(etat_->url);
    etat_->options = std::move(options);
    etat_->horloge = etat_->options.horloge ? etat_->options.horloge : &horloge_systeme();
}

Destination::~Destination() {
    try {
        close();
    } catch (...) {
    }
}

void Destination::open(const AVCodecParameters* template_v, const AVCodecParameters* template_a) {
    Etat& e = *etat_;
    std::lock_guard lf(e.fil_m);
    if (e.fil && !e.fil->termine()) throw ErreurExecution("destination encore en cours de fermeture");
    {
        Parametres v = copier(template_v);
        Parametres a = template_a ? copier(template_a) : nullptr;
        std::lock_guard l(e.ressources_m);
        e.template_v = std::move(v);
        e.template_a = std::move(a);
    }
    // The address and its key stay out of libav's own lines while the destination works.
    e.garde_secrets = proteger_secrets({{e.url, e.name}, {e.cle, e.name}});
    e.stop.clear();
    e.running.store(true);
    e.poser_etat("connecting");
    std::shared_ptr<Etat> etat = etat_;
    e.fil = std::make_shared<Fil>("rtmp-" + e.name, [etat] { etat->pump(); }, true);
}

void Destination::annonces(AnnonceDestination f) {
    etat_->annonce.store(f ? std::make_shared<const AnnonceDestination>(std::move(f)) : nullptr);
}

void Destination::submit(const PaquetPtr& paquet) {
    if (!paquet) return;
    Etat& e = *etat_;
    bool avertir = false;
    std::optional<std::int64_t> retard;
    {
        std::lock_guard l(e.etat_m);
        if (!e.running.load()) return;
        if (e.hors_ligne_actif) {
            e.need_key = true;
            ++e.hors_ligne;
            return;
        }
        if (e.need_key) {
            if (!(paquet->video && paquet->key)) return;
            e.need_key = false;
        }
        if (e.file.size() >= QUEUE_DEPTH) {
            const auto perdues = static_cast<std::int64_t>(e.vider_file_verrouille()) + 1;
            e.dropped += perdues;
            e.need_key = true;
            const double now = e.horloge->monotone().secondes();
            const std::optional<double> precedent = e.dernier_retard;
            e.dernier_retard = now;
            // A queue that fills while the target is still being opened is no lateness: late
            // means behind after having been live.
            const bool connecte = e.connected.load();
            avertir = connecte && (!precedent || now - *precedent > RETARD_EPISODE_S);
            if (connecte) {
                e.engorgee_a = now;
                if (!e.en_retard) {
                    e.en_retard = true;
                    e.perdues_avant = e.dropped - perdues;
                    retard = perdues;
                }
            }
        } else {
            e.file.push_back(paquet);
            if (e.en_retard && e.file.size() > RETARD_FILE_BASSE) e.engorgee_a = e.horloge->monotone().secondes();
        }
    }
    e.cv_file.notify_one();
    if (avertir) log().warning("Diffusion %s en retard : reprise à la prochaine image-clé", e.name);
    if (retard) e.annoncer(EvenementDestination::Type::retard, "", *retard);
}

void Destination::close() {
    Etat& e = *etat_;
    e.running.store(false);
    e.stop.set();
    e.cv_file.notify_all();
    std::shared_ptr<Fil> fil;
    {
        std::lock_guard l(e.fil_m);
        fil = e.fil;
    }
    if (fil) {
        if (!fil->joindre_pour(IO_TIMEOUT_S + 0.5)) {
            log().warning("Destination %s : fermeture en attente du réseau", e.name);
            return;
        }
        std::lock_guard l(e.fil_m);
        if (e.fil == fil) e.fil.reset();
    }
    {
        video::RecueilAV silence(true);
        e.fermer_conteneur();
    }
    e.fermer_modeles();
}

bool Destination::attendre_fin(double delai_s) {
    std::shared_ptr<Fil> fil;
    {
        std::lock_guard l(etat_->fil_m);
        fil = etat_->fil;
    }
    return !fil || fil->joindre_pour(std::max(0.0, delai_s));
}

bool Destination::alive() const { return etat_->running.load() && etat_->connected.load(); }
bool Destination::pending() const { return etat_->running.load(); }
bool Destination::live() const { return etat_->live; }

bool Destination::en_retard() const {
    std::lock_guard l(etat_->etat_m);
    return etat_->en_retard;
}
const std::string& Destination::name() const { return etat_->name; }
std::int64_t Destination::packets() const { return etat_->packets.load(); }

std::int64_t Destination::dropped() const {
    std::lock_guard l(etat_->etat_m);
    return etat_->dropped;
}

std::int64_t Destination::hors_ligne() const {
    std::lock_guard l(etat_->etat_m);
    return etat_->hors_ligne;
}

std::optional<std::string> Destination::error() const { return etat_->lire_erreur(); }

std::string Destination::state() const {
    std::lock_guard l(etat_->texte_m);
    return etat_->state;
}

Json Destination::describe() const {
    const auto err = error();
    Json r = Json::object();
    r["target"] = name();
    r["active"] = alive();
    r["state"] = state();
    r["frames_sent"] = packets();
    r["dropped"] = dropped();
    r["hors_ligne"] = hors_ligne();
    r["error"] = err ? Json(*err) : Json();
    r["en_retard"] = en_retard();
    return r;
}

std::optional<std::string> cause_echec(int code_av, const std::vector<std::string>& lignes, bool live, bool rtmps,
                                       bool connecte) {
    auto dit = [&](const char* motif) {
        return std::any_of(lignes.begin(), lignes.end(),
                           [&](const std::string& l) { return l.find(motif) != std::string::npos; });
    };
    const bool attente = code_av == AVERROR(ETIMEDOUT) || code_av == AVERROR_EXIT || dit("timed out");
    // The ingest's own refusal (a publish status of level error), in its words; FFmpeg gives
    // only EPERM for it.
    static constexpr std::string_view REFUS = "Server error: ";
    for (auto l = lignes.rbegin(); l != lignes.rend(); ++l) {
        const auto i = l->find(REFUS);
        if (i == std::string::npos) continue;
        const std::string raison = tronquer(nettoyer(sans_controles(l->substr(i + REFUS.size()))), 120);
        if (raison.empty()) return std::string(REFUS_SERVEUR);
        std::string t = std::string(REFUS_SERVEUR) + " : " + raison;
        if (minuscules(raison).find("already publishing") != std::string::npos) t += " — la clé est déjà utilisée";
        return t;
    }
    if (dit("Failed to resolve hostname")) return "adresse introuvable";
    if (code_av == AVERROR(ECONNREFUSED) || dit("Connection refused")) return "connexion refusée";
    if (code_av == AVERROR(ENOSPC)) return "disque plein";
    const bool coupure = code_av == AVERROR(EPIPE) || code_av == AVERROR(ECONNRESET) || code_av == AVERROR_EOF ||
                         dit("Broken pipe") || dit("Connection reset");
    if (!connecte) {
        // The TLS layer names itself in FFmpeg's lines; a server that never answers its
        // handshake is a plain RTMP one as often as a silent one.
        if (rtmps && (attente || code_av == AVERROR(EIO) || dit("[tls") || dit("TLS"))) return "le serveur ne répond pas en RTMPS";
        if (attente) return "le serveur ne répond pas";
        // Plain RTMP is up once the server has answered: an ingest that checks the stream
        // before it accepts it (a publish hook answering 403, a wrong application name, a
        // firewall or a load balancer in the way) just hangs up, and FFmpeg says nothing but
        // "Input/output error", a reset, a broken pipe or an end of file.
        if (live && (code_av == AVERROR(EIO) || coupure))
            return "le serveur a coupé la connexion sans accepter la diffusion — vérifiez l'adresse et la clé";
        return std::nullopt;
    }
    if (attente) return "le serveur ne répond plus";
    if (coupure) return "connexion coupée par le serveur";
    return std::nullopt;
}

std::string texte_erreur(const std::exception& err, const std::string& url, const std::string& cle,
                         const std::string& name) {
    std::string t = nettoyer(err.what());
    if (t.empty()) t = nom_type(err);
    if (!url.empty()) t = remplacer_tout(t, url, name);
    // A partial text (a path, an option echo) may still carry the key alone.
    if (!cle.empty()) t = remplacer_tout(t, cle, name);
    return tronquer(premiere_ligne(t), 200);
}

}  // namespace vistrel::output
