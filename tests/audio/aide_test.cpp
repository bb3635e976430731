// The sound helper's process as the engine sees it: a helper that cannot even get to its first
// answer is said by what ended it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/son_essai.hpp"
#include "vistrel/audio/aide.hpp"

using namespace vistrel;
using namespace vistrel::audio;

namespace {

namespace fs = std::filesystem;

TEST(AideSon, AHelperThatEndsAtItsStartIsSaidByItsEnd) {
    struct Cas {
        std::string script, raison;
    };
    const std::vector<Cas> cas = {
        {"kill -KILL $$", "ouverture du flux d'entrée : le pilote s'est arrêté (signal 9)"},
        {"exit 3", "ouverture du flux d'entrée : le pilote s'est arrêté (code 3)"},
    };
    const fs::path dossier = fs::temp_directory_path() / ("vistrel-aide-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    auto carte = std::make_shared<BackendFactice>();
    carte->fixer_peripheriques({essai::appareil(0, "micro", 1)}, {}, 0, std::nullopt);
    for (std::size_t i = 0; i < cas.size(); ++i) {
        SCOPED_TRACE(cas[i].script);
        const fs::path programme = dossier / ("aide" + std::to_string(i));
        std::ofstream(programme) << "#!/bin/sh\n" << cas[i].script << "\n";
        fs::permissions(programme, fs::perms::owner_all);
        const auto b = backend_aide(carte, [p = programme.string()] { return p; });
        try {
            ParametresFlux p;
            p.peripherique = 0;
            p.canaux = 1;
            b->ouvrir_entree(p, [](const std::int16_t*, std::int64_t, unsigned long) {});
            ADD_FAILURE() << "ouvert";
        } catch (const ErreurPortAudio& e) {
            EXPECT_EQ(std::string(e.what()), cas[i].raison);
        }
    }
    fs::remove_all(dossier);
}

}  // namespace
