/*
 * Measures network rates only while somebody reads the gauge. Each etat_reseau call stamps the
 * time, and the background loop skips its reading once that stamp is older than LECTEUR_S. The
 * system counters are read on a pool, away from the event loop, then noted together with the bytes
 * counted by _compter_appareil. installer_reseau connects the counting, the loop and the handler
 * to the web server.
 */
#include "vistrel/server/reseau/reseau.hpp"


#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/server/web_etat.hpp"

namespace vistrel::server::reseau {

using http::Reponse;
using http::Requete;
using http::Tache;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.reseau"); }

}  // namespace

WebReseau::WebReseau(std::shared_ptr<Hub> hub, Lecteur lire, std::function<double()> horloge)
    : hub_(std::move(hub)), lire_(std::move(lire)), horloge_(horloge ? std::move(horloge) : [] { return monotone_s(); }),
      pool_(std::make_unique<http::PoolTravail>("compteurs", 1)) {}

WebReseau::~WebReseau() = default;

// A request with no known remote address is counted; only a loopback address is left out.
void WebReseau::_compter_appareil(const Requete& requete, std::size_t octets) {
    if (requete.distante) {
        const std::string a = requete.distante->address().to_string();
        if (a == "127.0.0.1" || a == "::1" || a == "localhost") return;
    }
    _octets_appareils += static_cast<std::int64_t>(octets);
}

Tache<bool> WebReseau::_mesurer_une_fois() {
    // The stamp starts at minus infinity, so nothing is read before the first etat_reseau. With a
    // stamp at 100.0 s and a limit of 5 s, a pass at 104.9 measures and one at 105.1 does not.
    if (horloge_() - _reseau_lu_a > LECTEUR_S) co_return false;
    if (!_debits) _debits.emplace();
    std::optional<std::pair<Compteurs, Etats>> lu;
    try {
        auto lire = lire_;
        lu = co_await pool_->executer(lire);
    } catch (const std::exception& e) {
        log().debug("Compteurs réseau illisibles : %s", e.what());
        co_return false;
    }
    const double now = horloge_();
    const std::pair<double, double> appareils{0.0, static_cast<double>(_octets_appareils)};
    // Without system counters the gauge is marked unavailable, yet the device bytes are still
    // noted so that their rate goes on.
    if (!lu) {
        _reseau_dispo = false;
        _debits->noter(now, Compteurs{{"appareils", appareils}});
        co_return true;
    }
    _etats = std::move(lu->second);
    _reseau_dispo = true;
    Compteurs c = std::move(lu->first);
    c["appareils"] = appareils;
    _debits->noter(now, c);
    co_return true;
}

Tache<> WebReseau::_mesurer_reseau(const std::atomic<bool>* arret) {
    _debits.emplace();
    auto continuer = [&] { return hub_->running.load() && !(arret && arret->load()); };
    while (continuer()) {
        co_await http::dormir(PERIODE_S);
        // Checked again after the sleep, so a stop that came meanwhile is not followed by another
        // reading.
        if (!continuer()) break;
        co_await _mesurer_une_fois();
    }
}

Json WebReseau::etat_reseau() {
    // Stamped before anything else: this is what lets the next pass of the loop measure.
    _reseau_lu_a = horloge_();
    if (!_debits) return vistrel::reseau::publier(vistrel::reseau::Debits(), {}, 0.0, _reseau_dispo);
    return vistrel::reseau::publier(*_debits, _etats, _debits->mbps("appareils").second, _reseau_dispo);
}

Tache<Reponse> WebReseau::_handle_reseau(Requete&) { co_return Reponse::json(etat_reseau()); }

std::shared_ptr<WebReseau> installer_reseau(WebServer& serveur) {
    auto r = std::make_shared<WebReseau>(serveur.etat().hub);
    serveur.ajouter_partie([r](EtatWeb& e) {
        // The raw pointers hold because the "_handle_reseau" handler below keeps a shared pointer
        // to the same object.
        e.compter_appareil = [w = r.get()](const Requete& q, std::size_t n) { w->_compter_appareil(q, n); };
        e.etat_reseau = [w = r.get()] { return w->etat_reseau(); };
        e.gestionnaires["_handle_reseau"] = [r](Requete& q) { return r->_handle_reseau(q); };
        e.taches_de_fond.push_back([w = r.get(), &e] { return w->_mesurer_reseau(&e.arret); });
    });
    return r;
}

}  // namespace vistrel::server::reseau
