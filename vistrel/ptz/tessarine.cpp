/*
 * Carries speed orders to the phone and keeps the link to it alive. An order goes from move(),
 * zoom() or stop() through _send() to the current socket; a reader thread started for each
 * installed socket hands incoming lines to _recevoir(), which stores the status that
 * get_position() and remote_authority() consult. An upkeep thread repeats held orders and, once
 * _perdre() has emptied _sock, reopens the link with growing waits. connect() must come first,
 * since it installs the socket and starts that thread. _sock alone says which link is current, so
 * the loss of a replaced one is ignored.
 */
#include "vistrel/ptz/tessarine.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.tessarine"); }

constexpr std::size_t LECTURE_MAX = 4096;

bool est_blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// True for an empty line too, so the reader skips blank lines without parsing them.
bool que_des_blancs(std::string_view s) { return std::all_of(s.begin(), s.end(), est_blanc); }

// A number the phone sent, as a real; booleans and non-finite values are not taken.
std::optional<double> nombre_fini(const Json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const double x = v->get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// A text from the phone, safe to log and show: no control character, at most n characters.
std::string texte_du_telephone(const Json& v, std::size_t n) {
    std::string t = v.is_string() ? v.get<std::string>() : texte_de(v);
    // Control characters go before the cut, so they do not use up the n characters.
    return tronquer(sans_controles(t), n);
}

// "1" for 1.0, "0.25" for 0.25: the shortest text, without a useless ".0".
std::string secondes_courtes(double s) {
    std::string t = repr_reel(s);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
}

// The socket error of a failed call, a time-out read as the socket's own "timed out".
std::exception_ptr erreur_socket(int code) {
    if (code == EAGAIN || code == EWOULDBLOCK) return std::make_exception_ptr(ErreurDelai("timed out", code));
    return erreur_errno(code);
}

// Splits seconds for setsockopt: 2.5 gives 2 s and 500000 µs. The cap of 1e6 keeps the conversion
// to time_t in range.
timeval en_timeval(double s) {
    timeval tv{};
    // Written as a negation so that NaN takes this way out as well.
    if (!(s > 0)) return tv;  // zero: no time-out
    s = std::min(s, 1e6);
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
    // A tiny positive delay such as 1e-7 s truncates to zero, which the socket would read as "wait
    // for ever"; one microsecond keeps it a time-out.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

// Rounds up, so 0.0004 s waits 1 ms instead of not at all. Zero, negative and NaN also give 1 ms
// here, unlike en_timeval(), where they mean no time-out; the upper bound fits an int.
int en_millisecondes(double s) {
    if (!(s > 0)) return 1;
    return static_cast<int>(std::clamp(std::ceil(s * 1000.0), 1.0, 1e9));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

bool is_tessarine_url(std::string_view url) {
    const std::string s = minuscules(nettoyer(url));
    if (s.rfind("rtsp://", 0) != 0) return false;
    const std::string_view reste = std::string_view(s).substr(s.find("://") + 3);
    const auto barre = reste.find('/');
    std::string_view chemin = barre == std::string_view::npos ? std::string_view() : reste.substr(barre + 1);
    // Cutting the query before the slashes matters: "tessarine/?x=1" becomes "tessarine/", then
    // "tessarine". The other way round, the slash before "?" would stay.
    chemin = chemin.substr(0, chemin.find('?'));
    while (!chemin.empty() && chemin.front() == '/') chemin.remove_prefix(1);
    while (!chemin.empty() && chemin.back() == '/') chemin.remove_suffix(1);
    return chemin == "tessarine";
}

// Splits the address by hand: optional scheme, "//", authority, then the user part before "@".
// Each piece is a view into s, so only the returned code is copied out.
std::string tessarine_code(std::string_view url) {
    std::string s = nettoyer(url);
    // Tabs and line breaks inside an address are dropped, as URL parsers do.
    std::erase_if(s, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
    std::string_view reste = s;
    const auto deux_points = reste.find(':');
    // A scheme starts with an ASCII letter; the explicit bound at 0x80 keeps the locale from
    // letting other bytes through isalpha.
    if (deux_points != std::string_view::npos && deux_points > 0 &&
        std::isalpha(static_cast<unsigned char>(reste[0])) && static_cast<unsigned char>(reste[0]) < 0x80) {
        const auto schema = reste.substr(0, deux_points);
        const bool valide = std::all_of(schema.begin(), schema.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x80 && (std::isalnum(u) || c == '+' || c == '-' || c == '.');
        });
        if (valide) reste.remove_prefix(deux_points + 1);
    }
    if (reste.substr(0, 2) != "//") return {};
    // The authority ends at the first "/", "?" or "#", so an "@" further along in the path or
    // query is not taken for the end of the user part.
    const auto fin = reste.find_first_of("/?#", 2);
    const std::string_view autorite = reste.substr(2, fin == std::string_view::npos ? std::string_view::npos : fin - 2);
    const bool ouvrant = autorite.find('[') != std::string_view::npos;
    const bool fermant = autorite.find(']') != std::string_view::npos;
    // One kind of square bracket without the other means a broken IPv6 host, and no code is read
    // from it.
    if (ouvrant != fermant) return {};
    // The last "@" and, below, the first ":" are the separators, so a code may hold both
    // characters: "u:a:b@c@h" gives the user part "u:a:b@c" and the code "a:b@c".
    const auto arobase = autorite.rfind('@');
    if (arobase == std::string_view::npos) return {};
    const std::string_view utilisateur = autorite.substr(0, arobase);
    const auto separateur = utilisateur.find(':');
    if (separateur == std::string_view::npos) return {};
    return std::string(utilisateur.substr(separateur + 1));
}

// ---------------------------------------------------------------------------------------------
// Link

struct TessarineBackend::Prise {
    int fd = -1;
    ~Prise() {
        if (fd < 0) return;
        // Closing with unread bytes would answer with a reset, and the phone could lose the
        // last lines written (the "stop" of close()): drop what is waiting first.
        char poubelle[4096];
        // Non-blocking and limited to 64 reads of 4096 bytes (256 KiB), so a phone that keeps
        // sending cannot hold up the destructor.
        for (int i = 0; i < 64 && ::recv(fd, poubelle, sizeof poubelle, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd);
    }
    // Wakes a reader blocked on the socket at once; the descriptor itself stays until the
    // last holder lets it go.
    void couper() const { ::shutdown(fd, SHUT_RDWR); }
    // Ends our side after what was written: the phone reads it, then the end of the link.
    void finir() const { ::shutdown(fd, SHUT_WR); }
};

TessarineBackend::TessarineBackend(std::string host, int port, double latency_ms, double timeout, std::string token,
                                   Delais delais, std::shared_ptr<const Horloge> horloge)
    : PTZBackend(latency_ms, std::move(horloge)),
      host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      // The hello must be written as JSON text: a code that is not UTF-8 is read with
      // replacement characters rather than making every hello fail.
      token_(decoder_remplacement(token)),
      delais_(delais),
      _reprise_delai(delais.reconnexion_s) {
    // If this fails, reveil_ stays negative: _ouvrir() then polls the socket alone, and
    // destruction may have to wait for a connection attempt to time out.
    reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The order matters. close() runs first so that "stop" can still go out; then detruit_ shortens
// the readers' final drain, and the eventfd wakes an upkeep thread waiting in _ouvrir().
TessarineBackend::~TessarineBackend() {
    try {
        close();
    } catch (...) {
    }
    detruit_.store(true);
    _ferme.set();
    if (reveil_ >= 0) {
        const std::uint64_t un = 1;
        [[maybe_unused]] auto n = ::write(reveil_, &un, sizeof un);
    }
    std::vector<Fil> fils;
    Fil entretien;
    {
        // The threads are moved out and joined without the lock: the upkeep takes verrou_fils_ in
        // _installer(), so joining it while holding that lock could deadlock.
        std::lock_guard l(verrou_fils_);
        fils.swap(_lecteurs);
        entretien = std::move(_entretien_fil);
    }
    // The upkeep may still install a socket before it sees the end: cut it after joining.
    entretien.joindre();
    if (auto s = _sock.exchange(nullptr)) s->couper();
    for (auto& f : fils) f.joindre();
    if (reveil_ >= 0) ::close(reveil_);
}

// Two flags because connect() clears _ferme, whereas detruit_ is never cleared once set.
bool TessarineBackend::arret_demande() const { return _ferme.is_set() || detruit_.load(); }

// Tries the resolved addresses in turn and returns the first that connects; otherwise throws the
// error of the last one tried. The time-out applies to each address, so two silent ones at 3 s can
// take about 6 s.
TessarineBackend::PrisePtr TessarineBackend::_ouvrir() {
    addrinfo indices{};
    indices.ai_family = AF_UNSPEC;
    indices.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port_);
    const int r = ::getaddrinfo(host_.c_str(), service.c_str(), &indices, &res);
    if (r != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        // For EAI_SYSTEM the real cause is in errno, not in the resolver's own code.
        if (r == EAI_SYSTEM) lever_errno(errno);
        throw ErreurOS("[Errno " + std::to_string(r) + "] " + ::gai_strerror(r));
    }
    std::exception_ptr derniere;
    PrisePtr prise;
    const int attente_ms = en_millisecondes(timeout_);
    for (addrinfo* a = res; a && !prise; a = a->ai_next) {
        auto p = std::make_shared<Prise>();
        // Non-blocking during the connection only, so that the wait happens in poll(), where it
        // has a limit and can be woken by reveil_. Each "continue" below drops p, which closes the
        // descriptor.
        p->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (p->fd < 0) {
            derniere = erreur_errno(errno);
            continue;
        }
        int code = 0;
        if (::connect(p->fd, a->ai_addr, a->ai_addrlen) != 0) code = errno;
        if (code == EINPROGRESS) {
            pollfd attente[2] = {{p->fd, POLLOUT, 0}, {reveil_, POLLIN, 0}};
            int n = 0;
            do {
                // With a count of 1 the second entry is left alone and its revents keeps the
                // initial 0, so the test on attente[1] stays false.
                n = ::poll(attente, reveil_ >= 0 ? 2 : 1, attente_ms);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                derniere = std::make_exception_ptr(ErreurDelai("timed out", ETIMEDOUT));
                continue;
            }
            if (n < 0) {
                derniere = erreur_errno(errno);
                continue;
            }
            // The object is being destroyed: leave the loop rather than try the next address.
            if (attente[1].revents & POLLIN) {
                derniere = std::make_exception_ptr(ErreurConnexion("liaison Tessarine fermée", ECONNABORTED));
                break;
            }
            // POLLOUT only says that the attempt has ended; SO_ERROR tells whether it succeeded,
            // with 0 for a connection.
            socklen_t taille = sizeof code;
            if (::getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &code, &taille) != 0) code = errno;
        }
        if (code != 0) {
            derniere = erreur_errno(code);
            continue;
        }
        // Back to blocking mode, without which the send and receive time-outs set below would have
        // no effect and the reader would spin on EAGAIN.
        const int drapeaux = ::fcntl(p->fd, F_GETFL);
        ::fcntl(p->fd, F_SETFL, drapeaux & ~O_NONBLOCK);
        // Orders are short lines: without this option the system could hold one back until earlier
        // data is acknowledged.
        const int un = 1;
        ::setsockopt(p->fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        const timeval tv = en_timeval(timeout_);
        ::setsockopt(p->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(p->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        prise = std::move(p);
    }
    ::freeaddrinfo(res);
    if (!prise) {
        if (derniere) std::rethrow_exception(derniere);
        throw ErreurOS("[Errno " + std::to_string(EAI_NONAME) + "] " + ::gai_strerror(EAI_NONAME));
    }
    return prise;
}

// Everything up to the authority wish happens under _lock, so no order from another thread can
// slip in before the hello. The reader starts last, after the two pairing flags are reset, so it
// cannot have its answers wiped.
bool TessarineBackend::_installer(const PrisePtr& prise, bool si_ouvert) {
    {
        std::lock_guard l(_lock);
        // close() sets _ferme before it takes the lock: tested under the lock, a link closed
        // meanwhile never gets a socket installed after close() has run.
        if (si_ouvert && arret_demande()) {
            _fermer_socket(prise);
            return false;
        }
        // Cutting the previous socket wakes its reader, which sees that _sock has changed and
        // ends; its call to _perdre() then does nothing.
        if (auto ancienne = _sock.exchange(prise); ancienne && ancienne != prise) ancienne->couper();
        _exige_code.store(false);
        _authentifie.store(false);
        Json hello = Json::object();
        hello["c"] = "hello";
        hello["protocol"] = PROTOCOL;
        if (!token_.empty()) hello["token"] = token_;
        _send(hello);
        if (const int voulue = _autorite_voulue.load(); voulue >= 0) {
            Json autorite = Json::object();
            autorite["c"] = "authority";
            autorite["remote"] = voulue == 1;
            _send(autorite);
        }
    }
    // Taken only after _lock has been released, as the lock order demands. Finished readers are
    // removed here so the list does not grow with each reconnection.
    std::lock_guard l(verrou_fils_);
    std::erase_if(_lecteurs, [](const Fil& f) { return f.termine(); });
    _lecteurs.emplace_back("tessarine-rx", [this, prise]() { _boucle_lecture(prise); });
    return true;
}

void TessarineBackend::connect() {
    // Must precede _installer(): a reader or upkeep thread that finds _ferme set leaves at once.
    _ferme.clear();
    _reprise_delai.store(delais_.reconnexion_s);
    // An exception from _ouvrir() goes to the caller. On a first connect the upkeep does not exist
    // yet, so nothing retries in the background.
    _installer(_ouvrir());
    {
        std::lock_guard l(verrou_fils_);
        // One upkeep thread serves successive links: it is started again only if the former one
        // has ended, as it does after close().
        if (_entretien_fil.termine()) _entretien_fil = Fil("tessarine-tx", [this]() { _entretien(); });
    }
    log().info("Tessarine connecté → %s:%d", host_, port_);
}

void TessarineBackend::close() {
    // Set before waiting for _lock, so that a reconnection under way sees it in _installer() and
    // _perdre() plans no new attempt.
    _ferme.set();
    std::lock_guard l(_lock);
    if (_sock.load()) {
        try {
            // Takes the recursive _lock a second time. A failed write goes through _perdre(),
            // which empties _sock, hence the fresh load below.
            stop();
        } catch (...) {
        }
    }
    // A cut with the phone's lines still unread would answer with a reset that drops the
    // "stop" not yet sent: end our side only, and let the reader see the phone end its own.
    if (auto prise = _sock.load()) {
        // The reader holds its own reference to the socket, so emptying _sock does not close the
        // descriptor while it drains the last bytes.
        prise->finir();
        PrisePtr attendue = prise;
        _sock.compare_exchange_strong(attendue, nullptr);
    }
    std::lock_guard ls(_verrou_status);
    _status.store(nullptr);
    _remote.store(false);
}

void TessarineBackend::_fermer_socket(const PrisePtr& prise) {
    if (!prise) return;
    prise->couper();
    // The exchange empties _sock only if it still holds this socket, so a newer link survives. It
    // overwrites its first argument on failure, hence the copy.
    PrisePtr attendue = prise;
    _sock.compare_exchange_strong(attendue, nullptr);
}

// Writes one line and reports whether the phone seems to be there. False means no socket, a failed
// write, or a line written while the last status is out of date.
bool TessarineBackend::_send(const Json& message) {
    const PrisePtr prise = _sock.load();
    if (!prise) {
        _noter_echec("liaison Tessarine fermée");
        return false;
    }
    const std::string ligne = ecrire_json(message, FormeJson::serree) + "\n";
    {
        // Held for the whole line: send() may accept only part of it, and another thread writing
        // between two parts would mix two JSON objects.
        std::lock_guard l(_lock);
        std::size_t ecrit = 0;
        while (ecrit < ligne.size()) {
            // MSG_NOSIGNAL turns a write on a broken link into an EPIPE error instead of a signal
            // that ends the process by default.
            const ssize_t n = ::send(prise->fd, ligne.data() + ecrit, ligne.size() - ecrit, MSG_NOSIGNAL);
            if (n >= 0) {
                ecrit += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            const auto erreur = erreur_socket(errno);
            try {
                std::rethrow_exception(erreur);
            } catch (const std::exception& e) {
                log().warning("Envoi Tessarine échoué : %s", e.what());
                _noter_echec(e);
            }
            _perdre(prise);
            return false;
        }
    }
    // A successful send() only means that the system took the bytes, so the age of the last status
    // is checked too. With a limit of 1 s, a status from 20.0 makes a send at 21.2 return false.
    // Before the first status nothing is held against the link.
    const auto statut = _status.load();
    if (!statut || maintenant() - statut->a <= delais_.status_perime_s) return true;
    _noter_echec("aucun statut du téléphone depuis " + secondes_courtes(delais_.status_perime_s) + " s");
    return false;
}

// A sender and the reader can both report the same loss: the first empties _sock, and the second
// finds its socket no longer current and returns.
void TessarineBackend::_perdre(const PrisePtr& prise) {
    std::lock_guard l(_lock);
    const PrisePtr courante = _sock.load();
    if (prise && prise != courante) return;
    // The interface must never keep showing the orientation of a camera that no longer answers.
    _status.store(nullptr);
    _last_move.reset();
    _last_zoom.reset();
    _remote.store(false);
    if (!_ferme.is_set() && courante) {
        log().warning("Tessarine %s:%d : liaison perdue, reprise en tâche de fond", host_, port_);
        // The wait before the next attempt counts from the loss, not from the last connection.
        _reprise_a.store(maintenant());
    }
    _fermer_socket(courante);
}

// Gathers bytes until a line end and passes on whole lines. It leaves when the link is closed,
// replaced, ended by the phone, in error or over the line limit, and then reports a refusal,
// drains or declares the loss as the case requires.
void TessarineBackend::_boucle_lecture(PrisePtr prise) {
    if (!prise) prise = _sock.load();
    if (!prise) return;
    std::string tampon;
    char bloc[LECTURE_MAX];
    bool deborde = false;
    while (!_ferme.is_set() && _sock.load() == prise) {
        const ssize_t n = ::recv(prise->fd, bloc, sizeof bloc, 0);
        if (n < 0) {
            // A read time-out only brings the loop back to its checks.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        tampon.append(bloc, static_cast<std::size_t>(n));
        // One read may hold several lines and the start of another: complete ones are handled from
        // debut onwards, and the tail stays in tampon for the next read.
        std::size_t debut = 0;
        for (auto fin = tampon.find('\n'); fin != std::string::npos; fin = tampon.find('\n', debut)) {
            const std::string_view ligne(tampon.data() + debut, fin - debut);
            debut = fin + 1;
            // Lines of a link that is no longer current change nothing.
            if (_sock.load() != prise) break;
            if (!que_des_blancs(ligne)) _recevoir(ligne);
        }
        tampon.erase(0, std::min(debut, tampon.size()));
        // Tested after complete lines are removed, so only an unfinished line counts, however many
        // short ones arrived together.
        if (tampon.size() > LIGNE_MAX) {
            log().warning("Tessarine %s:%d : ligne de plus de %d octets sans fin de ligne, liaison coupée", host_, port_,
                          static_cast<int>(LIGNE_MAX));
            deborde = true;
            break;
        }
    }
    // The phone asked for a code, never confirmed it and then the link ended: that is read as a
    // refusal. It must be tested before _perdre(), which empties _sock.
    if (!deborde && _sock.load() == prise && _exige_code.load() && !_authentifie.load()) _annoncer_refus();
    if (_ferme.is_set() && !detruit_.load()) {
        // Closed by us: read until the phone ends its side (it has then read our last lines),
        // for a second at most, so the descriptor closes with nothing unread.
        const timeval court = en_timeval(0.05);
        ::setsockopt(prise->fd, SOL_SOCKET, SO_RCVTIMEO, &court, sizeof court);
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // With the 50 ms read time-out, a silent phone still lets this loop look at the limit and
        // at detruit_ about twenty times a second.
        while (std::chrono::steady_clock::now() < limite && !detruit_.load()) {
            const ssize_t n = ::recv(prise->fd, bloc, sizeof bloc, 0);
            if (n == 0) break;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
    }
    _perdre(prise);
}

// Runs on the reader thread. Lines that do not parse, are not objects or have no text in "e" are
// dropped without touching the link.
void TessarineBackend::_recevoir(std::string_view ligne) {
    Json v;
    try {
        v = lire_json(ligne);
    } catch (const std::exception&) {
        return;
    }
    if (!v.is_object()) return;
    const Json* e = membre(v, "e");
    if (!e || !e->is_string()) return;
    const std::string& evenement = e->get_ref<const std::string&>();
    if (evenement == "hello") {
        const Json* a = membre(v, "authentication");
        // Stored either way, so a hello that does not ask for a token clears the flag.
        _exige_code.store(a && a->is_string() && a->get_ref<const std::string&>() == "token");
    } else if (evenement == "authenticated") {
        _authentifie.store(true);
    } else if (evenement == "error") {
        const Json* r = membre(v, "reason");
        const Json* b = membre(v, "by");
        const bool moteurs_tenus = r && r->is_string() && r->get_ref<const std::string&>() == "motors owned";
        const std::string raison = r ? texte_du_telephone(*r, TEXTE_TELEPHONE_MAX) : std::string("refus");
        // Cut at 200 characters before nettoyer() and at 100 after, so the final limit applies to
        // what nettoyer() leaves.
        const std::string par = b ? tronquer(nettoyer(texte_du_telephone(*b, TEXTE_TELEPHONE_MAX * 2)),
                                             TEXTE_TELEPHONE_MAX)
                                  : std::string();
        const std::string phrase =
            moteurs_tenus && !par.empty() ? "moteurs tenus sur l'iPhone par " + par : "l'iPhone refuse : " + raison;
        log().warning("Tessarine %s:%d : %s", host_, port_, phrase);
        // Kept beyond this event: each later status that shows no authority puts the phrase back
        // as the last error, until one shows authority.
        _refus_moteurs.store(std::make_shared<const std::string>(phrase));
        _noter_echec(phrase);
    } else if (evenement == "status") {
        const Json* remote = membre(v, "remote");
        // Read before the move of v below, since the pointer looks into that object. A missing
        // "remote" counts as false.
        const bool distant = remote && vrai(*remote);
        {
            std::lock_guard ls(_verrou_status);
            if (_ferme.is_set()) return;
            _status.store(std::make_shared<const StatutRecu>(StatutRecu{std::move(v), maintenant()}));
            _remote.store(distant);
        }
        _noter_reponse();
        // Only a status brings the wait back to its short value, not the mere opening of a socket;
        // a link that opens and drops without a status keeps its longer wait.
        _reprise_delai.store(delais_.reconnexion_s);
        // A motor refusal stays shown for as long as the phone keeps its motors.
        if (_remote.load()) {
            _refus_moteurs.store(nullptr);
        } else if (auto refus = _refus_moteurs.load()) {
            fixer_derniere_erreur(*refus);
        }
    } else if (evenement == "pong") {
        if (const auto t = nombre_fini(membre(v, "t"))) {
            // A round trip from the future or past any measure is no round trip: ignored.
            const double ms = (maintenant() - *t) * 1000.0;
            if (std::isfinite(ms) && ms >= 0.0) fixer_latency_ms(ms);
        }
    }
}

void TessarineBackend::_annoncer_refus() {
    const std::string phrase = token_.empty() ? "l'iPhone demande son mot de passe (Réglages › Local network › "
                                                "Pairing dans l'app) : ajoutez la caméra avec ce code"
                                              : "mot de passe de l'iPhone refusé";
    log().warning("Tessarine %s:%d : %s", host_, port_, phrase);
    _noter_echec(phrase);
    // token_ never changes, so a new attempt would present the same code; hence the long wait,
    // which starts when the reader calls _perdre() just after.
    _reprise_delai.store(delais_.reprise_refus_s);
}

// Returns a shared reference, so the caller's status stays whole even if the reader replaces it
// meanwhile. An age exactly equal to the limit is still fresh.
std::shared_ptr<const TessarineBackend::StatutRecu> TessarineBackend::_status_frais() const {
    auto statut = _status.load();
    if (!statut) return nullptr;
    if (maintenant() - statut->a <= delais_.status_perime_s) return statut;
    return nullptr;
}

// The optional always holds a value: no status, or one out of date, gives false rather than empty.
std::optional<bool> TessarineBackend::remote_authority() const { return _status_frais() && _remote.load(); }

// ---------------------------------------------------------------------------------------------
// Orders

double TessarineBackend::preparer(double vitesse) const {
    const double v = clamp(vitesse);
    // Magnitudes under 0.001 become an exact 0.0, which the upkeep recognises as a stop and does
    // not repeat. The rounding below lets nearly equal speeds compare as the same order.
    if (std::fabs(v) < 0.001) return 0.0;
    return arrondi(v, 4);
}

Resultat TessarineBackend::move(double pan, double tilt) {
    std::lock_guard l(_lock);
    const double p = preparer(pan);
    const double t = preparer(tilt);
    const double maintenant_s = maintenant();
    const std::pair<double, double> paire{p, t};
    // The same pair within repeat_s is not sent again: after a send at 5.00, a repeat at 5.04
    // returns true without writing, and the upkeep renews the order from 5.10.
    if (_last_move && *_last_move == paire && maintenant_s - _last_move_at < delais_.repeat_s) {
        _ping_si_besoin();
        return true;
    }
    // Recorded before the send, so that if the write fails _perdre() clears it and the order is
    // not replayed on the next link.
    _last_move = paire;
    _last_move_at = maintenant_s;
    Json m = Json::object();
    m["c"] = "move";
    m["pan"] = p;
    m["tilt"] = t;
    const bool r = _send(m);
    _ping_si_besoin();
    return r;
}

// Same rule as move() but with its own memory, so a zoom order neither delays nor replaces a held
// pan and tilt. It sends no ping.
Resultat TessarineBackend::zoom(double speed) {
    std::lock_guard l(_lock);
    const double v = preparer(speed);
    const double maintenant_s = maintenant();
    if (_last_zoom && *_last_zoom == v && maintenant_s - _last_zoom_at < delais_.repeat_s) return true;
    _last_zoom = v;
    _last_zoom_at = maintenant_s;
    Json m = Json::object();
    m["c"] = "zoom";
    m["speed"] = v;
    return _send(m);
}

Resultat TessarineBackend::stop() {
    std::lock_guard l(_lock);
    // Forgotten before the send so the upkeep cannot restart the motion, and so that the same move
    // right after a stop is sent instead of being taken for a repeat.
    _last_move.reset();
    _last_zoom.reset();
    Json m = Json::object();
    m["c"] = "stop";
    return _send(m);
}

void TessarineBackend::set_authority(bool remote) {
    // Stored before the send: with no link the message is lost, but _installer() sends the wish
    // again after the next hello.
    _autorite_voulue.store(remote ? 1 : 0);
    Json m = Json::object();
    m["c"] = "authority";
    m["remote"] = remote;
    _send(m);
}

std::optional<Position> TessarineBackend::get_position() {
    const auto statut = _status_frais();
    if (!statut) return std::nullopt;
    const Json& o = statut->objet;
    // Only a "gimbal" that is present and false rules out a position; a status without that field
    // is accepted.
    if (const Json* g = membre(o, "gimbal"); g && !vrai(*g)) return std::nullopt;
    Position p;
    const Json* moving = membre(o, "moving");
    p.moving = moving && vrai(*moving);
    p.pan = nombre_fini(membre(o, "pan"));
    p.tilt = nombre_fini(membre(o, "tilt"));
    p.zoom = nombre_fini(membre(o, "zoom"));
    // A missing axis stays empty, but with no axis at all there is no position, even if "moving"
    // was given.
    if (!p.pan && !p.tilt && !p.zoom) return std::nullopt;
    return p;
}

// Called from move() alone, so latency is measured only while such orders arrive, at most once per
// ping_s.
void TessarineBackend::_ping_si_besoin() {
    const double maintenant_s = maintenant();
    if (maintenant_s - _ping_at < delais_.ping_s) return;
    _ping_at = maintenant_s;
    Json m = Json::object();
    m["c"] = "ping";
    m["t"] = maintenant_s;
    _send(m);
}

// ---------------------------------------------------------------------------------------------
// Upkeep and reconnection

void TessarineBackend::_entretien() {
    while (true) {
        // The wait on _ferme both paces the loop and ends it after close(); detruit_ covers
        // destruction.
        if (_ferme.wait_for(delais_.tic_s) || detruit_.load()) return;
        // Done without _lock, because opening a connection can take seconds and would block the
        // orders.
        if (!_sock.load()) {
            _reprendre();
            continue;
        }
        std::lock_guard l(_lock);
        const double maintenant_s = maintenant();
        // A zero order is never repeated: the phone stops by itself when orders cease.
        if (_last_move && *_last_move != std::pair<double, double>{0.0, 0.0} &&
            maintenant_s - _last_move_at >= delais_.repeat_s) {
            _last_move_at = maintenant_s;
            Json m = Json::object();
            m["c"] = "move";
            m["pan"] = _last_move->first;
            m["tilt"] = _last_move->second;
            _send(m);
        }
        // Tested after the move was sent: if that write lost the link, _last_zoom is now empty and
        // nothing more goes out.
        if (_last_zoom && *_last_zoom != 0.0 && maintenant_s - _last_zoom_at >= delais_.repeat_s) {
            _last_zoom_at = maintenant_s;
            Json m = Json::object();
            m["c"] = "zoom";
            m["speed"] = *_last_zoom;
            _send(m);
        }
    }
}

void TessarineBackend::_reprendre() {
    if (arret_demande()) return;
    if (maintenant() - _reprise_a.load() < _reprise_delai.load()) return;
    // Stamped before the attempt, so its duration counts as waiting: after 3 s of time-out, a wait
    // of 1 s has already passed by the next tick.
    _reprise_a.store(maintenant());
    PrisePtr prise;
    try {
        prise = _ouvrir();
    } catch (const ErreurOS& e) {
        _noter_echec(e);
        // With the default values, repeated failures give waits of 1, 2, 4, 8 and then 10 s.
        const double delai = std::min(delais_.reconnexion_max_s, 2.0 * _reprise_delai.load());
        _reprise_delai.store(delai);
        log().debug("Tessarine : reprise échouée (%s), prochaine dans %.1f s", e.what(), delai);
        return;
    }
    // False when the link was closed while the connection was opening; that socket is dropped and
    // not counted.
    if (!_installer(prise, true)) return;
    reconnexions_.fetch_add(1);
    log().info("Tessarine reconnecté → %s:%d", host_, port_);
}

}  // namespace vistrel::ptz
