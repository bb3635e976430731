#pragma once
// Sockets and worker pools shared by the discovery methods (not part of the component's
// interface).
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::video::outils {

// A file descriptor closed on destruction.
class Descripteur {
public:
    explicit Descripteur(int fd = -1) : fd_(fd) {}
    ~Descripteur() { fermer(); }
    Descripteur(Descripteur&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Descripteur& operator=(Descripteur&& o) noexcept;
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void fermer();

private:
    int fd_;
};

// A TCP connection to a dotted IPv4 address, established within `timeout` seconds; an empty
// descriptor on any network failure (refused, timed out, unreachable, not an address).
Descripteur connecter(const std::string& ip, int port, double timeout);

// Whether `ip` is four dotted decimal numbers of 0 to 255.
bool ipv4_pointee(const std::string& ip);
// The first three fields of a dotted IPv4 address; none for anything else.
std::optional<std::string> prefixe_24(const std::string& ip);

// Runs tache(0) ... tache(n - 1), handed out in that order, on at most `ouvriers` threads.
// The first error stops handing out the tasks not yet started; every thread is joined before
// attendre() (or the destructor) returns, and attendre() then raises that error.
class Pool {
public:
    Pool(std::size_t n, int ouvriers, std::function<void(std::size_t)> tache);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void attendre();

private:
    void boucle();

    std::function<void(std::size_t)> tache_;
    std::size_t n_;
    std::mutex m_;
    std::size_t suivante_ = 0;
    std::exception_ptr erreur_;
    std::vector<std::thread> fils_;
};

}  // namespace vistrel::video::outils
