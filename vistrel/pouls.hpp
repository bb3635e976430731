#pragma once
// The heartbeat: one thread "pouls" that writes a status line every 5 s, reports a control-room
// loop without a pass, a loading step that drags on and a late web server with the stack of the
// thread at fault, and, after a freeze of the whole engine, the stacks a watchdog wrote into
// logs/gel.log while nothing else could run.
//
// It reads the application through a view of callables over values other threads replace whole
// (atomics); an empty callable is an attribute that does not exist yet and reads as its default.
// Nothing here takes a lock of the engine.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel::pouls {

inline constexpr double PERIODE_S = 5.0;
inline constexpr double PERIODE_DEMARRAGE_S = 5.0;
inline constexpr double DEMARRAGE_S = 120.0;
inline constexpr double BLOCAGE_S = 2.0;
inline constexpr double PALIERS_CHARGEMENT[] = {15.0, 45.0, 120.0, 300.0};
inline constexpr double RETARD_SERVEUR_S = 1.0;
inline constexpr double GEL_S = 3.0;
// gel.log is set aside as gel.log.1 when it has grown past this at start.
inline constexpr std::uintmax_t GEL_OCTETS_MAX = 2'000'000;

// One camera as the heartbeat line shows it.
struct CameraPouls {
    bool programme = false;
    std::string nom;
    double fps = 0.0;
    bool infer_frais = false;
    double infer_fps = 0.0;
    std::optional<std::string> decodage;
};

struct VuePouls {
    std::function<bool()> running;                             // false
    std::function<std::optional<double>()> battement;          // none before the loop
    std::function<std::optional<pid_t>()> fil_boucle;          // none before the loop
    std::function<std::int64_t()> passes;                      // 0
    // The worst pass in ms; `relever` takes it and sets it back to 0 in one exchange.
    std::function<double(bool relever)> pire_passe_ms;         // 0.0
    std::function<std::string()> loading_message;              // empty
    std::function<bool()> models_ready;                        // false
    // The hub's readings; empty: no hub.
    std::function<double()> retard_serveur;
    std::function<double()> retard_serveur_pire;
    std::function<std::optional<std::int64_t>()> pages;        // none until a page connected
    // The machine snapshot {cpu_machine, cpu_moteur, memoire_mo, memoire_machine}.
    std::function<Json()> systeme;
    std::function<std::vector<CameraPouls>()> cameras;         // none
    // The programme preview: none when nobody watches it, else its codec (empty: JPEG).
    std::function<std::optional<std::string>()> programme;
    // A line for the operator's page log (level, text); empty: no page.
    std::function<void(const std::string& level, const std::string& texte)> journal_page;
};

// The freeze watchdog: a one-shot timer on a thread of its own that, when the heartbeat does not
// re-arm it in time, writes the stacks of every thread into a file with write(2). It takes no
// lock of the engine; once stopped it is never armed again.
class Sentinelle {
public:
    Sentinelle();
    ~Sentinelle();
    Sentinelle(const Sentinelle&) = delete;
    Sentinelle& operator=(const Sentinelle&) = delete;
    // Replaces any pending arming; false when stopped or the thread cannot start.
    bool armer(double delai_s, int fd);
    void desarmer();
    // Disarms for good and lets the thread end.
    void arreter();

private:
    struct Etat;
    std::shared_ptr<Etat> e_;
};

class Pouls : public std::enable_shared_from_this<Pouls> {
public:
    // `dossier`: the logs folder (empty: journal::dossier()).
    explicit Pouls(VuePouls vue, const Horloge& horloge = horloge_systeme(), std::filesystem::path dossier = {});
    ~Pouls();
    Pouls(const Pouls&) = delete;
    Pouls& operator=(const Pouls&) = delete;

    // Starts the daemon thread "pouls", which holds the record; returns at once.
    void demarrer();
    // Sets the stop, then disarms the watchdog for good; returns at once.
    void arreter();
    void _boucle();

    // The heartbeat line without its heart; `releve` starts a new counting period.
    std::string ligne(bool releve = true);
    // "♥ " + the line, then the stacks of the loop and of the loading; any thread.
    std::string etat();

    void _verifier_boucle(double maintenant);
    void _verifier_chargement(double maintenant);
    void _verifier_serveur(double maintenant);

    void _ouvrir_gel();
    void _armer_gel();
    void _recopier_gel(double duree);

    const VuePouls vue;

    // ---- record (heartbeat thread, but for _arret and what etat() reads)
    Evenement _arret;
    const double _debut;
    Fil _fil;
    std::optional<double> _bloquee_depuis;
    std::vector<double> _paliers_bloc;
    // Read by etat() from a web worker: replaced whole.
    using Etape = std::pair<std::string, double>;
    PointeurPartage<const Etape> _etape;
    std::vector<double> _paliers_etape;
    double _serveur_signale = 0.0;
    std::atomic<std::int64_t> _passes{0};
    PointeurPartage<const double> _t_passes;
    double _dernier_pouls = 0.0;
    int _gel = -1;  // gel.log, open until the process ends; -1: freeze capture off
    std::int64_t _gel_lu = 0;

private:
    const Horloge& horloge_;
    std::filesystem::path dossier_;
    std::shared_ptr<Sentinelle> sentinelle_;
    std::atomic<bool> arrete_{false};
};

// A freeze dump's thread headers "Thread 0x<16 hex>" with the names of `fils` ({tid, name}).
std::string renommer_fils(std::string texte, const std::vector<std::pair<pid_t, std::string>>& fils);

}  // namespace vistrel::pouls
