/*
 * Gives each EspaceReseau a thread in a network namespace of its own, fed by a queue of jobs that
 * run one at a time in order. The constructor returns once boucle() has set pret_; refus_ and tid_
 * are written before that and not changed later, so they are read without the lock. After a
 * refused unshare, jobs still run, but in the network the thread started in: callers must check
 * refus() first. ReseauEssai does so, then joins two such spaces with a veth pair.
 */
#include "pairs/espace_reseau.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string_view>

namespace essai {

EspaceReseau::EspaceReseau() {
    fil_ = std::thread([this] { boucle(); });
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return pret_; });
}

EspaceReseau::~EspaceReseau() {
    {
        std::lock_guard l(m_);
        fin_ = true;
    }
    cv_.notify_all();
    fil_.join();
}

void EspaceReseau::boucle() {
    {
        std::lock_guard l(m_);
        // For a thread, unshare moves only that thread; the commands it starts through system()
        // inherit its namespace.
        if (::unshare(CLONE_NEWNET) != 0)
            refus_ = std::string("espace réseau refusé : ") + std::strerror(errno);
        else if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
            refus_ = "commande ip absente ou refusée";
        // The thread id, not the process id, designates this namespace to "ip link set ... netns".
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        pret_ = true;
    }
    cv_.notify_all();
    for (;;) {
        std::function<void()> f;
        {
            std::unique_lock l(m_);
            cv_.wait(l, [this] { return fin_ || !travaux_.empty(); });
            // Testing the queue rather than fin_ lets the jobs already queued run before the
            // thread ends.
            if (travaux_.empty()) return;
            f = std::move(travaux_.front());
            travaux_.pop_front();
        }
        f();
    }
}

// Must not be called from a job of the same space: the thread would wait for itself.
void EspaceReseau::executer(const std::function<void()>& f) {
    std::mutex m;
    std::condition_variable cv;
    bool fait = false;
    std::exception_ptr erreur;
    {
        std::lock_guard l(m_);
        travaux_.push_back([&] {
            try {
                f();
            } catch (...) {
                erreur = std::current_exception();
            }
            // Notifying under the lock keeps executer() from returning, and destroying m and cv,
            // before notify_all is done with them.
            std::lock_guard lf(m);
            fait = true;
            cv.notify_all();
        });
    }
    cv_.notify_all();
    std::unique_lock l(m);
    cv.wait(l, [&] { return fait; });
    if (erreur) std::rethrow_exception(erreur);
}

bool EspaceReseau::commande(const std::string& ligne) {
    bool ok = false;
    // The parentheses make the redirection cover a whole "a && b" line, not just its last command.
    executer([&] { ok = std::system(("(" + ligne + ") >/dev/null 2>&1").c_str()) == 0; });
    return ok;
}

ReseauEssai::ReseauEssai(const std::vector<std::string>& adresses_appareils) {
    if (moteur.refus()) {
        refus_ = moteur.refus();
        return;
    }
    if (appareils.refus()) {
        refus_ = appareils.refus();
        return;
    }
    std::string cote_appareils = "ip link set vt1 up multicast on";
    for (const auto& a : adresses_appareils) cote_appareils += " && ip addr add " + a + "/24 dev vt1";
    // vt1 is configured from the other side, so it must have been moved there first; the || keeps
    // that order and stops at the first failure.
    if (!moteur.commande("ip link add vt0 type veth peer name vt1 && ip link set vt1 netns " +
                         std::to_string(appareils.tid()) + " && ip addr add " + IP_MOTEUR +
                         "/24 dev vt0 && ip link set vt0 up multicast on") ||
        !appareils.commande(cote_appareils)) {
        refus_ = "paire veth de test impossible (ip link)";
        return;
    }
    // The engine's end runs (carries) only once the far end is up: a discovery started before
    // would find no active interface.
    moteur.executer([] {
        // Up to 500 looks 10 ms apart, about 5 s. getifaddrs lists the interfaces of the calling
        // thread's namespace, hence the job on moteur's thread.
        for (int i = 0; i < 500; ++i) {
            ifaddrs* liste = nullptr;
            bool actif = false;
            if (::getifaddrs(&liste) == 0) {
                for (ifaddrs* a = liste; a; a = a->ifa_next)
                    if (std::string_view(a->ifa_name) == "vt0" && (a->ifa_flags & IFF_RUNNING)) actif = true;
                ::freeifaddrs(liste);
            }
            if (actif) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

}  // namespace essai
