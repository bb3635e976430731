// Preloaded with the leak checker into an engine: the launcher leaves by _exit, where no leak
// check runs by itself, so this one runs it there first. The engine's children start without it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

__attribute__((constructor)) void pour_le_moteur_seul() {
    ::unsetenv("LD_PRELOAD");
    // A sanitized engine read its options at its start; its children get the usual ones.
    if (const char* options = std::getenv("VISTREL_ASAN_OPTIONS_ENFANTS")) {
        const std::string usuelles = options;
        ::setenv("ASAN_OPTIONS", usuelles.c_str(), 1);
        ::unsetenv("VISTREL_ASAN_OPTIONS_ENFANTS");
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void _exit(int code) {
    if (__lsan_do_leak_check) {
        // Leaks end the process here with the checker's own code and report.
        __lsan_do_leak_check();
        std::fputs("Fuites vérifiées à la sortie : aucune\n", stderr);
    }
    for (;;) ::syscall(SYS_exit_group, code);
}
