// The tests' child-process wrapper: every wait ends within its own bound, also when a process the
// child started outlives it and keeps its output open (a sound helper left inside the library's
// initialisation by its engine does so by design).
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "pairs/enfant.hpp"

namespace {

struct Cas {
    const char* nom;
    const char* script;
    bool deja_fini;  // the end seen by fin() before attendre()
};
void PrintTo(const Cas& c, std::ostream* os) { *os << c.nom; }

class EnveloppeEnfant : public ::testing::TestWithParam<Cas> {};

TEST_P(EnveloppeEnfant, AGrandchildHoldingTheOutputEndsTheWaitAtItsBound) {
    const Cas& c = GetParam();
    // The grandchild's pid on standard output, then the child's own lines, then its end.
    essai::Enfant enfant({"/bin/sh", "-c", c.script}, {});
    ASSERT_TRUE(enfant.attendre_sortie([](const std::string& s) { return s.find('\n') != std::string::npos; }, 10.0));
    const pid_t petit = static_cast<pid_t>(std::stol(enfant.sortie()));
    ASSERT_GT(petit, 1);
    if (c.deja_fini) {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!enfant.fin() && std::chrono::steady_clock::now() < fin)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(enfant.fin());
    }
    const int code = enfant.attendre(1.0);
    const bool petit_vivant = ::kill(petit, 0) == 0;
    ::kill(petit, SIGKILL);
    EXPECT_EQ(code, -1) << enfant.erreurs();
    EXPECT_TRUE(petit_vivant) << "the grandchild should have outlived the wait";
    // What the child itself wrote before it ended is all there.
    EXPECT_NE(enfant.erreurs().find("fin de l'enfant"), std::string::npos) << enfant.erreurs();
    EXPECT_NE(enfant.erreurs().find("sortie du programme restée ouverte"), std::string::npos) << enfant.erreurs();
}

INSTANTIATE_TEST_SUITE_P(
    Cas, EnveloppeEnfant,
    ::testing::Values(Cas{"EndSeenByTheWait", "sleep 30 & echo $!; echo 'fin de l'\\''enfant' >&2; exit 0", false},
                      Cas{"EndSeenBefore", "sleep 30 & echo $!; echo 'fin de l'\\''enfant' >&2; exit 3", true}),
    [](const auto& info) { return std::string(info.param.nom); });

// Without such a grandchild the wait gives the child's own code and all its output.
TEST(EnveloppeEnfantSeul, TheEndedChildGivesItsCodeAndItsWholeOutput) {
    essai::Enfant enfant({"/bin/sh", "-c", "echo dit; echo erreur >&2; exit 7"}, {});
    EXPECT_EQ(enfant.attendre(10.0), 7);
    EXPECT_EQ(enfant.sortie(), "dit\n");
    EXPECT_EQ(enfant.erreurs(), "erreur\n");
}

}  // namespace
