// The debug window: opened only with a display; on a virtual X server of the test's own the loop
// shows its picture and reads the keys. Each case runs in a child process, so that the windowing
// library's link to the display never outlives the server within the test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "pairs/capture_journal.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"

extern char** environ;

using namespace vistrel;
using namespace vistrel::app;

namespace {

class Salle : public SalleRegie {
public:
    std::vector<Camera> runtimes() const override { return cameras; }
    std::set<std::int64_t> visibles() const override { return {1}; }
    std::optional<std::int64_t> pgm() const override { return 1; }
    Composition tick(const VisionPartagee&, const Incrustation*, bool composer) override {
        ++ticks;
        if (!composer) return {};
        const cv::Mat image(180, 320, CV_8UC3, cv::Scalar(40, 80, 120));
        return {image, image};
    }
    std::optional<CleProgramme> cle_programme() const override { return std::nullopt; }
    std::vector<Camera> cameras;
    int ticks = 0;
};

class Hote : public HoteBoucle {
public:
    explicit Hote(std::atomic<bool>& r) : running(r) {}
    void apply(const Json&) override {}
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>&) override {
        if (++etats >= 3) running = false;
    }
    std::atomic<bool>& running;
    int etats = 0;
};

// Runs `corps` in a child process; its exit status is the result (0: success).
int dans_un_enfant(const std::function<int()>& corps) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = corps();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 100 + WTERMSIG(statut);
}

// A passe with a camera: the composed picture goes to the window, then the keys are read.
int trois_passes(bool show, bool* fenetre) {
    std::atomic<bool> running{true};
    auto hub = std::make_shared<server::Hub>();
    Salle salle;
    salle.cameras.emplace_back(
        1, studio::CameraRuntime::creer(Json{{"id", 1}}, Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/x"}}));
    Hote hote(running);
    BoucleRegie b(running, hub, salle, hote, nullptr, OptionsBoucle{.show = show, .window = "Vistrel essai", .serveur = false});
    if (fenetre) *fenetre = b.fenetre();
    b._main_loop();
    return salle.ticks == 3 ? 0 : 3;
}

}  // namespace

TEST(Fenetre, SansAffichageLaRegieContinueSansFenetre) {
    const int code = dans_un_enfant([] {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        essai::CaptureJournal capture{{.noms = {"vistrel.app"}}};
        bool fenetre = true;
        const int r = trois_passes(true, &fenetre);
        if (r != 0) return r;
        if (fenetre) return 4;
        return capture.compter_contenant("Fenêtre de contrôle impossible : aucun affichage") == 1 ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
}

TEST(Fenetre, SurUnServeurXVirtuelLaBoucleMontreEtLitLesTouches) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb absent";
#if defined(__SANITIZE_THREAD__)
    // The window's toolkit starts threads in the forked child, which ThreadSanitizer does not
    // support after a fork of a process that already has threads: the child dies.
    GTEST_SKIP() << "fenêtre dans un enfant d'un processus à plusieurs fils : non prise en charge par ThreadSanitizer";
#endif
    // A display number of our own, free of any other test's.
    int numero = 90 + static_cast<int>(::getpid() % 400);
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(numero))) ++numero;
    const std::string affichage = ":" + std::to_string(numero);
    pid_t serveur = 0;
    std::vector<std::string> args = {"/usr/bin/Xvfb", affichage, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&serveur, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(numero)) &&
           std::chrono::steady_clock::now() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int code = dans_un_enfant([&] {
        ::setenv("DISPLAY", affichage.c_str(), 1);
        bool fenetre = false;
        const int r = trois_passes(true, &fenetre);
        if (!fenetre) return 4;
        return r;
    });
    ::kill(serveur, SIGTERM);
    ::waitpid(serveur, nullptr, 0);
    EXPECT_EQ(code, 0);
}
