// The control room publishing 1080p pictures at 30 Hz and telemetry at 12 Hz while 0, 1, 4 or 16
// pages watch the programme as MJPEG and hold a /ws link: how long does each picture publish
// take (p50, p99), how much CPU does the web thread spend per client, and how late does the web
// thread's delay probe find it at worst? The run with no client and no server is the hub alone.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "images_banc.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/server/http/asio.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/web.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using vistrel::server::Hub;
using vistrel::server::Jpeg;
using vistrel::server::Telemetry;
using vistrel::server::WebServer;
using Horloge = std::chrono::steady_clock;

// Made on the first call and kept for the whole program, so the runs with 0, 1, 4 and 16 clients
// publish the same buffers.
const std::vector<Jpeg>& images_1080p() {
    static const std::vector<Jpeg> images = [] {
        std::vector<Jpeg> v;
        for (const auto& octets : banc::images_1080p()) v.push_back(std::make_shared<const std::vector<unsigned char>>(octets));
        return v;
    }();
    return images;
}

// CPU time (seconds) of the thread registered under `nom`, from /proc.
double cpu_du_fil(const std::string& nom) {
    for (auto& f : vistrel::fils_enregistres()) {
        if (f.nom != nom) continue;
        std::ifstream stat("/proc/self/task/" + std::to_string(f.tid) + "/stat");
        std::string tout((std::istreambuf_iterator<char>(stat)), {});
        // The thread's name stands in parentheses and may itself hold spaces or ')', so the count
        // starts after the last one. Skipping ") " puts the state, field 3, first.
        auto fin = tout.rfind(')');
        if (fin == std::string::npos) return 0.0;
        std::istringstream champs(tout.substr(fin + 2));
        std::string v;
        double utime = 0, stime = 0;
        // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, 150 and
        // 50 give 2.0 s.
        for (int i = 3; i <= 15 && champs >> v; ++i) {
            if (i == 14) utime = std::stod(v);
            if (i == 15) stime = std::stod(v);
        }
        return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return 0.0;
}

// A page: the programme as MJPEG on one connection, telemetry on another, both read and dropped.
void page(int port, std::atomic<bool>& fin) {
    // Each connection blocks on its reads, hence a thread and an `io_context` apiece. `fin` is
    // looked at only between two reads: one still waiting ends when data comes or when the
    // connection closes, which throws. The catch makes that a normal end; an exception leaving the
    // thread would terminate the program.
    std::thread mjpeg([&] {
        try {
            asio::io_context ioc;
            tcp::socket s(ioc);
            s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
            const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            asio::write(s, asio::buffer(req));
            std::vector<char> b(1 << 16);
            while (!fin) s.read_some(asio::buffer(b));
        } catch (...) {
        }
    });
    try {
        asio::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ws.handshake("127.0.0.1", "/ws");
        beast::flat_buffer b;
        while (!fin) {
            ws.read(b);
            // A read appends to the buffer: without this it would keep every message received.
            b.clear();
        }
    } catch (...) {
    }
    mjpeg.join();
}

void BM_PublicationAvecPages(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const auto& images = images_1080p();
    for (auto _ : state) {
        auto hub = std::make_shared<Hub>();
        std::unique_ptr<WebServer> serveur;
        if (clients > 0) {
            // Port 0 lets the system pick a free one; the wait below holds the pages back until
            // `port_ecoute` gives the real number.
            serveur = std::make_unique<WebServer>(hub, "127.0.0.1", 0);
            serveur->start();
            while (serveur->port_ecoute() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::atomic<bool> fin{false};
        std::vector<std::thread> pages;
        for (int i = 0; i < clients; ++i) pages.emplace_back([&] { page(serveur->port_ecoute(), fin); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every page connected
        // Taken after the pause so that connections and handshakes stay out of the difference with
        // `cpu1`, itself read before anything is stopped.
        const double cpu0 = clients > 0 ? cpu_du_fil("webserver") : 0.0;
        std::vector<double> durees;
        const double duree_s = 4.0;
        const auto debut = Horloge::now();
        int n = 0;
        while (Horloge::now() - debut < std::chrono::duration<double>(duree_s)) {
            const auto t0 = Horloge::now();
            hub->publish_frame(images[static_cast<std::size_t>(n) % images.size()]);
            durees.push_back(std::chrono::duration<double, std::micro>(Horloge::now() - t0).count());
            if (n % 5 == 0) {
                auto t = std::make_shared<Telemetry>();
                t->fps = 30.0;
                t->frame_width = 1920;
                hub->publish_telemetry(t);
            }
            ++n;
            // Deadlines are counted from `debut`, so a slow publish does not shift the later
            // pictures: picture 30 is due at 1.0 s, and 4 s hold about 120.
            std::this_thread::sleep_until(debut + std::chrono::duration<double>(n / 30.0));
        }
        const double cpu1 = clients > 0 ? cpu_du_fil("webserver") : 0.0;
        const double pire = hub->retard_serveur_pire();
        // Set before the stops, so a page they release finds its loop over. The pages are joined
        // before `fin` and `serveur` go out of scope, since their threads refer to both.
        fin = true;
        hub->running = false;
        hub->stop();
        if (serveur) serveur->stop();
        for (auto& p : pages) p.join();
        if (serveur) serveur->joindre();
        std::sort(durees.begin(), durees.end());
        // Needs the sorted durations. The index is truncated: with 120 values, p50 takes 59 (from
        // 59.5) and p99 takes 117 (from 117.81).
        auto centile = [&](double q) { return durees[static_cast<std::size_t>(q * (durees.size() - 1))]; };
        state.counters["publication_p50_us"] = centile(0.50);
        state.counters["publication_p99_us"] = centile(0.99);
        // 0.4 s of CPU over 4 s with 4 clients gives 400 / 4 / 4 = 25; with no client the division
        // is skipped.
        state.counters["cpu_web_ms_par_client_s"] = clients ? (cpu1 - cpu0) * 1000.0 / duree_s / clients : 0.0;
        state.counters["retard_sonde_pire_ms"] = pire * 1000.0;
        state.counters["images"] = n;
    }
}
BENCHMARK(BM_PublicationAvecPages)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
