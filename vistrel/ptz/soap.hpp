#pragma once
// WS-Security authentication and the XML readers shared by the ONVIF services.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Readers of reply texts. Each reads in one pass, whatever the text holds: a camera's reply of
// unclosed tags costs no more than a well-formed one. A tag runs from a '<' to the next '>' (a
// '<' met on the way is part of it); an empty name is in no tag.

// Where a match was found: the content [debut, fin), and the place a following search goes on.
struct TrouveXml {
    std::size_t debut = 0, fin = 0, suite = 0;
};
// The first element from `depart` whose opening tag holds `nom` (`mot`: as a whole word), up to
// the first later closing tag that holds it (`fermeture_exacte`: whose name ends with it; else
// holding it, as a whole word too with `mot`).
std::optional<TrouveXml> bloc_xml(std::string_view xml, std::string_view nom, bool sans_casse, bool mot,
                                  bool fermeture_exacte, std::size_t depart = 0);
// The first leaf from `depart`: an opening tag holding `nom`, text without '<', then a closing
// tag whose name ends with `nom`.
std::optional<TrouveXml> feuille_xml(std::string_view xml, std::string_view nom, bool sans_casse, bool mot,
                                     std::size_t depart = 0);
// The text of every leaf, left to right and not overlapping, whose opening tag holds `nom` (any
// case) beginning a word, and whose closing tag's name ends with `nom`; each unchanged.
std::vector<std::string> feuilles_xml(std::string_view xml, std::string_view nom);
// The next tag from `depart` that holds `nom` (case counts): the part of it after `nom`.
std::optional<TrouveXml> balise_xml(std::string_view xml, std::string_view nom, std::size_t depart = 0);
// The value of the first `nom="…"` (a whole word, a value not empty and, when given, accepted by
// `valide`) in [debut, fin). The value ends at the next double quote.
std::optional<std::string> attribut_xml(std::string_view xml, std::size_t debut, std::size_t fin, std::string_view nom,
                                        bool (*valide)(std::string_view) = nullptr);
// The first tag holding `element` that carries the attribute `nom` after it: that attribute's value.
std::optional<std::string> attribut_element(std::string_view xml, std::string_view element, std::string_view nom,
                                            bool (*valide)(std::string_view) = nullptr);

// The text of the first leaf element named `tag` (any prefix, any case), unchanged.
std::optional<std::string> xml_first(std::string_view xml, std::string_view tag);
// (Min, Max) of the first block named `tag`; throws ErreurValeur when a bound is not a number.
std::pair<std::optional<double>, std::optional<double>> xml_range(std::string_view xml, std::string_view tag);

// A camera's fault text, as it came: the characters after the first tag that holds "Text", up to
// the next '<'; nothing when there are none.
std::optional<std::string> texte_faute(std::string_view reponse);
// The exchange-log verdict of a reply: "OK", or "⚠ " and its fault text (control characters
// removed, trimmed, at most 80 characters) when the reply holds "Fault" and a fault text.
std::string verdict_faute(std::string_view reponse);

// &, <, > and quotes escaped, for any text placed inside an XML body.
std::string echapper_xml(std::string_view texte);
// The entities of a text read raw from a reply (the five named ones and character references)
// decoded; a reference that names no character stays as written.
std::string decoder_entites(const std::string& t);

// One SOAP 1.2 request sent directly (no live backend to carry it): the envelope with the given
// namespace declarations and a fresh security header, one POST with the SOAP content type.
// Returns the reply decoded as UTF-8 (invalid bytes replaced); the HTTP client's errors pass on.
std::string envoyer_direct(const std::string& url, const std::string& body, std::string_view declarations,
                           std::string_view username, std::string_view password, double timeout);

// The token an ONVIF service found at its last connection, and the failures of its connection
// reported since the last success: each failure, the absence of a token included, is told once
// per episode and again only after a connection found a token. Read and written whole.
class JetonService {
public:
    // Records what a connection found; true when it found a token. `nouvelle_absence` tells the
    // caller to report an absence it has not reported yet.
    bool retenir(const std::optional<std::string>& jeton, bool& nouvelle_absence);
    // Records a connection that failed saying `cause`; true when that failure was not reported yet.
    bool echec_nouveau(const std::string& cause);
    void indisponible();
    bool disponible() const;
    std::string jeton() const;

private:
    bool dire(const std::string& cause);  // m_ held
    mutable std::mutex m_;
    std::string jeton_;
    bool disponible_ = false;
    // The failures told since the last token, a few at most; the absence is the empty text.
    std::vector<std::string> echecs_dits_;
};

// What a failed read of `quoi` ("du format", "des réglages d'image") says to the operator: a
// refusal by HTTP status in words, else the error's first line without credentials.
std::string cause_lecture(std::exception_ptr e, std::string_view quoi);

// Standard Base64 with padding.
std::string base64(std::string_view octets);
std::string base64_decoder(std::string_view texte);

}  // namespace vistrel::ptz
