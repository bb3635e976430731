#pragma once
// Headless Debian chromium for the tests that check what a browser does with a page: found on
// PATH, started in a process group of its own with a fresh profile, ended with its helpers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace essai {

namespace fs = std::filesystem;

inline std::optional<std::string> programme(const std::string& nom) {
    const char* chemin = std::getenv("PATH");
    std::string p = chemin ? chemin : "/usr/bin:/bin";
    std::size_t debut = 0;
    while (debut <= p.size()) {
        const std::size_t fin = std::min(p.find(':', debut), p.size());
        const fs::path candidat = fs::path(p.substr(debut, fin - debut)) / nom;
        if (::access(candidat.c_str(), X_OK) == 0) return candidat.string();
        debut = fin + 1;
    }
    return std::nullopt;
}

// Chromium started in a process group of its own, ended with it.
class NavigateurSansTete {
public:
    NavigateurSansTete(const std::string& binaire, const std::string& url) {
        char modele[] = "/tmp/vistrel-chromium-XXXXXX";
        if (!::mkdtemp(modele)) throw std::runtime_error("dossier temporaire");
        dossier_ = modele;
        std::vector<std::string> args = {binaire,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + (dossier_ / "profil").string()};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        args.push_back(url);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string journal = (dossier_ / "chromium.log").string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A browser left behind by a crashed test must not hold a lock or socket of the runner.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributs;
        posix_spawnattr_init(&attributs);
        posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributs, 0);
        const int r = ::posix_spawn(&pid_, binaire.c_str(), &actions, &attributs, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributs);
        if (r != 0) {
            pid_ = -1;
            throw std::runtime_error("chromium ne démarre pas");
        }
    }
    ~NavigateurSansTete() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int statut = 0;
            bool fini = false;
            for (int i = 0; i < 50 && !fini; ++i) {
                fini = ::waitpid(pid_, &statut, WNOHANG) == pid_;
                if (!fini) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::kill(-pid_, SIGKILL);  // the group: renderer and helpers with it
            if (!fini) ::waitpid(pid_, &statut, 0);
            for (int i = 0; i < 20 && ::kill(-pid_, 0) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        std::error_code ec;
        fs::remove_all(dossier_, ec);
    }
    std::string journal() const {
        std::ifstream f(dossier_ / "chromium.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    fs::path dossier_;
    pid_t pid_ = -1;
};

}  // namespace essai
