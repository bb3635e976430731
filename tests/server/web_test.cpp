// The web server's frame: route table, pages, body limits, paths that try to leave the
// interface folder, start failure and stop; real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>

#include "client_web.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/server/web_etat.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::server::EtatWeb;
using vistrel::server::WebServer;
namespace http = vistrel::server::http;

// Escapes are decoded before the dots are resolved, so "%2e%2e" and "..%2f" climb just like "../",
// and climbing stops at the root: "/static/..%2f..%2fsecret" gives "/secret". Doubled slashes
// merge, but a final slash is kept. Backslashes, zero bytes, broken escapes and paths without a
// leading slash give no value at all.
TEST(NormaliserChemin, Table) {
    struct Cas {
        const char* brut;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"/", "/"},
        {"/api/photo", "/api/photo"},
        {"/api/photo/", "/api/photo/"},
        {"//static//login.js", "/static/login.js"},
        {"/static/../secret", "/secret"},
        {"/static/%2e%2e/%2e%2e/secret", "/secret"},
        {"/static/..%2f..%2fsecret", "/secret"},
        {"/a/./b", "/a/b"},
        {"/..", "/"},
        {"/caf%C3%A9", "/café"},
        {"/a%5cb", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a%zz", std::nullopt},
        {"relatif", std::nullopt},
    };
    for (auto& c : cas) EXPECT_EQ(http::normaliser_chemin(c.brut), c.attendu) << c.brut;
}

TEST(LireRequete, OrdreEtDecodage) {
    // Repeated names stay as separate pairs in their order of arrival. "+" becomes a space and
    // "%21" an exclamation mark; a name with an empty value or with no "=" still yields a pair.
    auto q = http::lire_requete("fps=5&fps=10&nom=a+b%21&vide=&seul");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0], std::make_pair(std::string("fps"), std::string("5")));
    EXPECT_EQ(q[1].second, "10");
    EXPECT_EQ(q[2].second, "a b!");
    EXPECT_EQ(q[3].second, "");
    EXPECT_EQ(q[4].first, "seul");
}

TEST(TableDesRoutes, OrdreDesLignesInstallees) {
    ServeurEssai s;
    auto routes = s.serveur->etat().runner->application().routes();
    std::vector<std::string> vues;
    // The handler's name is left out: only the method and path of each row are compared, in order,
    // so an added, lost or moved route fails the test.
    for (auto& [m, chemin, nom] : routes) vues.push_back(m + " " + chemin);
    const std::vector<std::string> attendues = {
        "GET /health",
        "GET /login",
        "GET /stream",
        "GET /ws",
        "GET /api/state",
        "GET /api/config",
        "POST /api/cadrage-simulation",
        "GET /api/videos",
        "POST /api/videos",
        "GET /api/videos/file/{ident}",
        "GET /api/videos/strip/{ident}.jpg",
        "GET /api/sources",
        "GET /api/discover",
        "GET /api/image",
        "GET /api/vformat",
        "GET /api/cameras",
        "GET /api/stream",
        "GET /api/identities",
        "GET /api/position",
        "GET /api/trace",
        "GET /api/journal",
        "GET /api/version",
        "GET /api/journal/fil",
        "POST /api/journal/vider",
        "GET /camera/{camera_id}",
        "GET /video/{camera_id}",
        "GET /snapshot/{camera_id}",
        "GET /synchro/{camera_id}",
        "GET /api/synchro/clap",
        "GET /api/synchro/clap/image/{i}.jpg",
        "GET /api/synchro/clap/son.wav",
        "GET /api/movement-preview/{cle}.jpg",
        "GET /capture/{camera_id}",
        "POST /api/photo",
        "POST /api/verifier-dossier",
        "POST /api/shutdown",
        "POST /api/fov",
        "POST /api/etalonnage",
        "POST /api/inventaire",
        "GET /api/performance",
        "GET /api/analysis-image/{camera_id}",
        "GET /",
        "GET /static/",
    };
    EXPECT_EQ(vues, attendues);
}

TEST(Pages, SanteIdentiquePourTous) {
    ServeurEssai s;
    auto r = requete(s.port, "GET", "/health");
    EXPECT_EQ(r.status, 200);
    // Compared as text, spaces included, and not as parsed JSON: any change in the way it is
    // written shows here.
    EXPECT_EQ(r.corps, R"({"service": "vistrel", "auth": true})");
    EXPECT_EQ(r.entete("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto h = requete(s.port, "HEAD", "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.corps.empty());
    // HEAD announces the length that GET would send, while its own body stays empty.
    EXPECT_EQ(h.entete("Content-Length").value_or(""), std::to_string(r.corps.size()));
    // A known path with the wrong method gives 405, an unknown path 404.
    EXPECT_EQ(requete(s.port, "POST", "/health").status, 405);
    EXPECT_EQ(requete(s.port, "GET", "/nulle-part").status, 404);
    // A row whose part is not installed answers 404.
    EXPECT_EQ(requete(s.port, "GET", "/api/reseau").status, 404);
}

TEST(Pages, IndexRecoitLaDateApresLePremierHead) {
    ServeurEssai s;
    // Two head tags, to show that the date goes in after the first one only.
    ecrire(s.ui() / "index.html", "<html><head><title>a</title></head><head></head></html>");
    auto r = requete(s.port, "GET", "/");
    ASSERT_EQ(r.status, 200);
    // Computed from the same folder, which has not changed since the request, and written with
    // three decimals as in the page.
    std::string date = vistrel::fixe(vistrel::date_interface(s.ui()), 3);
    EXPECT_EQ(r.corps, "<html><head>\n<meta name=\"ui-date\" content=\"" + date +
                           "\"><title>a</title></head><head></head></html>");
    EXPECT_EQ(r.entete("Content-Type").value_or(""), "text/html; charset=utf-8");
    std::regex trois(R"(content="[0-9]+\.[0-9]{3}")");
    EXPECT_TRUE(std::regex_search(r.corps, trois));

    // With no head tag there is nowhere to put the date, and the page goes out unchanged.
    ecrire(s.ui() / "index.html", "<html><body>sans tête</body></html>");
    EXPECT_EQ(requete(s.port, "GET", "/").corps, "<html><body>sans tête</body></html>");

    // The page is looked for at each request: removing it gives 404 and putting it back gives 200,
    // with no restart.
    fs::remove(s.ui() / "index.html");
    auto absent = requete(s.port, "GET", "/");
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(absent.corps, "Interface absente (dossier ui/ manquant)");
    ecrire(s.ui() / "index.html", "<head></head>");
    EXPECT_EQ(requete(s.port, "GET", "/").status, 200);
    EXPECT_EQ(requete(s.port, "HEAD", "/").corps, "");
}

TEST(Pages, DateInterface) {
    char modele[] = "/tmp/vistrel-date-XXXXXX";
    fs::path d = mkdtemp(modele);
    // A missing folder and an empty one both give 0 instead of an error.
    EXPECT_EQ(vistrel::date_interface(d / "absent"), 0.0);
    EXPECT_EQ(vistrel::date_interface(d), 0.0);
    ecrire(d / "a" / "b.js", "x");
    // An hour in the past, while the folders around the file have just been made: finding the
    // file's own time shows that the folders' dates do not count and that subfolders are searched.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(d / "a" / "b.js", t);
    // The file clock may have another epoch than the system clock, so the time is converted before
    // being counted in seconds. The tolerance is needed because a double of this size steps by
    // about 2.4e-7 s.
    double attendu = std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
    EXPECT_NEAR(vistrel::date_interface(d), attendu, 1e-6);
    fs::remove_all(d);
}

TEST(Pages, LoginEtStatiques) {
    ServeurEssai s;
    auto login = requete(s.port, "GET", "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.corps.find("login"), std::string::npos);
    EXPECT_EQ(login.entete("Content-Type").value_or(""), "text/html; charset=utf-8");

    auto js = requete(s.port, "GET", "/static/login.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.corps, "console.log('login');");
    EXPECT_EQ(js.entete("Content-Type").value_or(""), "text/javascript; charset=utf-8");

    // The script is 21 bytes long. Bytes 0 to 6 inclusive are the 7 letters of "console", "-3"
    // takes the last three bytes, and a start at 100 lies past the end, hence 416 with the size
    // alone.
    auto plage = requete(s.port, "GET", "/static/login.js", {}, {{"Range", "bytes=0-6"}});
    EXPECT_EQ(plage.status, 206);
    EXPECT_EQ(plage.corps, "console");
    EXPECT_EQ(plage.entete("Content-Range").value_or(""), "bytes 0-6/21");
    auto fin = requete(s.port, "GET", "/static/login.js", {}, {{"Range", "bytes=-3"}});
    EXPECT_EQ(fin.corps, "');");
    auto hors = requete(s.port, "GET", "/static/login.js", {}, {{"Range", "bytes=100-"}});
    EXPECT_EQ(hors.status, 416);
    EXPECT_EQ(hors.entete("Content-Range").value_or(""), "bytes */21");

    EXPECT_EQ(requete(s.port, "GET", "/static/").status, 404);  // no listing
    EXPECT_EQ(requete(s.port, "POST", "/static/login.js").status, 405);
}

TEST(Pages, SansDossierUi) {
    // Started with no interface folder, the server still runs, and the index answers with its own
    // message.
    ServeurEssai s({}, false);
    EXPECT_EQ(requete(s.port, "GET", "/static/login.js").status, 404);
    EXPECT_EQ(requete(s.port, "GET", "/").corps, "Interface absente (dossier ui/ manquant)");
    // A folder made after the start: the page is found at once, its assets only after a restart.
    ecrire(s.ui() / "index.html", "<head></head>");
    ecrire(s.ui() / "login.js", "x");
    EXPECT_EQ(requete(s.port, "GET", "/").status, 200);
    EXPECT_EQ(requete(s.port, "GET", "/static/login.js").status, 404);
}

TEST(Chemins, RienNeSortDuDossierUi) {
    ServeurEssai s;
    // The secret lies one level above the interface folder. The two links, one to the file and one
    // to its folder, give paths that hold no ".." at all, so cleaning the path is not enough to
    // stop them.
    ecrire(s.dossier() / "secret.txt", "SECRET");
    fs::create_symlink(s.dossier() / "secret.txt", s.ui() / "lien.txt");
    fs::create_directory_symlink(s.dossier(), s.ui() / "dossier-lien");
    // Plain dots, escapes in both cases, doubled slashes, backslashes raw and escaped, a zero byte
    // before a harmless extension, then the two links.
    const char* tentatives[] = {
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/..%2fsecret.txt",
        "/static//../secret.txt",
        "/static/%5c..%5csecret.txt",
        "/static/..\\secret.txt",
        "/static/login.js%00.png",
        "/static/lien.txt",
        "/static/dossier-lien/secret.txt",
        "//static/../../secret.txt",
    };
    for (const char* t : tentatives) {
        auto r = requete(s.port, "GET", t);
        // The exact refusal depends on the form of the path, so only two things are required: no
        // 200, and none of the secret's text in the body.
        EXPECT_NE(r.status, 200) << t;
        EXPECT_EQ(r.corps.find("SECRET"), std::string::npos) << t;
    }
}

// A part that reads the body of two rows of the table, to check the limits.
void parties_de_corps(WebServer& w) {
    // Puts the same handler under two names of the state's handler table. It answers with the
    // number of bytes read, so a test can see that the whole body arrived and not merely that the
    // request was accepted.
    w.ajouter_partie([](EtatWeb& e) {
        auto lire = [](http::Requete& r) -> http::Tache<http::Reponse> {
            std::string corps = co_await r.corps();
            co_return http::Reponse::texte(200, std::to_string(corps.size()));
        };
        e.gestionnaires["_handle_simulation_groupes"] = lire;
        e.gestionnaires["_handle_photo"] = lire;
    });
}

TEST(LimitesDeCorps, UnMioSaufLaPhoto) {
    ServeurEssai s({}, true, parties_de_corps);
    // 2 << 20 is 2,097,152 bytes, over the general limit; the second body is one byte below
    // CORPS_MAX and must pass.
    const std::string deux_mio(2u << 20, 'x');
    const std::string presque(WebServer::CORPS_MAX - 1, 'x');
    EXPECT_EQ(requete(s.port, "POST", "/api/cadrage-simulation", deux_mio).status, 413);
    auto passe = requete(s.port, "POST", "/api/cadrage-simulation", presque);
    EXPECT_EQ(passe.status, 200);
    EXPECT_EQ(passe.corps, std::to_string(presque.size()));
    // The query does not hide the photo route from its exemption from the limit. With a final
    // slash, however, it is another path, which has no route: 404.
    auto photo = requete(s.port, "POST", "/api/photo?x=1", deux_mio);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.corps, std::to_string(deux_mio.size()));
    EXPECT_EQ(requete(s.port, "POST", "/api/photo/", deux_mio).status, 404);
}

TEST(Cycle, ArretAvantDemarrageEtDeuxFois) {
    auto hub = std::make_shared<vistrel::server::Hub>();
    WebServer w(hub, "127.0.0.1", 0);
    // Stopping a server that never started does nothing harmful, and doing it twice changes
    // nothing: joining reports an end at once and no failure is recorded.
    w.stop();
    w.stop();
    EXPECT_TRUE(w.joindre(1.0));
    EXPECT_EQ(w.echec(), std::nullopt);
}

TEST(Cycle, DemarrageCoupeParLArretNEstPasUnEchec) {
    auto hub = std::make_shared<vistrel::server::Hub>();
    WebServer w(hub, "127.0.0.1", 0);
    // The stop comes first, so start finds it already asked for. The server must end by itself
    // without recording a failure, otherwise joining would not return true.
    w.stop();
    w.start();
    EXPECT_TRUE(w.joindre());
    EXPECT_EQ(w.echec(), std::nullopt);
}

TEST(Cycle, PortPrisArreteLeMoteur) {
    // Holds the port for the whole test, so that the second server cannot bind it.
    ServeurEssai premier;
    auto hub = std::make_shared<vistrel::server::Hub>();
    // Outside the inner block, like the hub, because both are examined after the failed server has
    // been destroyed.
    std::vector<Json> commandes;
    {
        WebServer w(hub, "127.0.0.1", premier.port);
        w.start();
        ASSERT_TRUE(attendre_que([&] {
            // Draining empties the hub's queue, so what each try takes out is kept here; otherwise
            // a command seen once would be lost for the checks below.
            for (auto& c : hub->drain_commands()) commandes.push_back(c);
            return !commandes.empty();
        }));
        // The failure is the server's own: it stays said after the stop that follows it.
        w.stop();
        EXPECT_TRUE(w.joindre());
        ASSERT_TRUE(w.echec().has_value());
        EXPECT_NE(w.echec()->find("Address already in use"), std::string::npos) << *w.echec();
    }
    // A single shutdown command, and as the last log line an error that opens with the fixed text
    // and ends with the announcement of the stop, the system's reason standing between them.
    ASSERT_EQ(commandes.size(), 1u);
    EXPECT_EQ(commandes[0], Json({{"action", "shutdown"}}));
    auto lignes = hub->recent_log();
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back().level, "error");
    EXPECT_EQ(lignes.back().msg.rfind("Interface web impossible (", 0), 0u) << lignes.back().msg;
    EXPECT_NE(lignes.back().msg.find(") — arrêt"), std::string::npos);
}

TEST(Cycle, LaSondeNoteLeRetard) {
    // Declared before the server, whose part writes to it by reference, so it outlives the server.
    // It is atomic because the write and the waiting test may be on different threads.
    std::atomic<EtatWeb*> etat{nullptr};
    ServeurEssai s({}, true, [&](WebServer& w) { w.ajouter_partie([&](EtatWeb& e) { etat = &e; }); });
    ASSERT_TRUE(attendre_que([&] { return etat.load() && etat.load()->loop.load(); }));
    // The loop held for longer than one probe period plus 0.1 s: a probe due during the hold
    // wakes at least 0.1 s late.
    asio::post(*etat.load()->loop.load(), [] {
        std::this_thread::sleep_for(std::chrono::duration<double>(WebServer::SONDE_S + 0.1));
    });
    // The threshold of 0.03 s is well under the 0.1 s of lateness provoked, which leaves room for
    // timing differences.
    ASSERT_TRUE(attendre_que([&] { return s.hub->retard_serveur_pire() > 0.03; }))
        << "pire retard noté : " << s.hub->retard_serveur_pire();
}

TEST(Cycle, ArretFermeLesConnexions) {
    ServeurEssai s;
    Brut flux(s.port, get_brut(s.port, "/stream"));
    // Waiting for the end of the headers makes sure the stream is really open when the stop
    // arrives; the client never closes it itself, so joining succeeds only if the server does.
    flux.lire_jusqu_au_motif("\r\n\r\n");
    s.serveur->stop();
    EXPECT_TRUE(s.serveur->joindre());
}

// A stopped server frees its whole state, whatever was open when it stopped: nothing left in its
// ended loop holds it.
TEST(Cycle, LArretLibereLEtat) {
    for (const std::string ouvert : {"", "/ws", "/stream"}) {
        // A witness owned only through the provider: after the reset below, the copy captured by
        // config_provider is what keeps it alive. The weak pointer can thus tell, without access
        // to the state, whether some copy of the provider is still held.
        auto temoin = std::make_shared<int>(0);
        const std::weak_ptr<int> vu = temoin;
        {
            vistrel::server::FournisseursWeb f;
            f.config_provider = [temoin] { return Json::object(); };
            temoin.reset();
            // Declared first: still open while the server stops.
            std::optional<ClientWs> page;
            std::optional<Brut> flux;
            // Moved, so that no usable copy of the provider stays in the test.
            ServeurEssai s(std::move(f));
            if (ouvert == "/ws") {
                page.emplace(s.port, "/ws");
                // Receiving a first message proves that the WebSocket is established and being
                // served before the block ends.
                ASSERT_TRUE(page->lire()) << ouvert;
            } else if (ouvert == "/stream") {
                flux.emplace(s.port, get_brut(s.port, "/stream"));
                flux->lire_jusqu_au_motif("\r\n\r\n");
            }
        }
        // Once the block has closed, the server was destroyed first and the client after it. A
        // witness still alive would mean that something, such as a suspended handler, still holds
        // the state.
        EXPECT_TRUE(vu.expired()) << "ouvert : " << (ouvert.empty() ? "rien" : ouvert);
    }
}

}  // namespace
