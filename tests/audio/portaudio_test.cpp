/*
 * Tests the audio backends through their shared stream interface, first a scripted fake, then the
 * real PortAudio one. A fake test scripts the backend, opens a stream with a callback, starts it,
 * waits for the blocks with a time limit, then checks what the callback noted. Callbacks run on
 * the stream's own thread, so what they note is held in atomics or under a mutex. The last test
 * uses the machine's devices and captures descriptor 2 around the library calls.
 */
#include "vistrel/audio/portaudio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/son_essai.hpp"
#include "vistrel/commun/fil.hpp"

using namespace vistrel;
using namespace vistrel::audio;
using essai::appareil;

namespace {

// What the calling code writes on descriptor 2 while `f` runs.
template <typename F>
std::string erreur_standard_pendant(F f) {
    // Text still buffered from earlier would otherwise land in the capture file.
    std::fflush(stderr);
    // The process id keeps tests running in parallel from sharing one capture file.
    const std::string chemin = (std::filesystem::temp_directory_path() / ("pa-stderr-" + std::to_string(::getpid()))).string();
    const int fichier = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // Keeps the real standard error open under another number, so it can be put back. Swapping the
    // descriptor itself also catches C libraries and child processes that inherit it, not only
    // this program's streams.
    const int garde = ::dup(2);
    ::dup2(fichier, 2);
    f();
    std::fflush(stderr);
    ::dup2(garde, 2);
    ::close(garde);
    // The duplicated descriptor shares its file offset with this one, so after the writes it
    // stands at the end: without the rewind, nothing would be read.
    std::string texte;
    char tampon[4096];
    ::lseek(fichier, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fichier, tampon, sizeof tampon)) > 0;) texte.append(tampon, static_cast<std::size_t>(n));
    ::close(fichier);
    std::filesystem::remove(chemin);
    return texte;
}

ParametresFlux parametres(int canaux, std::optional<int> peripherique = std::nullopt) {
    ParametresFlux p;
    p.canaux = canaux;
    p.peripherique = peripherique;
    return p;
}

// One entry per callback in each vector, so equal positions describe the same block.
struct Recu {
    std::mutex m;
    std::vector<std::vector<std::int16_t>> blocs;
    std::vector<unsigned long> drapeaux;
    std::vector<std::string> fils;
};

}  // namespace

TEST(BackendFactice, BlocsScriptesDepuisSonPropreFil) {
    auto b = std::make_shared<BackendFactice>();
    // Samples are interleaved: with two channels these blocks hold 2, 1 and 3 frames.
    b->fixer_blocs({{{1, 2, 3, 4}, 0}, {{5, 6}, DEBORDEMENT_ENTREE | SOUS_ALIMENTATION_ENTREE}, {{7, 8, 9, 10, 11, 12}, 0}});
    Recu recu;
    auto flux = b->ouvrir_entree(parametres(2, 3), [&](const std::int16_t* d, std::int64_t n, unsigned long f) {
        std::lock_guard l(recu.m);
        // The count is in frames, not samples: {1, 2, 3, 4} arrives with n = 2, hence the factor
        // of two.
        recu.blocs.emplace_back(d, d + n * 2);
        recu.drapeaux.push_back(f);
        recu.fils.push_back(nom_fil_courant());
    });
    EXPECT_FALSE(flux->actif());
    flux->demarrer();
    EXPECT_TRUE(flux->actif());
    ASSERT_TRUE(b->attendre_blocs(3, 5.0));
    // The vectors are read below without the mutex, which relies on no callback running once the
    // stop has returned.
    flux->arreter();
    EXPECT_FALSE(flux->actif());
    EXPECT_EQ(recu.blocs, (std::vector<std::vector<std::int16_t>>{{1, 2, 3, 4}, {5, 6}, {7, 8, 9, 10, 11, 12}}));
    EXPECT_EQ(recu.drapeaux, (std::vector<unsigned long>{0, 3, 0}));
    EXPECT_EQ(recu.fils, (std::vector<std::string>(3, "audio-factice")));
    ASSERT_EQ(b->ouvertures().size(), 1u);
    EXPECT_TRUE(b->ouvertures()[0].entree);
    EXPECT_EQ(b->ouvertures()[0].parametres.peripherique, 3);
    // A stopped stream still counts as open; the count falls only when the stream is destroyed,
    // below.
    EXPECT_EQ(b->flux_ouverts(), 1);
    EXPECT_EQ(flux->taux_reel(), 44100.0);
    // The open stream reports the new rate without being reopened.
    b->fixer_taux_reel(48000.0);
    EXPECT_EQ(flux->taux_reel(), 48000.0);
    flux.reset();
    EXPECT_EQ(b->flux_ouverts(), 0);
}

TEST(BackendFactice, ArretPendantLaPauseEtRedemarrage) {
    auto b = std::make_shared<BackendFactice>();
    b->fixer_blocs({{{1, 1}, 0}, {{2, 2}, 0}}, 30.0);
    std::atomic<int> appels{0};
    auto flux = b->ouvrir_entree(parametres(1), [&](const std::int16_t*, std::int64_t, unsigned long) { ++appels; });
    flux->demarrer();
    ASSERT_TRUE(b->attendre_blocs(1, 5.0));
    EXPECT_THROW(flux->demarrer(), ErreurPortAudio);  // already running
    flux->arreter();  // the 30 s pause is cut short
    // The second block was still waiting behind the pause, so it was never delivered.
    EXPECT_EQ(appels.load(), 1);
    flux->demarrer();  // a new run plays the script from its start
    // The count runs on across runs: one block from the first run and one from this run make 2.
    // The second block of this run would come only after 30 s, past the 5 s limit.
    ASSERT_TRUE(b->attendre_blocs(2, 5.0));
    flux->fermer();
    // Unlike a stopped stream, a closed one cannot be started again.
    EXPECT_THROW(flux->demarrer(), ErreurPortAudio);
}

TEST(BackendFactice, EchecsScriptes) {
    auto b = std::make_shared<BackendFactice>();
    // The function is asked about an opening and returns the error message to fail it with, or
    // nothing to let it through.
    b->fixer_refus([](const BackendFactice::Ouverture& o) -> std::optional<std::string> {
        if (o.parametres.canaux == 2) return "Invalid number of channels [PaErrorCode -9998]";
        return std::nullopt;
    });
    auto rien = [](const std::int16_t*, std::int64_t, unsigned long) {};
    try {
        b->ouvrir_entree(parametres(2), rien);
        // Reached only if the opening did not throw.
        ADD_FAILURE();
    } catch (const ErreurPortAudio& e) {
        EXPECT_STREQ(e.what(), "Invalid number of channels [PaErrorCode -9998]");
        EXPECT_STREQ(e.nom_type(), "PortAudioError");
    }
    auto flux = b->ouvrir_entree(parametres(1), rien);
    b->fixer_echec_demarrage("Device unavailable");
    EXPECT_THROW(flux->demarrer(), ErreurPortAudio);
    EXPECT_FALSE(flux->actif());
    // An empty value clears the scripted failure, so the next start succeeds.
    b->fixer_echec_demarrage(std::nullopt);
    b->fixer_echec_arret("Stream is stopped");
    flux->demarrer();
    EXPECT_THROW(flux->arreter(), ErreurPortAudio);
    // A stop that reports an error still leaves the stream inactive.
    EXPECT_FALSE(flux->actif());
    // The refused opening is recorded as well: one refused and one accepted.
    EXPECT_EQ(b->ouvertures().size(), 2u);

    b->fixer_echec_initialisation("libportaudio.so.2: cannot open shared object file");
    EXPECT_THROW(b->initialiser(), ErreurPortAudio);
    EXPECT_THROW(b->peripheriques(), ErreurPortAudio);
    EXPECT_THROW(b->ouvrir_entree({}, rien), ErreurPortAudio);
}

TEST(BackendFactice, RappelQuiLeveArreteLeFlux) {
    auto b = std::make_shared<BackendFactice>();
    b->fixer_blocs({{{1}, 0}, {{2}, 0}});
    std::atomic<int> appels{0};
    auto flux = b->ouvrir_entree(parametres(1), [&](const std::int16_t*, std::int64_t, unsigned long) {
        ++appels;
        // The exception must end the stream rather than the process, and block 2 must never
        // arrive.
        throw std::runtime_error("écouteur en faute");
    });
    flux->demarrer();
    // The stream stops on its own thread, so its state is polled, for about a second at least
    // before giving up.
    for (int i = 0; i < 500 && flux->actif(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(flux->actif());
    EXPECT_EQ(appels.load(), 1);
}

TEST(BackendFactice, TablesEtSortie) {
    auto b = std::make_shared<BackendFactice>();
    const auto micro = appareil(0, "Micro USB", 1, 0, 48000.0);
    const auto casque = appareil(1, "Casque", 0, 2, 44100.0);
    InfoHote alsa;
    alsa.index = 0;
    alsa.nom = "ALSA";
    alsa.entree_defaut = 0;
    alsa.sortie_defaut = 1;
    alsa.peripheriques = {0, 1};
    b->fixer_peripheriques({micro, casque}, {alsa}, 0, 1);
    EXPECT_EQ(b->peripheriques(), (std::vector<InfoPeripherique>{micro, casque}));
    EXPECT_EQ(b->hotes(), (std::vector<InfoHote>{alsa}));
    EXPECT_EQ(b->peripherique(1), casque);
    EXPECT_THROW(b->peripherique(7), ErreurPortAudio);
    EXPECT_EQ(b->entree_defaut(), 0);
    EXPECT_EQ(b->sortie_defaut(), 1);

    b->fixer_sortie(4, 0.001);
    std::atomic<int> appels{0};
    auto flux = b->ouvrir_sortie(parametres(2, 1), [&](std::int16_t* d, std::int64_t n, unsigned long) {
        // Each sample tells its call and its place in the block: call 1, position 0 gives 100.
        // With 4 stereo frames a block, index 7 ends the first block and index 8 starts the
        // second.
        for (std::int64_t i = 0; i < n * 2; ++i) d[i] = static_cast<std::int16_t>(appels * 100 + i);
        ++appels;
    });
    flux->demarrer();
    for (int i = 0; i < 1000 && appels < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    flux->fermer();
    const auto ecrit = b->sortie_ecrite();
    // Three calls of 4 frames on 2 channels make 24 samples; more may have been written before the
    // close.
    ASSERT_GE(ecrit.size(), 24u);
    EXPECT_EQ(ecrit[0], 0);
    EXPECT_EQ(ecrit[7], 7);
    EXPECT_EQ(ecrit[8], 100);
    EXPECT_FALSE(b->ouvertures()[0].entree);
}

// The real library on this machine, whatever its devices, read by the sound helpers: ALSA's and
// JACK's complaints about the devices they probe never reach standard error, and this process's
// own library is never initialised.
TEST(BackendPortAudio, EnumerationSansBruitSurLErreurStandard) {
    std::vector<InfoPeripherique> peripheriques;
    std::vector<InfoHote> hotes;
    std::optional<int> entree, sortie;
    const std::string bruit = erreur_standard_pendant([&] {
        auto b = backend_portaudio();
        b->initialiser();
        peripheriques = b->peripheriques();
        hotes = b->hotes();
        entree = b->entree_defaut();
        sortie = b->sortie_defaut();
    });
    EXPECT_EQ(bruit, "");
    EXPECT_FALSE(hotes.empty());
    // The device list may be empty on a machine without sound hardware, and the loop then checks
    // nothing.
    for (const auto& p : peripheriques) {
        EXPECT_GE(p.hote, 0);
        EXPECT_FALSE(p.nom.empty());
    }
    // Having no default input is accepted, but one that is named must be able to record.
    if (entree) {
        EXPECT_GE(backend_portaudio()->peripherique(*entree).max_entrees, 1);
    }
    EXPECT_THROW(backend_portaudio()->peripherique(100000), ErreurPortAudio);
    // PortAudio returns this code until it is initialised in the calling process, so it shows that
    // the listing above took place elsewhere.
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
    std::printf("%zu périphériques\n", peripheriques.size());
}
