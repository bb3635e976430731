// The live output at 1080p30 for 20 s, from pictures held in memory to an FLV file, beside the
// ffmpeg tool encoding the same raw pictures with the same libx264 and AAC options in the same
// program run. Measured the same way on both sides: processor time per second of output (ours
// from this process's rusage over the broadcast, ffmpeg's from its child rusage), and for ours
// each slice's lateness after its deadline (p50, p99, worst). Targets: processor ratio at most
// 1.1, p99 lateness at most 5 ms.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/output/rtmp.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::output;

namespace {

constexpr double DUREE_S = 20.0;
constexpr int LARGEUR = 1920, HAUTEUR = 1080, FPS = 30, IMAGES = 10;

double cpu_s(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::vector<std::shared_ptr<const cv::Mat>> motifs() {
    std::vector<std::shared_ptr<const cv::Mat>> v;
    for (int i = 0; i < IMAGES; ++i) {
        cv::Mat m(HAUTEUR, LARGEUR, CV_8UC3);
        cv::randu(m, cv::Scalar(0, 0, 0), cv::Scalar(40, 40, 40));
        for (int k = 0; k < 12; ++k)
            cv::circle(m, {(i * 37 + k * 160) % LARGEUR, 100 + k * 80}, 60, cv::Scalar(50 + 15 * k, 200 - 10 * k, 90), -1);
        cv::putText(m, "Vistrel " + std::to_string(i), {200, 540}, cv::FONT_HERSHEY_SIMPLEX, 6, cv::Scalar(240, 240, 240), 8);
        v.push_back(std::make_shared<const cv::Mat>(m));
    }
    return v;
}

double centile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, p * (v.size() - 1) + 0.5))];
}

void BM_Diffusion1080p30(benchmark::State& state) {
    const fs::path dossier = fs::temp_directory_path() / ("diffusion-bench-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const auto images = motifs();
    for (auto _ : state) {
        // ---- ours
        std::mutex m;
        std::vector<double> retards;
        OptionsStreamer o;
        o.trace = [&](const TrancheEmise& t) {
            std::lock_guard l(m);
            retards.push_back(t.retard_ms);
        };
        ReglagesStreamer r;
        r.destinations = {{"file", (dossier / "nous.flv").string()}};
        r.width = LARGEUR;
        r.height = HAUTEUR;
        r.fps = FPS;
        r.encoder = "cpu";
        RtmpStreamer s(r, o);
        std::atomic<std::int64_t> n{0};
        s.video_provider([&](double) { return images[static_cast<std::size_t>(n++ % IMAGES)]; });
        rusage avant{}, apres{};
        ::getrusage(RUSAGE_SELF, &avant);
        s.start();
        while (s.frames_sent() < static_cast<std::int64_t>(DUREE_S * FPS))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.stop();
        s.attendre_arret(10.0);
        ::getrusage(RUSAGE_SELF, &apres);
        const double nous = (cpu_s(apres) - cpu_s(avant)) / DUREE_S;

        // ---- ffmpeg on the same raw pictures, same options
        const fs::path brut = dossier / "images.bgr";
        {
            std::ofstream f(brut, std::ios::binary);
            for (const auto& im : images) f.write(reinterpret_cast<const char*>(im->data), static_cast<std::streamsize>(im->total() * 3));
        }
        const std::string taille = std::to_string(LARGEUR) + "x" + std::to_string(HAUTEUR);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1",
                                         "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", taille, "-r", std::to_string(FPS),
                                         "-i", brut.string(), "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                                         "-t", std::to_string(static_cast<int>(DUREE_S)), "-c:v", "libx264",
                                         "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
                                         "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0",
                                         "-b:v", "4500k", "-maxrate", "4500k", "-bufsize", "4500k", "-pix_fmt", "yuv420p",
                                         "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-f", "flv",
                                         (dossier / "ffmpeg.flv").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto debut_ffmpeg = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp("ffmpeg", argv.data());
            ::_exit(127);
        }
        int statut = 0;
        rusage enfant{};
        ::wait4(pid, &statut, 0, &enfant);
        const double eux = cpu_s(enfant) / DUREE_S;
        const double mur_ffmpeg = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut_ffmpeg).count();

        state.counters["cpu_nous_s_par_s"] = nous;
        state.counters["cpu_ffmpeg_s_par_s"] = eux;
        state.counters["rapport_cpu"] = eux > 0 ? nous / eux : 0.0;
        state.counters["retard_p50_ms"] = centile(retards, 0.50);
        state.counters["retard_p99_ms"] = centile(retards, 0.99);
        state.counters["retard_pire_ms"] = retards.empty() ? 0.0 : *std::max_element(retards.begin(), retards.end());
        state.counters["tranches"] = static_cast<double>(retards.size());
        state.counters["sautees"] = static_cast<double>(s.tranches_sautees());
        // Real-time factors: output seconds per wall second (ours keeps the clock and gives
        // slices up instead, so its factor is the emitted share of the slices due).
        state.counters["vitesse_ffmpeg"] = mur_ffmpeg > 0 ? DUREE_S / mur_ffmpeg : 0.0;
        state.counters["encode_ms"] = s.encode_ms().value_or(0.0);
        state.counters["ffmpeg_statut"] = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
    }
    std::error_code ec;
    fs::remove_all(dossier, ec);
}
BENCHMARK(BM_Diffusion1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
