#pragma once
// The rendezvous of the control-room loop and the web server (command queue and page log).
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::server {

struct EntreeJournalPage {
    std::int64_t seq = 0;
    double t = 0.0;
    std::string niveau;  // "info", "warn" or "error"
    std::string texte;
};

// A command whose loss would leave a camera moving or a diversion on air.
bool est_ordre_arret(const Json& commande);

class Hub {
public:
    explicit Hub(std::size_t taille_file = 64) : taille_file_(taille_file) {}

    // Queues a copy; under overload the oldest ordinary command goes first, never a stop order.
    void push_command(const Json& commande);
    std::vector<Json> drain_commands();

    void log(const std::string& niveau, const std::string& texte);
    std::vector<EntreeJournalPage> log_since(std::int64_t seq) const;

private:
    const std::size_t taille_file_;
    std::mutex _cmd_lock;
    std::deque<Json> commandes_;
    mutable std::mutex log_lock_;
    std::deque<EntreeJournalPage> journal_;
    std::int64_t seq_log_ = 0;
};

}  // namespace vistrel::server
