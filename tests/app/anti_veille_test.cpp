// Sleep prevention over real children: sleep stands for the wake command, which Linux lacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "vistrel/app/anti_veille.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/macos.hpp"

namespace {

using namespace vistrel;
using app::AntiVeille;

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so this
// turns false only after the process has been reaped.
bool vivant(pid_t pid) { return ::kill(pid, 0) == 0; }

// Launches `sleep 30` (through a shell that ignores SIGTERM when asked) in place of the
// command, and remembers each child's pid.
struct Lanceur {
    // Must be set before the launch it is meant for, as it is read at each call.
    bool ignore_terme = false;
    std::mutex m;
    std::vector<std::vector<std::string>> demandes;
    std::atomic<int> lances{0};

    // The returned function captures this, so the Lanceur must outlive the AntiVeille that calls
    // it; the tests declare it first. The list is written under the mutex and the count is atomic,
    // so the call may come from any thread.
    app::LanceurVeille fonction() {
        return [this](const std::vector<std::string>& arguments) {
            {
                std::lock_guard l(m);
                demandes.push_back(arguments);
            }
            ++lances;
            // An ignored signal stays ignored across exec, so sleep itself resists SIGTERM. The
            // exec also keeps the pid and leaves no shell behind, so enfants() finds the child by
            // its name.
            if (ignore_terme) return app::lancer_sans_sorties({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"});
            return app::lancer_sans_sorties({"sleep", "30"});
        };
    }
};

// Our own children running sleep, not zombies.
std::vector<pid_t> enfants() {
    std::vector<pid_t> r;
    const std::string moi = std::to_string(::getpid());
    // The shell and ps started here are children of this process too; the filter on the name drops
    // them.
    FILE* p = ::popen(("ps -o pid=,stat=,comm= --ppid " + moi).c_str(), "r");
    char ligne[256];
    while (p && std::fgets(ligne, sizeof ligne, p)) {
        long pid = 0;
        char etat[16] = {0}, nom[64] = {0};
        // Only the first letter of the state is tested, because ps may add others after it, as in
        // "Ss".
        if (std::sscanf(ligne, "%ld %15s %63s", &pid, etat, nom) == 3 && std::string(nom) == "sleep" && etat[0] != 'Z')
            r.push_back(static_cast<pid_t>(pid));
    }
    if (p) ::pclose(p);
    return r;
}
int enfants_sleep() { return static_cast<int>(enfants().size()); }

TEST(AntiVeille, TheCommandAndItsArgumentsWithTheEnginesPid) {
    Lanceur l;
    // With false, the tests read the result right after suivre returns; the test that leaves this
    // argument out has to call attendre first.
    AntiVeille v(l.fonction(), false);
    v.suivre(true);
    EXPECT_TRUE(v.active());
    ASSERT_EQ(l.demandes.size(), 1u);
    // The option -w with our own pid ties the command to this process: it ends when the engine
    // does, even after a crash.
    EXPECT_EQ(l.demandes[0], (std::vector<std::string>{"/usr/bin/caffeinate", "-i", "-s", "-w", std::to_string(::getpid())}));
    v.suivre(true);
    EXPECT_EQ(l.lances.load(), 1) << "one child only";
    v.suivre(false);
    EXPECT_FALSE(v.active());
    EXPECT_EQ(enfants_sleep(), 0);
}

TEST(AntiVeille, AChildIgnoringTermIsKilledAfterTwoSeconds) {
    essai::CaptureJournal journal;
    Lanceur l;
    l.ignore_terme = true;
    AntiVeille v(l.fonction(), false);
    v.suivre(true);
    // Give the shell the time to set its trap before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double t0 = monotone_s();
    v.suivre(false);
    const double duree = monotone_s() - t0;
    // The lower bound shows that the child was given its grace time, with 0.1 s of slack; the
    // upper one shows that the stop did not wait for the 30 s sleep to finish.
    EXPECT_GE(duree, 1.9);
    EXPECT_LT(duree, 4.0);
    EXPECT_FALSE(v.active());
    EXPECT_EQ(enfants_sleep(), 0);
    EXPECT_TRUE(journal.contient("Anti-veille levée"));
}

TEST(AntiVeille, QuickPublishAndDetachLeaveNoChildNeverTwo) {
    Lanceur l;
    {
        AntiVeille v(l.fonction());
        for (int i = 0; i < 30; ++i) {
            v.suivre(true);
            v.suivre(false);
            // Either 0 or 1 is right here, since the work may lag behind the calls; 2 would mean a
            // new child was launched before the old one was gone.
            EXPECT_LE(enfants_sleep(), 1);
        }
        ASSERT_TRUE(v.attendre(10.0));
        EXPECT_FALSE(v.active());
    }
    EXPECT_EQ(enfants_sleep(), 0);
}

// Linux has no wake command: a start says nothing of it to the operator, no Mac, no system error.
TEST(AntiVeille, MissingCommandOffMacSaysNothing) {
    essai::CaptureJournal journal;
    AntiVeille v({}, false);
    v.suivre(true);
    v.suivre(false);
    v.suivre(true);
    EXPECT_FALSE(v.active());
    for (const auto& e : journal.lignes()) {
        // Debug lines are skipped: the rule covers only what the operator gets to see.
        if (e.niveau == journal::Niveau::DEBUG) continue;
        EXPECT_EQ(e.message.find("Anti-veille"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("Mac"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("[Errno"), std::string::npos) << e.message;
    }
    // On the Mac, each failed start warns with its cause.
    EXPECT_EQ(macos::_phrase_veille(erreur_errno(ENOENT, AntiVeille::COMMANDE)),
              "Anti-veille impossible ([Errno 2] No such file or directory: '/usr/bin/caffeinate') : le Mac peut "
              "s'endormir pendant le direct");
}

TEST(AntiVeille, AChildKilledFromOutsideIsNotReportedLifted) {
    essai::CaptureJournal journal;
    app::LanceurVeille lancer = [](const std::vector<std::string>&) {
        return app::lancer_sans_sorties({"sleep", "30"});
    };
    AntiVeille v(lancer, false);
    v.suivre(true);
    ASSERT_EQ(enfants_sleep(), 1);
    for (pid_t pid : enfants()) ::kill(pid, SIGKILL);
    // The death is noticed with some delay, so this polls for up to 200 times 5 ms, about one
    // second.
    for (int i = 0; i < 200 && v.active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(v.active());
    // The child is already dead, so this stop has nothing to lift and must not log that it did.
    v.suivre(false);
    EXPECT_FALSE(journal.contient("Anti-veille levée"));
}

TEST(AntiVeille, TheExitHookStopsTheChildOfAForkedEngine) {
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    // The engine is a forked copy, so it can really exit and run its hooks without ending the test
    // program.
    const pid_t moteur = ::fork();
    ASSERT_GE(moteur, 0);
    if (moteur == 0) {
        ::close(tube[0]);
        // Left alive on purpose: only the exit hook stops the child.
        auto* v = new AntiVeille(
            [](const std::vector<std::string>&) { return app::lancer_sans_sorties({"sleep", "30"}); }, false);
        v->suivre(true);
        const std::string moi = std::to_string(::getpid());
        FILE* p = ::popen(("pgrep -P " + moi + " -x sleep").c_str(), "r");
        char ligne[64] = {0};
        if (p) {
            // With no child found the buffer is emptied; atol then gives 0 and the parent's check
            // on the pid fails.
            if (!std::fgets(ligne, sizeof ligne, p)) ligne[0] = 0;
            ::pclose(p);
        }
        // The whole buffer goes out in one write, small enough for the pipe to keep in one piece,
        // so the parent needs a single read.
        if (::write(tube[1], ligne, sizeof ligne) < 0) std::_Exit(3);
        // std::exit runs the exit hooks, which std::_Exit would skip, and the heap object's
        // destructor does not run.
        std::exit(0);
    }
    ::close(tube[1]);
    char ligne[64] = {0};
    ASSERT_GT(::read(tube[0], ligne, sizeof ligne), 0);
    ::close(tube[0]);
    int statut = 0;
    ASSERT_EQ(::waitpid(moteur, &statut, 0), moteur);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
    const pid_t enfant = static_cast<pid_t>(std::atol(ligne));
    ASSERT_GT(enfant, 0) << "le moteur avait un enfant";
    // Its parent is gone: it was reaped by init once the hook stopped it.
    bool parti = false;
    // Reaping by init comes at its own pace, so this waits up to 200 times 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && !parti; ++i) {
        parti = !vivant(enfant);
        if (!parti) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(parti);
}

}  // namespace
