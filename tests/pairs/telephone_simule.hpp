#pragma once
// A simulated Tessarine phone on 127.0.0.1: a TCP server on an ephemeral port that speaks the
// gimbal's JSON lines. It answers the engine's hello (asking for its pairing code when told to,
// and hanging up on a wrong or missing one), pushes its status at a set rate, answers pings,
// follows authority requests, can refuse every order with "motors owned", go silent, hang up
// or stop listening, and records every line it receives.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace essai {

class TelephoneSimule {
public:
    struct Ligne {
        int liaison = 0;      // 1 for the first accepted connection, 2 for the next...
        std::string texte;    // the line as received, without its "\n"
        vistrel::Json json;   // the parsed line, null when it does not read
    };

    // `periode_statut_s`: interval between two pushed statuses (0: none pushed by itself).
    explicit TelephoneSimule(double periode_statut_s = 0.1);
    ~TelephoneSimule();
    TelephoneSimule(const TelephoneSimule&) = delete;
    TelephoneSimule& operator=(const TelephoneSimule&) = delete;

    std::uint16_t port() const { return port_; }

    // The phone asks for this code in its hello and hangs up on a missing or wrong one
    // (nothing: no code required).
    void exiger_code(std::optional<std::string> code);
    // While set, every "move" and "zoom" is answered with an "error" "motors owned" by that holder.
    void moteurs_tenus(std::optional<std::string> par);
    // Whether "authority" orders change the "remote" member of the status (true by default;
    // never while the motors are held).
    void accorder_autorite(bool oui);
    // Members of the status after "e" and "remote" ("remote" itself may be given to force it).
    // Default: gimbal true, moving false, pan 0.0, tilt 0.0, zoom 0.0.
    void statut(vistrel::Json membres);
    void periode_statut(double s);
    // One status at once on every paired link.
    void pousser_statut();
    // Nothing leaves the phone (no status, hello, pong or error) until muet(false).
    void muet(bool oui);
    // Closes every open link.
    void raccrocher();
    // Stops listening, so that openings are refused; false listens again on the same port.
    void refuser(bool oui);
    // Raw bytes, or one event as a line, on the newest open link.
    void envoyer_brut(std::string octets);
    void envoyer(const vistrel::Json& evenement);

    bool remote() const;
    std::vector<Ligne> lignes() const;
    // The raw texts of the received orders whose "c" is `c` (every line when empty).
    std::vector<std::string> textes(std::string_view c = {}) const;
    std::size_t nombre(std::string_view c) const;
    // Waits until at least n orders of that kind (any when empty) were received.
    bool attendre_ordres(std::string_view c, std::size_t n, double delai_s) const;
    // Connections accepted so far, and those open now.
    int liaisons() const;
    int ouvertes() const;
    bool attendre_liaisons(int n, double delai_s) const;
    bool attendre_ouvertes(int n, double delai_s) const;
    void effacer();

private:
    struct Client {
        int fd = -1;
        int id = 0;
        std::string tampon;
        bool apparie = false;  // said hello and, when asked, gave the right code
    };

    void boucle();
    // Runs `action` on the server thread and waits for it.
    void executer(std::function<void()> action);
    void ecouter();
    void lire(Client& c);
    void traiter(Client& c, const std::string& ligne);
    void ecrire(Client& c, const vistrel::Json& evenement);
    void ecrire_brut(Client& c, const std::string& octets);
    void fermer(Client& c);
    void statut_vers(Client& c);

    std::uint16_t port_ = 0;
    int ecoute_ = -1;
    int reveil_ = -1;
    std::atomic<bool> fin_{false};
    std::thread fil_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::deque<std::function<void()>> actions_;
    std::uint64_t actions_faites_ = 0, actions_demandees_ = 0;
    std::vector<Client> clients_;  // server thread only
    std::vector<Ligne> lignes_;
    int nb_liaisons_ = 0;
    int nb_ouvertes_ = 0;
    std::optional<std::string> code_;
    std::optional<std::string> tenus_par_;
    bool accorder_ = true;
    bool remote_ = false;
    bool muet_ = false;
    vistrel::Json membres_;
    double periode_ = 0.1;
    double prochain_statut_ = 0.0;
};

}  // namespace essai
