// Clients that ask and never read what they are sent, and the machine's own page beside them:
// an answer nobody takes ends its connection, holds no more than its share of the system's
// memory, and the page on 127.0.0.1 keeps its room whatever the other addresses and its own
// WebSockets hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client_web.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/server/web_etat.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
namespace http = vistrel::server::http;

const std::string CLE = std::string(40, 'k');
const std::vector<std::pair<std::string, std::string>> AVEC_CLE = {{"Authorization", "Bearer " + CLE}};

// Sends `demande` on a new connection to 127.0.0.1:`port` and reads until `attendu` has come
// (after `entete` when given: the answer's first line), within `secondes` in all, connection
// included. The test's other clients wait without end on a server that accepts and never answers.
bool echange_borne(int port, const std::string& demande, const std::string& attendu, double secondes,
                   const std::string& entete = {}) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondes);
    const auto reste_ms = [&] {
        const auto r = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, r.count()));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct Fermer {
        int fd;
        ~Fermer() { ::close(fd); }
    } fermer{fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto attendre = [&](short quoi) {
        pollfd p{fd, quoi, 0};
        for (;;) {
            const int r = ::poll(&p, 1, reste_ms());
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS || !attendre(POLLOUT)) return false;
        int err = 0;
        socklen_t n = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) return false;
    }
    for (std::size_t envoye = 0; envoye < demande.size();) {
        const ssize_t k = ::send(fd, demande.data() + envoye, demande.size() - envoye, MSG_NOSIGNAL);
        if (k > 0) {
            envoye += static_cast<std::size_t>(k);
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!attendre(POLLOUT)) return false;
        } else {
            return false;
        }
    }
    std::string recu;
    char b[4096];
    for (;;) {
        if (recu.rfind(entete, 0) == 0 && recu.find(attendu, entete.size()) != std::string::npos) return true;
        if (!attendre(POLLIN)) return false;
        const ssize_t k = ::recv(fd, b, sizeof b, 0);
        if (k == 0) return false;
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        recu.append(b, static_cast<std::size_t>(k));
    }
}

class LecteursAbsents : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = std::make_unique<ServeurEssai>(vistrel::server::FournisseursWeb{}, true, [](vistrel::server::WebServer& w) {
            vistrel::server::access::installer_acces(w, CLE);
        });
    }

    // /health from 127.0.0.1 on a new connection: 200 when it was answered so within 10 s.
    int sante() const {
        return echange_borne(s_->port, get_brut(s_->port, "/health"), "HTTP/1.1 200", 10.0) ? 200 : 0;
    }

    // The page's /ws with the key: true once its first message came, within 10 s.
    bool page_connectee() const {
        const std::string demande = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s_->port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Authorization: Bearer " + CLE + "\r\n\r\n";
        return echange_borne(s_->port, demande, "\"log\"", 10.0, "HTTP/1.1 101");
    }

    std::size_t connexions() const {
        std::promise<std::size_t> p;
        asio::post(*s_->serveur->etat().loop.load(), [&] { p.set_value(s_->serveur->etat().runner->connexions_ouvertes()); });
        return p.get_future().get();
    }

    std::unique_ptr<ServeurEssai> s_;
};

// The bytes the system holds, not yet taken by their clients, in the server's sockets on
// 127.0.0.1:`port`, by client address (the send queues of /proc/net/tcp). The kernel writes that
// list in pieces while connections come and go, so one socket may be listed twice: each counts
// once, by its client's address and port.
std::map<std::string, std::size_t> files_par_adresse(int port) {
    std::map<std::string, std::size_t> par_client;
    std::ifstream f("/proc/net/tcp");
    std::string ligne;
    std::getline(f, ligne);
    char locale[16];
    std::snprintf(locale, sizeof locale, "0100007F:%04X", port);
    while (std::getline(f, ligne)) {
        std::istringstream l(ligne);
        std::string rang, loc, dist, etat, files;
        l >> rang >> loc >> dist >> etat >> files;
        if (loc != locale || dist.size() < 8) continue;
        par_client[dist] = std::stoul(files.substr(0, files.find(':')), nullptr, 16);
    }
    std::map<std::string, std::size_t> r;
    for (const auto& [dist, octets] : par_client) {
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(std::stoul(dist.substr(0, 8), nullptr, 16));
        r[inet_ntoa(a)] += octets;
    }
    return r;
}

// A child process that opens `n` connections from 127.0.0.2 to 127.0.0.9 in turn, each with a
// small receive buffer and asking for `envoi`, then never reads; `ouvertes()` once all are
// open; `servies()` counts those the server has sent something; they are held until the
// guard's end. Everything the child needs is built before the
// fork: it makes system calls only.
class Attaque {
public:
    Attaque(int port, int n, const std::string& envoi) {
        if (::pipe2(fin_, O_CLOEXEC) != 0 || ::pipe2(tenir_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = lancer(port, n, envoi);
        ::close(fin_[1]);
        ::close(tenir_[0]);
    }
    ~Attaque() {
        ::close(tenir_[1]);
        ::close(fin_[0]);
        if (pid_ > 0) ::waitpid(pid_, &statut_, 0);
    }
    Attaque(const Attaque&) = delete;
    Attaque& operator=(const Attaque&) = delete;

    // True once the child has opened them all; waits at most `ms`.
    bool ouvertes(int ms) {
        if (ouvertes_) return true;
        pollfd p{fin_[0], POLLIN, 0};
        char c;
        ouvertes_ = ::poll(&p, 1, ms) > 0 && ::read(fin_[0], &c, 1) == 1;
        return ouvertes_;
    }
    pid_t pid() const { return pid_; }
    // How many of them have received bytes of an answer, cut since or not; -1 on failure.
    int servies() {
        if (!ouvertes(0)) return -1;
        char c = 1;
        int n = -1;
        if (::write(tenir_[1], &c, 1) != 1) return -1;
        pollfd p{fin_[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(fin_[0], &n, sizeof n) != sizeof n) return -1;
        return n;
    }

private:
    pid_t lancer(int port, int n, const std::string& envoi);
    int fin_[2]{-1, -1}, tenir_[2]{-1, -1};
    pid_t pid_ = -1;
    int statut_ = 0;
    bool ouvertes_ = false;
};

pid_t Attaque::lancer(int port, int n, const std::string& envoi) {
    std::vector<sockaddr_in> sources(8);
    for (int i = 0; i < 8; ++i) {
        sources[i].sin_family = AF_INET;
        sources[i].sin_addr.s_addr = htonl(0x7F000002u + static_cast<unsigned>(i));
    }
    sockaddr_in serveur{};
    serveur.sin_family = AF_INET;
    serveur.sin_port = htons(static_cast<std::uint16_t>(port));
    serveur.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> ouvertes(static_cast<std::size_t>(n), -1);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(fin_[0]);
    ::close(tenir_[1]);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (int i = 0; i < n; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) ::_exit(2);
        const int petit = 4096;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&sources[static_cast<std::size_t>(i % 8)]), sizeof(sockaddr_in)) != 0 ||
            ::connect(s, reinterpret_cast<const sockaddr*>(&serveur), sizeof serveur) != 0) {
            ::close(s);
            continue;  // refused or reset while queued: the server may turn any of them away
        }
        const int non_bloquant = ::fcntl(s, F_GETFL) | O_NONBLOCK;
        ::fcntl(s, F_SETFL, non_bloquant);
        [[maybe_unused]] auto e = ::send(s, envoi.data(), envoi.size(), MSG_NOSIGNAL);
        ouvertes[static_cast<std::size_t>(i)] = s;
    }
    char c = 1;
    [[maybe_unused]] auto w = ::write(fin_[1], &c, 1);
    while (::read(tenir_[0], &c, 1) == 1) {
        // What was received before a reset is still read.
        int servies = 0;
        for (const int s : ouvertes) {
            char b;
            if (s >= 0 && ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++servies;
        }
        [[maybe_unused]] auto r = ::write(fin_[1], &servies, sizeof servies);
    }
    ::_exit(0);
}

// Never-reading clients from eight addresses, more of them than the server may hold, each
// pipelining requests for a file larger than their buffers, in a process whose descriptors are
// few: every request of the page from 127.0.0.1 is answered while they hold on, the bytes
// queued for one address stay within their bound, and the stalled answers end their
// connections.
TEST_F(LecteursAbsents, LesClientsQuiNeLisentPasLaissentLaPageServie) {
    ecrire(s_->ui() / "login.js", std::string(256 * 1024, 'j'));
    ASSERT_EQ(sante(), 200);
    const http::Bornes bornes;
    const int n = 600;
    std::string envoi;
    // More than the system would hold for one connection: a server that answered them all
    // ahead would wait on its writes with the file open.
    for (int i = 0; i < 24; ++i) envoi += get_brut(s_->port, "/static/login.js");
    // Room for the test's own sockets and little more: far fewer than the attackers' connections.
    LimiteDescripteurs limite(descripteurs_ouverts() + 300);
    Attaque attaque(s_->port, n, envoi);
    ASSERT_GT(attaque.pid(), 0);

    std::size_t plus_grande_file = 0;
    auto verifier = [&](const char* quand) {
        EXPECT_EQ(sante(), 200) << quand;
        for (const auto& [adresse, octets] : files_par_adresse(s_->port)) {
            if (adresse == "127.0.0.1") continue;
            plus_grande_file = std::max(plus_grande_file, octets);
            EXPECT_LE(octets, bornes.octets_par_adresse) << adresse << ", " << quand;
        }
    };
    for (int tour = 0; !attaque.ouvertes(100) && !HasFailure(); ++tour) {
        verifier("pendant l'ouverture");
        if (tour % 10 == 0) {
            EXPECT_TRUE(page_connectee()) << "pendant l'ouverture";
        }
    }
    EXPECT_TRUE(page_connectee()) << "toutes ouvertes";
    // Past the time a write may wait for its client, the stalled answers have ended their
    // connections: the server holds little more than the page's.
    const auto apres =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(http::Delais{}.ecriture_s + 2.0);
    while (std::chrono::steady_clock::now() < apres && !HasFailure()) {
        verifier("connexions tenues");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(attendre_que([&] { return connexions() <= 8; })) << connexions();
    EXPECT_TRUE(page_connectee()) << "après";
    EXPECT_GT(plus_grande_file, 0u);
}

// A burst queued while the server was busy, the page's request behind it: the queue is taken
// whole and cut to the bounds before any of it is served, so the page does not wait for the
// server to answer each of the connections cut after, and those cut got nothing.
TEST_F(LecteursAbsents, UneRafaleEnFileEstTenueASesBornesAvantDEtreServie) {
    ecrire(s_->ui() / "login.js", std::string(256 * 1024, 'j'));
    ASSERT_EQ(sante(), 200);
    std::string envoi;
    for (int i = 0; i < 24; ++i) envoi += get_brut(s_->port, "/static/login.js");
    LimiteDescripteurs limite(descripteurs_ouverts() + 300);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    const int permis = static_cast<int>(std::min<rlim_t>(http::Bornes{}.total, r.rlim_cur / 4));
    // Well above what the server may keep, and all of it queued when the loop goes on.
    const int n = 200;

    // The server's loop held while the connections queue up.
    std::promise<void> relacher;
    std::promise<void> tenue;
    asio::post(*s_->serveur->etat().loop.load(), [&, liberee = relacher.get_future().share()] {
        tenue.set_value();
        liberee.wait();
    });
    tenue.get_future().wait();
    Attaque attaque(s_->port, n, envoi);
    ASSERT_GT(attaque.pid(), 0);
    const bool ouvertes = attaque.ouvertes(30000);
    auto page = std::async(std::launch::async, [&] { return sante(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the page's request queued last
    relacher.set_value();
    ASSERT_TRUE(ouvertes);
    EXPECT_EQ(page.get(), 200);
    EXPECT_TRUE(page_connectee());
    const int servies = attaque.servies();
    EXPECT_GE(servies, 0);
    EXPECT_LE(servies, permis);
}

// The operator's own machine holds as many WebSockets as the bound of one address, with the
// key: a new page from 127.0.0.1 still connects, to /ws and to a plain request.
TEST_F(LecteursAbsents, LesWebSocketsDeLaMachineNeLuiFermentPasSaPage) {
    const std::size_t borne = http::Bornes{}.par_adresse;
    std::vector<std::unique_ptr<ClientWs>> tenues;
    for (std::size_t i = 0; i < borne; ++i) tenues.push_back(std::make_unique<ClientWs>(s_->port, "/ws", AVEC_CLE));
    EXPECT_EQ(sante(), 200);
    EXPECT_TRUE(page_connectee());
    EXPECT_EQ(requete(s_->port, "GET", "/", {}, AVEC_CLE).status, 200);
    // The ones held are still served.
    auto m = tenues.front()->lire_json_si([](const Json& v) { return v.is_object() && v.contains("log"); });
    EXPECT_TRUE(m);
}

}  // namespace
