// The control-room loop publishing 1080p pictures and telemetry at 60 Hz while two web-server
// workers wait for pictures and read the telemetry: how long does each publish call take?
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "images_banc.hpp"
#include "vistrel/hub/hub.hpp"

namespace {

using vistrel::Json;
using vistrel::server::CacheTelemetrie;
using vistrel::server::Hub;
using vistrel::server::ImageHub;
using vistrel::server::Jpeg;
using vistrel::server::Telemetry;
using Horloge = std::chrono::steady_clock;


std::shared_ptr<const Telemetry> telemetrie(int i) {
    auto t = std::make_shared<Telemetry>();
    t->fps = 59.9;
    t->has_target = true;
    t->target_id = 3;
    t->frame_width = 1920;
    t->frame_height = 1080;
    t->status = "actif";
    t->source_label = "Caméra plateau";
    t->source_active = true;
    t->models_ready = true;
    for (int k = 0; k < 6; ++k) {
        t->tracks.push_back(Json{{"id", k}, {"x", 0.1 * k}, {"y", 0.4}, {"w", 0.08}, {"h", 0.3}, {"conf", 0.87}});
    }
    t->studio = Json{{"programme", 1}, {"preview", 2}, {"cameras", Json::array({1, 2, 3})}, {"pass", i}};
    t->analyse = Json{{"device", "cpu"}, {"hz", 15.0}};
    return t;
}

struct Centiles {
    double p50 = 0, p99 = 0, max = 0;
};

Centiles centiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    const auto rang = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {rang(0.50), rang(0.99), us.back()};
}

double us_depuis(Horloge::time_point t0) {
    return std::chrono::duration<double, std::micro>(Horloge::now() - t0).count();
}

// Two consumers, as the web server runs them: the programme stream (MJPEG) and a camera
// stream, each on a worker thread, each also serialising the current telemetry.
struct Consommateurs {
    Hub& hub;
    std::atomic<bool> fin{false};
    std::atomic<std::int64_t> recues[2]{0, 0};
    std::atomic<std::uint64_t> somme{0};
    CacheTelemetrie cache;
    std::vector<std::thread> fils;

    Consommateurs(Hub& h, int n) : hub(h) {
        for (int k = 0; k < n; ++k) {
            fils.emplace_back([this, k] {
                std::vector<unsigned char> tampon;
                std::int64_t seq = -1;
                while (!fin.load()) {
                    hub.regarder(k == 0 ? vistrel::server::CleVue("programme") : vistrel::server::CleVue("flux", 1));
                    const ImageHub r = k == 0 ? hub.wait_frame(seq, 0.2) : hub.wait_camera(1, seq, 0.2);
                    if (!r.jpeg) continue;
                    seq = r.seq;
                    tampon.assign(r.jpeg->begin(), r.jpeg->end());  // what a socket write reads
                    const auto texte = cache.texte(hub.telemetry());
                    somme += tampon.back() + texte.texte->size();
                    ++recues[k];
                }
            });
        }
    }
    ~Consommateurs() {
        fin = true;
        for (auto& f : fils) f.join();
    }
};

void BM_Publication60Hz(benchmark::State& state) {
    const auto& images = banc::images_1080p();
    const int passes = static_cast<int>(state.range(0));
    const int consommateurs = static_cast<int>(state.range(1));
    std::vector<double> frame_us, camera_us, telemetrie_us, total_us;
    std::int64_t recues_programme = 0, recues_camera = 0;
    for (auto _ : state) {
        Hub hub;
        Consommateurs conso(hub, consommateurs);
        const auto periode = std::chrono::microseconds(16667);
        auto prochain = Horloge::now();
        for (int i = 0; i < passes; ++i) {
            // New bytes and a new record at each pass, as the control-room loop makes them.
            const auto& source = images[static_cast<std::size_t>(i) % images.size()];
            Jpeg programme = std::make_shared<const std::vector<unsigned char>>(source);
            Jpeg camera = std::make_shared<const std::vector<unsigned char>>(source);
            auto t = telemetrie(i);

            const auto t0 = Horloge::now();
            hub.publish_frame(std::move(programme));
            const auto t1 = Horloge::now();
            hub.publish_camera(1, std::move(camera));
            const auto t2 = Horloge::now();
            hub.publish_telemetry(std::move(t));
            const auto t3 = Horloge::now();
            frame_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            camera_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            telemetrie_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
            total_us.push_back(us_depuis(t0));

            prochain += periode;
            std::this_thread::sleep_until(prochain);
        }
        // Let the consumers take the last pictures before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recues_programme = conso.recues[0].load();
        recues_camera = conso.recues[1].load();
        benchmark::DoNotOptimize(conso.somme.load());
    }
    const auto f = centiles(frame_us), c = centiles(camera_us), t = centiles(telemetrie_us),
               tout = centiles(total_us);
    state.counters["frame_p50_us"] = f.p50;
    state.counters["frame_p99_us"] = f.p99;
    state.counters["frame_max_us"] = f.max;
    state.counters["camera_p50_us"] = c.p50;
    state.counters["camera_p99_us"] = c.p99;
    state.counters["telem_p50_us"] = t.p50;
    state.counters["telem_p99_us"] = t.p99;
    state.counters["trois_p50_us"] = tout.p50;
    state.counters["trois_p99_us"] = tout.p99;
    state.counters["trois_max_us"] = tout.max;
    state.counters["recues_prog"] = static_cast<double>(recues_programme);
    state.counters["recues_cam"] = static_cast<double>(recues_camera);
    state.counters["jpeg_ko"] = static_cast<double>(images[0].size()) / 1024.0;
}
// With no consumer, what the locks alone cost; with two, the wake-up of a sleeping waiter too.
BENCHMARK(BM_Publication60Hz)->Args({600, 2})->Args({600, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same consumers against a producer that publishes without pause: the worst contention
// on the picture lock.
void BM_PublicationContinue(benchmark::State& state) {
    const auto& images = banc::images_1080p();
    Hub hub;
    Consommateurs conso(hub, 2);
    std::vector<Jpeg> jpegs;
    for (const auto& i : images) jpegs.push_back(std::make_shared<const std::vector<unsigned char>>(i));
    std::size_t i = 0;
    for (auto _ : state) {
        hub.publish_frame(jpegs[i++ % jpegs.size()]);
        hub.publish_camera(1, jpegs[i % jpegs.size()]);
    }
    state.counters["recues_prog"] = static_cast<double>(conso.recues[0].load());
}
BENCHMARK(BM_PublicationContinue)->UseRealTime();

// The control-room loop's other per-pass calls on the hub: one command queued (the queue's copy of
// one built beforehand) and drained, one watch test and one read of the server's lateness. The
// building of the command's JSON is measured apart, below.
void BM_PasseRegie(benchmark::State& state) {
    Hub hub;
    hub.regarder("programme");
    const Json commande{{"action", "camera_ptz"}, {"kind", "move"}, {"pan", 0.2}, {"tilt", 0.0}};
    for (auto _ : state) {
        hub.push_command(commande);
        benchmark::DoNotOptimize(hub.drain_commands());
        benchmark::DoNotOptimize(hub.regarde("programme"));
        benchmark::DoNotOptimize(hub.retard_serveur());
    }
}
BENCHMARK(BM_PasseRegie);

// The building of that command's JSON from its members, alone.
void BM_JsonCommande(benchmark::State& state) {
    for (auto _ : state) {
        Json commande{{"action", "camera_ptz"}, {"kind", "move"}, {"pan", 0.2}, {"tilt", 0.0}};
        benchmark::DoNotOptimize(commande);
    }
}
BENCHMARK(BM_JsonCommande);

}  // namespace
