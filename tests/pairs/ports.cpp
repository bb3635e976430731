/*
 * Opens IPv4 TCP sockets for tests and finds out which port each one got. Binding to port 0 leaves
 * the choice to the system, and the bound socket is then asked for its own address to learn the
 * number. One entry point closes its socket and returns just the number; the other two return a
 * listening descriptor that the caller must close.
 */
#include "pairs/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace essai {

namespace {

sockaddr_in boucle_locale(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

int port_de(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
    return ntohs(a.sin_port);
}

}  // namespace

int port_libre() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket");
    sockaddr_in a = boucle_locale(0);
    // Read while the socket is still bound; once it is closed, nothing reserves the number for the
    // caller.
    const int port = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? port_de(s) : -1;
    ::close(s);  // nobody listens there now
    if (port <= 0) throw std::runtime_error("bind");
    return port;
}

int ecouter_local(int& port, bool non_bloquant, int file_attente) {
    return ecouter_sur("127.0.0.1", port, non_bloquant, file_attente);
}

int ecouter_sur(const char* adresse, int& port, bool non_bloquant, int file_attente) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_bloquant ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const int un = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a = boucle_locale(port);
    if (::inet_pton(AF_INET, adresse, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, file_attente) != 0) {
        ::close(fd);
        return -1;
    }
    // Written on success only: after a -1 the caller's value is unchanged.
    port = port_de(fd);
    return fd;
}

}  // namespace essai
