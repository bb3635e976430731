#pragma once
// The machine's inputs for the live-audio panel, and the probe that listens to every main
// input at once while the panel is open, so that the operator sees which line is the
// microphone. Nothing here fails towards its caller: a missing library, a refused microphone
// or an input that will not open give an empty list, an empty probe or a per-input reason.
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/audio/devices.hpp"
#include "vistrel/audio/portaudio.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/audio/tampon.hpp"

namespace vistrel::audio {

// The devices of one direction ("input", or any other value for outputs), grouped per device;
// `preferer` is made its group's index. Empty when the library cannot be loaded (silently) or
// listed (a debug line). No stream is opened. `backend`: none for the machine's sound library.
std::vector<PeripheriqueAudio> peripheriques(std::optional<std::int64_t> preferer = std::nullopt,
                                             std::string_view direction = "input",
                                             std::shared_ptr<AudioBackend> backend = nullptr);

// The same, or none while the library is held (SON_TENU) or does not answer (BIBLIOTHEQUE_MUETTE):
// the caller keeps the list it read last.
std::optional<std::vector<PeripheriqueAudio>> peripheriques_si_libre(std::optional<std::int64_t> preferer = std::nullopt,
                                                                     std::string_view direction = "input",
                                                                     std::shared_ptr<AudioBackend> backend = nullptr);

// The library's default input (negative when it has none), or none without the library (or
// while it does not answer).
std::optional<std::int64_t> entree_par_defaut(std::shared_ptr<AudioBackend> backend = nullptr);

// One reading of the machine's tables, and what came of it.
struct LectureTables {
    // `illisible`: that one reading failed (ErreurTables), said in `raison`; the next may not.
    enum class Issue { lue, sans_bibliotheque, tenue, muette, illisible, abandonnee };
    Issue issue = Issue::lue;
    TablesAudio tables;  // read (empty, a debug line said, when the device list failed)
    std::string raison;  // why it was not read: the operator's words
};
// `garder`: an opening under `abandon` follows (AudioBackend::tables).
LectureTables lire_tables(AudioBackend& backend, const std::shared_ptr<Abandon>& abandon, bool garder = false);
// The devices of one direction of `tables`, grouped per device.
std::vector<PeripheriqueAudio> regrouper_tables(const TablesAudio& tables, std::optional<std::int64_t> preferer,
                                                std::string_view direction);
// The default input of `tables`, as entree_par_defaut reads it.
std::optional<std::int64_t> entree_par_defaut(const TablesAudio& tables);

// The reason of an input whose opening did not answer within the probe's bound.
inline constexpr std::string_view NE_REPOND_PAS = "ne répond pas";

// One mono stream on every main input at its own rate; levels in dBFS since the last read.
// Each input is known by its name; its level and reason are given at the index it stands at.
// demarrer, reprendre and arreter run on the sound queue's thread, niveaux, actives, erreurs and
// suivre on the web server's thread: the stream callbacks take only the sums' lock, for one map
// update.
class SondeEntrees {
public:
    using Autorisation = std::function<std::optional<std::string>(std::string_view media)>;
    // What one input's opening may take once its own work has begun (a wait for another helper's
    // initialisation is not its driver's): a driver that never answers is left behind after it.
    static constexpr double BORNE_OUVERTURE_S = 5.0;

    // `backend`: none for the machine's sound library; `horloge`: seconds of the real time between
    // reads (none: the monotonic clock); `autorisation`: the microphone permission reader
    // (none: the platform's); `borne_s`: the wait for each input's opening.
    explicit SondeEntrees(std::shared_ptr<AudioBackend> backend = nullptr, std::function<double()> horloge = {},
                          Autorisation autorisation = {}, double borne_s = BORNE_OUVERTURE_S);
    virtual ~SondeEntrees();
    SondeEntrees(const SondeEntrees&) = delete;
    SondeEntrees& operator=(const SondeEntrees&) = delete;

    // Opens the inputs not open yet, leaving out the input the live source holds and its group:
    // the one at `sauf`, or, when the source knows it by its name `nom`, the input of that name
    // as this start's tables place it (the saved index may predate a renumbering; no input of
    // that name, none is left out). Nothing at all when that is a secondary or system-alias
    // entry. Each opening runs on a thread of its own, all of them at once, each shown once it
    // answers, and is waited for at most `borne_s` from the start of its own work: an input that
    // does not answer gets NE_REPOND_PAS as its reason and is tried again only by the first start
    // after arreter, once what its opening left behind (its thread, its helper) is gone: never two
    // of its openings at once. While the library is held no input is tried: the probe says so
    // once in the engine log.
    virtual void demarrer(std::optional<std::int64_t> sauf = std::nullopt, const std::string& nom = {});
    // The same, leaving out the machine's default input as the tables of this start read it
    // (the live source takes the default input).
    virtual void demarrer_sauf_defaut();
    // Gives up what a start is doing (its reading of the tables, the opening it waits for) at
    // once, from any thread: the probe is being closed. Never waits.
    void abandonner();
    // Whether its last start found the library not answering (BIBLIOTHEQUE_MUETTE).
    bool muette() const;
    // A start again, leaving out what the last one left out, while the probe is open and its last
    // start found the library not answering: the inputs open once it answers (sound queue).
    void reprendre();
    // The inputs as a reading of the machine's tables begun at `lue_s` (monotonic seconds) lists
    // them: each input's level and reason go with its name to the index it now stands at, and
    // an input no longer listed has neither until a reading lists it again. A reading begun
    // before the last one the probe knows changes nothing.
    void suivre(const TablesAudio& tables, double lue_s);
    // Index -> level (one decimal, -100.0 for silence) of every open input; resets the sums.
    virtual std::map<std::int64_t, double> niveaux();
    std::vector<std::int64_t> actives() const;
    virtual std::map<std::int64_t, std::string> erreurs() const;
    // Whether the library is held (SON_TENU); never waits.
    bool tenue() const;
    // Stops and closes every stream. The inputs that did not answer keep their reason until the
    // probe opened again tries them.
    virtual void arreter();

    // The sums the callbacks feed, held by each stream's callback too: a stream left behind
    // by an opening that never answered may still call back after the probe is gone.
    struct Cumuls;

private:
    // One input's opening, between the probe that waits for it and the thread that runs it.
    struct Ouverture;
    // An input is known by its name (its key), the index it stands at following the readings.
    struct Ouvert {
        std::string cle;
        std::unique_ptr<FluxAudio> flux;
    };
    struct Place {
        std::int64_t index;
        bool listee = true;  // by the last reading
    };
    using Exclue = std::function<std::optional<std::int64_t>(const TablesAudio&)>;

    bool ouvert(const std::string& cle) const;
    // A start leaving out the input `exclue` gives from this start's tables.
    void demarrer_selon(const Exclue& exclue);
    // Under etat_: the known inputs placed as `tables` list them; the index `cle` stands at.
    void placer(const TablesAudio& tables, double lue_s);
    std::optional<std::int64_t> place(const std::string& cle) const;
    // Waits, at most borne_s and until `jeton` is given up, for an opening left behind to be
    // gone (its thread and its helper); true once it is.
    bool attendre_fin(Ouverture& reste, Abandon& jeton) const;

    std::shared_ptr<AudioBackend> backend_;
    Autorisation autorisation_;
    const double borne_s_;
    // Lock order: etat_ before the sums' lock. etat_ is never taken in a callback, and never
    // held while a device opens or closes.
    mutable std::mutex etat_;   // streams, integrators, rates, reasons, places, muettes_ and tours_
    std::vector<Ouvert> streams_;  // in order of opening
    std::map<std::string, NiveauIntegre> niveaux_;
    std::map<std::string, int> taux_;
    std::map<std::string, std::string> erreurs_;
    // Inputs whose opening did not answer, and the opening of the probe (seance_) that said it:
    // not tried again before the next one.
    std::map<std::string, unsigned> muettes_;
    unsigned seance_ = 0;  // the probe's openings (a start after arreter), counted
    // The last opening of an input that the probe stopped waiting for, while it may still run.
    std::map<std::string, std::shared_ptr<Ouverture>> restes_;
    std::map<std::string, Place> places_;
    double places_s_ = -1e300;  // when the reading they come from began
    Exclue exclue_;             // what the last start left out
    bool ouverte_ = false;      // started, not stopped since
    bool tenue_dite_ = false;         // the held library said in the engine log
    std::shared_ptr<Abandon> abandon_ = std::make_shared<Abandon>();  // this start's; under etat_
    std::atomic<bool> muette_{false};
    std::atomic<bool> muette_dite_{false};  // the silent library said in the engine log
    ChronoTours tours_;
    std::shared_ptr<Cumuls> cumuls_;
};

}  // namespace vistrel::audio
