// The control room under the analysis load it was built for: four cameras, each a real RTSP
// server on 127.0.0.1 sending a generated 1080p30 H.264 pattern (tests/outils/serveur_rtsp),
// decoded by the engine's own sources; the detector on the random-weight network of the shipped
// "s" model's size (bench/reseau_banc.hpp); the programme and the tuning monitor watched, the two
// other cameras analysed off air; each new programme image composed and handed to the analysis
// thread, for VISTREL_BANC_CHARGE_S seconds (60 by default) after a warm-up.
//
// Reported per camera: analyses per second beside the rate asked, the worst age of its analysed
// image (what /api/performance shows as analyse_age_ms; for a camera that had none as the measure
// started, how long from its start it went without one instead), the p99 age of its latest image
// beside the reserve's delay plus two image periods, and the images per second the engine's reader
// of its stream handed over after decoding (counted one by one as they are read, whatever their
// numbering says); for the process: the processor time in cores beside the processor time the
// analysis threads used (the "analyse" thread and the calculation threads it started, read from
// their own clocks in /proc/self/task), the detections' wall time, and the cadences the regulation
// left.
//
// The four servers run on the measured machine: when one, or the engine's reading of its stream,
// falls behind real time (a shared or slow machine), the engine rightly drops its stale images and
// the analysis figures mean nothing. A run says so, with the figure, and the program exits with
// status 1, when a camera's reader handed over less than 95 % of its rate, when its latest images
// were older at p99 than the reserve's delay plus two image periods, or when its latest image was
// already older than that as the measure started (a lag built while opening or warming up, which
// the rate over the measure does not show).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/scene_suivi.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "reseau_banc.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/fil_analyse.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/video/video.hpp"
#include "vistrel/vision/detector.hpp"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

constexpr int CAMERAS = 4;
constexpr double CADENCE = 30.0;
constexpr double ECHAUFFEMENT_S = 8.0;
// Share of its real-time rate below which a server is said to have fallen behind.
constexpr double TEMPS_REEL_MIN = 0.95;

bool g_invalide = false;

double secondes() { return std::chrono::duration<double>(Horloge::now().time_since_epoch()).count(); }

double processeur_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Processor seconds (user + system) of this process's threads whose name is `nom`, read from each
// thread's own clock. The calculation threads a thread starts inherit its name, so the analysis
// thread's name covers its whole team.
double processeur_fils_s(const std::string& nom) {
    static const double tops = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0.0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        if (!std::getline(comm, n) || n != nom) continue;
        std::ifstream stat(t.path() / "stat");
        std::string ligne;
        if (!std::getline(stat, ligne)) continue;
        // The name may hold blanks: the fields after it start past its closing parenthesis.
        const auto fin_nom = ligne.rfind(')');
        if (fin_nom == std::string::npos) continue;
        std::istringstream champs(ligne.substr(fin_nom + 2));
        std::string champ;
        double utime = 0.0, stime = 0.0;
        for (int i = 3; champs >> champ; ++i) {
            if (i == 14) utime = std::atof(champ.c_str());
            if (i == 15) {
                stime = std::atof(champ.c_str());
                break;
            }
        }
        total += (utime + stime) / tops;
    }
    return total;
}

double centile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The engine's own source of a camera, counting the images it hands over: a gap in the stream's
// timestamps advances the source's numbering without any image behind it.
class SourceComptee final : public video::VideoSource {
public:
    SourceComptee(std::unique_ptr<video::VideoSource> s, std::shared_ptr<std::atomic<std::int64_t>> lues)
        : s_(std::move(s)), lues_(std::move(lues)) {}
    void open() override { s_->open(); }
    video::FramePtr read() override {
        auto f = s_->read();
        if (f) lues_->fetch_add(1);
        return f;
    }
    void close() override { s_->close(); }
    std::pair<int, int> size() const override { return s_->size(); }
    std::optional<std::string> decodage() const override { return s_->decodage(); }
    bool datee_par_source() const override { return s_->datee_par_source(); }
    bool accepte_charge() const override { return s_->accepte_charge(); }
    void fixer_charge(std::shared_ptr<Charge> c) override { s_->fixer_charge(std::move(c)); }
    void fixer_nom(const std::string& n) override { s_->fixer_nom(n); }
    bool accepte_relais() const override { return s_->accepte_relais(); }
    void fixer_relais(std::shared_ptr<video::Relais> r) override { s_->fixer_relais(std::move(r)); }
    bool porte_relais() const override { return s_->porte_relais(); }
    bool accepte_conversion_fps() const override { return s_->accepte_conversion_fps(); }
    void fixer_conversion_fps(double fps) override { s_->fixer_conversion_fps(fps); }
    double conversion_fps() const override { return s_->conversion_fps(); }
    std::int64_t conversions_evitees() const override { return s_->conversions_evitees(); }
    bool se_reconnecte() const override { return s_->se_reconnecte(); }
    std::int64_t reconnexions() const override { return s_->reconnexions(); }
    std::int64_t erreurs_decodage() const override { return s_->erreurs_decodage(); }

private:
    std::unique_ptr<video::VideoSource> s_;
    std::shared_ptr<std::atomic<std::int64_t>> lues_;
};

// The detector, timed: the analyses' forward time actually spent, summed over the run.
class DetecteurChronometre final : public vision::Detecteur {
public:
    explicit DetecteurChronometre(std::shared_ptr<vision::PersonDetector> d) : d_(std::move(d)) {}
    std::optional<vision::Detection> detect_with_points(const cv::Mat& image) override {
        const auto t0 = Horloge::now();
        auto r = d_->detect_with_points(image);
        const double s = std::chrono::duration<double>(Horloge::now() - t0).count();
        double v = passe_s.load();
        while (!passe_s.compare_exchange_weak(v, v + s)) {
        }
        return r;
    }
    cv::Mat detect(const cv::Mat& image) override { return detect_with_points(image)->boxes(); }
    std::vector<cv::Mat> points_dernier_appel() const override { return d_->points_dernier_appel(); }
    bool avec_pose() const override { return d_->avec_pose(); }
    const vision::PersonDetector& detecteur() const { return *d_; }
    std::atomic<double> passe_s{0.0};

private:
    std::shared_ptr<vision::PersonDetector> d_;
};

struct Mesures {
    std::int64_t analyses = 0;
    const video::Frame* derniere = nullptr;
    double pire_age_analyse_s = 0.0;
    // The last moment of the measure it had no analysed image at all (an analysed image is never
    // taken back): its worst age is then unknown, and this span is said instead.
    double sans_analyse_jusqu_a = -1.0;
    std::vector<double> ages_image_s;
    std::shared_ptr<std::atomic<std::int64_t>> lues = std::make_shared<std::atomic<std::int64_t>>(0);
    std::int64_t lues_debut = -1;  // images its source had handed over when the measure started
    std::int64_t lues_fin = -1;    // and when it ended
    // The lowest age of its latest image over the measure's first second: the lag it started with.
    double age_debut_s = -1.0;
};

// How long the measure's start lasts, for the lag a camera starts it with.
constexpr double DEBUT_S = 1.0;

void BM_AnalyseQuatreCameras(benchmark::State& state) {
    const char* d = std::getenv("VISTREL_BANC_CHARGE_S");
    const double duree = d ? std::max(5.0, std::atof(d)) : 60.0;
    const int fils = acceleration::regler_fils_torch();

    char modele[] = "/tmp/vistrel-banc-charge-XXXXXX";
    const fs::path dossier = ::mkdtemp(modele);
    ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
    const std::string chemin = (dossier / "reseau.torchscript").string();
    const banc::ReseauBanc reseau = banc::reseau_taille_s();
    reseau.module.save(chemin);
    auto chrono = std::make_shared<DetecteurChronometre>(
        std::make_shared<vision::PersonDetector>(chemin, "cpu", 0.35, 0.5, std::nullopt, false, 960));
    vision::ModelesVision vision;
    vision.detector = chrono;

    std::vector<std::unique_ptr<essai::ServeurRtsp>> serveurs;
    for (int i = 0; i < CAMERAS; ++i) {
        serveurs.push_back(std::make_unique<essai::ServeurRtsp>(std::string(VISTREL_TEST_TOOLS_DIR) + "/serveur_rtsp",
                                                                "h264", 1920, 1080, static_cast<int>(CADENCE)));
        serveurs.back()->demarrer();
    }
    auto hub = std::make_shared<server::Hub>();
    auto carnet = std::make_shared<store::CameraStore>(fs::path{}, std::make_shared<store::CoffreMemoire>());
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, Mesures> mesures;
    // Each camera's count of images read, found by its server's address.
    std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> lues;
    for (int i = 0; i < CAMERAS; ++i) {
        const std::string nom = "cam" + std::to_string(i + 1);
        const Json e = carnet->add(nom, Json{{"source", "rtsp"}, {"url", serveurs[i]->url()}, {"label", nom}});
        ids.push_back(e["id"].get<std::int64_t>());
        carnet->set_role(ids.back(), "fixe");
        lues[serveurs[i]->url()] = mesures[ids.back()].lues;
    }
    studio::OptionsStudio o;
    o.runtime.fabrique_source = [lues](const Json& cfg) -> std::unique_ptr<video::VideoSource> {
        auto source = video::build_video_source(cfg);
        const auto compte = lues.find(cfg.value("url", std::string()));
        if (compte == lues.end()) return source;
        return std::make_unique<SourceComptee>(std::move(source), compte->second);
    };
    o.sans_ecrivain = true;
    o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
    const Json cfg = {{"ptz", {{"backend", "simulated"}}}};
    auto regie = std::make_shared<studio::Studio>(cfg, hub, carnet, essai::outils_scene, o);
    for (auto id : ids) regie->open_camera(id);
    const auto ouverte = Horloge::now() + std::chrono::seconds(20);
    auto toutes_en_images = [&] {
        for (auto id : ids) {
            auto rt = regie->runtime(id);
            if (!rt || !rt->latest()) return false;
        }
        return true;
    };
    while (!toutes_en_images() && Horloge::now() < ouverte) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!toutes_en_images()) {
        g_invalide = true;
        state.SkipWithError("une caméra ne donne pas d'images");
        return;
    }
    regie->detail_camera.store(studio::IdCamera(static_cast<int>(ids[1])));
    regie->track_all.store(true);

    // The analysis thread holds the control room itself: a detection still running when the
    // measure ends never returns into a freed one.
    studio::FilAnalyse fil(regie);
    double cpu_debut = 0.0, t_debut = 0.0, analyse_cpu_debut = 0.0;
    for (auto _ : state) {
        const double fin_echauffement = secondes() + ECHAUFFEMENT_S;
        const double fin = fin_echauffement + duree;
        bool mesure = false;
        const video::Frame* vue_pgm = nullptr;
        double prochain_releve = 0.0;
        while (secondes() < fin) {
            const double t = secondes();
            if (!mesure && t >= fin_echauffement) {
                mesure = true;
                cpu_debut = processeur_s();
                analyse_cpu_debut = processeur_fils_s("analyse");
                t_debut = t;
                chrono->passe_s.store(0.0);
                for (auto id : ids) {
                    auto rt = regie->runtime(id);
                    auto& m = mesures[id];
                    m.derniere = rt->_image_analysee.load().get();
                    m.lues_debut = m.lues->load();
                }
            }
            // The loop: every new programme image composed and handed over, never waited on.
            auto pgm = regie->runtime(ids[0])->latest();
            if (pgm && pgm.get() != vue_pgm) {
                vue_pgm = pgm.get();
                regie->tick(vision, {}, false, false);
                fil.deposer(vision);
            }
            if (mesure && t >= prochain_releve) {
                prochain_releve = t + 0.01;
                for (auto id : ids) {
                    auto rt = regie->runtime(id);
                    auto& m = mesures[id];
                    const double maintenant = horloge_video();
                    const auto analysee = rt->_image_analysee.load();
                    if (analysee && analysee.get() != m.derniere) {
                        m.derniere = analysee.get();
                        ++m.analyses;
                    }
                    if (analysee)
                        m.pire_age_analyse_s = std::max(m.pire_age_analyse_s, maintenant - analysee->timestamp);
                    else
                        m.sans_analyse_jusqu_a = t;
                    if (auto l = rt->latest()) {
                        const double age = maintenant - l->timestamp;
                        m.ages_image_s.push_back(age);
                        if (t < t_debut + DEBUT_S && (m.age_debut_s < 0 || age < m.age_debut_s)) m.age_debut_s = age;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (auto& [id, m] : mesures) m.lues_fin = m.lues->load();
    const double cpu = processeur_s() - cpu_debut;
    const double analyse_cpu = processeur_fils_s("analyse") - analyse_cpu_debut;
    const double ecoule = secondes() - t_debut;
    const double analyse_s = chrono->passe_s.load();
    // Then waited for without a bound (a detection lasts seconds on a loaded machine): nothing it
    // touches is closed under it.
    do fil.fermer(1.0);
    while (fil.en_marche());

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& m = mesures[ids[i]];
        const bool regardee = i < 2;
        const std::string c = "cam" + std::to_string(i + 1) + "_";
        const double demande = regardee ? regie->_on_air_target.load() : regie->_off_air_target.load();
        const double laissee = regardee ? regie->on_air_fps.load() : regie->off_air_fps.load();
        state.counters[c + "analyses_s"] = static_cast<double>(m.analyses) / ecoule;
        state.counters[c + "cadence_demandee"] = std::min(demande, CADENCE);
        state.counters[c + "cadence_regulee"] = std::min(laissee, CADENCE);
        if (m.sans_analyse_jusqu_a < 0)
            state.counters[c + "pire_age_analyse_ms"] = m.pire_age_analyse_s * 1000.0;
        else
            state.counters[c + "sans_analyse_ms"] = (m.sans_analyse_jusqu_a - t_debut) * 1000.0;
        const double p99_ms = centile(m.ages_image_s, 0.99) * 1000.0;
        const double debut_ms = m.age_debut_s * 1000.0;
        state.counters[c + "age_image_p99_ms"] = p99_ms;
        state.counters[c + "age_image_debut_ms"] = debut_ms;
        // The images its source handed over during the measure, one by one.
        const double images_s = m.lues_debut >= 0 ? static_cast<double>(m.lues_fin - m.lues_debut) / ecoule : 0.0;
        state.counters[c + "images_recues_s"] = images_s;
        const double borne_ms = static_cast<double>(regie->runtime(ids[i])->tampon_video.retard_ms()) + 2000.0 / CADENCE;
        if (i == 0) state.counters["reserve_plus_2_images_ms"] = borne_ms;
        const std::string cam = "cam" + std::to_string(i + 1);
        if (images_s < TEMPS_REEL_MIN * CADENCE) {
            g_invalide = true;
            std::cerr << "Mesure invalide : le lecteur de " << cam << " a livré au moteur " << images_s
                      << " images/s pour " << CADENCE << " demandées (moins de " << TEMPS_REEL_MIN * 100
                      << " % du temps réel ; comptées après le décodage du moteur, le serveur ou ce décodage a pris "
                         "du retard) : la machine ne tient pas ses quatre flux, les analyses ne disent rien\n";
        }
        if (p99_ms > borne_ms) {
            g_invalide = true;
            std::cerr << "Mesure invalide : les dernières images de " << cam << " avaient " << p99_ms
                      << " ms au 99e centile, pour " << borne_ms
                      << " ms de réserve plus deux images : ses images sont en retard, les analyses ne disent rien\n";
        }
        if (m.age_debut_s < 0 || debut_ms > borne_ms) {
            g_invalide = true;
            std::cerr << "Mesure invalide : " << cam << " commençait la mesure ";
            if (m.age_debut_s < 0)
                std::cerr << "sans image";
            else
                std::cerr << "avec des images de " << debut_ms << " ms";
            std::cerr << " (réserve plus deux images : " << borne_ms
                      << " ms) : un retard pris à l'ouverture ou pendant l'échauffement\n";
        }
    }
    state.counters["processeur_coeurs"] = cpu / ecoule;
    // What the analysis threads used of the processors, from their own clocks, beside the wall time
    // the detections took.
    state.counters["analyse_coeurs"] = analyse_cpu / ecoule;
    state.counters["analyse_processeur_s"] = analyse_cpu;
    state.counters["analyse_mur_s"] = analyse_s;
    state.counters["rapport_processeur_analyse"] = analyse_cpu > 0 ? cpu / analyse_cpu : 0.0;
    std::cout << "analyse_coeurs : temps processeur des fils « analyse » (leurs propres horloges) ÷ durée ; "
                 "analyse_mur_s : temps mur des détections ; camN_images_recues_s : images que le lecteur du moteur "
                 "a livrées après décodage, comptées une à une (temps réel : "
              << CADENCE << ") ; camN_age_image_p99_ms et camN_age_image_debut_ms (le plus bas de la première "
                 "seconde) : âge de sa dernière image, à comparer à reserve_plus_2_images_ms ; camN_pire_age_analyse_ms : "
                 "pire âge de son image analysée ; pour une caméra sans image analysée au début de la mesure, "
                 "camN_sans_analyse_ms à sa place : combien de temps, depuis ce début, elle en est restée sans\n";
    if (analyse_s > 0 && !(analyse_cpu > 0)) {
        g_invalide = true;
        std::cerr << "Mesure invalide : des détections ont tourné mais aucun fil « analyse » n'a de temps processeur\n";
    }
    state.counters["fils"] = fils;
    state.counters["regulation"] = regie->_throttled.load() ? 1 : 0;
    state.counters["canaux_derniers"] = chrono->detecteur().canaux_derniers() ? 1 : 0;

    regie->close_all(3.0);
    regie.reset();
    for (auto& s : serveurs) s->arreter();
    std::error_code ec;
    fs::remove_all(dossier, ec);
}
BENCHMARK(BM_AnalyseQuatreCameras)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The engine's launcher lets the OpenMP threads sleep before the libraries load; this program
// starts itself again the same way so that it measures what the engine does (a rule the user
// set wins, as there).
int main(int argc, char** argv) {
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) {
        ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
        ::execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_invalide ? 1 : 0;
}
