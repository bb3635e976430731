/*
 * Checks what the stack listings show for live threads. Threads are parked in known kinds of wait,
 * each inside a function the listing can name, then looked for among the active stacks, by name
 * and by identifier. Once examined they are let go, while the local state they borrow still
 * exists. The thread list and the choice of the loading thread are tested with threads held on
 * events.
 */
#include "vistrel/commun/piles.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vistrel/commun/fil.hpp"

using namespace vistrel;

namespace {

// Each parked thread says where it is, so the test waits for it instead of for time.
struct Parc {
    std::mutex m;
    std::condition_variable cv;
    bool fin = false;
    std::mutex tenu;  // held by the test while "verrou" waits for it
    int fds[2] = {-1, -1};
    std::atomic<bool> arret_calcul{false};
    std::atomic<int> prets{0};
};

// noipa stops GCC from inlining or cloning the function, so it keeps a frame of its own whose name
// the test can find.
__attribute__((noipa)) void attendre_condition(Parc& p) {
    std::unique_lock l(p.m);
    // Counted before the wait begins: the counter proves the thread has arrived, not that it is
    // already blocked.
    p.prets++;
    p.cv.wait(l, [&] { return p.fin; });
}

__attribute__((noipa)) void dormir_longtemps(Parc& p) {
    p.prets++;
    while (!p.arret_calcul.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

__attribute__((noipa)) void recevoir(Parc& p) {
    char c;
    p.prets++;
    // A signal can interrupt recv; retrying on EINTR keeps the thread parked until the byte
    // arrives.
    while (::recv(p.fds[1], &c, 1, 0) < 0 && errno == EINTR) {
    }
}

__attribute__((noipa)) void prendre_verrou(Parc& p) {
    p.prets++;
    std::lock_guard l(p.tenu);
}

__attribute__((noipa)) void calculer_sans_fin(Parc& p) {
    // volatile keeps every read and write of x, so the loop stays real work.
    volatile double x = 1.0;
    p.prets++;
    while (!p.arret_calcul.load(std::memory_order_relaxed)) x = x * 1.0000001 + 0.5;
}

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

}  // namespace

TEST(Piles, ActivesLaissentDeCoteLesFilsQuiAttendentEtLAppelant) {
    Parc p;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.fds), 0);
    // Taken before any thread starts; otherwise prendre_verrou could get the mutex and end at
    // once.
    p.tenu.lock();
    std::vector<Fil> fils;
    fils.emplace_back("essai-condition", [&] { attendre_condition(p); });
    fils.emplace_back("essai-sommeil", [&] { dormir_longtemps(p); });
    fils.emplace_back("essai-recv", [&] { recevoir(p); });
    fils.emplace_back("essai-verrou", [&] { prendre_verrou(p); });
    fils.emplace_back("essai-calcul", [&] { calculer_sans_fin(p); });
    while (p.prets.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // each is now inside its call

    // A thread blocked on a mutex is listed along with the one computing, whereas waits on a
    // condition, a sleep or a socket are left out.
    const std::string actives = piles::piles_actives();
    EXPECT_TRUE(contient(actives, "  [essai-verrou]\n")) << actives;
    EXPECT_TRUE(contient(actives, "  [essai-calcul]\n")) << actives;
    EXPECT_TRUE(contient(actives, "calculer_sans_fin")) << actives;
    EXPECT_TRUE(contient(actives, "prendre_verrou")) << actives;
    for (const char* absent : {"[essai-condition]", "[essai-sommeil]", "[essai-recv]"})
        EXPECT_FALSE(contient(actives, absent)) << absent << "\n" << actives;
    // The caller here is the main thread, named "principal" in the list; the test's own name may
    // stand in the other threads' frames (their lambdas are named after it when not inlined).
    ASSERT_EQ(::gettid(), ::getpid());
    EXPECT_FALSE(contient(actives, "[principal]")) << "l'appelant n'est jamais listé\n" << actives;

    // By name, the innermost frames are the last ones and the text never ends with a line break.
    const std::string cond = piles::pile("essai-condition");
    EXPECT_TRUE(contient(cond, "attendre_condition")) << cond;
    EXPECT_NE(cond.back(), '\n');
    EXPECT_TRUE(contient(piles::pile("essai-recv", 40), "recevoir"));
    // By identifier, as the registry knows it.
    pid_t tid_calcul = 0;
    for (auto& f : piles::liste_fils())
        if (f.nom == "essai-calcul") tid_calcul = f.tid;
    ASSERT_NE(tid_calcul, 0);
    EXPECT_TRUE(contient(piles::pile(std::optional<pid_t>(tid_calcul)), "calculer_sans_fin"));
    // The second argument bounds the number of frames: one frame must give a single line.
    const std::string une = piles::pile(std::optional<pid_t>(tid_calcul), 1);
    EXPECT_EQ(une.find('\n'), std::string::npos) << une;

    // Each kind of wait has its own way out: the mutex, the condition, the flag, a byte on the
    // socket. All must be opened before the joins, which would otherwise block.
    p.tenu.unlock();
    {
        // Setting fin under the mutex means the waiting thread cannot test it, miss the change and
        // then sleep through the notification.
        std::lock_guard l(p.m);
        p.fin = true;
    }
    p.cv.notify_all();
    p.arret_calcul.store(true);
    char c = 'x';
    ASSERT_EQ(::write(p.fds[0], &c, 1), 1);
    for (auto& f : fils) f.joindre();
    ::close(p.fds[0]);
    ::close(p.fds[1]);
    // An ended thread.
    EXPECT_EQ(piles::pile(std::optional<pid_t>(tid_calcul)), piles::INTROUVABLE);
    EXPECT_EQ(piles::pile("essai-calcul"), piles::INTROUVABLE);
}

TEST(Piles, IntrouvablesEtFilDeChargement) {
    EXPECT_EQ(piles::pile("modeles"), piles::INTROUVABLE);
    EXPECT_EQ(piles::pile(std::optional<pid_t>()), piles::INTROUVABLE);
    EXPECT_EQ(piles::pile(std::optional<pid_t>(0)), piles::INTROUVABLE);
    // With no thread named "modeles" the answer is the main thread, whose thread identifier on
    // Linux equals the process identifier.
    EXPECT_EQ(piles::fil_chargement(), ::getpid());

    Evenement fin, pret;
    // Written before pret is set and read only after the wait on it, so a plain variable is
    // enough.
    pid_t tid = 0;
    {
        Fil modeles("modeles", [&] {
            tid = tid_fil_courant();
            pret.set();
            fin.wait();
        });
        pret.wait();
        EXPECT_EQ(piles::fil_chargement(), tid);
        EXPECT_NE(piles::pile("modeles"), piles::INTROUVABLE);
        // Must come before the closing brace: the thread is still waiting on fin when its object
        // is about to be destroyed.
        fin.set();
    }
    EXPECT_EQ(piles::fil_chargement(), ::getpid());
}

TEST(Piles, ListeDansLOrdreDInscriptionAvecLeFilPrincipal) {
    // The events are declared before the threads that use them, so they are destroyed after them.
    Evenement fin;
    Evenement a_pret, b_pret;
    Fil b("essai-ordre-b", [&] {
        b_pret.set();
        fin.wait();
    });
    b_pret.wait();
    // Started only once b is known to run, so b registers first. The names run the other way,
    // which would expose a list sorted by name.
    Fil a("essai-ordre-a", [&] {
        a_pret.set();
        fin.wait();
    });
    a_pret.wait();
    int pos_a = -1, pos_b = -1, i = 0;
    bool principal = false;
    for (auto& f : piles::liste_fils()) {
        if (f.nom == "essai-ordre-a") pos_a = i;
        if (f.nom == "essai-ordre-b") pos_b = i;
        if (f.tid == ::getpid()) principal = true;
        ++i;
    }
    EXPECT_TRUE(principal);
    EXPECT_LT(pos_b, pos_a) << "l'ordre d'inscription, pas celui des identifiants";
    fin.set();
}
