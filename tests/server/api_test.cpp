// REST data routes: provider calls off the loop with the slow-call limit, JSON bodies, the read
// routes with and without their providers, and the stop route.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client_web.hpp"
#include "vistrel/server/api.hpp"
#include "vistrel/server/web_etat.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::lire_json;
using vistrel::server::WebAPI;
namespace http = vistrel::server::http;

// Providers blocked until the test lets them go, one permit each.
struct Barriere {
    std::mutex m;
    std::condition_variable cv;
    int permis = 0;
    std::atomic<int> entres{0};
    std::atomic<int> sortis{0};

    void passer() {
        entres.fetch_add(1);
        std::unique_lock l(m);
        cv.wait(l, [&] { return permis > 0; });
        --permis;
        l.unlock();
        sortis.fetch_add(1);
    }
    void ouvrir(int n) {
        {
            std::lock_guard l(m);
            permis += n;
        }
        cv.notify_all();
    }
};

// Turns the loop until `f` holds (or a few seconds have gone).
template <typename F>
bool tourner_jusqua(asio::io_context& ioc, F f) {
    return attendre_que([&] {
        ioc.restart();
        ioc.poll();
        return f();
    });
}

TEST(Executer, QuatriemeLentAttendRapidesJamais) {
    asio::io_context ioc;
    WebAPI api;
    Barriere b;
    std::atomic<int> finis{0};
    auto lent = [&b] {
        b.passer();
        return 1;
    };
    auto rapide = [] { return 7; };

    // A fast call first: it creates no semaphore.
    int r = 0;
    auto appel_rapide = [&]() -> http::Tache<> { r = co_await api._executer(rapide); };
    asio::co_spawn(ioc, appel_rapide(), asio::detached);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return r == 7; }));
    EXPECT_EQ(api.semaphore_lents(), nullptr);

    auto appel_lent = [&]() -> http::Tache<> {
        co_await api._executer(lent, true);
        finis.fetch_add(1);
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, appel_lent(), asio::detached);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return b.entres.load() == 3; }));
    ASSERT_NE(api.semaphore_lents(), nullptr);
    EXPECT_EQ(api.semaphore_lents()->libres(), 0u);

    // Fast calls pass while the three slow ones hold their places.
    r = 0;
    for (int i = 0; i < 5; ++i) asio::co_spawn(ioc, appel_rapide(), asio::detached);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return r == 7; }));
    EXPECT_EQ(b.entres.load(), 3);

    // The first to end lets the fourth in.
    b.ouvrir(1);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return b.entres.load() == 4; }));
    EXPECT_EQ(finis.load(), 1);
    b.ouvrir(3);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return finis.load() == 4; }));
    EXPECT_EQ(api.semaphore_lents()->libres(), WebAPI::LENTS_MAX);
}

TEST(Executer, EchecRendLaPlaceEtPasseLErreur) {
    asio::io_context ioc;
    WebAPI api;
    auto echoue = []() -> int { throw std::runtime_error("caméra muette"); };
    int echecs = 0;
    std::string message;
    auto appel = [&]() -> http::Tache<> {
        try {
            co_await api._executer(echoue, true);
        } catch (const std::runtime_error& e) {
            message = e.what();
            ++echecs;
        }
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(ioc, appel(), asio::detached);
    ASSERT_TRUE(tourner_jusqua(ioc, [&] { return echecs == 5; }));
    EXPECT_EQ(message, "caméra muette");
    EXPECT_EQ(api.semaphore_lents()->libres(), WebAPI::LENTS_MAX);
}

// A waiter whose loop goes away, queued or already handed the place, gives no place away.
TEST(SemaphoreFifo, AttenteDetruiteNePerdPasDePlace) {
    for (bool remise : {false, true}) {
        std::optional<asio::io_context> ioc(std::in_place);
        auto semaphore = std::make_unique<http::SemaphoreFifo>(ioc->get_executor(), 1);
        bool tenu = false, servi = false;
        auto prendre = [&](bool* fait) -> http::Tache<> {
            co_await semaphore->acquerir();
            *fait = true;
        };
        asio::co_spawn(*ioc, prendre(&tenu), asio::detached);
        asio::co_spawn(*ioc, prendre(&servi), asio::detached);
        ioc->poll();
        ASSERT_TRUE(tenu);
        ASSERT_FALSE(servi);
        if (remise) semaphore->liberer();  // handed over, not yet resumed
        ioc.reset();
        EXPECT_FALSE(servi);
        EXPECT_EQ(semaphore->libres(), remise ? 1u : 0u) << remise;
        if (!remise) {
            semaphore->liberer();
            EXPECT_EQ(semaphore->libres(), 1u);
        }
    }
}

ReponseClient get(const ServeurEssai& s, const std::string& cible) { return requete(s.port, "GET", cible); }

TEST(LecturesRest, SansFournisseurValeursFixes) {
    ServeurEssai s;
    const std::vector<std::pair<std::string, std::string>> table = {
        {"/api/config", R"({"framing": {}, "pid": {}, "target": {}})"},
        {"/api/sources", "[]"},
        {"/api/image", R"({"available": false})"},
        {"/api/vformat", R"({"available": false})"},
        {"/api/cameras", "[]"},
        {"/api/stream", R"({"active": false})"},
        {"/api/identities", "[]"},
    };
    for (const auto& [cible, attendu] : table) {
        auto r = get(s, cible + "?x=1");
        EXPECT_EQ(r.status, 200) << cible;
        EXPECT_EQ(lire_json(r.corps), lire_json(attendu)) << cible;
        EXPECT_EQ(r.entete("Content-Type").value_or(""), "application/json; charset=utf-8") << cible;
        EXPECT_FALSE(r.entete("Cache-Control")) << cible;
    }
}

TEST(LecturesRest, FournisseursRendusTelsQuels) {
    vistrel::server::FournisseursWeb f;
    std::atomic<int> appels{0};
    f.config_provider = [] {
        return lire_json(R"({"framing": {"marge": 0.1}, "target": {"mode": "x"}, "secret": 1})");
    };
    f.sources_provider = [&] {
        appels++;
        return lire_json(R"([{"kind": "usb", "index": 0, "label": "Cam"}])");
    };
    f.imaging_provider = [] { return lire_json(R"({"available": false, "reason": "aucune caméra"})"); };
    f.vformat_provider = [] { return lire_json(R"({"camera": 2, "formats": []})"); };
    f.saved_provider = [] { return lire_json(R"([{"id": 1, "connected": true}])"); };
    f.stream_provider = [] { return lire_json(R"({"active": true, "has_key": true})"); };
    f.identities_provider = [] { return lire_json(R"([{"nom": "Élise"}])"); };
    ServeurEssai s(f);

    auto config = lire_json(get(s, "/api/config").corps);
    EXPECT_EQ(config, lire_json(R"({"framing": {"marge": 0.1}, "pid": {}, "target": {"mode": "x"}})"));
    std::vector<std::string> cles;
    for (auto& [k, v] : config.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"framing", "pid", "target"}));

    EXPECT_EQ(lire_json(get(s, "/api/sources").corps)[0]["label"], "Cam");
    EXPECT_EQ(appels.load(), 1);
    EXPECT_EQ(lire_json(get(s, "/api/image").corps)["reason"], "aucune caméra");
    EXPECT_EQ(lire_json(get(s, "/api/vformat").corps)["camera"], 2);
    EXPECT_EQ(lire_json(get(s, "/api/cameras").corps)[0]["id"], 1);
    EXPECT_EQ(lire_json(get(s, "/api/stream").corps)["has_key"], true);
    EXPECT_EQ(lire_json(get(s, "/api/identities").corps)[0]["nom"], "Élise");
}

TEST(LecturesRest, FournisseurQuiEchoueDonne500EtLeServeurContinue) {
    vistrel::server::FournisseursWeb f;
    f.imaging_provider = []() -> Json { throw std::runtime_error("SOAP perdu"); };
    ServeurEssai s(f);
    EXPECT_EQ(get(s, "/api/image").status, 500);
    EXPECT_EQ(get(s, "/api/state").status, 200);
}

TEST(LecturesRest, EtatAvantToutePublication) {
    ServeurEssai s;
    auto r = get(s, "/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lire_json(r.corps), vistrel::server::Telemetry{}.to_dict());
}

TEST(Arret, UneCommandeParDemande) {
    ServeurEssai s;
    for (int i = 0; i < 2; ++i) {
        auto r = requete(s.port, "POST", "/api/shutdown", "ignoré");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lire_json(r.corps), lire_json(R"({"ok": true})"));
    }
    auto commandes = s.hub->drain_commands();
    ASSERT_EQ(commandes.size(), 2u);
    for (auto& c : commandes) EXPECT_EQ(c, lire_json(R"({"action": "shutdown"})"));
}

// A route of the table whose handler only reads its body as an object.
void partie_echo(vistrel::server::WebServer& w) {
    w.ajouter_partie([](vistrel::server::EtatWeb& e) {
        e.gestionnaires["_handle_fov"] = [](http::Requete& r) -> http::Tache<http::Reponse> {
            Json objet = co_await vistrel::server::_payload_objet(r);
            co_return http::Reponse::json(objet);
        };
    });
}

TEST(PayloadObjet, Table) {
    ServeurEssai s({}, true, partie_echo);
    struct Cas {
        std::string corps;
        int status;
        std::string reponse;
    };
    const std::vector<Cas> cas = {
        {"{}", 200, "{}"},
        {R"({"camera_id": 3})", 200, R"({"camera_id": 3})"},
        {"", 400, "JSON illisible"},
        {"{", 400, "JSON illisible"},
        {"{\"a\": \"\xff\"}", 400, "JSON illisible"},
        {"[]", 400, "Objet JSON attendu"},
        {"\"x\"", 400, "Objet JSON attendu"},
        {"3", 400, "Objet JSON attendu"},
        {"true", 400, "Objet JSON attendu"},
        {"null", 400, "Objet JSON attendu"},
    };
    for (const auto& c : cas) {
        auto r = requete(s.port, "POST", "/api/fov", c.corps, {{"Content-Type", "text/plain"}});
        EXPECT_EQ(r.status, c.status) << c.corps;
        if (c.status == 200) {
            EXPECT_EQ(lire_json(r.corps), lire_json(c.reponse)) << c.corps;
        } else {
            EXPECT_EQ(r.corps, c.reponse) << c.corps;
            EXPECT_NE(r.entete("Content-Type").value_or("").find("text/plain"), std::string::npos);
        }
    }
    auto gros = requete(s.port, "POST", "/api/fov", "{\"a\": \"" + std::string(WebAPI::CORPS_MAX, 'x') + "\"}");
    EXPECT_EQ(gros.status, 413);
}

}  // namespace
