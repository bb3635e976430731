#pragma once
// A small HTTP client for the cameras: one request per call, bounded in time, never through a
// proxy. Failures raise the engine's error kinds with the system's errno kept, so that callers
// can explain a refused local-network access.
#include <string>
#include <vector>

namespace vistrel::http {

struct Reponse {
    long statut = 0;
    std::string corps;
};

// POSTs `corps` to `url` with the given header lines ("Nom: valeur"). `delai_s` bounds the
// connection and the whole exchange. A status of 400 or more is a failure. Raises ErreurDelai
// (time-out), ErreurConnexion (refused, reset), ErreurOS (other network failures, with errno when
// the system gave one; an HTTP error status as "HTTP Error <code>").
Reponse poster(const std::string& url, const std::string& corps, const std::vector<std::string>& entetes,
               double delai_s);

// GET, same rules.
Reponse obtenir(const std::string& url, const std::vector<std::string>& entetes, double delai_s);

}  // namespace vistrel::http
