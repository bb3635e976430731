// The ONVIF questions: the request layer and the answer readers as tables, then the stream
// addresses and the motor question against the simulated camera, pair by pair.
#include "vistrel/video/onvif_probe.hpp"

#include <gtest/gtest.h>

#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/ptz/soap.hpp"

namespace vistrel::video {
namespace {

using essai::CameraOnvif;
using essai::ReponseOnvif;
using essai::RequeteOnvif;
using Niveau = journal::Niveau;

const char* const SANS_PTZ =
    "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://127.0.0.1/onvif/device_service"
    "</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://127.0.0.1/onvif/media_service</tt:XAddr></tt:Media>"
    "</tds:Capabilities></tds:GetCapabilitiesResponse>";

std::string element(const std::string& xml, const std::string& nom) {
    auto m = Regex("<" + nom + "\\b[^>]*>([^<]*)</" + nom + ">").premier(xml);
    return m ? (*m)[1] : std::string();
}

// Fallback pairs set for one test only.
struct Secours {
    Secours(std::vector<ptz::LoginOnvif> flux, std::vector<ptz::LoginOnvif> sonde) {
        fixer_stream_fallback_credentials(std::move(flux));
        fixer_probe_fallback_credentials(std::move(sonde));
    }
    ~Secours() {
        fixer_stream_fallback_credentials({});
        fixer_probe_fallback_credentials({});
    }
};

Json entrees(std::initializer_list<std::pair<const char*, std::string>> l) {
    Json r = Json::array();
    for (const auto& [profil, uri] : l) r.push_back(Json{{"profile", profil}, {"uri", uri}});
    return r;
}

TEST(OnvifSonde, EnteteDeSecurite) {
    EXPECT_EQ(_security_header("", "secret"), "");
    const std::string h = _security_header("a<b&c", "secret");
    EXPECT_NE(h.find("<Username>a&lt;b&amp;c</Username>"), std::string::npos) << h;
    const std::string nonce = element(h, "Nonce"), empreinte = element(h, "Password"), cree = element(h, "Created");
    ASSERT_EQ(nonce.size(), 24u);
    ASSERT_EQ(empreinte.size(), 28u);
    EXPECT_EQ(nonce.back(), '=');
    EXPECT_EQ(empreinte.back(), '=');
    EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").cherche(cree)) << cree;
    EXPECT_EQ(ptz::password_digest(ptz::base64_decoder(nonce), cree, "secret"), empreinte);
    EXPECT_EQ(ptz::password_digest(std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16),
                                   "2026-01-01T00:00:00Z", "secret"),
              "Zp5M/ztyvf9G14qXDvS2VCbwotA=");
    const std::string h2 = _security_header("a<b&c", "secret");
    EXPECT_NE(element(h2, "Nonce"), nonce) << "deux requêtes dans la même seconde diffèrent";
    EXPECT_NE(element(h2, "Password"), empreinte);
}

TEST(OnvifSonde, EnveloppeEnvoyee) {
    CameraOnvif cam("", "");
    _call(cam.adresse(), "<trt:GetProfiles/>", "", "secret");
    _call(cam.adresse(), "<trt:GetProfiles/>", "admin", "secret");
    const auto r = cam.requetes();
    ASSERT_EQ(r.size(), 2u);
    const std::string tete = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope ") + _NS + ">";
    EXPECT_EQ(r[0].corps, tete + "<s:Body><trt:GetProfiles/></s:Body></s:Envelope>");
    EXPECT_EQ(r[1].corps.rfind(tete + "<s:Header><Security s:mustUnderstand=\"1\" xmlns=", 0), 0u) << r[1].corps;
    EXPECT_NE(r[1].corps.find("</s:Header><s:Body><trt:GetProfiles/></s:Body></s:Envelope>"), std::string::npos);
}

TEST(OnvifSonde, EchecsDeLaRequete) {
    CameraOnvif cam("admin", "secret");
    cam.statut_refus(401);
    try {
        _call(cam.adresse(), "<trt:GetProfiles/>", "admin", "faux");
        ADD_FAILURE() << "un 401 est un échec";
    } catch (const http::ErreurHttp& e) {
        EXPECT_EQ(e.statut(), 401);
        EXPECT_STREQ(e.what(), "HTTP Error 401");
        EXPECT_EQ(nom_type(e), "HTTPError");
    }
    cam.ajouter_operation("GetProfiles", [](const RequeteOnvif&) {
        ReponseOnvif r(200, "<Name>\xff\xfe</Name>");
        return r;
    });
    EXPECT_NE(_call(cam.adresse(), "<trt:GetProfiles/>", "admin", "secret").find("<Name>\xEF\xBF\xBD\xEF\xBF\xBD</Name>"),
              std::string::npos);
    // Another protocol is never opened: the attempt fails like a refused connection.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:70/", "127.0.0.1:80"})
        EXPECT_THROW(_call(url, "<trt:GetProfiles/>"), ErreurConnexion) << url;
}

TEST(OnvifSonde, Elements) {
    struct Cas {
        std::string xml, nom;
        std::vector<std::string> textes;
    };
    const std::vector<Cas> cas = {
        {"<tt:XAddr> http://h/a </tt:XAddr><XAddr>http://h/b</XAddr>", "XAddr", {" http://h/a ", "http://h/b"}},
        {"<tt:XAddr></tt:XAddr>", "XAddr", {""}},
        {"<tt:XAddr>http://h/a</tt:XAddr>", "xaddr", {"http://h/a"}},
        {"<tt:XAddrs>http://h/a</tt:XAddrs>", "XAddr", {}},
        {"<tt:HostName>cam</tt:HostName><tt:Name>Principal</tt:Name>", "Name", {"Principal"}},
        // An element holding children gives nothing; its children do.
        {"<tt:Name><a>x</a></tt:Name>", "Name", {}},
        {"<trt:Profiles><tt:Name>P</tt:Name><tt:Cfg><tt:Name>C</tt:Name></tt:Cfg></trt:Profiles>", "Name", {"P", "C"}},
        {"<Uri>rtsp://h/a&amp;b</Uri>", "Uri", {"rtsp://h/a&amp;b"}},
        {"<Uri>rtsp://h/a", "Uri", {}},
        {"", "Uri", {}},
    };
    for (const auto& c : cas) EXPECT_EQ(_tag(c.xml, c.nom), c.textes) << c.xml;
}

TEST(OnvifSonde, JetonsEtLibelles) {
    struct Cas {
        std::string xml;
        std::vector<std::string> jetons;
    };
    const std::vector<Cas> cas = {
        {R"(<trt:Profiles token="main" fixed="true"/><trt:Profiles fixed="false" token="sub"/>)", {"main", "sub"}},
        // The primary rule first: tokens elsewhere are not read while it finds one.
        {R"(<tt:VideoSourceConfiguration token="Profile_X"/><trt:Profiles token="main"/>)", {"main"}},
        {R"(<tt:X token="Profile_1"/><tt:Y token="Other"/><tt:Z token="Profile_2"/>)", {"Profile_1", "Profile_2"}},
        {R"(<trt:Profiles token="a"/><trt:Profiles token="b"/><trt:Profiles token="a"/>)", {"a", "b"}},
        {R"(<trt:Profiles mytoken="a" token=""/>)", {}},
        {R"(<trt:Profiles token="a&lt;b"/>)", {"a&lt;b"}},
        {R"(<trt:profiles token="a"/>)", {}},
        {"", {}},
    };
    for (const auto& c : cas) EXPECT_EQ(_jetons(c.xml), c.jetons) << c.xml;
    std::string beaucoup;
    for (int i = 0; i < 40; ++i) beaucoup += "<trt:Profiles token=\"p" + std::to_string(i) + "\"/>";
    EXPECT_EQ(_jetons(beaucoup).size(), JETONS_MAX);
}

TEST(OnvifSonde, Tentatives) {
    using L = ptz::LoginOnvif;
    const auto paires = [](const std::vector<L>& l) {
        std::vector<std::string> r;
        for (const auto& p : l) r.push_back(p.username + ":" + p.password);
        return r;
    };
    EXPECT_EQ(paires(_tentatives("", "", {})), std::vector<std::string>{":"});
    EXPECT_EQ(paires(_tentatives("", "secret", {})), std::vector<std::string>{":"});
    EXPECT_EQ(paires(_tentatives("admin", "", {})), (std::vector<std::string>{"admin:", ":"}));
    EXPECT_EQ(paires(_tentatives("admin", "x", {{"admin", "x"}, {"b", "y"}})),
              (std::vector<std::string>{"admin:x", "admin:x", "b:y", ":"}));
    EXPECT_TRUE(stream_fallback_credentials().empty());
    EXPECT_TRUE(probe_fallback_credentials().empty());
}

TEST(OnvifSonde, AdresseMedia) {
    CameraOnvif cam("", "");
    const std::string base = "http://127.0.0.1:" + std::to_string(cam.port()) + "/onvif/";
    const auto repondre = [&](std::string corps, int statut = 200) {
        cam.ajouter_operation("GetCapabilities", [corps, statut](const RequeteOnvif&) { return ReponseOnvif(statut, corps); });
    };
    repondre("<tt:Device><tt:XAddr> " + base + "device_service </tt:XAddr></tt:Device><tt:Media><tt:XAddr>" + base +
             "Media2 </tt:XAddr></tt:Media>");
    EXPECT_EQ(_media_url(cam.adresse(), "", "", 2.0), base + "Media2");
    repondre("<tt:XAddr>" + base + "a</tt:XAddr><tt:XAddr>" + base + "b</tt:XAddr>");
    EXPECT_EQ(_media_url(cam.adresse(), "", "", 2.0), base + "a");
    // Addresses on another host are not followed: the answer does not choose where credentials go.
    repondre("<tt:XAddr>http://127.0.0.2:8137/api/media</tt:XAddr><tt:XAddr>" + base + "svc</tt:XAddr>");
    EXPECT_EQ(_media_url(cam.adresse(), "", "", 2.0), base + "svc");
    repondre("<tt:Device/>");
    EXPECT_EQ(_media_url(cam.adresse(), "", "", 2.0), base + "media_service");
    essai::CaptureJournal journal({.noms = {LOGGER_ONVIF_PROBE}, .racine_debug = true});
    repondre("", 500);
    EXPECT_EQ(_media_url(base + "x/device_service/device_service", "", "", 2.0),
              base + "x/media_service/media_service");
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"GetCapabilities échoué : HTTP Error 500"});
    EXPECT_EQ(_media_url("http://127.0.0.1:1/onvif", "", "", 2.0), "http://127.0.0.1:1/onvif");
}

TEST(OnvifFlux, AdressesDesProfils) {
    CameraOnvif cam("", "");
    const std::string rtsp = "rtsp://127.0.0.1:554/";
    cam.profils({"Profile_1", "Profile_2", "Profile_1"});
    cam.flux("Profile_2", "  rtsp://127.0.0.1:554/second\n");
    // Every Name of the answer labels in turn, the configurations' included.
    EXPECT_EQ(get_stream_uris(cam.adresse()),
              entrees({{"Profile_1", rtsp + "Profile_1"}, {"VideoSourceConfig_1", "rtsp://127.0.0.1:554/second"}}));
    EXPECT_EQ(cam.operations(),
              (std::vector<std::string>{"GetCapabilities", "GetProfiles", "GetStreamUri", "GetStreamUri"}));
    EXPECT_EQ(cam.requetes()[1].chemin, "/onvif/media_service");
    EXPECT_NE(cam.requetes()[2].corps.find("<trt:ProfileToken>Profile_1</trt:ProfileToken>"), std::string::npos);

    // The published forms: no prefix with the token after other attributes, then Media2 without names.
    cam.forme_profils(1);
    cam.profils({"main", "sub"});
    EXPECT_EQ(get_stream_uris(cam.adresse()), entrees({{"main", rtsp + "main"}, {"sub", rtsp + "sub"}}));
    cam.forme_profils(2);
    EXPECT_EQ(get_stream_uris(cam.adresse()), entrees({{"main", rtsp + "main"}, {"sub", rtsp + "sub"}}));

    // A profile whose answer holds no Uri adds nothing; no profile at all gives nothing.
    cam.forme_profils(0);
    cam.ajouter_operation("GetStreamUri", [](const RequeteOnvif& r) {
        if (r.corps.find(">main<") != std::string::npos) return ReponseOnvif(200, "<trt:GetStreamUriResponse/>");
        return ReponseOnvif(200, "<trt:MediaUri><tt:Uri>rtsp://h/sub</tt:Uri></trt:MediaUri>");
    });
    EXPECT_EQ(get_stream_uris(cam.adresse()), entrees({{"VideoSourceConfig_1", "rtsp://h/sub"}}));
    cam.profils({});
    EXPECT_EQ(get_stream_uris(cam.adresse()), Json::array());
}

TEST(OnvifFlux, OrdreDesPaires) {
    Secours s({{"secours", "s"}}, {});
    CameraOnvif cam("admin", "secret");
    cam.statut_refus(401);
    cam.anonyme(true);
    essai::CaptureJournal journal({.noms = {LOGGER_ONVIF_PROBE}, .racine_debug = true});
    // The caller's pair refused, the fallback refused, the anonymous pair answered.
    EXPECT_EQ(get_stream_uris(cam.adresse(), "admin", "faux"), entrees({{"Profile_1", "rtsp://127.0.0.1:554/Profile_1"}}));
    EXPECT_EQ(cam.requetes_de("admin"), 2) << "GetCapabilities puis GetProfiles, tous deux refusés";
    EXPECT_EQ(cam.requetes_de("secours"), 2);
    EXPECT_EQ(cam.requetes_de(""), 3);
    EXPECT_TRUE(journal.messages(Niveau::WARNING).empty());
    // A password without a user name is no pair of its own.
    fixer_stream_fallback_credentials({});
    CameraOnvif ouverte("", "");
    get_stream_uris(ouverte.adresse(), "", "secret");
    EXPECT_EQ(ouverte.requetes_de(""), 3);
    EXPECT_EQ(ouverte.requetes().size(), 3u);
    // The caller's pair answers first: nothing more is asked.
    get_stream_uris(cam.adresse(), "admin", "secret");
    EXPECT_EQ(cam.requetes_de("admin"), 5);
    EXPECT_EQ(cam.requetes_de(""), 3);
}

TEST(OnvifFlux, EchecsEtJournal) {
    CameraOnvif cam("admin", "secret");
    cam.anonyme(true);
    cam.profils({"Profile_1", "Profile_2"});
    cam.flux("Profile_2", "", 500);
    essai::CaptureJournal journal({.noms = {LOGGER_ONVIF_PROBE}, .racine_debug = true});
    // The first profile's address goes with its attempt.
    EXPECT_EQ(get_stream_uris(cam.adresse(), "admin", "secret"), Json::array());
    EXPECT_EQ(cam.requetes_de("admin"), 4);
    EXPECT_EQ(cam.requetes_de(""), 4);
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"ONVIF GetStreamUri échoué : HTTP 500"});

    // An unreachable camera: the last error's own text, the address kept out of the log.
    journal.vider();
    const int port = cam.port();
    cam.refuser();
    const std::string url = "http://admin:secret@127.0.0.1:" + std::to_string(port) + "/onvif/device_service";
    EXPECT_EQ(get_stream_uris(url, "admin", "secret"), Json::array());
    const auto lignes = journal.messages();
    ASSERT_EQ(lignes.size(), 3u) << "deux GetCapabilities, puis la ligne de fin";
    EXPECT_EQ(lignes.back(), "ONVIF GetStreamUri échoué : connexion refusée");
    EXPECT_FALSE(journal.contient("secret"));
    EXPECT_TRUE(journal.messages(Niveau::WARNING).empty()) << "hors macOS, aucune explication";

    // A camera that got answers but no address logs nothing.
    journal.vider();
    CameraOnvif vide("", "");
    vide.profils({});
    EXPECT_EQ(get_stream_uris(vide.adresse()), Json::array());
    EXPECT_EQ(journal.messages(), std::vector<std::string>{});
    // Not a web address: never opened.
    EXPECT_EQ(get_stream_uris("file:///etc/passwd"), Json::array());
}

TEST(HasPtz, Reponses) {
    CameraOnvif cam("admin", "secret");
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::optional<bool>(true));
    ASSERT_EQ(cam.requetes().size(), 1u);
    EXPECT_EQ(cam.requetes()[0].operation, "GetCapabilities");
    EXPECT_TRUE(cam.requetes()[0].authentifiee);
    EXPECT_NE(cam.requetes()[0].corps.find("<tds:Category>All</tds:Category>"), std::string::npos);

    struct Cas {
        std::string corps;
        std::optional<bool> attendu;
    };
    const std::vector<Cas> cas = {
        {SANS_PTZ, false},
        // An empty XAddr still announces the service; a block without one does not.
        {"<tt:PTZ><tt:XAddr></tt:XAddr></tt:PTZ>", true},
        {"<tt:PTZ><tt:XAddr> </tt:XAddr></tt:PTZ>", true},
        {"<tt:PTZ></tt:PTZ>", false},
        {"<tt:PTZ><tt:Extension/></tt:PTZ>", false},
        {"<tt:ptz>\n<tt:xaddr>http://h/ptz</tt:xaddr>\n</tt:ptz>", true},
        {"<PTZ><XAddr>http://h/ptz</XAddr></PTZ>", true},
        // PTZ as a word of the tag, not inside another name.
        {"<tt:PTZConfig><tt:XAddr>http://h</tt:XAddr></tt:PTZConfig>", false},
    };
    for (const auto& c : cas) {
        cam.ajouter_operation("GetCapabilities", [&c](const RequeteOnvif&) { return ReponseOnvif(200, c.corps); });
        EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), c.attendu) << c.corps;
    }
}

TEST(HasPtz, PairesEtEchecs) {
    Secours s({}, {{"autre", "x"}, {"admin", "secret"}});
    CameraOnvif cam("admin", "secret");
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "faux"), std::optional<bool>(true));
    EXPECT_EQ(cam.requetes().size(), 3u);
    // The first answer decides: without a PTZ block, the later pairs are not tried.
    cam.ajouter_operation("GetCapabilities", [](const RequeteOnvif&) { return ReponseOnvif(200, SANS_PTZ); });
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::optional<bool>(false));
    EXPECT_EQ(cam.requetes().size(), 4u);
    // A login refused with a fault in a 200 answer is no answer: the next pair is tried.
    CameraOnvif fautive("admin", "secret");
    fautive.fautes(1, 200, "Sender not Authorized");
    EXPECT_EQ(has_ptz(fautive.adresse(), "admin", "secret"), std::optional<bool>(true));
    EXPECT_EQ(fautive.requetes_de("autre"), 1);
    // Every attempt failing is undetermined, never false.
    fixer_probe_fallback_credentials({});
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "faux"), std::nullopt);
    EXPECT_EQ(cam.requetes_de(""), 1) << "l'anonyme en dernier";
    cam.refuser();
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::nullopt);
    EXPECT_EQ(has_ptz("file:///etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace vistrel::video
