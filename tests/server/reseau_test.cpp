// The network gauge with injected counters and a hand-moved clock: reader presence, the
// devices' bytes, the calculator's window and the payload.
#include <gtest/gtest.h>

#include "client_web.hpp"
#include "vistrel/reseau/reseau.hpp"
#include "vistrel/server/reseau/reseau.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
namespace http = vistrel::server::http;
namespace rs = vistrel::server::reseau;
using vistrel::reseau::Compteurs;
using vistrel::reseau::Debits;
using vistrel::reseau::Etats;

template <typename T>
T executer(http::Tache<T> t) {
    asio::io_context ioc;
    std::optional<T> r;
    std::exception_ptr err;
    asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) r = v;
    });
    ioc.run();
    if (err) std::rethrow_exception(err);
    return *r;
}

TEST(Debits, FenetreEtCasLimites) {
    Debits d(2.0);
    EXPECT_EQ(d.mbps("eth0"), std::make_pair(0.0, 0.0));
    d.noter(10.0, {{"eth0", {0, 0}}});
    EXPECT_EQ(d.mbps("eth0"), std::make_pair(0.0, 0.0));
    d.noter(11.0, {{"eth0", {1e6, 2e6}}});
    EXPECT_EQ(d.mbps("eth0"), std::make_pair(8.0, 16.0));
    d.noter(12.0, {{"eth0", {2e6, 2e6}}});
    d.noter(13.0, {{"eth0", {5e6, 2e6}}});
    // The window keeps the samples from 11 on: (5e6 - 1e6) * 8 / 2 s.
    EXPECT_EQ(d.mbps("eth0"), std::make_pair(16.0, 0.0));
    d.noter(14.0, {{"eth0", {1e6, 2e6}}});
    EXPECT_EQ(d.mbps("eth0"), std::make_pair(0.0, 0.0));
    d.noter(14.0, {{"wlan0", {1, 1}}, {"x", {1, 1}}});
    d.noter(14.0, {{"x", {2, 2}}});
    EXPECT_EQ(d.mbps("x"), std::make_pair(0.0, 0.0));
}

TEST(Publier, ChargeUtile) {
    Debits d;
    d.noter(0.0, {{"eth0", {0, 0}}, {"wlan0", {0, 0}}});
    d.noter(1.0, {{"eth0", {125000, 0}}, {"wlan0", {0, 1250000}}});
    Etats e = {{"eth0", {true, 100.0}}, {"wlan0", {true, 0.0}}, {"lo", {true, 0.0}}, {"docker0", {true, 0.0}},
               {"eth1", {false, 1000.0}}, {"utun3", {true, 0.0}}};
    Json p = vistrel::reseau::publier(d, e, 1.234, true);
    std::vector<std::string> cles;
    for (auto it = p.begin(); it != p.end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (std::vector<std::string>{"dispo", "raison", "prises", "appareils", "seuils"}));
    ASSERT_EQ(p["prises"].size(), 2u);
    EXPECT_EQ(p["prises"][0]["nom"], "eth0");
    EXPECT_EQ(p["prises"][0]["recu"], 1.0);
    EXPECT_EQ(p["prises"][0]["repere"], 100.0);
    EXPECT_EQ(p["prises"][0]["part"], 0.01);
    EXPECT_TRUE(p["prises"][1]["repere"].is_null());
    EXPECT_EQ(p["appareils"]["envoye"], 1.23);
    EXPECT_EQ(p["seuils"], Json::parse(R"({"haut": 0.6, "sature": 0.8})"));
    EXPECT_EQ(p["raison"], "");
    EXPECT_NE(vistrel::reseau::publier(d, e, 0, false)["raison"], "");
}

struct Banc {
    double t = 1000.0;
    int lectures = 0;
    std::optional<std::pair<Compteurs, Etats>> reponse =
        std::make_pair(Compteurs{{"eth0", {0, 0}}}, Etats{{"eth0", {true, 1000.0}}});
    std::shared_ptr<vistrel::server::Hub> hub = std::make_shared<vistrel::server::Hub>();
    rs::WebReseau meter{hub,
                        [this] {
                            ++lectures;
                            return reponse;
                        },
                        [this] { return t; }};
};

TEST(Compteur, PresenceDuLecteur) {
    Banc b;
    EXPECT_FALSE(executer(b.meter._mesurer_une_fois()));
    EXPECT_EQ(b.lectures, 0);
    Json vide = b.meter.etat_reseau();
    EXPECT_TRUE(vide["prises"].empty());
    EXPECT_EQ(vide["appareils"], Json::parse(R"({"envoye": 0.0, "repere": null})"));
    b.t += 5.0;
    EXPECT_TRUE(executer(b.meter._mesurer_une_fois()));
    EXPECT_EQ(b.lectures, 1);
    EXPECT_EQ(b.meter.etat_reseau()["prises"].size(), 1u);
    b.t += 5.001;
    EXPECT_FALSE(executer(b.meter._mesurer_une_fois()));
    EXPECT_EQ(b.lectures, 1);
}

TEST(Compteur, OctetsDesAppareilsEtBibliothequeAbsente) {
    Banc b;
    auto vue = [](const char* distante) {
        http::Requete r;
        if (distante) r.distante = tcp::endpoint(asio::ip::make_address(distante), 5000);
        return r;
    };
    b.meter._compter_appareil(vue("127.0.0.1"), 1000);
    b.meter._compter_appareil(vue("::1"), 1000);
    EXPECT_EQ(b.meter.octets_appareils(), 0);
    b.meter._compter_appareil(vue("192.168.1.30"), 100);
    b.meter._compter_appareil(vue("::ffff:127.0.0.1"), 10);
    b.meter._compter_appareil(vue(nullptr), 1);
    EXPECT_EQ(b.meter.octets_appareils(), 111);
    b.reponse.reset();
    b.meter.etat_reseau();
    EXPECT_TRUE(executer(b.meter._mesurer_une_fois()));
    b.t += 1.0;
    b.meter._compter_appareil(vue("10.0.0.9"), 125000 - 111);
    EXPECT_TRUE(executer(b.meter._mesurer_une_fois()));
    Json p = b.meter.etat_reseau();
    EXPECT_EQ(p["dispo"], false);
    EXPECT_EQ(p["appareils"]["envoye"], 1.0);
}


}  // namespace

namespace {

// The gauge's route on a real server; the meter's loop ends with the server's stop even while
// the hub still runs.
TEST(RouteReseau, JaugeEtArret) {
    ServeurEssai s({}, true, [](vistrel::server::WebServer& w) { rs::installer_reseau(w); });
    auto r = requete(s.port, "GET", "/api/reseau");
    ASSERT_EQ(r.status, 200);
    Json p = vistrel::lire_json(r.corps);
    EXPECT_TRUE(p.contains("appareils"));
    EXPECT_EQ(p["seuils"]["haut"], 0.6);
    s.serveur->stop();
    EXPECT_TRUE(attendre_que([&] { return !s.serveur->en_service(); }, 5.0));
}

}  // namespace
