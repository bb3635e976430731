#pragma once
// Network namespaces of a test's own. Each EspaceReseau is a thread that left the machine's
// network for a new one and runs what it is handed there; sockets and threads made there stay
// there. ReseauEssai joins two of them by a veth pair: the engine's side holds 10.77.0.1/24,
// the devices' side the addresses it is given, both with multicast on. No packet leaves them.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace essai {

class EspaceReseau {
public:
    EspaceReseau();
    ~EspaceReseau();
    EspaceReseau(const EspaceReseau&) = delete;
    EspaceReseau& operator=(const EspaceReseau&) = delete;

    // Why the system refused the namespace, if it did.
    const std::optional<std::string>& refus() const { return refus_; }
    pid_t tid() const { return tid_; }
    // Runs `f` on the namespace's thread and waits; its error comes back here.
    void executer(const std::function<void()>& f);
    // A shell command run in the namespace; true when it succeeded.
    bool commande(const std::string& ligne);

private:
    void boucle();

    std::optional<std::string> refus_;
    pid_t tid_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool pret_ = false;
    bool fin_ = false;
    std::deque<std::function<void()>> travaux_;
    std::thread fil_;
};

inline constexpr const char* IP_MOTEUR = "10.77.0.1";

class ReseauEssai {
public:
    explicit ReseauEssai(const std::vector<std::string>& adresses_appareils);
    const std::optional<std::string>& refus() const { return refus_; }
    EspaceReseau moteur;
    EspaceReseau appareils;

private:
    std::optional<std::string> refus_;
};

}  // namespace essai
