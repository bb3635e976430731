// One Auto pilot pass of the bridge over a real control room, set beside the 33.3 ms frame period
// of 30 Hz (target: at most 2 ms): `observer` then `pas` with 8 open cameras (6 fixed, 2
// motorised), 24 zones and 20 people, motor work inline. The time moves by one frame
// period per iteration, so zones ripen, are framed, served and held.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "periode_banc.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/server/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/studio.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::autopilot;
namespace fs = std::filesystem;

constexpr double PERIODE_IMAGE_S = banc::PERIODE_IMAGE_MS / 1000.0;
constexpr int CAMERAS = 8;
constexpr int PERSONNES = 20;

// A source whose reads wait until it is closed: only the bench gives the cameras their images.
class SourceMuette : public video::VideoSource {
public:
    void open() override {}
    video::FramePtr read() override {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return ferme_; });
        return nullptr;
    }
    void close() override {
        {
            std::lock_guard l(m_);
            ferme_ = true;
        }
        cv_.notify_all();
    }
    std::pair<int, int> size() const override { return {1280, 720}; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ferme_ = false;
};

class MoteurBanc : public ptz::PTZBackend {
public:
    void connect() override {}
    void close() override {}
    ptz::Resultat move(double, double) override { return true; }
    ptz::Resultat zoom(double) override { return true; }
    ptz::Resultat stop() override { return true; }
    std::optional<ptz::Position> get_position() override { return ptz::Position{0.0, 0.0, 0.0, false}; }
    // Placements are taken, as an ONVIF camera takes them.
    bool sait_aller_a_position() const override { return true; }
    ptz::Resultat absolute_move(double, double, std::optional<double>, double,
                                std::optional<std::pair<double, double>>) override {
        return true;
    }
};

struct Banc {
    fs::path dossier = fs::temp_directory_path() / ("vistrel-banc-passerelle-" + std::to_string(::getpid()));
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    std::shared_ptr<server::Hub> hub;
    std::shared_ptr<store::CameraStore> carnet;
    std::unique_ptr<studio::Studio> regie;
    std::shared_ptr<Projet> projet = std::make_shared<Projet>("Banc");
    std::unique_ptr<Passerelle> pont;
    std::vector<std::int64_t> ids;
    double t = 0.0;

    Banc() {
        fs::create_directories(dossier);
        ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
        hub = std::make_shared<server::Hub>(64, *horloge);
        carnet = std::make_shared<store::CameraStore>(fs::path{}, std::make_shared<store::CoffreMemoire>());
        studio::OptionsStudio o;
        o.horloge = horloge.get();
        o.runtime.horloge = horloge;
        o.runtime.fabrique_source = [](const Json&) -> std::unique_ptr<video::VideoSource> {
            return std::make_unique<SourceMuette>();
        };
        o.runtime.lancer_lecture = [](const std::string&, std::function<void()> corps) { corps(); };
        o.runtime.envoi_manuel = true;
        regie = std::make_unique<studio::Studio>(Json::object(), hub, carnet, nullptr, o);
        std::int64_t zone = 0;
        for (int c = 0; c < CAMERAS; ++c) {
            const bool ptz = c < 2;
            const std::string nom = "Caméra " + std::to_string(c + 1);
            Json e = carnet->add(nom, Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/" + std::to_string(c)}});
            const std::int64_t id = e["id"].get<std::int64_t>();
            carnet->set_role(id, ptz ? "ptz" : "fixe");
            regie->open_camera(id);
            if (ptz) regie->runtime(id)->ptz.store(std::make_shared<MoteurBanc>());
            ids.push_back(id);
            auto plan = std::make_shared<PlanCamera>();
            plan->camera_key = cle_camera(id);
            plan->nom = nom;
            plan->role = ptz ? "ptz" : "fixe";
            plan->rang = c + 1;
            plan->veille = Pose{};
            for (int z = 0; z < 3; ++z) {
                auto zn = std::make_shared<Zone>();
                zn->id = ++zone;
                zn->name = "Zone " + std::to_string(zone);
                zn->rang = zone;
                zn->camera_key = plan->camera_key;
                zn->rect = Quatre{z / 3.0, 0.0, 1.0 / 3.0, 1.0};
                zn->max_personnes = 2;
                plan->zones.push_back(zn);
            }
            projet->cameras.push_back(plan);
        }
        OptionsPasserelle op;
        op.projet = projet;
        op.horloge = horloge;
        op.moteurs_en_fond = false;
        op.alea = std::make_shared<Alea>(1);
        pont = std::make_unique<Passerelle>(hub, regie.get(), op);
        pont->armer(true);
    }
    ~Banc() {
        pont.reset();
        regie->close_all(1.0);
        regie.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }

    // Each camera's picture and analysis of this moment: its people drifting across its zones.
    void analyser() {
        for (int c = 0; c < CAMERAS; ++c) {
            const auto rt = regie->runtime(ids[c]);
            auto f = std::make_shared<video::Frame>();
            f->image = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
            f->timestamp = horloge->video().secondes();
            f->index = static_cast<std::int64_t>(t * 30.0) + 1;
            rt->_store(f);
            rt->_image_analysee.store(f);
            rt->size.store({1280, 720});
            rt->note_inference(5.0);
            std::vector<std::array<float, 7>> lignes;
            for (int i = c; i < PERSONNES; i += CAMERAS) {
                const double x = std::fmod(0.1 + 0.37 * i + 0.01 * t, 0.9) * 1280.0;
                lignes.push_back({static_cast<float>(x), 144.0f, static_cast<float>(x + 100.0), 504.0f,
                                  static_cast<float>(i + 1), 0.9f, 0.0f});
            }
            cv::Mat m(static_cast<int>(lignes.size()), 7, CV_32F);
            for (int r = 0; r < m.rows; ++r)
                for (int k = 0; k < 7; ++k) m.at<float>(r, k) = lignes[r][k];
            rt->last_tracks.store(std::make_shared<const cv::Mat>(m));
        }
    }
    void avancer() {
        t += PERIODE_IMAGE_S;
        horloge->avancer(PERIODE_IMAGE_S);
        analyser();
    }
};

void BM_PassePasserelle(benchmark::State& state) {
    Banc b;
    b.analyser();
    double total = 0.0;
    for (auto _ : state) {
        b.avancer();
        const auto t0 = std::chrono::steady_clock::now();
        const double now = b.horloge->maintenant();
        b.pont->observer(now, b.regie.get());
        benchmark::DoNotOptimize(b.pont->pas_decisions(now, b.regie.get()));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double ms = total * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["periode_%"] = 100.0 * ms / banc::PERIODE_IMAGE_MS;
}
BENCHMARK(BM_PassePasserelle)->Unit(benchmark::kMicrosecond);

}  // namespace
