#include "vistrel_main/arret.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vistrel/app.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/server/commandes/raison_arret.hpp"

namespace vistrel_main {

using namespace vistrel;

namespace {

const journal::Logger& log() { return journal::logger("main"); }

constexpr char RAISON_STDIN[] = "fin de stdin : l'interface a disparu";
constexpr char RAISON_SIGTERM[] = "signal SIGTERM";
constexpr char RAISON_SIGHUP[] = "signal SIGHUP";
constexpr unsigned char OCTET_DEMANDE = 0;
constexpr unsigned char BIT_SECOND = 0x80;

}  // namespace

struct ArretExterne::Etat {
    std::mutex m_app;
    VistrelApp* app = nullptr;  // guarded by m_app; nothing once the guard is destroyed
    double delai_s = vistrel::VistrelApp::ARRET_EXTERNE_S;
    Sortie sortie;
    std::atomic<bool> demande{false};
    std::atomic<const char*> raison{nullptr};
    int reveil[2] = {-1, -1};  // written by the handler, read by the guard

    void reveiller(unsigned char octet) const {
        ssize_t r = ::write(reveil[1], &octet, 1);
        (void)r;
    }
};

namespace {

// The guard whose handlers are installed; kept for the whole process once set.
std::atomic<ArretExterne::Etat*> etat_signaux{nullptr};

// Whether the process was started with a standard input (until checked: yes).
std::atomic<bool> stdin_presente{true};

extern "C" void gestionnaire(int n) {
    const int e = errno;
    ArretExterne::Etat* etat = etat_signaux.load();
    if (etat) {
        if (etat->demande.load()) {
            etat->reveiller(static_cast<unsigned char>(BIT_SECOND | n));
        } else {
            const char* attendu = nullptr;
            etat->raison.compare_exchange_strong(attendu, n == SIGTERM ? RAISON_SIGTERM : RAISON_SIGHUP);
            etat->demande.store(true);
            etat->reveiller(OCTET_DEMANDE);
        }
    }
    errno = e;
}

// Runs `travail` on a thread of its own and waits for it at most `delai_s`.
void borne(const char* nom, double delai_s, std::function<void()> travail) {
    auto fini = std::make_shared<Evenement>();
    Fil f(nom, [fini, travail = std::move(travail)] {
        travail();
        fini->set();
    }, true);
    fini->wait_for(delai_s);
}

void sortir(const std::shared_ptr<ArretExterne::Etat>& etat, int code) {
    if (etat->sortie) return etat->sortie(code);
    if (terminer_aides_son() > 0) borne("arret-journal", 1.0, [] { journal::vider_tout(); });
    ::_exit(code);
}

// A stop signal after a first request: the engine leaves now with 128 + N.
void second_signal(const std::shared_ptr<ArretExterne::Etat>& etat, int n) {
    const int code = 128 + n;
    demander_sortie(code);
    bool couper;
    {
        std::lock_guard l(etat->m_app);
        couper = !etat->app || etat->app->arret_en_cours();
    }
    // A loop still running leaves through the ordered shutdown; one under way is cut short,
    // and so is the destruction of the application after it.
    if (couper) {
        borne("arret-journal", 2.0, [] { journal::vider_tout(); });
        sortir(etat, code);
    }
}

void executer(const std::shared_ptr<ArretExterne::Etat>& etat) {
    unsigned char octet = 0;
    for (;;) {
        ssize_t n = ::read(etat->reveil[0], &octet, 1);
        if (n == 1 && octet == OCTET_DEMANDE) break;
        // A second Ctrl-C needs no external request before it; a second signal cannot come first.
        if (n == 1 && octet == (BIT_SECOND | SIGINT)) second_signal(etat, SIGINT);
        if (n == 1) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
    const char* raison = etat->raison.load();
    log().warning("Arrêt demandé (%s)", raison ? raison : "?");
    std::shared_ptr<server::Hub> hub;
    // Before the command: the page then says which stop it was.
    server::commandes::noter_raison_arret(raison ? raison : "?");
    {
        std::lock_guard l(etat->m_app);
        if (etat->app) hub = etat->app->hub;
    }
    if (hub) hub->push_command(Json{{"action", "shutdown"}});
    {
        // The ordered stop keeps within the time left before the cut below.
        std::lock_guard l(etat->m_app);
        if (etat->app) etat->app->noter_arret_externe(etat->delai_s);
    }

    const double fin = monotone_s() + etat->delai_s;
    for (;;) {
        const double reste = fin - monotone_s();
        if (reste <= 0) break;
        pollfd p{etat->reveil[0], POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(reste * 1000) + 1);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        ssize_t n = ::read(etat->reveil[0], &octet, 1);
        if (n == 1 && (octet & BIT_SECOND)) second_signal(etat, octet & ~BIT_SECOND);
    }
    const double delai = etat->delai_s;
    borne("arret-journal", 2.0, [delai] {
        log().error("Arrêt propre bloqué depuis %s s : arrêt immédiat du moteur", fixe(delai, 0));
        journal::vider_et_fermer();
    });
    sortir(etat, 1);
}

}  // namespace

int terminer_aides_son() {
    const int n = audio::terminer_aides();
    // Ended inside it, it could leave the library's database locked for every sound program.
    if (n == 1) {
        log().warning("Arrêt : un programme du son attend la fin de l'initialisation de la bibliothèque son, il "
                      "partira dès qu'elle répondra");
    } else if (n > 1) {
        log().warning("Arrêt : %d programmes du son attendent la fin de l'initialisation de la bibliothèque son, ils "
                      "partiront dès qu'elle répondra", n);
    }
    return n;
}

int _mettre_a_l_ecart(int fd) { return fd; }

bool occuper_descripteurs_standard() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this very one.
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
        if (fd == 0) stdin_presente.store(false);
    }
    return stdin_presente.load();
}

ArretExterne::ArretExterne(VistrelApp* app, std::optional<double> delai_s, Sortie sortie)
    : etat_(std::make_shared<Etat>()) {
    etat_->app = app;
    etat_->delai_s = delai_s.value_or(vistrel::VistrelApp::ARRET_EXTERNE_S);
    etat_->sortie = std::move(sortie);
    if (::pipe2(etat_->reveil, O_CLOEXEC) != 0) lever_errno(errno, "pipe");
    auto etat = etat_;
    Fil("arret-externe", [etat] { executer(etat); }, true);
}

ArretExterne::~ArretExterne() {
    std::lock_guard l(etat_->m_app);
    etat_->app = nullptr;
}

void ArretExterne::demander(const char* raison) {
    const char* attendu = nullptr;
    etat_->raison.compare_exchange_strong(attendu, raison);
    if (!etat_->demande.exchange(true)) etat_->reveiller(OCTET_DEMANDE);
}

bool ArretExterne::demande() const { return etat_->demande.load(); }

std::string ArretExterne::raison() const {
    const char* r = etat_->raison.load();
    return r ? r : "";
}

double ArretExterne::delai_s() const { return etat_->delai_s; }

std::vector<int> ArretExterne::installer_signaux() {
    // Kept alive for the handlers, whatever happens to this object.
    static std::shared_ptr<Etat>* garde = nullptr;
    garde = new std::shared_ptr<Etat>(etat_);
    garder_jusqu_a_la_fin(garde);
    etat_signaux.store(garde->get());
    fixer_relais_interruption(etat_->reveil[1]);
    std::vector<int> installes;
    for (int s : {SIGTERM, SIGHUP}) {
        struct sigaction sa{};
        sa.sa_handler = gestionnaire;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(s, &sa, nullptr) == 0) installes.push_back(s);
    }
    return installes;
}

bool ArretExterne::surveiller_stdin(std::optional<int> flux) {
    if (!flux && !stdin_presente.load()) return false;
    const int fd = flux.value_or(0);
    if (::fcntl(fd, F_GETFD) == -1) return false;
    auto etat = etat_;
    Fil("surveille-stdin", [etat, fd] {
        int a_lire = _mettre_a_l_ecart(fd);
        char tampon[4096];
        for (;;) {
            ssize_t n = ::read(a_lire, tampon, sizeof tampon);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            log().warning("Surveillance de stdin interrompue : %s", message_erreur(erreur_errno(errno)));
            return;
        }
        const char* attendu = nullptr;
        etat->raison.compare_exchange_strong(attendu, RAISON_STDIN);
        if (!etat->demande.exchange(true)) etat->reveiller(OCTET_DEMANDE);
    }, true);
    return true;
}

}  // namespace vistrel_main
