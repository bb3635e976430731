/*
 * Plays devices on an mDNS group: a thread reads queries and, for each service that a question
 * names, multicasts its whole set of records, built byte by byte. boucle parses a packet, repondre
 * picks the services, annoncer builds their records and envoyer sends them. The first query with a
 * readable question starts one clock, and each service's retard_s is counted from it. While the
 * thread runs, it shares only the atomics fin_ and requetes_ with its owner.
 */
#include "pairs/telephone_mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace essai {

namespace {

constexpr std::uint16_t T_A = 1, T_PTR = 12, T_TXT = 16, T_AAAA = 28, T_SRV = 33, T_ANY = 255;

double horloge() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// DNS names compare without regard to case and with or without the final dot, so both sides of a
// comparison go through here: "Phone.Local." becomes "phone.local".
std::string minuscules(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

void u16(std::string& o, std::uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xFF));
}

void u32(std::string& o, std::uint32_t v) {
    u16(o, static_cast<std::uint16_t>(v >> 16));
    u16(o, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Labels as given; the instance label is one label whatever it holds.
std::string nom(const std::vector<std::string>& labels) {
    std::string o;
    for (const auto& l : labels) {
        // One length byte goes before each label, and a zero ends the name: {"ab", "local"}
        // becomes 2 a b 5 l o c a l 0.
        o.push_back(static_cast<char>(l.size()));
        o += l;
    }
    o.push_back(0);
    return o;
}

std::vector<std::string> decouper(const std::string& s) {
    std::vector<std::string> r;
    std::size_t i = 0;
    while (i <= s.size()) {
        const auto j = s.find('.', i);
        const std::string l = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // Empty labels are dropped, since a zero length would end the name early; "a.local." gives
        // just a and local.
        if (!l.empty()) r.push_back(l);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return r;
}

std::string enregistrement(const std::string& proprietaire, std::uint16_t type, bool unique, const std::string& rdata) {
    std::string o = proprietaire;
    u16(o, type);
    // Class IN is 1; the top bit is mDNS's cache-flush mark, set for records that a single device
    // owns and left off for the PTR, which several devices may share.
    u16(o, static_cast<std::uint16_t>(unique ? 0x8001 : 0x0001));
    u32(o, 120);
    u16(o, static_cast<std::uint16_t>(rdata.size()));
    return o + rdata;
}

std::vector<std::string> etiquettes_instance(const ServiceMdns& s) {
    std::vector<std::string> l = {s.label};
    for (auto& x : decouper(s.type)) l.push_back(x);
    return l;
}

// A name read at `i` (with compression), in lower case, dotted.
std::optional<std::string> lire_nom(const std::string& p, std::size_t& i) {
    std::string n;
    std::size_t j = i;
    bool saute = false;
    // Each turn reads one label or follows one pointer; the limit of 64 ends the reading of a
    // packet whose pointers go round in a circle.
    for (int garde = 0; garde < 64; ++garde) {
        if (j >= p.size()) return std::nullopt;
        const auto longueur = static_cast<unsigned char>(p[j]);
        if (longueur == 0) {
            if (!saute) i = j + 1;
            return minuscules(n);
        }
        if ((longueur & 0xC0) == 0xC0) {
            if (j + 1 >= p.size()) return std::nullopt;
            // The caller resumes after the first pointer, not where the jump leads, so i is set
            // once: a pointer at byte 30 leaves i at 32.
            if (!saute) i = j + 2;
            saute = true;
            // The low 14 bits are an offset from the packet's start: C0 0C leads to byte 12, just
            // after the header.
            j = ((longueur & 0x3F) << 8) | static_cast<unsigned char>(p[j + 1]);
            continue;
        }
        if (j + 1 + longueur > p.size()) return std::nullopt;
        if (!n.empty()) n += '.';
        n += p.substr(j + 1, longueur);
        j += 1 + longueur;
    }
    return std::nullopt;
}

}  // namespace

TelephoneMdns::TelephoneMdns(const std::string& adresse, std::vector<ServiceMdns> services)
    : services_(std::move(services)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Must be set before bind: it lets this socket share port 5353 with other mDNS sockets that
    // set it too.
    const int un = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    in_addr interface{};
    ::inet_pton(AF_INET, adresse.c_str(), &interface);
    ip_mreq groupe{};
    ::inet_pton(AF_INET, "224.0.0.251", &groupe.imr_multiaddr);
    groupe.imr_interface = interface;
    const unsigned char ttl = 255, sans_boucle = 0;
    // The steps run in order and stop at the first failure. The descriptor is closed here because
    // a constructor that throws does not run the destructor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &groupe, sizeof groupe) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &sans_boucle, sizeof sans_boucle) != 0) {
        ::close(fd_);
        throw std::runtime_error("groupe mDNS impossible sur " + adresse);
    }
    fil_ = std::thread([this] { boucle(); });
}

TelephoneMdns::~TelephoneMdns() {
    fin_ = true;
    // boucle sees fin_ after about one 10 ms poll at most when idle; joining before close keeps it
    // from using a closed descriptor.
    fil_.join();
    ::close(fd_);
}

void TelephoneMdns::boucle() {
    std::optional<double> premiere;
    std::vector<bool> annonce(services_.size(), false);
    std::string tampon(9000, '\0');
    while (!fin_) {
        pollfd p{fd_, POLLIN, 0};
        const double maintenant = horloge();
        // With a first query at 100.0 and retard_s 0.5, the service is announced once, on the
        // first turn from 100.5 on; annonce remembers that it was done.
        if (premiere)
            for (std::size_t k = 0; k < services_.size(); ++k)
                if (services_[k].retard_s > 0 && !annonce[k] && maintenant >= *premiere + services_[k].retard_s) {
                    annonce[k] = true;
                    annoncer(services_[k]);
                }
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd_, tampon.data(), tampon.size(), 0);
        if (n < 12) continue;
        const std::string paquet(tampon.data(), static_cast<std::size_t>(n));
        const auto drapeaux = static_cast<unsigned char>(paquet[2]);
        if (drapeaux & 0x80) continue;  // an answer, not a query
        const int qd = (static_cast<unsigned char>(paquet[4]) << 8) | static_cast<unsigned char>(paquet[5]);
        std::vector<std::pair<std::string, std::uint16_t>> questions;
        std::size_t i = 12;
        for (int q = 0; q < qd; ++q) {
            auto nq = lire_nom(paquet, i);
            // A cut or malformed question ends the reading, and the ones before it are still
            // answered.
            if (!nq || i + 4 > paquet.size()) break;
            const auto type = static_cast<std::uint16_t>((static_cast<unsigned char>(paquet[i]) << 8) |
                                                         static_cast<unsigned char>(paquet[i + 1]));
            i += 4;
            questions.emplace_back(*nq, type);
        }
        if (questions.empty()) continue;
        ++requetes_;
        // Set before repondre, so the very first query finds depuis near 0 and services without
        // delay answer it.
        if (!premiere) premiere = horloge();
        repondre(questions, horloge() - *premiere);
    }
}

void TelephoneMdns::repondre(const std::vector<std::pair<std::string, std::uint16_t>>& questions, double depuis) {
    for (const auto& s : services_) {
        if (depuis < s.retard_s) continue;
        const std::string instance = minuscules(s.label + "." + s.type);
        for (const auto& [n, type] : questions) {
            const bool pour_lui = (n == minuscules(s.type) && (type == T_PTR || type == T_ANY)) ||
                                  (n == instance && (type == T_SRV || type == T_TXT || type == T_ANY)) ||
                                  (n == minuscules(s.hote) && (type == T_A || type == T_AAAA || type == T_ANY));
            if (pour_lui) {
                annoncer(s);  // the whole service each time: every record the resolver needs
                // One announcement per service and packet, even if several questions match it.
                break;
            }
        }
    }
}

void TelephoneMdns::annoncer(const ServiceMdns& s) {
    const std::string type_nom = nom(decouper(s.type));
    const std::string instance = nom(etiquettes_instance(s));
    const std::string hote = nom(decouper(s.hote));
    std::string srv;
    u16(srv, 0);
    u16(srv, 0);
    u16(srv, s.port);
    srv += hote;
    std::vector<std::string> reponses = {enregistrement(type_nom, T_PTR, false, instance)};
    std::vector<std::string> supplements = {enregistrement(instance, T_SRV, true, srv),
                                            enregistrement(instance, T_TXT, true, std::string("\x09txtvers=1"))};
    if (s.ipv4) {
        std::string a(4, '\0');
        ::inet_pton(AF_INET, s.ipv4->c_str(), a.data());
        supplements.push_back(enregistrement(hote, T_A, true, a));
    }
    if (s.ipv6) {
        std::string a(16, '\0');
        ::inet_pton(AF_INET6, s.ipv6->c_str(), a.data());
        supplements.push_back(enregistrement(hote, T_AAAA, true, a));
    }
    if (s.inverse) {
        // All records join the answers before the turn: PTR, SRV, TXT, A, AAAA goes out as AAAA,
        // A, TXT, SRV, PTR.
        for (auto& x : supplements) reponses.push_back(x);
        supplements.clear();
        std::reverse(reponses.begin(), reponses.end());
    }
    envoyer(reponses, supplements);
}

void TelephoneMdns::envoyer(const std::vector<std::string>& reponses, const std::vector<std::string>& supplements) {
    std::string p;
    u16(p, 0);
    // Marks an authoritative response; the id before it is 0, and the four counts after it are
    // questions, answers, authorities and additionals.
    u16(p, 0x8400);
    u16(p, 0);
    u16(p, static_cast<std::uint16_t>(reponses.size()));
    u16(p, 0);
    u16(p, static_cast<std::uint16_t>(supplements.size()));
    for (const auto& r : reponses) p += r;
    for (const auto& r : supplements) p += r;
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &g.sin_addr);
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&g), sizeof g);
}

}  // namespace essai
