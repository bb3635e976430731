// The ONVIF drivers against a camera that answers oddly: huge, endless or redirected replies,
// attributes in another order, control characters; and the simulated camera answering a
// request written the way a standard client writes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/fabrique.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/ptz/vencoder.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::CameraOnvif;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

namespace {

std::shared_ptr<OnvifSoapBackend> backend(const CameraOnvif& cam, double timeout = 2.0, bool invert = false) {
    ParametresOnvif p = cam.parametres();
    p.profile_token = "Profile_1";
    p.timeout = timeout;
    p.invert_tilt = invert;
    return OnvifSoapBackend::creer(p);
}

std::string url(const CameraOnvif& cam, const char* service) {
    return "http://127.0.0.1:" + std::to_string(cam.port()) + "/onvif/" + service;
}

// An endless reply: the same bytes in chunks until the client stops reading.
ReponseOnvif sans_fin() {
    ReponseOnvif r(200, std::string(64 * 1024, 'x'));
    r.brut = true;
    r.sans_fin = true;
    return r;
}

// What the client may have taken at most: every byte the camera managed to hand to the system.
// Past the bound the client stops; the rest is what the loopback buffers held.
constexpr std::size_t MARGE_TAMPONS = 32u * 1024u * 1024u;

struct Brut {
    int statut = 0;
    std::string corps;
};

// One HTTP exchange written by hand, as a standard client writes it.
Brut poster_brut(int port, const std::string& chemin, const std::string& enveloppe, const std::string& entetes = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    const std::string requete = "POST " + chemin + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + entetes +
                                "Content-Length: " + std::to_string(enveloppe.size()) + "\r\n\r\n" + enveloppe;
    (void)::send(fd, requete.data(), requete.size(), MSG_NOSIGNAL);
    std::string recu;
    char tampon[8192];
    for (ssize_t n; (n = ::read(fd, tampon, sizeof tampon)) > 0;) recu.append(tampon, static_cast<std::size_t>(n));
    ::close(fd);
    Brut b;
    // A "100 Continue" comes first when the client asked for it.
    std::size_t debut = 0;
    while (recu.compare(debut, 12, "HTTP/1.1 100") == 0) debut = recu.find("\r\n\r\n", debut) + 4;
    if (recu.size() > debut + 12) b.statut = std::stoi(recu.substr(debut + 9, 3));
    const std::size_t fin = recu.find("\r\n\r\n", debut);
    if (fin != std::string::npos) b.corps = recu.substr(fin + 4);
    return b;
}

std::string enveloppe_standard(const std::string& entete, const std::string& corps) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">" +
           entete + "\n  <Body>\n    " + corps + "\n  </Body>\n</Envelope>";
}

// The security header with the usual prefixes, digest of a fixed nonce.
std::string securite_standard(const std::string& user, const std::string& password) {
    const std::string nonce = "0123456789abcdef", created = "2026-12-26T12:00:00Z";
    return std::string("<Header><wsse:Security xmlns:wsse=\"") + NS_WSSE + "\" xmlns:wsu=\"" + NS_WSU +
           "\"><wsse:UsernameToken><wsse:Username>" + user + "</wsse:Username><wsse:Password Type=\"" + TYPE_DIGEST +
           "\">" + password_digest(nonce, created, password) + "</wsse:Password><wsse:Nonce EncodingType=\"" +
           ENCODAGE_BASE64 + "\">" + base64(nonce) + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security></Header>";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bounded replies

TEST(OnvifReponsesBornees, AuDelaDeLaBorneLEchangeEchoue) {
    CameraOnvif cam;
    struct Cas {
        const char* nom;
        std::size_t taille;
        bool par_morceaux;
        bool reussit;
    };
    const Cas cas[] = {
        {"à la borne, longueur annoncée", http::CORPS_MAX, false, true},
        {"à la borne, par morceaux", http::CORPS_MAX, true, true},
        {"un octet de trop, longueur annoncée", http::CORPS_MAX + 1, false, false},
        {"un octet de trop, par morceaux", http::CORPS_MAX + 1, true, false},
    };
    for (auto& c : cas) {
        cam.ajouter_operation("GetStatus", [&](const RequeteOnvif&) {
            ReponseOnvif r(200, std::string(c.taille, 'x'));
            r.brut = true;
            r.par_morceaux = c.par_morceaux;
            return r;
        });
        auto b = backend(cam, 20.0);
        if (c.reussit) {
            EXPECT_EQ(b->envoyer_service("ptz", "<tptz:GetStatus/>").size(), c.taille) << c.nom;
            continue;
        }
        try {
            b->envoyer_service("ptz", "<tptz:GetStatus/>");
            ADD_FAILURE() << c.nom;
        } catch (const ErreurOS& e) {
            EXPECT_STREQ(e.what(), "réponse trop longue : plus de 4 Mio") << c.nom;
        }
    }
}

TEST(OnvifReponsesBornees, UneReponseSansFinEchoueAvantLeDelai) {
    CameraOnvif cam;
    cam.ajouter_operation("GetStatus", [](const RequeteOnvif&) { return sans_fin(); });
    // A time-out far away: the failure comes from the bound, not from the clock.
    auto b = backend(cam, 60.0);
    EXPECT_EQ(b->get_position(), std::nullopt);
    EXPECT_EQ(b->echecs(), 1);
    EXPECT_EQ(b->derniere_erreur(), "réponse trop longue : plus de 4 Mio");
    const auto lectures = b->echanges_depuis(0, true);
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures[0].recu, "⚠ réponse trop longue : plus de 4 Mio");
    EXPECT_LT(cam.octets_envoyes(), http::CORPS_MAX + MARGE_TAMPONS);
}

TEST(OnvifReponsesBornees, MemeBorneSurLeCheminDirect) {
    CameraOnvif cam;
    for (const char* op : {"GetVideoSources", "GetVideoEncoderConfigurations"})
        cam.ajouter_operation(op, [](const RequeteOnvif&) { return sans_fin(); });
    essai::CaptureJournal capture;
    // No live backend for this camera: both send by themselves.
    OnvifImaging img("127.0.0.1", cam.port(), "admin", "secret", "", 60.0);
    ASSERT_EQ(img._envoyeur(), nullptr);
    EXPECT_FALSE(img.connect());
    VideoEncoder enc("127.0.0.1", cam.port(), "admin", "secret", "", 60.0);
    EXPECT_FALSE(enc.connect());
    EXPECT_EQ(capture.compter_contenant("Réglages d'image indisponibles : réponse trop longue : plus de 4 Mio"), 1);
    EXPECT_EQ(capture.compter_contenant("Format vidéo indisponible : réponse trop longue : plus de 4 Mio"), 1);
    EXPECT_LT(cam.octets_envoyes(), 2 * (http::CORPS_MAX + MARGE_TAMPONS));
}

TEST(OnvifReponsesBornees, UneReponseAuGoutteAGoutteEchoueAuDelai) {
    CameraOnvif cam;
    cam.ajouter_operation("GetStatus", [](const RequeteOnvif&) {
        ReponseOnvif r = sans_fin();
        r.morceau = 16;
        r.pause_s = 0.01;
        return r;
    });
    // Small bytes, never done: the time-out bounds the whole exchange, not each wait for data.
    auto b = backend(cam, 0.3);
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_THROW(b->envoyer_service("ptz", "<tptz:GetStatus/>"), ErreurDelai);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
    ASSERT_TRUE(b->derniere_erreur());
    EXPECT_EQ(*b->derniere_erreur(), "la caméra ne répond pas dans le délai (0,3 s)");
    EXPECT_LT(cam.octets_envoyes(), http::CORPS_MAX);
}

// ---------------------------------------------------------------------------------------------
// Replies read in one pass, outside the camera's lock

TEST(OnvifLectureLineaire, UneFauteGeanteNeRetientPasLesAutresOrdres) {
    CameraOnvif cam;
    // Three megabytes of unclosed tags behind a Fault: before, reading it held every order to
    // the camera for tens of seconds.
    std::string geant = "<SOAP-ENV:Fault>";
    while (geant.size() < 3 * 1024 * 1024) geant += "<Text ";
    geant += "><";
    std::atomic<bool> servie{false};
    cam.ajouter_operation("ContinuousMove", [&](const RequeteOnvif&) {
        servie.store(true);
        return ReponseOnvif(200, geant);
    });
    auto b = backend(cam, 30.0);
    const auto debut = std::chrono::steady_clock::now();
    std::thread ordre([&] { EXPECT_EQ(b->move(0.5, 0.0), false) << "a Fault is a refusal"; });
    while (!servie.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Another order to the same camera while the giant reply is on its way and read.
    EXPECT_TRUE(b->stop(false, true).value_or(false));
    ordre.join();
    // Generous on purpose: the reply is read in milliseconds; the quadratic search took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(20));
    const auto e = b->echanges_depuis(0);
    ASSERT_EQ(e.size(), 2u);
    bool refus_note = false;
    for (auto& x : e) refus_note |= x.envoye.rfind("Move", 0) == 0 && x.recu == "OK";
    EXPECT_TRUE(refus_note) << "a Fault without a fault text reads as OK in the log";
}

// ---------------------------------------------------------------------------------------------
// Attributes in any order

TEST(OnvifPositionAttributs, DansLOrdreQueLaCameraChoisit) {
    CameraOnvif cam;
    cam.y_avant_x(true);
    auto b = backend(cam);
    ASSERT_EQ(b->absolute_move(-0.5, 0.25), true);
    auto p = b->get_position();
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p->pan, -0.5, 1e-9);
    EXPECT_NEAR(*p->tilt, 0.25, 1e-9);
    EXPECT_NEAR(*p->zoom, 0.0, 1e-9);

    struct Cas {
        std::string position;
        std::optional<double> pan, tilt, zoom;
    };
    const std::string espace = "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"";
    const Cas cas[] = {
        // The recorded answer of a real camera.
        {"<tt:PanTilt " + espace + " y=\"0.267444015\" x=\"-0.864665985\"></tt:PanTilt>", -0.864665985, 0.267444015, {}},
        {"<tt:PanTilt x=\"0.1\" y=\"0.2\" " + espace + "/><tt:Zoom x=\"0.3\"/>", 0.1, 0.2, 0.3},
        {"<tt:PanTilt y=\"-1E-1\" " + espace + "/>", {}, -0.1, {}},
        {"<tt:PanTilt " + espace + " x=\"0.4\"/>", 0.4, {}, {}},
        // A tag that names the space but carries no coordinate is passed over.
        {"<tt:Space name=\"PanTilt\"/><tt:PanTilt x=\"0.6\" y=\"0.7\"/>", 0.6, 0.7, {}},
    };
    for (auto& c : cas) {
        cam.ajouter_operation("GetStatus", [&](const RequeteOnvif&) {
            return ReponseOnvif(200, "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>" + c.position +
                                         "</tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt></tt:MoveStatus>"
                                         "</tptz:PTZStatus></tptz:GetStatusResponse>");
        });
        auto q = b->get_position();
        ASSERT_TRUE(q) << c.position;
        EXPECT_EQ(q->pan, c.pan) << c.position;
        EXPECT_EQ(q->tilt, c.tilt) << c.position;
        EXPECT_EQ(q->zoom, c.zoom) << c.position;
        EXPECT_EQ(q->moving, false);
    }
    auto inverse = backend(cam, 2.0, true);
    cam.ajouter_operation("GetStatus", [](const RequeteOnvif&) {
        return ReponseOnvif(200, "<tt:PanTilt y=\"-0.5\" x=\"0.25\"/>");
    });
    auto r = inverse->get_position();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pan, 0.25);
    EXPECT_EQ(r->tilt, 0.5);
}

// ---------------------------------------------------------------------------------------------
// Redirects, ports, control characters

TEST(OnvifStatuts, UneRedirectionEstUnEchec) {
    CameraOnvif cam;
    cam.ajouter_operation("ContinuousMove", [&](const RequeteOnvif&) {
        ReponseOnvif r(302, "");
        r.entetes.push_back("Location: " + url(cam, "ailleurs"));
        return r;
    });
    auto b = backend(cam);
    EXPECT_EQ(b->move(0.5, 0.0), false);
    EXPECT_EQ(b->echecs(), 1);
    EXPECT_EQ(b->derniere_erreur(), "HTTP Error 302");
    EXPECT_EQ(b->last_move(), std::nullopt);
    EXPECT_EQ(cam.requetes().size(), 1u) << "the redirect is not followed";
    EXPECT_THROW(http::poster(url(cam, "ptz_service"), "", {}, 2.0), ErreurOS);
    // Any 2xx is a reply.
    cam.ajouter_operation("Stop", [](const RequeteOnvif&) { return ReponseOnvif(204, ""); });
    EXPECT_NO_THROW(b->envoyer_service("ptz", "<tptz:Stop/>"));
}

TEST(OnvifStatuts, PortHorsLimitesRefuse) {
    for (const char* genre : {"visca", "tessarine", "onvif"}) {
        for (Json port : {Json(0), Json(-1), Json(65536), Json(99989), Json("70000")}) {
            try {
                build_ptz({{"backend", genre}, {"host", "127.0.0.1"}, {"port", port}});
                ADD_FAILURE() << genre << " " << port.dump();
            } catch (const ErreurValeur& e) {
                EXPECT_EQ(std::string(e.what()), "Port invalide : " + std::to_string(en_entier(port)) +
                                                     " (un port va de 1 à 65535)");
            }
        }
        for (long long port : {1LL, 65535LL})
            EXPECT_NO_THROW(build_ptz({{"backend", genre}, {"host", "127.0.0.1"}, {"port", port}})) << genre;
    }
}

TEST(OnvifStatuts, CaracteresDeControleRetiresDuJournal) {
    CameraOnvif cam;
    auto b = backend(cam);
    cam.fautes(1, 200, "refusé\x1b[2K\r\n2026-12-26 12:00:00 INFO Move OK");
    EXPECT_EQ(b->stop(), false);
    const auto e = b->echanges_depuis(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].recu, "⚠ refusé[2K2026-12-26 12:00:00 INFO Move OK");
    for (char c : e[0].recu) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
}

// ---------------------------------------------------------------------------------------------
// The simulated camera answers a standard client

TEST(CameraSimulee, RepondAUnClientStandard) {
    CameraOnvif cam;
    // Default namespace, no prefix, no authentication: the clock comes first.
    const auto heure = poster_brut(
        cam.port(), "/onvif/device_service",
        enveloppe_standard("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
        "Expect: 100-continue\r\n");
    EXPECT_EQ(heure.statut, 200) << heure.corps;
    EXPECT_TRUE(xml_first(heure.corps, "Year")) << heure.corps;
    EXPECT_TRUE(xml_first(heure.corps, "Hour"));
    EXPECT_EQ(cam.operations().back(), "GetSystemDateAndTime");

    const auto services = poster_brut(
        cam.port(), "/onvif/device_service",
        enveloppe_standard("", "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>false"
                               "</IncludeCapability></GetServices>"));
    EXPECT_EQ(services.statut, 200);
    EXPECT_NE(services.corps.find("<tds:XAddr>" + url(cam, "ptz_service") + "</tds:XAddr>"), std::string::npos);

    // Then the authenticated requests, the security header with its usual prefixes.
    const auto capacites = poster_brut(
        cam.port(), "/onvif/device_service",
        enveloppe_standard(securite_standard("admin", "secret"),
                           "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Category>All</Category>"
                           "</GetCapabilities>"));
    EXPECT_EQ(capacites.statut, 200);
    auto ptz = bloc_xml(capacites.corps, "PTZ", false, true, true);
    ASSERT_TRUE(ptz);
    EXPECT_EQ(xml_first(capacites.corps.substr(ptz->debut, ptz->fin - ptz->debut), "XAddr"), url(cam, "ptz_service"));

    const auto refuse = poster_brut(
        cam.port(), "/onvif/device_service",
        enveloppe_standard(securite_standard("admin", "faux"), "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    EXPECT_EQ(refuse.statut, 400);
    EXPECT_EQ(xml_first(refuse.corps, "Value"), "SOAP-ENV:Sender");
    EXPECT_NE(refuse.corps.find("ter:NotAuthorized"), std::string::npos);

    const auto inconnue = poster_brut(
        cam.port(), "/onvif/device_service",
        enveloppe_standard(securite_standard("admin", "secret"),
                           "<tds:GetDot1XConfigurations xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    EXPECT_EQ(inconnue.statut, 500);
    EXPECT_EQ(xml_first(inconnue.corps, "Value"), "SOAP-ENV:Receiver");
    EXPECT_NE(inconnue.corps.find("<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"), std::string::npos);
    EXPECT_EQ(cam.operations().back(), "GetDot1XConfigurations");

    // A move and its status in the default namespace, the way such a client writes them.
    const auto bouge = poster_brut(
        cam.port(), "/onvif/ptz_service",
        enveloppe_standard(securite_standard("admin", "secret"),
                           "<AbsoluteMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>Profile_1</ProfileToken>"
                           "<Position><PanTilt xmlns=\"http://www.onvif.org/ver10/schema\" y=\"0.3\" x=\"-0.2\"/></Position>"
                           "</AbsoluteMove>"));
    EXPECT_EQ(bouge.statut, 200) << bouge.corps;
    const auto pos = cam.position();
    EXPECT_NEAR(pos[0], -0.2, 1e-9);
    EXPECT_NEAR(pos[1], 0.3, 1e-9);
}

// An AbsoluteMove that travels on the camera's clock: both axes on a straight line when the
// client gives each its share of the speed, MOVING until the target, a Stop ending it on the spot.
TEST(CameraSimulee, UnPlacementAbsoluVoyageALaVitesseDonnee) {
    CameraOnvif cam;
    auto horloge = std::make_shared<HorlogeEssai>();
    cam.horloge(horloge);
    cam.course_absolue(0.4);
    auto b = backend(cam);
    ASSERT_EQ(b->absolute_move(0.8, -0.4, 0.5, 0.5, std::pair{0.0, 0.0}), true);
    auto p = b->get_position();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->moving, true);
    EXPECT_NEAR(*p->pan, 0.0, 1e-9);
    horloge->avancer(2.0);
    p = b->get_position();
    // Pan at 0.5 × 0.4, tilt at half that: half way each, on the diagonal.
    EXPECT_NEAR(*p->pan, 0.4, 1e-6);
    EXPECT_NEAR(*p->tilt, -0.2, 1e-6);
    EXPECT_EQ(p->moving, true);
    horloge->avancer(10.0);
    p = b->get_position();
    EXPECT_NEAR(*p->pan, 0.8, 1e-6);
    EXPECT_NEAR(*p->tilt, -0.4, 1e-6);
    EXPECT_NEAR(*p->zoom, 0.5, 1e-6);
    EXPECT_EQ(p->moving, false);

    ASSERT_EQ(b->absolute_move(0.0, -0.4), true);
    horloge->avancer(1.0);
    ASSERT_EQ(b->stop(), true);
    horloge->avancer(5.0);
    p = b->get_position();
    EXPECT_NEAR(*p->pan, 0.6, 1e-6);
    EXPECT_EQ(p->moving, false);

    // Each request dated on arrival, in the order received.
    const auto r = cam.requetes();
    ASSERT_GE(r.size(), 2u);
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].arrivee, r[i].arrivee);
    EXPECT_GT(r.back().arrivee, 0.0);
}
