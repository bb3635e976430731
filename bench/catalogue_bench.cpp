// The video catalogue making a folder of 40 ten-second 1280 × 720 H.264 clips available: from
// "dossier" to every row "Disponible" (the second inventory forced by "actualiser", two probe
// workers, thumbnails stored), beside ffprobe reading the same two spans of each file (its
// first picture and its last 0.5 s), two files at a time, in the same run. Both timed on the
// wall clock; the rate is clips per second. The files are one encoding under forty names, so
// both sides read from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/printf.h>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/videos/catalogue.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;

namespace {

constexpr int CLIPS = 40;
constexpr double DUREE = 10.0;

const fs::path& dossier() {
    static const fs::path d = [] {
        char modele[] = "/tmp/vistrel-bench-catalogue-XXXXXX";
        const fs::path racine = ::mkdtemp(modele);
        fs::create_directories(racine / "clips");
        ::setenv("VISTREL_DATA_DIR", (racine / "donnees").c_str(), 1);
        const auto faire = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc2=size=1280x720:rate=25:duration=10", "-c:v", "libx264",
                                              "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                              (racine / "modele.mp4").string()},
                                             600.0);
        if (faire.code != 0) throw std::runtime_error(faire.erreurs);
        // Forty names of one encoding: hard links, so the disk holds it once.
        for (int i = 0; i < CLIPS; ++i) {
            fs::create_hard_link(racine / "modele.mp4", racine / "clips" / ("clip" + std::to_string(i) + ".mp4"));
        }
        return racine;
    }();
    // Gone with the program.
    static const struct Effacer {
        ~Effacer() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } effacer;
    return d;
}

void CatalogueQuaranteClips(benchmark::State& etat) {
    const fs::path& d = dossier();
    int serie = 0;
    double secondes = 0;
    for (auto _ : etat) {
        OptionsCatalogue o;
        o.path = d / "donnees" / ("videos" + std::to_string(serie++) + ".json");
        o.apercu = [](const cv::Mat& i) { return autopilot::enregistrer_apercu(i); };
        CatalogueDossier cat(o);
        const double t0 = monotone_s();
        cat.demander("dossier", Json{{"dossier", (d / "clips").string()}});
        bool force = false;
        for (;;) {
            const Json s = cat.snapshot();
            int disponibles = 0;
            for (const auto& l : s["videos"]) disponibles += l["disponible"] == true;
            if (disponibles == CLIPS) break;
            if (!force && s["videos"].size() == static_cast<std::size_t>(CLIPS)) {
                cat.demander("actualiser", Json::object());
                force = true;
            }
            if (monotone_s() - t0 > 600) {
                etat.SkipWithError("le catalogue n'a pas fini");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        secondes += monotone_s() - t0;
    }
    etat.counters["clips_par_s"] = CLIPS * static_cast<double>(etat.iterations()) / secondes;
}

void FfprobeQuaranteClips(benchmark::State& etat) {
    const fs::path& d = dossier();
    double secondes = 0;
    for (auto _ : etat) {
        std::atomic<int> suivant{0};
        std::atomic<int> echecs{0};
        const double t0 = monotone_s();
        auto travail = [&] {
            for (int i; (i = suivant++) < CLIPS;) {
                const auto r = executer_commande(
                    {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
                     fmt::sprintf("%%+#1,%g%%", DUREE - 0.5), "-show_entries", "frame=pts_time", "-of", "csv",
                     (d / "clips" / ("clip" + std::to_string(i) + ".mp4")).string()},
                    120.0);
                if (r.code != 0) ++echecs;
            }
        };
        std::thread a(travail), b(travail);
        a.join();
        b.join();
        secondes += monotone_s() - t0;
        if (echecs) etat.SkipWithError("ffprobe a échoué");
    }
    etat.counters["clips_par_s"] = CLIPS * static_cast<double>(etat.iterations()) / secondes;
}

}  // namespace

BENCHMARK(CatalogueQuaranteClips)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FfprobeQuaranteClips)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
