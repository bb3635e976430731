#pragma once
// What the web server tests share: a server on a free port of 127.0.0.1 with a temporary
// interface folder, and small blocking Beast clients (HTTP, raw streams, WebSocket) whose reads
// give up after a few seconds instead of hanging a test.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pairs/borne.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/server/http/asio.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/web.hpp"

namespace essai_web {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The soft limit of open descriptors of this process for the guard's life.
class LimiteDescripteurs {
public:
    explicit LimiteDescripteurs(rlim_t souple) {
        ::getrlimit(RLIMIT_NOFILE, &avant_);
        rlimit r = avant_;
        r.rlim_cur = std::min(souple, avant_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    ~LimiteDescripteurs() { ::setrlimit(RLIMIT_NOFILE, &avant_); }
    LimiteDescripteurs(const LimiteDescripteurs&) = delete;
    LimiteDescripteurs& operator=(const LimiteDescripteurs&) = delete;

private:
    rlimit avant_{};
};

inline std::size_t descripteurs_ouverts() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

inline void ecrire(const fs::path& p, const std::string& contenu) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << contenu;
}

// Reads on this socket fail after `s` seconds without data.
inline void borner_lectures(tcp::socket& s, double secondes_) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(secondes_);
    tv.tv_usec = static_cast<long>((secondes_ - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// SIGCHLD held off the calling thread while it lives.
class SansSigchld {
public:
    SansSigchld() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &s, &avant_);
    }
    ~SansSigchld() { ::pthread_sigmask(SIG_SETMASK, &avant_, nullptr); }
    SansSigchld(const SansSigchld&) = delete;
    SansSigchld& operator=(const SansSigchld&) = delete;

private:
    sigset_t avant_;
};

struct ReponseClient {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> entetes;
    std::string corps;

    std::optional<std::string> entete(const std::string& nom) const {
        for (auto& [n, v] : entetes) {
            if (beast::iequals(n, nom)) return v;
        }
        return std::nullopt;
    }
};

inline ReponseClient requete(int port, const std::string& methode, const std::string& cible,
                             const std::string& corps = {},
                             const std::vector<std::pair<std::string, std::string>>& entetes = {}) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    borner_lectures(s, 10.0);
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(methode), cible, 11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [n, v] : entetes) req.set(n, v);
    req.body() = corps;
    if (!corps.empty() || methode == "POST") req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer tampon;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64u << 20);
    if (methode == "HEAD") p.skip(true);
    // A read bounded by SO_RCVTIMEO is not restarted after a signal handler ran (a library's
    // SIGCHLD handler when a child process ends): the parser keeps its place, read on.
    boost::system::error_code ec_lu;
    do {
        bhttp::read(s, tampon, p, ec_lu);
    } while (ec_lu == asio::error::interrupted);
    if (ec_lu) throw boost::system::system_error(ec_lu);
    ReponseClient r;
    r.status = static_cast<int>(p.get().result_int());
    for (auto& champ : p.get()) r.entetes.emplace_back(std::string(champ.name_string()), std::string(champ.value()));
    r.corps = p.get().body();
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    return r;
}

// A raw connection that sends one request and reads the answer as bytes.
class Brut {
public:
    Brut(int port, const std::string& requete_texte) : s_(ioc_) {
        s_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        borner_lectures(s_, 10.0);
        asio::write(s_, asio::buffer(requete_texte));
    }
    // Reads until `n` bytes are held (or the connection ends or a read times out).
    const std::string& lire_jusqu_a(std::size_t n) {
        char b[65536];
        while (recu_.size() < n) {
            boost::system::error_code ec;
            auto k = s_.read_some(asio::buffer(b), ec);
            if (ec == asio::error::interrupted) continue;
            if (ec || k == 0) break;
            recu_.append(b, k);
        }
        return recu_;
    }
    // Reads until `motif` appears after `depuis`.
    std::size_t lire_jusqu_au_motif(const std::string& motif, std::size_t depuis = 0) {
        char b[65536];
        for (;;) {
            auto pos = recu_.find(motif, depuis);
            if (pos != std::string::npos) return pos;
            boost::system::error_code ec;
            auto k = s_.read_some(asio::buffer(b), ec);
            if (ec == asio::error::interrupted) continue;
            if (ec || k == 0) return std::string::npos;
            recu_.append(b, k);
        }
    }
    const std::string& recu() const { return recu_; }
    tcp::socket& socket() { return s_; }

private:
    asio::io_context ioc_;
    tcp::socket s_;
    std::string recu_;
};

inline std::string get_brut(int port, const std::string& cible) {
    return "GET " + cible + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// One MJPEG part read from a stream: its headers and its JPEG.
struct Partie {
    std::string entetes;
    std::string jpeg;
};

// Reads the stream's next part after `pos` (moves `pos` past it).
inline std::optional<Partie> lire_partie(Brut& b, std::size_t& pos) {
    auto debut = b.lire_jusqu_au_motif("--vistrelframe\r\n", pos);
    if (debut == std::string::npos) return std::nullopt;
    auto fin_entetes = b.lire_jusqu_au_motif("\r\n\r\n", debut);
    if (fin_entetes == std::string::npos) return std::nullopt;
    Partie p;
    p.entetes = b.recu().substr(debut, fin_entetes - debut);
    auto cl = p.entetes.find("Content-Length: ");
    if (cl == std::string::npos) return std::nullopt;
    std::size_t n = std::stoul(p.entetes.substr(cl + 16));
    std::size_t corps = fin_entetes + 4;
    b.lire_jusqu_a(corps + n + 2);
    if (b.recu().size() < corps + n + 2) return std::nullopt;
    p.jpeg = b.recu().substr(corps, n);
    if (b.recu().substr(corps + n, 2) != "\r\n") return std::nullopt;
    pos = corps + n + 2;
    return p;
}

// A blocking WebSocket client.
class ClientWs {
public:
    ClientWs(int port, const std::string& cible, const std::vector<std::pair<std::string, std::string>>& entetes = {})
        : ws_(ioc_) {
        auto& s = ws_.next_layer();
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        borner_lectures(s, 10.0);
        ws_.set_option(websocket::stream_base::decorator([entetes](websocket::request_type& r) {
            for (auto& [n, v] : entetes) r.set(n, v);
        }));
        ws_.read_message_max(64u << 20);
        ws_.handshake("127.0.0.1:" + std::to_string(port), cible);
    }
    // The next message (text or binary) or none when the connection ended (code in fermeture()).
    std::optional<std::pair<bool, std::string>> lire() {
        beast::flat_buffer b;
        boost::system::error_code ec;
        {
            // As for requete(), a signal handler would cut the read short; a WebSocket stream
            // does not survive a failed read, so the signal waits for another thread instead.
            const SansSigchld sans;
            ws_.read(b, ec);
        }
        if (ec) {
            erreur_ = ec;
            return std::nullopt;
        }
        return std::make_pair(ws_.got_text(), beast::buffers_to_string(b.data()));
    }
    // The next text message read as JSON, skipping messages that `garder` refuses.
    template <typename F>
    std::optional<vistrel::Json> lire_json_si(F garder, int essais = 400) {
        for (int i = 0; i < essais; ++i) {
            auto m = lire();
            if (!m) return std::nullopt;
            if (!m->first) continue;
            auto v = vistrel::lire_json(m->second);
            if (garder(v)) return v;
        }
        return std::nullopt;
    }
    void envoyer_texte(const std::string& t) {
        ws_.text(true);
        ws_.write(asio::buffer(t));
    }
    void envoyer_binaire(const std::string& t) {
        ws_.binary(true);
        ws_.write(asio::buffer(t));
    }
    void fermer() {
        boost::system::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    int code_fermeture() const { return static_cast<int>(ws_.reason().code); }
    std::string raison_fermeture() const { return std::string(ws_.reason().reason.c_str()); }
    boost::system::error_code erreur() const { return erreur_; }
    websocket::stream<tcp::socket>& flux() { return ws_; }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    boost::system::error_code erreur_;
};

// Waits (a readiness poll, not a timing check) until `f` holds or the bound passes.
template <typename F>
bool attendre_que(F f, double secondes_ = essai::BORNE_S) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondes_);
    while (std::chrono::steady_clock::now() < fin) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// A server on a free port with its own temporary interface folder and hub.
class ServeurEssai {
public:
    // `hub_donne`: a hub of the test's own (on a test clock, say); a new one when none.
    explicit ServeurEssai(vistrel::server::FournisseursWeb f = {}, bool avec_ui = true,
                          std::function<void(vistrel::server::WebServer&)> avant = {},
                          std::shared_ptr<vistrel::server::Hub> hub_donne = nullptr) {
        char modele[] = "/tmp/vistrel-web-XXXXXX";
        dossier_ = fs::path(mkdtemp(modele));
        ui_ = dossier_ / "ui";
        if (avec_ui) {
            ecrire(ui_ / "index.html", "<!doctype html><html><head><title>Régie</title></head><body>x</body></html>");
            ecrire(ui_ / "login.html", "<!doctype html><html><head></head><body>login</body></html>");
            ecrire(ui_ / "login.js", "console.log('login');");
        }
        hub = hub_donne ? std::move(hub_donne) : std::make_shared<vistrel::server::Hub>();
        serveur = std::make_unique<vistrel::server::WebServer>(hub, "127.0.0.1", 0, std::move(f), ui_);
        if (avant) avant(*serveur);
        serveur->start();
        if (!attendre_que([&] { return serveur->port_ecoute() > 0; })) throw std::runtime_error("le serveur n'écoute pas");
        port = serveur->port_ecoute();
    }
    ~ServeurEssai() {
        hub->running.store(false);
        serveur->stop();
        serveur->joindre();
        serveur.reset();
        std::error_code ec;
        fs::remove_all(dossier_, ec);
    }
    const fs::path& dossier() const { return dossier_; }
    const fs::path& ui() const { return ui_; }

    std::shared_ptr<vistrel::server::Hub> hub;
    std::unique_ptr<vistrel::server::WebServer> serveur;
    int port = 0;

private:
    fs::path dossier_;
    fs::path ui_;
};

}  // namespace essai_web
