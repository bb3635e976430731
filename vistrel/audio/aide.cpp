#include "vistrel/audio/aide.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel_layout/layout.hpp"

extern char** environ;

namespace vistrel::audio {

namespace {

constexpr const char* OUVERTURE = "ouverture du flux d'entrée";
constexpr const char* OUVERTURE_SORTIE = "ouverture du flux de sortie";
constexpr const char* DEMARRAGE = "démarrage du flux audio";
// A helper that does not end once asked is killed after that.
constexpr double FIN_AIDE_S = 2.0;
// A started stream sends a block every few tens of milliseconds, zeros from a silent microphone
// included: one that sends nothing for that long has a helper that hangs (or was stopped).
constexpr double MUETTE_S = 2.0;
// Its first block comes later: the sound server starts a recording first, up to about 2 s on a
// loaded machine. A healthy start is never taken for a hung one.
constexpr double PREMIER_BLOC_S = 6.0;
// How often the reader asks whether its helper has ended.
constexpr double CONTROLE_AIDE_S = 0.2;
// How long the helper that read the tables for a token waits for that token's opening.
constexpr double GARDE_S = 2.0;

// What a helper's end depends on, read by the engine's exit and by every start too: whether it
// is out of the library's initialisation, and since when it runs. Inside it, it is never ended:
// it leaves by itself once out of it.
struct VieAide {
    std::atomic<bool> initialisee{false};
    std::atomic<double> debut_s{0.0};
    // Inside its initialisation past the bound of an answer: the library does not answer.
    bool muette(double maintenant) const {
        return !initialisee.load() && maintenant - debut_s.load() >= REPONSE_AIDE_S;
    }
};

// The helpers still running, until each is reaped: the engine's exit ends them.
std::mutex& verrou_aides() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<pid_t, std::shared_ptr<const VieAide>>& aides_vivantes() {
    static auto* s = new std::map<pid_t, std::shared_ptr<const VieAide>>;
    return *s;
}

// Told when a helper comes out of its initialisation or is reaped, and at the engine's stop.
std::condition_variable& admission() {
    static auto* c = new std::condition_variable;
    return *c;
}

// Once the engine's stop has begun, no helper starts and nothing waits for one.
std::atomic<bool>& aides_closes() {
    static auto* f = new std::atomic<bool>(false);
    return *f;
}

void dire_admission() {
    { std::lock_guard l(verrou_aides()); }
    admission().notify_all();
}

// The tables the last helper out of its initialisation read, and when that helper started (under
// verrou_aides()): they are the machine's as they were then, so a listing asked before that start
// takes them rather than start a helper of its own behind it.
struct TablesCommunes {
    std::optional<TablesAudio> tables;
    double lues_des_s = -1.0;
};
TablesCommunes& tables_communes() {
    static auto* t = new TablesCommunes;
    return *t;
}

void partager_tables(const TablesAudio& t, double lues_des_s) {
    {
        std::lock_guard l(verrou_aides());
        tables_communes().tables = t;
        tables_communes().lues_des_s = lues_des_s;
    }
    admission().notify_all();
}

// Under verrou_aides(): the live input's openings waiting to start their helper. They go first:
// the sound on air waits for no listing, probe or headphones.
int& directs_en_attente() {
    static int n = 0;
    return n;
}
// Under verrou_aides(): until when one announced goes first before it waits itself (-1: none).
// Within a bound, so that nothing waits long on an opening that is slow to come.
constexpr double ANNONCE_S = 1.0;
double& direct_annonce_jusqua_s() {
    static double t = -1.0;
    return t;
}
bool direct_attendu() { return directs_en_attente() > 0 || direct_annonce_jusqua_s() > monotone_s(); }

// Under verrou_aides(): whether a helper is inside the library's initialisation, and whether one
// has been there past the bound of an answer (the library does not answer).
bool une_en_initialisation() {
    return std::any_of(aides_vivantes().begin(), aides_vivantes().end(),
                       [](const auto& a) { return !a.second->initialisee.load(); });
}
bool bibliotheque_muette_verrouille() {
    const double maintenant = monotone_s();
    return std::any_of(aides_vivantes().begin(), aides_vivantes().end(),
                       [&](const auto& a) { return a.second->muette(maintenant); });
}

[[noreturn]] void lever_abandon();

// Waits until no helper of this engine is inside the library's initialisation: a library that does
// not answer then costs one waiting helper, not one per reading. However long the queue, a library
// that answers within the bound is never taken for one that does not: ErreurBibliothequeMuette
// only once a helper has been inside the initialisation past the bound of an answer (at once then).
// `partagees`: a listing, which takes the tables of a helper started since `depuis_s` (read afresh
// for it, then) once they come (false then, no helper to start). Given up with `abandon` and at the
// engine's stop.
// `direct`: the live input's opening, which goes before the others.
bool attendre_admission(const std::shared_ptr<Abandon>& abandon, double depuis_s, std::optional<TablesAudio>* partagees,
                        bool direct = false) {
    for (;;) {
        // The token's lock is taken outside the helpers' one: a start takes them the other way.
        if (aides_closes().load() || (abandon && abandon->abandonne())) lever_abandon();
        std::unique_lock l(verrou_aides());
        if (partagees && tables_communes().tables && tables_communes().lues_des_s >= depuis_s) {
            *partagees = tables_communes().tables;
            return false;
        }
        if (!une_en_initialisation() && (direct || !direct_attendu())) return true;
        if (bibliotheque_muette_verrouille()) throw ErreurBibliothequeMuette();
        // In short steps: an abandon is seen without a callback of its own.
        admission().wait_for(l, std::chrono::milliseconds(50));
    }
}

// The tables of a helper's first answer, read as what comes from another program (a helper of
// another version, a broken install): the project's reader with its depth bound, every number
// checked. A device or host whose numbers do not fit is left out; an answer that does not read
// (not JSON, a member missing or of another kind) throws ErreurValeur with what is wrong.
std::optional<int> entier_de(const Json& v) {
    if (!v.is_number_integer()) throw ErreurValeur("nombre entier attendu, " + nom_genre(v) + " lu");
    std::int64_t i = 0;
    try {
        i = en_entier(v);
    } catch (const ErreurDepassement&) {
        return std::nullopt;
    }
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(i);
}

const Json& champ_de(const Json& objet, const char* cle) {
    const Json* v = objet.is_object() ? membre(objet, cle) : nullptr;
    if (!v) throw ErreurValeur(std::string("membre « ") + cle + " » absent");
    return *v;
}

std::string texte_du(const Json& objet, const char* cle) {
    const Json& v = champ_de(objet, cle);
    if (!v.is_string()) throw ErreurValeur(std::string("texte attendu pour « ") + cle + " »");
    return utf8_echappe(v.get<std::string>());
}

double reel_du(const Json& v) {
    if (!v.is_number()) throw ErreurValeur("nombre attendu, " + nom_genre(v) + " lu");
    return v.get<double>();
}

const Json& liste_du(const Json& objet, const char* cle) {
    const Json& v = champ_de(objet, cle);
    if (!v.is_array()) throw ErreurValeur(std::string("liste attendue pour « ") + cle + " »");
    return v;
}

TablesAudio tables_du_paquet(std::string_view charge) {
    const Json j = lire_json(charge);
    // -1 is the helper's "none"; a number that does not fit names no device either.
    auto defaut = [](const Json& v) {
        const std::optional<int> d = entier_de(v);
        return d && *d >= 0 ? d : std::nullopt;
    };
    TablesAudio t;
    for (const Json& d : liste_du(j, "peripheriques")) {
        InfoPeripherique i;
        i.nom = texte_du(d, "nom");
        const Json& l = liste_du(d, "latences");
        if (l.size() != 4) throw ErreurValeur("quatre latences attendues");
        i.taux_defaut = reel_du(champ_de(d, "taux_defaut"));
        i.latence_entree_basse = reel_du(l[0]);
        i.latence_entree_haute = reel_du(l[1]);
        i.latence_sortie_basse = reel_du(l[2]);
        i.latence_sortie_haute = reel_du(l[3]);
        const auto index = entier_de(champ_de(d, "index"));
        const auto hote = entier_de(champ_de(d, "hote"));
        const auto entrees = entier_de(champ_de(d, "max_entrees"));
        const auto sorties = entier_de(champ_de(d, "max_sorties"));
        if (!index || *index < 0 || !hote || !entrees || !sorties) continue;
        i.index = *index;
        i.hote = *hote;
        i.max_entrees = *entrees;
        i.max_sorties = *sorties;
        t.peripheriques.push_back(std::move(i));
    }
    for (const Json& h : liste_du(j, "hotes")) {
        InfoHote i;
        i.nom = texte_du(h, "nom");
        const auto index = entier_de(champ_de(h, "index"));
        const auto entree = entier_de(champ_de(h, "entree_defaut"));
        const auto sortie = entier_de(champ_de(h, "sortie_defaut"));
        for (const Json& p : liste_du(h, "peripheriques"))
            if (const auto d = entier_de(p); d && *d >= 0) i.peripheriques.push_back(*d);
        if (!index || *index < 0) continue;
        i.index = *index;
        i.entree_defaut = entree && *entree >= 0 ? *entree : -1;
        i.sortie_defaut = sortie && *sortie >= 0 ? *sortie : -1;
        t.hotes.push_back(std::move(i));
    }
    t.entree_defaut = defaut(champ_de(j, "entree_defaut"));
    t.sortie_defaut = defaut(champ_de(j, "sortie_defaut"));
    return t;
}

// Every helper is started from this one thread, which lives as long as the engine: a helper's
// parent-death signal follows the thread that started it, not the process.
class Lanceur {
public:
    static Lanceur& instance() {
        static auto* l = new Lanceur;  // never destroyed: its thread runs until the process ends
        return *l;
    }

    // Runs `f` on the launcher's thread and gives its result.
    int executer(std::function<int()> f) {
        std::packaged_task<int()> tache(std::move(f));
        std::future<int> resultat = tache.get_future();
        {
            std::lock_guard l(m_);
            taches_.push_back(std::move(tache));
        }
        cv_.notify_one();
        return resultat.get();
    }

private:
    Lanceur() {
        Fil("audio-lanceur", [this] {
            for (;;) {
                std::packaged_task<int()> tache;
                {
                    std::unique_lock l(m_);
                    cv_.wait(l, [&] { return !taches_.empty(); });
                    tache = std::move(taches_.front());
                    taches_.pop_front();
                }
                tache();
            }
        }, true);
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<int()>> taches_;
};

// One stream of the helper, between the caller and the session's reader.
struct EtatFlux {
    // Under the session's lock.
    bool ouvert = false;
    bool demarre = false;
    bool fini = false;
    std::optional<std::string> refus;
    std::int32_t code_fin = 0;
    bool muet = false;  // killed for sending nothing once started
    double taux = 0.0;
    std::atomic<bool> premier_bloc{false};
    std::atomic<double> dernier_bloc_s{0.0};
    // Called once by the reader when the started stream ends by itself.
    std::function<void()> a_la_fin;
    // The reader calls back under this lock; a closed stream has no callback any more.
    std::mutex rappel_m;
    RappelEntree rappel;
    RappelSortie rappel_sortie;  // an output's: fills the block the helper asks for
    int canaux = 1;
    // An output's frames its helper dropped, and the reader's last reading of its count (which
    // wraps at 32 bits).
    std::atomic<std::int64_t> trames_jetees{0};
    std::uint32_t jetees_lues = 0;
};

// What ended a stream's process, in the operator's words.
// (Thrown as ErreurPiloteArrete during an opening: that process's end, never a refusal.)
std::string fin_du_pilote(std::int32_t code) {
    if (code < 0) return "le pilote s'est arrêté (signal " + std::to_string(-code) + ")";
    return "le pilote s'est arrêté (code " + std::to_string(code) + ")";
}

struct EtatSession {
    int fd = -1;
    pid_t pid = -1;
    std::shared_ptr<VieAide> vie = std::make_shared<VieAide>();
    std::mutex m;
    std::condition_variable cv;
    bool pret = false;
    std::optional<TablesAudio> tables;  // what its first answer gave
    std::optional<std::string> illisibles;  // why that answer did not read
    bool fini = false;
    std::int32_t code_fin = 0;
    std::optional<std::string> echec;
    std::map<std::uint32_t, std::shared_ptr<EtatFlux>> flux;
    std::uint32_t prochain = 1;
    bool abandonnee = false;  // its opening was given up: no wait of it goes on
    std::atomic<double> fin_demandee_s{-1.0};
    // Kept for an opening until then (seconds of the monotonic clock), else ended; -1: not kept.
    std::atomic<double> garde_jusqua_s{-1.0};

    ~EtatSession() {
        if (fd >= 0) ::close(fd);
    }

    bool envoyer(const std::string& commande) {
        for (;;) {
            if (::send(fd, commande.data(), commande.size(), MSG_NOSIGNAL) >= 0) return true;
            if (errno != EINTR) return false;
        }
    }

    // Ends the helper: it closes its stream and leaves, or is killed after FIN_AIDE_S (counted
    // from the end of its initialisation, inside which it is never killed).
    void finir() {
        double attendu = -1.0;
        if (fin_demandee_s.compare_exchange_strong(attendu, monotone_s())) ::shutdown(fd, SHUT_WR);
    }

    // A started stream that sent nothing for MUETTE_S (PREMIER_BLOC_S before its first block):
    // marked, and its helper is to be killed.
    bool trouver_muet(double maintenant) {
        std::lock_guard l(m);
        for (auto& [id, f] : flux) {
            const double borne = f->premier_bloc.load() ? MUETTE_S : PREMIER_BLOC_S;
            if (!f->demarre || f->fini || maintenant - f->dernier_bloc_s.load() <= borne) continue;
            f->muet = true;
            return true;
        }
        return false;
    }

    // The reader's thread: hands the blocks to the callbacks and the answers to the callers,
    // until the helper is gone; then reaps it.
    void lire() {
        std::vector<std::int16_t> tampon(aide::PAQUET_MAX / sizeof(std::int16_t));
        char* octets = reinterpret_cast<char*>(tampon.data());
        // An output's block: the mark (two zero samples, four bytes), then its frames.
        std::vector<std::int16_t> a_jouer(aide::PAQUET_MAX / sizeof(std::int16_t));
        bool tue = false;
        bool parti = false;  // ended: what it sent before is read, then the reader stops
        double controle_s = 0.0;
        double initialisee_s = -1.0;  // when its first answer came
        for (;;) {
            const double maintenant = monotone_s();
            if (const double garde = garde_jusqua_s.load(); garde >= 0.0 && maintenant > garde) finir();
            const double demandee = fin_demandee_s.load();
            // Inside the library's initialisation it ends by itself once out of it, however long
            // that takes: killed only once out of it.
            const double limite = std::max(demandee, initialisee_s) + FIN_AIDE_S;
            if (!tue && demandee >= 0.0 && initialisee_s >= 0.0 && maintenant > limite) {
                ::kill(pid, SIGKILL);
                tue = true;
            }
            if (!parti && maintenant >= controle_s) {
                controle_s = maintenant + CONTROLE_AIDE_S;
                // Ended, even where a process it started still holds its end of the socket.
                siginfo_t info{};
                parti = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid;
            }
            pollfd pf{fd, POLLIN, 0};
            const int n = ::poll(&pf, 1, parti ? 0 : 200);
            if (n == 0) {
                if (parti) break;
                // Nothing waiting to be read: a stream's silence is its helper's, never this
                // reader's delay.
                if (!tue && trouver_muet(monotone_s())) {
                    ::kill(pid, SIGKILL);
                    tue = true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            const ssize_t lu = ::recv(fd, octets, aide::PAQUET_MAX, 0);
            if (lu < 0 && errno == EINTR) continue;
            if (lu <= 0) break;
            // The poll above may have waited: a block is dated when it arrives.
            const double recu = monotone_s();
            if (static_cast<std::size_t>(lu) < sizeof(aide::Entete)) continue;
            aide::Entete e;
            std::memcpy(&e, octets, sizeof e);
            const char* charge = octets + sizeof e;
            const std::size_t longueur = static_cast<std::size_t>(lu) - sizeof e;
            if (e.id == 0) {
                std::optional<TablesAudio> lues;
                std::optional<std::string> pourquoi;
                if (e.type == aide::PRET) {
                    try {
                        lues = tables_du_paquet(std::string_view(charge, longueur));
                    } catch (const std::exception& exc) {
                        pourquoi = sans_controles(tronquer(exc.what(), 160));
                    }
                }
                if (e.type == aide::PRET || e.type == aide::ECHEC) {
                    vie->initialisee.store(true);
                    if (initialisee_s < 0.0) initialisee_s = recu;
                    if (lues) partager_tables(*lues, vie->debut_s.load());
                    else dire_admission();
                }
                std::lock_guard l(m);
                if (e.type == aide::PRET) {
                    pret = true;
                    tables = std::move(lues);
                    illisibles = std::move(pourquoi);
                }
                if (e.type == aide::ECHEC) echec = utf8_echappe(std::string_view(charge, longueur));
                cv.notify_all();
                continue;
            }
            std::shared_ptr<EtatFlux> f;
            {
                std::lock_guard l(m);
                if (auto it = flux.find(e.id); it != flux.end()) f = it->second;
            }
            if (!f) continue;
            if (e.type == aide::BESOIN) {
                // The output played a block: the next one goes to it at once, from the listening
                // copy, so that the engine keeps one block ahead of the device.
                std::uint32_t demande[2] = {0, 0};
                if (longueur < sizeof demande) continue;
                std::memcpy(demande, charge, sizeof demande);
                // Then its count of frames dropped, from a helper that tells it.
                if (std::uint32_t jetees = 0; longueur >= sizeof demande + sizeof jetees) {
                    std::memcpy(&jetees, charge + sizeof demande, sizeof jetees);
                    f->trames_jetees.fetch_add(static_cast<std::uint32_t>(jetees - f->jetees_lues));
                    f->jetees_lues = jetees;
                }
                // Then when its callback played. An ask this old is one of a stall: its block would
                // play long after its time, so none goes, and the copy takes nothing for it.
                unsigned long drapeaux = demande[0];
                if (double quand = 0.0; longueur >= sizeof demande + sizeof(std::uint32_t) + sizeof quand) {
                    std::memcpy(&quand, charge + sizeof demande + sizeof(std::uint32_t), sizeof quand);
                    if (recu - quand > aide::DEMANDE_PERIMEE_S) drapeaux |= SORTIE_PERIMEE;
                }
                f->dernier_bloc_s.store(recu);
                f->premier_bloc.store(true);
                std::lock_guard l(f->rappel_m);
                const std::size_t par_trame = static_cast<std::size_t>(f->canaux);
                const std::size_t place = (a_jouer.size() - 2) / par_trame;
                const std::size_t trames = std::min<std::size_t>(demande[1], place);
                if (!f->rappel_sortie || trames == 0) continue;
                std::fill_n(a_jouer.begin(), 2 + trames * par_trame, std::int16_t{0});
                try {
                    f->rappel_sortie(a_jouer.data() + 2, static_cast<std::int64_t>(trames), drapeaux);
                } catch (...) {
                    f->rappel_sortie = nullptr;  // as the library does: the stream ends
                    continue;
                }
                if (drapeaux & SORTIE_PERIMEE) continue;
                static_assert(sizeof(aide::DONNEES) == 2 * sizeof(std::int16_t));
                // Never waits: a helper that does not take it plays silence and says so.
                (void)::send(fd, a_jouer.data(), (2 + trames * par_trame) * sizeof(std::int16_t),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
                continue;
            }
            if (e.type == aide::BLOC) {
                if (longueur < sizeof(std::uint32_t)) continue;
                f->dernier_bloc_s.store(recu);
                f->premier_bloc.store(true);
                std::uint32_t drapeaux = 0;
                std::memcpy(&drapeaux, charge, sizeof drapeaux);
                std::lock_guard l(f->rappel_m);
                const std::size_t par_trame = static_cast<std::size_t>(f->canaux) * sizeof(std::int16_t);
                const auto trames = static_cast<std::int64_t>((longueur - sizeof drapeaux) / par_trame);
                if (!f->rappel || trames <= 0) continue;
                try {
                    // The samples start 12 bytes into a buffer of int16: aligned.
                    f->rappel(reinterpret_cast<const std::int16_t*>(charge + sizeof drapeaux), trames, drapeaux);
                } catch (...) {
                    f->rappel = nullptr;  // as the library does: the stream ends
                }
                continue;
            }
            std::lock_guard l(m);
            if (e.type == aide::OUVERT && longueur >= sizeof(double)) {
                std::memcpy(&f->taux, charge, sizeof(double));
                f->ouvert = true;
            } else if (e.type == aide::REFUS) {
                f->refus = utf8_echappe(std::string_view(charge, longueur));
            } else if (e.type == aide::DEMARRE) {
                f->dernier_bloc_s.store(recu);
                f->demarre = true;
            }
            cv.notify_all();
        }
        // It closed the socket: it is on its way out anyway (one that crashed keeps its signal).
        // One still inside its initialisation leaves by itself once out of it.
        if (!tue && initialisee_s >= 0.0) ::kill(pid, SIGKILL);
        // Out of the list while it cannot be reaped yet, so that the engine's exit never kills
        // another process that got its number.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard l(verrou_aides());
            aides_vivantes().erase(pid);
        }
        admission().notify_all();
        int statut = 0;
        while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
        }
        const std::int32_t code = WIFSIGNALED(statut) ? -WTERMSIG(statut) : WEXITSTATUS(statut);
        std::vector<std::function<void()>> fins;
        {
            std::lock_guard l(m);
            fini = true;
            code_fin = code;
            for (auto& [id, f] : flux) {
                f->code_fin = code;
                f->fini = true;
                if (f->demarre && f->a_la_fin) fins.push_back(std::move(f->a_la_fin));
                f->a_la_fin = nullptr;
            }
            cv.notify_all();
        }
        // The end of a started stream is acted on here, whether or not anyone reads it.
        for (auto& rappel : fins) {
            try {
                rappel();
            } catch (...) {
            }
        }
    }
};

// The caller's handle of a helper: the last one gone ends it. An opening given up ends it at once
// and wakes whatever waits on it.
class Session {
public:
    Session(std::shared_ptr<EtatSession> e, std::shared_ptr<Abandon> abandon) : e_(std::move(e)), abandon_(std::move(abandon)) {
        if (!abandon_) return;
        id_ = abandon_->a_l_abandon([w = std::weak_ptr<EtatSession>(e_)] {
            const auto e = w.lock();
            if (!e) return;
            {
                std::lock_guard l(e->m);
                e->abandonnee = true;
            }
            e->cv.notify_all();
            e->finir();
        });
    }
    ~Session() {
        if (abandon_) abandon_->retirer(id_);
        e_->finir();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    EtatSession& etat() { return *e_; }

private:
    std::shared_ptr<EtatSession> e_;
    std::shared_ptr<Abandon> abandon_;
    std::uint64_t id_ = 0;
};

[[noreturn]] void lever_abandon() { throw ErreurAbandon(); }

class FluxAide final : public FluxAudio {
public:
    FluxAide(std::shared_ptr<Session> s, std::uint32_t id, std::shared_ptr<EtatFlux> f)
        : s_(std::move(s)), id_(id), f_(std::move(f)) {}
    ~FluxAide() override { fermer(); }

    void demarrer() override {
        std::lock_guard l(m_);
        if (ferme_) throw ErreurPortAudio("flux audio fermé");
        if (demarre_) throw ErreurPortAudio(std::string(DEMARRAGE) + " : Stream is not stopped [PaErrorCode -9982]");
        EtatSession& e = s_->etat();
        e.envoyer("demarrer " + std::to_string(id_));
        std::unique_lock le(e.m);
        const bool repondu = e.cv.wait_for(le, std::chrono::duration<double>(REPONSE_AIDE_S),
                                           [&] { return f_->demarre || f_->refus || f_->fini || e.abandonnee; });
        if (f_->demarre && !e.abandonnee) {
            demarre_ = true;
            return;
        }
        if (e.abandonnee) {
            le.unlock();
            fermer_verrouille();
            lever_abandon();
        }
        const bool refus = f_->refus.has_value();
        const std::string raison = refus     ? *f_->refus
                                   : repondu ? std::string(DEMARRAGE) + " : " + fin_du_pilote(f_->code_fin)
                                             : std::string(DEMARRAGE) + " : le pilote ne répond pas";
        le.unlock();
        fermer_verrouille();
        if (!refus && repondu) throw ErreurPiloteArrete(raison);
        throw ErreurPortAudio(raison);
    }

    // The stream's process ends: it is not started again.
    void arreter() override {
        std::lock_guard l(m_);
        fermer_verrouille();
    }

    void fermer() override {
        std::lock_guard l(m_);
        fermer_verrouille();
    }

    bool actif() const override {
        std::lock_guard l(s_->etat().m);
        return f_->demarre && !f_->fini && !ferme_.load();
    }

    double taux_reel() const override {
        std::lock_guard l(s_->etat().m);
        return f_->taux;
    }

    std::optional<std::string> panne() const override {
        std::lock_guard l(s_->etat().m);
        if (!f_->demarre || !f_->fini || ferme_.load()) return std::nullopt;
        if (f_->muet) return std::string(ENTREE_MUETTE);
        return fin_du_pilote(f_->code_fin);
    }

    void a_sa_fin(std::function<void()> rappel) override {
        {
            std::lock_guard l(s_->etat().m);
            if (ferme_.load()) return;
            if (!(f_->demarre && f_->fini)) {
                f_->a_la_fin = std::move(rappel);
                return;
            }
        }
        if (rappel) rappel();  // already ended
    }

    std::int64_t trames_jetees() const override { return f_->trames_jetees.load(); }

private:
    // The helper ends with its stream.
    void fermer_verrouille() {
        if (ferme_.exchange(true)) return;
        EtatSession& e = s_->etat();
        e.finir();
        {
            std::lock_guard l(f_->rappel_m);
            f_->rappel = nullptr;
            f_->rappel_sortie = nullptr;
        }
        std::lock_guard l(e.m);
        f_->a_la_fin = nullptr;
        e.flux.erase(id_);
    }

    std::shared_ptr<Session> s_;
    const std::uint32_t id_;
    std::shared_ptr<EtatFlux> f_;
    mutable std::mutex m_;  // demarrer, arreter, fermer
    std::atomic<bool> ferme_{false};
    bool demarre_ = false;
};

class BackendAide final : public AudioBackend {
public:
    explicit BackendAide(std::function<std::string()> programme) : programme_(std::move(programme)) {}

    // The engine's own process never initialises the library (an engine ended inside that may
    // leave the user's sound database locked): whatever it asks of it is read by a helper.
    void initialiser() override {}
    std::vector<InfoPeripherique> peripheriques() override { return tables(nullptr, false).peripheriques; }
    std::vector<InfoHote> hotes() override { return tables(nullptr, false).hotes; }
    InfoPeripherique peripherique(int index) override {
        const TablesAudio t = tables(nullptr, false);
        const InfoPeripherique* i = t.trouver(index);
        if (!i) throw ErreurPortAudio("périphérique audio introuvable : " + std::to_string(index));
        return *i;
    }
    std::optional<int> entree_defaut() override { return tables(nullptr, false).entree_defaut; }
    std::optional<int> sortie_defaut() override { return tables(nullptr, false).sortie_defaut; }

    std::unique_ptr<FluxAudio> ouvrir_sortie(const ParametresFlux& p, RappelSortie rappel) override {
        return ouvrir_sortie_abandonnable(p, std::move(rappel), nullptr);
    }

    std::unique_ptr<FluxAudio> ouvrir_entree(const ParametresFlux& p, RappelEntree rappel) override {
        return ouvrir_entree_abandonnable(p, std::move(rappel), nullptr);
    }

    // Read by a helper of its own, which is then kept a moment for the opening of that token. A
    // listing that waits takes the tables of a helper started after it was asked.
    TablesAudio tables(std::shared_ptr<Abandon> abandon, bool pour_ouvrir) override {
        return lire(std::move(abandon), pour_ouvrir, false);
    }

    TablesAudio tables_du_direct(std::shared_ptr<Abandon> abandon) override { return lire(std::move(abandon), true, true); }

    std::unique_ptr<FluxAudio> ouvrir_entree_abandonnable(const ParametresFlux& p, RappelEntree rappel,
                                                          std::shared_ptr<Abandon> abandon) override {
        return ouvrir(p, std::move(rappel), nullptr, std::move(abandon));
    }

    std::unique_ptr<FluxAudio> ouvrir_sortie_abandonnable(const ParametresFlux& p, RappelSortie rappel,
                                                          std::shared_ptr<Abandon> abandon) override {
        return ouvrir(p, nullptr, std::move(rappel), std::move(abandon));
    }

    // Its work begins once its helper is out of the library's initialisation (or handed over).
    std::unique_ptr<FluxAudio> ouvrir_entree_suivie(const ParametresFlux& p, RappelEntree rappel,
                                                    std::shared_ptr<Abandon> abandon, const SuiviOuverture& suivi) override {
        return ouvrir(p, std::move(rappel), nullptr, std::move(abandon), &suivi);
    }

private:
    TablesAudio lire(std::shared_ptr<Abandon> abandon, bool pour_ouvrir, bool direct) {
        if (abandon && abandon->abandonne()) lever_abandon();
        const bool lister = !(abandon && pour_ouvrir);
        std::optional<TablesAudio> partagees;
        std::shared_ptr<Session> s = lancer(abandon, lister, lister ? &partagees : nullptr, direct && !lister);
        if (!s) return std::move(*partagees);
        TablesAudio t = tables_de(*s);
        if (abandon && pour_ouvrir) garder(abandon, std::move(s));
        return t;
    }

    // An input (`entree`) or an output (`sortie`) in the helper that has just read the tables for
    // this opening, else in one of its own, started now: its device tables are read now, so a
    // device that is back (its sound server restarted, plugged in again, a server started after
    // the engine) is found, and the device is known by its name there.
    std::unique_ptr<FluxAudio> ouvrir(const ParametresFlux& p, RappelEntree entree, RappelSortie sortie,
                                      std::shared_ptr<Abandon> abandon, const SuiviOuverture* suivi = nullptr) {
        const bool vers_sortie = static_cast<bool>(sortie);
        const char* quoi = vers_sortie ? OUVERTURE_SORTIE : OUVERTURE;
        if (abandon && abandon->abandonne()) lever_abandon();
        std::shared_ptr<Session> s = reprendre(abandon);
        if (s && suivi && suivi->lancee) suivi->lancee(s->etat().vie);
        if (!s) s = lancer(abandon, false, nullptr, false, suivi);
        if (suivi && suivi->engagee) suivi->engagee();
        const TablesAudio t = tables_de(*s);
        const std::optional<int> defaut = vers_sortie ? t.sortie_defaut : t.entree_defaut;
        const std::optional<int> appareil = p.peripherique ? p.peripherique : defaut;
        if (!appareil || *appareil < 0) {
            throw ErreurPortAudio(std::string(quoi) + " : " +
                                  (p.peripherique ? "périphérique audio introuvable : " + std::to_string(appareil.value_or(-1))
                                   : vers_sortie  ? std::string("aucune sortie audio par défaut")
                                                  : std::string("aucune entrée audio par défaut")));
        }
        // By the name it was picked by: another device at its index is never opened in its place.
        const std::string nom = p.peripherique ? p.nom : std::string();
        const InfoPeripherique* trouve =
            vers_sortie ? t.trouver_sortie(*appareil, nom) : t.trouver_entree(*appareil, nom);
        if (!trouve) {
            // As the helper says it: the device is not there now.
            throw ErreurPortAudio(std::string(quoi) + " : " +
                                  (p.nom.empty() ? "périphérique audio introuvable : " + std::to_string(*appareil)
                                   : vers_sortie ? "sortie « " + p.nom + " » absente"
                                                 : "entrée « " + p.nom + " » absente"));
        }
        const InfoPeripherique info = *trouve;
        EtatSession& e = s->etat();
        auto f = std::make_shared<EtatFlux>();
        f->rappel = std::move(entree);
        f->rappel_sortie = std::move(sortie);
        f->canaux = std::max(1, p.canaux);
        std::uint32_t id = 0;
        {
            std::lock_guard l(e.m);
            id = e.prochain++;
            e.flux[id] = f;
        }
        std::ostringstream commande;
        commande.precision(17);
        commande << (vers_sortie ? "sortie " : "ouvrir ") << id << ' ' << info.index << ' ' << f->canaux << ' '
                 << p.taux << ' ' << p.trames_par_bloc << ' ' << p.latence_s.value_or(-1.0) << ' ' << info.nom;
        e.envoyer(commande.str());
        std::unique_lock le(e.m);
        const bool repondu = e.cv.wait_for(le, std::chrono::duration<double>(REPONSE_AIDE_S),
                                           [&] { return f->ouvert || f->refus || f->fini || e.abandonnee; });
        if (e.abandonnee) {
            e.flux.erase(id);
            le.unlock();
            lever_abandon();
        }
        // Opened: that helper is the stream's.
        if (f->ouvert && !f->refus) {
            le.unlock();
            return std::make_unique<FluxAide>(std::move(s), id, std::move(f));
        }
        e.flux.erase(id);
        const bool refus = f->refus.has_value();
        const std::string raison = refus     ? *f->refus
                                   : repondu ? std::string(quoi) + " : " + fin_du_pilote(f->code_fin)
                                             : std::string(quoi) + " : le pilote ne répond pas";
        le.unlock();
        // Refused or not, that helper ends with its handle: never handed to the next opening.
        if (!refus && repondu) throw ErreurPiloteArrete(raison);
        throw ErreurPortAudio(raison);
    }

    struct Gardee {
        std::weak_ptr<Abandon> jeton;
        std::shared_ptr<Session> session;
    };

    // What the helper's first answer gave.
    static TablesAudio tables_de(Session& s) {
        EtatSession& e = s.etat();
        std::lock_guard l(e.m);
        if (!e.tables) {
            throw ErreurTables("le programme du son a donné des tables illisibles (" +
                               e.illisibles.value_or("réponse vide") + ")");
        }
        return *e.tables;
    }

    // Kept for the next opening of `abandon` (it replaces one kept before for that token), and
    // ended after GARDE_S when none comes.
    void garder(const std::shared_ptr<Abandon>& abandon, std::shared_ptr<Session> s) {
        s->etat().garde_jusqua_s.store(monotone_s() + GARDE_S);
        std::vector<Gardee> finies;  // ended outside the lock
        std::lock_guard l(garde_m_);
        for (auto it = gardees_.begin(); it != gardees_.end();) {
            const auto jeton = it->jeton.lock();
            if (jeton && jeton != abandon && it->session->etat().garde_jusqua_s.load() >= monotone_s()) {
                ++it;
                continue;
            }
            finies.push_back(std::move(*it));
            it = gardees_.erase(it);
        }
        gardees_.push_back({abandon, std::move(s)});
    }

    // The helper kept for `abandon`, while it waits; none otherwise.
    std::shared_ptr<Session> reprendre(const std::shared_ptr<Abandon>& abandon) {
        if (!abandon) return nullptr;
        std::shared_ptr<Session> s;
        {
            std::lock_guard l(garde_m_);
            for (auto it = gardees_.begin(); it != gardees_.end(); ++it) {
                if (it->jeton.lock() != abandon) continue;
                s = std::move(it->session);
                gardees_.erase(it);
                break;
            }
        }
        if (!s) return nullptr;
        EtatSession& e = s->etat();
        // Taken only while it still waits: once its time is over its end is under way.
        double garde = e.garde_jusqua_s.load();
        if (garde < monotone_s() || !e.garde_jusqua_s.compare_exchange_strong(garde, -1.0)) return nullptr;
        std::lock_guard l(e.m);
        if (e.fini || e.abandonnee || e.fin_demandee_s.load() >= 0.0) return nullptr;
        return s;
    }

    // A new helper, once it has read the device tables; none once `abandon` is given up or the
    // engine's stop has begun. It starts only once no other is inside the library's
    // initialisation, so that a library that does not answer costs one waiting helper. One whose
    // initialisation does not answer within the bound (counted from its start, not from the wait
    // before it): ErreurBibliothequeMuette, left to finish it. While one waits there past the
    // bound, none is started: ErreurBibliothequeMuette at once. `lister`: it only reads the
    // tables, and leaves once it has given them. `partagees`: none is started when another helper,
    // started since this call, gave its tables meanwhile; they are given there, and none is returned.
    // `direct`: the live input's opening, which goes before the others waiting. `suivi`: told once
    // the helper has started.
    std::shared_ptr<Session> lancer(const std::shared_ptr<Abandon>& abandon, bool lister = false,
                                    std::optional<TablesAudio>* partagees = nullptr, bool direct = false,
                                    const SuiviOuverture* suivi = nullptr) {
        const double depuis_s = monotone_s();
        // The live input's opening counted as waiting until its helper has started (or it gave up).
        struct EnAttente {
            bool compte;
            explicit EnAttente(bool c) : compte(c) {
                if (!compte) return;
                std::lock_guard l(verrou_aides());
                directs_en_attente() += 1;
                direct_annonce_jusqua_s() = -1.0;  // it waits itself now
            }
            void finie() {
                if (!std::exchange(compte, false)) return;
                {
                    std::lock_guard l(verrou_aides());
                    directs_en_attente() -= 1;
                }
                admission().notify_all();
            }
            ~EnAttente() { finie(); }
        } attente(direct);
        if (!attendre_admission(abandon, depuis_s, partagees, direct)) return nullptr;
        const std::string programme = programme_();
        auto e = std::make_shared<EtatSession>();
        int paire[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, paire) != 0) {
            throw ErreurTables(std::string("programme du son impossible à lancer (") + std::strerror(errno) + ")");
        }
        e->fd = paire[0];
        // Out of the low descriptors, so that the child's dup2 onto its own always applies.
        const int cote = ::fcntl(paire[1], F_DUPFD_CLOEXEC, 10);
        ::close(paire[1]);
        if (cote < 0) throw ErreurTables(std::string("programme du son impossible à lancer (") + std::strerror(errno) + ")");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, cote, aide::DESCRIPTEUR);
        posix_spawn_file_actions_addclosefrom_np(&actions, aide::DESCRIPTEUR + 1);
        const AttributsEnfant attr;
        // The engine's number: the helper checks that its parent is still that one once its
        // parent-death signal is set.
        std::string parent = std::to_string(::getpid());
        std::string mode(aide::LISTER);
        char* argv[] = {const_cast<char*>(programme.c_str()), parent.data(), lister ? mode.data() : nullptr, nullptr};
        pid_t pid = -1;
        constexpr int ABANDONNEE = -1;
        constexpr int OCCUPEE = -2;  // another went into the initialisation meanwhile
        auto essayer = [&] {
            return Lanceur::instance().executer([&] {
                int r = ABANDONNEE;
                auto lancer = [&] {
                    std::lock_guard l(verrou_aides());
                    if (aides_closes().load()) return;
                    if (une_en_initialisation() || (!direct && direct_attendu())) {
                        r = OCCUPEE;
                        return;
                    }
                    e->vie->debut_s.store(monotone_s());
                    r = ::posix_spawn(&pid, programme.c_str(), &actions, attr.get(), argv, environ);
                    if (r == 0) aides_vivantes()[pid] = e->vie;
                };
                // Under the token's lock: once the opening is given up, no helper starts for it.
                if (abandon) abandon->si_maintenu(lancer);
                else lancer();
                return r;
            });
        };
        int rc = OCCUPEE;
        try {
            while ((rc = essayer()) == OCCUPEE) {
                if (!attendre_admission(abandon, depuis_s, partagees, direct)) {
                    posix_spawn_file_actions_destroy(&actions);
                    ::close(cote);
                    return nullptr;
                }
            }
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(cote);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(cote);
        attente.finie();
        if (rc == ABANDONNEE) lever_abandon();
        if (rc != 0) {
            throw ErreurTables("programme du son impossible à lancer (" + programme + " : " + std::strerror(rc) + ")");
        }
        e->pid = pid;
        if (suivi && suivi->lancee) suivi->lancee(e->vie);
        Fil("audio-aide", [e] { e->lire(); }, true);
        auto s = std::make_shared<Session>(e, abandon);
        const double echeance = e->vie->debut_s.load() + REPONSE_AIDE_S;
        std::unique_lock le(e->m);
        // In short steps: the engine's stop waits for no helper's initialisation.
        while (!(e->pret || e->echec || e->fini || e->abandonnee) && !aides_closes().load()) {
            const double reste = echeance - monotone_s();
            if (reste <= 0.0) break;
            e->cv.wait_for(le, std::chrono::duration<double>(std::min(reste, 0.05)));
        }
        if (e->abandonnee || (!e->pret && !e->echec && !e->fini && aides_closes().load())) {
            le.unlock();
            lever_abandon();
        }
        if (!e->pret) {
            // One that crashed at its start is said as its crash; one still inside the library's
            // initialisation is the library's silence, not this input's.
            if (!e->echec && !e->fini) {
                le.unlock();
                throw ErreurBibliothequeMuette();
            }
            const std::string raison = e->echec ? *e->echec : fin_du_pilote(e->code_fin);
            const bool fini = !e->echec;
            le.unlock();
            // The handle's end ends it. A library that did not initialise in this helper may in
            // the next one.
            if (fini) throw ErreurPiloteArrete(std::string(OUVERTURE) + " : " + raison);
            throw ErreurTables("la bibliothèque son ne s'est pas initialisée : " + raison);
        }
        return s;
    }

    const std::function<std::string()> programme_;
    std::mutex garde_m_;
    std::vector<Gardee> gardees_;
};

}  // namespace

std::string programme_aide_son() {
    if (const char* v = std::getenv("VISTREL_PROGRAMME_SON"); v && *v) return v;
    return (vistrel_layout::ROOT() / "vistrel_son").string();
}

std::shared_ptr<AudioBackend> backend_aide(std::function<std::string()> programme) {
    return std::make_shared<BackendAide>(std::move(programme));
}

std::shared_ptr<void> annoncer_ouverture_du_direct() {
    auto jusqua = std::make_shared<double>(monotone_s() + ANNONCE_S);
    {
        std::lock_guard l(verrou_aides());
        direct_annonce_jusqua_s() = *jusqua;
    }
    // Its end ends its own announcement, not one made after it.
    return std::shared_ptr<void>(jusqua.get(), [jusqua](void*) {
        {
            std::lock_guard l(verrou_aides());
            if (direct_annonce_jusqua_s() == *jusqua) direct_annonce_jusqua_s() = -1.0;
        }
        admission().notify_all();
    });
}

void cesser_aides() noexcept {
    aides_closes().store(true);
    dire_admission();
}

void admettre_aides() noexcept { aides_closes().store(false); }

int terminer_aides() noexcept {
    std::lock_guard l(verrou_aides());
    int laissees = 0;
    for (const auto& [pid, vie] : aides_vivantes()) {
        // Inside the library's initialisation, however long it has lasted: it leaves by itself
        // once out of it (the engine's socket closes with the engine, and its end's signal
        // interrupts an opening that blocks), woken should it have been stopped.
        if (!vie->initialisee.load()) {
            ::kill(pid, SIGCONT);
            ++laissees;
            continue;
        }
        ::kill(pid, SIGKILL);
    }
    return laissees;
}

}  // namespace vistrel::audio
