// Camera geometry on the control-room path: zone membership of every head on each pass, and
// the pixel/direction conversions of the camera runtime.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vistrel/ptz/projection.hpp"
#include "vistrel/ptz/zone_monde.hpp"

namespace {

using namespace vistrel::ptz;

void BM_Contient10000Points(benchmark::State& etat) {
    // A slanted zone, as anchored from a tilted camera, and points around it.
    const std::vector<double> zone{-0.21, 0.34, 0.18, 0.31, 0.2, 0.02, -0.19, 0.05};
    std::mt19937 alea(12);
    std::uniform_real_distribution<double> pan(-0.4, 0.4), tilt(-0.2, 0.5);
    std::vector<Point> points(10000);
    for (Point& p : points) p = {pan(alea), tilt(alea)};
    std::size_t dedans = 0;
    for (auto _ : etat) {
        for (const Point& p : points) dedans += contient(zone, p.x, p.y);
        benchmark::DoNotOptimize(dedans);
    }
    etat.SetItemsProcessed(etat.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_Contient10000Points);

void BM_PixelVersAngles(benchmark::State& etat) {
    double fx = 0.1;
    for (auto _ : etat) {
        const Point d = pixel_vers_angles(fx, 0.7, 25.0, 33.0, 30.0, 17.0);
        benchmark::DoNotOptimize(d);
        fx = fx > 0.9 ? 0.1 : fx + 0.001;
    }
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_PixelVersAngles);

void BM_AnglesVersPixel(benchmark::State& etat) {
    double az = 10.0;
    for (auto _ : etat) {
        const auto p = angles_vers_pixel(az, 28.0, 25.0, 33.0, 30.0, 17.0);
        benchmark::DoNotOptimize(p);
        az = az > 40.0 ? 10.0 : az + 0.01;
    }
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_AnglesVersPixel);

}  // namespace
