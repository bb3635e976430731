#include "pairs/espace_isole.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

bool ecrire_fichier(const char* chemin, const std::string& texte) {
    const int fd = ::open(chemin, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, texte.data(), texte.size()) == static_cast<ssize_t>(texte.size());
    ::close(fd);
    return ok;
}

[[noreturn]] void finir(int tube, int code, const std::string& raison = {}) {
    if (!raison.empty()) {
        [[maybe_unused]] ssize_t n = ::write(tube, raison.data(), raison.size());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// In the child: enter the namespaces as root of the new user namespace, run the body.
[[noreturn]] void enfant(int tube, const std::function<void()>& corps) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        finir(tube, 3, std::string("espaces utilisateur et réseau refusés : ") + std::strerror(errno));
    if (!ecrire_fichier("/proc/self/setgroups", "deny") ||
        !ecrire_fichier("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !ecrire_fichier("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        finir(tube, 3, std::string("correspondance des identifiants refusée : ") + std::strerror(errno));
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

}  // namespace

std::optional<std::string> dans_un_espace_isole(const std::function<void()>& corps, double delai_s) {
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return std::string("tube impossible : ") + std::strerror(errno);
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
        enfant(tube[1], corps);
    }
    ::close(tube[1]);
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
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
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

}  // namespace essai
