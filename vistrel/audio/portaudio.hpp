#pragma once
// The machine's sound devices behind one interface: the device and host-API tables, the
// defaults, and 16-bit input and output streams that call back from the driver's real-time
// thread. One implementation over PortAudio (ALSA's enumeration chatter goes to the engine log,
// not to standard error) and a fake that drives the callbacks from a thread of its own with
// scripted blocks, status flags and failures.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/audio/tampon.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::audio {

// How long one call of the sound library may be waited for before its caller gives up
// (ErreurPortAudio) rather than wait for a call that may never return.
inline constexpr double BORNE_APPEL_PA_S = 5.0;
// What every later call says once a driver call has held the library past that bound: the
// library stays held until the engine restarts.
inline constexpr std::string_view SON_TENU =
    "son bloqué par une entrée qui ne répond pas : les autres entrées et le choix de la source attendent le "
    "redémarrage du moteur";

// What a reading of the device tables says when the library's initialisation did not answer
// within its bound (a driver that never returns from its opening, a database of the library left
// locked): nothing of the inputs can be told, and the next reading asks again.
inline constexpr std::string_view BIBLIOTHEQUE_MUETTE =
    "la bibliothèque son ne répond pas : un pilote ou un serveur son de la machine reste bloqué à son ouverture";

// A failure of the sound library or of a device (PortAudio's own text in the message).
class ErreurPortAudio : public ErreurExecution {
public:
    using ErreurExecution::ErreurExecution;
    const char* nom_type() const noexcept override { return "PortAudioError"; }
};

// The library's initialisation did not answer within its bound (BIBLIOTHEQUE_MUETTE).
class ErreurBibliothequeMuette : public ErreurPortAudio {
public:
    ErreurBibliothequeMuette() : ErreurPortAudio(std::string(BIBLIOTHEQUE_MUETTE)) {}
};

// The process that runs a stream ended during its opening or its start: a failure of that
// process, which says nothing of the parameters asked (the same channels may open on another).
class ErreurPiloteArrete : public ErreurPortAudio {
public:
    using ErreurPortAudio::ErreurPortAudio;
};

struct InfoPeripherique {
    int index = -1;
    std::string nom;
    int hote = -1;  // index of its host API
    int max_entrees = 0;
    int max_sorties = 0;
    double taux_defaut = 0.0;
    double latence_entree_basse = 0.0;
    double latence_entree_haute = 0.0;
    double latence_sortie_basse = 0.0;
    double latence_sortie_haute = 0.0;
    bool operator==(const InfoPeripherique&) const = default;
};

struct InfoHote {
    int index = -1;
    std::string nom;  // "ALSA", "JACK Audio Connection Kit", ...
    int entree_defaut = -1;  // device index, -1 when none
    int sortie_defaut = -1;
    std::vector<int> peripheriques;  // its devices' indices
    bool operator==(const InfoHote&) const = default;
};

// The device tables as one reading of the library gives them.
struct TablesAudio {
    std::vector<InfoPeripherique> peripheriques;
    std::vector<InfoHote> hotes;
    std::optional<int> entree_defaut;  // none: the library has none
    std::optional<int> sortie_defaut;
    bool operator==(const TablesAudio&) const = default;
    // The device at `index`, or none.
    const InfoPeripherique* trouver(int index) const;
    // The input known as `nom`: at `index` while it has that name there, else wherever an input
    // of that name now stands (the tables were renumbered), else none. Without a name, the
    // device at `index`.
    const InfoPeripherique* trouver_entree(int index, std::string_view nom) const;
    // The same for the output known as `nom`.
    const InfoPeripherique* trouver_sortie(int index, std::string_view nom) const;
};

// Status flags a callback receives (PortAudio's values).
inline constexpr unsigned long SOUS_ALIMENTATION_ENTREE = 0x1;
inline constexpr unsigned long DEBORDEMENT_ENTREE = 0x2;
inline constexpr unsigned long SOUS_ALIMENTATION_SORTIE = 0x4;
inline constexpr unsigned long DEBORDEMENT_SORTIE = 0x8;

struct ParametresFlux {
    std::optional<int> peripherique;  // none: the default device of that direction
    std::string nom;                  // what the device is known as, for a refusal when it is absent
    int canaux = CANAUX;
    double taux = TAUX;
    unsigned long trames_par_bloc = 0;  // 0: the driver chooses, block to block
    std::optional<double> latence_s;    // suggested latency; none: the device's high latency
    bool operator==(const ParametresFlux&) const = default;
};

// Called on the driver's thread with `trames` frames of interleaved samples. Must not block,
// allocate much or throw.
using RappelEntree = std::function<void(const std::int16_t* donnees, std::int64_t trames, unsigned long drapeaux)>;
// Fills `trames` frames (the buffer holds zeros when called). With SORTIE_PERIMEE in `drapeaux`
// the device played silence for that block long ago (the engine was held): nothing of what fills
// it is played, and a source that stands behind the device's reads takes nothing for it.
inline constexpr unsigned long SORTIE_PERIMEE = 0x10000;
using RappelSortie = std::function<void(std::int16_t* donnees, std::int64_t trames, unsigned long drapeaux)>;

// Why a started input stream ended by itself when it sent nothing for far longer than any block
// takes: its driver hangs.
inline constexpr std::string_view ENTREE_MUETTE = "l'entrée ne répond plus";

// An open stream. Closed by fermer() or by its destructor; neither returns while a callback runs.
class FluxAudio {
public:
    virtual ~FluxAudio() = default;
    virtual void demarrer() = 0;  // ErreurPortAudio
    virtual void arreter() = 0;   // ErreurPortAudio; stops after the callback in progress
    virtual void fermer() = 0;    // ErreurPortAudio; stops first when needed
    virtual bool actif() const = 0;
    virtual double taux_reel() const = 0;  // the rate the device actually runs at
    // Once a started stream has ended by itself (its process gone, or ENTREE_MUETTE), why, in
    // the operator's words; none while it runs, before its start and once its owner closed it.
    // Answered without waiting.
    virtual std::optional<std::string> panne() const { return std::nullopt; }
    // Calls `rappel` once, from the stream's own thread, when a started stream ends by itself
    // (once panne() answers), so that its end is acted on whether or not anyone reads it; at
    // once, on the caller's thread, when it has already ended. A stream that cannot tell its end
    // never calls it. `rappel` never waits long.
    virtual void a_sa_fin(std::function<void()> rappel) { (void)rappel; }
    // An output's frames dropped since its start because they came beyond the lead it keeps
    // ahead of the device (an engine that was held answers late, then all at once). Answered
    // without waiting; 0 where the stream drops none.
    virtual std::int64_t trames_jetees() const { return 0; }
};

// An opening that its owner may give up from another thread: once given up, nothing waits on
// it any more and no process starts for it.
class Abandon {
public:
    Abandon() = default;
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;

    bool abandonne() const;
    // Gives up once: the callbacks run on the caller's thread, outside the token's lock.
    void abandonner();
    // Runs `f` under the token's lock unless given up (the start of a process): once
    // abandonner() has returned, nothing of the kind runs. True when it ran.
    bool si_maintenu(const std::function<void()>& f);
    // `rappel` at the abandon, at once when already given up; never waits long. The id
    // withdraws it.
    std::uint64_t a_l_abandon(std::function<void()> rappel);
    void retirer(std::uint64_t id);

private:
    mutable std::mutex m_;
    bool abandonne_ = false;
    std::uint64_t prochain_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> rappels_;
};

// What an opening given up says.
inline constexpr std::string_view OUVERTURE_ABANDONNEE = "ouverture abandonnée";

// An opening or a reading given up (its token, or the engine's stop): no failure of the device,
// nothing to say of it.
class ErreurAbandon : public ErreurPortAudio {
public:
    ErreurAbandon() : ErreurPortAudio(std::string(OUVERTURE_ABANDONNEE)) {}
};

// What an input's opening tells its caller of the process that runs it, from the opening's thread.
struct SuiviOuverture {
    // That process has started; `temoin` lives as long as it does.
    std::function<void(std::weak_ptr<const void> temoin)> lancee;
    // The opening's own work begins: whatever came before was a wait for another process.
    std::function<void()> engagee;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Makes the library usable (once); ErreurPortAudio with its text when it cannot be.
    virtual void initialiser() = 0;
    virtual std::vector<InfoPeripherique> peripheriques() = 0;
    virtual std::vector<InfoHote> hotes() = 0;
    // ErreurPortAudio when there is no such device.
    virtual InfoPeripherique peripherique(int index) = 0;
    virtual std::optional<int> entree_defaut() = 0;
    virtual std::optional<int> sortie_defaut() = 0;
    // ErreurPortAudio when the device refuses ("Invalid number of channels", ...).
    virtual std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) = 0;
    virtual std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) = 0;
    // An input opening given up as soon as `abandon` is (ErreurPortAudio OUVERTURE_ABANDONNEE),
    // its start as well: no wait of it outlasts the abandon. Without a way of its own to cut
    // its waits short, the plain opening, refused once given up.
    virtual std::unique_ptr<FluxAudio> ouvrir_entree_abandonnable(const ParametresFlux& p, RappelEntree rappel,
                                                                   std::shared_ptr<Abandon> abandon) {
        if (abandon && abandon->abandonne()) throw ErreurAbandon();
        return ouvrir_entree(p, std::move(rappel));
    }
    // The same, telling `suivi` how it goes. Without processes of its own, its work begins at once.
    virtual std::unique_ptr<FluxAudio> ouvrir_entree_suivie(const ParametresFlux& p, RappelEntree rappel,
                                                            std::shared_ptr<Abandon> abandon, const SuiviOuverture& suivi) {
        if (suivi.engagee) suivi.engagee();
        return ouvrir_entree_abandonnable(p, std::move(rappel), std::move(abandon));
    }
    // The same for an output, known by its name as an input is (`p.nom`, where it was picked).
    virtual std::unique_ptr<FluxAudio> ouvrir_sortie_abandonnable(const ParametresFlux& p, RappelSortie rappel,
                                                                   std::shared_ptr<Abandon> abandon) {
        if (abandon && abandon->abandonne()) throw ErreurAbandon();
        return ouvrir_sortie(p, std::move(rappel));
    }
    // Whether a driver call that never returned holds the library (every call then fails with
    // SON_TENU); answered without waiting.
    virtual bool tenue() const { return false; }
    // The machine's tables as they are now, for the inputs and the listings. Where the library
    // reads them in a process of its own (the helper's), they are read afresh at each call, within
    // a bound (ErreurBibliothequeMuette past it), and given up as soon as `abandon` is; with
    // `garder`, the process that read them is kept a moment for the next input opening under that
    // very token. By default, the library's own tables.
    // An unreadable default or host-API list reads as none; a device list that fails throws
    // ErreurListe, a held library SON_TENU.
    virtual TablesAudio tables(std::shared_ptr<Abandon> abandon = nullptr, bool garder = false);
    // The same with `garder`, for the opening of the live input: where the library lets one
    // process at a time into its initialisation, it goes before the other readings and openings
    // waiting then. By default, tables(abandon, true).
    virtual TablesAudio tables_du_direct(std::shared_ptr<Abandon> abandon) { return tables(std::move(abandon), true); }
};

// The device list itself could not be read (the library loaded).
class ErreurListe : public ErreurPortAudio {
public:
    using ErreurPortAudio::ErreurPortAudio;
};

// One reading of the tables failed for a reason of that reading alone (the helper that read them
// could not start, its library did not initialise, its answer did not read): the next one may
// succeed, so it is said and tried again, never taken for a library that is absent.
class ErreurTables : public ErreurPortAudio {
public:
    using ErreurPortAudio::ErreurPortAudio;
};

// The machine's sound library, every call of it in a process of the sound helper (aide.hpp): the
// device tables, each input stream and the headphones' output. Tests only:
// VISTREL_ESSAI_TENIR_ENTREE naming an input device makes a start on it never return, as a
// driver that never answers does (where the driver refuses that device at once, its opening).
std::shared_ptr<AudioBackend> backend_portaudio();

// A sound library without hardware, for the tests. Each started input stream hands the
// scripted blocks to its callback from a thread of its own ("audio-factice"), one every
// `periode_s`, then waits for its stop; each output stream asks for blocks of its set size.
class BackendFactice final : public AudioBackend {
public:
    struct Bloc {
        std::vector<std::int16_t> echantillons;  // frames of the stream's channel count
        unsigned long drapeaux = 0;
    };
    struct Ouverture {
        bool entree = true;
        ParametresFlux parametres;
    };

    BackendFactice();
    ~BackendFactice() override;

    void fixer_peripheriques(std::vector<InfoPeripherique> peripheriques, std::vector<InfoHote> hotes,
                             std::optional<int> entree_defaut, std::optional<int> sortie_defaut);
    void fixer_echec_initialisation(std::optional<std::string> texte);
    // Decides for each opening: a text makes it fail with that text.
    void fixer_refus(std::function<std::optional<std::string>(const Ouverture&)> refus);
    void fixer_echec_demarrage(std::optional<std::string> texte);
    // The starts of streams on these devices wait, as a driver that does not answer, until a
    // later call leaves their device out.
    void fixer_demarrage_bloque(std::set<int> peripheriques);
    int demarrages_bloques() const;  // starts waiting now
    void fixer_echec_arret(std::optional<std::string> texte);
    // The library held for good, as by a driver call that never returned: every call fails with
    // SON_TENU, and a stream that cannot be stopped then goes on calling back, even once dropped.
    void fixer_tenue(bool oui);
    void fixer_blocs(std::vector<Bloc> blocs, double periode_s = 0.0);
    // Step by step: each block waits for avancer() before it is handed over.
    void fixer_pas_a_pas(bool oui);
    void avancer(std::int64_t blocs = 1);
    void fixer_sortie(std::int64_t trames_par_bloc, double periode_s);
    void fixer_taux_reel(std::optional<double> taux);

    std::vector<Ouverture> ouvertures() const;
    int initialisations() const;
    int flux_ouverts() const;  // opened and not closed yet
    std::int64_t blocs_livres() const;
    // Waits until `n` blocks in all were handed to input callbacks; false after `delai_s`.
    bool attendre_blocs(std::int64_t n, double delai_s) const;
    // Every frame the output callbacks wrote, in order.
    std::vector<std::int16_t> sortie_ecrite() const;

    void initialiser() override;
    std::vector<InfoPeripherique> peripheriques() override;
    std::vector<InfoHote> hotes() override;
    InfoPeripherique peripherique(int index) override;
    std::optional<int> entree_defaut() override;
    std::optional<int> sortie_defaut() override;
    std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) override;
    std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) override;
    bool tenue() const override;

    struct Etat;

private:
    std::unique_ptr<FluxAudio> ouvrir(const ParametresFlux& p, RappelEntree entree, RappelSortie sortie);
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::audio
