#pragma once
// The relay of a camera's compressed video (H.264 or H.265) into fragmented MP4 for the
// interface's preview player: no decoding, no encoding. An init segment (ftyp + moov) per
// opening of its muxer, then one fragment (moof + mdat) per image, only while someone watches.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

struct AVStream;
struct AVPacket;
struct AVCodecParameters;

namespace vistrel::video {

// What a camera source asks of the camera's relay. Only the current owner may start, feed and
// stop it; calls of a former owner are ignored. The owner is identified by pointer (null: no
// owner, such a call always acts).
class Relais {
public:
    virtual ~Relais() = default;
    // `proprietaire` connected on `flux`: it becomes the only owner; the output restarts. The
    // stream's codec parameters and time base are copied: `flux` may go away afterwards.
    virtual void demarrer(const AVStream* flux, const void* proprietaire) = 0;
    // One demuxed packet of the owner's stream, unchanged, once the owner has decoded it; the
    // relay copies what it keeps.
    virtual void pousser(const AVPacket* paquet, const void* proprietaire) = 0;
    // The owner released its input (call it before closing the demuxer): the output stops,
    // unless another owner took over.
    virtual void arreter(const void* proprietaire) = 0;
};

// The bytes of one message: immutable, the same bytes for every subscriber, which may keep them.
using Octets = std::shared_ptr<const std::string>;

// A subscriber: (genre, octets) with genre "init" (an init segment: the player starts from it;
// a second one means the stream restarted), "frag" (one image; the first one a subscriber gets
// starts on a keyframe and comes right after the current init) or "fin" (empty: the owner gave
// up its stream).
//
// Subscribers are called in the relay owner's thread (a camera's decode thread, an encoder's
// thread), inside pousser(): they must not block, since decoding waits behind them, and must
// not call demarrer, pousser or arreter of the same relay. They may call abonner/desabonner.
// A subscriber that throws on "init" or "frag" is removed. A consumer in another thread wraps
// itself in a FileAbonne instead of doing its work in the callback.
using Abonne = std::function<void(const std::string& genre, const Octets& octets)>;

// A time base as a fraction of a second (FFmpeg's AVRational).
struct BaseTemps {
    int num = 1;
    int den = 90000;
    bool operator==(const BaseTemps&) const = default;
};

class RelaisH264 : public Relais {
public:
    // `marge` is only passed on to the subscribers, in the description.
    explicit RelaisH264(std::optional<double> marge = std::nullopt);
    ~RelaisH264() override;
    RelaisH264(const RelaisH264&) = delete;
    RelaisH264& operator=(const RelaisH264&) = delete;

    // Any thread. Tokens are 1, 2, 3 ... never given twice. The callback is not called here:
    // its first messages come later in the owner's thread, an init segment and a keyframe
    // fragment together.
    std::int64_t abonner(Abonne cb);
    // Any thread, a callback included; an unknown token is no error. When no subscriber is
    // left, the muxer is closed at the next packet.
    void desabonner(std::int64_t jeton);
    // Safe from any thread.
    bool regarde() const;          // at least one subscriber
    bool attend_image_cle() const;  // a subscriber waits for its first (keyframe) fragment

    // ("fin", empty) to every subscriber, in the caller's (owner's) thread; errors ignored.
    void signaler();

    // Owner operations, serialised with one another (never call them from a subscriber).
    void demarrer(const AVStream* flux, const void* proprietaire = nullptr) override;
    // The same from the stream's codec parameters (extradata, codec, size) and the time base
    // of the packets that will follow: for an encoder, which has no demuxed stream. Null
    // parameters: nothing will be muxed until the next demarrer.
    void demarrer_parametres(const AVCodecParameters* parametres, BaseTemps base, const void* proprietaire = nullptr);
    void pousser(const AVPacket* paquet, const void* proprietaire = nullptr) override;
    void arreter(const void* proprietaire = nullptr) override;

    // {"codecs", "width", "height"} and "marge" when set; replaced whole by each demarrer.
    // Any thread.
    Json description() const;
    std::optional<double> marge() const { return marge_; }

private:
    struct Modele;
    struct Sortie;

    bool perime(const void* proprietaire) const;
    void pousser_paquet(const AVPacket* paquet);
    bool ouvrir_sortie();
    void fermer_sortie() noexcept;
    void distribuer();
    void envoyer(const std::string& genre, const Octets& octets, bool cle = true);

    const std::optional<double> marge_;

    // Lock order: proprio_ before verrou_; verrou_ is never held while muxing or calling a
    // subscriber, nor while taking proprio_.
    mutable std::mutex verrou_;  // abonnes_, prochain_id_, attente_init_, renouveler_
    std::map<std::int64_t, std::shared_ptr<const Abonne>> abonnes_;  // tokens grow: map order is subscription order
    std::int64_t prochain_id_ = 1;
    std::set<std::int64_t> attente_init_;
    bool renouveler_ = false;

    std::mutex proprio_;  // serialises demarrer, pousser, arreter; guards what follows
    const void* proprietaire_ = nullptr;
    std::unique_ptr<Modele> modele_;
    std::unique_ptr<Sortie> sortie_;
    Octets init_;
    std::string entete_en_cours_;
    FileBornee<bool> cles_{256};

    PointeurPartage<const Json> description_;
};

// A bounded hand-off between a relay subscriber (the owner's thread) and a consumer in another
// thread (the web server's loop). The callback never blocks: it queues the shared bytes and
// wakes the consumer. When the consumer falls behind (more than `max_messages` or `max_octets`
// waiting), everything waiting is dropped and the queue takes nothing more until the next
// keyframe fragment, which it hands over right after the current init segment, so the player
// resumes on a picture it can decode.
class FileAbonne : public std::enable_shared_from_this<FileAbonne> {
public:
    struct Message {
        std::string genre;
        Octets octets;
    };

    // `reveil`, when given, is called in the owner's thread, outside the queue's lock, each time
    // the queue goes from empty to not empty; it must not block (post to an event loop).
    static std::shared_ptr<FileAbonne> creer(std::size_t max_messages = 64, std::size_t max_octets = 16u << 20,
                                             std::function<void()> reveil = {});

    // The callback to give to abonner(); it holds the queue weakly.
    Abonne abonne();

    // Consumer side, any thread.
    std::optional<Message> prendre();
    // Waits up to `delai_s` for a message.
    std::optional<Message> attendre(double delai_s);
    std::deque<Message> tout_prendre();
    std::size_t taille() const;
    // Fragments (images) dropped because the consumer fell behind.
    std::int64_t pertes() const;
    // True while fragments are refused until the next keyframe.
    bool en_rattrapage() const;

    // What the subscriber callback does.
    void recevoir(const std::string& genre, const Octets& octets);

    FileAbonne(std::size_t max_messages, std::size_t max_octets, std::function<void()> reveil);

private:
    bool ajouter(std::string genre, Octets octets);  // under m_; false when it overflowed

    const std::size_t max_messages_;
    const std::size_t max_octets_;
    const std::function<void()> reveil_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Message> file_;
    std::size_t octets_ = 0;
    Octets init_;  // the current init segment, for a resumption
    bool rattrapage_ = false;
    std::int64_t pertes_ = 0;
};

}  // namespace vistrel::video
