/*
 * Finds phones by having the Avahi daemon browse for their service types, and turns resolved
 * announcements into device entries. mdns_discover registers the browsers, starts Avahi's thread
 * and then watches the clock. On that thread sur_service opens a Question for a new service, and
 * sur_resolution hands its IPv4 address to Releve::noter, which stores the entry and calls the
 * caller's function. The Releve mutex guards the records both threads touch, while the questions
 * belong to Avahi's thread until it is stopped. Built without Avahi, the browse logs that it is
 * skipped and returns nothing.
 */
#include "vistrel/video/discover/mdns.hpp"

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#ifdef VISTREL_AVEC_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#endif

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/discover/adresses.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger(LOGGER); }

// Grace given to further phones once the waiting loop has seen a first record.
constexpr double REPIT_S = 0.4;
constexpr double PAS_S = 0.05;
constexpr int DELAI_INFO_MS = 1000;

void ligne_absent() {
    log().info("zeroconf absent : découverte Bonjour ignorée — un Tessarine ne sera trouvé qu'au balayage profond");
}

// The records of one call, shared between the waiting thread and the daemon client's thread.
struct Releve {
    // Guards ordre and trouves. The trouve pointer needs no lock because it is set before the
    // client's thread starts.
    std::mutex m;
    std::vector<std::string> ordre;
    std::map<std::string, DeviceEntry> trouves;
    const Trouve* trouve = nullptr;

    bool vide() {
        std::lock_guard l(m);
        return ordre.empty();
    }

    // A motor announcement arriving after an image one for the same address replaces the entry but
    // keeps its place in ordre, and is reported again. An image announcement for a known address
    // is dropped without a report.
    void noter(std::string_view type_, const std::string& label, const std::string& ip) {
        auto e = entree_annonce(type_, label, ip);
        if (!e) return;
        DeviceEntry copie;
        {
            // The lock ends with this block, before the caller's function runs: a slow callback
            // must not hold up vide(), which the waiting loop calls at every step.
            std::lock_guard l(m);
            const bool connue = trouves.count(ip) > 0;
            // An image announcement never replaces an entry; a motor one always writes it anew.
            if (connue && type_ != TESSARINE_SERVICE) return;
            if (!connue) ordre.push_back(ip);
            trouves[ip] = *e;
            copie = *e;
        }
        if (!*trouve) return;
        try {
            (*trouve)(copie);
        } catch (...) {
            // Nothing may cross the daemon client's C callbacks: the browse goes on.
            log().exception(journal::Niveau::DEBUG, std::current_exception(), "Appareil non transmis");
        }
    }

    std::vector<DeviceEntry> liste() {
        std::lock_guard l(m);
        std::vector<DeviceEntry> r;
        // at() finds every address of ordre, since noter fills both containers under one lock.
        for (const auto& ip : ordre) r.push_back(trouves.at(ip));
        return r;
    }
};

#ifdef VISTREL_AVEC_AVAHI

struct Appel;

// One service-information query, bounded by its own time-out.
struct Question {
    Appel* appel = nullptr;
    std::string_view type_;
    std::string nom;
    // Null in resolveur or delai means there is nothing to free, either because it was never
    // created or because finir has already released it.
    AvahiServiceResolver* resolveur = nullptr;
    AvahiTimeout* delai = nullptr;
};

struct Appel {
    Releve releve;
    AvahiThreadedPoll* boucle = nullptr;
    AvahiClient* client = nullptr;
    // A list, because Avahi keeps the address of each Question as callback data and adding
    // elements to a list never moves the others.
    std::list<Question> questions;  // touched on the client's thread only, then after it stopped

    // Whichever comes first, the answer or the time-out, must cancel the other, or it would fire
    // later on a closed question. Clearing the pointers makes a second call harmless, which the
    // final clean-up relies on when it goes through all questions again.
    void finir(Question& q) {
        if (q.resolveur) avahi_service_resolver_free(q.resolveur);
        q.resolveur = nullptr;
        if (q.delai) avahi_threaded_poll_get(boucle)->timeout_free(q.delai);
        q.delai = nullptr;
    }
};

// Builds the name used in the log lines: "Salon", "_rtsp._tcp" and "local" give
// "Salon._rtsp._tcp.local.".
std::string nom_complet(const char* label, const char* type, const char* domaine) {
    return std::string(label ? label : "") + "." + (type ? type : "") + "." + (domaine ? domaine : "") + ".";
}

void sur_delai(AvahiTimeout*, void* donnees) {
    auto* q = static_cast<Question*>(donnees);
    q->appel->finir(*q);  // no answer in time: no information
}

// Takes one result per question: success or failure, the resolver is freed at the end, so a
// service contributes at most one address. The catch keeps C++ exceptions out of Avahi's C code
// and still lets finir run.
void sur_resolution(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent evenement,
                    const char* label, const char*, const char*, const char*, const AvahiAddress* adresse,
                    uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* donnees) {
    auto* q = static_cast<Question*>(donnees);
    try {
        if (evenement == AVAHI_RESOLVER_FAILURE) {
            const int e = avahi_client_errno(q->appel->client);
            if (e != AVAHI_ERR_TIMEOUT)
                log().debug("Bonjour : info illisible pour %s (%s)", echapper_controles(q->nom), avahi_strerror(e));
        } else if (adresse && adresse->proto == AVAHI_PROTO_INET) {
            char texte[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(texte, sizeof texte, adresse);
            q->appel->releve.noter(q->type_, label ? label : "", texte);
        }
    } catch (...) {
        log().exception(journal::Niveau::DEBUG, std::current_exception(), "Appareil non transmis");
    }
    q->appel->finir(*q);
}

void sur_service(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocole, AvahiBrowserEvent evenement,
                 const char* label, const char* type, const char* domaine, AvahiLookupResultFlags, void* donnees) {
    if (evenement != AVAHI_BROWSER_NEW) return;  // a withdrawn service stays found
    // The paired type is the one from MDNS_SERVICES, with its ".local." ending. Avahi's own type
    // argument lacks that ending and would not match the constants noter and entree_annonce
    // compare against.
    auto* paire = static_cast<std::pair<Appel*, std::string_view>*>(donnees);
    Appel* appel = paire->first;
    try {
        Question& q = appel->questions.emplace_back();
        q.appel = appel;
        q.type_ = paire->second;
        q.nom = nom_complet(label, type, domaine);
        // The resolver's answer comes through the event loop this callback is running in, so it
        // cannot arrive before the time-out below is attached.
        q.resolveur = avahi_service_resolver_new(appel->client, interface, protocole, label, type, domaine,
                                                 AVAHI_PROTO_INET, AvahiLookupFlags(0), sur_resolution, &q);
        // The question stays in the list with null pointers, which finir skips.
        if (!q.resolveur) {
            log().debug("Bonjour : info illisible pour %s (%s)", echapper_controles(q.nom),
                        avahi_strerror(avahi_client_errno(appel->client)));
            return;
        }
        timeval quand{};
        // Sets the deadline to one second from now.
        avahi_elapse_time(&quand, DELAI_INFO_MS, 0);
        q.delai = avahi_threaded_poll_get(appel->boucle)->timeout_new(avahi_threaded_poll_get(appel->boucle), &quand,
                                                                     sur_delai, &q);
    } catch (...) {
        log().exception(journal::Niveau::DEBUG, std::current_exception(), "Appareil non transmis");
    }
}

void sur_client(AvahiClient*, AvahiClientState, void*) {}

#endif

}  // namespace

// The motor service is accepted under any label, the image service only when its label contains
// "tessarine" in any case, since other devices announce RTSP too. "Tessarine Salon" passes, "NAS"
// is ignored.
std::optional<DeviceEntry> entree_annonce(std::string_view type_, const std::string& label, const std::string& ip) {
    if (type_ == RTSP_SERVICE && minuscules(label).find("tessarine") == std::string::npos) return std::nullopt;
    DeviceEntry e;
    e.ip = ip;
    e.name = label.empty() ? "Tessarine " + ip : label;
    // The ports are the fixed ones, not the port carried by the announcement.
    e.ports = std::vector<int>{TESSARINE_STREAM_PORT, TESSARINE_CONTROL_PORT};
    e.method = "tessarine";
    e.rtsp = std::vector<std::string>{tessarine_url(ip)};
    return e;
}

#ifdef VISTREL_AVEC_AVAHI

// Without the flag that tolerates a missing daemon, creating the client fails when none is
// running, so a non-null client is the whole test.
bool mdns_available() {
    AvahiSimplePoll* boucle = avahi_simple_poll_new();
    if (!boucle) return false;
    int erreur = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(boucle), AvahiClientFlags(0), sur_client, nullptr, &erreur);
    const bool present = client != nullptr;
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(boucle);
    return present;
}

std::vector<DeviceEntry> mdns_discover(double timeout, const Trouve& trouve) {
    Appel appel;
    appel.releve.trouve = &trouve;
    // Filled completely before the browsers take pointers to its elements, since later growth
    // could move them. It is declared before the closing guard, so it outlives the client's
    // thread.
    std::vector<std::pair<Appel*, std::string_view>> types;
    for (auto t : MDNS_SERVICES) types.emplace_back(&appel, t);

    appel.boucle = avahi_threaded_poll_new();
    if (!appel.boucle) {
        log().warning("Bonjour indisponible : %s", avahi_strerror(AVAHI_ERR_NO_MEMORY));
        return {};
    }
    // However this call is left, the client's thread is stopped before anything it touches goes.
    struct Fermeture {
        Appel& a;
        bool lancee = false;
        // The order matters: the thread stops first so no callback runs during the clean-up, then
        // the questions release their resolvers and time-outs, then the client goes with its
        // browsers, and last the loop they were all attached to. A second call finds boucle null
        // and does nothing.
        void fermer() {
            if (!a.boucle) return;
            if (lancee) avahi_threaded_poll_stop(a.boucle);
            lancee = false;
            for (auto& q : a.questions) a.finir(q);
            if (a.client) avahi_client_free(a.client);
            a.client = nullptr;
            avahi_threaded_poll_free(a.boucle);
            a.boucle = nullptr;
        }
        ~Fermeture() { fermer(); }
    } fermeture{appel};

    int erreur = 0;
    appel.client =
        avahi_client_new(avahi_threaded_poll_get(appel.boucle), AvahiClientFlags(0), sur_client, nullptr, &erreur);
    (void)erreur;
    if (!appel.client) {
        // No daemon reachable over the system bus: the browsing is not there to be had.
        ligne_absent();
        return {};
    }
    for (auto& t : types) {
        // Avahi takes the domain separately, so the ending is cut off: "_rtsp._tcp.local." becomes
        // "_rtsp._tcp".
        const std::string type(t.second.substr(0, t.second.size() - std::string_view(".local.").size()));
        if (!avahi_service_browser_new(appel.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), "local",
                                       AvahiLookupFlags(0), sur_service, &t)) {
            log().warning("Bonjour indisponible : %s", avahi_strerror(avahi_client_errno(appel.client)));
            return {};
        }
    }
    // Started after the browsers are registered, so creating them needs no lock on the loop.
    if (avahi_threaded_poll_start(appel.boucle) < 0) {
        log().warning("Bonjour indisponible : %s", avahi_strerror(AVAHI_ERR_FAILURE));
        return {};
    }
    fermeture.lancee = true;

    // With a timeout of 2 s and a first record at 0.30 s, the loop notices it by about 0.35 s and
    // leaves some 0.4 s later, near 0.8 s. With no record it runs the full 2 s.
    const double fin = monotone_s() + timeout;
    std::optional<double> premier;
    while (monotone_s() < fin) {
        if (!premier && !appel.releve.vide()) premier = monotone_s();
        if (premier && monotone_s() - *premier > REPIT_S) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(PAS_S));
    }
    // Stopped and freed before the list is built: no listener runs after this.
    fermeture.fermer();
    return appel.releve.liste();
}

#else

bool mdns_available() { return false; }

std::vector<DeviceEntry> mdns_discover(double, const Trouve&) {
    ligne_absent();
    return {};
}

#endif

}  // namespace vistrel::video
