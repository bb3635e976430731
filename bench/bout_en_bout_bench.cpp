// A person followed end to end, in real time: the room's view at the simulated VISCA camera's pan
// and tilt reaches the camera's decode thread at 25 images per second, the loop composes each new
// image and hands it to the analysis thread without waiting, and the framing controller's orders
// leave on the camera's own sender thread through the real VISCA backend. The person is locked,
// walks, then jumps out of the dead zone again and again, one way then the other. Reported beside
// the stream's frame period and the tiny model's forward time of the same run, from the drawing of
// a jump's image, two delays, each with its median, its worst and its own target:
// - to the arrival of the first drive order computed from the jump's image (or a later one),
//   whichever way it turns: the road of one image through decoding, the loop and the analysis,
//   whose target is 1.5 frame periods plus the model's time;
// - to the arrival of the first drive towards the person's new place computed from such an image.
//   A camera still turning towards the previous place when the person jumped (a reversal) is first
//   slowed, and turns the new way only once the speed ramp has brought it through zero: the
//   target adds to the first one, for a reversal, the images the ramp needs at the speed the camera
//   was ordered when the person jumped (that speed over the ramp's step per image, rounded down);
//   the target printed is the median of the jumps' own.
// Drives of a camera already turning that way, computed from earlier images, answer nothing. The
// count of reversals and of the other jumps (camera stopped or already turning the jump's way) is
// printed beside them.
//
// A run that cannot be measured (a jump whose image or whose drives carry no image number, no jump
// answered) says so and the program exits with status 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pairs/scene_suivi.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/fil_analyse.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detector.hpp"

namespace {

using namespace vistrel;
using essai::Salle;
namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

constexpr double PERIODE_S = 0.04;
constexpr int SAUTS = 24;
constexpr double SAUT_PX = 36.0;
constexpr double ENTRE_SAUTS_S = 0.6;

bool g_invalide = false;

void attendre(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The control room, the simulated camera and the stream fed at the frame period.
struct Scene {
    fs::path dossier;
    essai::CameraVisca camera;
    Salle salle{camera};
    std::shared_ptr<essai::FluxSalle> flux = std::make_shared<essai::FluxSalle>();
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<studio::Studio> studio;
    std::shared_ptr<studio::CameraRuntime> rt;
    std::shared_ptr<essai::ViscaCompte> backend;
    vision::ModelesVision vision;
    std::atomic<bool> en_route{true};
    std::mutex m;
    struct Rendu {
        double quand = 0.0;       // when drawn
        double personne = 0.0;    // the person's place
        std::int64_t image = 0;   // the image's number in the stream
    };
    std::vector<Rendu> rendus;
    std::thread flux_fil;
    std::int64_t index = 0;

    Scene() {
        char modele[] = "/tmp/vistrel-banc-suivi-XXXXXX";
        dossier = ::mkdtemp(modele);
        ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
        const std::string chemin = (dossier / "tache.torchscript").string();
        essai::ecrire_modele_tache(chemin);
        essai::calcul_sur_un_fil();
        vision.detector = std::make_shared<vision::PersonDetector>(chemin, "cpu", 0.35, 0.5, std::nullopt, true, 480);

        carnet = std::make_shared<store::CameraStore>(fs::path{}, std::make_shared<store::CoffreMemoire>());
        const Json e =
            carnet->add("ptz", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/ptz"}, {"label", "ptz"}});
        const auto id = e["id"].get<std::int64_t>();
        carnet->set_role(id, "ptz");
        carnet->set_tuning(id, essai::reglages_scene());
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
        o.runtime.fabrique_source = [this](const Json&) -> std::unique_ptr<video::VideoSource> {
            return std::make_unique<essai::SourceSalle>(flux);
        };
        o.runtime.fabrique_ptz = [this](const Json& cfg) -> std::shared_ptr<ptz::PTZBackend> {
            backend =
                std::make_shared<essai::ViscaCompte>(cfg.at("host").get<std::string>(), cfg.at("port").get<int>());
            return backend;
        };
        const Json cfg = {{"ptz", {{"backend", "visca"}, {"port", static_cast<int>(camera.port())}}}};
        studio = std::make_shared<studio::Studio>(cfg, hub, carnet, essai::outils_scene, o);
        studio->set_cadrage(essai::cadrage_scene());
        studio->on_air_fps = 60.0;
        studio->open_camera(id);
        rt = studio->runtime(id);
        const auto fin = Horloge::now() + std::chrono::seconds(10);
        while (rt && !rt->ptz.load() && Horloge::now() < fin) attendre(0.005);
        if (!rt || !backend) throw std::runtime_error("la caméra du banc ne s'ouvre pas");
        // Each drive tagged with the image analysed last when it left.
        backend->marquer([w = std::weak_ptr<studio::CameraRuntime>(rt)]() -> std::int64_t {
            const auto r = w.lock();
            const auto f = r ? r->_image_analysee.load() : nullptr;
            return f ? f->index : -1;
        });
        // The stream: one image of the room every frame period, dated when it is drawn.
        flux_fil = std::thread([this] {
            auto prochaine = Horloge::now();
            std::int64_t n = 0;
            while (en_route.load()) {
                auto vue = salle.rendre();
                ++n;
                {
                    std::lock_guard l(m);
                    rendus.push_back({vue.rendue_a, vue.personne, n});
                }
                auto f = std::make_shared<video::Frame>();
                f->image = vue.image;
                f->timestamp = horloge_video();
                f->index = n;
                flux->pousser(f);
                prochaine += std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(PERIODE_S));
                std::this_thread::sleep_until(prochaine);
            }
        });
    }
    ~Scene() {
        en_route.store(false);
        if (flux_fil.joinable()) flux_fil.join();
        studio->close_all(0.0);
        flux->liberer();
        studio->close_all(3.0);
        studio.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }

    // The loop for `duree` seconds: each new image composed and handed over, never waited on.
    void tourner(studio::FilAnalyse& fil, double duree) {
        const auto fin =
            Horloge::now() + std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(duree));
        while (Horloge::now() < fin) {
            const auto l = rt->latest();
            if (!l || l->index == index) {
                attendre(0.001);
                continue;
            }
            index = l->index;
            studio->tick(vision, {}, false, false);
            fil.deposer(vision);
        }
    }
};

// The tiny model's forward time on the room's view: the median of 50 runs.
double temps_modele_ms(Scene& s) {
    const auto vue = s.salle.rendre();
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Horloge::now();
        benchmark::DoNotOptimize(s.vision.detector->detect_with_points(vue.image));
        ms.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - t0).count());
    }
    return essai::mediane_et_pire(ms).first;
}

void BM_SuiviBoutEnBout(benchmark::State& state) {
    Scene s;
    // The analysis thread holds the control room itself: a detection still running at the end
    // never returns into a freed one.
    studio::FilAnalyse fil(s.studio);
    std::vector<double> premiers_ms, vers_ms, cibles_vers_ms;
    int premiers_repondus = 0, repondus = 0, retournements = 0, autres = 0;
    const double modele = temps_modele_ms(s);
    const double cible_premier_ms = 1.5 * PERIODE_S * 1000.0 + modele;
    for (auto _ : state) {
        // Locked by a click once the tracker has confirmed the person.
        std::optional<std::int64_t> piste;
        for (int i = 0; i < 40 && !piste; ++i) {
            s.tourner(fil, PERIODE_S);
            if (auto t = s.rt->last_tracks.load(); t && t->rows == 1)
                piste = static_cast<std::int64_t>(t->at<float>(0, 4));
        }
        if (!piste) {
            g_invalide = true;
            state.SkipWithError("aucune piste");
            break;
        }
        s.rt->suivre_au_clic(*piste);
        // A walk at the pace the gains hold inside the zone, then the jumps.
        const auto allure = essai::allure_tenue(*s.rt, s.backend->max_pan());
        if (!allure) {
            g_invalide = true;
            state.SkipWithError("allure introuvable");
            break;
        }
        for (int i = 0; i < 50; ++i) {
            s.salle.placer(s.salle.position() + *allure * PERIODE_S);
            s.tourner(fil, PERIODE_S);
        }
        std::vector<essai::Saut> sauts;
        // Per jump, the images the speed ramp needs to bring the pan order of the jump's time
        // through zero.
        std::vector<int> rampes;
        for (int k = 0; k < SAUTS; ++k) {
            const int sens = k % 2 == 0 ? 1 : -1;
            const double x = s.salle.position() + sens * SAUT_PX;
            int rampe = 0;
            if (const auto c = s.rt->controller.load()) {
                const auto slew = c->slew_pan();
                if (slew.max_rate > 0)
                    rampe = static_cast<int>(std::floor(std::abs(slew._value) / (slew.max_rate * PERIODE_S)));
            }
            const double place_a = std::chrono::duration<double>(Horloge::now().time_since_epoch()).count();
            s.salle.placer(x);
            s.tourner(fil, ENTRE_SAUTS_S);
            // The jump's image: the first one drawn since, with the person at its new place.
            std::lock_guard l(s.m);
            const auto it = std::find_if(s.rendus.begin(), s.rendus.end(),
                                         [&](const auto& r) { return r.quand >= place_a && r.personne == x; });
            if (it != s.rendus.end()) {
                sauts.push_back({it->quand, sens > 0 ? 2 : 1, it->image});
                rampes.push_back(rampe);
            }
        }
        const auto envois = s.backend->envois();
        if (sauts.size() < static_cast<std::size_t>(SAUTS)) {
            g_invalide = true;
            std::cerr << "Mesure invalide : " << SAUTS - static_cast<int>(sauts.size())
                      << " saut(s) sans image retrouvée\n";
        }
        if (!sauts.empty() && std::any_of(envois.begin(), envois.end(), [&](const auto& e) {
                return e.quand >= sauts.front().rendu_a && e.image < 0;
            })) {
            g_invalide = true;
            std::cerr << "Mesure invalide : un ordre parti après le premier saut ne dit pas de quelle image il vient\n";
        }
        const auto recus = s.camera.recus();
        for (const auto& l : essai::latences_premier_ordre(sauts, envois, recus, s.camera))
            if (l) {
                premiers_ms.push_back(*l * 1000.0);
                ++premiers_repondus;
            }
        const auto vers = essai::latences(sauts, envois, recus, s.camera);
        for (std::size_t k = 0; k < sauts.size(); ++k) {
            const bool retour = essai::retournement(sauts[k], recus, s.camera);
            ++(retour ? retournements : autres);
            cibles_vers_ms.push_back(cible_premier_ms + (retour ? rampes[k] * PERIODE_S * 1000.0 : 0.0));
            if (vers[k]) {
                vers_ms.push_back(*vers[k] * 1000.0);
                ++repondus;
            }
        }
        if (repondus == 0 || premiers_repondus == 0) {
            g_invalide = true;
            std::cerr << "Mesure invalide : aucun saut n'a reçu de réponse\n";
        }
    }
    // Then waited for without a bound, before the scene closes what it touches.
    do fil.fermer(1.0);
    while (fil.en_marche());
    const auto [premier_mediane, premier_pire] = essai::mediane_et_pire(premiers_ms);
    const auto [vers_mediane, vers_pire] = essai::mediane_et_pire(vers_ms);
    state.counters["premier_ordre_mediane_ms"] = premier_mediane;
    state.counters["premier_ordre_pire_ms"] = premier_pire;
    state.counters["premier_ordre_cible_ms"] = cible_premier_ms;
    state.counters["premier_ordre_repondus"] = premiers_repondus;
    state.counters["vers_place_mediane_ms"] = vers_mediane;
    state.counters["vers_place_pire_ms"] = vers_pire;
    state.counters["vers_place_cible_ms"] = essai::mediane_et_pire(cibles_vers_ms).first;
    state.counters["vers_place_repondus"] = repondus;
    state.counters["sauts_retournements"] = retournements;
    state.counters["sauts_autres"] = autres;
    state.counters["periode_image_ms"] = PERIODE_S * 1000.0;
    state.counters["modele_ms"] = modele;
    state.counters["sauts"] = SAUTS;
    std::cout << "premier_ordre : jusqu'au premier ordre calculé sur l'image du saut, dans un sens ou l'autre ; "
                 "cible : 1,5 période d'image + temps du modèle\n"
                 "vers_place : jusqu'au premier ordre vers la nouvelle place ; cible : la même, plus, pour un "
                 "retournement (caméra qui tournait encore vers l'ancienne place), les images de la rampe de "
                 "vitesse jusqu'à zéro (médiane des sauts)\n";
}
BENCHMARK(BM_SuiviBoutEnBout)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_invalide ? 1 : 0;
}
