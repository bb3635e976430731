// Real sound through the machine's audio library: a PulseAudio server of the test's own (its
// runtime folder in a temporary folder), a sine played into its null sink, read back by a
// machine input on ALSA's "pulse" device. PortAudio lists ALSA's devices when it starts, so the
// server must run before that: the test needs a process of its own, as ctest runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/son_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/enfant.hpp"
#include "pairs/sinus_wav.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/processus.hpp"

using namespace vistrel;
using namespace vistrel::audio;
namespace fs = std::filesystem;

namespace {

const std::string LOG = "vistrel.audio.source";

class ServeurPulse {
public:
    ServeurPulse() {
        char modele[] = "/tmp/vistrel-pulse-XXXXXX";
        dossier_ = ::mkdtemp(modele);
        socket_ = (dossier_ / "native").string();
        std::ofstream(dossier_ / "client.conf") << "autospawn = no\n";
    }
    ~ServeurPulse() {
        arreter();
        std::error_code ec;
        fs::remove_all(dossier_, ec);
    }
    void demarrer() {
        enfant_ = std::make_unique<essai::Enfant>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--log-target=stderr", "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1", "-L",
                                     "module-null-sink sink_name=essai rate=44100 channels=2"},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + dossier_.string(), "HOME=" + dossier_.string()});
        // Ready once it answers and lists its sink's monitor: a loaded machine may take long.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(essai::BORNE_S);
        while (std::chrono::steady_clock::now() < fin && !enfant_->fin()) {
            if (fs::exists(socket_)) {
                const auto sources = executer_commande({"pactl", "list", "short", "sources"}, 10.0);
                if (sources.code == 0 && sources.sortie.find("essai.monitor\t") != std::string::npos) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("le serveur PulseAudio d'essai ne démarre pas : " + enfant_->erreurs());
    }
    void arreter() {
        if (!enfant_) return;
        enfant_->signal(SIGTERM);
        enfant_->attendre(essai::BORNE_S);
        enfant_.reset();
    }
    const fs::path& dossier() const { return dossier_; }
    std::string serveur() const { return "unix:" + socket_; }

private:
    fs::path dossier_;
    std::string socket_;
    std::unique_ptr<essai::Enfant> enfant_;
};

std::optional<int> peripherique_pulse() {
    const auto peripheriques = backend_portaudio()->peripheriques();
    for (const auto& p : peripheriques)
        if (p.nom == "pulse" && p.max_entrees > 0) return p.index;
    return std::nullopt;
}

}  // namespace

TEST(SonReel, SinusLuParLEntreePulsePuisServeurAbsent) {
    ServeurPulse pulse;
    // The client side of this process: the server above, its null sink's monitor as the input.
    essai::Variable xdg("XDG_RUNTIME_DIR", pulse.dossier().c_str());
    essai::Variable serveur("PULSE_SERVER", pulse.serveur().c_str());
    essai::Variable source("PULSE_SOURCE", "essai.monitor");
    essai::Variable puits("PULSE_SINK", "essai");
    const std::string conf = (pulse.dossier() / "client.conf").string();
    essai::Variable client("PULSE_CLIENTCONFIG", conf.c_str());
    pulse.demarrer();

    const auto index = peripherique_pulse();
    ASSERT_TRUE(index) << "ALSA's \"pulse\" device (libasound2-plugins) with the server running";
    const fs::path wav = pulse.dossier() / "sinus.wav";
    essai::ecrire_sinus(wav, 6.0);
    {
        Peripherique entree(*index);
        entree.demarrer();
        ASSERT_TRUE(essai::sonne(entree)) << entree.erreur().value_or("");
        std::thread lecture([&] { executer_commande({"paplay", wav.string()}, 20.0); });
        // The meter ticks 12 times a second while the sine plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        double niveau = -100.0;
        for (int i = 0; i < 24; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(83));
            entree.publier_cretes();
        }
        const Json d = entree.decrire();
        niveau = d["db_entree"].get<double>();
        std::printf("niveau lu : %.1f dBFS (%s)\n", niveau, d.dump().c_str());
        EXPECT_NEAR(niveau, -9.0, 0.5);
        EXPECT_EQ(d["nom_peripherique"], "pulse");
        EXPECT_GT(entree.tampon.jetes() + entree.tampon.remplissage(), 44100);
        entree.arreter();
        lecture.join();
    }

    // No server any more: the input says why, once, and gives silence.
    pulse.arreter();
    essai::CaptureJournal capture({.noms = {LOG}});
    Peripherique sans(*index);
    sans.demarrer();
    EXPECT_FALSE(sans.actif());
    EXPECT_TRUE(sans.erreur());
    EXPECT_EQ(capture.messages(LOG, journal::Niveau::WARNING).size(), 1u);
    EXPECT_EQ(capture.compter_contenant("Son : entrée " + std::to_string(*index) + " inutilisable — "), 1);
    EXPECT_EQ(sans.lire(3000), std::vector<std::int16_t>(6000, 0));
}
