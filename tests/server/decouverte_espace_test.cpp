// The streamed network scan route over the real discovery, in network namespaces of the test's
// own: each device reaches the page as one line while the scan still runs, then the whole list.
#include <gtest/gtest.h>

#include <memory>

#include "client_web.hpp"
#include "pairs/espace_reseau.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/app/decouverte.hpp"
#include "vistrel/commun/horloge.hpp"

namespace {

using namespace essai_web;
using essai::RepondeurTcp;
using Mode = RepondeurTcp::Mode;

struct Ligne {
    std::string texte;
    double quand = 0;
};

// The body lines of a streamed answer, each with the moment it arrived.
std::vector<Ligne> lire_lignes(int port, const std::string& cible) {
    Brut b(port, get_brut(port, cible));
    std::vector<Ligne> lignes;
    std::size_t debut = b.lire_jusqu_au_motif("\r\n\r\n");
    if (debut == std::string::npos) return lignes;
    debut += 4;
    for (;;) {
        const std::size_t fin = b.lire_jusqu_au_motif("\n", debut);
        if (fin == std::string::npos) break;
        lignes.push_back({b.recu().substr(debut, fin - debut), vistrel::monotone_s()});
        debut = fin + 1;
    }
    return lignes;
}

TEST(DecouverteEspace, FluxDeLaRouteSurLaVraieDecouverte) {
    const essai::Variable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-bus");
    essai::ReseauEssai reseau({"10.77.0.7", "10.77.0.40"});
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();
    std::vector<std::unique_ptr<RepondeurTcp>> appareils;
    reseau.appareils.executer([&] {
        appareils.push_back(std::make_unique<RepondeurTcp>("10.77.0.7", 554, Mode::RACCROCHER));
        appareils.push_back(std::make_unique<RepondeurTcp>("10.77.0.40", 8554, Mode::SILENCE));
        appareils.push_back(std::make_unique<RepondeurTcp>("10.77.0.40", 8555, Mode::SILENCE));
    });
    reseau.moteur.executer([&] {
        vistrel::server::Hub hub_scan;
        const auto decouverte = vistrel::app::Decouverte::du_reseau();
        vistrel::server::FournisseursWeb f;
        f.discover_provider = [&](bool deep, const std::function<void(vistrel::Json)>& trouve) {
            return vistrel::app::discover_network(hub_scan, decouverte, deep,
                                                  [&trouve](const vistrel::Json& a) { trouve(a); });
        };
        ServeurEssai s(f);

        // Quick: the phone as soon as the quick scan has it, then the list at the probe's end.
        double t = vistrel::monotone_s();
        auto lignes = lire_lignes(s.port, "/api/discover?flux=1");
        ASSERT_EQ(lignes.size(), 2u);
        const auto tel = vistrel::lire_json(lignes[0].texte);
        EXPECT_EQ(tel["appareil"]["ip"], "10.77.0.40");
        EXPECT_EQ(tel["appareil"]["method"], "tessarine");
        EXPECT_EQ(tel["appareil"]["web"], "http://10.77.0.40/");
        EXPECT_EQ(vistrel::lire_json(lignes[1].texte)["fin"], vistrel::Json::array({tel["appareil"]}));
        EXPECT_LT(lignes[0].quand - t, 1.2) << "le téléphone n'attend pas la fin de la sonde";
        EXPECT_GT(lignes[1].quand - lignes[0].quand, 0.2);
        std::cout << "[ mesures  ] découverte rapide par la route : téléphone à " << lignes[0].quand - t
                  << " s, fin à " << lignes[1].quand - t << " s\n";

        // Deep: the silent camera at .7 arrives during the deep scan, before the end.
        t = vistrel::monotone_s();
        lignes = lire_lignes(s.port, "/api/discover?flux=1&deep=1");
        ASSERT_EQ(lignes.size(), 3u);
        std::vector<std::string> ips;
        for (std::size_t i = 0; i + 1 < lignes.size(); ++i)
            ips.push_back(vistrel::lire_json(lignes[i].texte)["appareil"]["ip"]);
        EXPECT_EQ(ips, (std::vector<std::string>{"10.77.0.7", "10.77.0.40"}));
        const auto fin = vistrel::lire_json(lignes.back().texte)["fin"];
        ASSERT_EQ(fin.size(), 2u);
        EXPECT_EQ(fin[0]["ip"], "10.77.0.7");
        EXPECT_EQ(fin[0]["method"], "scan");
        EXPECT_EQ(fin[1]["ip"], "10.77.0.40");
        std::cout << "[ mesures  ] découverte profonde par la route : " << lignes.back().quand - t << " s\n";
    });
}

}  // namespace
