#pragma once
// A PulseAudio server of the test's own: its folder (HOME and XDG_RUNTIME_DIR point there for
// the test's life, so the ALSA configuration it writes is the one the sound library reads), its
// null sinks, and its own process, stopped by its PID. Other PulseAudio servers on the machine
// are never touched.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pairs/enfant.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/commun/processus.hpp"

namespace essai {

// What a player into a null sink asks: a null sink hands its monitor the sound in blocks of the
// latency its streams ask, and a player's default (2 s) would give a capture opened meanwhile its
// first block up to 2 s late, whatever the engine does.
inline constexpr const char* LATENCE_LECTEUR = "--latency-msec=100";

class ServeurPulse {
public:
    // `puits`: the null sinks (stereo, 44100 Hz); `asoundrc`: the ALSA configuration of HOME.
    ServeurPulse(const std::vector<std::string>& puits, const std::string& asoundrc) {
        char modele[] = "/tmp/vistrel-pulse-XXXXXX";
        if (!::mkdtemp(modele)) throw std::runtime_error("dossier temporaire");
        dossier_ = modele;
        const std::string run = dossier_ + "/run";
        std::filesystem::create_directory(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        std::ofstream(dossier_ + "/client.conf") << "autospawn = no\n";
        std::ofstream(dossier_ + "/.asoundrc") << asoundrc;
        {
            std::ofstream pa(dossier_ + "/serveur.pa");
            pa << "load-module module-native-protocol-unix socket=" << run << "/native auth-anonymous=1\n";
            for (const auto& p : puits) pa << "load-module module-null-sink sink_name=" << p << " rate=44100 channels=2\n";
        }
        const std::string serveur = "unix:" + run + "/native";
        home_ = std::make_unique<Variable>("HOME", dossier_.c_str());
        runtime_ = std::make_unique<Variable>("XDG_RUNTIME_DIR", run.c_str());
        serveur_ = std::make_unique<Variable>("PULSE_SERVER", serveur.c_str());
        client_ = std::make_unique<Variable>("PULSE_CLIENTCONFIG", (dossier_ + "/client.conf").c_str());
        puits_ = puits;
        lancer();
    }
    ~ServeurPulse() {
        arreter();
        std::error_code ec;
        std::filesystem::remove_all(dossier_, ec);
    }
    ServeurPulse(const ServeurPulse&) = delete;
    ServeurPulse& operator=(const ServeurPulse&) = delete;

    bool pret() const { return pret_; }
    const std::string& dossier() const { return dossier_; }

    // The server ends, as a sound server that restarts does: its clients lose their streams.
    void arreter() {
        if (processus_) {
            processus_->signal(SIGTERM);
            processus_->attendre(BORNE_S);
        }
        processus_.reset();
        pret_ = false;
    }

    // Started again on the same socket, with the same sinks; true once ready.
    bool relancer() {
        arreter();
        lancer();
        return pret_;
    }

private:
    void lancer() {
        const auto& puits = puits_;
        processus_ = std::make_unique<Enfant>(
            std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                     "--log-target=file:" + dossier_ + "/pulse.log", "-F", dossier_ + "/serveur.pa"},
            std::vector<std::string>{}, dossier_, true);
        // Ready once the server answers and lists every null sink's monitor, the sources the
        // sound library records from: a loaded machine may take long to get there.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(BORNE_S);
        while (!pret_ && std::chrono::steady_clock::now() < fin && !processus_->fin()) {
            const auto sources = vistrel::executer_commande({"pactl", "list", "short", "sources"}, 10.0);
            pret_ = sources.code == 0;
            for (const auto& p : puits) pret_ = pret_ && sources.sortie.find(p + ".monitor\t") != std::string::npos;
            if (!pret_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string dossier_;
    std::vector<std::string> puits_;
    std::unique_ptr<Variable> home_, runtime_, serveur_, client_;
    std::unique_ptr<Enfant> processus_;
    bool pret_ = false;
};

}  // namespace essai
