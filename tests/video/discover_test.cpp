// The discovery's pure parts: the device entry's JSON, the Probe's bytes, the parsing of an
// answer and of its scopes, the RTSP candidates, the completion, the address order, the path
// check's status reading, the announcement rules, and the merge over injected methods.
#include "vistrel/video/discover/discover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/identifiants.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::video;

DeviceEntry onvif(const std::string& ip, const std::string& nom = "") {
    DeviceEntry e;
    e.ip = ip;
    e.name = nom.empty() ? "Caméra ONVIF " + ip : nom;
    e.onvif_url = "http://" + ip + "/onvif/device_service";
    e.method = "onvif";
    return e;
}

DeviceEntry telephone(const std::string& ip, const std::string& nom = "") {
    DeviceEntry e;
    e.ip = ip;
    e.name = nom.empty() ? "Tessarine " + ip : nom;
    e.ports = std::vector<int>{8554, 8555};
    e.method = "tessarine";
    e.rtsp = std::vector<std::string>{tessarine_url(ip)};
    return e;
}

TEST(DecouverteDeviceEntry, MembresAbsentsEtOrdre) {
    DeviceEntry e;
    e.ip = "10.0.0.5";
    e.name = "Appareil 10.0.0.5";
    e.ports = std::vector<int>{554};
    e.method = "scan";
    EXPECT_EQ(e.json().dump(), R"({"ip":"10.0.0.5","name":"Appareil 10.0.0.5","ports":[554],"method":"scan"})");
    DeviceEntry o = onvif("10.0.0.6");
    o.onvif_url = "";
    EXPECT_EQ(o.json().dump(), R"({"ip":"10.0.0.6","name":"Caméra ONVIF 10.0.0.6","onvif_url":"","method":"onvif"})");
    EXPECT_EQ(DeviceEntry().json(), Json::object());
}

TEST(DecouverteProbe, QuatorzeLignesOctetPourOctet) {
    const std::string attendu =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
        "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
        "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
        "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
        "  <e:Header>\n"
        "    <w:MessageID>uuid:{uid}</w:MessageID>\n"
        "    <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
        "    <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
        "  </e:Header>\n"
        "  <e:Body>\n"
        "    <d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>\n"
        "  </e:Body>\n"
        "</e:Envelope>";
    EXPECT_EQ(std::string(_PROBE), attendu);
    EXPECT_EQ(std::count(_PROBE.begin(), _PROBE.end(), '\n'), 13);
    EXPECT_NE(_PROBE.back(), '\n');
    const std::string uid = uuid4();
    EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").cherche(uid)) << uid;
    EXPECT_NE(uuid4(), uid);
    const std::string m = probe_message(uid);
    EXPECT_NE(m.find("<w:MessageID>uuid:" + uid + "</w:MessageID>"), std::string::npos);
    EXPECT_EQ(m.size(), _PROBE.size() - 5 + 36);
}

TEST(DecouverteProbeMatch, Table) {
    struct Cas {
        std::string xml, source;
        std::optional<std::string> ip, name, onvif_url;
    };
    const std::string scopes =
        "<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Salle_A%C3%A9 "
        "onvif://www.onvif.org/hardware/PTZ-20X</d:Scopes>";
    const std::vector<Cas> cas = {
        {"<d:XAddrs>http://192.168.1.64/onvif/device_service</d:XAddrs>", "192.168.1.64", "192.168.1.64",
         "Caméra ONVIF 192.168.1.64", "http://192.168.1.64/onvif/device_service"},
        {"<wsd:XAddrs>http://10.0.0.5:8080/onvif/device_service http://192.168.1.64/onvif</wsd:XAddrs>",
         "192.168.1.64", "10.0.0.5", "Caméra ONVIF 10.0.0.5", "http://192.168.1.64/onvif"},
        {"<d:XAddrs></d:XAddrs>", "192.168.1.64", "192.168.1.64", "Caméra ONVIF 192.168.1.64", ""},
        {"<d:xaddrs>\n  https://192.168.1.9:443/x\n</d:xaddrs>", "192.168.1.9", "192.168.1.9",
         "Caméra ONVIF 192.168.1.9", "https://192.168.1.9:443/x"},
        // Only an address on the device that answered is asked later: a name, another host, another
        // protocol or the engine's own machine give no ONVIF address.
        {"<d:xaddrs>https://cam.local:443/x</d:xaddrs>", "192.168.1.9", "cam.local", "Caméra ONVIF cam.local", ""},
        {"<d:XAddrs>http://127.0.0.1:8137/api/command</d:XAddrs>", "10.0.0.7", "127.0.0.1", "Caméra ONVIF 127.0.0.1",
         ""},
        {"<d:XAddrs>file:///etc/passwd ftp://10.0.0.7/x</d:XAddrs>", "10.0.0.7", "file", "Caméra ONVIF file", ""},
        {"<d:XAddrs>http://admin@10.0.0.8:80/onvif</d:XAddrs>", "10.0.0.7", "admin@10.0.0.8", "Caméra ONVIF admin@10.0.0.8",
         ""},
        // Another scheme or letter case stays, so its host part is the scheme.
        {"<d:XAddrs>HTTP://10.1.1.1/onvif</d:XAddrs>", "10.1.1.1", "HTTP", "Caméra ONVIF HTTP", "HTTP://10.1.1.1/onvif"},
        // An address whose host part is empty: the next one.
        {"<XAddrs>http:///x http://10.2.0.3/y</XAddrs>", "10.2.0.3", "10.2.0.3", "Caméra ONVIF 10.2.0.3",
         "http://10.2.0.3/y"},
        {"<d:XAddrs>http://192.168.1.70/onvif/device_service</d:XAddrs>" + scopes, "192.168.1.70", "192.168.1.70",
         "Salle Aé PTZ-20X", "http://192.168.1.70/onvif/device_service"},
        // Not well formed, but an XAddrs start and end tag: an entry all the same.
        {"<<garbage <XAddrs>http://10.3.0.1/</XAddrs", "10.3.0.9", std::nullopt, std::nullopt, std::nullopt},
        {"<a:XAddrs a='1'>http://10.3.0.1/</b:XAddrs>", "10.3.0.1", "10.3.0.1", "Caméra ONVIF 10.3.0.1",
         "http://10.3.0.1/"},
        {"<d:Hello><d:Scopes>onvif://www.onvif.org/name/X</d:Scopes></d:Hello>", "10.0.0.1", std::nullopt,
         std::nullopt, std::nullopt},
        {"pas du XML du tout", "10.0.0.1", std::nullopt, std::nullopt, std::nullopt},
        {"", "10.0.0.1", std::nullopt, std::nullopt, std::nullopt},
        // Decoded with replacement characters before parsing.
        {decoder_remplacement("<d:XAddrs>http://10.4.0.2/\xff\xfe</d:XAddrs>"), "10.4.0.2", "10.4.0.2",
         "Caméra ONVIF 10.4.0.2", "http://10.4.0.2/\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cas) {
        const auto e = _parse_probe_match(c.xml, c.source);
        ASSERT_EQ(e.has_value(), c.ip.has_value()) << c.xml;
        if (!e) continue;
        EXPECT_EQ(e->ip, c.ip) << c.xml;
        EXPECT_EQ(e->name, c.name) << c.xml;
        EXPECT_EQ(e->onvif_url, c.onvif_url) << c.xml;
        EXPECT_EQ(e->method, std::optional<std::string>("onvif"));
        EXPECT_FALSE(e->ports || e->rtsp || e->web);
        EXPECT_EQ(e->json().begin().key(), "ip");
    }
}

TEST(DecouverteScopes, NomsLisibles) {
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"onvif://www.onvif.org/name/Salle_A%C3%A9 onvif://www.onvif.org/hardware/PTZ-20X", "Salle Aé PTZ-20X"},
        {"onvif://www.onvif.org/hardware/PTZ-20X onvif://www.onvif.org/name/Salle_A%C3%A9", "Salle Aé PTZ-20X"},
        {"onvif://www.onvif.org/hardware/PTZ-20X", "PTZ-20X"},
        {"onvif://www.onvif.org/type/ptz onvif://www.onvif.org/location/x", ""},
        {"ONVIF://www.onvif.org/name/Grand", ""},
        {"onvif://WWW.ONVIF.ORG/name/Grand", ""},
        {"onvif://www.onvif.org/Name/Grand", ""},
        // A lone "%", a "%" without two hex digits, "+" and slashes stay.
        {"onvif://www.onvif.org/name/100%_a+b/c%2 onvif://www.onvif.org/name/second", "100% a+b/c%2"},
        {"onvif://www.onvif.org/name/%zz%4", "%zz%4"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"onvif://www.onvif.org/name/A%FFB", "A\xEF\xBF\xBD" "B"},
        {"onvif://www.onvif.org/name/Hall<x", "Hall"},
        {"onvif://www.onvif.org/name/", ""},
        {"onvif://www.onvif.org/name/Un\tonvif://www.onvif.org/hardware/Deux", "Un Deux"},
    };
    for (const auto& [scopes, nom] : cas) EXPECT_EQ(_name_from_scopes(scopes), nom) << scopes;
}

TEST(DecouverteRtsp, CandidatsDansLeurOrdre) {
    EXPECT_EQ(rtsp_candidates("10.0.0.5"),
              (std::vector<std::string>{"rtsp://10.0.0.5:554/stream0", "rtsp://10.0.0.5:554/stream1",
                                        "rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:554/live/av0",
                                        "rtsp://10.0.0.5:554/h264",
                                        "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0",
                                        "rtsp://10.0.0.5:554/Streaming/Channels/101", "rtsp://10.0.0.5:554/1"}));
    EXPECT_EQ(rtsp_candidates("cam.local").front(), "rtsp://cam.local:554/stream0");
    EXPECT_EQ(tessarine_url("192.168.1.20"), "rtsp://192.168.1.20:8554/tessarine");
    EXPECT_EQ(tessarine_url("192.168.1.20", 8555), "rtsp://192.168.1.20:8555/tessarine");
}

TEST(DecouverteRtsp, StatutDeLaReponse) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
        {"RTSP/1.0 200 OK\r\n", "200"},     {"RTSP/1.0 404 Not Found", "404"}, {"RTSP/2.0\t\r\n 401", "401"},
        {"RTSP/1.0 4041", "404"},           {"RTSP/1.0 20", std::nullopt},     {"RTSP/1.0200", std::nullopt},
        {"rtsp/1.0 200", std::nullopt},     {"HTTP/1.1 200 OK", std::nullopt}, {"RTSP/10 200", std::nullopt},
        {" RTSP/1.0 200", std::nullopt},    {"RTSP/1.0 2x0", std::nullopt},    {"", std::nullopt},
        {"RTSP/1.0 200 \xff\xfe", "200"},
    };
    for (const auto& [r, s] : cas) EXPECT_EQ(_statut_rtsp(r), s) << r;
}

TEST(DecouverteMdns, AnnoncesRetenues) {
    const auto m = entree_annonce(TESSARINE_SERVICE, "Léa PTZ", "10.0.0.8");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->json().dump(),
              R"({"ip":"10.0.0.8","name":"Léa PTZ","ports":[8554,8555],"method":"tessarine","rtsp":["rtsp://10.0.0.8:8554/tessarine"]})");
    EXPECT_EQ(entree_annonce(TESSARINE_SERVICE, "", "10.0.0.8")->name, std::optional<std::string>("Tessarine 10.0.0.8"));
    EXPECT_TRUE(entree_annonce(RTSP_SERVICE, "iPhone TESSARINE de Léa", "10.0.0.8"));
    EXPECT_FALSE(entree_annonce(RTSP_SERVICE, "Caméra couloir", "10.0.0.9"));
}

TEST(DecouverteFinaliser, AdressesEtWeb) {
    DeviceEntry t = telephone("10.0.0.8");
    _finaliser(t);
    EXPECT_EQ(t.rtsp, std::optional<std::vector<std::string>>({"rtsp://10.0.0.8:8554/tessarine"}));
    EXPECT_EQ(t.web, std::optional<std::string>("http://10.0.0.8/"));
    DeviceEntry o = onvif("10.0.0.5");
    o.web = "ancienne";
    EXPECT_EQ(_finaliser(o).rtsp, rtsp_candidates("10.0.0.5"));
    EXPECT_EQ(o.web, std::optional<std::string>("http://10.0.0.5/"));
    EXPECT_EQ(o.json().dump().find("\"method\":\"onvif\",\"rtsp\""), o.json().dump().find("\"method\""));
}

TEST(DecouverteTri, AdressesPuisNomsParLeurTexte) {
    std::vector<DeviceEntry> e;
    for (const char* ip : {"192.168.1.10", "cam.local", "10.0.0.20", "192.168.1.9", "a-cam", "9.9.9.9",
                           "192.168.1.09x"})
        e.push_back(onvif(ip));
    trier_par_adresse(e);
    std::vector<std::string> ordre;
    for (const auto& x : e) ordre.push_back(*x.ip);
    EXPECT_EQ(ordre, (std::vector<std::string>{"9.9.9.9", "10.0.0.20", "192.168.1.9", "192.168.1.10",
                                               "192.168.1.09x", "a-cam", "cam.local"}));
}

// Methods injected in the discovery; each one's callback is told what it found.
struct Injection {
    std::vector<DeviceEntry> ws, mdns, rapide, profond;
    bool ws_par_rappel = true, mdns_par_rappel = true, rapide_par_rappel = true;
    bool ws_echoue = false;
    std::atomic<bool> rapide_appele{false};
    // Waits held by each method before it reports, so the order between sources is set.
    double attente_ws = 0, attente_mdns = 0, attente_rapide = 0;
    std::vector<std::string> locales = {"10.0.0.2"};

    MethodesDecouverte methodes() {
        MethodesDecouverte m;
        const auto source = [](std::vector<DeviceEntry>& liste, bool& par_rappel, double& attente) {
            return [&liste, &par_rappel, &attente](const Trouve& vu) {
                std::this_thread::sleep_for(std::chrono::duration<double>(attente));
                if (par_rappel)
                    for (const auto& e : liste) vu(e);
                return liste;
            };
        };
        m.ws_discover = [this, s = source(ws, ws_par_rappel, attente_ws)](double, const Trouve& vu) {
            if (ws_echoue) throw ErreurOS("[Errno 19] No such device");
            return s(vu);
        };
        m.mdns_discover = [s = source(mdns, mdns_par_rappel, attente_mdns)](double, const Trouve& vu) { return s(vu); };
        m.scan_tessarine = [this, s = source(rapide, rapide_par_rappel, attente_rapide)](const std::string&,
                                                                                           const Trouve& vu) {
            rapide_appele = true;
            return s(vu);
        };
        m.scan_subnet = [this](const std::string&) { return profond; };
        m.local_addresses = [this] { return locales; };
        return m;
    }
};

struct Recus {
    std::mutex m;
    std::vector<DeviceEntry> e;
    Trouve rappel() {
        return [this](const DeviceEntry& d) {
            std::lock_guard l(m);
            e.push_back(d);
        };
    }
    std::vector<std::string> noms() {
        std::lock_guard l(m);
        std::vector<std::string> n;
        for (const auto& d : e) n.push_back(*d.name);
        return n;
    }
};

TEST(DecouvertePublier, OnvifPuisTelephone) {
    Injection inj;
    inj.ws = {onvif("10.0.0.5", "PTZ")};
    inj.rapide = {telephone("10.0.0.5")};
    inj.attente_rapide = 0.05;
    Recus r;
    const auto liste = discover(false, 1.5, r.rappel(), inj.methodes());
    EXPECT_EQ(r.noms(), (std::vector<std::string>{"PTZ", "Tessarine 10.0.0.5"}));
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].method, std::optional<std::string>("tessarine"));
    EXPECT_FALSE(liste[0].onvif_url) << "remplacée en entier";
    EXPECT_EQ(r.e[0].rtsp, rtsp_candidates("10.0.0.5")) << "chaque rapport est complété";
    EXPECT_EQ(r.e[0].web, std::optional<std::string>("http://10.0.0.5/"));
}

TEST(DecouvertePublier, RapidePuisMdnsEtMdnsDAbord) {
    {
        Injection inj;
        inj.rapide = {telephone("10.0.0.8")};
        inj.mdns = {telephone("10.0.0.8", "Léa")};
        inj.attente_mdns = 0.05;
        Recus r;
        const auto liste = discover(false, 1.5, r.rappel(), inj.methodes());
        EXPECT_EQ(r.noms(), (std::vector<std::string>{"Tessarine 10.0.0.8", "Léa"}));
        ASSERT_EQ(liste.size(), 1u);
        EXPECT_EQ(liste[0].name, std::optional<std::string>("Léa"));
    }
    {
        Injection inj;
        inj.mdns = {telephone("10.0.0.8", "Léa")};
        inj.rapide = {telephone("10.0.0.8")};
        inj.attente_rapide = 0.05;
        Recus r;
        const auto liste = discover(false, 1.5, r.rappel(), inj.methodes());
        EXPECT_EQ(r.noms(), (std::vector<std::string>{"Léa"}));
        EXPECT_EQ(liste.at(0).name, std::optional<std::string>("Léa"));
    }
}

TEST(DecouvertePublier, MemeSourceRepeteeEtListeSansRappel) {
    Injection inj;
    // Told by the callback, then returned again; a second report of one address by one source.
    inj.mdns = {telephone("10.0.0.8", "Image"), telephone("10.0.0.8", "Moteurs")};
    // Returned only, never told: the list catches it.
    inj.ws = {onvif("10.0.0.20"), onvif("10.0.0.20", "Second")};
    inj.ws_par_rappel = false;
    Recus r;
    const auto liste = discover(false, 1.5, r.rappel(), inj.methodes());
    auto noms = r.noms();
    std::sort(noms.begin(), noms.end());
    EXPECT_EQ(noms, (std::vector<std::string>{"Caméra ONVIF 10.0.0.20", "Image"}));
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[0].name, std::optional<std::string>("Image"));
    EXPECT_EQ(liste[1].name, std::optional<std::string>("Caméra ONVIF 10.0.0.20"));
}

TEST(DecouvertePublier, RappelEnEchecSansEtAvecProfond) {
    essai::CaptureJournal journal({{std::string(LOGGER)}, true});
    Injection inj;
    inj.ws = {onvif("10.0.0.5")};
    inj.rapide = {telephone("10.0.0.8")};
    const Trouve echoue = [](const DeviceEntry&) { throw ErreurExecution("page fermée"); };
    const auto liste = discover(false, 1.5, echoue, inj.methodes());
    EXPECT_EQ(liste.size(), 2u);
    EXPECT_EQ(journal.compter("Appareil non transmis"), 2);
    EXPECT_EQ(journal.compter_contenant("une méthode a échoué"), 0);

    journal.vider();
    Injection profond;
    profond.ws = {onvif("10.0.0.5")};
    DeviceEntry nouveau;
    nouveau.ip = "10.0.0.30";
    nouveau.name = "Appareil 10.0.0.30";
    nouveau.ports = std::vector<int>{80};
    nouveau.method = "scan";
    profond.profond = {nouveau};
    EXPECT_THROW(discover(true, 1.5, echoue, profond.methodes()), ErreurExecution);
    EXPECT_EQ(journal.compter("Appareil non transmis"), 1);
}

TEST(DecouvertePublier, MethodeEnEchecEtProfond) {
    essai::CaptureJournal journal({{std::string(LOGGER)}});
    Injection inj;
    inj.ws_echoue = true;
    inj.mdns = {telephone("10.0.0.8", "Léa")};
    inj.rapide = {telephone("10.0.0.9")};
    Recus r;
    const auto liste = discover(false, 1.5, r.rappel(), inj.methodes());
    EXPECT_EQ(liste.size(), 2u);
    EXPECT_EQ(journal.messages(journal::Niveau::WARNING),
              (std::vector<std::string>{"Découverte : une méthode a échoué ([Errno 19] No such device)"}));

    // Deep: no quick scan, known ports replaced without a report, the own address left out.
    Injection p;
    p.ws = {onvif("10.0.0.5")};
    p.rapide = {telephone("10.0.0.9")};
    DeviceEntry connu;
    connu.ip = "10.0.0.5";
    connu.name = "Appareil 10.0.0.5";
    connu.ports = std::vector<int>{80, 554};
    connu.method = "scan";
    DeviceEntry moi = connu;
    moi.ip = "10.0.0.2";
    DeviceEntry sans_ports = connu;
    sans_ports.ip = "10.0.0.40";
    sans_ports.name = "Appareil 10.0.0.40";
    sans_ports.ports.reset();
    p.profond = {moi, connu, sans_ports};
    Recus rp;
    const auto lp = discover(true, 1.5, rp.rappel(), p.methodes());
    EXPECT_FALSE(p.rapide_appele.load());
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_EQ(lp[0].name, std::optional<std::string>("Caméra ONVIF 10.0.0.5"));
    EXPECT_EQ(lp[0].ports, std::optional<std::vector<int>>({80, 554}));
    EXPECT_EQ(lp[0].onvif_url, std::optional<std::string>("http://10.0.0.5/onvif/device_service"));
    EXPECT_EQ(lp[1].ip, std::optional<std::string>("10.0.0.40"));
    EXPECT_EQ(lp[1].rtsp, rtsp_candidates("10.0.0.40"));
    EXPECT_EQ(rp.noms(), (std::vector<std::string>{"Caméra ONVIF 10.0.0.5", "Appareil 10.0.0.40"}));
}

TEST(DecouvertePublier, RienTrouve) {
    Injection inj;
    int appels = 0;
    EXPECT_TRUE(discover(false, 1.5, [&](const DeviceEntry&) { ++appels; }, inj.methodes()).empty());
    EXPECT_EQ(appels, 0);
}

TEST(DecouverteBalayage, BaseQuiNEstPasUneAdresse) {
    for (const char* base : {"", "cam.local", "10.0.0", "10.0.0.256", "::1", "10.0.0.1 "}) {
        EXPECT_TRUE(scan_subnet(base).empty()) << base;
        EXPECT_TRUE(scan_tessarine(base).empty()) << base;
    }
    EXPECT_FALSE(_check_host("127.0.0.1", {}, 0.1));
}

}  // namespace
