/*
 * Sends a WS-Discovery Probe from each local address and collects the answers as device entries.
 * ws_discover opens the sockets through sonder_depuis, keeps those that worked, then polls them
 * together on the calling thread until the time is up or new answers dry up. A datagram goes
 * through _parse_probe_match, which takes the addresses from XAddrs and a readable name from
 * Scopes by pattern matching, without an XML parser. The first answer for an address wins, and the
 * caller's function runs between two reads, so a slow one delays the collection.
 */
#include "vistrel/video/discover/ws.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <map>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/identifiants.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/video/discover/adresses.hpp"
#include "vistrel/video/discover/outils.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger(LOGGER); }

// The pattern is compiled once, at the first call, even when several threads arrive together.
const Regex& re_xaddrs() {
    static const Regex r(_XADDRS_RE, Regex::SANS_CASSE | Regex::POINT_TOUT);
    return r;
}

const Regex& re_scopes() {
    static const Regex r(_SCOPES_RE, Regex::SANS_CASSE | Regex::POINT_TOUT);
    return r;
}

// The white space at which a text is split into words (the Unicode spaces included).
bool blanc(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Splits on runs of white space and yields no empty words. Bytes that do not decode stay in the
// word they stand in, copied as they are.
std::vector<std::string> mots(const std::string& s) {
    std::vector<std::string> r;
    std::string courant;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        const char32_t c = lire_point(s, i);
        if (c != POINT_INVALIDE && blanc(c)) {
            if (!courant.empty()) r.push_back(std::move(courant));
            courant.clear();
        } else {
            courant.append(s, debut, i - debut);
        }
    }
    if (!courant.empty()) r.push_back(std::move(courant));
    return r;
}

// The value of a hex digit, or -1 for any other character, which pourcent_decode uses as its test.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits become that byte; the bytes then read as UTF-8 with replacements.
std::string pourcent_decode(const std::string& s) {
    std::string octets;
    // An incomplete or invalid escape is kept as written: "Cam%201" becomes "Cam 1", while "100%"
    // stays "100%".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            octets.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            octets.push_back(s[i]);
        }
    }
    return decoder_remplacement(octets);
}

// The value of the first scope "onvif://www.onvif.org/<cle>/<value>".
std::optional<std::string> valeur_scope(const std::string& scopes, const std::string& cle) {
    const std::string prefixe = "onvif://www.onvif.org/" + cle + "/";
    std::size_t depart = 0;
    // A value runs to the next white space or "<" and may contain slashes. When it is empty, the
    // search resumes one byte further on, so a later scope with the same key can still supply it.
    while ((depart = scopes.find(prefixe, depart)) != std::string::npos) {
        std::size_t i = depart + prefixe.size();
        std::size_t fin = i;
        while (fin < scopes.size()) {
            std::size_t j = fin;
            const char32_t c = lire_point(scopes, j);
            if (c == U'<' || (c != POINT_INVALIDE && blanc(c))) break;
            fin = j;
        }
        if (fin > i) return scopes.substr(i, fin - i);
        depart += 1;
    }
    return std::nullopt;
}

std::string hote(std::string adresse) {
    if (adresse.rfind("http://", 0) == 0)
        adresse.erase(0, 7);
    else if (adresse.rfind("https://", 0) == 0)
        adresse.erase(0, 8);
    adresse = adresse.substr(0, adresse.find('/'));
    return adresse.substr(0, adresse.find(':'));
}

std::string texte_ipv4(const in_addr& a) {
    char t[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// One socket per interface address, the Probe sent three times from it; an empty descriptor
// (after the warning) when a step fails.
outils::Descripteur sonder_depuis(const std::string& local_ip) {
    outils::Descripteur s;
    int etape_errno = 0;
    // Saves errno at the failing step, before later calls such as the logging can change it.
    const auto echec = [&] { etape_errno = errno; };
    do {
        in_addr locale{};
        if (::inet_pton(AF_INET, local_ip.c_str(), &locale) != 1) {
            // inet_pton does not set errno for malformed text, so a meaningful value is put there
            // for the warning.
            errno = EINVAL;
            echec();
            break;
        }
        // Local to the function, so each failing step that breaks out leaves the socket to be
        // closed by its destructor.
        s = outils::Descripteur(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) { echec(); break; }
        const int un = 1;
        // Lets the Probe cross at most one router.
        const unsigned char ttl = 2;
        if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &un, sizeof un) != 0 ||
            ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &locale, sizeof locale) != 0) {
            echec();
            break;
        }
        // The port stays 0, so the system picks a free one. Devices answer to the address and port
        // the Probe came from, which brings their replies back to this socket.
        sockaddr_in lien{};
        lien.sin_family = AF_INET;
        lien.sin_addr = locale;
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&lien), sizeof lien) != 0) { echec(); break; }
        std::string message = probe_message(uuid4());
        sockaddr_in groupe{};
        groupe.sin_family = AF_INET;
        groupe.sin_port = htons(MULTICAST_PORT);
        ::inet_pton(AF_INET, std::string(MULTICAST_ADDR).c_str(), &groupe.sin_addr);
        bool envoye = true;
        // UDP may lose a datagram, hence the repeats. They carry the same message identifier, so a
        // device can recognise them as one Probe.
        for (int i = 0; i < 3 && envoye; ++i)
            envoye = ::sendto(s.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&groupe),
                              sizeof groupe) == static_cast<ssize_t>(message.size());
        if (!envoye) { echec(); break; }
        // Non-blocking from here on: poll can report a datagram the system then discards, and a
        // blocking read would hang past the deadline.
        const int drapeaux = ::fcntl(s.get(), F_GETFL);
        if (drapeaux < 0 || ::fcntl(s.get(), F_SETFL, drapeaux | O_NONBLOCK) != 0) { echec(); break; }
        return s;
    } while (false);
    // EIO serves when the failing step left errno at zero.
    const std::exception_ptr erreur = erreur_errno(etape_errno ? etape_errno : EIO);
    const auto explication = _explication_mac(erreur);
    log().warning("Sonde ONVIF impossible depuis %s : %s%s", local_ip, explication ? *explication + " — " : "",
                  message_erreur(erreur));
    return outils::Descripteur();
}

}  // namespace

std::string probe_message(const std::string& uid) {
    std::string m(_PROBE);
    const auto p = m.find("{uid}");
    // 5 is the length of "{uid}". The marker must stay in _PROBE, since replace throws when the
    // position is not found.
    return m.replace(p, 5, uid);
}

// Joins the name and the hardware, in that order, whichever the scopes list first:
// "name/Front%20Door" and "hardware/X_1" give "Front Door X 1". Underscores are replaced after
// decoding, so an encoded one becomes a space too. Empty when neither scope is there.
std::string _name_from_scopes(const std::string& scopes) {
    std::string r;
    for (const char* cle : {"name", "hardware"}) {
        auto v = valeur_scope(scopes, cle);
        if (!v) continue;
        std::string lisible = remplacer_tout(pourcent_decode(*v), "_", " ");
        if (!r.empty()) r += " ";
        r += lisible;
    }
    return r;
}

std::optional<DeviceEntry> _parse_probe_match(const std::string& xml, const std::string& sender_ip) {
    const auto x = re_xaddrs().premier(xml);
    if (!x) return std::nullopt;
    const std::vector<std::string> xaddrs = mots((*x)[1]);
    std::string ip = sender_ip;
    for (const auto& a : xaddrs) {
        std::string h = hote(a);
        if (!h.empty()) {
            ip = std::move(h);
            break;
        }
    }
    const auto s = re_scopes().premier(xml);
    const std::string nom = s ? _name_from_scopes((*s)[1]) : std::string();
    // The address later asked over ONVIF is one the answering device serves itself: any host on
    // the network can answer a Probe, and its XAddrs would otherwise choose where the engine posts.
    std::string onvif_url;
    for (const auto& a : xaddrs) {
        if (http::adresse_http(a) && http::hote(a) == sender_ip) {
            onvif_url = a;
            break;
        }
    }
    DeviceEntry e;
    e.ip = ip;
    e.name = nom.empty() ? "Caméra ONVIF " + ip : nom;
    e.onvif_url = onvif_url;
    e.method = "onvif";
    return e;
}

// Returns at once when no socket could be opened. An exception from `trouve` leaves this function,
// and the sockets close on the way out.
std::vector<DeviceEntry> ws_discover(double timeout, const Trouve& trouve) {
    std::vector<outils::Descripteur> sockets;
    for (const auto& local_ip : local_addresses()) {
        auto s = sonder_depuis(local_ip);
        if (s) sockets.push_back(std::move(s));
    }
    std::vector<DeviceEntry> trouves;
    if (sockets.empty()) return trouves;
    std::map<std::string, std::size_t> index;
    const double debut = monotone_s();
    std::optional<double> derniere;
    std::vector<pollfd> attente;
    for (const auto& s : sockets) attente.push_back(pollfd{s.get(), POLLIN, 0});
    // Larger than any UDP payload over IPv4, so no answer is cut short.
    std::string tampon(65535, '\0');
    for (;;) {
        const double maintenant = monotone_s();
        double reste = timeout - (maintenant - debut);
        // Once a device is found, the wait also ends after 0.5 s without a new one. With a timeout
        // of 1.5 s and a single device at 0.3 s, the loop ends near 0.8 s.
        if (derniere) reste = std::min(reste, ONVIF_SILENCE_S - (maintenant - *derniere));
        if (reste <= 0) break;
        for (auto& p : attente) p.revents = 0;
        const int r = ::poll(attente.data(), attente.size(), static_cast<int>(std::ceil(reste * 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        bool invalide = false;
        for (auto& p : attente) {
            // An invalid descriptor would make every later poll return immediately, so the loop
            // ends after this pass over the sockets.
            if (p.revents & POLLNVAL) invalide = true;
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in source{};
            socklen_t l = sizeof source;
            // Reads one datagram per socket and pass; if more are waiting, the next poll reports
            // the socket again.
            const ssize_t n = ::recvfrom(p.fd, tampon.data(), tampon.size(), 0, reinterpret_cast<sockaddr*>(&source), &l);
            if (n < 0) continue;
            std::optional<DeviceEntry> e;
            try {
                e = _parse_probe_match(decoder_remplacement(std::string_view(tampon.data(), static_cast<std::size_t>(n))),
                                       texte_ipv4(source.sin_addr));
            } catch (const ErreurExecution&) {
                continue;  // a datagram that wears the pattern engine out is not an answer
            }
            // Repeated answers, expected since the Probe goes out three times, stop here and do
            // not extend the silence delay.
            if (!e || index.count(e->adresse())) continue;
            index.emplace(e->adresse(), trouves.size());
            trouves.push_back(std::move(*e));
            derniere = monotone_s();
            if (trouve) trouve(trouves.back());
        }
        if (invalide) break;
    }
    return trouves;
}

}  // namespace vistrel::video
