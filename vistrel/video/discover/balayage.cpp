#include "vistrel/video/discover/balayage.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "vistrel/video/discover/adresses.hpp"
#include "vistrel/video/discover/outils.hpp"

namespace vistrel::video {

namespace {

bool chiffre(char c) { return c >= '0' && c <= '9'; }

bool blanc_octet(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void borner(int fd, double timeout) {
    timeval t{};
    const double s = std::max(0.001, timeout);
    t.tv_sec = static_cast<time_t>(s);
    t.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(t.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

std::vector<std::string> cibles(const std::string& prefixe) {
    std::vector<std::string> c;
    c.reserve(254);
    for (int i = 1; i <= 254; ++i) c.push_back(prefixe + "." + std::to_string(i));
    return c;
}

}  // namespace

std::vector<std::string> rtsp_candidates(const std::string& ip) {
    static const char* const suffixes[] = {":554/stream0",
                                           ":554/stream1",
                                           ":554/live",
                                           ":554/live/av0",
                                           ":554/h264",
                                           ":554/cam/realmonitor?channel=1&subtype=0",
                                           ":554/Streaming/Channels/101",
                                           ":554/1"};
    std::vector<std::string> r;
    for (const char* s : suffixes) r.push_back("rtsp://" + ip + s);
    return r;
}

std::optional<std::string> _statut_rtsp(std::string_view r) {
    if (r.size() < 8 || r.substr(0, 5) != "RTSP/" || !chiffre(r[5]) || r[6] != '.' || !chiffre(r[7]))
        return std::nullopt;
    std::size_t i = 8;
    const std::size_t debut_blancs = i;
    while (i < r.size() && blanc_octet(r[i])) ++i;
    if (i == debut_blancs || i + 3 > r.size()) return std::nullopt;
    if (!chiffre(r[i]) || !chiffre(r[i + 1]) || !chiffre(r[i + 2])) return std::nullopt;
    return std::string(r.substr(i, 3));
}

std::optional<bool> _connait_chemin_tessarine(const std::string& ip, int port, double timeout) {
    const std::string requete = "DESCRIBE " + tessarine_url(ip, port) +
                                " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Tessarine Studio\r\n\r\n";
    outils::Descripteur s = outils::connecter(ip, port, timeout);
    if (!s) return std::nullopt;
    borner(s.get(), timeout);
    std::size_t envoye = 0;
    while (envoye < requete.size()) {
        const ssize_t n = ::send(s.get(), requete.data() + envoye, requete.size() - envoye, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        envoye += static_cast<std::size_t>(n);
    }
    char tampon[64];
    ssize_t n;
    do n = ::recv(s.get(), tampon, sizeof tampon, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    const auto statut = _statut_rtsp(std::string_view(tampon, static_cast<std::size_t>(n)));
    if (!statut) return false;
    return *statut != "404";
}

std::optional<DeviceEntry> _check_host(const std::string& ip, const std::vector<int>& ports, double timeout) {
    std::vector<int> ouverts;
    for (int port : ports)
        if (outils::connecter(ip, port, timeout)) ouverts.push_back(port);
    if (ouverts.empty()) return std::nullopt;
    const auto ouvert = [&](int p) { return std::find(ouverts.begin(), ouverts.end(), p) != ouverts.end(); };
    DeviceEntry e;
    e.ip = ip;
    if (ouvert(TESSARINE_STREAM_PORT) &&
        (ouvert(TESSARINE_CONTROL_PORT) || _connait_chemin_tessarine(ip) != std::optional<bool>(false))) {
        e.name = "Tessarine " + ip;
        e.ports = std::move(ouverts);
        e.method = "tessarine";
        e.rtsp = std::vector<std::string>{tessarine_url(ip)};
    } else {
        e.name = "Appareil " + ip;
        e.ports = std::move(ouverts);
        e.method = "scan";
    }
    return e;
}

std::vector<DeviceEntry> scan_subnet(const std::string& base_ip, double timeout, int workers) {
    const auto prefixe = outils::prefixe_24(base_ip);
    if (!prefixe) return {};
    const std::vector<std::string> c = cibles(*prefixe);
    const std::vector<int> ports(CAMERA_PORTS.begin(), CAMERA_PORTS.end());
    std::vector<std::optional<DeviceEntry>> resultats(c.size());
    outils::Pool pool(c.size(), workers, [&](std::size_t i) { resultats[i] = _check_host(c[i], ports, timeout); });
    pool.attendre();
    std::vector<DeviceEntry> r;
    for (auto& e : resultats)
        if (e) r.push_back(std::move(*e));
    return r;
}

std::vector<DeviceEntry> scan_tessarine(const std::string& base_ip, double timeout, int workers,
                                        const Trouve& trouve) {
    const auto prefixe = outils::prefixe_24(base_ip);
    if (!prefixe) return {};
    const std::vector<std::string> c = cibles(*prefixe);
    const std::vector<int> ports = {TESSARINE_STREAM_PORT, TESSARINE_CONTROL_PORT};

    std::mutex m;
    std::condition_variable cv;
    std::deque<DeviceEntry> prets;
    std::size_t finis = 0;
    std::exception_ptr erreur_essai;
    auto essai = [&](std::size_t i) {
        std::optional<DeviceEntry> e;
        struct Compte {
            std::mutex& m;
            std::condition_variable& cv;
            std::size_t& finis;
            ~Compte() {
                {
                    std::lock_guard l(m);
                    ++finis;
                }
                cv.notify_one();
            }
        } compte{m, cv, finis};
        const std::string& ip = c[i];
        try {
            if (ip == base_ip || !outils::connecter(ip, TESSARINE_STREAM_PORT, timeout)) return;
            e = _check_host(ip, ports, timeout);
        } catch (...) {
            // Every probe still runs, as all were handed out at the start; the error comes after.
            std::lock_guard l(m);
            if (!erreur_essai) erreur_essai = std::current_exception();
            return;
        }
        if (!e || e->method != std::optional<std::string>("tessarine")) return;
        std::lock_guard l(m);
        prets.push_back(std::move(*e));
    };
    outils::Pool pool(c.size(), workers, essai);

    std::vector<DeviceEntry> trouves;
    std::exception_ptr echec;
    for (;;) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !prets.empty() || finis == c.size(); });
        if (prets.empty()) break;
        DeviceEntry e = std::move(prets.front());
        prets.pop_front();
        l.unlock();
        trouves.push_back(e);
        if (trouve && !echec) {
            try {
                trouve(trouves.back());
            } catch (...) {
                echec = std::current_exception();  // raised once every probe has ended
            }
        }
    }
    pool.attendre();
    if (erreur_essai) std::rethrow_exception(erreur_essai);
    if (echec) std::rethrow_exception(echec);
    return trouves;
}

}  // namespace vistrel::video
