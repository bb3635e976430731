// A 1080p30 H.264 camera over RTSP (the GStreamer test server on 127.0.0.1) decoded for 10 s by
// the RTSP source, every image converted to BGR: processor time per image and age of the newest
// image at read, next to the ffmpeg tool doing the same work in the same run
// (ffmpeg -rtsp_transport tcp -i URL -pix_fmt bgr24 -f null -).
//   VISTREL_SERVEUR_RTSP: the server helper (default: ../tests/outils/serveur_rtsp beside this program)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/rtsp.hpp"

extern char** environ;

namespace {

constexpr double DUREE_S = 10.0;

double cpu_s(int qui) {
    rusage r{};
    ::getrusage(qui, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

int port_libre() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

std::string programme_serveur() {
    if (const char* p = std::getenv("VISTREL_SERVEUR_RTSP")) return p;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/outils/serveur_rtsp")
        .string();
}

// A child whose standard error (or output) comes back through a pipe.
struct Enfant {
    pid_t pid = -1;
    int sortie = -1;

    Enfant(const std::vector<std::string>& argv, int flux) {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], flux);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error(argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        sortie = p[0];
    }
    std::string lire_tout() {
        std::string s;
        char b[4096];
        for (ssize_t n; (n = ::read(sortie, b, sizeof b)) > 0;) s.append(b, static_cast<std::size_t>(n));
        return s;
    }
    bool attendre_texte(const std::string& texte) {
        std::string s;
        char b[256];
        for (ssize_t n; (n = ::read(sortie, b, sizeof b)) > 0;) {
            s.append(b, static_cast<std::size_t>(n));
            if (s.find(texte) != std::string::npos) return true;
        }
        return false;
    }
    // Waits for the end; the child's processor time in seconds.
    double attendre() {
        int st = 0;
        rusage r{};
        ::wait4(pid, &st, 0, &r);
        pid = -1;
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
    }
    ~Enfant() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (sortie >= 0) ::close(sortie);
    }
};

void BM_Rtsp1080p30(benchmark::State& state) {
    const int port = port_libre();
    Enfant serveur({programme_serveur(), std::to_string(port), "h264", "1920", "1080", "30"}, 2);
    if (!serveur.attendre_texte("PRET")) {
        state.SkipWithError("le serveur RTSP d'essai ne démarre pas");
        return;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/essai";

    for (auto _ : state) {
        // Ours: the camera's decode thread, every image converted, read by one reader.
        vistrel::video::RtspSource source(url);
        source.open();
        auto premiere = source.read(5.0);
        if (!premiere) {
            state.SkipWithError("aucune image de la source");
            return;
        }
        std::vector<double> ages;
        const double cpu0 = cpu_s(RUSAGE_SELF);
        const double fin = vistrel::horloge_video() + DUREE_S;
        std::int64_t derniere = premiere->index;
        while (vistrel::horloge_video() < fin) {
            auto f = source.read(1.0);
            if (!f) continue;
            ages.push_back(vistrel::horloge_video() - f->timestamp);
            derniere = f->index;
        }
        const double cpu_source = cpu_s(RUSAGE_SELF) - cpu0;
        source.close();
        const double images = static_cast<double>(derniere - premiere->index);

        // The tool on the same stream, for the same time, every image decoded and converted.
        Enfant outil({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1",
                      "-rtsp_transport", "tcp", "-i", url, "-t", std::to_string(static_cast<int>(DUREE_S)), "-pix_fmt",
                      "bgr24", "-f", "null", "-"},
                     1);
        const std::string progres = outil.lire_tout();
        const double cpu_outil = outil.attendre();
        long images_outil = 0;
        for (std::size_t p = progres.find("frame="); p != std::string::npos; p = progres.find("frame=", p + 6)) {
            images_outil = std::atol(progres.c_str() + p + 6);
        }

        std::sort(ages.begin(), ages.end());
        const double moyen = ages.empty() ? 0.0 : std::accumulate(ages.begin(), ages.end(), 0.0) / ages.size();
        state.counters["images"] = images;
        state.counters["cpu_ms_par_image"] = images > 0 ? cpu_source * 1000.0 / images : 0.0;
        state.counters["age_moyen_ms"] = moyen * 1000.0;
        state.counters["age_p95_ms"] = ages.empty() ? 0.0 : ages[ages.size() * 95 / 100] * 1000.0;
        state.counters["ffmpeg_images"] = static_cast<double>(images_outil);
        state.counters["ffmpeg_cpu_ms_par_image"] =
            images_outil > 0 ? cpu_outil * 1000.0 / static_cast<double>(images_outil) : 0.0;
        state.counters["rapport"] = (images > 0 && images_outil > 0)
                                        ? (cpu_source / images) / (cpu_outil / static_cast<double>(images_outil))
                                        : 0.0;
    }
}
BENCHMARK(BM_Rtsp1080p30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
