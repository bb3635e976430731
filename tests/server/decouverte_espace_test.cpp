// The streamed network scan route over the real discovery, in network namespaces of the test's
// own: each device reaches the page as one line while the scan still runs, then the whole list.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "client_web.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/camera_ws.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/espace_reseau.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/app/decouverte.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/discover/balayage.hpp"
#include "vistrel/video/onvif_probe.hpp"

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

// The route's providers with the scan run in the engine's namespace: the server hands it to a
// pool of its own whose threads may have been started anywhere (by an earlier test), so the
// namespace is entered for each scan rather than inherited. The server and the client stay on
// the test's 127.0.0.1.
vistrel::server::FournisseursWeb fournisseurs(essai::EspaceReseau& moteur, vistrel::server::Hub& hub,
                                              const vistrel::app::Decouverte& decouverte) {
    vistrel::server::FournisseursWeb f;
    f.discover_provider = [&moteur, &hub, &decouverte](bool deep, const std::function<void(vistrel::Json)>& trouve) {
        vistrel::Json r;
        moteur.executer([&] {
            r = vistrel::app::discover_network(hub, decouverte, deep, [&trouve](const vistrel::Json& a) { trouve(a); });
        });
        return r;
    };
    return f;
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
    {
        vistrel::server::Hub hub_scan;
        const auto decouverte = vistrel::app::Decouverte::du_reseau();
        ServeurEssai s(fournisseurs(reseau.moteur, hub_scan, decouverte));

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
    }
}

// ONVIF cameras found by the probe, then their resolved copies with the addresses they gave.
TEST(DecouverteEspace, AdressesOnvifDesCamerasTrouvees) {
    const essai::Variable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-bus");
    essai::ReseauEssai reseau({"10.77.0.64", "10.77.0.65"});
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();
    std::unique_ptr<essai::CameraOnvif> ouverte, fermee;
    std::unique_ptr<essai::CameraWs> ws64, ws65;
    reseau.appareils.executer([&] {
        ouverte = std::make_unique<essai::CameraOnvif>("admin", "secret", "10.77.0.64");
        ouverte->anonyme(true);
        ouverte->profils({"Profile_1", "Profile_2"});
        ouverte->flux("Profile_1", "rtsp://10.77.0.64:554/principal");
        ouverte->flux("Profile_2", "rtsp://10.77.0.64:554/secondaire");
        fermee = std::make_unique<essai::CameraOnvif>("admin", "secret", "10.77.0.65");
        fermee->statut_refus(401);
        const auto repondre = [](const std::string& xaddr) {
            return [xaddr](int n, const std::string& id) -> std::optional<std::string> {
                if (n > 0) return std::nullopt;
                return essai::CameraWs::probe_matches(0, id, xaddr, "onvif://www.onvif.org/name/Cam");
            };
        };
        ws64 = std::make_unique<essai::CameraWs>("10.77.0.64", repondre(ouverte->adresse()));
        ws65 = std::make_unique<essai::CameraWs>("10.77.0.65", repondre(fermee->adresse()));
    });
    essai::CaptureJournal journal(
        {.noms = {"vistrel.app", vistrel::video::LOGGER_ONVIF_PROBE}, .seuil = vistrel::journal::Niveau::WARNING});
    std::vector<vistrel::Json> recus;
    {
        vistrel::server::Hub hub_scan;
        const auto decouverte = vistrel::app::Decouverte::du_reseau();
        ServeurEssai s(fournisseurs(reseau.moteur, hub_scan, decouverte));
        for (const auto& l : lire_lignes(s.port, "/api/discover?flux=1")) recus.push_back(vistrel::lire_json(l.texte));
    }
    ASSERT_FALSE(recus.empty());
    const vistrel::Json fin = recus.back()["fin"];
    recus.pop_back();
    // Each camera once as found, once more when its resolution ended.
    std::vector<std::string> avant, apres;
    for (const auto& r : recus) {
        const auto& a = r["appareil"];
        (a.contains("rtsp_resolved") ? apres : avant).push_back(a["ip"]);
    }
    EXPECT_EQ(avant.size(), 3u) << "les deux caméras, puis la copie de celle qui a tout refusé";
    EXPECT_EQ(apres, std::vector<std::string>{"10.77.0.64"});
    ASSERT_EQ(fin.size(), 2u);
    EXPECT_EQ(fin[0]["ip"], "10.77.0.64");
    EXPECT_EQ(fin[0]["rtsp_resolved"], true);
    EXPECT_EQ(fin[0]["rtsp"], vistrel::Json::array({"rtsp://10.77.0.64:554/principal", "rtsp://10.77.0.64:554/secondaire"}));
    EXPECT_EQ(fin[0]["method"], "onvif");
    EXPECT_EQ(fin[1]["ip"], "10.77.0.65");
    EXPECT_FALSE(fin[1].contains("rtsp_resolved"));
    EXPECT_EQ(fin[1]["rtsp"], vistrel::Json(vistrel::video::rtsp_candidates("10.77.0.65"))) << "les adresses devinées";
    EXPECT_EQ(fermee->requetes_de(""), 2) << "sans paire de secours, une seule tentative, anonyme : ses deux requêtes";
    EXPECT_EQ(fermee->requetes().size(), 2u);
    EXPECT_TRUE(journal.vide()) << (journal.vide() ? "" : journal.messages().front());
}

}  // namespace
