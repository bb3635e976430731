// The HTTP frame on a real socket of 127.0.0.1: the input's first byte says whether the client
// then closes its side (odd) or falls silent; the rest is what it sends. Whatever it sends, the
// server answers or closes the connection within a bound, whole bodies and bodies read piece by
// piece alike. Short delays bring the header, body and drain deadlines within reach.
#include <chrono>
#include <memory>
#include <string>

#include "exiger.hpp"
#include "vistrel/server/http/cadre.hpp"

using namespace vistrel::server::http;

namespace {

struct Banc {
    asio::io_context ioc{1};
    std::shared_ptr<Application> app = std::make_shared<Application>(64 * 1024);
    std::unique_ptr<Serveur> serveur;
    int port = 0;

    Banc() {
        app->delais = {0.05, 0.02, 0.05};
        app->route("GET", "/ok", [](Requete&) -> Tache<Reponse> { co_return Reponse::texte(200, "ok"); });
        app->route("POST", "/corps", [](Requete& r) -> Tache<Reponse> {
            std::string c = co_await r.corps();
            co_return Reponse::texte(200, std::to_string(c.size()));
        });
        app->route("POST", "/morceaux", [](Requete& r) -> Tache<Reponse> {
            std::size_t n = 0;
            for (;;) {
                std::string piece = co_await r.morceau(1000);
                if (piece.empty()) break;
                EXIGER(piece.size() <= 1000);
                n += piece.size();
            }
            EXIGER(n <= 64 * 1024);
            co_return Reponse::texte(200, std::to_string(n));
        });
        serveur = std::make_unique<Serveur>(ioc.get_executor(), app);
        port = serveur->port_du_site(serveur->ajouter_site("127.0.0.1", 0));
    }
};

Tache<> client(int port, std::string envoi, bool fermer, bool& fini) {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                             asio::redirect_error(asio::use_awaitable, ec));
    EXIGER(!ec);
    co_await asio::async_write(s, asio::buffer(envoi), asio::redirect_error(asio::use_awaitable, ec));
    if (fermer) s.shutdown(tcp::socket::shutdown_send, ec);
    char tampon[4096];
    for (ec = {}; !ec;) co_await s.async_read_some(asio::buffer(tampon), asio::redirect_error(asio::use_awaitable, ec));
    fini = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    // Kept for the process's life: its loop's pending work is never torn down under it.
    static Banc& banc = *new Banc;
    if (taille == 0) return 0;
    const bool fermer = (donnees[0] & 1) != 0;
    std::string envoi(fuzz::texte(donnees + 1, taille - 1));
    bool fini = false;
    asio::co_spawn(banc.ioc, client(banc.port, std::move(envoi), fermer, fini), asio::detached);
    // Each deadline is a few hundredths of a second: a connection still open after this long
    // is held by the client, which is the fault looked for.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fini && std::chrono::steady_clock::now() < limite) banc.ioc.run_one_for(std::chrono::milliseconds(50));
    EXIGER(fini);
    return 0;
}
