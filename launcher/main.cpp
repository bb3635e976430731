// TessarineEngine: finds the engine library beside itself, runs it, exits with its code.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Tried in this order; the first existing file wins.
const char* const SUFFIXES[] = {".so", ".so.0"};

std::string dossier_du_programme(const char* argv0) {
    char chemin[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", chemin, sizeof chemin - 1);
    std::string p;
    if (n > 0) {
        chemin[n] = 0;
        p = chemin;
    } else if (argv0 && ::realpath(argv0, chemin)) {
        p = chemin;
    }
    auto pos = p.rfind('/');
    return pos == std::string::npos ? std::string(".") : p.substr(0, pos == 0 ? 1 : pos);
}

bool fichier_regulier(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The analysis library's OpenMP pool reads its waiting rule once, when it loads with the engine:
// its threads then sleep between two pieces of work instead of spinning on every core they hold
// (by default each spins for a while after every convolution). A rule the user set wins.
void preparer_calcul() {
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ici = dossier_du_programme(argc > 0 ? argv[0] : nullptr);
    std::string chemin;
    for (const char* suffixe : SUFFIXES) {
        std::string candidat = ici + "/vistrel_main" + suffixe;
        if (fichier_regulier(candidat)) {
            chemin = candidat;
            break;
        }
    }
    if (chemin.empty()) {
        std::fprintf(stderr, "Moteur incomplet : vistrel_main introuvable dans %s\n", ici.c_str());
        return 1;
    }
    preparer_calcul();
    void* bibliotheque = ::dlopen(chemin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bibliotheque) {
        std::fprintf(stderr, "Moteur illisible : %s\n", ::dlerror());
        return 1;
    }
    using Entree = int (*)(int, char**);
    auto entree = reinterpret_cast<Entree>(::dlsym(bibliotheque, "vistrel_main_entree"));
    if (!entree) {
        std::fprintf(stderr, "Moteur incomplet : point d'entrée absent de %s\n", chemin.c_str());
        return 1;
    }
    const int code = entree(argc, argv);
    std::fflush(nullptr);
    // The engine's daemon threads may still run: end here, without static destructors.
    ::_exit(code);
}
