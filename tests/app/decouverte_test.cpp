// The network scan's action over an injected discovery that notifies from several threads and a
// slow address probe: one resolution per address, every report before the return, the result
// holding each resolution's copy. Nothing ever leaves this machine.
#include "vistrel/app/decouverte.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/hub/hub.hpp"

namespace {

using namespace vistrel;
using app::Decouverte;

Json appareil(const std::string& ip, bool onvif, const std::string& nom = "") {
    Json a = Json::object();
    a["ip"] = ip;
    a["name"] = nom;
    a["method"] = onvif ? "onvif" : "port";
    a["onvif_url"] = onvif ? "http://" + ip + "/onvif/device_service" : "";
    a["ports"] = Json::array({554});
    a["rtsp"] = Json::array({"rtsp://" + ip + ":554/"});
    a["web"] = "http://" + ip + "/";
    return a;
}

// A discovery that finds nothing and sends nothing.
Decouverte sans_reseau() {
    Decouverte d;
    d.discover = [](bool, double, const Decouverte::Trouve&) { return Json::array(); };
    d.get_stream_uris = [](const std::string&, const std::string&, const std::string&, double) {
        return Json::array();
    };
    d.mdns_available = [] { return false; };
    return d;
}

std::vector<std::string> page(const server::Hub& hub) {
    std::vector<std::string> m;
    for (const auto& e : hub.recent_log(200)) m.push_back(e.level + " " + e.msg);
    return m;
}

// What the scan reported, from whatever thread, and whether one came after the return.
struct Rapports {
    std::mutex m;
    std::vector<Json> recus;
    std::atomic<bool> rendu{false};
    std::atomic<int> en_retard{0};
    void operator()(const Json& a) {
        if (rendu.load()) ++en_retard;
        std::lock_guard l(m);
        recus.push_back(a);
    }
    int compter(const std::string& ip, bool resolu) {
        std::lock_guard l(m);
        int n = 0;
        for (const auto& r : recus)
            if (r["ip"] == ip && r.contains("rtsp_resolved") == resolu) ++n;
        return n;
    }
};

TEST(Decouverte, RienSurLeReseau) {
    server::Hub hub;
    auto d = sans_reseau();
    int appels = 0;
    const Json r = app::discover_network(hub, d, false, [&](const Json&) { ++appels; });
    EXPECT_EQ(r, Json::array());
    EXPECT_EQ(appels, 0);
    EXPECT_EQ(page(hub), (std::vector<std::string>{
                             "info Recherche de caméras réseau…",
                             "warn zeroconf absent : un iPhone Tessarine sera cherché par ses ports seulement, sans son nom",
                             "info 0 caméra(s) réseau trouvée(s)"}));
    d.mdns_available = [] { return true; };
    server::Hub hub2;
    app::discover_network(hub2, d, false, {});
    EXPECT_EQ(page(hub2).size(), 2u) << "sans avertissement avec mDNS";
}

TEST(Decouverte, UneResolutionParAdresseEtToutAvantLeRetour) {
    server::Hub hub;
    essai::CaptureJournal journal{{.noms = {"vistrel.app"}}};
    std::mutex m;
    std::map<std::string, int> sondes;
    bool profond = true;
    Decouverte d;
    d.mdns_available = [] { return true; };
    d.get_stream_uris = [&](const std::string& url, const std::string& user, const std::string& password,
                            double timeout) {
        EXPECT_EQ(user, "");
        EXPECT_EQ(password, "");
        EXPECT_EQ(timeout, 5.0);
        {
            std::lock_guard l(m);
            ++sondes[url];
        }
        // Slow enough for the discovery to re-announce meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (url.find("10.0.0.1/") != std::string::npos)
            return Json::array({Json{{"profile", "Profile_1"}, {"uri", "rtsp://10.0.0.1/h264"}},
                                Json{{"profile", "Profile_2"}, {"uri", "rtsp://10.0.0.1/mjpeg"}}});
        if (url.find("10.0.0.4/") != std::string::npos)
            throw ErreurConnexion("refus de rtsp://admin:secret@10.0.0.4/onvif : " + std::string(100, 'e'));
        return Json::array();
    };
    d.discover = [&](bool deep, double timeout, const Decouverte::Trouve& trouve) {
        profond = deep;
        EXPECT_EQ(timeout, 1.5);
        // First announcement, then a better-known one and other devices from two threads at once.
        std::thread a([&] { trouve(appareil("10.0.0.1", true)); });
        a.join();
        std::thread b([&] { trouve(appareil("10.0.0.1", true, "Chaire")); });
        std::thread c([&] {
            trouve(appareil("10.0.0.2", false, "iPhone"));
            trouve(appareil("10.0.0.4", true));
            trouve(appareil("10.0.0.5", true));
        });
        b.join();
        c.join();
        return Json::array({appareil("10.0.0.1", true, "Chaire"), appareil("10.0.0.2", false, "iPhone"),
                            appareil("10.0.0.3", true), appareil("10.0.0.4", true), appareil("10.0.0.5", true)});
    };
    Rapports rapports;
    const Json r = app::discover_network(hub, d, false, [&](const Json& a) { rapports(a); });
    rapports.rendu = true;
    EXPECT_FALSE(profond);

    for (const auto& [url, n] : sondes) EXPECT_EQ(n, 1) << url;
    EXPECT_EQ(sondes.size(), 4u) << "jamais l'appareil sans ONVIF";
    EXPECT_EQ(rapports.compter("10.0.0.1", false), 2);
    EXPECT_EQ(rapports.compter("10.0.0.1", true), 1);
    EXPECT_EQ(rapports.compter("10.0.0.2", false), 1);
    EXPECT_EQ(rapports.compter("10.0.0.3", false), 0) << "connu seulement de la liste finale : résolu sans rapport";
    EXPECT_EQ(rapports.compter("10.0.0.3", true), 0);
    EXPECT_EQ(rapports.compter("10.0.0.4", false), 2) << "une résolution en échec est rapportée telle quelle";
    EXPECT_EQ(rapports.compter("10.0.0.5", false), 2) << "aucune adresse obtenue : rapportée sans changement";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rapports.en_retard.load(), 0);

    ASSERT_EQ(r.size(), 5u);
    // The resolution's copy: the first announcement, completed.
    Json attendu = appareil("10.0.0.1", true);
    attendu["rtsp"] = Json::array({"rtsp://10.0.0.1/h264", "rtsp://10.0.0.1/mjpeg"});
    attendu["rtsp_resolved"] = true;
    EXPECT_EQ(r[0], attendu);
    EXPECT_EQ(r[1], appareil("10.0.0.2", false, "iPhone"));
    EXPECT_EQ(r[2], appareil("10.0.0.3", true));
    EXPECT_EQ(r[3], appareil("10.0.0.4", true));
    EXPECT_EQ(r[4], appareil("10.0.0.5", true));

    const auto lignes = page(hub);
    ASSERT_EQ(lignes.size(), 3u);
    EXPECT_EQ(lignes.front(), "info Recherche de caméras réseau…");
    const std::string echec = lignes[1];
    EXPECT_EQ(echec.rfind("warn 10.0.0.4 : adresse RTSP non obtenue par ONVIF (refus de rtsp://10.0.0.4/onvif : ", 0), 0u)
        << echec;
    EXPECT_NE(echec.find(") — saisissez-la à la main"), std::string::npos);
    const std::string cite = echec.substr(echec.find('(') + 1, echec.find(") — ") - echec.find('(') - 1);
    EXPECT_EQ(longueur(cite), 80u) << cite;
    EXPECT_EQ(lignes.back(), "info 5 caméra(s) réseau trouvée(s)");
    const auto engine = journal.messages("vistrel.app");
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].rfind("URI ONVIF non résolue pour 10.0.0.4 : refus de rtsp://10.0.0.4/onvif : ", 0), 0u);
    EXPECT_NE(engine[0].find(std::string(100, 'e')), std::string::npos) << "entière dans le journal";
    for (const auto& l : lignes) EXPECT_EQ(l.find("secret"), std::string::npos);
}

TEST(Decouverte, RapportEnEchecNArreteRien) {
    server::Hub hub;
    Decouverte d = sans_reseau();
    d.get_stream_uris = [](const std::string& url, const std::string&, const std::string&, double) {
        return Json::array({Json{{"profile", "P"}, {"uri", url + "#rtsp"}}});
    };
    d.discover = [](bool, double, const Decouverte::Trouve& trouve) {
        Json liste = Json::array();
        std::vector<std::thread> fils;
        for (int i = 1; i <= 12; ++i) {
            liste.push_back(appareil("10.0.1." + std::to_string(i), true));
            fils.emplace_back([&trouve, i] {
                // The discovery's own method threads catch what its reports raise.
                try {
                    trouve(appareil("10.0.1." + std::to_string(i), true));
                } catch (const std::exception&) {
                }
            });
        }
        for (auto& f : fils) f.join();
        return liste;
    };
    std::atomic<int> resolus{0};
    const Json r = app::discover_network(hub, d, true, [&](const Json& a) {
        if (a.contains("rtsp_resolved")) {
            ++resolus;
            throw ErreurExecution("page fermée");
        }
    });
    EXPECT_EQ(resolus.load(), 12);
    ASSERT_EQ(r.size(), 12u);
    for (const auto& a : r) EXPECT_EQ(a["rtsp_resolved"], true) << a.dump();
}

TEST(Decouverte, ErreurDeLaDecouverteRemonte) {
    server::Hub hub;
    Decouverte d = sans_reseau();
    d.discover = [](bool, double, const Decouverte::Trouve& trouve) -> Json {
        trouve(appareil("10.0.2.1", true));
        throw ErreurOS("interface réseau absente");
    };
    std::atomic<int> rapports{0};
    EXPECT_THROW(app::discover_network(hub, d, false, [&](const Json&) { ++rapports; }), ErreurOS);
    EXPECT_EQ(rapports.load(), 2) << "la résolution déjà lancée finit et se rapporte avant l'erreur";
    const auto lignes = page(hub);
    EXPECT_EQ(lignes.front(), "info Recherche de caméras réseau…");
    EXPECT_EQ(lignes.back().find("trouvée(s)"), std::string::npos);
}

}  // namespace
