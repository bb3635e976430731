// The phone remote: eligible addresses and their order, the QR code read back by a decoder,
// the closed list of orders and the held arrows' dead-man timer on a hand-moved clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client_web.hpp"
#include "qr_essai.hpp"
#include "vistrel/projet/disposition.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/reseau/reseau.hpp"
#include "vistrel/server/streams.hpp"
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

// The match ignores case (WIREGUARD) and finds a word inside a longer name (My VPN link). The near
// misses matter as much: veth0a1 is virtual while eth0 is not, and Thunderbolt Bridge stays a real
// card. An empty name counts as real.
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
    // Captures the vector by reference, so the VPN card appended further down is seen by the later
    // calls without a new lister. Each call returns a copy.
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
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void and would not fit the lister's signature. A listing that fails must not lose the
    // remote: the routed address is then offered alone, under a generic name.
    auto panne = []() -> std::vector<tc::Carte> { throw std::runtime_error("pas de liste"); };
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("192.168.1.20"); }),
              (L{{"192.168.1.20", "Réseau local"}}));
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("192.168.137.1"); }),
              (L{{"192.168.137.1", "Réseau local (point d'accès du PC)"}}));
    // The fallback goes through the same eligibility rule as the listed cards: a public routed
    // address gives an empty list, not an exception.
    EXPECT_EQ(tc::adresses_locales(panne, [] { return std::optional<std::string>("8.8.8.8"); }), L{});
    std::vector<tc::Carte> point = {{"Wi-Fi", true, {"192.168.137.1"}}, {"x point d'accès", true, {"10.1.1.1"}}};
    EXPECT_EQ(tc::adresses_locales([&] { return point; }, [] { return std::nullopt; }),
              (L{{"192.168.137.1", "Wi-Fi (point d'accès du PC)"}, {"10.1.1.1", "x point d'accès"}}));
}

TEST(QrSvg, SeRelitEnLienDeJumelage) {
    // The skip returns from the test at once, so on a machine without both tools the checks on the
    // SVG text below do not run either.
    if (!essai_qr::outils_presents()) GTEST_SKIP() << "rsvg-convert ou zbarimg absent (librsvg2-bin, zbar-tools)";
    const std::string lien = "http://192.168.1.20:8137/login?suite=/telecommande#j=ABCD2345";
    auto svg = tc::qr_svg(lien);
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->rfind("<svg", 0), 0u);
    EXPECT_EQ(svg->find("<?xml"), std::string::npos);
    // The leading space limits the search to an attribute called exactly width; a longer name such
    // as stroke-width would not match. With neither width nor height on the drawing, its size is
    // left to the page that embeds it.
    EXPECT_EQ(svg->find(" width="), std::string::npos);
    EXPECT_EQ(svg->find(" height="), std::string::npos);
    EXPECT_NE(svg->find("#0e1116"), std::string::npos);
    // Comparing with an optional makes an unreadable code fail the same way as a wrong text,
    // without dereferencing an empty result.
    EXPECT_EQ(essai_qr::lire_qr(*svg), std::optional<std::string>(lien));
}

TEST(DispositionRegie, Bornes) {
    // Members that are absent get their defaults, so a bare order resets the layout to an empty
    // grid. The action member is not copied to the result.
    EXPECT_EQ(vistrel::autopilot::disposition_regie(Json::parse("{\"action\": \"disposition\"}")),
              Json::parse("{\"mode\": \"grille\", \"ordre\": [], \"positions\": {}}"));
    // Every entry but the first ones breaks one rule. In ordre: a repeated p1, an unknown prefix,
    // a number instead of a text, too many digits. In positions: p2 goes past the first bound (9
    // where 8 is accepted), m3 is negative, m4 holds a boolean, p5 a float, q1 a wrong prefix. Bad
    // entries are dropped one by one and the rest of the layout is kept.
    Json d = Json::parse(R"({"mode": "libre", "ordre": ["p1", "m22", "p1", "x1", 3, "p12345678"],
        "positions": {"p1": [8, 80], "p2": [9, 0], "m3": [0, -1], "m4": [true, 1], "p5": [1.0, 2], "q1": [0, 0]}})");
    EXPECT_EQ(vistrel::autopilot::disposition_regie(d),
              Json::parse(R"({"mode": "libre", "ordre": ["p1", "m22"], "positions": {"p1": [8, 80]}})"));
    // A value that is not even an object is not an error: it gives the default grid.
    EXPECT_EQ(vistrel::autopilot::disposition_regie(Json(5))["mode"], "grille");
}

// A telecommande on a hand-moved clock whose timers are run by the test.
struct Banc {
    double t = 100.0;
    // Each entry pairs the absolute time at which a timer is due with its callback. Nothing runs
    // until avancer is called.
    std::vector<std::pair<double, std::function<void()>>> minuteries;
    std::shared_ptr<vistrel::server::Hub> hub = std::make_shared<vistrel::server::Hub>();
    std::unique_ptr<WebTelecommande> tel;
    // Both callbacks capture this, so a Banc has to stay where it was built; moving it would leave
    // them pointing at the old object.
    Banc() {
        tc::Minuterie m;
        m.maintenant = [this] { return t; };
        // The telecommande asks for a delay, the bench stores a date: a delay of 0.75 asked at
        // 100.0 is kept as 100.75.
        m.programmer = [this](double d, std::function<void()> f) { minuteries.emplace_back(t + d, std::move(f)); };
        tel = std::make_unique<WebTelecommande>(hub, fs::path("/nulle-part"), m);
    }
    // Moves the clock and fires the timers due, in their order.
    void avancer(double s) {
        const double fin = t + s;
        // The stable sort keeps timers due at the same instant in the order they were programmed.
        std::stable_sort(minuteries.begin(), minuteries.end(), [](auto& a, auto& b) { return a.first < b.first; });
        // The tiny margin absorbs the rounding of added decimals, so a timer due exactly at the
        // end of the step is not left for the next one.
        while (!minuteries.empty() && minuteries.front().first <= fin + 1e-12) {
            // The clock stands at the timer's own due time while its callback runs, not at the end
            // of the step. Code that compares now with a deadline therefore sees the instant a
            // real timer would have seen.
            t = minuteries.front().first;
            // The callback is moved out and its entry erased before it is called, because it may
            // program a new timer: that append can reallocate the vector and would invalidate a
            // callback still running from inside it.
            auto f = std::move(minuteries.front().second);
            minuteries.erase(minuteries.begin());
            f();
            // Only a timer that really put a command in the hub sets dernier_tir. A timer that
            // wakes up and finds nothing to do leaves it alone, so the tests can measure when the
            // stop itself was sent.
            if (!hub_vide()) dernier_tir = t;
        }
        t = fin;
    }
    // More than a question: it drains the hub, and keeps what it took in tirees so that no command
    // is lost to the check. The result says whether the hub was empty before the call, and a
    // second call right after returns true.
    bool hub_vide() {
        auto c = hub->drain_commands();
        for (auto& x : c) tirees.push_back(x);
        return c.empty();
    }
    double dernier_tir = 0.0;
    std::vector<Json> tirees;
    // Takes what is still in the hub, then hands over everything collected since the last call and
    // leaves tirees empty. Two calls in a row therefore tell whether a command was sent again in
    // between.
    std::vector<Json> commandes() {
        hub_vide();
        return std::exchange(tirees, {});
    }
};

// Builds the expected camera command. The caller must pass a and b for a move and a for a zoom,
// since the optionals are read without a check; a stop carries no speed at all.
Json ptz(std::int64_t cam, const char* kind, std::optional<double> a = {}, std::optional<double> b = {}) {
    Json c = Json::object();
    c["action"] = "camera_ptz";
    c["camera_id"] = cam;
    c["kind"] = kind;
    // The kind is turned into a string first, because comparing two char pointers would compare
    // addresses and not texts.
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
    // A pan of 5 is brought back to 1.0 and the missing tilt becomes 0.0. The first order of a
    // gesture sends both move and zoom, even though only the pan was given, so the camera starts
    // from a fully known state.
    EXPECT_EQ(*c, (std::vector<Json>{ptz(2, "move", 1.0, 0.0), ptz(2, "zoom", 0.0)}));
    b.avancer(0.3);
    // An identical repeat is accepted, so the optional holds a value, but its list is empty: the
    // camera already moves that way. What the repeat does is push the deadline, checked just below
    // as 0.7 s after the present time.
    EXPECT_EQ(b.tel->_ordre_regie("jog", jog)->size(), 0u);
    EXPECT_DOUBLE_EQ(b.tel->_jogs().at(2).fin, b.t + 0.7);
    b.avancer(0.3);
    auto tilt = Json::parse(R"({"action": "jog", "camera_id": 2, "pan": 5, "tilt": -0.5})");
    // Only the part that changed is sent: the new tilt gives a move and no zoom. The next order
    // changes the zoom alone and gives no move.
    EXPECT_EQ(*b.tel->_ordre_regie("jog", tilt), (std::vector<Json>{ptz(2, "move", 1.0, -0.5)}));
    auto zoom = Json::parse(R"({"action": "jog", "camera_id": 2, "pan": 5, "tilt": -0.5, "zoom": 0.25})");
    EXPECT_EQ(*b.tel->_ordre_regie("jog", zoom), (std::vector<Json>{ptz(2, "zoom", 0.25)}));
    // A refused repeat leaves the gesture as it was.
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "pan": "x"})")));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "pan": null})")));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"action": "jog", "camera_id": 2, "tilt": true})")));
    // The time of the last accepted order, about 100.6. The refused repeats came at the same
    // instant, and the stop is measured from here.
    const double derniere = b.t;
    // The three steps reach 0.69, 0.74 and 0.751 s after the last accepted order. Nothing may
    // leave at the first two and the stop must be out at the third, which frames the firing time
    // closely.
    b.avancer(0.69);
    EXPECT_TRUE(b.commandes().empty());
    b.avancer(0.05);
    EXPECT_TRUE(b.commandes().empty());
    b.avancer(0.011);
    auto arret = b.commandes();
    EXPECT_EQ(arret, (std::vector<Json>{ptz(2, "stop")}));
    // The stop may not come before the 0.7 s of grace, nor later than 0.75 s; the 1e-9 only covers
    // rounding.
    EXPECT_GE(b.dernier_tir - derniere, 0.7);
    EXPECT_LE(b.dernier_tir - derniere, 0.75 + 1e-9);
    // Five more seconds with no order show that the stop is sent once and that no timer keeps
    // repeating it.
    b.avancer(5);
    EXPECT_TRUE(b.commandes().empty());
    // After the stop, a new gesture sends both commands again.
    EXPECT_EQ(b.tel->_ordre_regie("jog", jog)->size(), 2u);
}

TEST(Jog, JogStopImmediatEtMinuteriesMuettes) {
    Banc b;
    auto jog = Json::parse(R"({"action": "jog", "camera_id": 3, "zoom": -1})");
    // The mirror of a pan alone: a zoom alone also opens with a move, at 0.0 on both axes.
    EXPECT_EQ(*b.tel->_ordre_regie("jog", jog), (std::vector<Json>{ptz(3, "move", 0.0, 0.0), ptz(3, "zoom", -1.0)}));
    EXPECT_EQ(*b.tel->_ordre_regie("jog_stop", Json::parse(R"({"camera_id": 3})")), (std::vector<Json>{ptz(3, "stop")}));
    // Two seconds is well past the deadline of the gesture, so a timer still waiting from the jog
    // has had its turn. It must find the gesture gone and stay silent, or the camera would get a
    // second stop.
    b.avancer(2);
    EXPECT_TRUE(b.commandes().empty());
    // A stop is sent even for a camera with no gesture recorded: a stop order never depends on
    // what the remote remembers.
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
    // The number must be an integer from 0 to 999999. 3.0 and 3e0 are refused although they equal
    // 3, since JSON reads them as floats, and true or the text "3" is not converted. The last row
    // is the largest unsigned 64-bit value, which would turn into -1 if it were read as signed
    // before the range check.
    for (auto& [corps, ok] : plans) EXPECT_EQ(b.tel->_ordre_regie("plan", Json::parse(corps)).has_value(), ok) << corps;
    // The phone's name for the order is replaced by the one the engine receives: plan becomes
    // plan_aller.
    EXPECT_EQ((*b.tel->_ordre_regie("plan", Json::parse(R"({"zone_id": 7})")))[0],
              Json::parse(R"({"action": "plan_aller", "zone_id": 7})"));
    EXPECT_FALSE(b.tel->_ordre_regie("jog", Json::parse(R"({"camera_id": -1})")));
    EXPECT_FALSE(b.tel->_ordre_regie("inconnu", Json::object()));
    EXPECT_EQ((*b.tel->_ordre_regie("mouvement_stop", Json::object()))[0], Json::parse(R"({"action": "divert_stop"})"));
    // The layout is completed with its defaults and marked as the telephone's, so that it is
    // stored apart from the PC's.
    EXPECT_EQ((*b.tel->_ordre_regie("disposition", Json::parse(R"({"action": "disposition"})")))[0],
              Json::parse(R"({"action": "regie_disposition", "appareil": "telephone", "mode": "grille", "ordre": [],
                              "positions": {}})"));
    // With no telemetry published yet there is no project to name, so projet is present but null.
    // Only the prefix of requete is compared, as the remainder is produced by the code under test.
    auto mvt = (*b.tel->_ordre_regie("mouvement", Json::parse(R"({"divert_id": 4})")))[0];
    EXPECT_EQ(mvt["action"], "divert_direct");
    EXPECT_EQ(mvt["divert_id"], 4);
    EXPECT_TRUE(mvt["projet"].is_null());
    EXPECT_EQ(mvt["requete"].get<std::string>().rfind("tel-", 0), 0u);
}

TEST(Ordres, AutopiloteSelonLaTelemetrie) {
    Banc b;
    // Dereferences the result without a check, so it fits only bodies that are accepted. Each
    // autopilot body in this test is.
    auto ordre = [&](const char* corps) { return (*b.tel->_ordre_regie("autopilot", Json::parse(corps)))[0]; };
    EXPECT_EQ(ordre("{}"), Json::parse(R"({"action": "autopilot_toggle", "value": false})"));
    // The value is judged by its truth and not by its type: zero, the empty text, the empty list,
    // the empty object and null all mean off, as does a missing member.
    for (const char* faux : {R"({"value": 0})", R"({"value": ""})", R"({"value": []})", R"({"value": {}})",
                             R"({"value": null})"}) {
        EXPECT_EQ(ordre(faux)["value"], false) << faux;
    }
    EXPECT_EQ(ordre(R"({"value": true})"), Json::parse(R"({"action": "autopilot_toggle", "value": true})"));
    vistrel::server::Telemetry t;
    t.autopilot = Json::parse(R"({"actif": true, "suspendu": true, "projet": "Concert"})");
    b.hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    // Any true value, here a non-empty text, asks for the autopilot on. As the telemetry says it
    // is active but suspended, the order becomes a resume and not a toggle.
    EXPECT_EQ(ordre(R"({"value": "oui"})"), Json::parse(R"({"action": "autopilot_resume"})"));
    auto mvt = (*b.tel->_ordre_regie("mouvement", Json::parse(R"({"divert_id": 4})")))[0];
    EXPECT_EQ(mvt["projet"], "Concert");
}

// The order route on a real server, by key.
class RouteOrdres : public ::testing::Test {
protected:
    void SetUp() override {
        // The access record is installed first because the remote is built on it; both then answer
        // on the same server under the key CLE.
        s_ = std::make_unique<ServeurEssai>(vistrel::server::FournisseursWeb{}, true, [this](vistrel::server::WebServer& w) {
            auto acces = vistrel::server::access::installer_acces(w, CLE);
            tel_ = tc::installer_telecommande(w, acces);
        });
        // Written after the server is built, since the folder to write into is obtained from it.
        // The GET of /telecommande in the test reads this page.
        ecrire(s_->ui() / "telecommande.html", "<!doctype html><title>Télécommande</title>");
    }
    // The header list is taken by value so that the key and the content type can be added to it
    // without touching the caller's.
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
    // Two different refusals. A body that is not JSON, which includes NaN and Infinity, is
    // unreadable. A body that parses but is not an object, has no known action or carries a member
    // out of range is an unknown order.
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
    // None of the ten refused bodies may have left a command in the hub. This also empties it
    // before the start and stop orders are compared as an exact, ordered list.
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
    // The 2 is the room kept for the closing quote and brace, so the finished body measures
    // exactly 8192 bytes.
    gros += std::string(8192 - gros.size() - 2, 'a') + "\"}";
    ASSERT_EQ(gros.size(), 8192u);
    EXPECT_EQ(poster(gros).status, 200);
    // The extra letter goes in before the closing quote and brace. The body remains valid JSON and
    // differs only by its length, so the 413 can come from nothing else.
    gros.insert(gros.size() - 2, "a");
    EXPECT_EQ(poster(gros).status, 413);
}


// ---------------------------------------------------------------- the panel's status

Json cles(const Json& o) {
    // Lists the names in the object's own iteration order. Comparing that list checks the order of
    // the members as well as their presence.
    Json r = Json::array();
    for (auto& [k, v] : o.items()) r.push_back(k);
    return r;
}

TEST(EtatTelecommande, ValeursParDefaut) {
    vistrel::HorlogeEssai h;
    vistrel::server::access::WebAccess acces(std::string(40, 'a'), h);
    const tc::VuePorte vue;
    // The second argument separates the two readers: false is the phone's poll, true the PC's
    // panel. The panel gets visites and jumelage in addition, and the members are present even
    // when they have nothing to say.
    Json sans = tc::etat_telecommande(vue, false, &acces);
    EXPECT_EQ(sans, Json::parse(R"({"reseau": false, "adresse": null, "adresses": [], "interfaces": [],
                                     "interface": null, "raison": "", "qr": null})"));
    EXPECT_EQ(cles(sans), Json::parse(R"(["reseau", "adresse", "adresses", "interfaces", "interface", "raison", "qr"])"));
    Json avec = tc::etat_telecommande(vue, true, &acces);
    EXPECT_EQ(cles(avec), Json::parse(R"(["reseau", "visites", "adresse", "adresses", "interfaces", "interface",
                                           "raison", "qr", "jumelage"])"));
    EXPECT_EQ(avec["visites"], Json::object());
    EXPECT_TRUE(avec["jumelage"].is_null());
    // Asking for the panel's status draws no pairing code while there is no open address: a code
    // with no link to carry it would serve nobody.
    EXPECT_FALSE(acces.jumelage());
    EXPECT_FALSE(tc::adresse_telecommande(vue));
}

TEST(EtatTelecommande, PorteOuverteEtCartes) {
    vistrel::HorlogeEssai h;
    vistrel::server::access::WebAccess acces(std::string(40, 'a'), h);
    tc::VuePorte vue;
    vue.reseau_voulu = true;
    vue.ip_reseau = "192.168.1.20";
    vue.port = 8137;
    // Three cards are available but the door listens on one only. The status must therefore list
    // all three under interfaces, with ecoute true for Wi-Fi alone, and a single entry under
    // adresses.
    vue.interfaces_dispo = {{"10.0.0.2", "Ethernet"}, {"192.168.1.20", "Wi-Fi"}, {"10.8.0.2", "Mon VPN"}};
    vue.adresses_reseau = {{"192.168.1.20", "Wi-Fi"}};
    vue.visites["192.168.1.20"] = Json::parse(R"({"ip": "192.168.1.50", "date": 1.5, "connecte": true})");
    const std::string url = "http://192.168.1.20:8137/telecommande";
    EXPECT_EQ(tc::adresse_telecommande(vue), std::optional<std::string>(url));

    // The phone's poll: no QR code, no visit, no code drawn.
    Json sans = tc::etat_telecommande(vue, false, &acces);
    EXPECT_FALSE(acces.jumelage());
    EXPECT_FALSE(sans.contains("visites"));
    EXPECT_FALSE(sans.contains("jumelage"));
    // The raw text is cut in two around url: the first half ends with the opening quote of the
    // address, the second begins with its closing quote.
    EXPECT_EQ(sans["adresses"], Json::parse(R"([{"nom": "Wi-Fi", "adresse": ")" + url + R"(", "qr": null}])"));
    EXPECT_EQ(sans["interfaces"], Json::parse(R"([
        {"nom": "Ethernet", "ip": "10.0.0.2", "ecoute": false, "virtuelle": false},
        {"nom": "Wi-Fi", "ip": "192.168.1.20", "ecoute": true, "virtuelle": false},
        {"nom": "Mon VPN", "ip": "10.8.0.2", "ecoute": false, "virtuelle": true}])"));
    EXPECT_EQ(sans["interface"], "192.168.1.20");
    EXPECT_EQ(sans["adresse"], url);

    // The PC's panel: a code is drawn and travels in the QR code only.
    Json avec = tc::etat_telecommande(vue, true, &acces);
    // Stops the test here if no code was drawn, as the next line dereferences it.
    ASSERT_TRUE(acces.jumelage());
    EXPECT_EQ(avec["jumelage"], *acces.jumelage());
    EXPECT_EQ(avec["visites"], vue.visites);
    ASSERT_EQ(avec["adresses"].size(), 1u);
    EXPECT_EQ(cles(avec["adresses"][0]), Json::parse(R"(["nom", "adresse", "qr"])"));
    EXPECT_EQ(avec["adresses"][0]["adresse"], url);
    ASSERT_TRUE(avec["qr"].is_string());
    // The top-level qr is the same drawing as that of the first address, so a reader that handles
    // one address need not go through the list.
    EXPECT_EQ(avec["qr"], avec["adresses"][0]["qr"]);
    EXPECT_EQ(avec["qr"].get<std::string>().find("ABCD"), std::string::npos);
    // The same code for the next poll while it lives.
    EXPECT_EQ(tc::etat_telecommande(vue, true, &acces)["jumelage"], avec["jumelage"]);
    if (essai_qr::outils_presents()) {
        // The QR code leads to the login page with the pairing code after the # sign. Browsers do
        // not send that part in the request, so the page itself has to read it.
        EXPECT_EQ(essai_qr::lire_qr(avec["qr"].get<std::string>()),
                  std::optional<std::string>("http://192.168.1.20:8137/login?suite=/telecommande#j=" +
                                             avec["jumelage"].get<std::string>()));
    }
    // Without an access record no code exists: the QR code holds the plain address.
    Json sans_acces = tc::etat_telecommande(vue, true, nullptr);
    EXPECT_TRUE(sans_acces["jumelage"].is_null());
}

TEST(EtatTelecommande, NonVoulueOuSansAdresse) {
    vistrel::HorlogeEssai h;
    vistrel::server::access::WebAccess acces(std::string(40, 'a'), h);
    // Not wanted any more while an address is still recorded as open.
    tc::VuePorte restee;
    restee.ip_reseau = "192.168.1.20";
    restee.adresses_reseau = {{"192.168.1.20", "Wi-Fi"}};
    // reseau_voulu is left at false here. The wish wins over the recorded address: adresse and
    // interface are null and no code is drawn.
    Json e = tc::etat_telecommande(restee, true, &acces);
    EXPECT_FALSE(acces.jumelage());
    EXPECT_TRUE(e["jumelage"].is_null());
    EXPECT_TRUE(e["adresse"].is_null());
    EXPECT_TRUE(e["interface"].is_null());
    if (essai_qr::outils_presents()) {
        // The recorded address still gets a QR code, but it holds the plain page address with no
        // login step, because there is no code to put in it.
        EXPECT_EQ(essai_qr::lire_qr(e["qr"].get<std::string>()),
                  std::optional<std::string>("http://192.168.1.20:8137/telecommande"));
    }
    // Wanted, but nothing could open.
    tc::VuePorte vide;
    vide.reseau_voulu = true;
    vide.raison = "aucune adresse réseau privée : connectez le PC au Wi-Fi ou au câble";
    Json v = tc::etat_telecommande(vide, true, &acces);
    EXPECT_TRUE(v["adresse"].is_null());
    EXPECT_TRUE(v["interface"].is_null());
    EXPECT_EQ(v["adresses"], Json::array());
    // The reason is passed on word for word, so the panel can show why nothing opened.
    EXPECT_EQ(v["raison"], vide.raison);
    EXPECT_TRUE(v["jumelage"].is_null());
    EXPECT_FALSE(acces.jumelage());
}

// ---------------------------------------------------------------- the visit record

http::Requete vue_requete(const std::string& chemin, std::optional<std::string> locale,
                          std::optional<std::string> distante) {
    // locale is the server's end of the connection and distante the device's. An argument left
    // empty leaves that end unset in the request. make_address throws on a malformed text, so a
    // typing error in a table stops the test.
    http::Requete q;
    q.methode = "GET";
    q.chemin = chemin;
    if (locale) q.locale = tcp::endpoint(asio::ip::make_address(*locale), 8137);
    if (distante) q.distante = tcp::endpoint(asio::ip::make_address(*distante), 50000);
    return q;
}

TEST(Visites, CheminsStatutsEtAdresses) {
    vistrel::HorlogeEssai h(50.0);
    struct Cas {
        const char* chemin;
        std::optional<std::string> locale, distante;
        int status;
        bool note;
        bool connecte;
    };
    const std::string L = "192.168.1.20", P = "192.168.1.50";
    // Paths are compared whole: a trailing slash or a longer path is not noted. Only a 200 on the
    // state poll counts as connected; a 401 or 403 there is still noted, since it proves that the
    // device reached the PC. Visits from the PC itself are left out: a loopback peer, or a peer
    // equal to the local address, even when one side is written in mapped form. Both ends must be
    // known.
    const Cas cas[] = {
        {"/api/telecommande", L, P, 200, true, true},
        {"/api/telecommande", L, P, 401, true, false},
        {"/api/telecommande", L, P, 403, true, false},
        {"/telecommande", L, P, 200, true, false},
        {"/login", L, P, 200, true, false},
        {"/auth/login", L, P, 200, true, false},
        {"/health", L, P, 200, true, false},
        {"/programme.jpg", L, P, 200, false, false},
        {"/static/telecommande.js", L, P, 200, false, false},
        {"/api/telecommande/cle", L, P, 200, false, false},
        {"/stream", L, P, 200, false, false},
        {"/api/telecommande/", L, P, 200, false, false},
        {"/api/telecommande", L, "127.0.0.1", 200, false, false},
        {"/api/telecommande", "::1", "::1", 200, false, false},
        {"/api/telecommande", "127.0.0.1", "127.0.0.5", 200, false, false},
        {"/api/telecommande", L, L, 200, false, false},
        {"/api/telecommande", "::ffff:192.168.1.20", "192.168.1.20", 200, false, false},
        {"/api/telecommande", L, std::nullopt, 200, false, false},
        {"/api/telecommande", std::nullopt, P, 200, false, false},
        {"/api/telecommande", "::ffff:192.168.1.20", "::ffff:192.168.1.50", 200, true, true},
        {"/login", "fe80::1", "fe80::2", 200, true, false},
    };
    for (const auto& c : cas) {
        // A new object for each row, so the record holds either nothing or the single visit under
        // test.
        WebTelecommande t(std::make_shared<vistrel::server::Hub>(), "/nulle-part", {}, h);
        http::Reponse r;
        r.status = c.status;
        t._noter_acces_telecommande(vue_requete(c.chemin, c.locale, c.distante), r);
        const std::string trace = std::string(c.chemin) + " " + c.locale.value_or("-") + " <- " + c.distante.value_or("-");
        ASSERT_EQ(t.visites().size(), c.note ? 1u : 0u) << trace;
        if (!c.note) continue;
        // Through the object's own iterator: the items() proxy's element is a temporary.
        const auto premiere = t.visites().begin();
        const std::string cle = premiere.key();
        const Json& v = premiere.value();
        EXPECT_EQ(cles(v), Json::parse(R"(["ip", "date", "connecte"])")) << trace;
        EXPECT_EQ(v["connecte"], c.connecte) << trace;
        EXPECT_DOUBLE_EQ(v["date"].get<double>(), h.murale()) << trace;
        // Reading the local address without a check is sound here: the rows that lack one are not
        // noted and left the loop above.
        if (std::string(c.locale->c_str()).rfind("::ffff:", 0) == 0) {
            // A dual-stack socket reached through IPv4: plain IPv4 texts on both sides.
            EXPECT_EQ(cle, L);
            EXPECT_EQ(v["ip"], P);
        }
    }
}

TEST(Visites, SeizeAdressesAuPlus) {
    vistrel::HorlogeEssai h(50.0);
    WebTelecommande tel(std::make_shared<vistrel::server::Hub>(), "/nulle-part", {}, h);
    http::Reponse ok;
    // The local number picks the key of the record, the peer is what is stored under it. /health
    // is used because it is noted without counting as a connection.
    auto visiter = [&](int local, const char* peer) {
        tel._noter_acces_telecommande(vue_requete("/health", "10.0.0." + std::to_string(local), peer), ok);
    };
    for (int i = 1; i <= 16; ++i) visiter(i, "10.1.0.1");
    ASSERT_EQ(tel.visites().size(), 16u);
    h.avancer(2.0);
    // A new visit on a known address takes its place in the order.
    visiter(1, "10.1.0.9");
    EXPECT_EQ(cles(tel.visites())[0], "10.0.0.1");
    EXPECT_EQ(tel.visites()["10.0.0.1"]["ip"], "10.1.0.9");
    EXPECT_DOUBLE_EQ(tel.visites()["10.0.0.1"]["date"].get<double>(), h.murale());
    visiter(17, "10.1.0.1");
    ASSERT_EQ(tel.visites().size(), 16u);
    EXPECT_FALSE(tel.visites().contains("10.0.0.1"));
    EXPECT_EQ(cles(tel.visites())[0], "10.0.0.2");
    EXPECT_EQ(cles(tel.visites())[15], "10.0.0.17");
}

// ---------------------------------------------------------------- the control-room cards

TEST(EtatRegie, CartesDepuisLaTelemetrie) {
    Banc b;
    // Before any telemetry the answer already has its full shape, with empty lists and nulls, so
    // the phone's page needs no special case at start-up.
    EXPECT_EQ(b.tel->_etat_regie(), Json::parse(R"({"programme": null, "cameras": [], "plans": [], "mouvements": [],
        "mouvement_en_cours": null, "disposition": {"mode": "grille", "ordre": [], "positions": {}},
        "autopilot": {"actif": false, "suspendu": false, "plan_en_route": null, "plan_en_route_s": 0}})"));
    vistrel::server::Telemetry t;
    // The first camera shows the conversions (1 becomes true, the unknown x is dropped), the
    // second the defaults for missing members: an empty name, offline, no PTZ.
    t.studio = Json::parse(R"({"program": 3, "cameras": [
        {"id": 3, "name": "Scène", "online": true, "has_ptz": 1, "x": 0}, {"id": 4}]})");
    // Zone 11 has a null number and zone 14 a zero, and neither gives a card. The plans are keyed
    // by camera number as text; the key -1 stands for no camera and gives a null camera_id, and
    // the entry 5 has no list at all.
    t.autopilot = Json::parse(R"({"actif": 1, "suspendu": false, "plan_en_route": 12, "plan_en_route_s": 1.5,
        "divert_essai": 8,
        "zones": [{"id": 10, "nom": "A", "camera_id": 3, "plan_num": 2}, {"id": 11, "nom": "B", "plan_num": null},
                  {"id": 12, "nom": "C", "camera_id": 4, "plan_num": 1}, {"id": 13, "plan_num": 2},
                  {"id": 14, "nom": "E", "plan_num": 0}],
        "plans": {"3": {"divertissements": [{"id": 7, "nom": "Panoramique", "enabled": true},
                                             {"id": 8, "nom": "Éteint", "enabled": false},
                                             {"id": 9}]},
                  "-1": {"divertissements": [{"id": "x2", "nom": "Libre", "enabled": 1}]},
                  "5": {}},
        "divert_direct_refus": {"7": "Une vidéo est en cours — utilisez Stop", "9": "", "x2": ""},
        "regie_disposition": {"pc": {"mode": "libre"},
                              "telephone": {"mode": "libre", "ordre": ["p1"], "positions": {"p1": [0, 1]}}}})");
    b.hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    Json r = b.tel->_etat_regie();
    EXPECT_EQ(cles(r), Json::parse(R"(["programme", "cameras", "plans", "mouvements", "mouvement_en_cours",
                                        "disposition", "autopilot"])"));
    EXPECT_EQ(r["programme"], 3);
    EXPECT_EQ(r["cameras"], Json::parse(R"([{"id": 3, "nom": "Scène", "online": true, "ptz": true},
                                             {"id": 4, "nom": "", "online": false, "ptz": false}])"));
    // Ascending numbers; equal numbers keep the zones' order; no number, no card.
    EXPECT_EQ(r["plans"], Json::parse(R"([{"num": 1, "zone_id": 12, "nom": "C", "camera_id": 4},
                                           {"num": 2, "zone_id": 10, "nom": "A", "camera_id": 3},
                                           {"num": 2, "zone_id": 13, "nom": "", "camera_id": null}])"));
    // Movement 8 is disabled and gets no card, while 9, which does not say, counts as enabled.
    // pret is false only where a refusal text is not empty: 7 has one, 9 and x2 have an empty one.
    EXPECT_EQ(r["mouvements"], Json::parse(R"([{"id": 7, "nom": "Panoramique", "camera_id": 3, "pret": false},
                                                {"id": 9, "nom": "", "camera_id": 3, "pret": true},
                                                {"id": "x2", "nom": "Libre", "camera_id": null, "pret": true}])"));
    // The running movement is reported by its number even though movement 8 has no card in the
    // list above.
    EXPECT_EQ(r["mouvement_en_cours"], 8);
    EXPECT_EQ(r["disposition"], Json::parse(R"({"mode": "libre", "ordre": ["p1"], "positions": {"p1": [0, 1]}})"));
    EXPECT_EQ(r["autopilot"], Json::parse(R"({"actif": true, "suspendu": false, "plan_en_route": 12,
                                               "plan_en_route_s": 1.5})"));

    // A layout without a phone member, and a published record of the wrong kind.
    t.autopilot = Json::parse(R"({"regie_disposition": {"pc": {"mode": "libre"}, "telephone": {}}})");
    b.hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    // The empty telephone record falls back to the grid; the PC's free layout is not borrowed in
    // its place.
    EXPECT_EQ(b.tel->_etat_regie()["disposition"], Json::parse(R"({"mode": "grille", "ordre": [], "positions": {}})"));
    t.autopilot = Json::parse(R"({"zones": [5]})");
    b.hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    // A zone that is not an object makes the whole reading throw; it is not skipped like a zone
    // without a number.
    EXPECT_THROW(b.tel->_etat_regie(), std::exception);
}


// ---------------------------------------------------------------- the state poll and the picture

// A server with the phone remote and the meter, whose live-output status the test sets.
class RouteEtat : public ::testing::Test {
protected:
    void SetUp() override {
        vistrel::server::FournisseursWeb f;
        // The server calls this from its own side while the test changes flux_, so both go through
        // the same mutex. It returns a copy, and the lock is held only for the time of that copy.
        f.stream_provider = [this] {
            std::lock_guard<std::mutex> l(m_);
            return flux_;
        };
        s_ = std::make_unique<ServeurEssai>(f, true, [this](vistrel::server::WebServer& w) {
            acces_ = vistrel::server::access::installer_acces(w, CLE);
            tel_ = tc::installer_telecommande(w, acces_);
            reseau_ = vistrel::server::reseau::installer_reseau(w);
        });
    }
    void flux(const char* texte) {
        std::lock_guard<std::mutex> l(m_);
        flux_ = Json::parse(texte);
    }
    // Publishes a whole new telemetry in which only source_active is chosen; the other members go
    // back to their defaults, replacing what was published before.
    void cameras(bool ouvertes) {
        vistrel::server::Telemetry t;
        t.source_active = ouvertes;
        s_->hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    }
    Json etat(const std::string& cible = "/api/telecommande") {
        auto r = requete(s_->port, "GET", cible, {}, {{"Authorization", "Bearer " + CLE}});
        EXPECT_EQ(r.status, 200) << r.corps;
        return vistrel::lire_json(r.corps);
    }
    const std::string CLE = std::string(40, 'e');
    // The mutex and the record are declared before the server. Members are destroyed in reverse
    // order, so the server is gone before the data its provider reads.
    std::mutex m_;
    Json flux_ = Json::object();
    std::unique_ptr<ServeurEssai> s_;
    std::shared_ptr<vistrel::server::access::WebAccess> acces_;
    std::shared_ptr<WebTelecommande> tel_;
    std::shared_ptr<vistrel::server::reseau::WebReseau> reseau_;
};

TEST_F(RouteEtat, MembresEtDirect) {
    Json e = etat();
    // The phone's poll is the same status without visites and jumelage, followed by the members
    // that only the route adds, from direct to ambiance.
    EXPECT_EQ(cles(e), Json::parse(R"(["reseau", "adresse", "adresses", "interfaces", "interface", "raison", "qr",
                                        "direct", "moteur", "journal", "wifi", "regie", "ambiance"])"));
    EXPECT_EQ(e["direct"], Json::parse(R"({"active": false, "en_cours": false, "uptime": 0.0, "destinations": [],
                                           "blocage": "Aucune caméra en régie"})"));
    EXPECT_EQ(e["moteur"], "demarrage");
    EXPECT_EQ(e["wifi"], Json::parse(R"({"envoye": 0.0, "repere": null})"));
    EXPECT_EQ(e["ambiance"], Json::object());
    EXPECT_EQ(e["regie"]["cameras"], Json::array());

    struct Cas {
        bool cameras;
        const char* flux;
        const char* blocage;
    };
    // The order of the reasons is fixed: without a camera that is the answer, whether or not a
    // destination is saved. The missing destination is reported only once a camera is open, and
    // the empty text means that nothing prevents the start.
    const Cas cas[] = {
        {false, R"({"saved_destinations": [{"target": "a"}]})", "Aucune caméra en régie"},
        {false, R"({})", "Aucune caméra en régie"},
        {true, R"({"saved_destinations": []})", "Aucune destination réglée : choisissez-la sur le PC"},
        {true, R"({})", "Aucune destination réglée : choisissez-la sur le PC"},
        {true, R"({"saved_destinations": [{"target": "a"}]})", ""},
    };
    for (const auto& c : cas) {
        cameras(c.cameras);
        flux(c.flux);
        EXPECT_EQ(etat()["direct"]["blocage"], c.blocage) << c.cameras << " " << c.flux;
    }
    // The last row of the table left the cameras open, so the blocage expected here comes from the
    // absence of saved destinations alone. A missing target becomes an empty text while an
    // explicit null stays null; a null error becomes empty, a null uptime 0.0, and has_key and
    // sent are not passed on.
    flux(R"({"active": 1, "en_cours": true, "uptime": null, "has_key": true,
             "destinations": [{"error": null, "active": true, "sent": 4}, {"target": "Salle", "error": "refus"},
                              {"target": null, "error": ""}]})");
    Json d = etat()["direct"];
    EXPECT_EQ(d, Json::parse(R"({"active": true, "en_cours": true, "uptime": 0.0, "destinations": [
        {"target": "", "active": true, "error": ""}, {"target": "Salle", "active": false, "error": "refus"},
        {"target": null, "active": false, "error": ""}],
        "blocage": "Aucune destination réglée : choisissez-la sur le PC"})"));
    flux(R"({"uptime": 12})");
    // Compares the written text, because the numbers 12 and 12.0 are equal as JSON values. The
    // uptime must leave as a float even when the provider gives an integer.
    EXPECT_EQ(etat()["direct"]["uptime"].dump(), "12.0");
}

TEST_F(RouteEtat, JournalEtAmbiance) {
    s_->hub->log("warn", "premier");
    EXPECT_EQ(etat()["journal"], Json::parse(R"([{"level": "warn", "msg": "premier"}])"));
    for (int i = 2; i <= 10; ++i) s_->hub->log("info", "ligne " + std::to_string(i));
    // The poll carries the last three lines only, the oldest of them first.
    EXPECT_EQ(etat()["journal"], Json::parse(R"([{"level": "info", "msg": "ligne 8"}, {"level": "info", "msg": "ligne 9"},
                                                 {"level": "info", "msg": "ligne 10"}])"));
    vistrel::server::Telemetry t;
    t.status = "en_direct";
    t.ambiance = Json::parse(R"({"actif": true, "fichier": "pluie.wav"})");
    s_->hub->publish_telemetry(std::make_shared<vistrel::server::Telemetry>(t));
    Json e = etat();
    EXPECT_EQ(e["moteur"], "en_direct");
    EXPECT_EQ(e["ambiance"], t.ambiance);
}

TEST_F(RouteEtat, QrSeulementPourLePc) {
    // Atomic because the lister may run on a thread other than the test's.
    std::atomic<int> listes{0};
    // The PC's panel: one application of the door before the answer.
    tel_->lister_adresses = [&listes] {
        ++listes;
        return tc::AdressesLocales{};
    };
    tel_->ouvrir_reseau(true);
    const char* raison = "aucune adresse réseau privée : connectez le PC au Wi-Fi ou au câble";
    // The door is opened in the background, so the test waits for the reason to appear. These
    // polls carry no qr parameter and do not start a listing themselves.
    ASSERT_TRUE(attendre_que([&] { return etat()["raison"] == raison; }));
    // Read only after the first opening has settled; the single extra listing expected next is
    // then due to the panel's request.
    const int avant = listes.load();
    Json pc = etat("/api/telecommande?qr=1");
    EXPECT_EQ(listes.load(), avant + 1);
    EXPECT_TRUE(pc.contains("visites"));
    EXPECT_TRUE(pc.contains("jumelage"));
    EXPECT_TRUE(pc["jumelage"].is_null());
    EXPECT_EQ(pc["reseau"], true);
    EXPECT_EQ(pc["raison"], raison);
    // Only the exact value 1 selects the panel's answer. Every other spelling gets the phone's
    // version, and the count checked after the loop shows that none of them applied the door
    // again.
    for (const char* q : {"/api/telecommande?qr=true", "/api/telecommande?qr=01", "/api/telecommande?qr=",
                          "/api/telecommande?x=1"}) {
        Json e = etat(q);
        EXPECT_FALSE(e.contains("visites")) << q;
        EXPECT_FALSE(e.contains("jumelage")) << q;
    }
    EXPECT_EQ(listes.load(), avant + 1);
    EXPECT_FALSE(acces_->jumelage());
}

TEST_F(RouteEtat, ImageDuProgramme) {
    // The waiting picture is what the route serves as long as no frame has been published, so the
    // phone receives an image from its first request.
    const std::string attente = vistrel::server::_attente_jpeg();
    ASSERT_FALSE(attente.empty());
    auto r = requete(s_->port, "GET", "/programme.jpg", {}, {{"Authorization", "Bearer " + CLE}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.corps, attente);
    EXPECT_EQ(r.entete("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.entete("Cache-Control"), "no-store");
    EXPECT_TRUE(r.entete("Content-Security-Policy").has_value());
    // Asking for the picture is enough to mark the programme as watched in the hub.
    EXPECT_TRUE(s_->hub->regarde("programme"));
    // A few bytes will do: the route hands on the published bytes as they are, without decoding
    // them. The t parameter of the next request has no effect on the answer.
    const std::vector<unsigned char> image = {0xff, 0xd8, 0x01, 0x02, 0xff, 0xd9};
    s_->hub->publish_frame(std::make_shared<const std::vector<unsigned char>>(image));
    r = requete(s_->port, "GET", "/programme.jpg?t=5", {}, {{"Authorization", "Bearer " + CLE}});
    EXPECT_EQ(r.corps, std::string(image.begin(), image.end()));
    // The local window is not a device of the home network.
    EXPECT_EQ(reseau_->octets_appareils(), 0);
    // The picture needs the key like the other routes of the remote: the same request without it
    // gets a 401.
    EXPECT_EQ(requete(s_->port, "GET", "/programme.jpg").status, 401);
}

}  // namespace
