#include "vistrel/video/discover/adresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vistrel::video {

namespace {

std::atomic<Explication> explication_{nullptr};

std::mutex verrou_cible_;
std::string cible_ = "8.8.8.8";

std::string texte_ipv4(const in_addr& a) {
    char tampon[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, tampon, sizeof tampon);
    return tampon;
}

// The local address a datagram to the route target would leave from; none without a route.
std::optional<std::string> adresse_route() {
    sockaddr_in cible{};
    cible.sin_family = AF_INET;
    cible.sin_port = htons(80);
    if (::inet_pton(AF_INET, cible_route().c_str(), &cible.sin_addr) != 1) return std::nullopt;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    std::optional<std::string> adresse;
    sockaddr_in locale{};
    socklen_t l = sizeof locale;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&cible), sizeof cible) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&locale), &l) == 0)
        adresse = texte_ipv4(locale.sin_addr);
    ::close(s);
    return adresse;
}

void adresses_du_nom(std::set<std::string>& adresses) {
    char nom[256] = {};
    if (::gethostname(nom, sizeof nom - 1) != 0) return;
    addrinfo indices{};
    indices.ai_family = AF_INET;
    addrinfo* liste = nullptr;
    if (::getaddrinfo(nom, nullptr, &indices, &liste) != 0) return;
    for (addrinfo* a = liste; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        const std::string t = texte_ipv4(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if (t.rfind("127.", 0) != 0) adresses.insert(t);
    }
    ::freeaddrinfo(liste);
}

}  // namespace

std::optional<std::set<std::string>> _adresses_interfaces() {
    ifaddrs* table = nullptr;
    if (::getifaddrs(&table) != 0) return std::nullopt;
    std::set<std::string> adresses;
    for (ifaddrs* i = table; i; i = i->ifa_next) {
        if (!(i->ifa_flags & IFF_UP) || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        const std::uint32_t h = ntohl(a.s_addr);
        if ((h >> 24) == 127 || (h >> 28) == 0xE || h == 0) continue;
        adresses.insert(texte_ipv4(a));
    }
    ::freeifaddrs(table);
    return adresses;
}

std::vector<std::string> local_addresses() {
    auto lues = _adresses_interfaces();
    std::set<std::string> adresses;
    if (lues)
        adresses = std::move(*lues);
    else
        adresses_du_nom(adresses);  // may block for seconds: only when the table is unreadable
    if (auto route = adresse_route()) adresses.insert(*route);
    return {adresses.begin(), adresses.end()};
}

void fixer_cible_route(const std::string& ip) {
    std::lock_guard l(verrou_cible_);
    cible_ = ip;
}

std::string cible_route() {
    std::lock_guard l(verrou_cible_);
    return cible_;
}

std::string tessarine_url(const std::string& ip, int port) {
    return "rtsp://" + ip + ":" + std::to_string(port) + "/tessarine";
}

void fixer_explication_mac(Explication explication) { explication_.store(explication); }

std::optional<std::string> _explication_mac(std::exception_ptr exc) {
    const Explication e = explication_.load();
    if (!e) return std::nullopt;
    return e(std::move(exc));
}

}  // namespace vistrel::video
