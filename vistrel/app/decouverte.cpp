/*
 * Scans the network while a small pool of threads asks the devices for their stream addresses.
 * Each notification from the discovery goes straight to the listener, and the first one carrying
 * an ONVIF address queues a resolution for that IP. Once the search is over, entries still
 * unresolved are queued too, then the list is rebuilt in its order from the futures. The map of
 * futures is shared with the discovery's threads under a mutex until the search returns, and the
 * pool is joined before the function ends.
 */
#include "vistrel/app/decouverte.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/video/discover/discover.hpp"
#include "vistrel/video/onvif_probe.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// The resolution workers of one scan: started with it, all joined before it returns.
class PoolResolutions {
public:
    explicit PoolResolutions(int fils) {
        for (int i = 0; i < fils; ++i) fils_.emplace_back("adresses-rtsp-" + std::to_string(i + 1), [this] { boucle(); });
    }
    ~PoolResolutions() { fermer(); }
    PoolResolutions(const PoolResolutions&) = delete;
    PoolResolutions& operator=(const PoolResolutions&) = delete;

    // The task and the caller hold copies of one future, so the caller can read the outcome later.
    // Whatever the work throws is stored in it and does not escape into the worker's thread.
    Futur<Json> soumettre(std::function<Json()> travail) {
        Futur<Json> futur;
        {
            std::lock_guard l(m_);
            taches_.emplace_back([futur, travail = std::move(travail)]() mutable {
                try {
                    futur.fixer_resultat(travail());
                } catch (...) {
                    futur.fixer_erreur(std::current_exception());
                }
            });
        }
        cv_.notify_one();
        return futur;
    }

    // Runs what was submitted, then joins every worker.
    void fermer() {
        {
            std::lock_guard l(m_);
            ferme_ = true;
        }
        cv_.notify_all();
        // A second call finds nothing left to join, which lets the destructor follow an explicit
        // close.
        for (auto& f : fils_)
            if (f.joignable()) f.joindre();
    }

private:
    void boucle() {
        for (;;) {
            std::function<void()> tache;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [this] { return ferme_ || !taches_.empty(); });
                // An empty queue here means the pool is closed. Tasks still queued at closing are
                // run first, so no future is left without an outcome.
                if (taches_.empty()) return;
                tache = std::move(taches_.front());
                taches_.pop_front();
            }
            // Run with the mutex released; held here, it would make the resolutions run one at a
            // time and block new submissions.
            tache();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> taches_;
    bool ferme_ = false;
    std::vector<Fil> fils_;
};

std::string texte_sans_identifiants(std::exception_ptr e) { return store::url_sans_identifiants(message_erreur(e)); }

bool a_adresse_onvif(const Json& appareil) {
    const Json* url = membre(appareil, "onvif_url");
    return url && !url->is_null() && !texte_de(*url).empty();
}

std::string ip_de(const Json& appareil) {
    const Json* ip = membre(appareil, "ip");
    return ip && !ip->is_null() ? texte_de(*ip) : std::string();
}

// One device's RTSP addresses from its camera; never fails.
Json resoudre(server::Hub& hub, const Decouverte& decouverte, Json appareil) {
    try {
        Json uris = decouverte.get_stream_uris(texte_de(appareil["onvif_url"]), "", "", DELAI_ADRESSES_S);
        if (uris.is_array() && !uris.empty()) {
            Json rtsp = Json::array();
            // An entry without "uri" becomes an empty string, so the positions still match the
            // camera's order.
            for (const auto& u : uris) rtsp.push_back(u.is_object() && u.contains("uri") ? u["uri"] : Json(""));
            appareil["rtsp"] = std::move(rtsp);
            appareil["rtsp_resolved"] = true;
        }
    } catch (...) {
        // An address with its login may be quoted by the camera's error.
        const std::string texte = texte_sans_identifiants(std::current_exception());
        const std::string ip = ip_de(appareil);
        log().warning("URI ONVIF non résolue pour %s : %s", echapper_controles(ip), echapper_controles(texte));
        hub.log("warn", ip + " : adresse RTSP non obtenue par ONVIF (" + tronquer(texte, 80) +
                            ") — saisissez-la à la main");
    }
    return appareil;
}

// Called when a resolution completes: an error from the listener ends here in the debug log and
// cannot disturb the resolution or the scan.
void transmettre(const Decouverte::Trouve& trouve, const Json& appareil) {
    try {
        trouve(appareil);
    } catch (...) {
        log().debug("Appareil non transmis : %s", texte_sans_identifiants(std::current_exception()));
    }
}

}  // namespace

Decouverte Decouverte::du_reseau() {
    video::fixer_explication_mac(macos::explication_reseau);
    Decouverte d;
    d.discover = [](bool deep, double timeout, const Trouve& trouve) {
        video::Trouve rapport;
        // Capturing `trouve` by reference is enough because the search makes its calls before it
        // returns. Without a listener, `rapport` stays empty.
        if (trouve) rapport = [&trouve](const video::DeviceEntry& e) { trouve(e.json()); };
        Json liste = Json::array();
        for (const auto& e : video::discover(deep, timeout, rapport)) liste.push_back(e.json());
        return liste;
    };
    d.get_stream_uris = [](const std::string& url, const std::string& user, const std::string& password,
                           double timeout) { return video::get_stream_uris(url, user, password, timeout); };
    d.mdns_available = [] { return video::mdns_available(); };
    return d;
}

Json discover_network(server::Hub& hub, const Decouverte& decouverte, bool deep, const Decouverte::Trouve& trouve) {
    hub.log("info", "Recherche de caméras réseau…");
    if (!decouverte.mdns_available())
        hub.log("warn", "zeroconf absent : un iPhone Tessarine sera cherché par ses ports seulement, sans son nom");

    std::map<std::string, Futur<Json>> resolues;
    std::mutex verrou;  // guards `resolues` while the discovery still notifies
    PoolResolutions pool(RESOLUTIONS_SIMULTANEES);

    auto vu = [&](const Json& appareil) {
        // The device as found goes out before its resolution is queued, so the listener gets the
        // plain entry ahead of the resolved one.
        if (trouve) trouve(appareil);
        std::optional<Futur<Json>> futur;
        {
            std::lock_guard l(verrou);
            if (!a_adresse_onvif(appareil)) return;
            const std::string ip = ip_de(appareil);
            // One resolution per IP. A device notified first without an ONVIF address, then twice
            // with one, reaches the listener three times as found but is queued only at the second
            // notification.
            if (resolues.count(ip)) return;
            Json copie = appareil;
            futur = pool.soumettre([&hub, &decouverte, copie] { return resoudre(hub, decouverte, copie); });
            resolues.emplace(ip, *futur);
        }
        // Attached once `verrou` is released, so a listener called from here cannot hold up the
        // other notifying threads.
        if (trouve) futur->quand_fini([&trouve](const Futur<Json>& f) { transmettre(trouve, f.resultat()); });
    };

    Json trouves;
    try {
        trouves = decouverte.discover(deep, DELAI_DECOUVERTE_S, vu);
    } catch (...) {
        // The workers end with what they hold before the error goes up.
        pool.fermer();
        throw;
    }
    if (!trouves.is_array()) trouves = Json::array();

    // The discovery has returned: only this thread touches `resolues` now.
    for (const auto& appareil : trouves) {
        // Catches devices whose ONVIF address is in the final list but was in no notification;
        // their resolved form appears only in the returned list.
        if (!a_adresse_onvif(appareil)) continue;
        const std::string ip = ip_de(appareil);
        if (resolues.count(ip)) continue;
        Json copie = appareil;
        resolues.emplace(ip, pool.soumettre([&hub, &decouverte, copie] { return resoudre(hub, decouverte, copie); }));
    }
    Json resultat = Json::array();
    for (const auto& appareil : trouves) {
        auto it = resolues.find(ip_de(appareil));
        // Waits for the resolution if it is still running. Entries sharing an IP all receive that
        // IP's single result.
        resultat.push_back(it != resolues.end() ? it->second.resultat() : appareil);
    }
    // Joining here also waits for the completion callbacks run by the workers; tasks and callbacks
    // refer to the caller's `hub`, `decouverte` and `trouve`, which may be gone after the return.
    pool.fermer();
    hub.log("info", std::to_string(resultat.size()) + " caméra(s) réseau trouvée(s)");
    return resultat;
}

}  // namespace vistrel::app

namespace vistrel {

// The `app::` prefix is needed: unqualified, the name would find this member function and not the
// free one.
Json VistrelApp::discover_network(bool deep, const std::function<void(const Json&)>& trouve) {
    return app::discover_network(*hub, decouverte, deep, trouve);
}

}  // namespace vistrel
