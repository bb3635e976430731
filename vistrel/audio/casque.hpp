#pragma once
// Headphone monitoring: the operator hears the live sound on any output of the machine from a
// private copy of the input, never from the broadcast buffer, so that listening can start,
// stop, stall or fail without taking a sample from the broadcast.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vistrel/audio/devices.hpp"
#include "vistrel/audio/portaudio.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/audio/tampon.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel::audio {

// The normalised headphone settings, stored under "casque" with the streaming settings.
struct ReglagesCasque {
    bool active = false;
    std::int64_t volume = 50;                  // percent, 0 to 100
    std::optional<std::int64_t> peripherique;  // output device index, none: the default output
    // What that output is known as ("nom_peripherique"): the helpers number the outputs afresh at
    // each reading, so the pick is found by its name. Empty while none is known.
    std::string nom;
    bool operator==(const ReglagesCasque&) const = default;
    Json to_json() const;  // {"active", "volume", "peripherique"}, none as null, then "nom_peripherique" when known
};

// Reads whatever is stored (a map, or anything else counted as an empty map); never fails.
ReglagesCasque reglages_casque(const Json& valeur = nullptr);

// The listening copy's reads on time it remembers, and the most it judges at once.
inline constexpr std::size_t DISTANCES_ECOUTE = 512;
inline constexpr std::size_t FENETRE_ECOUTE = 256;

// The listening copy: fed with the live input's own blocks through the source's "ecoute"
// point, read by the headphone output with the source's gain and the headphone volume.
// Threads: the input's (alimenter), the output callback (lire, fixer_erreur) and
// "retour-casque" (regler); the private buffer's lock is the only meeting point.
class EcouteAudio final : public Auditeur {
public:
    // `volume` at most 100 (as reglages_casque gives it), so scaled samples fit 16 bits.
    explicit EcouteAudio(std::shared_ptr<SourceAudio> source, std::int64_t volume = 50, double retard_ms = 120);

    // One input block as the source received it; never fails, never waits beyond the buffer.
    void alimenter(const VueBloc& bloc) override;
    // Exactly max(0, n) frames of CANAUX channels: silence for what the buffer lacks. `statut`:
    // the output's flags for that read. Set, the output played silence because the engine was
    // late: the read takes its frames as any other, and once the reads are on time again the copy
    // stands no further behind the sound than it did before (the surplus dropped, oldest first);
    // with SORTIE_PERIMEE (the engine was held) it and the late reads that follow take nothing, and
    // once the reads are on time the copy stands behind the sound as far as it did before, whatever
    // came meanwhile in which order.
    std::vector<std::int16_t> lire(std::int64_t n, unsigned long statut = 0);
    // New volume always; a new delay only when it differs, so equal settings never touch the buffer.
    void regler(std::int64_t volume, double retard_ms);

    std::int64_t volume() const { return volume_.load(); }
    double retard_ms() const { return retard_ms_.load(); }
    Tampon& tampon() { return tampon_; }
    // The last failure of the listening path; replaced whole, never cleared here.
    std::string erreur() const;
    void fixer_erreur(std::string texte);

    // Gain (float32, as the samples), clip to 16 bits, then volume / 100 rounded half to even.
    static void _appliquer(std::span<std::int16_t> echantillons, double gain, std::int64_t volume);

private:
    // Before a read: false when it takes nothing from the buffer (a stall's late asks).
    bool rattraper(std::int64_t n, unsigned long statut);
    // The distance the copy keeps ahead of its reads of `n` frames: the median of its recent reads
    // on time, within what the buffer's regulation holds around the setting; none with too few.
    std::optional<std::int64_t> distance_tenue(std::int64_t n) const;
    void noter_distance(std::int64_t devant);

    std::weak_ptr<SourceAudio> source_;  // not owned: its gain is read at every lire
    std::atomic<std::int64_t> volume_;
    std::atomic<double> retard_ms_;
    Tampon tampon_;
    std::atomic<std::int64_t> bloc_entree_{0};  // the largest input block so far
    std::atomic<bool> retard_change_{false};
    // The reader's own (lire). How far ahead of each read the copy stood, at its reads on time (a
    // ring of the newest); since the output was last late, the distance aimed at, the frames read
    // on time, and the distances of the reads of the window being judged.
    std::array<std::int64_t, DISTANCES_ECOUTE> distances_{};
    std::size_t distances_n_ = 0;
    std::size_t distances_i_ = 0;
    std::optional<std::int64_t> visee_;
    bool amorcer_ = false;  // a lack of the copy is primed: the aim was set by a stall, not a late read
    std::int64_t a_l_heure_ = 0;
    std::int64_t muette_ = 0;  // frames of late reads after a stall's last one that take nothing
    std::array<std::int64_t, FENETRE_ECOUTE> fenetre_{};
    std::size_t fenetre_n_ = 0;
    std::int64_t fenetre_trames_ = 0;
    PointeurPartage<const std::string> erreur_;
};

// Plays the live source on headphones. Callers post the state they want (configurer) and
// read a status (decrire); only the thread "retour-casque" touches the hardware, and it owns
// its state, so the object may go before the thread has closed the output. The outputs offered
// are those of the backend's tables() (the helpers'), read once each time the return is off and
// at each turn-on; the output plays in a helper of its own, opened by its name in its fresh tables.
class RetourCasque {
public:
    // `backend`: none for the machine's sound library, through its helpers.
    explicit RetourCasque(std::shared_ptr<AudioBackend> backend = nullptr);
    virtual ~RetourCasque();  // arreter() without waiting
    RetourCasque(const RetourCasque&) = delete;
    RetourCasque& operator=(const RetourCasque&) = delete;

    // Replaces the request not yet applied (a whole triple) and wakes the thread; never waits. A
    // return turned on gives up a reading of the outputs under way for the return off, and one
    // turned off the reading and the opening under way for the return on.
    virtual void configurer(std::shared_ptr<SourceAudio> source, const ReglagesCasque& cfg, double retard_ms);
    // {"actif", "erreur", "sorties", "sous_alimentations"}; changes nothing.
    virtual Json decrire() const;
    // Where the picked output, known by its name, stands in the outputs now offered: its index
    // there when it moved, and its name once it is known (a pick made by its index alone), so that
    // the saved choice follows. Called from the return's thread; never waits long.
    using Suivi = std::function<void(std::int64_t avant, std::int64_t index, const std::string& nom)>;
    void suivre_par(Suivi suivi);
    // The stop order; the thread closes the output on its way out. Returns at once.
    virtual void arreter();
    // Waits at most `delai_s` for the thread to end; true when it has (the output closed).
    virtual bool attendre(double delai_s) const;

    // The output callback of one stream, bound to its copy and channel count (1 or 2): reads n
    // frames, downmixes for one channel, counts a call whose status flags are not all clear.
    static void _rappel(EcouteAudio& copie, int canaux, std::int16_t* sortie, std::int64_t n, unsigned long statut,
                        std::atomic<std::int64_t>& sous_alimentations) noexcept;
    // The mono output: each sample the mean of left and right, the fraction dropped toward zero.
    static void _vers_mono(std::span<const std::int16_t> stereo, std::span<std::int16_t> mono);

    // Requests applied so far, by either rule (for the tests' synchronisation).
    std::int64_t _applications() const;

    struct Etat;

private:
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::audio
