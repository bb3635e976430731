#include "vistrel/ptz/visca.hpp"

#include "vistrel/macos.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.visca"); }

constexpr double ABSENT = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t LECTURE_MAX = 256;

// The pan-tilt stop and zoom stop payloads carry the address byte first.
std::vector<std::uint8_t> arret_pan_tilt(std::uint8_t x) { return {x, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF}; }
std::vector<std::uint8_t> arret_zoom(std::uint8_t x) { return {x, 0x01, 0x04, 0x07, 0x00, 0xFF}; }

// Runs `f` with the system error for that errno as a std::exception.
template <typename F>
void avec_erreur(int code, F&& f) {
    try {
        std::rethrow_exception(erreur_errno(code));
    } catch (const std::exception& e) {
        f(e);
    }
}

sockaddr_in resoudre(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo indices{};
    indices.ai_family = AF_INET;
    indices.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &indices, &res);
    if (r != 0 || !res) {
        if (res) freeaddrinfo(res);
        throw ErreurOS("[Errno " + std::to_string(r) + "] " + gai_strerror(r) + ": '" + host + "'");
    }
    a.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return a;
}

}  // namespace

struct ViscaIPBackend::Liaison {
    int fd = -1;
    int reveil = -1;  // eventfd that wakes the reader at once when the connection is dropped
    sockaddr_in cible{};

    ~Liaison() {
        if (fd >= 0) ::close(fd);
        if (reveil >= 0) ::close(reveil);
    }
    void reveiller() const {
        const std::uint64_t un = 1;
        [[maybe_unused]] auto n = ::write(reveil, &un, sizeof un);
    }
};

ViscaIPBackend::ViscaIPBackend(std::string host, int port, int camera_address, bool sony_header, int max_pan_speed,
                               int max_tilt_speed, int max_zoom_speed, double latency_ms, double timeout,
                               std::shared_ptr<const Horloge> horloge)
    : PTZBackend(latency_ms, std::move(horloge)),
      host_(std::move(host)),
      port_(port),
      sony_header_(sony_header),
      timeout_(timeout),
      addr_byte_(static_cast<std::uint8_t>(0x80 | (camera_address & 0x0F))),
      // A pan or tilt speed past VISCA's range, or a zoom step past 8, would spill into the
      // next field (or become the FF terminator): bound them here.
      max_pan_(std::clamp(max_pan_speed, 1, 24)),
      max_tilt_(std::clamp(max_tilt_speed, 1, 20)),
      max_zoom_(std::clamp(max_zoom_speed, 1, 8)),
      silence_max_s_(std::max(0.5, 4.0 * timeout)),
      _attente_depuis(ABSENT) {}

ViscaIPBackend::~ViscaIPBackend() {
    try {
        close();
    } catch (...) {
    }
    // The reader touches this object: it must have ended before the object goes.
    arreter_lecteur();
}

std::optional<double> ViscaIPBackend::attente_depuis() const {
    const double t = _attente_depuis.load();
    if (std::isnan(t)) return std::nullopt;
    return t;
}

int ViscaIPBackend::_scale(double normalized, int max_speed) {
    const double magnitude = std::fabs(normalized);
    if (magnitude < 0.001) return 0;
    const double pas = arrondi_entier(magnitude * max_speed);
    const int p = pas > max_speed ? max_speed : static_cast<int>(pas);
    return std::max(1, p);
}

bool ViscaIPBackend::_est_reponse(std::span<const std::uint8_t> donnees, bool sony_header) {
    auto b = donnees;
    if (sony_header && donnees.size() >= 8) {
        if (((donnees[0] << 8) | donnees[1]) == 0x0201) return true;
        b = donnees.subspan(8);
    }
    if (b.size() < 3 || b.back() != 0xFF) return false;
    const int appareil = b[0] >> 4;
    const int genre = b[1] >> 4;
    return appareil >= 9 && (genre == 4 || genre == 5 || genre == 6);
}

int ViscaIPBackend::emettre(int fd, const sockaddr_in& cible, const std::uint8_t* donnees, std::size_t n) {
    const ssize_t r =
        ::sendto(fd, donnees, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&cible), sizeof cible);
    return r < 0 ? errno : 0;
}

std::optional<std::string> ViscaIPBackend::expliquer(const std::exception&) {
    // Called while the error is being handled: the platform's explanation reads its whole chain.
    return macos::explication_reseau(std::current_exception());
}

std::shared_ptr<ViscaIPBackend::Liaison> ViscaIPBackend::liaison() const {
    std::lock_guard l(verrou_sock_);
    return sock_;
}

std::shared_ptr<ViscaIPBackend::Liaison> ViscaIPBackend::remplacer_liaison(std::shared_ptr<Liaison> nouvelle) {
    std::lock_guard l(verrou_sock_);
    sock_.swap(nouvelle);
    return nouvelle;
}

void ViscaIPBackend::fixer_sequence(std::uint32_t seq) {
    std::lock_guard l(_lock);
    _seq = seq;
}

void ViscaIPBackend::arreter_lecteur() {
    std::lock_guard l(verrou_lecteur_);
    _rx = Fil();  // the previous reader was woken: it ends at once
}

void ViscaIPBackend::connect() {
    auto liaison = std::make_shared<Liaison>();
    liaison->cible = resoudre(host_, port_);
    liaison->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (liaison->fd < 0) lever_errno(errno);
    liaison->reveil = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (liaison->reveil < 0) lever_errno(errno);

    auto ancienne = remplacer_liaison(liaison);
    if (ancienne) ancienne->reveiller();
    _attente_depuis.store(ABSENT);
    {
        std::lock_guard l(verrou_echec_);
        _echec_dit.reset();
    }
    {
        // The reader starts before the RESET leaves, so the camera's answer is not missed.
        std::lock_guard l(verrou_lecteur_);
        _rx = Fil("visca-rx", [this, liaison]() { _ecouter(liaison); });
    }
    if (sony_header_) _reset_sequence(liaison);
    log().info("VISCA over IP connecté → %s:%d", host_, port_);
}

void ViscaIPBackend::_reset_sequence(const std::shared_ptr<Liaison>& liaison) {
    static constexpr std::uint8_t RESET[] = {0x02, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // The camera's answer to the RESET is awaited like any reply. The wait opens before the
    // datagram leaves: a camera that answers at once must find it open.
    const double t = maintenant();
    const bool ouverte = ouvrir_attente(t);
    const int code = emettre(liaison->fd, liaison->cible, RESET, sizeof RESET);
    if (code != 0) {
        if (ouverte) refermer_attente(t);
        auto erreur = erreur_errno(code);
        avec_erreur(code, [&](const std::exception& e) {
            if (auto explication = expliquer(e)) {
                ErreurConnexion c(*explication + " (" + e.what() + ")", code);
                c.avec_cause(erreur);
                throw c;
            }
        });
        std::rethrow_exception(erreur);
    }
    std::lock_guard l(_lock);
    _seq = 0;
}

bool ViscaIPBackend::ouvrir_attente(double t) {
    double absent = ABSENT;
    return _attente_depuis.compare_exchange_strong(absent, t);
}

void ViscaIPBackend::refermer_attente(double t) {
    double ouverte = t;
    _attente_depuis.compare_exchange_strong(ouverte, ABSENT);
}

void ViscaIPBackend::close() {
    auto liaison = this->liaison();
    if (!liaison) return;
    try {
        stop();
    } catch (...) {
    }
    remplacer_liaison(nullptr);
    liaison->reveiller();
}

Resultat ViscaIPBackend::_send(const std::vector<std::uint8_t>& payload) {
    auto liaison = this->liaison();
    if (!liaison) throw ErreurExecution("connect() n'a pas été appelé");
    std::lock_guard l(_lock);
    std::vector<std::uint8_t> d;
    d.reserve(8 + payload.size());
    if (sony_header_) {
        const auto n = static_cast<std::uint16_t>(payload.size());
        const std::uint32_t s = _seq;
        _seq = s + 1;  // wraps modulo 2^32; spent even when the send fails
        d = {0x01, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF),
             static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
             static_cast<std::uint8_t>(s)};
    }
    d.insert(d.end(), payload.begin(), payload.end());
    const double t = maintenant();
    // Read once: a reply that clears it meanwhile has no effect on this order. A wait that
    // starts here opens before the datagram leaves, so an immediate reply is never missed.
    const double depuis = _attente_depuis.load();
    const bool ouverte = std::isnan(depuis) && ouvrir_attente(t);
    const int code = emettre(liaison->fd, liaison->cible, d.data(), d.size());
    if (code != 0) {
        if (ouverte) refermer_attente(t);  // nothing left: nothing is awaited
        avec_erreur(code, [&](const std::exception& e) {
            const auto explication = expliquer(e);
            _journaliser_echec(e, code, explication);
            if (explication) {
                _noter_echec(*explication + " (" + e.what() + ")");
            } else {
                _noter_echec(e);
            }
        });
        return false;
    }
    if (std::isnan(depuis)) return true;
    const double silence = t - depuis;
    if (silence < silence_max_s_) return true;
    _noter_echec("aucune réponse VISCA depuis " + fixe(silence, 1) + " s");
    return false;
}

void ViscaIPBackend::_journaliser_echec(const std::exception& exc, int code_errno,
                                        const std::optional<std::string>& explication) {
    const double t = maintenant();
    {
        std::lock_guard l(verrou_echec_);
        if (_echec_dit && _echec_dit->code_errno == code_errno && t - _echec_dit->t < ECHEC_REDIT_S) return;
        _echec_dit = EchecDit{code_errno, t};
    }
    if (explication) {
        log().warning("Envoi VISCA échoué : %s — %s", *explication, exc.what());
    } else {
        log().warning("Envoi VISCA échoué : %s", exc.what());
    }
}

Resultat ViscaIPBackend::move(double pan, double tilt) {
    pan = clamp(pan);
    tilt = clamp(tilt);
    const int pas_pan = _scale(pan, max_pan_);
    const int pas_tilt = _scale(tilt, max_tilt_);
    const std::uint8_t sens_pan = pas_pan == 0 ? _PAN_STOP : (pan > 0 ? _RIGHT : _LEFT);
    const std::uint8_t sens_tilt = pas_tilt == 0 ? _TILT_STOP : (tilt > 0 ? _UP : _DOWN);
    const Drive drive{static_cast<std::uint8_t>(std::max(1, pas_pan)), static_cast<std::uint8_t>(std::max(1, pas_tilt)),
                      sens_pan, sens_tilt};
    const double t = maintenant();
    // A drive that stops both axes always leaves, and an unchanged one leaves again once its
    // last send is RENVOI_S old: over UDP a lost datagram must not be the last word.
    const bool arret = sens_pan == _PAN_STOP && sens_tilt == _TILT_STOP;
    {
        std::lock_guard l(verrou_drive_);
        if (!arret && _last_move && _last_move->drive == drive && t - _last_move->envoye_a < RENVOI_S) return true;
    }
    const Resultat r = _send({addr_byte_, 0x01, 0x06, 0x01, drive[0], drive[1], drive[2], drive[3], 0xFF});
    std::lock_guard l(verrou_drive_);
    if (r.value_or(false)) {
        _last_move = DernierDrive{drive, t};
    } else {
        _last_move.reset();
    }
    return r;
}

Resultat ViscaIPBackend::zoom(double speed) {
    speed = clamp(speed);
    const int pas = _scale(speed, max_zoom_);
    std::uint8_t zz = 0x00;
    if (pas != 0) zz = static_cast<std::uint8_t>((speed > 0 ? 0x20 : 0x30) | (pas - 1));
    return _send({addr_byte_, 0x01, 0x04, 0x07, zz, 0xFF});
}

Resultat ViscaIPBackend::stop() {
    {
        std::lock_guard l(verrou_drive_);
        _last_move.reset();
    }
    const Resultat a = _send(arret_pan_tilt(addr_byte_));
    const Resultat b = _send(arret_zoom(addr_byte_));
    return a.value_or(false) && b.value_or(false);
}

void ViscaIPBackend::_ecouter(std::shared_ptr<Liaison> liaison) {
    std::uint8_t tampon[LECTURE_MAX];
    const int attente_ms = std::max(1, static_cast<int>(std::lround(timeout_ * 1000.0)));
    while (this->liaison() == liaison) {
        pollfd p[2] = {{liaison->fd, POLLIN, 0}, {liaison->reveil, POLLIN, 0}};
        const int r = ::poll(p, 2, attente_ms);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto n = ::read(liaison->reveil, &v, sizeof v);
            continue;
        }
        sockaddr_in source{};
        socklen_t taille = sizeof source;
        const ssize_t n = ::recvfrom(liaison->fd, tampon, sizeof tampon, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&source), &taille);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        if (source.sin_family != AF_INET || source.sin_addr.s_addr != liaison->cible.sin_addr.s_addr) continue;
        if (!_est_reponse(std::span<const std::uint8_t>(tampon, static_cast<std::size_t>(n)), sony_header_)) continue;
        _attente_depuis.store(ABSENT);
        {
            std::lock_guard l(verrou_echec_);
            _echec_dit.reset();
        }
        _noter_reponse();
    }
}

}  // namespace vistrel::ptz
