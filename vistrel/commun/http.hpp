#pragma once
// A small HTTP client for the cameras: one request per call, bounded in time, never through a
// proxy. Failures raise the engine's error kinds with the system's errno kept, so that callers
// can explain a refused local-network access.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::http {

// A reply whose status is not 2xx: "HTTP Error <code>", the code kept for callers that tell
// a refused login from a broken camera.
class ErreurHttp : public ErreurOS {
public:
    explicit ErreurHttp(long statut) : ErreurOS("HTTP Error " + std::to_string(statut)), statut_(statut) {}
    const char* nom_type() const noexcept override { return "HTTPError"; }
    long statut() const noexcept { return statut_; }

private:
    long statut_;
};

// The largest reply body taken from a peer: past it the exchange fails, whatever the peer
// still sends (an endless answer must not grow the engine until the time-out).
inline constexpr std::size_t CORPS_MAX = 4u * 1024u * 1024u;

struct Reponse {
    long statut = 0;
    std::string corps;
};

// Whether `url` is an http:// or https:// address (scheme in any case).
bool adresse_http(std::string_view url);
// The host of an address, lower-cased, without user, port or IPv6 brackets: "" when it has none.
std::string hote(std::string_view url);

// POSTs `corps` to `url` with the given header lines ("Nom: valeur"). `delai_s` bounds the
// connection and the whole exchange. Only http:// and https:// addresses are sent (an address
// learned from the network could name a file or another protocol): any other fails as a refused
// connection, before anything is opened. Only a 2xx status is a reply: redirects are not followed
// and, like 4xx and 5xx, fail. A body longer than CORPS_MAX fails. Raises ErreurDelai (time-out),
// ErreurConnexion (refused, reset, another protocol), ErreurHttp (a status other than 2xx),
// ErreurOS (other network failures, with errno when the system gave one; a body past the bound).
Reponse poster(const std::string& url, const std::string& corps, const std::vector<std::string>& entetes,
               double delai_s);

// GET, same rules.
Reponse obtenir(const std::string& url, const std::vector<std::string>& entetes, double delai_s);

// The failure of an exchange that libcurl ended with `code_curl`, the system's `code_errno` (0:
// none) and a time-out of `delai_s`: its kind, the errno kept, and the operator's sentence, never
// the library's words.
std::exception_ptr erreur_transport(int code_curl, int code_errno, double delai_s);

}  // namespace vistrel::http
