// A process racing for a checkout's locks:
//   verrou_enfant migration ROOT SECONDS [START]   the tidy-up's lock, held SECONDS once taken
//   verrou_enfant moteur DATA SECONDS              the engine's lock of a data folder
// With START it waits for that file first, so that several children try at once. Prints
// "pris MS" or "refus MS" (milliseconds the attempt took), then "fin" after the hold.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel_layout/rangement.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string quoi = argv[1];
    const std::filesystem::path chemin = argv[2];
    const double tenir_s = std::atof(argv[3]);
    if (argc > 4)
        while (!std::filesystem::exists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double debut = vistrel::monotone_s();
    const auto dire = [&](const char* mot) {
        std::printf("%s %.1f\n", mot, (vistrel::monotone_s() - debut) * 1000.0);
        std::fflush(stdout);
    };
    const auto tenir = [&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(tenir_s));
        std::puts("fin");
        std::fflush(stdout);
    };
    if (quoi == "moteur") {
        const vistrel_layout::VerrouMoteur verrou(chemin);
        dire("pris");
        tenir();
        return 0;
    }
    try {
        const vistrel_layout::MigrationLock verrou(chemin);
        dire("pris");
        tenir();
    } catch (const vistrel::ErreurExecution&) {
        dire("refus");
        return 1;
    }
    return 0;
}
