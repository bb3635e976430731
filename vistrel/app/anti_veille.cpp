/*
 * Runs one wake-keeping child process and makes it follow a wanted on/off state. suivre records
 * the state under a lock and starts an applier if none is running; the applier then starts or
 * stops the child until what it did matches what is wanted. The child is held behind a shared
 * handle that is exchanged for null when stopping, so the applier, the destructor and the exit
 * hook can compete for it. State lives in a shared Etat, which lets an applier thread outlast its
 * AntiVeille. A registry of weak references lets the exit hook find the states still alive.
 */
#include "vistrel/app/anti_veille.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/macos.hpp"

extern char** environ;

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app_streaming"); }

// Owns the pidfd, which may be -1, in which case waiting falls back to short sleeps and signals to
// the process id. m_ covers both reaping and signalling.
class ProcessusPidfd final : public ProcessusVeille {
public:
    ProcessusPidfd(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    // A child still running is neither signalled nor waited for here; stopping it is up to the
    // caller.
    ~ProcessusPidfd() override {
        // Reaped here when it has ended, so no zombie stays behind.
        poll();
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    std::optional<int> poll() override {
        std::lock_guard l(m_);
        return recolter(WNOHANG);
    }
    void terminate() override { signaler(SIGTERM); }
    void kill() override { signaler(SIGKILL); }
    // Polls at least once, even with a zero delay. The mutex is not held while sleeping, so
    // another thread can still signal the child.
    bool wait(double delai_s) override {
        const double fin = monotone_s() + delai_s;
        for (;;) {
            if (poll()) return true;
            const double reste = fin - monotone_s();
            if (reste <= 0) return false;
            // A pidfd becomes readable when its process ends. The added millisecond keeps a
            // remainder such as 0.4 ms from truncating to a zero timeout and spinning.
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(reste * 1000.0) + 1);
            } else {
                horloge_systeme().dormir(std::min(reste, 0.01));
            }
        }
    }

private:
    // The caller must hold m_. The status is kept because a child can be reaped only once. Death
    // by SIGTERM (15) gives 143, and a normal exit gives its own code.
    std::optional<int> recolter(int options) {
        if (statut_) return statut_;
        int s = 0;
        const pid_t r = ::waitpid(pid_, &s, options);
        if (r == pid_) statut_ = WIFSIGNALED(s) ? 128 + WTERMSIG(s) : WEXITSTATUS(s);
        else if (r < 0 && errno == ECHILD) statut_ = -1;  // reaped elsewhere: gone all the same
        return statut_;
    }
    // Holding m_ stops another thread from reaping the child between the check and the signal.
    void signaler(int sig) {
        std::lock_guard l(m_);
        if (statut_) return;
        if (pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
        } else if (!recolter(WNOHANG)) {
            ::kill(pid_, sig);  // not reaped yet: the id is still ours
        }
    }

    std::mutex m_;
    const pid_t pid_;
    const int pidfd_;
    std::optional<int> statut_;
};

// Every live AntiVeille, for the process exit.
std::mutex registre_m;
std::vector<std::weak_ptr<AntiVeille::Etat>>& registre();
void a_la_sortie();

}  // namespace

std::unique_ptr<ProcessusVeille> lancer_sans_sorties(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw ErreurValeur("commande vide");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptors 0 to 2 are opened on the null device first, then everything from
    // 3 up is closed, so the child inherits no file or socket of this process.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const AttributsEnfant attr;
    std::vector<char*> argv;
    // The pointers borrow the strings of arguments, which must stay alive until the spawn call
    // returns; the list must end with a null.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool chemin = arguments[0].find('/') != std::string::npos;
    const int rc = chemin ? posix_spawn(&pid, argv[0], &actions, attr.get(), argv.data(), environ)
                          : posix_spawnp(&pid, argv[0], &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error code rather than setting errno. The file actions are
    // already destroyed, so throwing leaks nothing.
    if (rc != 0) lever_errno(rc, arguments[0]);
    // The child has not been reaped yet, so its id still designates it even if it has already
    // ended. A failure gives -1, which ProcessusPidfd accepts.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::make_unique<ProcessusPidfd>(pid, fd);
}

struct AntiVeille::Etat {
    LanceurVeille lancer;
    bool asynchrone = true;
    // Taken out by one exchange: the applier and the exit hook never stop one child twice.
    PointeurPartage<ProcessusVeille> processus;
    std::mutex verrou;  // voulue, fil, fil_id
    bool voulue = false;
    // True from the moment suivre claims the applier role until appliquer finds nothing left to
    // do; read and written under verrou.
    bool en_cours = false;
    std::shared_ptr<Evenement> fini;  // set when the current applier ends
    std::atomic<bool> inscrit{false};

    bool active() const {
        const auto p = processus.load();
        return p && !p->poll();
    }

    // Does nothing while a child is running, but replaces one that ended by itself. A failed
    // launch is logged and leaves no handle, so the next request tries again.
    void demarrer(const std::shared_ptr<Etat>& soi) {
        if (active()) return;
        // The -w option ties the command to this process id, so it ends with this process even if
        // the exit hook does not run.
        const std::vector<std::string> arguments = {COMMANDE, "-i", "-s", "-w", std::to_string(::getpid())};
        try {
            std::unique_ptr<ProcessusVeille> p = lancer ? lancer(arguments) : lancer_sans_sorties(arguments);
            processus.store(std::shared_ptr<ProcessusVeille>(std::move(p)));
        } catch (const std::exception& e) {
            // Only the Mac has the command: elsewhere its absence says nothing to the operator.
            if (const auto phrase = macos::explication_veille(std::current_exception())) log().warning("%s", *phrase);
            else log().debug("Anti-veille sans commande sur ce système (%s)", e.what());
            processus.store(nullptr);
            return;
        }
        // The exchange registers each state once, however many times it starts a child; the static
        // below installs the exit hook once per process.
        if (!inscrit.exchange(true)) {
            std::lock_guard l(registre_m);
            registre().push_back(soi);
            static const bool installe = [] { return std::atexit(a_la_sortie) == 0; }();
            (void)installe;
        }
        log().info("Anti-veille active (direct ou enregistrement en cours)");
    }

    // Can block for about 2.5 s: TERME_S after SIGTERM, then 0.5 s after SIGKILL. A child that has
    // already ended gets no signal.
    void arreter() {
        const auto p = processus.exchange(nullptr);
        if (!p || p->poll()) return;
        p->terminate();
        if (!p->wait(TERME_S)) {
            p->kill();
            p->wait(0.5);  // reaps it when it went at once
        }
        log().info("Anti-veille levée");
    }

    // verrou is released during the start or stop, so suivre does not wait for them. If voulue
    // turns false while demarrer runs, the comparison fails and the next pass stops the child.
    void appliquer(const std::shared_ptr<Etat>& soi) {
        for (;;) {
            bool v;
            {
                std::lock_guard l(verrou);
                v = voulue;
            }
            if (v) demarrer(soi);
            else arreter();
            std::lock_guard l(verrou);
            // Comparing and clearing en_cours under one lock means a concurrent suivre either has
            // its change seen here or starts a new applier.
            if (voulue == v) {
                en_cours = false;
                if (fini) fini->set();
                return;
            }
        }
    }
};

namespace {

std::vector<std::weak_ptr<AntiVeille::Etat>>& registre() {
    // Allocated and never freed, so the exit hook can still use it whatever the order of static
    // destruction.
    static auto* r = new std::vector<std::weak_ptr<AntiVeille::Etat>>();
    return *r;
}

void a_la_sortie() {
    // Strong references are gathered under the lock and the children stopped after it, since each
    // stop may take seconds and ~AntiVeille needs the same lock.
    std::vector<std::shared_ptr<AntiVeille::Etat>> vivants;
    {
        std::lock_guard l(registre_m);
        for (const auto& w : registre())
            if (auto e = w.lock()) vivants.push_back(e);
    }
    for (const auto& e : vivants) e->arreter();
}

}  // namespace

AntiVeille::AntiVeille(LanceurVeille lancer, bool asynchrone) : e_(std::make_shared<Etat>()) {
    e_->lancer = std::move(lancer);
    e_->asynchrone = asynchrone;
}

AntiVeille::~AntiVeille() {
    e_->arreter();
    std::lock_guard l(registre_m);
    auto& r = registre();
    // Drops this object's entry and, in passing, those whose state is already gone.
    std::erase_if(r, [this](const std::weak_ptr<Etat>& w) {
        auto e = w.lock();
        return !e || e == e_;
    });
}

void AntiVeille::suivre(bool voulue) {
    std::shared_ptr<Etat> e = e_;
    {
        std::lock_guard l(e->verrou);
        // Recorded before the en_cours test, so an applier already at work picks the new value up
        // on its next comparison.
        e->voulue = voulue;
        if (e->en_cours) return;
        e->en_cours = true;
        e->fini = std::make_shared<Evenement>();
        if (e->asynchrone) {
            // The thread holds the state: it may finish after the object is gone.
            Fil("anti-veille", [e] { e->appliquer(e); }, true);
            return;
        }
    }
    // Called once the lock is released, because appliquer takes verrou itself.
    e->appliquer(e);
}

bool AntiVeille::active() const { return e_->active(); }

void AntiVeille::_arreter() { e_->arreter(); }

bool AntiVeille::attendre(double delai_s) const {
    std::shared_ptr<Evenement> fini;
    {
        std::lock_guard l(e_->verrou);
        if (!e_->en_cours) return true;
        // The event is copied so the wait happens without verrou, which the applier needs in order
        // to finish.
        fini = e_->fini;
    }
    return fini->wait_for(delai_s);
}

}  // namespace vistrel::app
