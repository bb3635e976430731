#pragma once
// The clap test of the synchronisation panel: a few seconds of one camera's outgoing pictures
// and of the raw live sound, both dated on the image clock, served as a description, pictures
// and a WAV file so that the operator can slide the sound under the clap.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/audio/source.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

class TestClap : public Auditeur, public std::enable_shared_from_this<TestClap> {
public:
    static constexpr int FPS = 25;
    static constexpr double DUREE_MIN_S = 5.0;
    static constexpr double DUREE_MAX_S = 30.0;
    static constexpr double PAS_ENVELOPPE_S = 0.005;
    // Sound was lost when every later block's first sample lands later than before by more
    // than this; a block late alone, the following ones on time again, is only jitter.
    static constexpr double TROU_MAX_S = 0.005;
    // The later sound over which such a shift must hold (and within which a shift spread over a
    // few late blocks counts as one).
    static constexpr double CONFIRMATION_S = 0.1;
    // The delayed picture of the recorded camera, as JPEG bytes, or none.
    using LireImage = std::function<std::shared_ptr<const std::vector<unsigned char>>()>;

    // Dates on `horloge`'s image clock.
    explicit TestClap(const Horloge& horloge = horloge_systeme());
    ~TestClap() override;
    TestClap(const TestClap&) = delete;
    TestClap& operator=(const TestClap&) = delete;

    // "etat" ("vide", "enregistrement", "pret" or "erreur"), "essai", "erreur", "camera_id",
    // "duree_s", "fps"; "progression" while recording; "images" and "son" while recording or ready.
    virtual Json decrire() const;
    // JPEG bytes of recorded picture i while recording or ready; none otherwise.
    virtual std::optional<std::string> image(std::int64_t i) const;
    // The recorded sound as a mono 16-bit WAV file once ready; none otherwise.
    virtual std::optional<std::string> wav() const;
    // Starts a recording of `duree_s` (kept within DUREE_MIN_S..DUREE_MAX_S, NaN giving the
    // longest) on the thread "test-clap" and points the source's `clap` at this test; false, and
    // nothing changed, while one runs. The test must be owned by a shared_ptr.
    virtual bool demarrer(std::int64_t camera_id, double duree_s, LireImage lire_image, std::shared_ptr<SourceAudio> source,
                          int taux);
    // A refused start, under the test's lock and only while it does not record: one more
    // attempt, "erreur" with the reason.
    virtual void refuser(const std::string& raison);
    // The length the last start kept.
    virtual double duree_s() const;

    // The source's listening point: dates the block, then copies it into the storage reserved at
    // the start. Allocates nothing; a block that does not fit is lost.
    void alimenter(const VueBloc& bloc) override;

    // One received block: its arrival on the image clock, and its frames of `canaux` samples.
    struct Bloc {
        double arrivee = 0.0;
        std::vector<std::int16_t> echantillons;
        int canaux = 1;
    };
    struct Son {
        double debut = 0.0;                // estimated instant of the first sample
        std::vector<std::int16_t> mono;
        double perdu_s = 0.0;              // sound lost before some block, carried by the later ones
    };
    // The blocks as one mono sound: each frame the mean of its channels, truncated toward zero;
    // the first sample at the earliest of (arrival - samples received so far / taux).
    static Son _son_depuis(const std::vector<Bloc>& blocs, int taux);
    // (step in seconds, the peak of each whole step normalised by the loudest, 3 decimals).
    static std::pair<double, std::vector<double>> _enveloppe(const std::vector<std::int16_t>& son, int taux);

private:
    struct Stockage;
    struct Image {
        double instant = 0.0;
        std::shared_ptr<const std::vector<unsigned char>> jpeg;
    };

    void enregistrer(const LireImage& lire_image, const std::shared_ptr<SourceAudio>& source);
    void assembler();
    std::vector<Bloc> instantane_blocs() const;
    Json son_json(const Son& son, double t0) const;

    const Horloge& horloge_;
    // Guards every field below but the block storage.
    mutable std::mutex _verrou;
    std::string etat_ = "vide";
    std::atomic<bool> enregistre_{false};  // read by the sound callback without waiting on _verrou
    std::int64_t essai_ = 0;
    std::string erreur_;
    std::optional<std::int64_t> camera_id_;
    double duree_s_ = 0.0;
    double debut_ = 0.0;
    int taux_ = TAUX;
    std::vector<Image> images_;
    std::shared_ptr<const Son> son_;

    // The sound callback's own short lock: its append, a snapshot or the final swap.
    mutable std::mutex verrou_blocs_;
    std::shared_ptr<Stockage> stockage_;
};

}  // namespace vistrel::audio
