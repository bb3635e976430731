// mDNS browsing for real: in the engine's namespace an avahi-daemon on a private bus, in the
// devices' one phones that answer mDNS queries themselves. Without a daemon: the info line, an
// empty list and the scan action's warning.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "pairs/capture_journal.hpp"
#include "pairs/demon_mdns.hpp"
#include "pairs/espace_reseau.hpp"
#include "pairs/telephone_mdns.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/app/decouverte.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/video/discover/discover.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::video;

TEST(DecouverteMdnsReel, TelephonesAnnoncesParLeDemon) {
    essai::ReseauEssai reseau({"10.77.0.40", "10.77.0.41", "10.77.0.64", "10.77.0.70"});
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();
    essai::DemonMdns demon(reseau.moteur, "vt0");
    if (demon.refus()) GTEST_SKIP() << *demon.refus();

    const std::string moteurs = "_tessarine-ptz._tcp.local", image = "_rtsp._tcp.local";
    std::unique_ptr<essai::TelephoneMdns> telephones;
    reseau.appareils.executer([&] {
        telephones = std::make_unique<essai::TelephoneMdns>(
            "10.77.0.40",
            std::vector<essai::ServiceMdns>{
                // Image first, motors a little later: the motor announcement rewrites the entry.
                {image, "iPhone Tessarine de Léa", "iphone-lea.local", "10.77.0.40", std::nullopt, 8554, 0, false},
                {moteurs, "Léa PTZ", "iphone-lea.local", "10.77.0.40", std::nullopt, 8555, 0.2, true},
                // Motors first: the later image announcement changes nothing.
                {moteurs, "Max PTZ", "iphone-max.local", "10.77.0.41", std::nullopt, 8555, 0, true},
                {image, "Tessarine de Max", "iphone-max.local", "10.77.0.41", std::nullopt, 8554, 0.2, false},
                {image, "Caméra couloir", "camera-couloir.local", "10.77.0.64", std::nullopt, 554, 0, false},
                {image, "Tessarine IPv6", "iphone-v6.local", std::nullopt, "fd00::70", 8554, 0, true},
            });
    });

    std::mutex m;
    std::map<std::string, std::vector<std::string>> recus;
    std::vector<DeviceEntry> l;
    reseau.moteur.executer([&] {
        EXPECT_TRUE(mdns_available());
        l = mdns_discover(3.0, [&](const DeviceEntry& e) {
            std::lock_guard v(m);
            recus[e.adresse()].push_back(*e.name);
        });
    });
    std::map<std::string, DeviceEntry> par_adresse;
    for (const auto& e : l) par_adresse[e.adresse()] = e;
    ASSERT_EQ(par_adresse.size(), 2u) << "ni la caméra RTSP ordinaire ni l'annonce IPv6 seule";
    EXPECT_EQ(par_adresse["10.77.0.40"].json().dump(),
              R"({"ip":"10.77.0.40","name":"Léa PTZ","ports":[8554,8555],"method":"tessarine","rtsp":["rtsp://10.77.0.40:8554/tessarine"]})");
    EXPECT_EQ(par_adresse["10.77.0.41"].name, std::optional<std::string>("Max PTZ"));
    {
        std::lock_guard v(m);
        EXPECT_EQ(recus["10.77.0.40"], (std::vector<std::string>{"iPhone Tessarine de Léa", "Léa PTZ"}));
        EXPECT_EQ(recus["10.77.0.41"], (std::vector<std::string>{"Max PTZ"}));
        EXPECT_EQ(recus.size(), 2u);
    }

    // A callback that fails every time: caught on the daemon client's thread, the browse goes on.
    essai::CaptureJournal journal({{std::string(LOGGER)}, true});
    reseau.moteur.executer([&] {
        l = mdns_discover(3.0, [](const DeviceEntry&) { throw std::runtime_error("page fermée"); });
    });
    EXPECT_EQ(l.size(), 2u);
    EXPECT_GE(journal.compter("Appareil non transmis"), 2);
}

TEST(DecouverteMdnsReel, SansDemon) {
    const essai::Variable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-bus");
    essai::EspaceReseau espace;
    if (espace.refus()) GTEST_SKIP() << *espace.refus();
    essai::CaptureJournal journal({{std::string(LOGGER)}});
    espace.executer([&] {
        EXPECT_FALSE(mdns_available());
        EXPECT_TRUE(mdns_discover(2.0).empty());
        // The scan action over the real discovery, on a machine without any network.
        server::Hub hub;
        EXPECT_EQ(app::discover_network(hub, app::Decouverte::du_reseau(), false, {}), Json::array());
        std::vector<std::string> page;
        for (const auto& e : hub.recent_log(10)) page.push_back(e.level + " " + e.msg);
        EXPECT_EQ(page, (std::vector<std::string>{
                            "info Recherche de caméras réseau…",
                            "warn zeroconf absent : un iPhone Tessarine sera cherché par ses ports seulement, sans son nom",
                            "info 0 caméra(s) réseau trouvée(s)"}));
    });
    EXPECT_EQ(journal.messages(journal::Niveau::INFO),
              std::vector<std::string>(2, "zeroconf absent : découverte Bonjour ignorée — un Tessarine ne sera trouvé "
                                          "qu'au balayage profond"));
    EXPECT_EQ(journal.taille(), 2u);
}

}  // namespace
