#pragma once
// A small HTTP client for the cameras: one request per call, bounded in time, never through a
// proxy. Failures raise the engine's error kinds with the system's errno kept, so that callers
// can explain a refused local-network access.
#include <cstddef>
#include <string>
#include <vector>

namespace vistrel::http {

// The largest reply body taken from a peer: past it the exchange fails, whatever the peer
// still sends (an endless answer must not grow the engine until the time-out).
inline constexpr std::size_t CORPS_MAX = 4u * 1024u * 1024u;

struct Reponse {
    long statut = 0;
    std::string corps;
};

// POSTs `corps` to `url` with the given header lines ("Nom: valeur"). `delai_s` bounds the
// connection and the whole exchange. Only a 2xx status is a reply: redirects are not followed and,
// like 4xx and 5xx, fail. A body longer than CORPS_MAX fails. Raises ErreurDelai (time-out),
// ErreurConnexion (refused, reset), ErreurOS (other network failures, with errno when the system
// gave one; a status other than 2xx as "HTTP Error <code>"; a body past the bound).
Reponse poster(const std::string& url, const std::string& corps, const std::vector<std::string>& entetes,
               double delai_s);

// GET, same rules.
Reponse obtenir(const std::string& url, const std::vector<std::string>& entetes, double delai_s);

}  // namespace vistrel::http
