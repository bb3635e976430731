#pragma once
// External stop: the end of standard input, SIGTERM or SIGHUP become the interface's
// shutdown command; a stop still hung after the grace period ends the process.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {
class VistrelApp;
}

namespace vistrel_main {

class ArretExterne {
public:
    using Sortie = std::function<void(int)>;
    // `app` is not owned: the guard forgets it when it is destroyed, so the application can be
    // destroyed after it (and its writers joined). The default exit ends the process at once,
    // with no clean-up.
    explicit ArretExterne(vistrel::VistrelApp* app, std::optional<double> delai_s = std::nullopt, Sortie sortie = {});
    ~ArretExterne();
    ArretExterne(const ArretExterne&) = delete;
    ArretExterne& operator=(const ArretExterne&) = delete;

    // Records a stop request; the first reason wins. Safe from any thread (not from a
    // signal handler: the handler has its own path).
    void demander(const char* raison);
    bool demande() const;
    std::string raison() const;
    double delai_s() const;

    // Installs the SIGTERM and SIGHUP handlers; returns the signal numbers installed.
    std::vector<int> installer_signaux();
    // Watches the end of `fd` (the process's standard input when absent) on the thread
    // "surveille-stdin"; false when there is no usable descriptor, or when the process was
    // started without standard input.
    bool surveiller_stdin(std::optional<int> fd = std::nullopt);

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

// The sound helpers ended (audio::terminer_aides), and the log told of those left inside the
// library's initialisation, which leave by themselves; returns how many were.
int terminer_aides_son();

// The descriptor to read to watch `fd` (the same one on this platform).
int _mettre_a_l_ecart(int fd);

// Run first, before any file is opened: puts /dev/null on each of the descriptors 0 to 2 that
// is closed, so that no file takes their place, and remembers whether standard input was
// there. Returns that.
bool occuper_descripteurs_standard();

}  // namespace vistrel_main
