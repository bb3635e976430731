// What ThreadSanitizer sees of a timed wait at a lock: the sound library's lock waits in a way it
// sees, so that a race on what that lock guards would be reported.
#include <gtest/gtest.h>

#include "pairs/rapports_tsan.hpp"

namespace {

using essai::rapports_tsan;

TEST(Attentes, ThreadSanitizerEstAveugleATryLockForMaisVoitLesAttentesDuVerrouSon) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sans ThreadSanitizer";
#else
    // try_lock_for waits in pthread_mutex_clocklock, which this runtime does not intercept: the
    // correct program (tests/outils/attente_minutee.cpp) is reported. If this fails, the runtime
    // has learnt it.
    EXPECT_GT(rapports_tsan("attente_minutee", {"pour"}, "4000\n"), 0);
    EXPECT_EQ(rapports_tsan("attente_minutee", {"jusqua"}, "4000\n"), 0);
    EXPECT_EQ(rapports_tsan("attente_minutee", {"condition"}, "4000\n"), 0);
#endif
}

}  // namespace
