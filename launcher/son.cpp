// "vistrel_son": one sound stream of the engine (an input, or the headphones' output), in a process
// of its own. The sound library
// keeps one error word per process that every running stream's thread writes, so an opening beside
// a running stream may lose its failure: here an opening never has a stream beside it. The helper
// reads the device tables at its start, hands them to the engine (its listings are these), and
// takes at most one opening; the stream it opened is its only one, and the helper ends with it,
// when the engine closes the socket. One that refused is done: the next opening gets a helper of
// its own, with the tables read afresh.
//
// The library's initialisation opens JACK's metadata database, shared by every process of the
// user: a process that ends there may leave it locked, and every later initialisation on the
// machine then waits for ever. So the helper never leaves during it, however long it lasts: asked
// to end (the engine's socket closed, the engine gone, a supervisor's SIGTERM), it finishes its
// initialisation first. A signal interrupts a driver's opening that blocks there, so that one held
// by a driver that never returns still gets out of it once the engine is gone. A terminal's signals
// (Ctrl-C, a hang-up) are the engine's: it ends its helpers in its own stop.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <portaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vistrel/audio/aide_protocole.hpp"
#include "vistrel/audio/anneau_casque.hpp"
#include "vistrel/audio/texte_pa.hpp"
#include "vistrel/commun/texte.hpp"

namespace {

namespace aide = vistrel::audio::aide;
using vistrel::audio::texte_pa;

constexpr unsigned long DEBORDEMENT_ENTREE = 0x2;  // the flag the engine counts as an overflow

// From the start until the library's initialisation has returned: the helper does not end then.
std::atomic<bool> en_initialisation{true};
// Its end asked by a signal during the initialisation.
std::atomic<bool> fin_demandee{false};
// What ends the helper: deferred while it is inside the initialisation. The engine's end is its
// parent-death signal (SIGTERM, then SIGKILL once out of the initialisation) or its socket closing.
constexpr int SIGNAUX_DE_FIN[] = {SIGTERM};
// A terminal's signals reach the engine's whole group: the engine stops and closes its streams in
// its own order, so the helper never takes them for its end (a Ctrl-C would read as a lost input).
constexpr int SIGNAUX_DU_TERMINAL[] = {SIGINT, SIGHUP, SIGQUIT};

// The engine gone, or a supervisor's stop signal: the helper ends at once, but never inside the
// initialisation (its watch then ends it once that is over).
void fin_du_moteur(int) {
    if (!en_initialisation.load()) ::_exit(0);
    fin_demandee.store(true);
}

// Once asked to end: after the initialisation, however long it lasts.
[[noreturn]] void finir_apres_initialisation() {
    while (en_initialisation.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::_exit(0);
}

// The tables the library reads at its initialisation, as the engine reads them.
std::string tables() {
    using nlohmann::json;
    auto ou_aucun = [](PaDeviceIndex d) { return d == paNoDevice ? -1 : static_cast<int>(d); };
    json peripheriques = json::array();
    const PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (!d) continue;
        // A name in another encoding (an ALSA configuration in Latin-1) leaves as valid UTF-8.
        peripheriques.push_back({{"index", i},
                                 {"nom", vistrel::utf8_echappe(d->name ? d->name : "")},
                                 {"hote", d->hostApi},
                                 {"max_entrees", d->maxInputChannels},
                                 {"max_sorties", d->maxOutputChannels},
                                 {"taux_defaut", d->defaultSampleRate},
                                 {"latences", {d->defaultLowInputLatency, d->defaultHighInputLatency,
                                               d->defaultLowOutputLatency, d->defaultHighOutputLatency}}});
    }
    json hotes = json::array();
    const PaHostApiIndex h = Pa_GetHostApiCount();
    for (PaHostApiIndex i = 0; i < h; ++i) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
        if (!info) continue;
        json liste = json::array();
        for (int k = 0; k < info->deviceCount; ++k) {
            const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(i, k);
            if (d >= 0) liste.push_back(d);
        }
        hotes.push_back({{"index", i},
                         {"nom", vistrel::utf8_echappe(info->name ? info->name : "")},
                         {"entree_defaut", ou_aucun(info->defaultInputDevice)},
                         {"sortie_defaut", ou_aucun(info->defaultOutputDevice)},
                         {"peripheriques", std::move(liste)}});
    }
    return json{{"peripheriques", std::move(peripheriques)},
                {"hotes", std::move(hotes)},
                {"entree_defaut", ou_aucun(Pa_GetDefaultInputDevice())},
                {"sortie_defaut", ou_aucun(Pa_GetDefaultOutputDevice())}}
        .dump();
}

// ALSA reports every device it probes and cannot open: the engine's log has it, not this.
void alsa_muet(const char*, int, const char*, int, const char*, ...) {}
void jack_muet(const char*) {}

void detourner_bibliotheques() {
    snd_lib_error_set_handler(&alsa_muet);
    using Rappel = void (*)(const char*);
    using Fixer = void (*)(Rappel);
    for (const char* nom : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* f = ::dlsym(RTLD_DEFAULT, nom)) reinterpret_cast<Fixer>(f)(&jack_muet);
    }
}

bool envoyer(std::uint32_t id, char type, const void* donnees, std::size_t n, int drapeaux = 0) {
    char paquet[aide::PAQUET_MAX];
    aide::Entete e;
    e.id = id;
    e.type = type;
    if (n > sizeof paquet - sizeof e) n = sizeof paquet - sizeof e;
    std::memcpy(paquet, &e, sizeof e);
    if (n) std::memcpy(paquet + sizeof e, donnees, n);
    for (;;) {
        const ssize_t r = ::send(aide::DESCRIPTEUR, paquet, sizeof e + n, MSG_NOSIGNAL | drapeaux);
        if (r >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool envoyer_texte(std::uint32_t id, char type, const std::string& texte) {
    return envoyer(id, type, texte.data(), texte.size());
}

struct Demande {
    bool sortie = false;  // the headphones' output, not an input
    std::uint32_t id = 0;
    int index = -1;
    int canaux = 1;
    double taux = 44100.0;
    unsigned long trames = 0;
    double latence = -1.0;
    std::string nom;
};

// "ouvrir" or "sortie" and its fields; false when the line is not one.
bool lire_demande(const std::string& ligne, Demande& d) {
    std::istringstream in(ligne);
    std::string verbe;
    in >> verbe >> d.id >> d.index >> d.canaux >> d.taux >> d.trames >> d.latence;
    if (!in || (verbe != "ouvrir" && verbe != "sortie")) return false;
    d.sortie = verbe == "sortie";
    std::getline(in, d.nom);
    if (!d.nom.empty() && d.nom[0] == ' ') d.nom.erase(0, 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The stream

struct Flux {
    std::uint32_t id = 0;
    int canaux = 1;
    bool perdu = false;  // a block the engine could not take: the next one says so
};

int rappel(const void* entree, void*, unsigned long trames, const PaStreamCallbackTimeInfo*,
           PaStreamCallbackFlags drapeaux, void* donnees) {
    auto* f = static_cast<Flux*>(donnees);
    static char paquet[aide::PAQUET_MAX];
    const std::size_t par_trame = static_cast<std::size_t>(f->canaux) * sizeof(std::int16_t);
    const std::size_t place = (sizeof paquet - sizeof(aide::Entete) - sizeof(std::uint32_t)) / par_trame;
    const auto* s = static_cast<const char*>(entree);
    while (trames > 0 && s) {
        const std::size_t n = std::min<std::size_t>(trames, place);
        aide::Entete e;
        e.id = f->id;
        e.type = aide::BLOC;
        std::uint32_t d = static_cast<std::uint32_t>(drapeaux) | (f->perdu ? DEBORDEMENT_ENTREE : 0);
        std::memcpy(paquet, &e, sizeof e);
        std::memcpy(paquet + sizeof e, &d, sizeof d);
        std::memcpy(paquet + sizeof e + sizeof d, s, n * par_trame);
        // Never waits: a block the engine is late for is dropped and counted.
        f->perdu = ::send(aide::DESCRIPTEUR, paquet, sizeof e + sizeof d + n * par_trame,
                          MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
        s += n * par_trame;
        trames -= n;
    }
    return paContinue;
}

// The headphones' output: the engine hands it its blocks, the callback plays what has come.

struct FluxSortie {
    std::uint32_t id = 0;
    int canaux = 1;
    std::atomic<bool> alimente{false};  // a block has come: a shortage from then on is an underrun
    // Frames dropped since the start, by the callback or by a full ring; told to the engine.
    std::atomic<std::uint32_t> jetees{0};
    std::optional<vistrel::audio::AvanceCasque> avance;  // the callback's own
    vistrel::audio::AnneauCasque anneau;
};

constexpr unsigned long SOUS_ALIMENTATION_SORTIE = 0x4;

// Plays what the engine sent, silence for what is missing, and asks for as much as it played, with
// the time it played: the engine then stays one block ahead of the device, and leaves unanswered
// the asks of a stall. The lead it keeps rises by a block at an underrun and goes down a block
// after seconds that never needed it; what a burst of answers brings beyond it goes, oldest first,
// and after a stall what comes beyond the lead kept before (vistrel/audio/anneau_casque.hpp).
int rappel_sortie(const void*, void* sortie, unsigned long trames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags drapeaux, void* donnees) {
    auto* f = static_cast<FluxSortie*>(donnees);
    auto* s = static_cast<std::int16_t*>(sortie);
    const std::size_t n = static_cast<std::size_t>(trames) * static_cast<std::size_t>(f->canaux);
    if (const std::size_t surplus = f->avance->avant_lecture(f->anneau.tenu(), trames)) {
        const std::size_t jetes = f->anneau.jeter(surplus);
        f->jetees.fetch_add(static_cast<std::uint32_t>(jetes / static_cast<std::size_t>(f->canaux)),
                            std::memory_order_relaxed);
    }
    const std::size_t pris = f->anneau.lire(s, n);
    std::fill(s + pris, s + n, std::int16_t{0});
    const bool court = pris < n && f->alimente.load();
    f->avance->apres_lecture(court, trames);
    const std::uint32_t d = static_cast<std::uint32_t>(drapeaux) | (court ? SOUS_ALIMENTATION_SORTIE : 0);
    const auto joues = static_cast<std::uint32_t>(trames);
    // The whole count, not this callback's: a BESOIN the engine never got loses none of it.
    const std::uint32_t jetees = f->jetees.load(std::memory_order_relaxed);
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const double quand = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    char paquet[sizeof(aide::Entete) + 3 * sizeof(std::uint32_t) + sizeof(double)];
    aide::Entete e;
    e.id = f->id;
    e.type = aide::BESOIN;
    std::memcpy(paquet, &e, sizeof e);
    std::memcpy(paquet + sizeof e, &d, sizeof d);
    std::memcpy(paquet + sizeof e + sizeof d, &joues, sizeof joues);
    std::memcpy(paquet + sizeof e + 2 * sizeof d, &jetees, sizeof jetees);
    std::memcpy(paquet + sizeof e + 3 * sizeof d, &quand, sizeof quand);
    // Never waits: an engine that is late hears of the next one.
    (void)::send(aide::DESCRIPTEUR, paquet, sizeof paquet, MSG_DONTWAIT | MSG_NOSIGNAL);
    return paContinue;
}

// One of the engine's blocks for the output, when `paquet` is one.
bool lire_donnees(const std::string& paquet, FluxSortie& f) {
    std::uint32_t marque = 1;
    if (paquet.size() < sizeof marque) return false;
    std::memcpy(&marque, paquet.data(), sizeof marque);
    if (marque != aide::DONNEES) return false;
    const std::size_t n = (paquet.size() - sizeof marque) / sizeof(std::int16_t);
    std::int16_t echantillons[aide::PAQUET_MAX / sizeof(std::int16_t)];
    std::memcpy(echantillons, paquet.data() + sizeof marque, n * sizeof(std::int16_t));
    if (const std::size_t jetes = f.anneau.ecrire(echantillons, n)) {
        const auto trames = static_cast<std::uint32_t>(jetes / static_cast<std::size_t>(f.canaux));
        f.jetees.fetch_add(trames, std::memory_order_relaxed);
    }
    f.alimente.store(true);
    return true;
}

// Tests only: the input whose stream start keeps its process, as a driver that never returns
// (where the driver refuses it at once, its opening).
bool tenir_demarrage(const std::string& nom) {
    const char* v = std::getenv("VISTREL_ESSAI_TENIR_ENTREE");
    return v && *v && nom == v;
}

[[noreturn]] void tenir_pour_toujours() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The device at `index` when it has the engine's name, else the one of that name (an output's
// among the outputs). The engine reads the names as valid UTF-8: they are compared in that form.
// An output asked by no index and no name: the default one.
PaDeviceIndex trouver(const Demande& d) {
    const int n = Pa_GetDeviceCount();
    if (d.sortie && d.index < 0 && d.nom.empty()) return Pa_GetDefaultOutputDevice();
    auto nom_de = [](int i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        return vistrel::utf8_echappe(info && info->name ? info->name : "");
    };
    auto convient = [&](int i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        return !d.sortie || (info && info->maxOutputChannels > 0);
    };
    if (d.index >= 0 && d.index < n && (d.nom.empty() || nom_de(d.index) == d.nom)) return d.index;
    for (int i = 0; i < n; ++i)
        if (!d.nom.empty() && nom_de(i) == d.nom && convient(i)) return i;
    return paNoDevice;
}

// Reads one command; false once the engine is gone or done.
bool lire_commande(std::string& ligne) {
    static char tampon[aide::PAQUET_MAX];
    for (;;) {
        const ssize_t lu = ::recv(aide::DESCRIPTEUR, tampon, sizeof tampon, 0);
        if (lu < 0 && errno == EINTR) continue;
        if (lu <= 0) return false;
        ligne.assign(tampon, static_cast<std::size_t>(lu));
        return true;
    }
}

// Opens; false (and the refusal said) when the device refuses.
bool ouvrir(const Demande& d, PaStream*& s, bool& tenir, FluxSortie*& sortie) {
    const char* quoi = d.sortie ? "ouverture du flux de sortie" : "ouverture du flux d'entrée";
    const PaDeviceIndex appareil = trouver(d);
    const PaDeviceInfo* info = appareil == paNoDevice ? nullptr : Pa_GetDeviceInfo(appareil);
    if (!info) {
        // As the tables read at this helper's start have it: the device is not there now.
        const std::string quel = d.nom.empty() ? "n° " + std::to_string(d.index) : "« " + d.nom + " »";
        const std::string absent = d.sortie && d.index < 0 && d.nom.empty() ? "aucune sortie audio par défaut"
                                   : d.sortie                               ? "sortie " + quel + " absente"
                                                                            : "entrée " + quel + " absente";
        envoyer_texte(d.id, aide::REFUS, std::string(quoi) + " : " + absent);
        return false;
    }
    static Flux flux;
    static FluxSortie vers_sortie;
    flux.id = d.id;
    flux.canaux = d.canaux;
    vers_sortie.id = d.id;
    vers_sortie.canaux = d.canaux;
    vers_sortie.avance.emplace(d.taux, d.canaux);
    PaStreamParameters p{};
    p.device = appareil;
    p.channelCount = d.canaux;
    p.sampleFormat = paInt16;
    p.suggestedLatency = d.latence >= 0.0 ? d.latence
                         : d.sortie       ? info->defaultHighOutputLatency
                                          : info->defaultHighInputLatency;
    const PaError r = d.sortie ? Pa_OpenStream(&s, nullptr, &p, d.taux, d.trames, paNoFlag, &rappel_sortie, &vers_sortie)
                               : Pa_OpenStream(&s, &p, nullptr, d.taux, d.trames, paNoFlag, &rappel, &flux);
    if (r == paNoError && d.sortie) sortie = &vers_sortie;
    tenir = tenir_demarrage(info->name ? info->name : "");
    if (r != paNoError && tenir) tenir_pour_toujours();
    if (r != paNoError) {
        envoyer_texte(d.id, aide::REFUS, std::string(quoi) + " : " + texte_pa(r));
        return false;
    }
    const PaStreamInfo* si = Pa_GetStreamInfo(s);
    const double taux = si ? si->sampleRate : d.taux;
    envoyer(d.id, aide::OUVERT, &taux, sizeof taux);
    return true;
}

// `parent`: the engine's number, none when started by hand.
int principal(bool lister, const char* parent) {
    detourner_bibliotheques();
    const PaError init = Pa_Initialize();
    en_initialisation.store(false);
    if (fin_demandee.load()) ::_exit(0);
    // Out of the initialisation, the engine's end ends it at once, even stopped.
    if (parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (std::to_string(::getppid()) != parent) ::_exit(0);
    }
    if (init != paNoError) {
        envoyer_texte(0, aide::ECHEC, texte_pa(init));
        return 1;
    }
    const std::string lues = tables();
    if (lues.size() + sizeof(aide::Entete) > aide::PAQUET_MAX) {
        envoyer_texte(0, aide::ECHEC, "tables des entrées trop longues");
        return 1;
    }
    envoyer(0, aide::PRET, lues.data(), lues.size());
    if (lister) return 0;
    std::string ligne;
    PaStream* s = nullptr;
    std::uint32_t id = 0;
    bool tenir = false;
    FluxSortie* sortie = nullptr;
    for (;;) {
        if (!lire_commande(ligne)) return 0;
        Demande d;
        if (!lire_demande(ligne, d)) continue;
        id = d.id;
        if (ouvrir(d, s, tenir, sortie)) break;
        // Refused: this helper's tables are done with; the engine closes it.
        while (lire_commande(ligne)) {
        }
        return 0;
    }
    bool demarre = false;
    while (lire_commande(ligne)) {
        if (sortie && lire_donnees(ligne, *sortie)) continue;
        if (demarre || ligne != "demarrer " + std::to_string(id)) continue;
        const PaError r = Pa_StartStream(s);
        if (tenir) tenir_pour_toujours();
        if (r != paNoError) {
            envoyer_texte(id, aide::REFUS, "démarrage du flux audio : " + texte_pa(r));
            break;
        }
        demarre = true;
        envoyer(id, aide::DEMARRE, nullptr, 0);
    }
    // The engine closed the socket: the stream ends with this process.
    Pa_AbortStream(s);
    Pa_CloseStream(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Ended by the kernel with the engine, even stopped; an engine already gone before that was
    // set is seen in the parent's number.
    // (A signal it can defer: it never ends inside the library's initialisation. A supervisor's
    // SIGTERM to the whole group is deferred alike. No SA_RESTART: a driver's opening blocked in the
    // initialisation is interrupted, and the initialisation goes on to its end.)
    if (argc > 1) {
        for (const int n : SIGNAUX_DU_TERMINAL) ::signal(n, SIG_IGN);
        struct sigaction sa {};
        sa.sa_handler = &fin_du_moteur;
        ::sigemptyset(&sa.sa_mask);
        for (const int n : SIGNAUX_DE_FIN) ::sigaction(n, &sa, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (std::to_string(::getppid()) != argv[1]) ::_exit(1);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A socket that is not there: started by hand, not by the engine.
    if (::fcntl(aide::DESCRIPTEUR, F_GETFD) < 0) {
        std::fprintf(stderr, "vistrel_son : programme d'aide du moteur, lancé par lui seul\n");
        return 2;
    }
    // The engine gone, or done with this stream: the process ends at once, even where its one
    // stream's driver never answers, once out of the library's initialisation. The stop signals
    // are not this thread's: they reach the one that may be blocked inside the initialisation.
    sigset_t fins, avant;
    ::sigemptyset(&fins);
    for (const int n : SIGNAUX_DE_FIN) ::sigaddset(&fins, n);
    ::pthread_sigmask(SIG_BLOCK, &fins, &avant);
    std::thread([] {
        pollfd pf{aide::DESCRIPTEUR, POLLRDHUP, 0};
        while (!fin_demandee.load()) {
            const int n = ::poll(&pf, 1, 50);
            if (n > 0 || (n < 0 && errno != EINTR)) break;
        }
        finir_apres_initialisation();
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &avant, nullptr);
    const int code = principal(argc > 2 && std::string(argv[2]) == aide::LISTER, argc > 1 ? argv[1] : nullptr);
    ::_exit(code);  // no library teardown behind a driver that may not answer
}
