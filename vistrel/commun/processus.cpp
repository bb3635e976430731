/*
 * Starts a child with posix_spawn, collects its two output streams through pipes under one
 * deadline, then reaps it and reports its status. AttributsEnfant supplies the signal settings for
 * the start, and Tube closes whatever pipe ends are still open on every way out, exceptions
 * included. The order matters: our copies of the write ends must be closed after the spawn and
 * before reading, or the end of output would never be seen.
 */
#include "vistrel/commun/processus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"

extern char** environ;

namespace vistrel {

namespace {

struct Tube {
    int fd[2] = {-1, -1};
    ~Tube() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// Setting -1 marks the end as closed for the reading loop and for Tube's destructor, which could
// otherwise close an unrelated descriptor that has reused the number.
void fermer(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

AttributsEnfant::AttributsEnfant() {
    posix_spawnattr_init(&attr_);
    sigset_t defaut;
    sigemptyset(&defaut);
    // Ignored signals stay ignored and the blocked mask is kept across exec, so both are reset
    // explicitly; each takes effect through its flag below.
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) sigaddset(&defaut, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaut);
    sigset_t vide;
    sigemptyset(&vide);
    posix_spawnattr_setsigmask(&attr_, &vide);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

AttributsEnfant::~AttributsEnfant() { posix_spawnattr_destroy(&attr_); }

ResultatProcessus executer_commande(const std::vector<std::string>& arguments, double delai_s,
                                    const std::optional<std::string>& dossier, std::size_t max_octets,
                                    const Environnement& environnement) {
    if (arguments.empty()) throw ErreurValeur("commande vide");
    Tube out, err;
    // O_CLOEXEC keeps these ends out of other children started meanwhile. The copies made by dup2
    // in this child do not carry the flag and stay open as 1 and 2.
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) lever_errno(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    if (dossier) posix_spawn_file_actions_addchdir_np(&actions, dossier->c_str());
    // Only the three standard streams pass: a child must not keep a lock, socket or file of ours
    // open after we close it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const AttributsEnfant attr;

    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    std::vector<char*> envp;
    char** env = environ;
    if (!environnement.empty()) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view v(*e);
            const auto egal = v.find('=');
            // An inherited variable that is overridden is left out, so its name appears once in
            // the child's environment.
            if (!environnement.contains(std::string(v.substr(0, egal)))) envp.push_back(*e);
        }
        for (const auto& [nom, valeur] : environnement) variables.push_back(nom + "=" + valeur);
        // Pointers are taken once variables is complete: growing the vector moves its strings and
        // would leave earlier pointers dangling.
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    const bool chemin = arguments[0].find('/') != std::string::npos;
    int rc = chemin ? posix_spawn(&pid, argv[0], &actions, attr.get(), argv.data(), env)
                    : posix_spawnp(&pid, argv[0], &actions, attr.get(), argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code rather than setting errno.
    if (rc != 0) lever_errno(rc, arguments[0]);
    fermer(out.fd[1]);
    fermer(err.fd[1]);

    ResultatProcessus r;
    const double fin = monotone_s() + delai_s;
    char tampon[4096];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        double reste = fin - monotone_s();
        if (reste <= 0) {
            r.delai_depasse = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p[2];
        int n = 0;
        if (out.fd[0] >= 0) p[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) p[n++] = {err.fd[0], POLLIN, 0};
        // Rounded up by one millisecond: with 0.0004 s left the conversion gives 0, and poll would
        // return at once and spin.
        int prets = ::poll(p, n, static_cast<int>(reste * 1000) + 1);
        if (prets < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t lu = ::read(p[i].fd, tampon, sizeof tampon);
            if (lu < 0 && errno == EINTR) continue;
            const bool est_out = p[i].fd == out.fd[0];
            if (lu <= 0) {
                // End of output or a read error retires this stream; the loop ends when both are
                // retired.
                fermer(est_out ? out.fd[0] : err.fd[0]);
                continue;
            }
            std::string& dest = est_out ? r.sortie : r.erreurs;
            // Past the limit the output is still read but dropped, so that the child does not
            // block on a full pipe. With a limit of 5000, two full reads keep 4096 then 904 bytes.
            if (dest.size() < max_octets) dest.append(tampon, std::min<std::size_t>(lu, max_octets - dest.size()));
        }
    }
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(statut)) r.code = WEXITSTATUS(statut);
    else if (WIFSIGNALED(statut)) r.code = 128 + WTERMSIG(statut);
    return r;
}

}  // namespace vistrel
