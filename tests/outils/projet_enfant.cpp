// Saves a growing project over and over until it is killed.
//   projet_enfant <path>
// Writes "PRET" on standard error, waits for one byte on standard input, then saves version 1,
// 2, 3, ... of the growing project to <path>, writing "V <k>" after each save that succeeded.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/outils/projet_essai.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path chemin = argv[1];
    std::fprintf(stderr, "PRET\n");
    char c;
    if (::read(0, &c, 1) != 1) return 3;
    for (long long k = 1;; ++k) {
        if (!essai::projet_version(k).enregistrer(chemin)) return 1;
        std::fprintf(stderr, "V %lld\n", k);
    }
}
