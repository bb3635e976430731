// The test programs end as the engine does: once every test has run and its results are written,
// the process leaves with _exit, so a daemon thread that a test's application left finishing past
// its stop bound (a camera's motor connection, say) never runs into the static destructors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    // The engine's sound helper lies beside the engine, not beside the test programs.
    ::setenv("VISTREL_PROGRAMME_SON", VISTREL_BUILD_DIR "/vistrel_son", 0);
    const int code = RUN_ALL_TESTS();
    std::fflush(nullptr);
    ::_exit(code);
}
