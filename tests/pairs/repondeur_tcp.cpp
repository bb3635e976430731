/*
 * Runs a small TCP server on one background thread, which polls a wake-up pipe, the listening
 * socket and the open clients. The constructor listens before it starts the thread, so a test can
 * connect as soon as it returns. The thread stores what each connection sends under a mutex, and
 * the accessors copy it out under the same lock. The destructor wakes the thread through the pipe
 * and joins it before closing the descriptors it uses.
 */
#include "pairs/repondeur_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace essai {

RepondeurTcp::RepondeurTcp(const std::string& adresse, std::uint16_t port, Mode mode, std::string reponse)
    : mode_(mode), reponse_(std::move(reponse)) {
    ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int un = 1;
    ::setsockopt(ecoute_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, adresse.c_str(), &a.sin_addr);
    if (::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ecoute_, 64) != 0) {
        ::close(ecoute_);
        throw std::runtime_error("écoute impossible sur " + adresse + ":" + std::to_string(port));
    }
    socklen_t l = sizeof a;
    ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l);
    // Asked back from the socket, since a requested port of 0 is replaced by the one the system
    // chose.
    port_ = ntohs(a.sin_port);
    if (::pipe2(reveil_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, in the body: the loop uses the descriptors set above, and m_ and recus_, which
    // are declared after fil_.
    fil_ = std::thread([this] { boucle(); });
}

RepondeurTcp::~RepondeurTcp() {
    const char c = 0;
    // The loop's poll has no timeout, so without this byte the join could wait forever on an idle
    // server.
    [[maybe_unused]] auto n = ::write(reveil_[1], &c, 1);
    fil_.join();
    ::close(ecoute_);
    ::close(reveil_[0]);
    ::close(reveil_[1]);
}

int RepondeurTcp::connexions() const {
    std::lock_guard l(m_);
    return static_cast<int>(recus_.size());
}

std::vector<std::string> RepondeurTcp::recus() const {
    std::lock_guard l(m_);
    return recus_;
}

void RepondeurTcp::boucle() {
    struct Client {
        int fd;
        // Position in recus_, whose entries are never removed, so it stays right when other
        // clients leave.
        std::size_t index;
        bool repondu = false;
    };
    std::vector<Client> clients;
    for (;;) {
        // Slot 0 is the pipe, slot 1 the listener, and client i sits at i + 2. Clients accepted in
        // this round join the list after the scan, so the offset holds.
        std::vector<pollfd> p = {{reveil_[0], POLLIN, 0}, {ecoute_, POLLIN, 0}};
        for (const auto& c : clients) p.push_back({c.fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents) break;
        std::vector<Client> restants;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client c = clients[i];
            if (!p[i + 2].revents) {
                restants.push_back(c);
                continue;
            }
            char tampon[4096];
            const ssize_t n = ::recv(c.fd, tampon, sizeof tampon, 0);
            if (n <= 0) {
                ::close(c.fd);
                continue;
            }
            {
                std::lock_guard l(m_);
                recus_[c.index].append(tampon, static_cast<std::size_t>(n));
            }
            if (mode_ == Mode::RACCROCHER_APRES_LECTURE) {
                ::close(c.fd);
                continue;
            }
            if (mode_ == Mode::REPONDRE_PUIS_RACCROCHER) {
                ::send(c.fd, reponse_.data(), reponse_.size(), MSG_NOSIGNAL);
                ::close(c.fd);
                continue;
            }
            // Sent once per connection; later bytes are recorded without another answer.
            if (mode_ == Mode::REPONDRE && !c.repondu) {
                ::send(c.fd, reponse_.data(), reponse_.size(), MSG_NOSIGNAL);
                c.repondu = true;
            }
            restants.push_back(c);
        }
        clients = std::move(restants);
        if (p[1].revents & POLLIN) {
            const int fd = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::size_t index;
                {
                    // Recorded before the mode acts, so a connection closed at once still counts,
                    // with an empty string.
                    std::lock_guard l(m_);
                    index = recus_.size();
                    recus_.emplace_back();
                }
                if (mode_ == Mode::REINITIALISER) {
                    // No lingering: the close sends a reset, not an orderly end.
                    const linger sans{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &sans, sizeof sans);
                    ::close(fd);
                } else if (mode_ == Mode::RACCROCHER)
                    ::close(fd);
                else
                    clients.push_back({fd, index});
            }
        }
    }
    for (const auto& c : clients) ::close(c.fd);
}

}  // namespace essai
