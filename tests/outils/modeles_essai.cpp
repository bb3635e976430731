// The tests' analysis models and pictures as files, for the page tests that start the real engine:
//   modeles_essai DOSSIER
// writes into DOSSIER (made if needed):
//   tache.torchscript   a pose model that sees the green patch (green above 0.7, red below 0.3) as
//                       one person whose box is the patch's extent
//   reid.torchscript    a re-identification model: the crop's channel means and a constant 1
//   personne.png        a 256 × 256 photo of one green person on black, for the photo upload
//   tache_fixe.mp4      4 s, 320 × 180 at 25 images/s: grey, the green patch (40 × 100) in the middle
//   tache_passe.mp4     12 s: the patch walks in from the left to the middle in 2 s, stands there
//                       6 s, walks out on the right in 2 s, then 2 s without it (a file camera
//                       loops it: in, out, in again). Analysed at 1 or 2 images a second, a patch
//                       on the move shifts by most of its width from one analysis to the next,
//                       which the tracker never takes for the same person: it is followed once
//                       it stands.
// then one line of JSON on stdout with the paths and the engine's configuration sections that
// load them: {"tache":…,"reid":…,"photo":…,"clip_fixe":…,"clip_passe":…,
//             "config":{"detection":{…},"tracking":{…},"reid":{…}}}
// Merge "config" into the engine's config.yaml (it is JSON, which YAML reads as is).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/script.h>

#include "pairs/scene_suivi.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

constexpr int LARGEUR = 320, HAUTEUR = 180, CADENCE = 25;
constexpr int TACHE_L = 40, TACHE_H = 100;

// Images drawn by `dessiner(n, image)` for n = 0 … n_images − 1, encoded in H.264.
template <typename Dessin>
void ecrire_clip(const fs::path& chemin, int n_images, Dessin dessiner) {
    const fs::path images = chemin.parent_path() / (chemin.stem().string() + "-images");
    fs::create_directories(images);
    for (int n = 0; n < n_images; ++n) {
        cv::Mat m(HAUTEUR, LARGEUR, CV_8UC3, cv::Scalar(90, 90, 90));
        dessiner(n, m);
        char nom[32];
        std::snprintf(nom, sizeof nom, "%04d.png", n);
        if (!cv::imwrite((images / nom).string(), m)) throw std::runtime_error("image non écrite : " + (images / nom).string());
    }
    const auto r = vistrel::executer_commande(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-framerate", std::to_string(CADENCE), "-i",
         (images / "%04d.png").string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", std::to_string(CADENCE),
         chemin.string()},
        120.0);
    fs::remove_all(images);
    if (r.code != 0) throw std::runtime_error("ffmpeg : " + r.erreurs);
}

void tache(cv::Mat& m, int x) {
    cv::rectangle(m, cv::Rect(x, (HAUTEUR - TACHE_H) / 2, TACHE_L, TACHE_H), cv::Scalar(0, 255, 0), cv::FILLED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: modeles_essai DOSSIER\n";
        return 2;
    }
    try {
        const fs::path dossier = fs::absolute(argv[1]);
        fs::create_directories(dossier);
        const fs::path modele = dossier / "tache.torchscript";
        essai::ecrire_modele_tache(modele.string());

        const fs::path reid = dossier / "reid.torchscript";
        torch::jit::Module r("Reid");
        r.define(R"(
def forward(self, x):
    return torch.cat([x.mean(dim=[2, 3]), torch.ones(x.size(0), 1)], dim=1)
)");
        r.save(reid.string());

        const fs::path photo = dossier / "personne.png";
        cv::Mat p(256, 256, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(p, cv::Rect(70, 40, 120, 210), cv::Scalar(0, 255, 0), cv::FILLED);
        if (!cv::imwrite(photo.string(), p)) throw std::runtime_error("photo non écrite");

        const fs::path fixe = dossier / "tache_fixe.mp4";
        ecrire_clip(fixe, 4 * CADENCE, [](int, cv::Mat& m) { tache(m, (LARGEUR - TACHE_L) / 2); });
        const fs::path passe = dossier / "tache_passe.mp4";
        const int marche = 2 * CADENCE, arret = 6 * CADENCE;
        const int milieu = (LARGEUR - TACHE_L) / 2;
        ecrire_clip(passe, 12 * CADENCE, [=](int n, cv::Mat& m) {
            if (n < marche) {
                tache(m, -TACHE_L + (milieu + TACHE_L) * n / marche);
            } else if (n < marche + arret) {
                tache(m, milieu);
            } else if (const int k = n - marche - arret; k < marche) {
                tache(m, milieu + (LARGEUR - milieu) * k / marche);
            }
        });

        const Json sortie{
            {"tache", modele.string()},
            {"reid", reid.string()},
            {"photo", photo.string()},
            {"clip_fixe", fixe.string()},
            {"clip_passe", passe.string()},
            {"config",
             {{"detection", {{"model", modele.string()}, {"device", "cpu"}, {"conf", 0.35}, {"iou", 0.5}, {"half", false}}},
              {"tracking", {{"type", "bytetrack"}, {"with_reid", false}}},
              {"reid", {{"enabled", true}, {"backend", "boxmot"}, {"weights", reid.string()}}}}}};
        std::cout << sortie.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "modeles_essai : " << e.what() << "\n";
        return 1;
    }
}
