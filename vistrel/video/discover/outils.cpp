/*
 * Provides the owning descriptor, the bounded TCP connect, the strict IPv4 checks and the worker
 * pool. A Pool starts its threads in the constructor; they take task numbers from a shared counter
 * under one mutex, and the first exception is kept there until attendre() raises it.
 */
#include "vistrel/video/discover/outils.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "vistrel/commun/horloge.hpp"

namespace vistrel::video::outils {

// Closes the descriptor held so far before taking the other; the self-assignment test keeps it
// from closing its own.
Descripteur& Descripteur::operator=(Descripteur&& o) noexcept {
    if (this != &o) {
        fermer();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Descripteur::fermer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Descripteur connecter(const std::string& ip, int port, double timeout) {
    sockaddr_in cible{};
    cible.sin_family = AF_INET;
    cible.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!ipv4_pointee(ip) || ::inet_pton(AF_INET, ip.c_str(), &cible.sin_addr) != 1) return Descripteur();
    Descripteur s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return Descripteur();
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&cible), sizeof cible) != 0) {
        if (errno != EINPROGRESS) return Descripteur();
        const double fin = monotone_s() + std::max(0.0, timeout);
        for (;;) {
            const double reste = fin - monotone_s();
            if (reste <= 0) return Descripteur();
            pollfd p{s.get(), POLLOUT, 0};
            // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning with a zero
            // wait. An interrupted wait starts again with the time that is left.
            const int r = ::poll(&p, 1, static_cast<int>(std::ceil(reste * 1000)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return Descripteur();
            break;
        }
        // A socket also becomes writable when the connection fails; SO_ERROR tells the two apart.
        int erreur = 0;
        socklen_t l = sizeof erreur;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &erreur, &l) != 0 || erreur != 0) return Descripteur();
    }
    // Back to blocking: callers that talk bound their waits with socket time-outs.
    const int drapeaux = ::fcntl(s.get(), F_GETFL);
    if (drapeaux < 0 || ::fcntl(s.get(), F_SETFL, drapeaux & ~O_NONBLOCK) != 0) return Descripteur();
    return s;
}

bool ipv4_pointee(const std::string& ip) {
    int champs = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t chiffres = 0;
        int valeur = 0;
        // Reading stops at a fourth digit, enough to reject the field while keeping valeur below
        // 10000, so a long run of digits cannot overflow it. Leading zeros pass: "010" counts as
        // 10.
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && chiffres < 4) {
            valeur = valeur * 10 + (ip[i] - '0');
            ++i;
            ++chiffres;
        }
        if (chiffres == 0 || chiffres > 3 || valeur > 255) return false;
        ++champs;
        if (i == ip.size()) return champs == 4;
        if (ip[i] != '.' || champs == 4) return false;
        ++i;
    }
}

std::optional<std::string> prefixe_24(const std::string& ip) {
    if (!ipv4_pointee(ip)) return std::nullopt;
    return ip.substr(0, ip.rfind('.'));
}

// Starts no more threads than there are tasks, and none when n is 0. The task function runs on
// several threads at once without a lock, so it must allow that.
Pool::Pool(std::size_t n, int ouvriers, std::function<void(std::size_t)> tache) : tache_(std::move(tache)), n_(n) {
    const std::size_t nb = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, ouvriers)));
    fils_.reserve(nb);
    try {
        for (std::size_t i = 0; i < nb; ++i) fils_.emplace_back([this] { boucle(); });
    } catch (...) {
        {
            std::lock_guard l(m_);
            // Nothing more is handed out: threads already running finish their current task and
            // stop, and attendre() raises the error.
            suivante_ = n_;
            if (!erreur_) erreur_ = std::current_exception();
        }
        // Those already started still drain what is left; at least one must run.
        if (fils_.empty()) throw;
    }
}

// Joins without raising, so an error is lost unless attendre() is called first.
Pool::~Pool() {
    for (auto& f : fils_)
        if (f.joinable()) f.join();
}

void Pool::attendre() {
    for (auto& f : fils_)
        if (f.joinable()) f.join();
    std::exception_ptr e;
    {
        std::lock_guard l(m_);
        // Taking the error out means a second call returns normally.
        e = std::exchange(erreur_, nullptr);
    }
    if (e) std::rethrow_exception(e);
}

// If task 3 throws while task 4 is running on the other of two threads, 4 still finishes and 5
// onwards never start.
void Pool::boucle() {
    for (;;) {
        std::size_t i;
        {
            std::lock_guard l(m_);
            if (erreur_ || suivante_ >= n_) return;
            i = suivante_++;
        }
        try {
            tache_(i);
        } catch (...) {
            std::lock_guard l(m_);
            if (!erreur_) erreur_ = std::current_exception();
        }
    }
}

}  // namespace vistrel::video::outils
