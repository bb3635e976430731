#include "pairs/visca_camera.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <stdexcept>

namespace essai {

namespace {

double maintenant() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void nibbles(Octets& o, int valeur, int nombre) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(valeur));
    for (int i = nombre - 1; i >= 0; --i) o.push_back(static_cast<std::uint8_t>((v >> (4 * i)) & 0x0F));
}

}  // namespace

CameraVisca::CameraVisca(bool sony_header) : sony_header_(sony_header) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("caméra VISCA simulée : bind impossible");
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    t_etat_ = maintenant();
    fil_ = std::thread([this] { boucle(); });
}

CameraVisca::~CameraVisca() {
    fin_.store(true);
    const std::uint64_t un = 1;
    [[maybe_unused]] auto r = ::write(reveil_, &un, sizeof un);
    if (fil_.joinable()) fil_.join();
    ::close(fd_);
    ::close(reveil_);
}

void CameraVisca::reponse(Reponse r) {
    std::lock_guard l(m_);
    reponse_ = r;
}

void CameraVisca::pan_inverse(bool oui) {
    std::lock_guard l(m_);
    integrer();
    pan_inverse_ = oui;
}

void CameraVisca::horloge(std::function<double()> horloge) {
    std::lock_guard l(m_);
    integrer();
    horloge_ = std::move(horloge);
    t_etat_ = temps_mouvement();
}

// Called with m_ held.
double CameraVisca::temps_mouvement() const { return horloge_ ? horloge_() : maintenant(); }

void CameraVisca::delai(double s) {
    std::lock_guard l(m_);
    delai_ = s;
}

void CameraVisca::perdre_prochain(std::function<bool(const Octets&)> critere) {
    std::lock_guard l(m_);
    perdre_ = std::move(critere);
}

void CameraVisca::perdre_tout(bool oui) {
    std::lock_guard l(m_);
    perdre_tout_ = oui;
}

std::vector<CameraVisca::Recu> CameraVisca::recus() const {
    std::lock_guard l(m_);
    return recus_;
}

std::vector<Octets> CameraVisca::traites() const {
    std::lock_guard l(m_);
    std::vector<Octets> v;
    for (auto& r : recus_)
        if (!r.perdu) v.push_back(r.octets);
    return v;
}

std::size_t CameraVisca::nb_recus() const {
    std::lock_guard l(m_);
    return recus_.size();
}

bool CameraVisca::attendre_recus(std::size_t n, double delai_s) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return recus_.size() >= n; });
}

void CameraVisca::effacer() {
    std::lock_guard l(m_);
    recus_.clear();
}

CameraVisca::Etat CameraVisca::etat() const {
    auto* moi = const_cast<CameraVisca*>(this);
    std::lock_guard l(m_);
    moi->integrer();
    return etat_;
}

Octets CameraVisca::charge(const Octets& d) const {
    if (sony_header_ && d.size() >= 8) return Octets(d.begin() + 8, d.end());
    return d;
}

std::pair<int, int> CameraVisca::directions_pan_tilt() const {
    const auto liste = traites();
    for (auto it = liste.rbegin(); it != liste.rend(); ++it) {
        const auto c = charge(*it);
        if (c.size() == 9 && c[1] == 0x01 && c[2] == 0x06 && c[3] == 0x01) return {c[6], c[7]};
    }
    return {0, 0};
}

void CameraVisca::envoyer(const Octets& octets) {
    std::optional<sockaddr_in> c;
    {
        std::lock_guard l(m_);
        c = client_;
    }
    if (!c) return;
    ::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&*c), sizeof *c);
}

namespace {

// Bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:`port` (IPv4 only);
// none when no such socket is listed.
std::optional<long> file_reception_udp(std::uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string ligne;
    std::getline(f, ligne);  // the header
    char local[64];
    while (std::getline(f, ligne)) {
        unsigned long adresse = 0, port_local = 0, tx = 0, rx = 0;
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        if (std::sscanf(ligne.c_str(), " %*d: %63s %*s %*x %lx:%lx", local, &tx, &rx) != 3) continue;
        if (std::sscanf(local, "%lx:%lx", &adresse, &port_local) != 2) continue;
        if (port_local == port && (adresse == 0x0100007FUL || adresse == 0)) return static_cast<long>(rx);
    }
    return std::nullopt;
}

}  // namespace

bool CameraVisca::attendre_client_a_tout_lu(double delai_s) const {
    std::optional<sockaddr_in> c;
    {
        std::lock_guard l(m_);
        c = client_;
    }
    if (!c) return false;
    const std::uint16_t port = ntohs(c->sin_port);
    const double fin = maintenant() + delai_s;
    for (;;) {
        if (file_reception_udp(port) == 0L) return true;
        if (maintenant() > fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CameraVisca::envoyer_depuis_autre_adresse(const Octets& octets) {
    std::optional<sockaddr_in> c;
    {
        std::lock_guard l(m_);
        c = client_;
    }
    if (!c) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&*c), sizeof *c);
    ::close(fd);
}

// Called with m_ held.
void CameraVisca::integrer() {
    const double t = temps_mouvement();
    const double dt = t - t_etat_;
    t_etat_ = t;
    auto avancer = [dt](int& pos, int sens, int vitesse, double unites, int bas, int haut, int positif) {
        if (vitesse == 0 || (sens != 1 && sens != 2)) return;
        const double delta = vitesse * unites * dt * (sens == positif ? 1.0 : -1.0);
        pos = std::clamp(static_cast<int>(pos + delta), bas, haut);
    };
    avancer(etat_.pan, etat_.sens_pan, etat_.vitesse_pan, UNITES_PAN, -PAN_MAX, PAN_MAX, pan_inverse_ ? 1 : 2);
    avancer(etat_.tilt, etat_.sens_tilt, etat_.vitesse_tilt, UNITES_TILT, -TILT_MAX, TILT_MAX, 1);
    if (etat_.sens_zoom == 2 || etat_.sens_zoom == 3)
        avancer(etat_.zoom, etat_.sens_zoom == 2 ? 1 : 2, etat_.vitesse_zoom + 1, UNITES_ZOOM, 0, ZOOM_MAX, 1);
}

// Called with m_ held.
void CameraVisca::planifier(Octets o, const sockaddr_in& client) { envois_.push_back({maintenant() + delai_, std::move(o), client}); }

// Called with m_ held.
void CameraVisca::traiter(const Octets& d, const sockaddr_in& client) {
    std::uint32_t seq = 0;
    Octets p = d;
    auto entete = [&](std::uint16_t type, const Octets& charge_utile) {
        if (!sony_header_) return charge_utile;
        Octets o = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF),
                    static_cast<std::uint8_t>(charge_utile.size() >> 8), static_cast<std::uint8_t>(charge_utile.size()),
                    static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                    static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        o.insert(o.end(), charge_utile.begin(), charge_utile.end());
        return o;
    };
    if (sony_header_) {
        if (d.size() < 8) return;
        const std::uint16_t type = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
        seq = (std::uint32_t(d[4]) << 24) | (std::uint32_t(d[5]) << 16) | (std::uint32_t(d[6]) << 8) | d[7];
        p.assign(d.begin() + 8, d.end());
        if (type == 0x0200) {
            if (reponse_ != Reponse::muette) planifier(entete(0x0201, {0x01}), client);
            return;
        }
    }
    if (p.size() < 3 || p.back() != 0xFF) return;
    integrer();
    const std::uint8_t y = static_cast<std::uint8_t>(0x80 | (((p[0] & 0x0F) + 8) << 4));  // 0x81 answers 0x90
    if (p[1] == 0x09) {  // inquiry
        if (reponse_ == Reponse::muette) return;
        Octets r = {y, 0x50};
        if (p.size() == 5 && p[2] == 0x06 && p[3] == 0x12) {
            nibbles(r, etat_.pan, 4);
            nibbles(r, etat_.tilt, 4);
        } else if (p.size() == 5 && p[2] == 0x04 && p[3] == 0x47) {
            nibbles(r, etat_.zoom, 4);
        } else {
            r = {y, 0x60, 0x02};
        }
        r.push_back(0xFF);
        planifier(entete(0x0111, r), client);
        return;
    }
    if (p[1] != 0x01) return;
    if (p.size() == 9 && p[2] == 0x06 && p[3] == 0x01) {
        etat_.vitesse_pan = p[4];
        etat_.vitesse_tilt = p[5];
        etat_.sens_pan = p[6];
        etat_.sens_tilt = p[7];
    } else if (p.size() == 6 && p[2] == 0x04 && p[3] == 0x07) {
        const int zz = p[4];
        etat_.sens_zoom = zz == 0 ? 0 : (zz >> 4);
        etat_.vitesse_zoom = zz & 0x0F;
    }
    switch (reponse_) {
        case Reponse::normale:
            planifier(entete(0x0111, {y, 0x41, 0xFF}), client);
            planifier(entete(0x0111, {y, 0x51, 0xFF}), client);
            break;
        case Reponse::erreur: planifier(entete(0x0111, {y, 0x61, 0x41, 0xFF}), client); break;
        case Reponse::muette: break;
    }
}

void CameraVisca::boucle() {
    std::uint8_t tampon[2048];
    while (!fin_.load()) {
        int attente_ms = 50;
        {
            std::lock_guard l(m_);
            const double t = maintenant();
            while (!envois_.empty() && envois_.front().quand <= t) {
                auto& e = envois_.front();
                ::sendto(fd_, e.octets.data(), e.octets.size(), 0, reinterpret_cast<const sockaddr*>(&e.client),
                         sizeof e.client);
                envois_.pop_front();
            }
            if (!envois_.empty()) attente_ms = std::max(1, static_cast<int>((envois_.front().quand - t) * 1000.0));
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {reveil_, POLLIN, 0}};
        if (::poll(p, 2, std::min(attente_ms, 50)) <= 0) continue;
        if (p[1].revents & POLLIN) break;
        sockaddr_in client{};
        socklen_t n = sizeof client;
        const ssize_t r = ::recvfrom(fd_, tampon, sizeof tampon, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &n);
        if (r < 0) continue;
        const double arrivee = maintenant();
        Octets d(tampon, tampon + r);
        {
            std::lock_guard l(m_);
            client_ = client;
            bool perdu = perdre_tout_;
            if (!perdu && perdre_ && (*perdre_)(d)) {
                perdu = true;
                perdre_.reset();
            }
            recus_.push_back({d, perdu, arrivee});
            if (!perdu) traiter(d, client);
        }
        cv_.notify_all();
    }
}

}  // namespace essai
