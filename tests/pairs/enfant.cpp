/*
 * Starts a program with posix_spawn, its standard streams on pipes, and follows it until it ends.
 * There is no reader thread: output moves from the pipes into sortie_ and erreurs_ only when a
 * waiting method calls lire(), so those waits also keep a talkative child from blocking on a full
 * pipe. The child is reaped once, by fin(), attendre() or the destructor, and fini_ records that
 * so the pid is not waited for or killed again by them. A descriptor member at -1 means that this
 * end is closed.
 */
#include "pairs/enfant.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace essai {

namespace {
double maintenant() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Enfant::Enfant(std::vector<std::string> argv, std::vector<std::string> env, std::string dossier, bool sans_stdin) {
    // Keyed by variable name, so an entry of `env` replaces the inherited one instead of standing
    // beside it. envp points into these strings, so the map must live until posix_spawn has
    // returned.
    std::map<std::string, std::string> e;
    for (char** p = environ; *p; ++p) {
        std::string s(*p);
        auto eq = s.find('=');
        e[s.substr(0, eq)] = s;
    }
    for (auto& s : env) e[s.substr(0, s.find('='))] = s;
    std::vector<char*> envp;
    for (auto& [k, v] : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child: holding the write end of its own
    // stdin, it would never see end of file. The dup2 copies on 0, 1 and 2 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (sans_stdin) posix_spawn_file_actions_addclose(&fa, 0);
    else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!dossier.empty()) posix_spawn_file_actions_addchdir_np(&fa, dossier.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no lock or socket of the test runner passes
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // Blocked and ignored signals survive an exec. The empty mask and the default dispositions
    // give the child the same start whatever the test runner has set.
    sigset_t vide;
    sigemptyset(&vide);
    posix_spawnattr_setsigmask(&at, &vide);
    sigset_t defaut;
    sigfillset(&defaut);
    posix_spawnattr_setsigdefault(&at, &defaut);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does not search PATH, so argv[0] must be a path; a relative one is resolved
    // after the change to `dossier`.
    int rc = posix_spawn(&pid_, args[0], &fa, &at, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

Enfant::~Enfant() {
    // Once reaped, the pid may belong to another process, so nothing is killed when fini_ is set.
    if (!fini_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_})
        if (fd >= 0) ::close(fd);
}

void Enfant::signal(int sig) const { ::kill(pid_, sig); }

// The child reads end of file after this. The -1 makes a second call, a later write and the
// destructor skip the descriptor.
void Enfant::fermer_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

void Enfant::ecrire_stdin(const std::string& s) {
    if (stdin_ >= 0) {
        ssize_t r = ::write(stdin_, s.data(), s.size());
        (void)r;
    }
}

// One round of reading: waits up to delai_s for either stream, then takes at most 4096 bytes from
// each one that is ready. Callers loop over it with their own deadline.
void Enfant::lire(double delai_s) {
    pollfd p[2];
    int n = 0;
    if (stdout_ >= 0) p[n++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) p[n++] = {stderr_, POLLIN, 0};
    // With both streams closed there is nothing to poll; sleeping keeps the callers' loops from
    // spinning.
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delai_s));
        return;
    }
    if (::poll(p, n, static_cast<int>(delai_s * 1000)) <= 0) return;
    char tampon[4096];
    for (int i = 0; i < n; ++i) {
        // POLLHUP counts as readable: what is left in the pipe still has to be read, and the read
        // that then returns 0 closes our end.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t l = ::read(p[i].fd, tampon, sizeof tampon);
        bool est_out = p[i].fd == stdout_;
        if (l <= 0) {
            ::close(p[i].fd);
            (est_out ? stdout_ : stderr_) = -1;
        } else {
            (est_out ? sortie_ : erreurs_).append(tampon, l);
        }
    }
}

bool Enfant::attendre_texte(const std::string& texte, double delai_s) {
    // The search covers everything received so far, so a text that came before the call is found
    // at once.
    const double fin = maintenant() + delai_s;
    while (erreurs_.find(texte) == std::string::npos) {
        if (maintenant() > fin) return false;
        lire(0.05);
    }
    return true;
}

bool Enfant::attendre_sortie(const std::function<bool(const std::string&)>& vu, double delai_s) {
    const double fin = maintenant() + delai_s;
    while (!vu(sortie_)) {
        // Once both pipes are closed no more output can come, so the condition gets a last look
        // without waiting out the delay.
        if (maintenant() > fin || (stdout_ < 0 && stderr_ < 0)) return vu(sortie_);
        lire(0.05);
    }
    return true;
}

namespace {
// Whether `sig` is set in one of the signal masks of /proc/<pid>/status named by `cles`.
bool dans_les_masques(int pid, int sig, std::initializer_list<const char*> cles) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    // A status file that cannot be opened reads as "bit not set": attendre_capture then keeps
    // waiting, while attendre_livraison returns true.
    if (!f) return false;
    bool trouve = false;
    char ligne[256];
    while (!trouve && std::fgets(ligne, sizeof ligne, f)) {
        for (const char* cle : cles) {
            const std::size_t n = std::strlen(cle);
            // The masks are hexadecimal with signal N at bit N-1: SIGTERM (15) is 0x4000. strtoull
            // skips the tab after the key.
            if (std::strncmp(ligne, cle, n) == 0 && (std::strtoull(ligne + n, nullptr, 16) & (1ULL << (sig - 1))))
                trouve = true;
        }
    }
    std::fclose(f);
    return trouve;
}
}  // namespace

bool Enfant::attendre_capture(int sig, double delai_s) {
    const double fin = maintenant() + delai_s;
    while (maintenant() < fin) {
        if (dans_les_masques(pid_, sig, {"SigCgt:"})) return true;
        lire(0.02);
    }
    return false;
}

bool Enfant::attendre_livraison(int sig, double delai_s) {
    const double fin = maintenant() + delai_s;
    while (maintenant() < fin) {
        // SigPnd holds what is pending for the thread, ShdPnd what is pending for the whole
        // process, where kill() puts it.
        if (!dans_les_masques(pid_, sig, {"SigPnd:", "ShdPnd:"})) return true;
        lire(0.005);
    }
    return false;
}

std::optional<int> Enfant::fin() {
    if (!fini_) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
        fini_ = true;
        // A child killed by SIGKILL (9) gives 137. The status is kept, as a reaped pid cannot be
        // waited for twice.
        statut_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return statut_;
}

int Enfant::vider(double fin) {
    while ((stdout_ >= 0 || stderr_ >= 0) && maintenant() <= fin) lire(std::min(0.2, std::max(0.0, fin - maintenant())));
    if (stdout_ < 0 && stderr_ < 0) return statut_;
    // A process the child started (a helper that outlives it by design) still holds its output:
    // what it may write later is not the child's, and waiting for it has no end of its own.
    for (int* fd : {&stdout_, &stderr_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    erreurs_ += "\n[essai] sortie du programme restée ouverte après sa fin (code " + std::to_string(statut_) +
                ") : un processus qu'il a lancé la tient encore\n";
    // Only this call answers -1; statut_ keeps the child's real code, which fin() still returns.
    return -1;
}

int Enfant::attendre(double delai_s) {
    const double fin = maintenant() + delai_s;
    // The child may already have been reaped by fin(), with output left to drain. After a timeout
    // statut_ is still -1, and that is returned at once.
    if (fini_) return statut_ >= 0 ? vider(fin) : statut_;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            fini_ = true;
            statut_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return vider(fin);
        }
        if (maintenant() > fin) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            fini_ = true;
            return -1;
        }
        // Reading between two checks matters: a child blocked on a full pipe would never reach its
        // end.
        lire(0.02);
    }
}

}  // namespace essai
