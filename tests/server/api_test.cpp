// REST data routes: provider calls off the loop with the slow-call limit, JSON bodies, the read
// routes with and without their providers, and the stop route.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "client_web.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/revision.hpp"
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

// The measure provider answers the body it was given.
vistrel::server::FournisseursWeb fov_echo() {
    vistrel::server::FournisseursWeb f;
    f.fov_provider = [](const Json& corps) { return corps; };
    return f;
}

TEST(PayloadObjet, Table) {
    ServeurEssai s(fov_echo());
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

TEST(Curseurs, Table) {
    using vistrel::server::lire_curseurs;
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"", "{}"},
        {"3:12,4:abc,,5,:7, 6 : 9 ", R"({"3": 12, "6": 9})"},
        {"3:12,3:15", R"({"3": 15})"},
        {"-1:4", R"({"-1": 4})"},
        {"3:-2,3:+2,3:1.5", "{}"},
        {"7:18446744073709551615", R"({"7": 18446744073709551615})"},
        {"7:18446744073709551616,8:99999999999999999999999", "{}"},
        {"2:007", R"({"2": 7})"},
    };
    for (const auto& [depuis, attendu] : cas) EXPECT_EQ(lire_curseurs(depuis), lire_json(attendu)) << depuis;
}

TEST(Identifiant, Table) {
    using vistrel::server::lire_identifiant;
    EXPECT_EQ(lire_identifiant("-1"), -1);
    EXPECT_EQ(lire_identifiant(" 12 "), 12);
    EXPECT_EQ(lire_identifiant("+3"), 3);
    EXPECT_EQ(lire_identifiant("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(lire_identifiant("-9223372036854775808"), INT64_MIN);
    for (const char* t : {"", " ", "abc", "1.5", "-", "9223372036854775808", "99999999999999999999", "1 2"})
        EXPECT_FALSE(lire_identifiant(t)) << t;
}

TEST(ChoixFov, Table) {
    const std::vector<std::pair<std::string, std::string>> cas = {
        {R"({"courbe": true, "reset": true})", "courbe"},
        {R"({"aller_zoom": 0})", "aller_zoom"},
        {R"({"aller_zoom": 0.5})", "aller_zoom"},
        {R"({"recadrage": {"x": 1}})", "recadrage"},
        {R"({"reset": true})", "reset"},
        {R"({"reset": false})", ""},
        {R"({"courbe": 0})", ""},
        {R"({"courbe": "", "recadrage": [], "reset": {}})", ""},
        {R"({"aller_zoom": null})", ""},
        {"{}", ""},
    };
    for (const auto& [corps, attendu] : cas) EXPECT_EQ(vistrel::server::choix_fov(lire_json(corps)), attendu) << corps;
}

struct Appels {
    std::mutex m;
    std::vector<std::string> vus;
    void noter(std::string v) {
        std::lock_guard l(m);
        vus.push_back(std::move(v));
    }
    std::vector<std::string> prendre() {
        std::lock_guard l(m);
        return std::exchange(vus, {});
    }
};

TEST(Etalonnage, RoutesEtLeursFournisseurs) {
    auto appels = std::make_shared<Appels>();
    vistrel::server::FournisseursWeb f;
    f.trace_provider = [appels](const Json& c) {
        appels->noter("trace " + vistrel::ecrire_json(c));
        return Json{{"echanges", Json::array()}, {"curseurs", c}};
    };
    f.position_provider = [appels](std::optional<std::int64_t> id) {
        appels->noter(id ? "position " + std::to_string(*id) : "position");
        return Json{{"available", true}};
    };
    auto nommer = [appels](std::string nom) {
        return [appels, nom](const Json& c) {
            appels->noter(nom + " " + vistrel::ecrire_json(c));
            return Json{{"ok", true}, {"par", nom}};
        };
    };
    f.fov_provider = nommer("mesure");
    f.fov_courbe_provider = nommer("courbe");
    f.fov_zoom_provider = nommer("zoom");
    f.fov_reset_provider = [appels] {
        appels->noter("reset");
        return Json{{"ok", true}};
    };
    f.etalonnage_provider = nommer("etalonnage");
    f.inventaire_provider = nommer("inventaire");
    ServeurEssai s(f);

    auto r = get(s, "/api/trace?depuis=1:57,2:x&lectures=1");
    EXPECT_EQ(lire_json(r.corps)["curseurs"], lire_json(R"({"1": 57, "_lectures": 1})"));
    get(s, "/api/trace?lectures=true");
    EXPECT_EQ(appels->prendre(), (std::vector<std::string>{R"(trace {"1": 57, "_lectures": 1})", "trace {}"}));

    EXPECT_EQ(get(s, "/api/position").status, 200);
    EXPECT_EQ(get(s, "/api/position?camera_id=-1").status, 200);
    for (const char* mauvais : {"", "abc", "1.5", "99999999999999999999"}) {
        auto m = get(s, std::string("/api/position?camera_id=") + mauvais);
        EXPECT_EQ(m.status, 400) << mauvais;
        EXPECT_EQ(m.corps, "Identifiant de caméra invalide");
    }
    EXPECT_EQ(appels->prendre(), (std::vector<std::string>{"position", "position -1"}));

    auto post = [&](const std::string& cible, const std::string& corps) {
        return requete(s.port, "POST", cible, corps);
    };
    EXPECT_EQ(lire_json(post("/api/fov", R"({"courbe": true, "reset": true})").corps)["par"], "courbe");
    EXPECT_EQ(lire_json(post("/api/fov", R"({"aller_zoom": 0})").corps)["par"], "zoom");
    post("/api/fov", R"({"reset": true})");
    EXPECT_EQ(lire_json(post("/api/fov", R"({"reset": false})").corps)["par"], "mesure");
    // No reframing provider: refused as unavailable, the measure is not run.
    EXPECT_EQ(lire_json(post("/api/fov", R"({"recadrage": 1})").corps), lire_json(R"({"ok": false, "raison": "indisponible"})"));
    post("/api/etalonnage", R"({"action": "etat"})");
    post("/api/inventaire", R"({"camera_id": 2})");
    EXPECT_EQ(post("/api/etalonnage", "pas du JSON").corps, "JSON illisible");
    EXPECT_EQ(appels->prendre(),
              (std::vector<std::string>{R"(courbe {"courbe": true, "reset": true})", R"(zoom {"aller_zoom": 0})", "reset",
                                        R"(mesure {"reset": false})", R"(etalonnage {"action": "etat"})",
                                        R"(inventaire {"camera_id": 2})"}));
}

TEST(Etalonnage, SansFournisseurRienNEstLu) {
    vistrel::server::FournisseursWeb f;
    f.fov_courbe_provider = [](const Json&) -> Json { throw std::logic_error("ne doit pas servir"); };
    ServeurEssai s(f);
    const Json indisponible = lire_json(R"({"ok": false, "raison": "indisponible"})");
    for (const char* route : {"/api/fov", "/api/etalonnage", "/api/inventaire"}) {
        for (const char* corps : {R"({"courbe": true})", "pas du JSON"}) {
            auto r = requete(s.port, "POST", route, corps);
            EXPECT_EQ(r.status, 200) << route << corps;
            EXPECT_EQ(lire_json(r.corps), indisponible) << route << corps;
        }
    }
    EXPECT_EQ(lire_json(get(s, "/api/trace?depuis=1:2").corps), lire_json(R"({"echanges": []})"));
    EXPECT_EQ(lire_json(get(s, "/api/position?camera_id=abc").corps), lire_json(R"({"available": false})"));
}

}  // namespace

namespace {

// Requests that appear to come from another machine of the network: the peer is rewritten
// before the routes see it (nothing is sent anywhere).
void pair_distant(vistrel::server::WebServer& w) {
    w.ajouter_partie([](vistrel::server::EtatWeb& e) {
        e.intergiciel_acces = [](http::Requete& r, const http::Gestionnaire& suivant) -> http::Tache<http::Reponse> {
            r.distante = tcp::endpoint(asio::ip::make_address("192.168.1.20"), 50000);
            co_return co_await suivant(r);
        };
    });
}

TEST(Journal, RefuseAUnPairDuReseau) {
    ServeurEssai s({}, true, pair_distant);
    vistrel::journal::logger("essai").info("ligne gardée");
    const auto avant = vistrel::journal::FIL()->depuis(0).lignes.size();
    struct Cas {
        std::string methode, cible, phrase;
    };
    const std::vector<Cas> cas = {
        {"GET", "/api/journal/fil", "Le journal complet se lit sur le PC de la régie."},
        {"POST", "/api/journal/vider", "Le journal se vide sur le PC de la régie."},
        {"GET", "/api/journal", "Copiez le journal sur le PC de la régie."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cible);
        auto r = requete(s.port, c.methode, c.cible);
        EXPECT_EQ(r.status, 403) << c.cible;
        EXPECT_EQ(r.corps, c.phrase) << c.cible;
    }
    EXPECT_EQ(vistrel::journal::FIL()->depuis(0).lignes.size(), avant);
    // Other routes still answer that peer.
    EXPECT_EQ(requete(s.port, "GET", "/api/state").status, 200);
}

TEST(Journal, DeltaEtVidage) {
    // The engine's logging set-up attaches the ring; a test program does it itself.
    static const bool attache = [] {
        vistrel::journal::ajouter_destination(vistrel::journal::FIL());
        return true;
    }();
    ASSERT_TRUE(attache);
    vistrel::revision();  // held: the extract's head asks no git under the clients' reads
    ServeurEssai s;
    auto fil = [&](const std::string& depuis) { return lire_json(get(s, "/api/journal/fil?depuis=" + depuis).corps); };
    vistrel::journal::logger("essai").info("avant le vidage");
    auto tout = get(s, "/api/journal/fil");
    EXPECT_EQ(tout.entete("Cache-Control").value_or(""), "no-store");
    auto t = lire_json(tout.corps);
    const auto dernier = t["dernier"].get<std::int64_t>();
    ASSERT_GT(dernier, 0);
    for (const char* zero : {"abc", "", "3.5", "-4"}) EXPECT_EQ(fil(zero)["lignes"].size(), t["lignes"].size()) << zero;
    EXPECT_TRUE(fil(std::to_string(dernier))["lignes"].empty());

    auto v = requete(s.port, "POST", "/api/journal/vider");
    EXPECT_EQ(lire_json(v.corps), lire_json(R"({"ok": true})"));
    EXPECT_EQ(v.entete("Cache-Control").value_or(""), "no-store");
    auto apres = fil("0");
    ASSERT_GE(apres["lignes"].size(), 1u);
    EXPECT_EQ(apres["lignes"][0]["seq"], dernier + 1);
    EXPECT_NE(apres["lignes"][0]["texte"].get<std::string>().find("✂ Journal vidé depuis la page"), std::string::npos);

    auto extrait = get(s, "/api/journal");
    EXPECT_EQ(extrait.status, 200);
    EXPECT_EQ(extrait.entete("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(extrait.corps.find("## État au moment de la copie"), std::string::npos);
}

TEST(Journal, ExtraitAvecEtat) {
    vistrel::server::FournisseursWeb f;
    f.journal_etat_provider = [] { return std::string("boucle : en marche rtsp://moi:secret@127.0.0.1/x"); };
    vistrel::revision();
    ServeurEssai s(f);
    auto r = get(s, "/api/journal");
    EXPECT_NE(r.corps.find("## État au moment de la copie"), std::string::npos);
    EXPECT_NE(r.corps.find("boucle : en marche"), std::string::npos);
    EXPECT_EQ(r.corps.find("secret"), std::string::npos);
}

TEST(Version, RecordEtTexte) {
    // Read once here: a source checkout asks git, whose end signal would cut the clients' reads.
    const Json lu = vistrel::revision();
    ServeurEssai s;
    auto a = lire_json(get(s, "/api/version").corps);
    std::vector<std::string> cles;
    for (auto& [k, v] : a.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"version", "commit", "date", "titre", "origine", "modifie", "texte"}));
    EXPECT_EQ(a["texte"], vistrel::texte(a));
    EXPECT_EQ(lire_json(get(s, "/api/version").corps), a);
    EXPECT_EQ(a["version"], lu["version"]);
    EXPECT_EQ(vistrel::texte(lire_json(
                  R"({"version": "2.1", "commit": "abc1234", "date": "2026-01-02 10:00", "origine": "livrée", "modifie": true})")),
              "2.1 · commit abc1234 du 2026-01-02 10:00 (livrée, modifications locales non commitées)");
    EXPECT_EQ(vistrel::texte(lire_json(R"({"version": "?", "commit": "", "date": "", "origine": "développement", "modifie": false})")),
              "? (développement)");
}

TEST(Mesures, PerformanceEtImageAnalysee) {
    {
        ServeurEssai s;
        auto p = get(s, "/api/performance");
        EXPECT_EQ(lire_json(p.corps), lire_json(R"({"raison": "Mesures indisponibles"})"));
        EXPECT_FALSE(p.entete("Cache-Control"));
        auto abc = get(s, "/api/analysis-image/abc");
        EXPECT_EQ(abc.status, 400);
        EXPECT_EQ(abc.corps, "Caméra invalide");
        auto sans = get(s, "/api/analysis-image/1");
        EXPECT_EQ(sans.status, 404);
        EXPECT_EQ(sans.corps, "Image analysée indisponible");
    }
    vistrel::server::FournisseursWeb f;
    f.performance_provider = [] { return lire_json(R"({"ips": 25})"); };
    f.analysis_image_provider = [](std::int64_t id) -> vistrel::server::Jpeg {
        if (id != -1) return nullptr;
        return std::make_shared<const std::vector<unsigned char>>(std::vector<unsigned char>{0xff, 0xd8, 0xff, 0xd9});
    };
    ServeurEssai s(f);
    auto p = get(s, "/api/performance");
    EXPECT_EQ(lire_json(p.corps)["ips"], 25);
    EXPECT_EQ(p.entete("Cache-Control").value_or(""), "no-store");
    auto img = get(s, "/api/analysis-image/-1");
    EXPECT_EQ(img.status, 200);
    EXPECT_EQ(img.corps, std::string("\xff\xd8\xff\xd9"));
    EXPECT_EQ(img.entete("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(img.entete("Cache-Control").value_or(""), "no-store");
    auto aucune = get(s, "/api/analysis-image/2");
    EXPECT_EQ(aucune.status, 404);
    EXPECT_EQ(aucune.corps, "Aucune image analysée sur cette caméra");
}

TEST(Simulation, PassesEtRefus) {
    ServeurEssai s;
    auto post = [&](const std::string& corps) { return requete(s.port, "POST", "/api/cadrage-simulation", corps); };
    auto un = post("{}");
    ASSERT_EQ(un.status, 200);
    auto r = lire_json(un.corps);
    EXPECT_EQ(r["personnes"].size(), 1u);
    EXPECT_TRUE(r.contains("etat"));
    EXPECT_EQ(lire_json(post(R"({"nombre": 9})").corps)["personnes"].size(), 4u);
    auto tableau = post("[]");
    EXPECT_EQ(tableau.status, 400);
    EXPECT_EQ(lire_json(tableau.corps), lire_json(R"({"error": "Simulation invalide"})"));
    auto vide = post("");
    EXPECT_EQ(vide.status, 400);
    EXPECT_TRUE(lire_json(vide.corps)["error"].is_string());
}

TEST(VerifierDossier, Table) {
    ServeurEssai s;
    auto post = [&](const std::string& corps) { return requete(s.port, "POST", "/api/verifier-dossier", corps); };
    for (const char* corps : {R"({"dossier": ""})", R"({"dossier": "relatif/x"})", R"({"dossier": null})",
                              R"({"dossier": 3})", "{}"}) {
        auto r = post(corps);
        EXPECT_EQ(r.status, 200) << corps;
        EXPECT_EQ(lire_json(r.corps), lire_json(R"({"ok": false, "raison": "dossier invalide"})")) << corps;
    }
    Json absent = {{"dossier", (s.dossier() / "absent").string()}};
    EXPECT_EQ(lire_json(post(absent.dump()).corps)["raison"], "dossier introuvable");
    Json bon = {{"dossier", s.dossier().string()}};
    EXPECT_EQ(lire_json(post(bon.dump()).corps), lire_json(R"({"ok": true})"));
    // The probe is gone.
    std::size_t restes = 0;
    for (auto& e : fs::directory_iterator(s.dossier())) restes += e.path().filename().string().rfind(".tessarine-essai-", 0) == 0;
    EXPECT_EQ(restes, 0u);
    EXPECT_EQ(post("[1]").corps, "Objet JSON attendu");
}

}  // namespace
