// What ThreadSanitizer sees of a timed wait at a lock: the sound library's lock waits in a way it
// sees, so that a race on what that lock guards would be reported.
#include <gtest/gtest.h>

#include <string>

#include "pairs/enfant.hpp"

namespace {

// The reports of one run of the child attente_minutee (tests/outils/attente_minutee.cpp), on its
// own standard error: TSAN_OPTIONS is replaced, so that they go neither to the run's files of
// reports nor into its exit status.
int rapports(const std::string& mode) {
    essai::Enfant e({std::string(VISTREL_TEST_TOOLS_DIR) + "/attente_minutee", mode}, {"TSAN_OPTIONS=exitcode=0"});
    EXPECT_EQ(e.attendre(120.0), 0) << mode << " : " << e.erreurs();
    EXPECT_EQ(e.sortie(), "4000\n") << mode;
    int n = 0;
    const std::string mot = "WARNING: ThreadSanitizer";
    for (auto p = e.erreurs().find(mot); p != std::string::npos; p = e.erreurs().find(mot, p + 1)) ++n;
    return n;
}

TEST(Attentes, ThreadSanitizerEstAveugleATryLockForMaisVoitLesAttentesDuVerrouSon) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sans ThreadSanitizer";
#else
    // try_lock_for waits in pthread_mutex_clocklock, which this runtime does not intercept: the
    // correct program is reported. If this fails, the runtime has learnt it.
    EXPECT_GT(rapports("pour"), 0);
    EXPECT_EQ(rapports("jusqua"), 0);
    EXPECT_EQ(rapports("condition"), 0);
#endif
}

}  // namespace
