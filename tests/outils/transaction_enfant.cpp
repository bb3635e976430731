// A grouped write, or a repair, stopped or killed where a test chooses.
//   transaction_enfant <phase>            waits to be killed at that phase of the write
//   transaction_enfant [options]
//     --evenement N    kills itself (SIGKILL) at its N-th traced step, counted from 0
//     --generation G   writes the kill runs' group G in place of the fixed one
//     --pret           writes "PRET" on standard error, then waits for one byte on standard input
//     --reparer        runs the start-up repair instead of a write
// VISTREL_DATA_DIR names the data folder. Phases: copies, manifeste, cible-<i>, avant-marqueur,
// termine; "ARRET <phase>" is written on standard error once stopped. Every traced step is
// written "EV <n> <step> <path>", reports of the failure hook "CROCHET <text>", and the end "FINI".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/outils/groupe_essai.hpp"
#include "vistrel/store.hpp"
#include "vistrel/transactions.hpp"

int main(int argc, char** argv) {
    namespace tr = vistrel::transactions;
    std::string arret;
    long long evenement = -1, generation = -1;
    bool pret = false, reparer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--evenement" && i + 1 < argc) evenement = std::atoll(argv[++i]);
        else if (a == "--generation" && i + 1 < argc) generation = std::atoll(argv[++i]);
        else if (a == "--pret") pret = true;
        else if (a == "--reparer") reparer = true;
        else if (a.rfind("--", 0) != 0) arret = a;
        else return 2;
    }
    long long compte = 0;
    tr::essai::fixer_trace([&](std::string_view ev, const std::filesystem::path& chemin) {
        if (compte == evenement) ::kill(::getpid(), SIGKILL);
        std::fprintf(stderr, "EV %lld %.*s %s\n", compte++, static_cast<int>(ev.size()), ev.data(), chemin.c_str());
        if (ev != "phase" || chemin.string() != arret) return;
        std::fprintf(stderr, "ARRET %s\n", arret.c_str());
        std::fflush(stderr);
        for (;;) ::pause();
    });
    vistrel::store::signaler_echec([](const std::string& t) { std::fprintf(stderr, "CROCHET %s\n", t.c_str()); });
    if (pret) {
        std::fprintf(stderr, "PRET\n");
        char c;
        if (::read(0, &c, 1) != 1) return 3;
    }
    const auto d = vistrel::store::data_dir();
    try {
        if (reparer) {
            tr::recuperer_transactions();
            std::fprintf(stderr, "FINI\n");
            return 0;
        }
        tr::Documents docs;
        if (generation >= 0) {
            for (auto& [nom, valeur] : essai::groupe_generation(generation)) docs.emplace_back(d / nom, valeur);
        } else {
            for (const char* nom : {"cameras.json", "streaming.json", "projects/nouveau.json"})
                docs.emplace_back(d / nom, vistrel::Json::object({{"version", "nouvelle"}, {"cible", nom}}));
        }
        tr::ecrire_transaction(docs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERREUR %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "FINI\n");
    return 0;
}
