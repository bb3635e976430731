#include "vistrel/video/relais.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/mp4.hpp"
#include "vistrel/video/recueil_av.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.video.relais_h264"); }

const Octets& vide() {
    static const Octets v = std::make_shared<const std::string>();
    return v;
}

std::string texte_erreur(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& exc) {
        return exc.what();
    } catch (...) {
        return "erreur inconnue";
    }
}

// What the operator reads of a muxing failure: FFmpeg's own words and the system's number go to
// the debug log.
std::string cause_emballage(std::exception_ptr e) {
    const std::string detail = texte_erreur(e);
    log().debug("Relais H.264 : %s", detail);
    try {
        std::rethrow_exception(e);
    } catch (const ErreurAV& a) {
        switch (a.code_av()) {
            case AVERROR(EINVAL): return "image refusée par le conteneur MP4";
            case AVERROR(ENOMEM): return "mémoire insuffisante";
            case AVERROR_OPTION_NOT_FOUND: return "réglage refusé par le conteneur MP4";
            default: return "erreur du conteneur MP4";
        }
    } catch (const std::bad_alloc&) {
        return "mémoire insuffisante";
    } catch (...) {
    }
    return detail;
}

AVRational rationnel(BaseTemps b) {
    // An unusable time base would leave every timestamp meaningless: the RTP clock stands in.
    if (b.num <= 0 || b.den <= 0) return AVRational{1, 90000};
    return AVRational{b.num, b.den};
}

}  // namespace

// The template of the output track: a copy of the owner's codec parameters, so that the relay
// never reads a stream that its owner has already freed.
struct RelaisH264::Modele {
    AVCodecParameters* parametres = nullptr;
    AVRational base{1, 90000};
    ~Modele() { avcodec_parameters_free(&parametres); }
};

// One opening of the MP4 muxer, writing into its in-memory sink through a write-only,
// non-seekable output.
struct RelaisH264::Sortie {
    AVFormatContext* fmt = nullptr;
    AVIOContext* io = nullptr;
    AVStream* piste = nullptr;  // owned by fmt
    AVPacket* paquet = nullptr;
    bool entete_ecrit = false;
    bool muet = false;  // while closing: what the muxer writes then is not ours to send
    Tampon tampon;

    ~Sortie() {
        av_packet_free(&paquet);
        avformat_free_context(fmt);  // a custom output is left to us
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int ecrire(void* opaque, const uint8_t* buf, int n) {
#else
    static int ecrire(void* opaque, uint8_t* buf, int n) {
#endif
        auto* s = static_cast<Sortie*>(opaque);
        if (s->muet || n <= 0) return n;
        try {
            s->tampon.write(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
        } catch (...) {
            return AVERROR(ENOMEM);  // nothing may cross FFmpeg's C frames
        }
        return n;
    }
};

RelaisH264::RelaisH264(std::optional<double> marge) : marge_(marge) {
    description_.store(std::make_shared<const Json>(Json::object()));
}

RelaisH264::~RelaisH264() {
    std::lock_guard p(proprio_);
    fermer_sortie();
}

// ---- subscribers --------------------------------------------------------------------------------

std::int64_t RelaisH264::abonner(Abonne cb) {
    auto partage = std::make_shared<const Abonne>(std::move(cb));
    std::lock_guard l(verrou_);
    const std::int64_t jeton = prochain_id_++;
    abonnes_[jeton] = std::move(partage);
    attente_init_.insert(jeton);
    return jeton;
}

void RelaisH264::desabonner(std::int64_t jeton) {
    std::lock_guard l(verrou_);
    abonnes_.erase(jeton);
    attente_init_.erase(jeton);
    // The muxer is closed by the owner's next packet, in the owner's thread.
    if (abonnes_.empty()) renouveler_ = true;
}

bool RelaisH264::regarde() const {
    std::lock_guard l(verrou_);
    return !abonnes_.empty();
}

bool RelaisH264::attend_image_cle() const {
    std::lock_guard l(verrou_);
    return !attente_init_.empty();
}

void RelaisH264::signaler() {
    std::vector<std::shared_ptr<const Abonne>> liste;
    {
        std::lock_guard l(verrou_);
        for (const auto& [jeton, cb] : abonnes_) liste.push_back(cb);
    }
    for (const auto& cb : liste) {
        try {
            (*cb)("fin", vide());
        } catch (...) {
            // a wake-up nobody could take changes nothing
        }
    }
}

Json RelaisH264::description() const {
    auto d = description_.load();
    return d ? *d : Json::object();
}

// ---- owner operations ---------------------------------------------------------------------------

bool RelaisH264::perime(const void* proprietaire) const {
    return proprietaire != nullptr && proprietaire_ != nullptr && proprietaire_ != proprietaire;
}

void RelaisH264::demarrer(const AVStream* flux, const void* proprietaire) {
    if (!flux) {
        demarrer_parametres(nullptr, BaseTemps{}, proprietaire);
        return;
    }
    demarrer_parametres(flux->codecpar, BaseTemps{flux->time_base.num, flux->time_base.den}, proprietaire);
}

void RelaisH264::demarrer_parametres(const AVCodecParameters* parametres, BaseTemps base,
                                     const void* proprietaire) {
    std::unique_ptr<Modele> modele;
    if (parametres) {
        modele = std::make_unique<Modele>();
        modele->parametres = avcodec_parameters_alloc();
        if (!modele->parametres) throw std::bad_alloc();
        verifier_av(avcodec_parameters_copy(modele->parametres, parametres), "paramètres du flux");
        modele->base = rationnel(base);
    }
    auto d = std::make_shared<Json>(Json::object());
    std::string_view extradata, codec;
    int largeur = 0, hauteur = 0;
    if (parametres) {
        if (parametres->extradata && parametres->extradata_size > 0) {
            extradata = std::string_view(reinterpret_cast<const char*>(parametres->extradata),
                                         static_cast<std::size_t>(parametres->extradata_size));
        }
        if (parametres->codec_id != AV_CODEC_ID_NONE) codec = avcodec_get_name(parametres->codec_id);
        largeur = std::max(parametres->width, 0);
        hauteur = std::max(parametres->height, 0);
    }
    (*d)["codecs"] = codecs_mp4(extradata, codec);
    (*d)["width"] = largeur;
    (*d)["height"] = hauteur;
    if (marge_) (*d)["marge"] = *marge_;

    std::lock_guard p(proprio_);
    proprietaire_ = proprietaire;
    fermer_sortie();
    modele_ = std::move(modele);
    description_.store(std::move(d));
}

void RelaisH264::arreter(const void* proprietaire) {
    std::lock_guard p(proprio_);
    if (perime(proprietaire)) return;
    fermer_sortie();
    modele_.reset();
    proprietaire_ = nullptr;
}

void RelaisH264::pousser(const AVPacket* paquet, const void* proprietaire) {
    std::lock_guard p(proprio_);
    // A former owner whose close timed out must not mux beside the current one.
    if (perime(proprietaire)) return;
    pousser_paquet(paquet);
}

void RelaisH264::pousser_paquet(const AVPacket* paquet) {
    bool renouveler = false, regarde = false;
    {
        std::lock_guard l(verrou_);
        renouveler = renouveler_;
        renouveler_ = false;
        regarde = !abonnes_.empty();
    }
    if (renouveler) fermer_sortie();
    if (!regarde) {
        if (sortie_) fermer_sortie();
        return;
    }
    if (!paquet || paquet->dts == AV_NOPTS_VALUE) return;
    const bool cle = (paquet->flags & AV_PKT_FLAG_KEY) != 0;
    if (!sortie_) {
        // A muxer always begins with a keyframe.
        if (!cle || !modele_) return;
        if (!ouvrir_sortie()) return;
    }
    try {
        cles_.pousser(cle);
        {
            // The muxer says why it refuses a packet in its own log: the refusal is said below.
            RecueilAV recueil(true);
            AVPacket* copie = sortie_->paquet;
            verifier_av(av_packet_ref(copie, paquet), "paquet");
            av_packet_rescale_ts(copie, modele_->base, sortie_->piste->time_base);
            copie->stream_index = sortie_->piste->index;
            copie->pos = -1;
            const int r = av_write_frame(sortie_->fmt, copie);
            av_packet_unref(copie);
            verifier_av(r);
            avio_flush(sortie_->io);
            verifier_av(sortie_->io->error);
        }
        distribuer();  // subscribers' errors stay inside; what comes out here is the relay's own
    } catch (...) {
        log().warning("Relais H.264 : emballage refusé (%s) — on repart sur la prochaine image-clé",
                      cause_emballage(std::current_exception()));
        fermer_sortie();
    }
}

bool RelaisH264::ouvrir_sortie() {
    try {
        // As for a packet: a refusal is said once below, in the engine's words.
        RecueilAV recueil(true);
        auto s = std::make_unique<Sortie>();
        verifier_av(avformat_alloc_output_context2(&s->fmt, nullptr, "mp4", nullptr), "mp4");
        constexpr int TAILLE = 1 << 16;
        auto* tampon = static_cast<unsigned char*>(av_malloc(TAILLE));
        if (!tampon) throw std::bad_alloc();
        // Write-only, no seek callback: the muxer sees a stream it cannot go back in.
        s->io = avio_alloc_context(tampon, TAILLE, 1, s.get(), nullptr, &Sortie::ecrire, nullptr);
        if (!s->io) {
            av_free(tampon);
            throw std::bad_alloc();
        }
        s->fmt->pb = s->io;
        s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;

        s->piste = avformat_new_stream(s->fmt, nullptr);
        if (!s->piste) throw std::bad_alloc();
        verifier_av(avcodec_parameters_copy(s->piste->codecpar, modele_->parametres), "paramètres du flux");
        // The input container's tag (from TS, Matroska or MP4) is not the muxer's to keep: it
        // picks avc1 / hev1 itself, as the codec string says.
        s->piste->codecpar->codec_tag = 0;
        s->piste->time_base = modele_->base;

        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", MOVFLAGS, 0);
        const int r = avformat_write_header(s->fmt, &options);
        const bool refusee = av_dict_count(options) > 0;
        av_dict_free(&options);
        verifier_av(r, "mp4");
        if (refusee) throw ErreurAV(AVERROR_OPTION_NOT_FOUND, "movflags");
        s->entete_ecrit = true;
        avio_flush(s->io);  // the init segment reaches the sink before the first fragment
        verifier_av(s->io->error, "mp4");
        s->paquet = av_packet_alloc();
        if (!s->paquet) throw std::bad_alloc();

        sortie_ = std::move(s);
        init_.reset();
        entete_en_cours_.clear();
        cles_.vider();
        return true;
    } catch (...) {
        log().warning("Relais H.264 : impossible d'ouvrir le muxeur MP4 : %s", cause_emballage(std::current_exception()));
        fermer_sortie();
        return false;
    }
}

void RelaisH264::fermer_sortie() noexcept {
    // Forgotten before the close: the relay is closed whatever the close does.
    std::unique_ptr<Sortie> s = std::move(sortie_);
    init_.reset();
    entete_en_cours_.clear();
    if (!s) return;
    // The last image, still in the fragment the muxer holds open, and the trailer are dropped.
    s->muet = true;
    if (s->entete_ecrit) av_write_trailer(s->fmt);
}

void RelaisH264::distribuer() {
    if (!sortie_) return;
    Tampon& tampon = sortie_->tampon;
    std::string fragment;
    while (auto boite = tampon.boite_suivante()) {
        if (!init_) {
            if (boite->type == "moof") {
                init_ = std::make_shared<const std::string>(entete_en_cours_);
                envoyer("init", init_);
                fragment += boite->octets;
            } else {
                entete_en_cours_ += boite->octets;
            }
            continue;
        }
        fragment += boite->octets;
        if (boite->type != "mdat") continue;
        bool ordre = true;  // one packet flag per fragment, needed or not
        if (!cles_.vide()) {
            ordre = cles_.elements().front();
            cles_.elements().pop_front();
        }
        const std::optional<bool> lu = fragment_cle(fragment);
        auto octets = std::make_shared<const std::string>(std::move(fragment));
        fragment.clear();
        envoyer("frag", octets, lu.value_or(ordre));
    }
    // A moof whose mdat is not complete yet is cut again with it at the next packet.
    if (!fragment.empty()) tampon.remettre_devant(fragment);
}

void RelaisH264::envoyer(const std::string& genre, const Octets& octets, bool cle) {
    struct Livraison {
        std::int64_t jeton;
        std::shared_ptr<const Abonne> cb;
        bool en_attente;
    };
    std::vector<Livraison> liste;
    {
        std::lock_guard l(verrou_);
        for (const auto& [jeton, cb] : abonnes_) {
            const bool en_attente = attente_init_.count(jeton) > 0;
            // A newcomer starts with the init segment and a fragment it can decode.
            if (en_attente && !(genre == "frag" && cle)) continue;
            liste.push_back({jeton, cb, en_attente});
        }
        for (const auto& l : liste) {
            if (l.en_attente) attente_init_.erase(l.jeton);
        }
    }
    for (const auto& l : liste) {
        try {
            if (l.en_attente) (*l.cb)("init", init_);
            (*l.cb)(genre, octets);
        } catch (...) {
            log().warning("Relais H.264 : abonné %d retiré (%s)", l.jeton, texte_erreur(std::current_exception()));
            desabonner(l.jeton);
        }
    }
}

// ---- hand-off to a consumer in another thread ------------------------------------------------

FileAbonne::FileAbonne(std::size_t max_messages, std::size_t max_octets, std::function<void()> reveil)
    : max_messages_(std::max<std::size_t>(max_messages, 2)), max_octets_(max_octets), reveil_(std::move(reveil)) {}

std::shared_ptr<FileAbonne> FileAbonne::creer(std::size_t max_messages, std::size_t max_octets,
                                              std::function<void()> reveil) {
    return std::make_shared<FileAbonne>(max_messages, max_octets, std::move(reveil));
}

Abonne FileAbonne::abonne() {
    return [w = weak_from_this()](const std::string& genre, const Octets& octets) {
        if (auto file = w.lock()) file->recevoir(genre, octets);
    };
}

bool FileAbonne::ajouter(std::string genre, Octets octets) {
    const std::size_t n = octets ? octets->size() : 0;
    if (file_.size() + 1 > max_messages_ || octets_ + n > max_octets_) {
        // The consumer fell behind: what waits is dropped, and the stream resumes at the next
        // keyframe. A pending "fin" is kept: it is the only news that is not a picture.
        bool fin = false;
        for (const auto& m : file_) {
            if (m.genre == "fin") fin = true;
            if (m.genre == "frag") ++pertes_;
        }
        file_.clear();
        octets_ = 0;
        if (fin) file_.push_back({"fin", vide()});
        rattrapage_ = true;
        return false;
    }
    octets_ += n;
    file_.push_back({std::move(genre), std::move(octets)});
    return true;
}

void FileAbonne::recevoir(const std::string& genre, const Octets& octets) {
    bool reveiller = false;
    {
        std::lock_guard l(m_);
        const bool vide_avant = file_.empty();
        if (genre == "init") {
            // Kept for a resumption; while catching up the next keyframe brings it along.
            init_ = octets;
            if (!rattrapage_) ajouter(genre, octets);
        } else if (genre == "frag") {
            bool pris = !rattrapage_ && ajouter(genre, octets);
            // Catching up, perhaps since this very fragment: only a keyframe resumes.
            if (!pris && octets && fragment_cle(*octets) == true) {
                rattrapage_ = false;
                pris = (!init_ || ajouter("init", init_)) && ajouter(genre, octets);
            }
            if (!pris) ++pertes_;
        } else if (file_.empty() || file_.back().genre != genre) {
            // "fin" carries no picture: one pending is enough, whatever the bound.
            file_.push_back({genre, octets ? octets : vide()});
        }
        reveiller = vide_avant && !file_.empty();
    }
    if (reveiller) {
        cv_.notify_all();
        if (reveil_) reveil_();
    }
}

std::optional<FileAbonne::Message> FileAbonne::prendre() {
    std::lock_guard l(m_);
    if (file_.empty()) return std::nullopt;
    Message m = std::move(file_.front());
    file_.pop_front();
    octets_ -= m.octets ? m.octets->size() : 0;
    return m;
}

std::optional<FileAbonne::Message> FileAbonne::attendre(double delai_s) {
    std::unique_lock l(m_);
    const auto delai = std::chrono::duration<double>(std::max(delai_s, 0.0));
    if (!cv_.wait_for(l, delai, [&] { return !file_.empty(); })) return std::nullopt;
    Message m = std::move(file_.front());
    file_.pop_front();
    octets_ -= m.octets ? m.octets->size() : 0;
    return m;
}

std::deque<FileAbonne::Message> FileAbonne::tout_prendre() {
    std::lock_guard l(m_);
    std::deque<Message> tout;
    tout.swap(file_);
    octets_ = 0;
    return tout;
}

std::size_t FileAbonne::taille() const {
    std::lock_guard l(m_);
    return file_.size();
}

std::int64_t FileAbonne::pertes() const {
    std::lock_guard l(m_);
    return pertes_;
}

bool FileAbonne::en_rattrapage() const {
    std::lock_guard l(m_);
    return rattrapage_;
}

}  // namespace vistrel::video
