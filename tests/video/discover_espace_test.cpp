// The discovery on a network of the test's own: two network namespaces joined by a veth pair,
// the engine's holding 10.77.0.1/24 and the devices' the simulated cameras and phones. The
// scans, the WS-Discovery probe and the whole discovery run inside; no packet leaves them.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "pairs/camera_ws.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/espace_reseau.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/discover/discover.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::video;
using essai::RepondeurTcp;
using Mode = RepondeurTcp::Mode;

const std::string DESCRIBE_64 =
    "DESCRIBE rtsp://10.77.0.64:8554/tessarine RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
    "User-Agent: Tessarine Studio\r\n\r\n";

// Keeps the order of the list, so the comparisons below check the sorting as well as the content.
std::vector<std::string> adresses(const std::vector<DeviceEntry>& l) {
    std::vector<std::string> r;
    for (const auto& e : l) r.push_back(e.adresse());
    return r;
}

// No mDNS daemon can be reached from these tests.
essai::Variable sans_bus() { return essai::Variable("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-bus"); }

TEST(DecouverteEspace, BalayagesRapideEtProfond) {
    const auto bus = sans_bus();
    essai::ReseauEssai reseau({"10.77.0.7", "10.77.0.40", "10.77.0.64", "10.77.0.100"});
    // Where the namespaces cannot be set up, the test is skipped with the reason instead of
    // failing.
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();

    // Later checks go by position: a[2] is .40 on 8554, a[4] is .64 on 8554, a[5] is .100 on 8555,
    // and moi[1] is the engine's own 8554.
    std::vector<std::unique_ptr<RepondeurTcp>> a, moi;
    // A socket stays in the network namespace where it was created, so these servers must be built
    // inside executer and keep answering there after it returns.
    reseau.appareils.executer([&] {
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.7", 554, Mode::RACCROCHER));
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.7", 8000, Mode::RACCROCHER));
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.40", 8554, Mode::SILENCE));
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.40", 8555, Mode::SILENCE));
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.64", 8554, Mode::REPONDRE,
                                                   "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n"));
        a.push_back(std::make_unique<RepondeurTcp>("10.77.0.100", 8555, Mode::SILENCE));
    });
    // The engine's own address looks like a phone and a camera: it is never reported.
    reseau.moteur.executer([&] {
        for (std::uint16_t p : {554, 8554, 8555})
            moi.push_back(std::make_unique<RepondeurTcp>(essai::IP_MOTEUR, p, Mode::RACCROCHER));
    });

    std::vector<DeviceEntry> rapide, profond, sous_reseau, rapportes;
    std::vector<std::string> locales;
    double d_rapide = 0, d_profond = 0, d_sous_reseau = 0, d_discover = 0;
    reseau.moteur.executer([&] {
        locales = local_addresses();
        double t = monotone_s();
        rapide = scan_tessarine(essai::IP_MOTEUR, 0.5, 128, [&](const DeviceEntry& e) { rapportes.push_back(e); });
        d_rapide = monotone_s() - t;
    });
    EXPECT_EQ(locales, std::vector<std::string>{essai::IP_MOTEUR});
    // Both ports open are enough for .40. With 8554 alone, .64 has to be asked for the path, and
    // its 404 rules it out.
    ASSERT_EQ(adresses(rapide), std::vector<std::string>{"10.77.0.40"});
    EXPECT_EQ(rapide[0].json().dump(),
              R"({"ip":"10.77.0.40","name":"Tessarine 10.77.0.40","ports":[8554,8555],"method":"tessarine","rtsp":["rtsp://10.77.0.40:8554/tessarine"]})");
    EXPECT_EQ(rapportes, rapide);
    EXPECT_EQ(a[5]->connexions(), 0) << "8555 seul : rien après la première tentative sur 8554";
    EXPECT_EQ(moi[1]->connexions(), 0) << "sa propre adresse n'est pas sondée";
    // Two connections that sent nothing, then a third one carrying the request.
    EXPECT_EQ(a[4]->recus(), (std::vector<std::string>{"", "", DESCRIBE_64})) << "le 404 sur 8554";

    reseau.moteur.executer([&] {
        double t = monotone_s();
        sous_reseau = scan_subnet(essai::IP_MOTEUR);
        d_sous_reseau = monotone_s() - t;
        t = monotone_s();
        profond = discover(true);
        d_discover = monotone_s() - t;
        t = monotone_s();
        // Still holds the quick scan's report, which would make the count of one below fail.
        rapportes.clear();
        const auto sans_profond = discover(false, 1.5, [&](const DeviceEntry& e) { rapportes.push_back(e); });
        d_profond = monotone_s() - t;
        EXPECT_EQ(adresses(sans_profond), std::vector<std::string>{"10.77.0.40"});
    });
    EXPECT_EQ(adresses(sous_reseau),
              (std::vector<std::string>{"10.77.0.1", "10.77.0.7", "10.77.0.40", "10.77.0.64", "10.77.0.100"}));
    ASSERT_EQ(adresses(profond), (std::vector<std::string>{"10.77.0.7", "10.77.0.40", "10.77.0.64", "10.77.0.100"}));
    EXPECT_EQ(profond[0].json().dump(),
              R"({"ip":"10.77.0.7","name":"Appareil 10.77.0.7","ports":[554,8000],"method":"scan","rtsp":)" +
                  Json(rtsp_candidates("10.77.0.7")).dump() + R"(,"web":"http://10.77.0.7/"})");
    // Both the quick and the deep scan find .40, yet it appears once and keeps the more precise
    // method. The 404 only denies .64 that method: its open port still makes it a scan result.
    EXPECT_EQ(profond[1].method, std::optional<std::string>("tessarine"));
    EXPECT_EQ(profond[2].method, std::optional<std::string>("scan"));
    EXPECT_EQ(profond[2].ports, std::optional<std::vector<int>>(std::vector<int>{8554}));
    EXPECT_EQ(profond[3].ports, std::optional<std::vector<int>>(std::vector<int>{8555}));
    for (const auto& r : a[2]->recus()) EXPECT_EQ(r, "") << "aucun DESCRIBE quand 8555 est ouvert";
    // The quick scan accounts for one request, as checked above, so at least one more must come
    // from the later discoveries. Their exact number is left open.
    int describes = 0;
    for (const auto& r : a[4]->recus()) describes += r == DESCRIBE_64;
    EXPECT_GE(describes, 2);
    ASSERT_EQ(rapportes.size(), 1u);
    // The entry reported by discover carries a web address, which the one from scan_tessarine
    // alone did not.
    EXPECT_EQ(rapportes[0].web, std::optional<std::string>("http://10.77.0.40/"));
    // These durations are printed and recorded for information; no limit is set on them, as they
    // depend on the machine.
    std::cout << "[ mesures  ] balayage rapide " << d_rapide << " s, balayage profond " << d_sous_reseau
              << " s, découverte profonde " << d_discover << " s, découverte rapide " << d_profond << " s\n";
    RecordProperty("balayage_rapide_s", std::to_string(d_rapide));
    RecordProperty("balayage_profond_s", std::to_string(d_sous_reseau));
}

// The name arrives encoded: Salle_A%C3%A9 must become "Salle Aé", followed by the hardware scope
// to give "Salle Aé PTZ-20X". The type and location must not show in the name.
std::string scopes(const std::string& nom) {
    return "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" + nom +
           " onvif://www.onvif.org/hardware/PTZ-20X onvif://www.onvif.org/location/country/france";
}

TEST(DecouverteEspace, SondeWsDiscovery) {
    const auto bus = sans_bus();
    essai::ReseauEssai reseau({"10.77.0.64", "10.77.0.65"});
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();
    std::unique_ptr<essai::CameraWs> c1, c2;
    reseau.appareils.executer([&] {
        // Each answers every copy of the Probe, in one of the published forms.
        c1 = std::make_unique<essai::CameraWs>("10.77.0.64", [](int n, const std::string& id) -> std::optional<std::string> {
            // One answer per copy of the Probe: nullopt from the second call on ends the series.
            if (n > 0) return std::nullopt;
            return essai::CameraWs::probe_matches(0, id, "http://10.77.0.64/onvif/device_service", scopes("Salle_A%C3%A9"));
        });
        c2 = std::make_unique<essai::CameraWs>("10.77.0.65", [](int n, const std::string& id) -> std::optional<std::string> {
            if (n > 0) return std::nullopt;
            // Two addresses in one answer, the second in IPv6: the IPv4 one must be kept, with its
            // port 8080. The empty scopes force the default name built from the IP.
            return essai::CameraWs::probe_matches(
                1, id, "http://10.77.0.65:8080/onvif/device_service http://[fe80::1]/onvif/device_service", "");
        });
    });
    std::vector<DeviceEntry> l, rapportes;
    double duree = 0;
    reseau.moteur.executer([&] {
        const double t = monotone_s();
        l = ws_discover(3.0, [&](const DeviceEntry& e) { rapportes.push_back(e); });
        duree = monotone_s() - t;
    });
    // Each camera answers several copies of the same Probe, so repeated answers must merge into
    // one entry and one report per camera.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(rapportes, l);
    // Which camera answers first is not fixed, so the entries are told apart by address.
    const auto premiere = l[0].adresse() == "10.77.0.64" ? l[0] : l[1];
    const auto seconde = l[0].adresse() == "10.77.0.64" ? l[1] : l[0];
    EXPECT_EQ(premiere.json().dump(),
              R"({"ip":"10.77.0.64","name":"Salle Aé PTZ-20X","onvif_url":"http://10.77.0.64/onvif/device_service","method":"onvif"})");
    EXPECT_EQ(seconde.name, std::optional<std::string>("Caméra ONVIF 10.77.0.65"));
    EXPECT_EQ(seconde.onvif_url, std::optional<std::string>("http://10.77.0.65:8080/onvif/device_service"));
    EXPECT_LT(duree, 1.5) << "la fin vient du silence après la réponse, pas du délai de 3 s";

    // Three copies of one Probe, one identifier, byte for byte.
    const auto sondes = c1->sondes();
    ASSERT_EQ(sondes.size(), 3u);
    EXPECT_EQ(sondes[0], sondes[1]);
    EXPECT_EQ(sondes[1], sondes[2]);
    // Skips the 5 characters of "uuid:"; the identifier that follows is 36 characters long in its
    // text form. Building the message again from it must give the same bytes.
    const auto debut = sondes[0].find("uuid:") + 5;
    EXPECT_EQ(sondes[0], probe_message(sondes[0].substr(debut, 36)));
}

TEST(DecouverteEspace, CamerasSansFinJusquAuDelai) {
    const auto bus = sans_bus();
    essai::ReseauEssai reseau({"10.77.0.64"});
    if (reseau.refus()) GTEST_SKIP() << *reseau.refus();
    std::unique_ptr<essai::CameraWs> c;
    reseau.appareils.executer([&] {
        // A new camera every 0.3 s, without end, on the answer to the first copy only.
        c = std::make_unique<essai::CameraWs>(
            "10.77.0.64",
            [premier = std::make_shared<std::string>()](int n, const std::string& id) -> std::optional<std::string> {
                // The identifier sits behind a shared pointer because the lambda is not mutable
                // and may be copied: each copy then sees the same remembered value.
                if (premier->empty()) *premier = id;
                if (id != *premier && n == 0) return std::nullopt;
                return essai::CameraWs::probe_matches(
                    n % 2, id, "http://10.88.0." + std::to_string(n + 1) + "/onvif/device_service", "");
            },
            0.3);
    });
    std::vector<DeviceEntry> l;
    double duree = 0;
    reseau.moteur.executer([&] {
        const double t = monotone_s();
        l = ws_discover(1.2);
        duree = monotone_s() - t;
    });
    // With one camera every 0.3 s, 1.2 s leaves room for about four; three allows for a slow
    // machine.
    EXPECT_GE(l.size(), 3u);
    // New answers keep coming, so silence cannot end the listening and the 1.2 s delay has to. The
    // bounds check that it is neither cut short nor extended by late arrivals.
    EXPECT_GE(duree, 1.15);
    EXPECT_LT(duree, 1.6);
    // EXPECT_GE above does not stop the test, so at() is used: on an empty list it throws instead
    // of reading out of bounds.
    EXPECT_EQ(l.at(0).adresse(), "10.88.0.1");
}

TEST(DecouverteEspace, AucuneAdresseRienNEstEnvoye) {
    const auto bus = sans_bus();
    essai::EspaceReseau vide;
    if (vide.refus()) GTEST_SKIP() << *vide.refus();
    // Opened before the calls so that whatever they log is captured; having no network must be a
    // silent, normal case.
    essai::CaptureJournal journal({{std::string(LOGGER)}});
    vide.executer([&] {
        EXPECT_TRUE(local_addresses().empty());
        int appels = 0;
        const double t = monotone_s();
        EXPECT_TRUE(ws_discover(1.5, [&](const DeviceEntry&) { ++appels; }).empty());
        // With no address to send from, the function returns at once instead of listening for its
        // 1.5 s.
        EXPECT_LT(monotone_s() - t, 0.2);
        EXPECT_EQ(appels, 0);
    });
    EXPECT_TRUE(journal.vide());
}

}  // namespace
