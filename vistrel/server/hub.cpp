/*
 * Holds a bounded command queue between the web side and the control loop, and a short log that
 * pages read by sequence number. A full queue gives up its oldest ordinary command before it
 * touches a stop order, and each loss is written to both the process log and the page log.
 * Commands leave in one batch through drain_commands. The queue and the log each have their own
 * lock, and neither is held while the other is taken.
 */
#include "vistrel/server/hub.hpp"

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::server {

namespace {

const journal::Logger& log_hub() { return journal::logger("vistrel.server.hub"); }

// A missing or null field counts as 0, but a value that cannot be converted counts as 1, so a
// malformed "pan" never turns a move into a stop.
double nombre_ou_zero(const Json& c, const char* cle) {
    auto* v = membre(c, cle);
    if (!v || v->is_null()) return 0.0;
    try {
        return en_reel(*v);
    } catch (...) {
        return 1.0;  // not a number: not a stop
    }
}

std::string action_de(const Json& c) {
    auto* a = membre(c, "action");
    if (!a) return "?";
    return a->is_string() ? a->get<std::string>() : texte_de(*a);
}

constexpr std::size_t TAILLE_JOURNAL = 200;

}  // namespace

// Missing fields lean towards a stop: a camera_ptz command with no "kind" is a move, and without
// "pan" and "tilt" both read as 0, so it counts as one. With "pan" at 0.3 it does not.
bool est_ordre_arret(const Json& c) {
    if (!c.is_object()) return false;
    std::string action = action_de(c);
    if (action == "stop" || action == "divert_stop" || action == "video_stop") return true;
    if (action != "camera_ptz") return false;
    std::string kind = texte_ou(c, "kind", "move");
    if (kind == "stop") return true;
    if (kind == "move") return nombre_ou_zero(c, "pan") == 0.0 && nombre_ou_zero(c, "tilt") == 0.0;
    if (kind == "zoom") return nombre_ou_zero(c, "speed") == 0.0;
    return false;
}

void Hub::push_command(const Json& commande) {
    std::string perdue;
    bool perte = false;
    {
        std::lock_guard l(_cmd_lock);
        if (commandes_.size() < taille_file_) {
            commandes_.push_back(commande);
        } else {
            // Finds the oldest command that is not a stop: in [stop, move, cut] the move is
            // dropped and the new command joins the end.
            auto it = commandes_.begin();
            while (it != commandes_.end() && est_ordre_arret(*it)) ++it;
            if (it != commandes_.end()) {
                perdue = action_de(*it);
                commandes_.erase(it);
                commandes_.push_back(commande);
            } else if (est_ordre_arret(commande)) {
                // Every queued order is a stop: one stop does the work of all of them.
                perdue = action_de(commande);
                commandes_.clear();
                commandes_.push_back(Json{{"action", "stop"}});
            } else {
                perdue = action_de(commande);
            }
            perte = true;
        }
    }
    // Reported once the queue's lock is released, since log() takes the log's own lock.
    if (perte) {
        log_hub().warning("File de commandes pleine (%d) : « %s » perdue", static_cast<int>(taille_file_), perdue);
        log("error", "Ordre perdu (« " + perdue + " ») : la régie n'arrive plus à suivre");
    }
}

std::vector<Json> Hub::drain_commands() {
    std::lock_guard l(_cmd_lock);
    std::vector<Json> v(std::make_move_iterator(commandes_.begin()), std::make_move_iterator(commandes_.end()));
    commandes_.clear();
    return v;
}

void Hub::log(const std::string& niveau, const std::string& texte) {
    std::lock_guard l(log_lock_);
    // Numbers start at 1, so log_since(0) returns every entry still kept. A reader more than
    // TAILLE_JOURNAL entries behind misses the oldest ones.
    journal_.push_back({++seq_log_, murale_s(), niveau, texte});
    if (journal_.size() > TAILLE_JOURNAL) journal_.pop_front();
}

std::vector<EntreeJournalPage> Hub::log_since(std::int64_t seq) const {
    std::lock_guard l(log_lock_);
    std::vector<EntreeJournalPage> v;
    for (auto& e : journal_)
        if (e.seq > seq) v.push_back(e);
    return v;
}

}  // namespace vistrel::server
