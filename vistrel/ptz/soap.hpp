#pragma once
// WS-Security authentication and the XML readers shared by the ONVIF services.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vistrel::ptz {

inline constexpr const char* NS_WSSE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* NS_WSU =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* TYPE_DIGEST =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr const char* ENCODAGE_BASE64 =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// The s:Header element of one request, with a fresh nonce and the current UTC time; the empty
// text when `username` is empty.
std::string ws_security_header(std::string_view username, std::string_view password);
// The same with a given nonce (raw bytes) and Created text, for fixed test vectors.
std::string ws_security_header(std::string_view username, std::string_view password, std::string_view nonce,
                               std::string_view created);
// Base64(SHA-1(nonce + created + password)).
std::string password_digest(std::string_view nonce, std::string_view created, std::string_view password);

// The text of the first leaf element named `tag` (any prefix, any case), unchanged.
std::optional<std::string> xml_first(std::string_view xml, std::string_view tag);
// (Min, Max) of the first block named `tag`; throws ErreurValeur when a bound is not a number.
std::pair<std::optional<double>, std::optional<double>> xml_range(std::string_view xml, std::string_view tag);

// &, <, > and quotes escaped, for any text placed inside an XML body.
std::string echapper_xml(std::string_view texte);

// One SOAP 1.2 request sent directly (no live backend to carry it): the envelope with the given
// namespace declarations and a fresh security header, one POST with the SOAP content type.
// Returns the reply decoded as UTF-8 (invalid bytes replaced); the HTTP client's errors pass on.
std::string envoyer_direct(const std::string& url, const std::string& body, std::string_view declarations,
                           std::string_view username, std::string_view password, double timeout);

// The token an ONVIF service found at its last connection, and whether its absence has been
// reported since the last success (an absence is told once per episode). Read and written whole.
class JetonService {
public:
    // Records what a connection found; true when it found a token. `nouvelle_absence` tells the
    // caller to report an absence it has not reported yet.
    bool retenir(const std::optional<std::string>& jeton, bool& nouvelle_absence);
    void indisponible();
    bool disponible() const;
    std::string jeton() const;

private:
    mutable std::mutex m_;
    std::string jeton_;
    bool disponible_ = false;
    bool absence_dite_ = false;
};

// Standard Base64 with padding.
std::string base64(std::string_view octets);
std::string base64_decoder(std::string_view texte);

}  // namespace vistrel::ptz
