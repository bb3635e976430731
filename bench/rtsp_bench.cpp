// A 1080p30 H.264 camera over RTSP (the GStreamer test server on 127.0.0.1) decoded by the RTSP
// source, every image converted to BGR, next to the ffmpeg tool doing the same work on the same
// stream at the same time (ffmpeg -rtsp_transport tcp -i URL -pix_fmt bgr24 -f null -).
// Both run as child processes for the same 20 s and are measured the same way:
//   - steady state: processor time per image over a window after both are running, each side's
//     time read from /proc when it reports its image count;
//   - whole process: processor time of the whole child (start-up, library loading, probes and
//     opening included) over its images.
// Two streams: the latency tuning (sliced pictures, no B-frames) and the encoder's default
// settings with B-frames (whole pictures, reordered).
//   VISTREL_SERVEUR_RTSP: the server helper (default: ../tests/outils/serveur_rtsp beside this program)
//   rtsp_bench --source URL: the child of our side (reads until SIGTERM, reports on stdout)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/rtsp.hpp"

extern char** environ;

namespace {

constexpr double DUREE_S = 20.0;
// The steady-state window, in seconds after both children were started.
constexpr double FENETRE_DEBUT_S = 7.0;
constexpr double FENETRE_FIN_S = 19.0;
constexpr double PERIODE_PROGRES_S = 0.5;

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

// Processor time (user + system) of a live process, in seconds; none once it is gone.
std::optional<double> cpu_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    if (!std::getline(f, ligne)) return std::nullopt;
    // The command name may hold spaces: the fields start after its closing parenthesis.
    const auto fin = ligne.rfind(')');
    if (fin == std::string::npos) return std::nullopt;
    std::istringstream champs(ligne.substr(fin + 2));
    std::string c;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && champs >> c; ++i) {
        if (i == 14) utime = std::stoull(c);
        if (i == 15) stime = std::stoull(c);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child whose standard error (or output) comes back through a pipe.
struct Enfant {
    pid_t pid = -1;
    int sortie = -1;
    std::string lu;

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
    bool attendre_texte(const std::string& texte) {
        char b[256];
        for (ssize_t n; (n = ::read(sortie, b, sizeof b)) > 0;) {
            lu.append(b, static_cast<std::size_t>(n));
            if (lu.find(texte) != std::string::npos) return true;
        }
        return false;
    }
    // Waits for the end; the child's whole processor time in seconds.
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

// One side as measured: its image count and processor time each time it reports, then its
// whole processor time.
struct Mesure {
    struct Point {
        double t;  // seconds since both children started
        long images;
        double cpu;
    };
    std::vector<Point> points;
    std::string reste;  // the part of a report not read to its end yet
    std::string dernier_bloc;
    long images = 0;
    double cpu_total = 0.0;

    // Reads the "cle=valeur" lines of the reports (ffmpeg's -progress form: a block of lines
    // ending with "progress=...").
    void lire(const char* octets, std::size_t n, double t, pid_t pid) {
        reste.append(octets, n);
        for (std::size_t fin; (fin = reste.find('\n')) != std::string::npos;) {
            const std::string ligne = reste.substr(0, fin);
            reste.erase(0, fin + 1);
            dernier_bloc += ligne + "\n";
            if (ligne.rfind("frame=", 0) == 0) images = std::atol(ligne.c_str() + 6);
            if (ligne.rfind("progress=", 0) == 0) {
                if (auto c = cpu_de(pid)) points.push_back({t, images, *c});
                if (ligne != "progress=end") dernier_bloc.clear();
            }
        }
    }
    // Milliseconds of processor time per image between the first report at or after `debut`
    // and the last one at or before `fin`.
    double regime_ms(double debut, double fin) const {
        const Point* a = nullptr;
        const Point* b = nullptr;
        for (const auto& p : points) {
            if (!a && p.t >= debut) a = &p;
            if (p.t <= fin) b = &p;
        }
        if (!a || !b || b->images <= a->images) return 0.0;
        return (b->cpu - a->cpu) * 1000.0 / static_cast<double>(b->images - a->images);
    }
    double entier_ms() const { return images > 0 ? cpu_total * 1000.0 / static_cast<double>(images) : 0.0; }
    double valeur(const std::string& cle) const {
        const auto p = dernier_bloc.find(cle + "=");
        return p == std::string::npos ? 0.0 : std::atof(dernier_bloc.c_str() + p + cle.size() + 1);
    }
};

double rapport(double a, double b) { return b > 0.0 ? a / b : 0.0; }

void mesurer(benchmark::State& state, const std::string& codec) {
    const int port = port_libre();
    Enfant serveur({programme_serveur(), std::to_string(port), codec, "1920", "1080", "30"}, 2);
    if (!serveur.attendre_texte("PRET")) {
        state.SkipWithError("le serveur RTSP d'essai ne démarre pas");
        return;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/essai";
    const std::string soi = std::filesystem::read_symlink("/proc/self/exe").string();

    for (auto _ : state) {
        Mesure source, outil;
        const double t0 = vistrel::horloge_video();
        Enfant e_source({soi, "--source", url}, 1);
        Enfant e_outil({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1",
                        "-stats_period", std::to_string(PERIODE_PROGRES_S), "-rtsp_transport", "tcp", "-i", url,
                        "-pix_fmt", "bgr24", "-f", "null", "-"},
                       1);
        struct Cote {
            Enfant& e;
            Mesure& m;
            bool ouvert = true;
        };
        Cote cotes[2] = {{e_source, source}, {e_outil, outil}};
        bool arretes = false;
        while (cotes[0].ouvert || cotes[1].ouvert) {
            const double t = vistrel::horloge_video() - t0;
            if (!arretes && t >= DUREE_S) {
                // The same end for both: the tool stops cleanly on SIGTERM and says its count.
                for (auto& c : cotes) ::kill(c.e.pid, SIGTERM);
                arretes = true;
            }
            pollfd fds[2];
            for (int i = 0; i < 2; ++i) fds[i] = {cotes[i].ouvert ? cotes[i].e.sortie : -1, POLLIN, 0};
            ::poll(fds, 2, 100);
            for (int i = 0; i < 2; ++i) {
                if (!cotes[i].ouvert || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char b[4096];
                const ssize_t n = ::read(cotes[i].e.sortie, b, sizeof b);
                if (n <= 0) {
                    cotes[i].ouvert = false;
                    continue;
                }
                cotes[i].m.lire(b, static_cast<std::size_t>(n), vistrel::horloge_video() - t0, cotes[i].e.pid);
            }
        }
        source.cpu_total = e_source.attendre();
        outil.cpu_total = e_outil.attendre();
        if (source.images == 0 || outil.images == 0) {
            state.SkipWithError("aucune image d'un des deux côtés");
            return;
        }

        const double regime_source = source.regime_ms(FENETRE_DEBUT_S, FENETRE_FIN_S);
        const double regime_outil = outil.regime_ms(FENETRE_DEBUT_S, FENETRE_FIN_S);
        state.counters["images"] = static_cast<double>(source.images);
        state.counters["ffmpeg_images"] = static_cast<double>(outil.images);
        state.counters["regime_ms_par_image"] = regime_source;
        state.counters["ffmpeg_regime_ms_par_image"] = regime_outil;
        state.counters["rapport_regime"] = rapport(regime_source, regime_outil);
        state.counters["entier_ms_par_image"] = source.entier_ms();
        state.counters["ffmpeg_entier_ms_par_image"] = outil.entier_ms();
        state.counters["rapport_entier"] = rapport(source.entier_ms(), outil.entier_ms());
        state.counters["age_moyen_ms"] = source.valeur("age_moyen_ms");
        state.counters["age_p95_ms"] = source.valeur("age_p95_ms");
        // What our side spent before its first image: library loading, probes, opening.
        state.counters["cpu_premiere_image_s"] = source.valeur("cpu_premiere_image_s");
        std::fprintf(stderr,
                     "%-6s régime %.2f ms/image (ffmpeg %.2f) rapport %.2f | processus entier %.2f ms/image "
                     "(ffmpeg %.2f) rapport %.2f | images %ld (ffmpeg %ld) | avant la première image %.2f s\n",
                     codec.c_str(), regime_source, regime_outil, rapport(regime_source, regime_outil),
                     source.entier_ms(), outil.entier_ms(), rapport(source.entier_ms(), outil.entier_ms()),
                     source.images, outil.images, source.valeur("cpu_premiere_image_s"));
    }
}

// Sliced pictures without B-frames (the latency tuning), then whole pictures with B-frames.
void BM_Rtsp1080p30_Tranches(benchmark::State& state) { mesurer(state, "h264"); }
void BM_Rtsp1080p30_ImagesB(benchmark::State& state) { mesurer(state, "h264b"); }
BENCHMARK(BM_Rtsp1080p30_Tranches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Rtsp1080p30_ImagesB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- our side, as a child ------------------------------------------------------------------

std::atomic<bool> g_arret{false};

void sur_arret(int) { g_arret.store(true); }

// The camera's decode thread, every image converted, read by one reader, until SIGTERM; the
// image count in ffmpeg's -progress form every half second, and the age of the read images.
int source_seule(const std::string& url) {
    struct sigaction sa {};
    sa.sa_handler = &sur_arret;
    ::sigaction(SIGTERM, &sa, nullptr);
    vistrel::video::RtspSource source(url);
    try {
        source.open();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Images counted as read: every one the decoder gives wakes the reader, and a number
    // skipped for an image lost at the camera counts for nothing.
    long lues = 0;
    std::optional<std::int64_t> derniere;
    std::optional<double> cpu_premiere;
    std::vector<double> ages;
    double prochain = vistrel::horloge_video() + PERIODE_PROGRES_S;
    auto dire = [&](const char* fin) {
        std::printf("frame=%ld\n", lues);
        if (std::strcmp(fin, "end") == 0 && !ages.empty()) {
            std::sort(ages.begin(), ages.end());
            std::printf("age_moyen_ms=%.3f\nage_p95_ms=%.3f\ncpu_premiere_image_s=%.3f\n",
                        std::accumulate(ages.begin(), ages.end(), 0.0) * 1000.0 / static_cast<double>(ages.size()),
                        ages[ages.size() * 95 / 100] * 1000.0, cpu_premiere.value_or(0.0));
        }
        std::printf("progress=%s\n", fin);
        std::fflush(stdout);
    };
    while (!g_arret.load()) {
        if (auto f = source.read(0.2); f && f->index != derniere) {
            if (!cpu_premiere) cpu_premiere = cpu_de(::getpid());
            derniere = f->index;
            ++lues;
            ages.push_back(vistrel::horloge_video() - f->timestamp);
        }
        if (vistrel::horloge_video() >= prochain) {
            dire("continue");
            prochain += PERIODE_PROGRES_S;
        }
    }
    source.close();
    dire("end");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--source") return source_seule(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
