// A grouped write that stops at a chosen phase and waits there to be killed.
//   transaction_enfant <phase>   (VISTREL_DATA_DIR names the data folder)
// Phases: copies, manifeste, cible-<i>, avant-marqueur, termine. Writes "ARRET <phase>" on
// standard error once it has stopped.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vistrel/store.hpp"
#include "vistrel/transactions.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string arret = argv[1];
    namespace tr = vistrel::transactions;
    tr::essai::fixer_trace([&](std::string_view evenement, const std::filesystem::path& chemin) {
        if (evenement != "phase" || chemin.string() != arret) return;
        std::fprintf(stderr, "ARRET %s\n", arret.c_str());
        std::fflush(stderr);
        for (;;) ::pause();
    });
    const auto d = vistrel::store::data_dir();
    tr::Documents docs;
    for (const char* nom : {"cameras.json", "streaming.json", "projects/nouveau.json"})
        docs.emplace_back(d / nom, vistrel::Json::object({{"version", "nouvelle"}, {"cible", nom}}));
    tr::ecrire_transaction(docs);
    std::fprintf(stderr, "FINI\n");
    return 0;
}
