// The inputs, the probe and the headphone return over the machine's real sound library, on a
// PulseAudio server of the test's own. PortAudio reads its device list once per process, when
// it is first initialised: ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pairs/enfant.hpp"
#include "pairs/serveur_pulse.hpp"
#include "pairs/sinus_wav.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/commun/processus.hpp"

namespace vistrel::audio {
namespace {

// "casque" plays only: a recording from it, which PulseAudio has no source for, would leave
// the sound library's stream start waiting for good.
const char* const ASOUNDRC = R"(pcm.micro_ecoute { type pulse; device "micro.monitor" }
pcm.calme_ecoute { type pulse; device "calme.monitor" }
pcm.casque { type asym; playback.pcm { type pulse; device "casque" } }
)";

using essai::sinus_stereo;

double db_rms(const std::int16_t* s, std::size_t n) {
    double carres = 0.0;
    for (std::size_t i = 0; i < n; ++i) carres += (s[i] / 32768.0) * (s[i] / 32768.0);
    return db(std::sqrt(carres / static_cast<double>(std::max<std::size_t>(n, 1))));
}

std::optional<std::int64_t> index_de(const std::vector<PeripheriqueAudio>& liste, const std::string& nom) {
    for (const auto& p : liste) {
        if (p.nom == nom) return p.index;
    }
    return std::nullopt;
}

TEST(PulseAudio, EntreesSondeEtRetourCasque) {
    essai::ServeurPulse pulse({"micro", "calme", "casque"}, ASOUNDRC);
    ASSERT_TRUE(pulse.pret());

    const auto entrees = peripheriques();
    const auto sorties = peripheriques(std::nullopt, "output");
    for (const auto* liste : {&entrees, &sorties}) {
        for (const auto& p : *liste) {
            std::printf("%s %lld %s (%s, %s)\n", liste == &entrees ? "entrée" : "sortie", static_cast<long long>(p.index),
                        p.nom.c_str(), p.api.c_str(), p.type.c_str());
        }
    }
    const auto micro = index_de(entrees, "micro_ecoute");
    const auto calme = index_de(entrees, "calme_ecoute");
    const auto casque = index_de(sorties, "casque");
    ASSERT_TRUE(micro && calme && casque);
    for (const auto& p : entrees) EXPECT_EQ(p.api, "ALSA");

    // A sine at half full scale (-9.03 dBFS RMS) plays into "micro" while the probe listens.
    const std::string wav = pulse.dossier() + "/sinus.wav";
    essai::ecrire_sinus(wav, 15.0);
    // With its standard input closed, paplay ends at once without a word: it gets a pipe.
    essai::Enfant lecteur({"/usr/bin/paplay", "--device=micro", wav}, {}, pulse.dossier());
    {
        SondeEntrees sonde;
        sonde.demarrer();
        const auto actives = sonde.actives();
        EXPECT_NE(std::find(actives.begin(), actives.end(), *micro), actives.end());
        EXPECT_NE(std::find(actives.begin(), actives.end(), *calme), actives.end());
        // The server takes a second or two to start a recording: the levels are read until
        // the sine has filled the meter's window.
        std::map<std::int64_t, double> niveaux;
        int depuis_le_son = -1;
        for (int i = 0; i < 200 && depuis_le_son < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            niveaux = sonde.niveaux();
            if (depuis_le_son >= 0 || niveaux.at(*micro) > -90.0) ++depuis_le_son;
        }
        std::printf("sonde : %s\n", Json(niveaux).dump().c_str());
        EXPECT_NEAR(niveaux.at(*micro), -9.0, 0.5);
        EXPECT_EQ(niveaux.at(*calme), -100.0);
        sonde.arreter();
        EXPECT_TRUE(sonde.niveaux().empty());
    }
    lecteur.signal(SIGTERM);
    lecteur.attendre(5.0);

    // The return plays a live source into "casque" at volume 50; the broadcast buffer's reader
    // goes on reading beside it.
    auto source = std::make_shared<SourceAudio>(0.0, 1.0);
    RetourCasque retour;
    retour.configurer(source, ReglagesCasque{true, 50, *casque}, 120);
    std::atomic<bool> fin{false};
    std::int64_t ecrites = 0;
    double energie_ecrite = 0.0, energie_lue = 0.0;
    std::thread direct([&] {
        // The writer and the broadcast reader, 10 ms at a time, at the real pace.
        auto prochain = std::chrono::steady_clock::now();
        while (!fin) {
            const auto bloc = sinus_stereo(ecrites, 441);
            source->ecrire(VueBloc{bloc, 2});
            for (std::int16_t s : bloc) energie_ecrite += double(s) * s;
            ecrites += 441;
            for (std::int16_t s : source->lire(441)) energie_lue += double(s) * s;
            prochain += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(prochain);
        }
        // What the buffer still holds reaches the reader too.
        for (int i = 0; i < 30; ++i) {
            for (std::int16_t s : source->lire(441)) energie_lue += double(s) * s;
        }
    });
    bool joue = false;
    for (int i = 0; i < 500 && !joue; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        joue = retour.decrire()["actif"].get<bool>();
    }
    EXPECT_TRUE(joue) << retour.decrire().dump();
    const auto enregistre = executer_commande({"parec", "--device=casque.monitor", "--format=s16le", "--rate=44100",
                                               "--channels=2", "--latency-msec=20", "--raw"},
                                              4.0);
    fin = true;
    direct.join();
    const Json etat = retour.decrire();
    retour.arreter();
    EXPECT_TRUE(retour.attendre(5.0));
    EXPECT_EQ(source->ecoute.load(), nullptr);

    const auto* echantillons = reinterpret_cast<const std::int16_t*>(enregistre.sortie.data());
    const std::size_t n = enregistre.sortie.size() / 2;
    // The recording starts late too: its last second, or its second half when shorter.
    ASSERT_GT(n, static_cast<std::size_t>(TAUX));  // more than half a second of stereo
    const std::size_t debut = n - std::min(n / 2, static_cast<std::size_t>(2 * TAUX));
    const double niveau = db_rms(echantillons + debut, n - debut);
    std::printf("casque : %.2f dBFS, source %.2f dBFS\n", niveau, db_rms(sinus_stereo(0, TAUX).data(), 2 * TAUX));
    EXPECT_NEAR(niveau, -9.03 - 6.02, 0.5);
    EXPECT_EQ(etat["erreur"], "");
    // Every frame reached the broadcast reader: none dropped, none taken by the headphones.
    EXPECT_EQ(source->tampon.jetes(), 0);
    EXPECT_NEAR(energie_lue / energie_ecrite, 1.0, 0.02);
}

}  // namespace
}  // namespace vistrel::audio
