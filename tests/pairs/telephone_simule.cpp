/*
 * Plays a phone over TCP that takes orders and sends events as JSON, one per line. While it runs,
 * a single thread, boucle, owns the sockets, clients_ and prochain_statut_; methods that must
 * touch these hand it a function through executer and wait until it has run. The settings, the
 * received lines and the counters are shared under m_ instead. lire cuts the bytes into lines,
 * traiter records and answers them, and cv_ wakes the attendre_ methods when a line arrives or a
 * link opens or closes.
 */
#include "pairs/telephone_simule.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "pairs/ports.hpp"

namespace essai {

using vistrel::Json;

namespace {

double maintenant() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Json membres_par_defaut() {
    Json m = Json::object();
    m["gimbal"] = true;
    m["moving"] = false;
    m["pan"] = 0.0;
    m["tilt"] = 0.0;
    m["zoom"] = 0.0;
    return m;
}

// Yields an empty text for anything but an object with a string under "c", so traiter can compare
// orders without more checks.
std::string texte_ordre(const Json& j) {
    if (!j.is_object()) return {};
    const auto it = j.find("c");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TelephoneSimule::TelephoneSimule(double periode_statut_s) : membres_(membres_par_defaut()), periode_(periode_statut_s) {
    reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ecouter();
    if (ecoute_ < 0) throw std::runtime_error("téléphone simulé : écoute impossible");
    prochain_statut_ = maintenant();
    fil_ = std::thread([this] { boucle(); });
}

TelephoneSimule::~TelephoneSimule() {
    // Set before the wake-up, so the woken thread sees it and leaves; clients_ is touched here
    // only once that thread has been joined.
    fin_.store(true);
    const std::uint64_t un = 1;
    [[maybe_unused]] auto r = ::write(reveil_, &un, sizeof un);
    if (fil_.joinable()) fil_.join();
    for (auto& c : clients_) ::close(c.fd);
    if (ecoute_ >= 0) ::close(ecoute_);
    ::close(reveil_);
}

void TelephoneSimule::ecouter() {
    int port = port_;
    const int fd = ecouter_local(port, true);
    if (fd < 0) return;
    port_ = static_cast<std::uint16_t>(port);
    ecoute_ = fd;
}

void TelephoneSimule::executer(std::function<void()> action) {
    std::unique_lock l(m_);
    actions_.push_back(std::move(action));
    // The action's rank: actions run in order of arrival, so once actions_faites_ reaches it, this
    // one is done. Calling this from boucle's own thread would wait for ever, as only that thread
    // advances the count.
    const std::uint64_t numero = ++actions_demandees_;
    const std::uint64_t un = 1;
    [[maybe_unused]] auto r = ::write(reveil_, &un, sizeof un);
    cv_.wait(l, [&] { return actions_faites_ >= numero || fin_.load(); });
}

void TelephoneSimule::boucle() {
    while (!fin_.load()) {
        double periode = 0.0;
        {
            std::lock_guard l(m_);
            periode = periode_;
        }
        int attente_ms = 50;
        if (periode > 0) {
            // Adding 1 ms makes up for the truncation: 0.0123 s left gives 13 ms, not 12, so poll
            // does not wake too early. A missed deadline gives 0, and no wait exceeds 50 ms.
            const double reste = prochain_statut_ - maintenant();
            attente_ms = std::clamp(static_cast<int>(reste * 1000.0) + 1, 0, 50);
        }
        std::vector<pollfd> p;
        p.push_back({reveil_, POLLIN, 0});
        p.push_back({ecoute_, POLLIN, 0});  // a negative descriptor is ignored by poll
        for (const auto& c : clients_) p.push_back({c.fd, POLLIN, 0});
        const int n = ::poll(p.data(), p.size(), attente_ms);
        if (n < 0 && errno != EINTR) break;
        if (fin_.load()) break;
        if (p[0].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(reveil_, &v, sizeof v);
        }
        for (;;) {
            std::function<void()> action;
            {
                std::lock_guard l(m_);
                if (actions_.empty()) break;
                action = std::move(actions_.front());
                actions_.pop_front();
            }
            // Run without m_, since fermer and statut_vers, which actions call, take it
            // themselves; counted only afterwards, so executer returns once the work is done.
            action();
            {
                std::lock_guard l(m_);
                ++actions_faites_;
            }
            cv_.notify_all();
        }
        // An action just run may have closed or replaced the listener, so the polled descriptor is
        // compared with the present one.
        if (ecoute_ >= 0 && (p[1].revents & POLLIN) && p[1].fd == ecoute_) {
            const int fd = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client that stops reading blocks a send for about 1 s; the send then fails and
                // ecrire_brut closes the link.
                timeval tv{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                Client c;
                c.fd = fd;
                {
                    std::lock_guard l(m_);
                    c.id = ++nb_liaisons_;
                    ++nb_ouvertes_;
                }
                clients_.push_back(std::move(c));
                cv_.notify_all();
            }
        }
        for (std::size_t i = 2; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Searched by descriptor and not by position: an action may have closed a client since
            // poll, leaving its fd at -1.
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == p[i].fd; });
            if (it != clients_.end()) lire(*it);
        }
        // fermer only marks a client with -1; the removal waits until no loop or reference is
        // using clients_.
        std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
        if (periode > 0 && maintenant() >= prochain_statut_) {
            prochain_statut_ = maintenant() + periode;
            for (auto& c : clients_) statut_vers(c);
            std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
        }
    }
    // Releases callers still waiting in executer, even if their action never ran.
    std::lock_guard l(m_);
    actions_faites_ = actions_demandees_;
    cv_.notify_all();
}

void TelephoneSimule::lire(Client& c) {
    char bloc[4096];
    const ssize_t n = ::recv(c.fd, bloc, sizeof bloc, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        fermer(c);
        return;
    }
    c.tampon.append(bloc, static_cast<std::size_t>(n));
    // A partial line stays in tampon until its newline comes. traiter may close the client, and
    // the lines left are then not handled.
    for (auto fin = c.tampon.find('\n'); fin != std::string::npos && c.fd >= 0; fin = c.tampon.find('\n')) {
        const std::string ligne = c.tampon.substr(0, fin);
        c.tampon.erase(0, fin + 1);
        traiter(c, ligne);
    }
}

void TelephoneSimule::traiter(Client& c, const std::string& ligne) {
    Json j;
    try {
        j = Json::parse(ligne);
    } catch (const std::exception&) {
        j = nullptr;
    }
    const std::string ordre = texte_ordre(j);
    std::optional<std::string> code, tenus;
    bool muet = false;
    {
        // The settings are copied under one lock and the answers sent after it: send may block,
        // and fermer takes m_ itself.
        std::lock_guard l(m_);
        lignes_.push_back({c.id, ligne, j});
        code = code_;
        tenus = tenus_par_;
        muet = muet_;
        // remote_ follows the request only if authority is being granted and nobody holds the
        // motors; otherwise it keeps its value, which the next status shows.
        if (ordre == "authority" && accorder_ && !tenus_par_ && j.contains("remote") && j["remote"].is_boolean())
            remote_ = j["remote"].get<bool>();
    }
    cv_.notify_all();
    if (ordre == "hello") {
        Json h = Json::object();
        h["e"] = "hello";
        h["authentication"] = code ? "token" : "none";
        if (!muet) ecrire(c, h);
        if (!code) {
            c.apparie = true;
            return;
        }
        const bool bon = j.contains("token") && j["token"].is_string() && j["token"].get<std::string>() == *code;
        if (!bon) {
            fermer(c);
            return;
        }
        c.apparie = true;
        Json a = Json::object();
        a["e"] = "authenticated";
        if (!muet) ecrire(c, a);
    } else if ((ordre == "move" || ordre == "zoom") && tenus) {
        Json e = Json::object();
        e["e"] = "error";
        e["reason"] = "motors owned";
        e["by"] = *tenus;
        if (!muet) ecrire(c, e);
    } else if (ordre == "ping") {
        Json p = Json::object();
        p["e"] = "pong";
        p["t"] = j.contains("t") ? j["t"] : Json(nullptr);
        if (!muet) ecrire(c, p);
    }
}

void TelephoneSimule::ecrire(Client& c, const Json& evenement) { ecrire_brut(c, evenement.dump() + "\n"); }

void TelephoneSimule::ecrire_brut(Client& c, const std::string& octets) {
    if (c.fd < 0) return;
    std::size_t ecrit = 0;
    while (ecrit < octets.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would by
        // default end the tests; after a partial send the loop goes on from ecrit.
        const ssize_t n = ::send(c.fd, octets.data() + ecrit, octets.size() - ecrit, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fermer(c);
            return;
        }
        ecrit += static_cast<std::size_t>(n);
    }
}

void TelephoneSimule::fermer(Client& c) {
    // Makes a second call do nothing, so nb_ouvertes_ drops once per link.
    if (c.fd < 0) return;
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    {
        std::lock_guard l(m_);
        --nb_ouvertes_;
    }
    cv_.notify_all();
}

void TelephoneSimule::statut_vers(Client& c) {
    if (!c.apparie) return;
    Json s = Json::object();
    {
        std::lock_guard l(m_);
        if (muet_) return;
        s["e"] = "status";
        s["remote"] = remote_;
        // Copied last, so a member called "e" or "remote" replaces the value set above.
        for (auto it = membres_.begin(); it != membres_.end(); ++it) s[it.key()] = it.value();
    }
    ecrire(c, s);
}

void TelephoneSimule::exiger_code(std::optional<std::string> code) {
    std::lock_guard l(m_);
    code_ = std::move(code);
}

void TelephoneSimule::moteurs_tenus(std::optional<std::string> par) {
    std::lock_guard l(m_);
    tenus_par_ = std::move(par);
    // Freeing the motors later does not give remote_ back; a new authority order must.
    if (tenus_par_) remote_ = false;
}

void TelephoneSimule::accorder_autorite(bool oui) {
    std::lock_guard l(m_);
    accorder_ = oui;
}

void TelephoneSimule::statut(Json membres) {
    std::lock_guard l(m_);
    membres_ = std::move(membres);
}

void TelephoneSimule::periode_statut(double s) {
    {
        std::lock_guard l(m_);
        periode_ = s;
    }
    executer([this] { prochain_statut_ = maintenant(); });
}

void TelephoneSimule::pousser_statut() {
    executer([this] {
        for (auto& c : clients_) statut_vers(c);
    });
}

void TelephoneSimule::muet(bool oui) {
    std::lock_guard l(m_);
    muet_ = oui;
}

void TelephoneSimule::raccrocher() {
    executer([this] {
        for (auto& c : clients_) fermer(c);
    });
}

void TelephoneSimule::refuser(bool oui) {
    executer([this, oui] {
        // Links already open stay; only new connections are turned away until ecouter runs again.
        if (oui && ecoute_ >= 0) {
            ::close(ecoute_);
            ecoute_ = -1;
        } else if (!oui && ecoute_ < 0) {
            ecouter();
        }
    });
}

void TelephoneSimule::envoyer_brut(std::string octets) {
    executer([this, o = std::move(octets)] {
        // Clients are added at the back, so the walk from the end finds the newest open one; with
        // none, nothing is sent.
        for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
            if (it->fd >= 0) {
                ecrire_brut(*it, o);
                return;
            }
        }
    });
}

void TelephoneSimule::envoyer(const Json& evenement) { envoyer_brut(evenement.dump() + "\n"); }

bool TelephoneSimule::remote() const {
    std::lock_guard l(m_);
    return remote_;
}

std::vector<TelephoneSimule::Ligne> TelephoneSimule::lignes() const {
    std::lock_guard l(m_);
    return lignes_;
}

std::vector<std::string> TelephoneSimule::textes(std::string_view c) const {
    std::lock_guard l(m_);
    std::vector<std::string> r;
    for (const auto& ligne : lignes_) {
        if (c.empty() || texte_ordre(ligne.json) == c) r.push_back(ligne.texte);
    }
    return r;
}

std::size_t TelephoneSimule::nombre(std::string_view c) const { return textes(c).size(); }

bool TelephoneSimule::attendre_ordres(std::string_view c, std::size_t n, double delai_s) const {
    std::unique_lock l(m_);
    // Counts the lines kept since the start or the last effacer, including those that came before
    // the call; an empty c matches every line. False means the delay ran out.
    return cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] {
        std::size_t k = 0;
        for (const auto& ligne : lignes_) {
            if (c.empty() || texte_ordre(ligne.json) == c) ++k;
        }
        return k >= n;
    });
}

int TelephoneSimule::liaisons() const {
    std::lock_guard l(m_);
    return nb_liaisons_;
}

int TelephoneSimule::ouvertes() const {
    std::lock_guard l(m_);
    return nb_ouvertes_;
}

bool TelephoneSimule::attendre_liaisons(int n, double delai_s) const {
    std::unique_lock l(m_);
    // This total only grows, so a link already closed still counts.
    return cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return nb_liaisons_ >= n; });
}

bool TelephoneSimule::attendre_ouvertes(int n, double delai_s) const {
    std::unique_lock l(m_);
    // Equality lets a test wait for a fall as well as a rise, such as 0 after raccrocher.
    return cv_.wait_for(l, std::chrono::duration<double>(delai_s), [&] { return nb_ouvertes_ == n; });
}

void TelephoneSimule::effacer() {
    std::lock_guard l(m_);
    lignes_.clear();
}

}  // namespace essai
