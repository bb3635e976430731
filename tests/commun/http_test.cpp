/*
 * Checks how failed HTTP exchanges are turned into errors an operator can read. One test provokes
 * failures through real loopback sockets with http::poster, and also looks at the debug line left
 * in the log. The other hands codes straight to http::erreur_transport. Both compare the exact
 * sentence, the kind and the errno, then search the sentence for leftover library words.
 */
#include "vistrel/commun/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "pairs/capture_journal.hpp"
#include "pairs/ports.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using essai::RepondeurTcp;

namespace {

// No word of the library nor the system's number in what the operator reads.
void sans_mots_de_bibliotheque(const std::string& m) {
    // The search is case-sensitive and by fragment, so "Connection" does not clash with the French
    // "connexion".
    for (const char* mot : {"[Errno", "Timeout", "timed out", "Connection", "Failed", "curl", "Recv", "Send", "reached"})
        EXPECT_EQ(m.find(mot), std::string::npos) << m;
}

}  // namespace

// Each failure of the transport, met on real sockets of 127.0.0.1, says what happened in the
// operator's words and keeps its kind and errno; the library's own text goes to the debug log.
TEST(ClientHttp, EchecsDuTransportEnFrancaisSansLesMotsDeLaBibliotheque) {
    struct Cas {
        const char* nom;
        std::function<std::unique_ptr<RepondeurTcp>()> pair;  // none: a port nobody listens on
        double delai_s;
        const char* message;
        const char* genre;
        int code_errno;
    } cas[] = {
        {"un pair qui ne répond jamais (moteurs arrêtés)",
         [] { return std::make_unique<RepondeurTcp>("127.0.0.1", 0, RepondeurTcp::Mode::SILENCE); }, 0.5,
         "la caméra ne répond pas dans le délai (0,5 s)", "TimeoutError", ETIMEDOUT},
        {"un port fermé", nullptr, 2.0, "connexion refusée", "ConnectionError", ECONNREFUSED},
        {"une réponse coupée en route",
         [] {
             // The header announces 1000 bytes but only the 12 of "<s:Envelope>" follow before the
             // peer hangs up, so a good status line must not make the exchange a success.
             return std::make_unique<RepondeurTcp>("127.0.0.1", 0, RepondeurTcp::Mode::REPONDRE_PUIS_RACCROCHER,
                                                   "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<s:Envelope>");
         },
         2.0, "connexion interrompue", "ConnectionError", ECONNRESET},
        {"un pair qui raccroche sans répondre",
         [] { return std::make_unique<RepondeurTcp>("127.0.0.1", 0, RepondeurTcp::Mode::RACCROCHER_APRES_LECTURE); },
         2.0, "connexion interrompue", "ConnectionError", ECONNRESET},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Set up before the exchange and with debug enabled, since the single line expected below
        // is a debug one.
        essai::CaptureJournal capture({.noms = {"vistrel.http"}, .racine_debug = true});
        // The pointer keeps the peer alive until the end of the round; dropped earlier, it could
        // turn a silent peer into a closed port.
        auto pair = c.pair ? c.pair() : nullptr;
        const int port = pair ? pair->port() : essai::port_libre();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/onvif/ptz_service";
        try {
            http::poster(url, "<s:Envelope/>", {"Content-Type: application/soap+xml; charset=utf-8"}, c.delai_s);
            // Not fatal, so the log is still checked and the remaining cases still run.
            ADD_FAILURE() << "the exchange succeeded";
        } catch (const ErreurOS& e) {
            // The delay is written with a decimal comma: 0.5 gives "0,5 s".
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(nom_type(e), c.genre);
            EXPECT_EQ(e.code_errno(), c.code_errno);
            sans_mots_de_bibliotheque(e.what());
        }
        // The library's account stays in the engine's log, at debug level only.
        const auto lignes = capture.lignes();
        ASSERT_EQ(lignes.size(), 1u);
        EXPECT_EQ(lignes[0].niveau, journal::Niveau::DEBUG);
        // The host is followed directly by " : ", so neither the port nor the path of the address
        // appears there.
        EXPECT_EQ(lignes[0].message.rfind("Échange HTTP avec 127.0.0.1 : ", 0), 0u) << lignes[0].message;
        EXPECT_NE(lignes[0].message.find("(code "), std::string::npos) << lignes[0].message;
    }
}

// The failures a test cannot make on the loopback, from libcurl's code and the system's number.
TEST(ClientHttp, CorrespondanceDesCodesDeLaBibliotheque) {
    // `code_errno` is what goes in and `errno_garde` what the error must carry. They differ when
    // the system gave no number: a timeout with 0 comes out as ETIMEDOUT, a failed connection with
    // 0 as ECONNREFUSED. A number that was given is kept, as EPIPE is.
    struct Cas {
        int code_curl;
        int code_errno;
        double delai_s;
        const char* message;
        const char* genre;
        int errno_garde;
    } cas[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, 8.0, "la caméra ne répond pas dans le délai (8 s)", "TimeoutError", ETIMEDOUT},
        {CURLE_OPERATION_TIMEDOUT, 0, 1.25, "la caméra ne répond pas dans le délai (1,25 s)", "TimeoutError", ETIMEDOUT},
        {CURLE_COULDNT_CONNECT, 0, 2.0, "connexion refusée", "ConnectionError", ECONNREFUSED},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 2.0, "caméra injoignable sur le réseau", "OSError", EHOSTUNREACH},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, 2.0, "caméra injoignable sur le réseau", "OSError", ENETUNREACH},
        {CURLE_COULDNT_CONNECT, EADDRNOTAVAIL, 2.0, "adresse de la caméra inutilisable sur ce poste", "OSError", EADDRNOTAVAIL},
        {CURLE_COULDNT_RESOLVE_HOST, 0, 2.0, "adresse de la caméra introuvable : nom inconnu du réseau", "OSError", 0},
        {CURLE_RECV_ERROR, ECONNRESET, 2.0, "connexion interrompue", "ConnectionError", ECONNRESET},
        {CURLE_SEND_ERROR, EPIPE, 2.0, "connexion interrompue", "ConnectionError", EPIPE},
        {CURLE_WEIRD_SERVER_REPLY, 0, 2.0, "réponse illisible de la caméra", "OSError", 0},
        {CURLE_SSL_CONNECT_ERROR, 0, 2.0, "liaison chiffrée refusée (certificat ou chiffrement)", "OSError", 0},
        {CURLE_BAD_FUNCTION_ARGUMENT, 0, 2.0, "échange avec la caméra impossible", "OSError", 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.message);
        try {
            // erreur_transport returns the error without throwing it, and rethrowing always leaves
            // by an exception, so no success branch is needed. An error that is not an ErreurOS
            // would escape the catch and fail the test.
            std::rethrow_exception(http::erreur_transport(c.code_curl, c.code_errno, c.delai_s));
        } catch (const ErreurOS& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // CURLE_COULDNT_CONNECT alone does not settle the kind: with ECONNREFUSED assumed it
            // is a ConnectionError, with EHOSTUNREACH, ENETUNREACH or EADDRNOTAVAIL an OSError.
            EXPECT_EQ(nom_type(e), c.genre);
            EXPECT_EQ(e.code_errno(), c.errno_garde);
            sans_mots_de_bibliotheque(e.what());
        }
    }
}
