// A stand-in engine library: prints the environment the launcher prepared, returns 7 + the
// number of arguments.
#include <cstdio>
#include <cstdlib>

namespace {
const char* lu(const char* nom) {
    const char* v = std::getenv(nom);
    return v ? v : "(absent)";
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int vistrel_main_entree(int argc, char**) {
    std::printf("OMP_WAIT_POLICY=%s\nGOMP_SPINCOUNT=%s\n", lu("OMP_WAIT_POLICY"), lu("GOMP_SPINCOUNT"));
    return 7 + argc - 1;
}
