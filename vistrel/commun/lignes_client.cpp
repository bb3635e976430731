/*
 * Keeps two values per thread: the innermost client-line scope and the current client number. Each
 * constructor saves the previous value and its destructor puts it back, so scopes must end in
 * reverse order, on the thread that opened them.
 */
#include "vistrel/commun/lignes_client.hpp"

#include <utility>

#include "vistrel/commun/regroupement.hpp"

namespace vistrel::journal {

namespace {
thread_local LignesDeClient* portee_client = nullptr;
thread_local std::int64_t client_courant = 0;
}  // namespace

LignesDeClient::LignesDeClient(Passage passer) : passer_(std::move(passer)), englobante_(portee_client) {
    portee_client = this;
}
LignesDeClient::~LignesDeClient() { portee_client = englobante_; }

bool LignesDeClient::passer(std::string& texte) {
    LignesDeClient* p = portee_client;
    if (!p || !p->passer_) return true;
    // What the count runs may log is no client's line.
    Exemptes hors;
    // The scope is cleared at this point, so a line logged from inside passer_ returns early above
    // instead of recursing.
    const std::optional<std::uint64_t> omises = p->passer_();
    if (!omises) return false;
    texte = avec_omises(texte, *omises);
    return true;
}

LignesDeClient::Exemptes::Exemptes() : portee_(portee_client) { portee_client = nullptr; }
LignesDeClient::Exemptes::~Exemptes() { portee_client = portee_; }

ClientDesCommandes::ClientDesCommandes(std::int64_t client) : englobant_(client_courant) { client_courant = client; }
ClientDesCommandes::~ClientDesCommandes() { client_courant = englobant_; }
std::int64_t ClientDesCommandes::courant() { return client_courant; }

}  // namespace vistrel::journal
