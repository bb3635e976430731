// The page's streams over real sockets on 127.0.0.1: MJPEG, single pictures, the clap test,
// the telemetry-and-command WebSocket and the H.264 relay WebSocket with its bounded queue.
#include <gtest/gtest.h>

#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <thread>

#include "client_web.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/audio/clap.hpp"
#include "vistrel/server/streams.hpp"
#include "vistrel/server/web_etat.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/relais.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
using vistrel::server::EtatWeb;
using vistrel::server::FournisseursWeb;
using vistrel::server::Jpeg;
namespace http = vistrel::server::http;
namespace srv = vistrel::server;

Jpeg jpeg_uni(int valeur, int largeur = 64, int hauteur = 48) {
    cv::Mat m(hauteur, largeur, CV_8UC3, cv::Scalar(valeur, valeur, valeur));
    std::vector<unsigned char> o;
    cv::imencode(".jpg", m, o);
    return std::make_shared<const std::vector<unsigned char>>(std::move(o));
}

std::string texte(const Jpeg& j) { return std::string(j->begin(), j->end()); }

TEST(IntervalleDemande, Table) {
    struct Cas {
        std::vector<std::pair<std::string, std::string>> q;
        double attendu;
    };
    const Cas cas[] = {
        {{}, 0.0},
        {{{"fps", ""}}, 0.0},
        {{{"fps", "25"}}, 0.04},
        {{{"fps", "1e1"}}, 0.1},
        {{{"fps", "  12.5 "}}, 0.08},
        {{{"fps", "0.1"}}, 10.0},
        {{{"fps", "0.09"}}, 0.0},
        {{{"fps", "0"}}, 0.0},
        {{{"fps", "-5"}}, 0.0},
        {{{"fps", "29.9"}}, 1.0 / 29.9},
        {{{"fps", "30"}}, 0.0},
        {{{"fps", "60"}}, 0.0},
        {{{"fps", "abc"}}, 0.0},
        {{{"fps", "nan"}}, 0.0},
        {{{"fps", "inf"}}, 0.0},
        {{{"fps", "5"}, {"fps", "10"}}, 0.2},
        {{{"autre", "5"}}, 0.0},
    };
    for (auto& c : cas) EXPECT_DOUBLE_EQ(srv::intervalle_demande(c.q), c.attendu);
}

TEST(ImageDAttente, SombreEtUnique) {
    const std::string& a = srv::_attente_jpeg();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(&a, &srv::_attente_jpeg());
    cv::Mat m = cv::imdecode(std::vector<unsigned char>(a.begin(), a.end()), cv::IMREAD_COLOR);
    ASSERT_EQ(m.cols, 320);
    ASSERT_EQ(m.rows, 180);
    double lo, hi;
    cv::minMaxLoc(m.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 15);
    EXPECT_LE(hi, 21);
}

// ---------------------------------------------------------------- MJPEG

TEST(Mjpeg, PartiesDuProgramme) {
    ServeurEssai s;
    auto image = jpeg_uni(200);
    s.hub->publish_frame(image);
    Brut flux(s.port, get_brut(s.port, "/stream"));
    auto fin_tete = flux.lire_jusqu_au_motif("\r\n\r\n");
    ASSERT_NE(fin_tete, std::string::npos);
    const std::string tete = flux.recu().substr(0, fin_tete);
    EXPECT_EQ(tete.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(tete.find("Content-Type: multipart/x-mixed-replace; boundary=vistrelframe"), std::string::npos);
    EXPECT_NE(tete.find("Cache-Control: no-store, no-cache, must-revalidate"), std::string::npos);
    EXPECT_NE(tete.find("Pragma: no-cache"), std::string::npos);
    EXPECT_NE(tete.find("Connection: close"), std::string::npos);
    EXPECT_EQ(tete.find("Content-Length"), std::string::npos);
    std::size_t pos = fin_tete + 4;
    // The body begins with the first part, which is the published picture, sent at once.
    EXPECT_EQ(flux.lire_jusqu_a(pos + 2).substr(pos, 2), "--");
    auto p = lire_partie(flux, pos);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entetes, "--vistrelframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              std::to_string(image->size()));
    EXPECT_EQ(p->jpeg, texte(image));
    EXPECT_TRUE(s.hub->regarde("programme"));
    // A new picture reaches the open stream.
    auto suivante = jpeg_uni(100);
    s.hub->publish_frame(suivante);
    auto q = lire_partie(flux, pos);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->jpeg, texte(suivante));
}

TEST(Mjpeg, CameraSansImageMontreLAttente) {
    ServeurEssai s;
    EXPECT_EQ(requete(s.port, "GET", "/camera/abc").corps, "caméra inconnue");
    EXPECT_EQ(requete(s.port, "GET", "/camera/abc").status, 404);
    Brut flux(s.port, get_brut(s.port, "/camera/99"));
    std::size_t pos = 0;
    auto p = lire_partie(flux, pos);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->jpeg, srv::_attente_jpeg());
    EXPECT_TRUE(s.hub->regarde(srv::CleVue("camera", 99)));
    EXPECT_TRUE(s.hub->regarde(srv::CleVue("flux", 99)));
}

TEST(Mjpeg, UneSourceFigeeRepeteSaDerniereImage) {
    ServeurEssai s;
    auto image = jpeg_uni(120);
    s.hub->publish_camera(3, image);
    Brut flux(s.port, get_brut(s.port, "/camera/3"));
    std::size_t pos = 0;
    auto premiere = lire_partie(flux, pos);
    ASSERT_TRUE(premiere);
    auto repetee = lire_partie(flux, pos);  // after the silence, the last picture again
    ASSERT_TRUE(repetee);
    EXPECT_EQ(repetee->jpeg, texte(image));
}

TEST(Mjpeg, Synchronisation) {
    {
        ServeurEssai s;
        auto r = requete(s.port, "GET", "/synchro/3");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.corps, "vue de synchronisation indisponible");
        EXPECT_EQ(requete(s.port, "GET", "/synchro/x").corps, "caméra inconnue");
    }
    FournisseursWeb f;
    auto image = jpeg_uni(77);
    std::atomic<std::int64_t> demande{0};
    f.synchro_provider = [&](std::int64_t id) {
        demande = id;
        return image;
    };
    ServeurEssai s(f);
    EXPECT_EQ(requete(s.port, "GET", "/synchro/x").corps, "caméra inconnue");
    Brut flux(s.port, get_brut(s.port, "/synchro/5?fps=10"));
    std::size_t pos = 0;
    auto p = lire_partie(flux, pos);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->jpeg, texte(image));
    EXPECT_EQ(demande.load(), 5);
    EXPECT_TRUE(s.hub->regarde(srv::CleVue("synchro", 5)));
}

// ---------------------------------------------------------------- single pictures

TEST(Images, Instantane) {
    ServeurEssai s;
    EXPECT_EQ(requete(s.port, "GET", "/snapshot/abc").status, 404);
    auto attente = requete(s.port, "GET", "/snapshot/8");
    EXPECT_EQ(attente.status, 200);
    EXPECT_EQ(attente.corps, srv::_attente_jpeg());
    EXPECT_EQ(attente.entete("Cache-Control").value_or(""), "no-store, no-cache, must-revalidate");
    auto image = jpeg_uni(30);
    s.hub->publish_camera(2, image);
    auto r = requete(s.port, "GET", "/snapshot/2");
    EXPECT_EQ(r.corps, texte(image));
    EXPECT_EQ(r.entete("Content-Type").value_or(""), "image/jpeg");
    EXPECT_TRUE(s.hub->regarde(srv::CleVue("camera", 2)));
    EXPECT_FALSE(s.hub->regarde(srv::CleVue("flux", 2)));
}

TEST(Images, Capture) {
    {
        ServeurEssai s;
        auto r = requete(s.port, "GET", "/capture/abc");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.corps, "indisponible");
    }
    FournisseursWeb f;
    auto image = jpeg_uni(50);
    f.capture_provider = [&](std::int64_t id) -> Jpeg { return id == 4 ? image : nullptr; };
    ServeurEssai s(f);
    EXPECT_EQ(requete(s.port, "GET", "/capture/abc").corps, "caméra inconnue");
    auto vide = requete(s.port, "GET", "/capture/5");
    EXPECT_EQ(vide.status, 503);
    EXPECT_EQ(vide.corps, "aucune image de cette caméra");
    auto r = requete(s.port, "GET", "/capture/4");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.corps, texte(image));
    EXPECT_EQ(r.entete("Cache-Control").value_or(""), "no-store");
}

TEST(Images, ApercuDeMouvement) {
    ServeurEssai s;
    const char* ancien = std::getenv("VISTREL_DATA_DIR");
    std::optional<std::string> sauve = ancien ? std::optional<std::string>(ancien) : std::nullopt;
    ::setenv("VISTREL_DATA_DIR", (s.dossier() / "donnees").c_str(), 1);
    const std::string cle(64, 'a');
    EXPECT_EQ(requete(s.port, "GET", "/api/movement-preview/" + cle + ".jpg").status, 404);
    ecrire(s.dossier() / "donnees" / "projects" / "apercus-mouvements" / (cle + ".jpg"), "JPEG");
    auto r = requete(s.port, "GET", "/api/movement-preview/" + cle + ".jpg");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.corps, "JPEG");
    EXPECT_EQ(r.entete("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(requete(s.port, "GET", "/api/movement-preview/" + std::string(63, 'a') + ".jpg").status, 404);
    EXPECT_EQ(requete(s.port, "GET", "/api/movement-preview/" + std::string(64, 'A') + ".jpg").status, 404);
    if (sauve) {
        ::setenv("VISTREL_DATA_DIR", sauve->c_str(), 1);
    } else {
        ::unsetenv("VISTREL_DATA_DIR");
    }
}

// ---------------------------------------------------------------- clap test

class ClapFactice : public vistrel::audio::TestClap {
public:
    Json decrire() const override { return Json({{"etat", "pret"}, {"essai", 2}}); }
    std::optional<std::string> image(std::int64_t i) const override {
        if (i < 0 || i >= 3) return std::nullopt;
        return "image" + std::to_string(i);
    }
    std::optional<std::string> wav() const override { return pret ? std::optional<std::string>("RIFF") : std::nullopt; }
    bool pret = true;
};

TEST(Clap, SansEssaiPuisAvec) {
    {
        ServeurEssai s;
        auto r = requete(s.port, "GET", "/api/synchro/clap");
        EXPECT_EQ(r.corps, R"({"etat": "vide", "essai": 0})");
        EXPECT_EQ(r.entete("Cache-Control").value_or(""), "no-store");
        EXPECT_EQ(requete(s.port, "GET", "/api/synchro/clap/image/0.jpg").status, 404);
        EXPECT_EQ(requete(s.port, "GET", "/api/synchro/clap/son.wav").status, 404);
    }
    auto clap = std::make_shared<ClapFactice>();
    FournisseursWeb f;
    f.clap_provider = [clap] { return clap; };
    ServeurEssai s(f);
    EXPECT_EQ(requete(s.port, "GET", "/api/synchro/clap").corps, R"({"etat": "pret", "essai": 2})");
    auto i2 = requete(s.port, "GET", "/api/synchro/clap/image/2.jpg");
    EXPECT_EQ(i2.status, 200);
    EXPECT_EQ(i2.corps, "image2");
    EXPECT_EQ(i2.entete("Content-Type").value_or(""), "image/jpeg");
    for (const char* c : {"/api/synchro/clap/image/3.jpg", "/api/synchro/clap/image/-1.jpg", "/api/synchro/clap/image/x.jpg"}) {
        EXPECT_EQ(requete(s.port, "GET", c).status, 404) << c;
    }
    auto son = requete(s.port, "GET", "/api/synchro/clap/son.wav");
    EXPECT_EQ(son.corps, "RIFF");
    EXPECT_EQ(son.entete("Content-Type").value_or(""), "audio/wav");
    clap->pret = false;
    EXPECT_EQ(requete(s.port, "GET", "/api/synchro/clap/son.wav").status, 404);
}

// ---------------------------------------------------------------- /ws

bool a_log(const Json& v) { return v.is_object() && v.contains("log"); }

TEST(WebSocketInterface, PremierMessagePorteToutLeJournal) {
    ServeurEssai s;
    for (int i = 0; i < 200; ++i) s.hub->log("info", "ligne " + std::to_string(i));
    ClientWs ws(s.port, "/ws");
    auto premier = ws.lire_json_si(a_log);
    ASSERT_TRUE(premier);
    ASSERT_EQ((*premier)["log"].size(), 200u);
    EXPECT_EQ((*premier)["log"][0]["msg"], "ligne 0");
    EXPECT_EQ((*premier)["status"], "demarrage");
    // Two new lines reach the page once each, in order.
    s.hub->log("warn", "a");
    s.hub->log("error", "b");
    std::vector<std::string> vus;
    for (int i = 0; i < 50 && vus.size() < 2; ++i) {
        auto m = ws.lire_json_si(a_log);
        ASSERT_TRUE(m);
        for (auto& e : (*m)["log"]) vus.push_back(e["msg"].get<std::string>());
    }
    EXPECT_EQ(vus, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.hub->pages.load(), 1);
    ws.fermer();
    EXPECT_TRUE(attendre_que([&] { return s.hub->pages.load() == 0; }));
}

// The engine's stop: the hub stops, then the web server at once (a quick stop). The line written
// just before still reaches the open page before its connection closes.
TEST(WebSocketInterface, LaLigneDeLArretPartAvantLaFermeture) {
    ServeurEssai s;
    ClientWs ws(s.port, "/ws");
    ASSERT_TRUE(ws.lire_json_si(a_log));
    s.hub->log("info", "Arrêt demandé (signal SIGTERM)");
    s.hub->stop();
    s.serveur->stop();
    std::vector<Json> recus;
    while (auto m = ws.lire()) {
        if (m->first) recus.push_back(vistrel::lire_json(m->second));
    }
    std::vector<std::string> lignes;
    for (const auto& m : recus)
        for (const auto& e : m["log"]) lignes.push_back(e["msg"].get<std::string>());
    EXPECT_EQ(lignes, std::vector<std::string>{"Arrêt demandé (signal SIGTERM)"});
}

TEST(WebSocketInterface, FormeDuMessage) {
    ServeurEssai s;
    ClientWs ws(s.port, "/ws");
    auto m = ws.lire();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->first);
    // The telemetry text without its closing brace, then the log member.
    const std::string t = vistrel::server::texte_telemetrie(*s.hub->telemetry());
    EXPECT_EQ(m->second, t.substr(0, t.size() - 1) + ",\"log\":[]}");
}

TEST(WebSocketInterface, CommandesVersLaFile) {
    ServeurEssai s;
    ClientWs ws(s.port, "/ws");
    for (const char* ignore : {"[1, 2]", "42", "\"texte\"", "{\"pas\": 1}", "pas du json"}) ws.envoyer_texte(ignore);
    ws.envoyer_binaire("{\"action\": \"binaire\"}");
    ws.envoyer_texte(R"({"action": "camera_ptz", "camera_id": 1, "kind": "move", "pan": 0.5})");
    ws.envoyer_texte(R"({"action": "inconnue"})");
    std::vector<Json> recues;
    ASSERT_TRUE(attendre_que([&] {
        for (auto& c : s.hub->drain_commands()) recues.push_back(c);
        return recues.size() >= 2;
    }));
    ASSERT_EQ(recues.size(), 2u);
    EXPECT_EQ(recues[0]["action"], "camera_ptz");
    EXPECT_EQ(recues[0]["pan"], 0.5);
    EXPECT_EQ(recues[1]["action"], "inconnue");
    // The connection is still open.
    EXPECT_TRUE(ws.lire());
}

TEST(WebSocketInterface, MessageTropGrandFinitLaConnexion) {
    ServeurEssai s;
    ClientWs ws(s.port, "/ws");
    ws.envoyer_texte(std::string(70000, 'x'));
    bool fini = false;
    for (int i = 0; i < 2000 && !fini; ++i) fini = !ws.lire();
    EXPECT_TRUE(fini);
    EXPECT_EQ(ws.code_fermeture(), 1009);
}

// A client of /ws that writes its own frames after the handshake, masked (with a zero key) as a
// client's must be, and drops whatever the server sends it.
class ClientTrames {
public:
    explicit ClientTrames(int port) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws_.next_layer().non_blocking(true);
    }
    // A frame's header (`premier`: its FIN bit and opcode) for a payload of `longueur` (< 126)
    // bytes, then `debut`, the first of them.
    static std::string trame(unsigned char premier, std::size_t longueur, const std::string& debut = {}) {
        return std::string{static_cast<char>(premier), static_cast<char>(0x80 | longueur), 0, 0, 0, 0} + debut;
    }
    void envoyer(const std::string& octets) {
        boost::system::error_code ec;
        asio::write(ws_.next_layer(), asio::buffer(octets), ec);
        if (ec) ferme_ = true;
    }
    // True once the server has ended the connection.
    bool fermee() {
        char b[65536];
        while (!ferme_) {
            boost::system::error_code ec;
            ws_.next_layer().read_some(asio::buffer(b), ec);
            if (ec == asio::error::would_block) break;
            if (ec) ferme_ = true;
        }
        return ferme_;
    }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    bool ferme_ = false;
};

// A message that never ends: one that grows by empty pieces, a hundred a second, and one frame
// that comes a byte a second. Neither reaches the size bound and both keep the link busy, so
// only the bound on a message's time ends their connections; the page's own /ws, idle
// meanwhile, goes on.
TEST(WebSocketInterface, UnMessageQuiNeFinitPasFinitSaConnexion) {
    ServeurEssai s;
    ClientWs page(s.port, "/ws");
    ASSERT_TRUE(page.lire_json_si(a_log));
    ClientTrames vides(s.port), lent(s.port);
    vides.envoyer(ClientTrames::trame(0x01, 1, "{"));
    const std::string morceau = "{\"action\": \"lente\"}";
    lent.envoyer(ClientTrames::trame(0x81, morceau.size(), morceau.substr(0, 1)));
    const auto debut = std::chrono::steady_clock::now();
    const double borne = http::Delais{}.message_s;
    const auto ecoule = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count(); };
    std::size_t octets = 1;
    while (ecoule() < borne + 4.0 && !(vides.fermee() && lent.fermee())) {
        vides.envoyer(ClientTrames::trame(0x00, 0));
        if (ecoule() >= static_cast<double>(octets) && octets < morceau.size()) lent.envoyer(morceau.substr(octets++, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(vides.fermee()) << ecoule() << " s";
    EXPECT_TRUE(lent.fermee()) << ecoule() << " s";
    // Each had sent for its whole bound before it was closed.
    EXPECT_GE(ecoule(), borne);
    EXPECT_TRUE(s.hub->drain_commands().empty());
    // The page is still served, and its commands reach the queue.
    EXPECT_TRUE(page.lire_json_si(a_log));
    page.envoyer_texte(R"({"action": "inconnue"})");
    std::vector<Json> recues;
    ASSERT_TRUE(attendre_que([&] {
        for (auto& c : s.hub->drain_commands()) recues.push_back(c);
        return !recues.empty();
    }));
    EXPECT_EQ(recues[0]["action"], "inconnue");
}

TEST(WebSocketInterface, RappelSansChangement) {
    ServeurEssai s;
    ClientWs ws(s.port, "/ws");
    ASSERT_TRUE(ws.lire_json_si(a_log));
    // Nothing changes: the next message is a reminder of the same state, with an empty log.
    auto rappel = ws.lire_json_si(a_log);
    ASSERT_TRUE(rappel);
    EXPECT_TRUE((*rappel)["log"].empty());
}

TEST(WebSocketInterface, VumetresPartages) {
    ServeurEssai s;
    std::atomic<int> lectures{0};
    auto op = std::make_shared<const vistrel::server::Vumetres>([&] {
        ++lectures;
        return Json({{"niveau", -12.5}});
    });
    s.hub->vumetres.store(op);
    ClientWs a(s.port, "/ws");
    ClientWs b(s.port, "/ws");
    auto vu = [](const Json& v) { return v.is_object() && v.contains("vu"); };
    auto ma = a.lire_json_si(vu);
    auto mb = b.lire_json_si(vu);
    ASSERT_TRUE(ma);
    ASSERT_TRUE(mb);
    EXPECT_EQ((*ma)["vu"]["niveau"], -12.5);
    EXPECT_GT(lectures.load(), 0);
    s.hub->vumetres.store(nullptr);
}

TEST(WebSocketInterface, TelemetrieIllisibleFerme1011) {
    essai::CaptureJournal journal({.noms = {"vistrel.server.streams"}});
    ServeurEssai s;
    auto t = std::make_shared<vistrel::server::Telemetry>();
    t->status_message = std::string("\xff\xfe", 2);  // not UTF-8: cannot be written
    s.hub->publish_telemetry(t);
    ClientWs ws(s.port, "/ws");
    for (int i = 0; i < 100 && ws.lire(); ++i) {
    }
    EXPECT_EQ(ws.code_fermeture(), 1011);
    EXPECT_EQ(ws.raison_fermeture(), "Télémétrie");
    ASSERT_TRUE(attendre_que([&] {
        for (auto& e : s.hub->recent_log()) {
            if (e.msg == "Télémétrie vers l'interface interrompue : ValueError — reconnexion") return true;
        }
        return false;
    }));
}

// A middleware that gives every request a session end a little in the future.
void session_courte(vistrel::server::WebServer& w) {
    w.ajouter_partie([](EtatWeb& e) {
        e.intergiciel_acces = [](http::Requete& r, const http::Gestionnaire& suivant) -> http::Tache<http::Reponse> {
            double maintenant =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            r.valeurs["auth_expires"] = maintenant + 0.3;
            co_return co_await suivant(r);
        };
    });
}

TEST(WebSocketInterface, SessionExpiree1008) {
    ServeurEssai s({}, true, session_courte);
    ClientWs ws(s.port, "/ws");
    for (int i = 0; i < 200 && ws.lire(); ++i) {
    }
    EXPECT_EQ(ws.code_fermeture(), 1008);
    EXPECT_EQ(ws.raison_fermeture(), "Connexion expiree");
}

// ---------------------------------------------------------------- /video

std::vector<vistrel::video::ImageRGB> images_mouvantes(int n, int largeur, int hauteur) {
    std::vector<vistrel::video::ImageRGB> r;
    for (int i = 0; i < n; ++i) {
        vistrel::video::ImageRGB im;
        im.largeur = largeur;
        im.hauteur = hauteur;
        im.pixels.assign(static_cast<std::size_t>(largeur * hauteur * 3), 30);
        for (int y = 0; y < hauteur; ++y) {
            for (int x = (i * 4) % largeur; x < std::min(largeur, (i * 4) % largeur + 16); ++x) {
                auto* p = &im.pixels[static_cast<std::size_t>((y * largeur + x) * 3)];
                p[0] = p[1] = p[2] = 230;
            }
        }
        im.pts = i;
        r.push_back(std::move(im));
    }
    return r;
}

// The demuxed packets of a small H.264 clip, as a camera's source holds them.
struct ClipH264 {
    vistrel::video::EntreeAV entree;
    AVStream* flux = nullptr;
    std::vector<vistrel::video::PaquetAV> paquets;
    ClipH264()
        : entree(vistrel::video::ouvrir_memoire([] {
              vistrel::video::ParametresEncodeur p;
              p.largeur = 160;
              p.hauteur = 96;
              p.images_par_seconde = 25;
              p.options = {{"preset", "ultrafast"}, {"x264-params", "keyint=10:min-keyint=10:scenecut=0:bframes=0"}};
              return vistrel::video::encoder_en_memoire("mpegts", "libx264", p, images_mouvantes(30, 160, 96));
          }())) {
        int index = entree.flux_video();
        flux = entree.get()->streams[index];
        for (;;) {
            auto pk = vistrel::video::nouveau_paquet();
            if (av_read_frame(entree.get(), pk.get()) < 0) break;
            if (pk->stream_index == index) paquets.push_back(std::move(pk));
        }
    }
};

TEST(RetourVideo, Replis) {
    {
        ServeurEssai s;
        for (auto [cible, raison] : {std::pair{"/video/abc", "caméra inconnue"},
                                     std::pair{"/video/programme", "programme en JPEG (pas d'encodeur matériel)"},
                                     std::pair{"/video/7", "pas de flux H.264 pour cette caméra"}}) {
            ClientWs ws(s.port, cible);
            auto m = ws.lire();
            ASSERT_TRUE(m) << cible;
            EXPECT_EQ(m->second, vistrel::ecrire_json(Json({{"type", "fallback"}, {"raison", raison}})));
            EXPECT_FALSE(ws.lire());
        }
    }
    FournisseursWeb f;
    std::vector<std::optional<std::int64_t>> demandes;
    std::mutex m;
    f.video_provider = [&](srv::CibleVideo c) -> std::shared_ptr<vistrel::video::RelaisH264> {
        std::lock_guard l(m);
        demandes.push_back(c);
        return nullptr;
    };
    ServeurEssai s(f);
    ClientWs ws(s.port, "/video/-1");
    ASSERT_TRUE(ws.lire());
    ClientWs abc(s.port, "/video/abc");
    ASSERT_TRUE(abc.lire());
    std::lock_guard l(m);
    ASSERT_EQ(demandes.size(), 1u);  // the provider is not asked for a bad id
    EXPECT_EQ(demandes[0], std::optional<std::int64_t>(-1));
}

TEST(RetourVideo, InitPuisFragmentsPuisReset) {
    essai::CaptureJournal journal({.noms = {"vistrel.server.streams"}});
    ClipH264 clip;
    auto relais = std::make_shared<vistrel::video::RelaisH264>(0.1);
    FournisseursWeb f;
    std::atomic<bool> present{true};
    f.video_provider = [&](srv::CibleVideo c) -> std::shared_ptr<vistrel::video::RelaisH264> {
        if (c == std::optional<std::int64_t>(3) && present) return relais;
        return nullptr;
    };
    ServeurEssai s(f);
    ClientWs ws(s.port, "/video/3");
    ASSERT_TRUE(attendre_que([&] { return relais->regarde(); }));
    relais->demarrer(clip.flux);
    for (std::size_t i = 0; i < 12; ++i) relais->pousser(clip.paquets[i].get());
    auto init = ws.lire();
    ASSERT_TRUE(init);
    ASSERT_TRUE(init->first);
    auto j = vistrel::lire_json(init->second);
    EXPECT_EQ(j["type"], "init");
    EXPECT_EQ(j["mime"], "video/mp4; codecs=\"" + relais->description()["codecs"].get<std::string>() + "\"");
    EXPECT_EQ(j["width"], 160);
    EXPECT_EQ(j["height"], 96);
    EXPECT_EQ(j["marge"], 0.1);
    auto entete = ws.lire();
    ASSERT_TRUE(entete);
    EXPECT_FALSE(entete->first);
    EXPECT_NE(entete->second.find("ftyp"), std::string::npos);
    auto frag = ws.lire();
    ASSERT_TRUE(frag);
    EXPECT_FALSE(frag->first);
    EXPECT_NE(frag->second.find("moof"), std::string::npos);
    // A new stream on the same relay: reset, then a new init.
    relais->demarrer(clip.flux);
    for (std::size_t i = 0; i < 12; ++i) relais->pousser(clip.paquets[i].get());
    bool reset = false;
    for (int i = 0; i < 40 && !reset; ++i) {
        auto m = ws.lire();
        ASSERT_TRUE(m);
        if (m->first && vistrel::lire_json(m->second)["type"] == "reset") reset = true;
    }
    EXPECT_TRUE(reset);
    auto apres = ws.lire();
    ASSERT_TRUE(apres);
    EXPECT_EQ(vistrel::lire_json(apres->second)["type"], "init");
    // The relay withdrawn: the next message ends the connection with a fallback.
    present = false;
    relais->pousser(clip.paquets[12].get());
    bool repli = false;
    for (int i = 0; i < 40; ++i) {
        auto m = ws.lire();
        if (!m) break;
        if (m->first && vistrel::lire_json(m->second)["type"] == "fallback") repli = true;
    }
    EXPECT_TRUE(repli);
    EXPECT_TRUE(attendre_que([&] { return !relais->regarde(); }));
    EXPECT_TRUE(attendre_que([&] { return journal.contient("Retour H.264 fermé : caméra 3"); }));
    EXPECT_TRUE(journal.contient("Retour H.264 ouvert : caméra 3"));
}

TEST(RetourVideo, ClientQuiNeLitPlusEstCoupe) {
    ClipH264 clip;
    auto relais = std::make_shared<vistrel::video::RelaisH264>();
    FournisseursWeb f;
    f.video_provider = [&](srv::CibleVideo) { return relais; };
    ServeurEssai s(f);
    ClientWs ws(s.port, "/video/1");
    ASSERT_TRUE(attendre_que([&] { return relais->regarde(); }));
    // The client reads nothing while the relay keeps feeding: the server drops it as a whole.
    relais->demarrer(clip.flux);
    // Fed until the cut, at most 20 s: how much the loopback buffers hold depends on the machine.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relais->regarde() && std::chrono::steady_clock::now() < fin) {
        for (auto& p : clip.paquets) relais->pousser(p.get());
    }
    EXPECT_TRUE(attendre_que([&] { return !relais->regarde(); }, 20.0));
}

// ---------------------------------------------------------------- _FileVideo

class FileVideoEssai : public ::testing::Test {
protected:
    asio::io_context ioc;
    std::shared_ptr<srv::_FileVideo> file = srv::_FileVideo::creer(ioc.get_executor(), 300, 1000);
    static std::shared_ptr<const std::string> octets(std::size_t n) { return std::make_shared<const std::string>(n, 'x'); }
    std::optional<srv::_FileVideo::Message> prendre() {
        std::optional<srv::_FileVideo::Message> r;
        bool fini = false;
        asio::co_spawn(
            ioc,
            [&]() -> http::Tache<> {
                r = co_await file->prendre();
                fini = true;
            },
            asio::detached);
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(200));
        return fini ? r : std::nullopt;
    }
};

TEST_F(FileVideoEssai, SaturationParNombre) {
    for (int i = 0; i < 300; ++i) file->recevoir("frag", octets(1));
    EXPECT_EQ(file->taille(), 300u);
    EXPECT_FALSE(file->saturee());
    file->recevoir("frag", octets(1));
    EXPECT_TRUE(file->saturee());
    EXPECT_EQ(file->taille(), 1u);
    EXPECT_EQ(file->octets(), 0u);
    file->recevoir("frag", octets(1));  // ignored once saturated
    EXPECT_EQ(file->taille(), 1u);
    auto m = prendre();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->genre, "fallback");
}

TEST_F(FileVideoEssai, SaturationParOctets) {
    file->recevoir("frag", octets(1001));  // one message above the byte bound saturates an empty queue
    EXPECT_TRUE(file->saturee());
}

TEST_F(FileVideoEssai, UnSeulReveilPourMilleLivraisons) {
    auto grande = srv::_FileVideo::creer(ioc.get_executor(), 2000, 1 << 20);
    for (int i = 0; i < 1000; ++i) grande->recevoir("frag", octets(1));
    EXPECT_EQ(grande->reveils(), 1u);
    file = grande;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(prendre());
    // The queue found empty: the next delivery wakes the loop again.
    EXPECT_FALSE(prendre());
    grande->recevoir("frag", octets(1));
    EXPECT_EQ(grande->reveils(), 2u);
}

TEST_F(FileVideoEssai, RienApresFermer) {
    file->recevoir("init", octets(3), Json({{"codecs", "avc1"}}));
    file->fermer();
    EXPECT_EQ(file->taille(), 0u);
    file->recevoir("frag", octets(1));
    EXPECT_EQ(file->taille(), 0u);
    EXPECT_EQ(file->reveils(), 1u);
}

}  // namespace
