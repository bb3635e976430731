// Clients that announce bodies they never send, send chunk lines that never end or more than
// a route takes: each gets its refusal at once with a status line, the server's memory does not
// grow with what they send, and a client still sending reads its answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "client_web.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/server/web_etat.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;

const std::string CLE = std::string(40, 'h');

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// Under a sanitizer, the heap blocks in use: freed blocks wait in the sanitizer's quarantine
// and would still count as resident memory.
std::size_t memoire_tenue() { return __sanitizer_get_current_allocated_bytes(); }
#else
// Resident memory of this process (the server runs in it), in bytes.
std::size_t memoire_tenue() {
    std::ifstream f("/proc/self/status");
    std::string ligne;
    while (std::getline(f, ligne)) {
        if (ligne.rfind("VmRSS:", 0) == 0) return std::stoull(ligne.substr(6)) * 1024;
    }
    return 0;
}
#endif

class CorpsHostiles : public ::testing::Test {
protected:
    void SetUp() override {
        vistrel::server::FournisseursWeb f;
        f.photo_analyser = [](const std::string& octets) { return Json{{"ok", true}, {"taille", octets.size()}}; };
        f.photo_referencer = [](const Json&, const Json&, const Json&, const Json&, const Json&) {
            return Json{{"ok", true}};
        };
        s_ = std::make_unique<ServeurEssai>(f, true, [](vistrel::server::WebServer& w) {
            auto acces = vistrel::server::access::installer_acces(w, CLE);
            vistrel::server::telecommande::installer_telecommande(w, acces);
        });
    }

    std::string tete(const std::string& methode, const std::string& cible, const std::string& entetes,
                     bool cle = true) const {
        std::string t = methode + " " + cible + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s_->port) + "\r\n";
        if (cle) t += "Authorization: Bearer " + CLE + "\r\n";
        return t + entetes + "\r\n";
    }

    std::unique_ptr<ServeurEssai> s_;
};

// One connection: sends `envoi`, then reads the answer's head.
struct Echange {
    int status = 0;
    std::string tete;
    double secondes = 0.0;
};

Echange echanger(int port, const std::string& envoi) {
    const auto debut = std::chrono::steady_clock::now();
    Brut b(port, envoi);
    Echange e;
    const auto fin = b.lire_jusqu_au_motif("\r\n\r\n");
    e.secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    if (fin == std::string::npos) return e;
    e.tete = b.recu().substr(0, fin);
    if (e.tete.rfind("HTTP/1.1 ", 0) == 0) e.status = std::stoi(e.tete.substr(9, 3));
    return e;
}

std::string en_morceaux(std::size_t total, std::size_t morceau) {
    std::string r;
    char taille[32];
    for (std::size_t fait = 0; fait < total; fait += morceau) {
        std::snprintf(taille, sizeof taille, "%zx\r\n", morceau);
        r += taille + std::string(morceau, 'm') + "\r\n";
    }
    return r + "0\r\n\r\n";
}

TEST_F(CorpsHostiles, ChaqueRefusArriveAussitotSansQueLaMemoireCroisse) {
    const std::string chunked = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    auto declare = [](std::uint64_t n, const std::string& type = "application/json") {
        return "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(n) + "\r\n";
    };
    struct Cas {
        const char* nom;
        std::string envoi;
        int status;
    };
    // Built before the first measure: the client's own bytes are not the server's memory.
    const std::vector<Cas> cas = {
        {"morceaux sans fin de ligne",
         tete("POST", "/api/cadrage-simulation", chunked) + std::string(3u << 20, 'z'), 400},
        {"morceaux au-delà de la limite",
         tete("POST", "/api/cadrage-simulation", chunked) + en_morceaux(2u << 20, 64 * 1024), 413},
        {"un seul morceau annoncé trop grand",
         tete("POST", "/api/cadrage-simulation", chunked) + "8000000\r\n" + std::string(64 * 1024, 'g'), 413},
        {"ligne de taille de 100 Ko",
         tete("POST", "/api/cadrage-simulation", chunked) + std::string(100 * 1000, '0') + "1\r\nx\r\n0\r\n\r\n",
         400},
        {"longueur au-delà de la limite, rien d'envoyé",
         tete("POST", "/api/cadrage-simulation", declare((1u << 20) + 1)), 413},
        {"128 Mio annoncés", tete("POST", "/api/cadrage-simulation", declare(128ull << 20)), 413},
        {"1 Gio annoncé", tete("POST", "/api/cadrage-simulation", declare(1ull << 30)), 413},
        {"connexion, 4097 octets annoncés", tete("POST", "/auth/login", declare(4097), false), 413},
        {"ordre du téléphone, 8193 octets annoncés", tete("POST", "/api/telecommande", declare(8193)), 413},
        {"photo, 25 Mio + 1 annoncés", tete("POST", "/api/photo", declare(26214401, "image/jpeg")), 200},
        {"photo, un morceau de 2^64 - 1 octets annoncé",
         tete("POST", "/api/photo", "Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n") +
             "ffffffffffffffff\r\n",
         413},
        {"sans clé, un corps annoncé", tete("POST", "/api/cadrage-simulation", declare(1000), false), 401},
        {"sans clé, 1 Gio annoncé", tete("POST", "/api/photo", declare(1ull << 30, "image/jpeg"), false), 401},
        {"route inconnue, un corps annoncé", tete("POST", "/api/nulle-part", declare(5000)), 404},
        {"méthode refusée, un corps annoncé", tete("POST", "/health", declare(5000)), 405},
    };
    // The first exchange of the process settles what any server allocates once.
    ASSERT_EQ(echanger(s_->port, tete("GET", "/health", "")).status, 200);
    const std::size_t avant = memoire_tenue();
    for (int tour = 0; tour < 3; ++tour) {
        for (const auto& c : cas) {
            const Echange e = echanger(s_->port, c.envoi);
            EXPECT_EQ(e.status, c.status) << c.nom << "\n" << e.tete;
            EXPECT_LT(e.secondes, 1.0) << c.nom;
            EXPECT_NE(e.tete.find("Connection: close"), std::string::npos) << c.nom << "\n" << e.tete;
        }
    }
    const std::size_t apres = memoire_tenue();
    EXPECT_LT(apres, avant + (8u << 20)) << "avant " << avant << ", après " << apres;
    // The server goes on serving.
    EXPECT_EQ(echanger(s_->port, tete("GET", "/health", "")).status, 200);
}

// The refusal comes before the body; a client that sends its body afterwards still reads the
// whole answer, then the end of the connection rather than a reset.
TEST_F(CorpsHostiles, UnClientQuiEnvoieSonCorpsApresLeRefusLeLit) {
    Brut b(s_->port, tete("POST", "/auth/login", "Content-Type: application/json\r\nContent-Length: 4097\r\n", false));
    const auto fin_tete = b.lire_jusqu_au_motif("\r\n\r\n");
    ASSERT_NE(fin_tete, std::string::npos);
    EXPECT_EQ(b.recu().rfind("HTTP/1.1 413", 0), 0u) << b.recu();
    asio::write(b.socket(), asio::buffer(std::string(4097, 'c')));
    b.lire_jusqu_a(1 << 20);
    EXPECT_NE(b.recu().find("Corps de requête trop grand (4097 octets, limite 4096 octets)"), std::string::npos)
        << b.recu();

    // A plain client that writes its whole request before reading: 8 MiB on a 1 MiB route.
    auto r = requete(s_->port, "POST", "/api/cadrage-simulation", std::string(8u << 20, 'x'),
                     {{"Authorization", "Bearer " + CLE}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 413);
    // And the same in chunks, refused while it arrives.
    Brut m(s_->port, tete("POST", "/api/cadrage-simulation", "Transfer-Encoding: chunked\r\n"));
    boost::system::error_code ec;
    asio::write(m.socket(), asio::buffer(en_morceaux(4u << 20, 256 * 1024)), ec);
    EXPECT_FALSE(ec) << ec.message();
    m.lire_jusqu_a(1 << 20);
    EXPECT_EQ(m.recu().rfind("HTTP/1.1 413", 0), 0u) << m.recu();
}

// After a refusal, what the client keeps sending is read only up to 64 MiB; then the socket
// closes, so that nobody holds a connection, or the server's time, by sending.
TEST_F(CorpsHostiles, LaVidangeApresUnRefusEstBornee) {
    Brut b(s_->port, tete("POST", "/api/cadrage-simulation", "Content-Length: 1073741824\r\n"));
    ASSERT_NE(b.lire_jusqu_au_motif("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(b.recu().rfind("HTTP/1.1 413", 0), 0u) << b.recu();
    const std::string mio(1u << 20, 'v');
    std::size_t envoye = 0;
    boost::system::error_code ec;
    while (!ec && envoye < (256u << 20)) envoye += asio::write(b.socket(), asio::buffer(mio), ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(envoye, 256u << 20);

    // A client that trickles its body is cut too, once the drain's time has passed.
    Brut lent(s_->port, tete("POST", "/auth/login", "Content-Type: application/json\r\nContent-Length: 100000\r\n", false));
    ASSERT_NE(lent.lire_jusqu_au_motif("\r\n\r\n"), std::string::npos);
    bool coupe = false;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!coupe && std::chrono::steady_clock::now() < limite) {
        asio::write(lent.socket(), asio::buffer("x", 1), ec);
        coupe = static_cast<bool>(ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(coupe);
}

// A connection from `source` (a loopback address other than 127.0.0.1 stands for another
// device) that sends `envoi` and then nothing more.
std::unique_ptr<tcp::socket> ouvrir_depuis(asio::io_context& ioc, const std::string& source, int port,
                                           const std::string& envoi) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    asio::write(*s, asio::buffer(envoi));
    return s;
}

// Reads and drops what the server sends until it ends the connection; false when the
// connection is still open after `borne_s`.
bool fermee_par_le_serveur(tcp::socket& s, double borne_s) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(borne_s);
    char tampon[4096];
    for (;;) {
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        if (reste.count() <= 0) return false;
        pollfd p{s.native_handle(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(reste.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const ssize_t lu = ::recv(s.native_handle(), tampon, sizeof tampon, 0);
        if (lu == 0) return true;
        if (lu < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset: closed as well
    }
}

const std::string JSON_100 = "Content-Type: application/json\r\nContent-Length: 100\r\n";

// A body that stops arriving ends its connection after a few seconds of silence, whichever way
// its route reads it: whole (the login, a JSON route) or piece by piece (the photo).
TEST_F(CorpsHostiles, UnCorpsQuiSArreteFermeSaConnexion) {
    struct Cas {
        const char* nom;
        std::string envoi;
    };
    const std::vector<Cas> cas = {
        {"connexion, 100 octets annoncés, 9 envoyés", tete("POST", "/auth/login", JSON_100, false) + "{\"token\":"},
        {"route JSON", tete("POST", "/api/cadrage-simulation", JSON_100) + "{\"a\": 1,"},
        {"photo déclarée", tete("POST", "/api/photo", "Content-Type: image/jpeg\r\nContent-Length: 1000\r\n") + "abc"},
        {"photo en morceaux",
         tete("POST", "/api/photo", "Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n") + "100\r\nabc"},
    };
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> connexions;
    for (const auto& c : cas) connexions.push_back(ouvrir_depuis(ioc, "127.0.0.1", s_->port, c.envoi));
    for (std::size_t i = 0; i < cas.size(); ++i) {
        EXPECT_TRUE(fermee_par_le_serveur(*connexions[i], 60.0)) << cas[i].nom;
    }
    EXPECT_EQ(echanger(s_->port, tete("GET", "/health", "")).status, 200);
}

std::size_t connexions_du_serveur(vistrel::server::WebServer& w) {
    std::promise<std::size_t> p;
    asio::post(*w.etat().loop.load(), [&] { p.set_value(w.etat().runner->connexions_ouvertes()); });
    return p.get_future().get();
}

// Stalled logins from one address, twice as many as it may hold, in a process with descriptors
// for little more than that: the server keeps at most its bound of them (each new one takes the
// place of the one that waited longest), so the page on 127.0.0.1 is still served.
TEST_F(CorpsHostiles, DesCorpsCalesDUneAdresseLaissentLaPageServie) {
    const std::size_t borne = vistrel::server::http::Bornes{}.par_adresse;
    const std::size_t n = 2 * borne;
    ASSERT_EQ(echanger(s_->port, tete("GET", "/health", "")).status, 200);
    // The test's own sockets, the server's bound and a margin: the server alone would take n more.
    LimiteDescripteurs limite(descripteurs_ouverts() + n + borne + 64);
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> cales;
    const std::string envoi = tete("POST", "/auth/login", JSON_100, false) + "{\"token\":";
    for (std::size_t i = 0; i < n; ++i) cales.push_back(ouvrir_depuis(ioc, "127.0.0.2", s_->port, envoi));
    const Echange sante = echanger(s_->port, tete("GET", "/health", ""));
    EXPECT_EQ(sante.status, 200) << sante.tete;
    EXPECT_TRUE(attendre_que([&] { return connexions_du_serveur(*s_->serveur) <= borne; }))
        << connexions_du_serveur(*s_->serveur);
    // The stalled ones still held are closed once their bodies have been silent long enough.
    EXPECT_TRUE(fermee_par_le_serveur(*cales.back(), 60.0));
}

}  // namespace
