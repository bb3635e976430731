// The network scan route: a single JSON answer, or one JSON line per device as it is reported
// from the scan's threads, then the whole list; failures, empty scans and clients that leave.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_web.hpp"
#include "vistrel/server/http/async.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::lire_json;
using Trouve = std::function<void(Json)>;

// The head and the body lines of a streamed answer read until the server closes.
struct Flux {
    std::string tete;
    std::vector<std::string> lignes;
};

Flux lire_flux(int port, const std::string& cible) {
    Brut b(port, get_brut(port, cible));
    b.lire_jusqu_a(std::string::npos);
    Flux f;
    const std::string& tout = b.recu();
    auto fin_tete = tout.find("\r\n\r\n");
    if (fin_tete == std::string::npos) return f;
    f.tete = tout.substr(0, fin_tete);
    std::size_t i = fin_tete + 4;
    while (i < tout.size()) {
        auto j = tout.find('\n', i);
        f.lignes.push_back(tout.substr(i, j == std::string::npos ? std::string::npos : j - i + 1));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return f;
}

Json appareil(const std::string& nom, int n) { return Json{{"nom", nom}, {"ip", "127.0.0." + std::to_string(n)}}; }

TEST(Decouverte, SansProviderUnTableauMemeEnFlux) {
    ServeurEssai s;
    for (const char* cible : {"/api/discover", "/api/discover?flux=1", "/api/discover?flux=1&deep=1"}) {
        auto r = requete(s.port, "GET", cible);
        EXPECT_EQ(r.status, 200) << cible;
        EXPECT_EQ(r.corps, "[]") << cible;
        EXPECT_EQ(r.entete("Content-Type").value_or(""), "application/json; charset=utf-8") << cible;
    }
}

// Only the exact text "1" turns each switch on.
TEST(Decouverte, ReponseUniqueEtValeursDesInterrupteurs) {
    std::mutex m;
    std::vector<std::pair<bool, bool>> appels;  // (deep, trouve given)
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [&](bool deep, const Trouve& trouve) {
        std::lock_guard l(m);
        appels.emplace_back(deep, static_cast<bool>(trouve));
        return Json::array({appareil("Caméra", 5)});
    };
    ServeurEssai s(f);
    struct Cas {
        std::string requete;
        bool deep;
    };
    const std::vector<Cas> cas = {{"", false},          {"?deep=1", true},    {"?deep=true", false},
                                  {"?deep=yes", false}, {"?deep=01", false},  {"?flux=true&deep=1", true},
                                  {"?flux=01", false},  {"?flux=&deep=", false}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.requete);
        auto r = requete(s.port, "GET", "/api/discover" + c.requete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lire_json(r.corps), Json::array({appareil("Caméra", 5)}));
        std::lock_guard l(m);
        ASSERT_FALSE(appels.empty());
        EXPECT_EQ(appels.back(), std::make_pair(c.deep, false));
    }
}

TEST(Decouverte, EchecDeLaReponseUniqueEst500) {
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [](bool, const Trouve&) -> Json { throw std::runtime_error("réseau absent"); };
    ServeurEssai s(f);
    EXPECT_EQ(requete(s.port, "GET", "/api/discover").status, 500);
}

// Reports made from several threads at once: every one is a line, in any order, before the
// last line, which is the provider's list; accents are written as themselves.
TEST(Decouverte, FluxDesRapportsDePlusieursFilsPuisLaFin) {
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [](bool deep, const Trouve& trouve) {
        EXPECT_FALSE(deep);
        std::vector<std::thread> fils;
        for (int k = 0; k < 4; ++k) {
            fils.emplace_back([&trouve, k] {
                trouve(appareil("Caméra n°" + std::to_string(k), k));
                // The same device better known: reported again.
                Json mieux = appareil("Caméra n°" + std::to_string(k), k);
                mieux["rtsp_resolved"] = true;
                trouve(mieux);
            });
        }
        for (auto& t : fils) t.join();
        return Json::array({appareil("Téléphone", 9)});
    };
    ServeurEssai s(f);
    Flux flux = lire_flux(s.port, "/api/discover?flux=1");
    EXPECT_NE(flux.tete.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(flux.tete.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << flux.tete;
    EXPECT_NE(flux.tete.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(flux.tete.find("Content-Length"), std::string::npos);
    ASSERT_EQ(flux.lignes.size(), 9u);
    std::multiset<std::string> attendues;
    for (int k = 0; k < 4; ++k) {
        const std::string nom = "Caméra n°" + std::to_string(k);
        const std::string ip = "127.0.0." + std::to_string(k);
        attendues.insert("{\"appareil\": {\"nom\": \"" + nom + "\", \"ip\": \"" + ip + "\"}}\n");
        attendues.insert("{\"appareil\": {\"nom\": \"" + nom + "\", \"ip\": \"" + ip + "\", \"rtsp_resolved\": true}}\n");
    }
    std::multiset<std::string> recues(flux.lignes.begin(), flux.lignes.end() - 1);
    EXPECT_EQ(recues, attendues);
    EXPECT_EQ(flux.lignes.back(), "{\"fin\": [{\"nom\": \"Téléphone\", \"ip\": \"127.0.0.9\"}]}\n");
}

TEST(Decouverte, FluxSansAppareilEtFluxEnEchec) {
    std::atomic<bool> echouer{false};
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [&](bool, const Trouve& trouve) -> Json {
        if (!echouer.load()) return Json::array();
        trouve(appareil("Caméra", 1));
        std::string texte(150, 'x');
        for (int i = 0; i < 150; ++i) texte += "é";
        throw std::runtime_error(texte);
    };
    ServeurEssai s(f);
    Flux vide = lire_flux(s.port, "/api/discover?flux=1");
    ASSERT_EQ(vide.lignes.size(), 1u);
    EXPECT_EQ(vide.lignes[0], "{\"fin\": []}\n");

    // 300 characters of text: the first 200 are kept (characters, not bytes).
    echouer.store(true);
    Flux echec = lire_flux(s.port, "/api/discover?flux=1&deep=1");
    EXPECT_NE(echec.tete.find("HTTP/1.1 200"), std::string::npos);
    ASSERT_EQ(echec.lignes.size(), 2u);
    EXPECT_EQ(echec.lignes[0], "{\"appareil\": {\"nom\": \"Caméra\", \"ip\": \"127.0.0.1\"}}\n");
    std::string cinquante_e;
    for (int i = 0; i < 50; ++i) cinquante_e += "é";
    EXPECT_EQ(echec.lignes[1], "{\"fin\": [], \"erreur\": \"" + std::string(150, 'x') + cinquante_e + "\"}\n");
}

// Three deep scans whose clients leave: each one's next write fails and its wait is abandoned,
// giving its slow-call place back while the scan itself still runs; a fourth deep scan is served
// at once, and the abandoned scans' later reports go nowhere.
TEST(Decouverte, ClientPartiLibereLaPlaceDuScan) {
    std::mutex m;
    std::condition_variable cv;
    bool partis = false, relacher = false;
    std::atomic<int> appels{0}, bloques{0}, sortis{0};
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [&](bool deep, const Trouve& trouve) -> Json {
        EXPECT_TRUE(deep);
        if (appels.fetch_add(1) >= 3) return Json::array({appareil("Rapide", 4)});
        trouve(appareil("Premier", 1));
        bloques.fetch_add(1);
        std::unique_lock l(m);
        cv.wait(l, [&] { return partis; });
        l.unlock();
        // Enough lines for the write to a closed peer to fail.
        for (int i = 0; i < 200; ++i) trouve(appareil("Après", i % 250));
        l.lock();
        cv.wait(l, [&] { return relacher; });
        for (int i = 0; i < 5; ++i) trouve(appareil("Abandonné", i));
        sortis.fetch_add(1);
        return Json::array();
    };
    {
        ServeurEssai s(f);
        std::vector<std::unique_ptr<Brut>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Brut>(s.port, get_brut(s.port, "/api/discover?flux=1&deep=1")));
            auto& b = *clients.back();
            auto fin_tete = b.lire_jusqu_au_motif("\r\n\r\n");
            ASSERT_NE(fin_tete, std::string::npos);
            ASSERT_NE(b.lire_jusqu_au_motif("\n", fin_tete + 4), std::string::npos);
            EXPECT_NE(b.recu().find("{\"appareil\": {\"nom\": \"Premier\", \"ip\": \"127.0.0.1\"}}\n"), std::string::npos);
        }
        ASSERT_TRUE(attendre_que([&] { return bloques.load() == 3; }));
        for (auto& c : clients) {
            boost::system::error_code ec;
            c->socket().close(ec);
        }
        {
            std::lock_guard l(m);
            partis = true;
        }
        cv.notify_all();
        auto r = requete(s.port, "GET", "/api/discover?deep=1");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lire_json(r.corps), Json::array({appareil("Rapide", 4)}));
        EXPECT_EQ(sortis.load(), 0);
        {
            std::lock_guard l(m);
            relacher = true;
        }
        cv.notify_all();
        ASSERT_TRUE(attendre_que([&] { return sortis.load() == 3; }));
        // A new scan is served at once after the abandoned ones.
        EXPECT_EQ(requete(s.port, "GET", "/api/discover?deep=1").status, 200);
    }
}

}  // namespace

namespace {

namespace http = vistrel::server::http;

// An abandoned wait for a place leaves the queue, or passes on the place it was just handed.
TEST(Annulation, AttenteDePlaceAbandonnee) {
    for (bool remise : {false, true}) {
        SCOPED_TRACE(remise);
        asio::io_context ioc;
        http::SemaphoreFifo semaphore(ioc.get_executor(), 1);
        http::Annulation annulation;
        int tenus = 0, annulees = 0, suivants = 0;
        auto prendre = [&](http::Annulation* a, int* compte) -> http::Tache<> {
            try {
                co_await semaphore.acquerir(a);
                ++*compte;
            } catch (const http::Annulee&) {
                ++annulees;
            }
        };
        asio::co_spawn(ioc, prendre(nullptr, &tenus), asio::detached);
        asio::co_spawn(ioc, prendre(&annulation, &tenus), asio::detached);
        asio::co_spawn(ioc, prendre(nullptr, &suivants), asio::detached);
        ioc.poll();
        ASSERT_EQ(tenus, 1);
        if (remise) semaphore.liberer();  // handed to the second waiter, which has not resumed
        annulation.annuler();
        ioc.poll();
        EXPECT_EQ(annulees, 1);
        EXPECT_EQ(tenus, 1);
        if (!remise) {
            EXPECT_EQ(suivants, 0);
            semaphore.liberer();
            ioc.restart();
            ioc.poll();
        }
        EXPECT_EQ(suivants, 1);
        EXPECT_EQ(semaphore.libres(), 0u);
        // A wait made after the cancellation fails at once.
        asio::co_spawn(ioc, prendre(&annulation, &tenus), asio::detached);
        ioc.restart();
        ioc.poll();
        EXPECT_EQ(annulees, 2);
    }
}

// An abandoned wait on a worker's job returns at once; the job runs on to its end.
TEST(Annulation, TravailAbandonneContinueSurSonFil) {
    asio::io_context ioc;
    http::PoolTravail pool("essai-annul", 1);
    http::Annulation annulation;
    std::mutex m;
    std::condition_variable cv;
    bool lacher = false;
    std::atomic<bool> fini{false};
    bool annulee = false;
    auto travail = [&] {
        std::unique_lock l(m);
        cv.wait(l, [&] { return lacher; });
        fini.store(true);
        return 3;
    };
    auto attendre = [&]() -> http::Tache<> {
        try {
            co_await pool.executer(travail, &annulation);
        } catch (const http::Annulee&) {
            annulee = true;
        }
    };
    asio::co_spawn(ioc, attendre(), asio::detached);
    ioc.poll();
    annulation.annuler();
    ioc.restart();
    ioc.poll();
    EXPECT_TRUE(annulee);
    EXPECT_FALSE(fini.load());
    {
        std::lock_guard l(m);
        lacher = true;
    }
    cv.notify_all();
    ioc.restart();
    ioc.run();  // the job's answer still reaches the loop, which then has nothing left
    EXPECT_TRUE(fini.load());
}

}  // namespace
