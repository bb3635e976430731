// The phone remote: eligible addresses and their order, the QR code read back by a decoder,
// the closed list of orders and the held arrows' dead-man timer on a hand-moved clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "client_web.hpp"
#include "vistrel/autopilot/disposition.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
namespace http = vistrel::server::http;
namespace tc = vistrel::server::telecommande;
using tc::WebTelecommande;

TEST(AdresseEligible, Table) {
    const std::pair<const char*, bool> cas[] = {
        {"192.168.1.20", true},  {"10.0.0.5", true},       {"172.31.255.254", true}, {"192.0.2.10", true},
        {"172.32.0.1", false},   {"100.64.0.1", false},    {"169.254.10.1", false},  {"127.0.0.1", false},
        {"0.0.0.0", false},      {"224.0.0.251", false},   {"192.168.001.1", false}, {" 192.168.1.20", false},
        {"fe80::1", false},      {"::ffff:192.168.1.20", false}, {"", false},        {"8.8.8.8", false},
        {"192.168.1", false},    {"192.168.1.256", false}, {"192.168.1.2.", false},  {"10.77.0.1", true},
    };
    for (auto& [ip, ok] : cas) EXPECT_EQ(tc::adresse_eligible(ip), ok) << ip;
}

TEST(CarteVirtuelle, Table) {
    const std::pair<const char*, bool> cas[] = {
        {"", false},          {"WIREGUARD", true}, {"My VPN link", true}, {"vEthernet (WSL)", true},
        {"utun3", true},      {"Tailscale", true}, {"Bluetooth PAN", true}, {"Wi-Fi", false},
        {"Ethernet", false},  {"Thunderbolt Bridge", false}, {"veth0a1", true}, {"eth0", false},
    };
    for (auto& [nom, v] : cas) EXPECT_EQ(tc::carte_virtuelle(nom), v) << nom;
}

TEST(AdressesLocales, OrdreEtReplis) {
    std::vector<tc::Carte> cartes = {
        {"lo", true, {"127.0.0.1"}},
        {"Wi-Fi", true, {"192.168.1.20", "169.254.3.3"}},
        {"Ethernet", true, {"10.0.0.2"}},
        {"vEthernet (WSL)", true, {"172.20.0.1"}},
        {"eth9", false, {"192.168.9.9"}},
        {"wan", true, {"8.8.4.4"}},
    };
    auto lister = [&] { return cartes; };
    using L = tc::AdressesLocales;
    EXPECT_EQ(tc::adresses_locales(lister, [] { return std::optional<std::string>("192.168.1.20"); }),
              (L{{"192.168.1.20", "Wi-Fi"}, {"10.0.0.2", "Ethernet"}, {"172.20.0.1", "vEthernet (WSL)"}}));
    EXPECT_EQ(tc::adresses_locales(lister, [] { return std::optional<std::string>("10.0.0.2"); }),
              (L{{"10.0.0.2", "Ethernet"}, {"192.168.1.20", "Wi-Fi"}, {"172.20.0.1", "vEthernet (WSL)"}}));
    // A route through a VPN: after every real card, before the other virtual ones.
    cartes.push_back({"MyVPN", true, {"10.8.0.2"}});
    EXPECT_EQ(tc::adresses_locales(lister, [] { return std::optional<std::string>("10.8.0.2"); }),
              (L{{"192.168.1.20", "Wi-Fi"}, {"10.0.0.2", "Ethernet"}, {"10.8.0.2", "MyVPN"},
                 {"172.20.0.1", "vEthernet (WSL)"}}));
    auto panne = []() -> std::vector<tc::Carte> { throw std::runtime_error("pas de liste"); };
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("192.168.1.20"); }),
              (L{{"192.168.1.20", "Réseau local"}}));
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("192.168.137.1"); }),
              (L{{"192.168.137.1", "Réseau local (point d'accès du PC)"}}));
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("8.8.8.8"); }), L{});
    std::vector<tc::Carte> point = {{"Wi-Fi", true, {"192.168.137.1"}}, {"x point d'accès", true, {"10.1.1.1"}}};
    EXPECT_EQ(tc::adresses_locales([&] { return point; }, [] { return std::nullopt; }),
              (L{{"192.168.137.1", "Wi-Fi (point d'accès du PC)"}, {"10.1.1.1", "x point d'accès"}}));
}

TEST(QrSvg, SeRelitEnLienDeJumelage) {
    if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0) {
        GTEST_SKIP() << "rsvg-convert ou zbarimg absent (librsvg2-bin, zbar-tools)";
    }
    const std::string lien = "http://192.168.1.20:8137/login?suite=/telecommande#j=ABCD2345";
    auto svg = tc::qr_svg(lien);
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->rfind("<svg", 0), 0u);
    EXPECT_EQ(svg->find("<?xml"), std::string::npos);
    EXPECT_EQ(svg->find(" width="), std::string::npos);
    EXPECT_EQ(svg->find(" height="), std::string::npos);
    EXPECT_NE(svg->find("#0e1116"), std::string::npos);
    char modele[] = "/tmp/vistrel-qr-XXXXXX";
    fs::path d(mkdtemp(modele));
    ecrire(d / "qr.svg", *svg);
    std::string cmd = "rsvg-convert -w 400 -o " + (d / "qr.png").string() + " " + (d / "qr.svg").string() +
                      " && zbarimg --quiet --raw " + (d / "qr.png").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string sortie;
    char b[512];
    while (auto n = std::fread(b, 1, sizeof b, p)) sortie.append(b, n);
    ::pclose(p);
    fs::remove_all(d);
    while (!sortie.empty() && (sortie.back() == '\n' || sortie.back() == '\r')) sortie.pop_back();
    EXPECT_EQ(sortie, lien);
}

TEST(DispositionRegie, Bornes) {
    EXPECT_EQ(vistrel::autopilot::disposition_regie(Json::parse("{\"action\": \"disposition\"}")),
              Json::parse("{\"mode\": \"grille\", \"ordre\": [], \"positions\": {}}"));
    Json d = Json::parse(R"({"mode": "libre", "ordre": ["p1", "m22", "p1", "x1", 3, "p12345678"],
        "positions": {"p1": [8, 80], "p2": [9, 0], "m3": [0, -1], "m4": [true, 1], "p5": [1.0, 2], "q1": [0, 0]}})");
    EXPECT_EQ(vistrel::autopilot::disposition_regie(d),
              Json::parse(R"({"mode": "libre", "ordre": ["p1", "m22"], "positions": {"p1": [8, 80]}})"));
    EXPECT_EQ(vistrel::autopilot::disposition_regie(Json(5))["mode"], "grille");
}

// A telecommande on a hand-moved clock whose timers are run by the test.
struct Banc {
    double t = 100.0;
    std::vector<std::pair<double, std::function<void()>>> minuteries;
    std::shared_ptr<vistrel::server::Hub> hub = std::make_shared<vistrel::server::Hub>();
    std::unique_ptr<WebTelecommande> tel;
    Banc() {
        tc::Minuterie m;
        m.maintenant = [this] { return t; };
        m.programmer = [this](double d, std::function<void()> f) { minuteries.emplace_back(t + d, std::move(f)); };
        tel = std::make_unique<WebTelecommande>(hub, fs::path("/nulle-part"), m);
    }
    // Moves the clock and fires the timers due, in their order.
    void avancer(double s) {
        const double fin = t + s;
        std::stable_sort(minuteries.begin(), minuteries.end(), [](auto& a, auto& b) { return a.first < b.first; });
        while (!minuteries.empty() && minuteries.front().first <= fin + 1e-12) {
            t = minuteries.front().first;
            auto f = std::move(minuteries.front().second);
            minuteries.erase(minuteries.begin());
            f();
            if (!hub_vide()) dernier_tir = t;
        }
        t = fin;
    }
    bool hub_vide() {
        auto c = hub->drain_commands();
        for (auto& x : c) tirees.push_back(x);
        return c.empty();
    }
    double dernier_tir = 0.0;
    std::vector<Json> tirees;
    std::vector<Json> commandes() {
        hub_vide();
        return std::exchange(tirees, {});
    }
};

Json ptz(std::int64_t cam, const char* kind, std::optional<double> a = {}, std::optional<double> b = {}) {
    Json c = Json::object();
    c["action"] = "camera_ptz";
    c["camera_id"] = cam;
    c["kind"] = kind;
    if (std::string(kind) == "move") {
        c["pan"] = *a;
        c["tilt"] = *b;
    } else if (std::string(kind) == "zoom") {
        c["speed"] = *a;
    }
    return c;
}

TEST(Jog, GesteTenuEtArretUneFois) {
    Banc b;
    auto jog = Json::parse(R"({"action": "jog", "camera_id": 2, "pan": 5})");
    auto c = b.tel->_ordre_regie("jog", jog);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (std::vector<Json>{ptz(2, "move", 1.0, 0.0), ptz(2, "zoom", 0.0)}));
    b.avancer(0.3);
    EXPECT_EQ(b.tel->_ordre_regie("jog", jog)->size(), 0u);
    EXPECT_DOUBLE_EQ(b.tel->_jogs().at(2).fin, b.t + 0.7);
    b.avancer(0.3);
    auto tilt = Json::parse(R"({"action": "jog", "camera_id": 2, "pan": 5, "tilt": -0.5})");
    EXPECT_EQ(*b.tel->_ordre_regie("jog", tilt), (std::vector<Json>{ptz(2, "move", 1.0, -0.5)}));
    auto zoom = Json::parse(R"({"action": "jog", "camera_id": 2, "pan": 5, "tilt": -0.5, "zoom": 0.25})");
    EXPECT_EQ(*b.tel->_ordre_regie("jog", zoom), (std::vector<Json>{ptz(2, "zoom", 0.25)}));
    // A refused repeat leaves the gesture as it was.
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "pan": "x"})")));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "pan": null})")));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "tilt": true})")));
    const double derniere = b.t;
    b.avancer(0.69);
    EXPECT_TRUE(b.commandes().empty());
    b.avancer(0.05);
    EXPECT_TRUE(b.commandes().empty());
    b.avancer(0.011);
    auto arret = b.commandes();
    EXPECT_EQ(arret, (std::vector<Json>{ptz(2, "stop")}));
    EXPECT_GE(b.dernier_tir - derniere, 0.7);
    EXPECT_LE(b.dernier_tir - derniere, 0.75 + 1e-9);
    b.avancer(5);
    EXPECT_TRUE(b.commandes().empty());
    // After the stop, a new gesture sends both commands again.
    EXPECT_EQ(b.tel->_ordre_regie("jog", jog)->size(), 2u);
}

TEST(Jog, JogStopImmediatEtMinuteriesMuettes) {
    Banc b;
    auto jog = Json::parse(R"({"action": "jog", "camera_id": 3, "zoom": -1})");
    EXPECT_EQ(*b.tel->_ordre_regie("jog", jog), (std::vector<Json>{ptz(3, "move", 0.0, 0.0), ptz(3, "zoom", -1.0)}));
    EXPECT_EQ(*b.tel->_ordre_regie("jog_stop", Json::parse(R"({"camera_id": 3})")), (std::vector<Json>{ptz(3, "stop")}));
    b.avancer(2);
    EXPECT_TRUE(b.commandes().empty());
    EXPECT_EQ(*b.tel->_ordre_regie("jog_stop", Json::parse(R"({"camera_id": 9})")), (std::vector<Json>{ptz(9, "stop")}));
}

TEST(Ordres, LecteursDeMembres) {
    Banc b;
    const std::pair<const char*, bool> plans[] = {
        {R"({"zone_id": 999999})", true}, {R"({"zone_id": 0})", true},     {R"({"zone_id": 1000000})", false},
        {R"({"zone_id": -1})", false},    {R"({"zone_id": 3.0})", false},  {R"({"zone_id": 3e0})", false},
        {R"({"zone_id": true})", false},  {R"({"zone_id": "3"})", false},  {R"({"zone_id": null})", false},
        {R"({})", false},                 {R"({"zone_id": 18446744073709551615})", false},
    };
    for (auto& [corps, ok] : plans) EXPECT_EQ(b.tel->_ordre_regie("plan", Json::parse(corps)).has_value(), ok) << corps;
    EXPECT_EQ((*b.tel->_ordre_regie("plan", Json::parse(R"({"zone_id": 7})")))[0],
              Json::parse(R"({"action": "plan_aller", "zone_id": 7})"));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"camera_id": -1})")));
    EXPECT_FALSE(b.tel->_ordre_regie("inconnu", Json::object()));
    EXPECT_EQ((*b.tel->_ordre_regie("mouvement_stop", Json::object()))[0], Json::parse(R"({"action": "divert_stop"})"));
    EXPECT_EQ((*b.tel->_ordre_regie("disposition", Json::parse(R"({"action": "disposition"})")))[0],
              Json::parse(R"({"action": "regie_disposition", "appareil": "telephone", "mode": "grille", "ordre": [],
                              "positions": {}})"));
    auto mvt = (*b.tel->_ordre_regie("mouvement", Json::parse(R"({"divert_id": 4})")))[0];
    EXPECT_EQ(mvt["action"], "divert_direct");
    EXPECT_EQ(mvt["divert_id"], 4);
    EXPECT_TRUE(mvt["projet"].is_null());
    EXPECT_EQ(mvt["requete"].get<std::string>().rfind("tel-", 0), 0u);
}

TEST(Ordres, AutopiloteSelonLaTelemetrie) {
    Banc b;
    auto ordre = [&](const char* corps) { return (*b.tel->_ordre_regie("autopilot", Json::parse(corps)))[0]; };
    EXPECT_EQ(ordre("{}"), Json::parse(R"({"action": "autopilot_toggle", "value": false})"));
    for (const char* faux : {R"({"value": 0})", R"({"value": ""})", R"({"value": []})", R"({"value": {}})",
                             R"({"value": null})"}) {
        EXPECT_EQ(ordre(faux)["value"], false) << faux;
    }
    EXPECT_EQ(ordre(R"({"value": true})"), Json::parse(R"({"action": "autopilot_toggle", "value": true})"));
    vistrel::server::Telemetry t;
    t.autopilot = Json::parse(R"({"actif": true, "suspendu": true, "projet": "Concert"})");
    b.hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    EXPECT_EQ(ordre(R"({"value": "oui"})"), Json::parse(R"({"action": "autopilot_resume"})"));
    auto mvt = (*b.tel->_ordre_regie("mouvement", Json::parse(R"({"divert_id": 4})")))[0];
    EXPECT_EQ(mvt["projet"], "Concert");
}

// The order route on a real server, by key.
class RouteOrdres : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = std::make_unique<ServeurEssai>(vistrel::server::FournisseursWeb{}, true, [this](vistrel::server::WebServer& w) {
            auto acces = vistrel::server::access::installer_acces(w, CLE);
            tel_ = tc::installer_telecommande(w, acces);
        });
        ecrire(s_->ui() / "telecommande.html", "<!doctype html><title>Télécommande</title>");
    }
    ReponseClient poster(const std::string& corps, std::vector<std::pair<std::string, std::string>> e = {}) {
        e.emplace_back("Authorization", "Bearer " + CLE);
        e.emplace_back("Content-Type", "application/json");
        return requete(s_->port, "POST", "/api/telecommande", corps, e);
    }
    const std::string CLE = std::string(40, 'k');
    std::unique_ptr<ServeurEssai> s_;
    std::shared_ptr<WebTelecommande> tel_;
};

TEST_F(RouteOrdres, ReponsesEtCommandes) {
    auto page = requete(s_->port, "GET", "/telecommande", {}, {{"Authorization", "Bearer " + CLE}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.corps.find("Télécommande"), std::string::npos);
    struct Cas {
        std::string corps;
        int status;
        const char* texte;
    };
    const Cas cas[] = {
        {"", 400, "Requête illisible"},
        {"{", 400, "Requête illisible"},
        {R"({"action": "jog", "camera_id": 1, "pan": NaN})", 400, "Requête illisible"},
        {R"({"action": "jog", "camera_id": 1, "pan": Infinity})", 400, "Requête illisible"},
        {"[]", 400, "Ordre inconnu"},
        {"\"start\"", 400, "Ordre inconnu"},
        {"{}", 400, "Ordre inconnu"},
        {R"({"action": 5})", 400, "Ordre inconnu"},
        {R"({"action": "formater"})", 400, "Ordre inconnu"},
        {R"({"action": "plan", "zone_id": 1000000})", 400, "Ordre inconnu"},
    };
    for (const auto& c : cas) {
        auto r = poster(c.corps);
        EXPECT_EQ(r.status, c.status) << c.corps;
        EXPECT_EQ(r.corps, c.texte) << c.corps;
    }
    EXPECT_TRUE(s_->hub->drain_commands().empty());
    auto start = poster(R"({"action": "start"})");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(vistrel::lire_json(start.corps), Json::parse(R"({"ok": true})"));
    EXPECT_EQ(poster(R"({"action": "stop"})").status, 200);
    EXPECT_EQ(s_->hub->drain_commands(),
              (std::vector<Json>{Json::parse(R"({"action": "start_stream"})"), Json::parse(R"({"action": "stop_stream"})")}));
    auto journal = s_->hub->recent_log(2);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].msg, "Télécommande : direct demandé depuis le téléphone");
    EXPECT_EQ(journal[1].msg, "Télécommande : arrêt demandé depuis le téléphone");
    // 8192 declared bytes pass, 8193 are refused unread.
    std::string gros = R"({"action": "mouvement_stop", "x": ")";
    gros += std::string(8192 - gros.size() - 2, 'a') + "\"}";
    ASSERT_EQ(gros.size(), 8192u);
    EXPECT_EQ(poster(gros).status, 200);
    gros.insert(gros.size() - 2, "a");
    EXPECT_EQ(poster(gros).status, 413);
}

}  // namespace
