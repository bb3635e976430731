/*
 * Runs a test body in a forked child, after a preparation step that enters new namespaces or drops
 * capabilities, and turns the way the child ends into a result for the calling test. A pipe
 * carries the reason of a refusal, and its closing tells the parent that the child is over. The
 * exit code carries the verdict: 0 for success, 1 for a failed body, 3 for a refusal or a skip.
 * Only code 3 gives the caller a text; failures are added to the running test and return nullopt,
 * as success does.
 */
#include "pairs/espace_isole.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

namespace essai {

namespace {

// The text goes out in a single write, as the kernel requires for the id maps; a short write
// counts as a failure.
bool ecrire_fichier(const char* chemin, const std::string& texte) {
    const int fd = ::open(chemin, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, texte.data(), texte.size()) == static_cast<ssize_t>(texte.size());
    ::close(fd);
    return ok;
}

// _exit skips the exit handlers and static destructors inherited from the test runner. It also
// skips the flushing of stdio, hence the two explicit flushes.
[[noreturn]] void finir(int tube, int code, const std::string& raison = {}) {
    if (!raison.empty()) {
        [[maybe_unused]] ssize_t n = ::write(tube, raison.data(), raison.size());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// Enters new user and network namespaces as root of the new user namespace.
std::optional<std::string> entrer_dans_les_espaces() {
    // Read before unshare: in the new user namespace the ids show as the overflow id until they
    // are mapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Asked for together, the user namespace is created first and owns the network one, so no
    // privilege is needed beforehand.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("espaces utilisateur et réseau refusés : ") + std::strerror(errno);
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // For uid 1000 the map is "0 1000 1": one id, 0 inside, 1000 outside.
    if (!ecrire_fichier("/proc/self/setgroups", "deny") ||
        !ecrire_fichier("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !ecrire_fichier("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("correspondance des identifiants refusée : ") + std::strerror(errno);
    return std::nullopt;
}

// Drops the two capabilities that pass over file permissions (an ordinary user has neither).
std::optional<std::string> perdre_passe_droits() {
    __user_cap_header_struct tete{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct donnees[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &tete, donnees) != 0) return std::string("capget : ") + std::strerror(errno);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Each word holds 32 capabilities. CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2) are
        // both in word 0, masks 2 and 4. Clearing them from the permitted set too keeps them from
        // being raised again.
        donnees[cap / 32].effective &= ~(1u << (cap % 32));
        donnees[cap / 32].permitted &= ~(1u << (cap % 32));
        donnees[cap / 32].inheritable &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &tete, donnees) != 0) return std::string("capset : ") + std::strerror(errno);
    return std::nullopt;
}

// In the child: prepare, run the body, end with its result.
[[noreturn]] void enfant(int tube, std::optional<std::string> (*preparer)(), const std::function<void()>& corps) {
    if (auto refus = preparer()) finir(tube, 3, *refus);
    // No exception may leave this function: it would unwind into the child's copy of the test
    // runner, which would carry on with the tests.
    try {
        corps();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception dans l'espace isolé : " << e.what();
    } catch (...) {
        ADD_FAILURE() << "exception inconnue dans l'espace isolé";
    }
    if (::testing::Test::HasFailure()) finir(tube, 1);
    if (::testing::Test::IsSkipped()) finir(tube, 3, "le corps s'est arrêté de lui-même (voir plus haut)");
    finir(tube, 0);
}

std::optional<std::string> dans_un_enfant(std::optional<std::string> (*preparer)(), const std::function<void()>& corps,
                                          double delai_s) {
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return std::string("tube impossible : ") + std::strerror(errno);
    // Text still buffered at the fork would be copied into the child and printed a second time by
    // its own flush.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(tube[0]);
        ::close(tube[1]);
        return std::string("fork refusé : ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::close(tube[0]);
        enfant(tube[1], preparer, corps);
    }
    ::close(tube[1]);
    // The parent has closed its write end, otherwise the read below could never report end of
    // file.
    std::string raison;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    bool tue = false;
    for (;;) {
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        if (reste.count() <= 0) {
            ::kill(pid, SIGKILL);
            tue = true;
            break;
        }
        pollfd p{tube[0], POLLIN, 0};
        // Waits at most a second at a time; the loop then works out the remaining time again, so
        // the deadline holds.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(reste.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char tampon[512];
        const ssize_t n = ::read(tube[0], tampon, sizeof tampon);
        if (n <= 0) break;  // the child is gone
        raison.append(tampon, static_cast<std::size_t>(n));
    }
    ::close(tube[0]);
    int statut = 0;
    // Also reached after the SIGKILL, so the child is reaped on each path.
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    // Tested first: a child killed for lateness also shows as ended by a signal, and would be
    // reported as having died of signal 9.
    if (tue) {
        ADD_FAILURE() << "l'espace isolé ne finit pas en " << delai_s << " s";
    } else if (WIFSIGNALED(statut)) {
        ADD_FAILURE() << "l'espace isolé meurt du signal " << WTERMSIG(statut);
    } else if (WEXITSTATUS(statut) == 3) {
        return raison;
    } else if (WEXITSTATUS(statut) != 0) {
        ADD_FAILURE() << "échec dans l'espace isolé (voir plus haut)";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> dans_un_espace_isole(const std::function<void()>& corps, double delai_s) {
    return dans_un_enfant(entrer_dans_les_espaces, corps, delai_s);
}

std::optional<std::string> sans_passe_droits(const std::function<void()>& corps, double delai_s) {
    return dans_un_enfant(perdre_passe_droits, corps, delai_s);
}

}  // namespace essai
