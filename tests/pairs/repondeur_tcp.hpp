#pragma once
// A TCP listener that answers every connection one way: hangs up at once, answers fixed bytes
// to the first bytes received (and hangs up after, if asked), says nothing, hangs up once it
// has read, or resets the connection as soon as it is accepted (a firewall's reset). It counts the connections and keeps what each one sent. Bound on a chosen address (port 0: a free one).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace essai {

class RepondeurTcp {
public:
    enum class Mode { RACCROCHER, REPONDRE, SILENCE, RACCROCHER_APRES_LECTURE, REPONDRE_PUIS_RACCROCHER, REINITIALISER };

    RepondeurTcp(const std::string& adresse, std::uint16_t port, Mode mode, std::string reponse = {});
    ~RepondeurTcp();
    RepondeurTcp(const RepondeurTcp&) = delete;
    RepondeurTcp& operator=(const RepondeurTcp&) = delete;

    std::uint16_t port() const { return port_; }
    int connexions() const;
    // What each connection sent, in the order they were accepted.
    std::vector<std::string> recus() const;

private:
    void boucle();

    Mode mode_;
    std::string reponse_;
    int ecoute_ = -1;
    int reveil_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread fil_;
    mutable std::mutex m_;
    std::vector<std::string> recus_;
};

}  // namespace essai
