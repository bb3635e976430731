// The people list holds up the web server's event loop while it is built: 100 named people with
// 10 body and 5 face thumbnails each, seen on 8 cameras. How long does one call take, beside the
// gallery's own cards alone (the copy under its lock that the list starts from)?
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "vistrel/app.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/photo.hpp"
#include "vistrel/vision/reid.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

constexpr int PERSONNES = 100, CAMERAS = 8, PAR_CAMERA = 12, DIM = 128;

// The print of the person whose index is the box's left edge divided by 10.
class ParBord final : public vistrel::vision::ReIDExtractor {
public:
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override {
        cv::Mat b;
        boxes.convertTo(b, CV_32F);
        cv::Mat r(b.rows, DIM, CV_32F, cv::Scalar(0.f));
        for (int i = 0; i < b.rows; ++i) r.at<float>(i, static_cast<int>(b.at<float>(i, 0)) / 10 % DIM) = 1.f;
        return r;
    }
    int dim() const override { return DIM; }
};

// A thumbnail of the models' input size: a gradient with some grain, as a real crop compresses.
std::string vignette(int largeur, int hauteur, int graine) {
    cv::Mat m(hauteur, largeur, CV_8UC3);
    cv::RNG alea(static_cast<std::uint64_t>(graine) + 1);
    alea.fill(m, cv::RNG::NORMAL, cv::Scalar(110, 100, 90), cv::Scalar(18, 18, 18));
    for (int y = 0; y < m.rows; ++y) m.row(y) += cv::Scalar(y % 64, y % 32, 0);
    return *vistrel::vision::jpeg_base64(m);
}

struct Banc {
    fs::path dossier;
    std::unique_ptr<vistrel::VistrelApp> app;
    std::shared_ptr<vistrel::vision::IdentityGallery> galerie = std::make_shared<vistrel::vision::IdentityGallery>();

    Banc() {
        dossier = fs::temp_directory_path() / ("vistrel-banc-identites-" + std::to_string(::getpid()));
        fs::create_directories(dossier);
        ::setenv("VISTREL_DATA_DIR", (dossier / "donnees").c_str(), 1);
        app = std::make_unique<vistrel::VistrelApp>(Json::parse(R"({
            "video": {"source": "file", "autostart": false}, "ptz": {"backend": "null"},
            "detection": {"model": "absent.pt", "device": "cpu"}, "tracking": {"type": "bytetrack"},
            "display": {"enabled": false}, "server": {"enabled": false}, "ambiance": {"enabled": false}})"));
        const auto extracteur = std::make_shared<ParBord>();
        app->identity.store(std::make_shared<vistrel::vision::IdentityManager>(extracteur, galerie, 1, 0, 0.0));
        const std::string corps = vignette(128, 256, 1), visage = vignette(112, 112, 2);
        for (int p = 0; p < PERSONNES; ++p) {
            const int id = galerie->creer_nommee(Json("Personne " + std::to_string(p)));
            vistrel::vision::Empreinte e(DIM, 0.f);
            e[static_cast<std::size_t>(p)] = 1.f;
            for (int k = 0; k < 10; ++k) galerie->ajouter_reference(id, e, corps);
            for (int k = 0; k < 5; ++k) galerie->ajouter_visage(id, e, visage);
        }
        // Eight cameras that never connect (a closed port), each with its track table.
        const cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
        for (int c = 0; c < CAMERAS; ++c) {
            const Json entree = app->cameras->add(
                "Caméra " + std::to_string(c),
                Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/cam" + std::to_string(c)}});
            const auto id = entree["id"].get<std::int64_t>();
            app->studio->open_camera(id);
            auto gestionnaire = std::make_shared<vistrel::vision::IdentityManager>(extracteur, galerie, 1, 0, 0.0);
            cv::Mat pistes(PAR_CAMERA, 7, CV_32F, cv::Scalar(0.f));
            for (int t = 0; t < PAR_CAMERA; ++t) {
                const float x = static_cast<float>(10 * ((c * PAR_CAMERA + t) % PERSONNES));
                const float ligne[7] = {x, 0.f, x + 8.f, 100.f, static_cast<float>(t), 0.9f, 0.f};
                for (int k = 0; k < 7; ++k) pistes.at<float>(t, k) = ligne[k];
            }
            gestionnaire->update(pistes, image, {}, 1000.0);
            app->studio->runtime(id)->identity.store(gestionnaire);
        }
    }
    ~Banc() {
        app->studio->close_all(3.0);
        app.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
};

void BM_ListeDesPersonnes(benchmark::State& state) {
    Banc b;
    std::size_t vus = 0;
    for (auto _ : state) {
        Json l = vistrel::app::IdentityActions(*b.app).known_identities();
        vus = 0;
        for (const auto& f : l) vus += f["visible"].get<bool>() ? 1 : 0;
        benchmark::DoNotOptimize(l);
    }
    state.counters["personnes_vues"] = static_cast<double>(vus);
    state.counters["octets_vignette_corps"] = static_cast<double>(vignette(128, 256, 1).size());
}
BENCHMARK(BM_ListeDesPersonnes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FichesSeules(benchmark::State& state) {
    Banc b;
    for (auto _ : state) benchmark::DoNotOptimize(b.galerie->fiches());
}
BENCHMARK(BM_FichesSeules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
