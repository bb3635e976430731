#pragma once
// The interface's network gauge: the machine's throughput, read once a second while somebody
// looks at the gauge, and the bytes the engine sends to devices of the home network.
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "vistrel/reseau/reseau.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::server {
class WebServer;
}

namespace vistrel::server::reseau {

using vistrel::reseau::Compteurs;
using vistrel::reseau::Etats;

class WebReseau {
public:
    static constexpr double PERIODE_S = 1.0;
    static constexpr double LECTEUR_S = 5.0;
    using Lecteur = std::function<std::optional<std::pair<Compteurs, Etats>>()>;

    // `lire` and `horloge` (monotonic seconds) stand in for the system in tests.
    WebReseau(std::shared_ptr<Hub> hub, Lecteur lire = [] { return vistrel::reseau::lire_compteurs(); },
              std::function<double()> horloge = {});
    ~WebReseau();
    WebReseau(const WebReseau&) = delete;
    WebReseau& operator=(const WebReseau&) = delete;

    // Bytes of an answer to a device; the local window is never counted.
    void _compter_appareil(const http::Requete& requete, std::size_t octets);
    // One pass of the measuring loop after its sleep; true when the counters were read.
    http::Tache<bool> _mesurer_une_fois();
    // Ends when the hub stops running or `arret` (the server's stop) is set.
    http::Tache<> _mesurer_reseau(const std::atomic<bool>* arret = nullptr);
    // The gauge payload; every call counts as a reading of the gauge.
    Json etat_reseau();
    http::Tache<http::Reponse> _handle_reseau(http::Requete& requete);

    std::int64_t octets_appareils() const { return _octets_appareils; }

private:
    std::shared_ptr<Hub> hub_;
    Lecteur lire_;
    std::function<double()> horloge_;
    double _reseau_lu_a = -std::numeric_limits<double>::infinity();
    std::optional<vistrel::reseau::Debits> _debits;
    Etats _etats;
    bool _reseau_dispo = true;
    std::int64_t _octets_appareils = 0;
    std::unique_ptr<http::PoolTravail> pool_;
};

// Installs the meter's count, its loop and GET /api/reseau; before start() only.
std::shared_ptr<WebReseau> installer_reseau(WebServer& serveur);

}  // namespace vistrel::server::reseau
