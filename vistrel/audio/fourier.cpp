#include "vistrel/audio/fourier.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <opencv2/core.hpp>

namespace vistrel::audio {

namespace {

using Complexe = std::complex<double>;

// Past this prime factor OpenCV's mixed-radix transform costs more than the chirp convolution.
constexpr std::size_t FACTEUR_MAX_DIRECT = 64;
constexpr std::size_t PLANS_GARDES = 4;

std::size_t plus_grand_facteur(std::size_t n) {
    std::size_t p = 1;
    for (std::size_t f = 2; f * f <= n; ++f) {
        while (n % f == 0) {
            p = f;
            n /= f;
        }
    }
    return std::max(p, n);
}

template <typename T>
cv::Mat ligne(std::span<const T> x, std::size_t longueur) {
    cv::Mat m = cv::Mat::zeros(1, static_cast<int>(longueur), CV_64FC2);
    std::copy(x.begin(), x.end(), m.ptr<Complexe>());
    return m;
}

// The first `sorties` bins of the length-`periode` transform of `entrees` samples, by a chirp
// convolution: e^(-2 pi i j k / P) = w(j) w(k) conj(w(k - j)) with w(m) = e^(-i pi m^2 / P). The
// sound path reuses the same two plans at every pass.
struct Plan {
    std::size_t periode = 0, entrees = 0, sorties = 0;
    std::size_t longueur = 0;     // of the circular convolution, a power of two
    std::vector<Complexe> chirp;  // w(m) for m < max(entrees, sorties)
    cv::Mat noyau;                // transform of conj(w) wrapped around
};

std::shared_ptr<const Plan> faire_plan(std::size_t periode, std::size_t entrees, std::size_t sorties) {
    auto p = std::make_shared<Plan>();
    p->periode = periode;
    p->entrees = entrees;
    p->sorties = sorties;
    p->longueur = 1;
    while (p->longueur < entrees + sorties - 1) p->longueur <<= 1;
    p->chirp.resize(std::max(entrees, sorties));
    const std::uint64_t deux_p = 2 * static_cast<std::uint64_t>(periode);
    for (std::size_t m = 0; m < p->chirp.size(); ++m) {
        // m^2 mod 2P keeps the angle exact for long signals.
        const std::uint64_t q = (static_cast<std::uint64_t>(m) * m) % deux_p;
        const double a = -std::numbers::pi * static_cast<double>(q) / static_cast<double>(periode);
        p->chirp[m] = {std::cos(a), std::sin(a)};
    }
    cv::Mat b = cv::Mat::zeros(1, static_cast<int>(p->longueur), CV_64FC2);
    auto* v = b.ptr<Complexe>();
    for (std::size_t m = 0; m < sorties; ++m) v[m] = std::conj(p->chirp[m]);
    for (std::size_t m = 1; m < entrees; ++m) v[p->longueur - m] = std::conj(p->chirp[m]);
    cv::dft(b, p->noyau);
    return p;
}

std::shared_ptr<const Plan> plan(std::size_t periode, std::size_t entrees, std::size_t sorties) {
    static std::mutex verrou;
    static std::deque<std::shared_ptr<const Plan>> plans;
    {
        std::lock_guard l(verrou);
        for (const auto& p : plans)
            if (p->periode == periode && p->entrees == entrees && p->sorties == sorties) return p;
    }
    auto p = faire_plan(periode, entrees, sorties);
    std::lock_guard l(verrou);
    plans.push_front(p);
    if (plans.size() > PLANS_GARDES) plans.pop_back();
    return p;
}

// Bins 0 to sorties - 1 of the length-`periode` transform of x (x.size() <= periode, zeros after).
template <typename T>
std::vector<Complexe> bins(std::span<const T> x, std::size_t periode, std::size_t sorties) {
    if (x.empty() || sorties == 0) return std::vector<Complexe>(sorties);
    if (plus_grand_facteur(periode) <= FACTEUR_MAX_DIRECT) {
        cv::Mat sortie;
        cv::dft(ligne(x, periode), sortie);
        const auto* v = sortie.ptr<Complexe>();
        return std::vector<Complexe>(v, v + sorties);
    }
    const auto p = plan(periode, x.size(), sorties);
    // The working rows stay with the thread: a pass then takes no fresh pages from the system.
    thread_local cv::Mat a, fa, produit, c;
    a.create(1, static_cast<int>(p->longueur), CV_64FC2);
    auto* va = a.ptr<Complexe>();
    for (std::size_t j = 0; j < x.size(); ++j) va[j] = Complexe(x[j]) * p->chirp[j];
    std::fill(va + x.size(), va + p->longueur, Complexe());
    cv::dft(a, fa);
    cv::mulSpectrums(fa, p->noyau, produit, 0);
    cv::dft(produit, c, cv::DFT_INVERSE | cv::DFT_SCALE);
    const auto* vc = c.ptr<Complexe>();
    std::vector<Complexe> r(sorties);
    for (std::size_t k = 0; k < sorties; ++k) r[k] = vc[k] * p->chirp[k];
    return r;
}

}  // namespace

std::vector<Complexe> tfd(std::span<const Complexe> x) { return bins(x, x.size(), x.size()); }

std::vector<Complexe> tfd_reelle(std::span<const double> x) { return bins(x, x.size(), x.empty() ? 0 : x.size() / 2 + 1); }

std::vector<Complexe> tfd_reelle(std::span<const float> x) { return bins(x, x.size(), x.empty() ? 0 : x.size() / 2 + 1); }

std::vector<double> tfd_reelle_inverse(std::span<const Complexe> spectre, std::size_t n) {
    if (n == 0) return {};
    // y(j) = Re(sum c(k) e^(2 pi i j k / n)) / n over the kept half, each bin but 0 and n / 2
    // counted twice; the real part of the forward transform of conj(c) gives the same sum.
    const std::size_t moitie = n / 2;
    const std::size_t gardes = std::min(spectre.size(), moitie + 1);
    std::vector<Complexe> c(gardes);
    for (std::size_t k = 0; k < gardes; ++k) {
        const bool bout = k == 0 || (n % 2 == 0 && k == moitie);
        c[k] = bout ? Complexe(spectre[k].real(), 0.0) : 2.0 * std::conj(spectre[k]);
    }
    const auto t = bins(std::span<const Complexe>(c), n, n);
    std::vector<double> y(n);
    const double echelle = 1.0 / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) y[j] = t[j].real() * echelle;
    return y;
}

}  // namespace vistrel::audio
