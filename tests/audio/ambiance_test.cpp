// The numeric side of the ambiance: transforms of any length, resampling, the log-mel patch,
// the mel weights, the decision rule, and the classifier on a tiny model the test writes.
#include "vistrel/audio/ambiance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <complex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "tests/audio/yamnet_essai.hpp"
#include "vistrel/audio/fourier.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel::audio;
using ::testing::HasSubstr;
using Complexe = std::complex<double>;

// Computed in double and narrowed only at the end. The phase is zero at sample 0 whatever `taux`,
// so the same tone generated at 44100 and at 16000 can be compared sample by sample.
std::vector<float> sinus(std::size_t n, double f, double taux, double a) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(a * std::sin(2 * std::numbers::pi * f * i / taux));
    return x;
}

// The seed is fixed, so a failing run meets the same values again; `graine` only serves to give
// tests different signals.
std::vector<float> bruit(std::size_t n, unsigned graine = 7) {
    std::mt19937 g(graine);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(g);
    return x;
}

// Reference transform, summed straight from the definition in n² steps. It shares nothing with
// `tfd`, so an error there cannot hide in the expected values too.
std::vector<Complexe> tfd_naive(const std::vector<Complexe>& x) {
    const std::size_t n = x.size();
    std::vector<Complexe> r(n);
    // The phase depends only on j * k modulo n, so the product is reduced before it becomes an
    // angle. For n = 3909 and j = k = 3908, the product 15272464 reduces to 1, which spares
    // `std::polar` an angle 3907 whole turns away and the rounding that comes with it.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            r[k] += x[j] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n));
    return r;
}

// Lengths with only small factors go to OpenCV directly, the others through the chirp.
TEST(Fourier, EveryLengthMatchesTheDefinition) {
    // 97 and 1009 are primes and 3909 = 3 x 1303 mixes a small factor with a large prime; 1 and 2
    // are the smallest transforms.
    for (const std::size_t n : {1u, 2u, 12u, 97u, 1009u, 3u * 1303u}) {
        std::vector<Complexe> x(n);
        std::mt19937 g(static_cast<unsigned>(n));
        std::normal_distribution<double> d;
        for (auto& v : x) v = {d(g), d(g)};
        const auto attendu = tfd_naive(x);
        const auto obtenu = tfd(x);
        ASSERT_EQ(obtenu.size(), n);
        double pire = 0;
        for (std::size_t k = 0; k < n; ++k) pire = std::max(pire, std::abs(obtenu[k] - attendu[k]));
        // The bound grows with n because both sides add up n rounded terms: about 1e-7 for 12
        // points, 4e-5 for 3909.
        EXPECT_LT(pire, 1e-8 * static_cast<double>(n)) << n;
    }
}

TEST(Fourier, RealInverseDropsTheImaginaryPartsOfTheEnds) {
    // Even and odd lengths differ in their last bin. 8 and 9 samples both give 5 bins, which is
    // why the inverse must be told n.
    for (const std::size_t n : {8u, 9u, 15601u}) {
        std::vector<double> x(n);
        std::mt19937 g(static_cast<unsigned>(n));
        std::normal_distribution<double> d;
        for (auto& v : x) v = d(g);
        auto bins = tfd_reelle(x);
        ASSERT_EQ(bins.size(), n / 2 + 1);
        // In the spectrum of a real signal, bin 0 is real, and so is the last one when n is even.
        // The 5i added there must therefore leave the result equal to x. When n is odd the last
        // bin is an ordinary complex one whose imaginary part counts, so it is left alone.
        bins[0] += Complexe(0, 5);
        if (n % 2 == 0) bins.back() += Complexe(0, 5);
        const auto y = tfd_reelle_inverse(bins, n);
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i], 1e-9) << n << " " << i;
    }
    // The n / 2 + 1 rule stops at zero: no samples give no bins, not one.
    EXPECT_TRUE(tfd_reelle(std::vector<double>{}).empty());
    EXPECT_TRUE(tfd_reelle_inverse({}, 0).empty());
}

// Rows are the 257 bins of a 512-point transform, columns the 64 mel bands. Neighbouring triangles
// overlap so that their weights complement each other: bin 5 gives 0.9477 to band 0 and 0.0523 to
// band 1, which makes 1. Bins 0 to 4 and 240 to 256 lie outside every band.
TEST(Ambiance, MelWeights) {
    const cv::Mat m = _matrice_mel();
    ASSERT_EQ(m.rows, 257);
    ASSERT_EQ(m.cols, 64);
    ASSERT_EQ(m.type(), CV_32F);
    EXPECT_EQ(cv::countNonZero(m.row(0)), 0);
    EXPECT_EQ(cv::countNonZero(m.col(0)), 1);
    EXPECT_NEAR(m.at<float>(5, 0), 0.9477, 1e-4);
    EXPECT_NEAR(m.at<float>(5, 1), 0.0523, 1e-4);
    EXPECT_NEAR(m.at<float>(6, 1), 0.9331, 1e-4);
    for (int k = 0; k < 257; ++k) EXPECT_EQ(m.at<float>(k, 63) > 0, k >= 223 && k <= 239) << k;
    cv::Point pic;
    cv::minMaxLoc(m.col(63), nullptr, nullptr, nullptr, &pic);
    EXPECT_EQ(pic.y, 231);
    EXPECT_NEAR(m.at<float>(231, 63), 0.9878, 1e-4);
    for (int k = 0; k < 257; ++k) EXPECT_EQ(cv::countNonZero(m.row(k)) == 0, k <= 4 || k >= 240) << k;
    // The shared table must be exactly what the function computes, hence a largest difference of
    // zero rather than a tolerance.
    EXPECT_EQ(cv::norm(m, MEL, cv::NORM_INF), 0.0);
    // A periodic window of 400 points: it peaks at exactly 200 and has not come back to zero at
    // 399, as a symmetric one would.
    EXPECT_EQ(HANN[0], 0.f);
    EXPECT_EQ(HANN[200], 1.f);
    EXPECT_GT(HANN[399], 0.f);
}

TEST(Ambiance, LogMelPatch) {
    // 15600 samples are exactly 96 frames: 400 for the first, then 95 steps of 160.
    const cv::Mat silence = log_mel(std::vector<float>(15600, 0.f));
    ASSERT_EQ(silence.rows, 96);
    ASSERT_EQ(silence.cols, 64);
    double lo, hi;
    cv::minMaxLoc(silence, &lo, &hi);
    // 0.001 is added to the energy before the logarithm, so digital silence gives a finite floor
    // and not minus infinity.
    EXPECT_FLOAT_EQ(lo, std::log(0.001f));
    EXPECT_FLOAT_EQ(hi, std::log(0.001f));

    // 16,000 samples make 98 frames of which the first 96 are kept: those of the first 15,600.
    const auto x = bruit(16000);
    const cv::Mat long_ = log_mel(x);
    const cv::Mat court = log_mel(std::span<const float>(x).first(15600));
    ASSERT_EQ(long_.rows, 96);
    EXPECT_EQ(cv::norm(long_, court, cv::NORM_INF), 0.0);

    // An incomplete frame is dropped, not padded: 399 samples give no row, and 560 give 1 + (560 -
    // 400) / 160 = 2.
    EXPECT_EQ(log_mel(std::vector<float>(399, 0.1f)).rows, 0);
    EXPECT_EQ(log_mel(std::vector<float>{}).rows, 0);
    EXPECT_EQ(log_mel(std::vector<float>(400 + 160, 0.1f)).rows, 2);
}

// One frame checked against the definition: window, magnitude of a 512-point transform, mel.
TEST(Ambiance, LogMelOfOneFrame) {
    const auto x = bruit(400, 3);
    const cv::Mat p = log_mel(x);
    ASSERT_EQ(p.rows, 1);
    // The 400 windowed samples fill the start of the frame; the other 112 values keep the zeros
    // they were created with.
    std::vector<Complexe> cadre(512);
    for (int i = 0; i < 400; ++i) cadre[i] = x[i] * HANN[i];
    const auto s = tfd_naive(cadre);
    for (int j = 0; j < 64; ++j) {
        double e = 0;
        // Magnitudes are summed, not their squares, and only over bins 0 to 256, the rest being
        // their mirror for a real signal.
        for (int k = 0; k < 257; ++k) e += std::abs(s[k]) * MEL.at<float>(k, j);
        EXPECT_NEAR(p.at<float>(0, j), std::log(e + 0.001), 1e-4) << j;
    }
}

TEST(Ambiance, Resampling) {
    // The output length is rounded to the nearest: 42999 x 16000 / 44100 = 15600.54 gives 15601,
    // while 42998 gives 15600.18, hence 15600.
    EXPECT_EQ(reechantillonner(std::vector<float>(42999, 0.f), 44100).size(), 15601u);
    EXPECT_EQ(reechantillonner(std::vector<float>(42998, 0.f), 44100).size(), 15600u);

    const auto x = bruit(1000);
    // Equal rates must return the very same values, so the comparison is exact.
    EXPECT_EQ(reechantillonner(x, 16000, 16000), x);

    for (const float v : reechantillonner(std::vector<float>(42999, 0.25f), 44100)) ASSERT_NEAR(v, 0.25f, 1e-6);

    // A 1 kHz sine keeps its amplitude; 10 kHz, above the new limit, leaves nothing (no alias at 6 kHz).
    const auto mille = reechantillonner(sinus(44100, 1000, 44100, 0.5), 44100);
    // The block holds 1000 whole periods and so joins its own start without a jump; the tolerance
    // can then cover each sample, ends included. Comparing values and not just peaks also catches
    // a shift in time.
    ASSERT_EQ(mille.size(), 16000u);
    const auto attendu = sinus(16000, 1000, 16000, 0.5);
    for (std::size_t i = 0; i < mille.size(); ++i) ASSERT_NEAR(mille[i], attendu[i], 1e-5) << i;
    for (const float v : reechantillonner(sinus(44100, 10000, 44100, 0.5), 44100)) ASSERT_NEAR(v, 0.f, 1e-5);

    // Too short for one output sample, or a rate that is no rate: an error, never a crash.
    EXPECT_THROW(reechantillonner(std::vector<float>{0.5f}, 44100), vistrel::ErreurValeur);
    // One sample would make 0.36 of an output sample, which rounds to none and is refused; two
    // make 0.73, which rounds to one.
    EXPECT_THROW(reechantillonner(std::vector<float>{}, 44100), vistrel::ErreurValeur);
    EXPECT_EQ(reechantillonner(std::vector<float>{0.5f, 0.5f}, 44100).size(), 1u);
    EXPECT_THROW(reechantillonner(x, 0), vistrel::ErreurValeur);
}

// Speech wins when it is above the floor of -2 and strictly above the singing voice, however loud
// the music. Otherwise a voice or music above the floor means "chant", and failing that "silence".
// A NaN score must never win.
TEST(Ambiance, Decision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Cas {
        float parole, voix, musique;
        const char* attendu;
    };
    const Cas cas[] = {
        {-1.0f, -3.0f, 4.0f, "parole"},    // speech over music
        {-1.0f, -1.0f, -5.0f, "chant"},    // a tie is not speech
        {-2.0f, -2.5f, -2.0f, "silence"},  // nothing strictly above the floor
        {-2.5f, -3.0f, -1.5f, "chant"},    // music without a voice
        {0.5f, 1.0f, -9.0f, "chant"},
        {nan, -9.0f, -9.0f, "silence"},
        {nan, nan, nan, "silence"},
    };
    for (const auto& c : cas) {
        // The filler of -10 is under the floor, so only the three scores set below can decide.
        // They sit inside their groups, not at the head, so a rule reading just the first class of
        // each would fail.
        std::vector<float> s(521, -10.f);
        s[PAROLE[2]] = c.parole;
        s[VOIX_CHANTEE[7]] = c.voix;
        s[MUSIQUE[3]] = c.musique;
        EXPECT_EQ(decider(s), c.attendu) << c.parole << " " << c.voix << " " << c.musique;
    }
    // 251 scores are the fewest accepted; a shorter vector is refused before any decision.
    EXPECT_THROW(decider(std::vector<float>(250, 0.f)), vistrel::ErreurValeur);
    EXPECT_EQ(decider(std::vector<float>(251, -9.f)), "silence");
}

// --- Classifier ---

struct Dossier {
    fs::path chemin;
    Dossier() {
        // `mkdtemp` writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char modele[] = "/tmp/vistrel-ambiance-XXXXXX";
        chemin = ::mkdtemp(modele);
    }
    ~Dossier() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(chemin, ec);
    }
};

// Each call returns the same model. Weights stay within 0.01 and biases within 1, so that neither
// drowns the other in the scores.
essai::yamnet::Modele modele_aleatoire() {
    auto m = essai::yamnet::modele_nul();
    std::mt19937 g(11);
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    for (auto& w : m.poids) w = d(g);
    for (auto& b : m.biais) b = d(g) * 100;
    return m;
}

TEST(Classifieur, ScoresAreTheModelsProduct) {
    // Declared before the classifiers, the folder is destroyed after them and so outlives their
    // use of its files.
    Dossier d;
    const auto m = modele_aleatoire();
    const auto chemin = essai::yamnet::ecrire(d.chemin / "externe", m);
    ClassifieurYamnet c(chemin);
    EXPECT_EQ(c.entree(), "patch");

    const auto x = bruit(ECHANTILLONS, 5);
    const cv::Mat p = log_mel(x);
    const auto s = c.scores(x);
    ASSERT_EQ(s.size(), 300u);
    const float* v = p.ptr<float>();
    for (int j = 0; j < 300; ++j) {
        double attendu = m.biais[j];
        // Weights are stored score by score, and the patch is read as one flat run, row after row:
        // weight i of score j is at j * ENTREES + i.
        for (int i = 0; i < essai::yamnet::ENTREES; ++i) attendu += double(m.poids[std::size_t(j) * essai::yamnet::ENTREES + i]) * v[i];
        // The tolerance is relative, with 1 added so that an expected score near zero still has a
        // margin.
        ASSERT_NEAR(s[j], attendu, 1e-3 * (1 + std::abs(attendu))) << j;
    }

    // The same weights carried inside the graph give the same scores.
    auto interne = m;
    interne.externe = false;
    ClassifieurYamnet c2(essai::yamnet::ecrire(d.chemin / "interne", interne));
    EXPECT_EQ(c2.scores(x), s);
    // The patch must be a whole one.
    EXPECT_THROW(c.scores(std::vector<float>(ECHANTILLONS - 1, 0.f)), vistrel::ErreurValeur);
}

// User plus system time, in seconds. `qui` selects the calling thread (RUSAGE_THREAD, specific to
// Linux) or the whole process (RUSAGE_SELF).
double cpu_s(int qui) {
    rusage r{};
    getrusage(qui, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The threads that ran one parallel loop of OpenCV started by this thread. OpenCV's pool hands
// the parts over through atomics of its own, unseen by ThreadSanitizer: the body reads nothing
// this thread wrote (no captures, no members), only a set under a lock that this thread takes
// before and after the loop.
struct Participants : cv::ParallelLoopBody {
    static std::mutex& verrou() {
        static std::mutex m;
        return m;
    }
    static std::set<std::thread::id>& fils() {
        static std::set<std::thread::id> f;
        return f;
    }
    void operator()(const cv::Range& r) const override {
        {
            // The lock covers the insertion only. Held during the work below, it would make the
            // parts run one after the other.
            std::lock_guard l(verrou());
            fils().insert(std::this_thread::get_id());
        }
        // `volatile` keeps the compiler from removing a sum nobody reads; the work must last long
        // enough for other threads to wake and take a part.
        volatile double x = 0;
        for (int i = r.start; i < r.end; ++i)
            for (int k = 0; k < 20000; ++k) x = x + k;
    }
};

std::size_t fils_d_une_boucle() {
    {
        // This lock has to be released before the loop: the calling thread may run parts itself,
        // and the mutex is not recursive.
        std::lock_guard l(Participants::verrou());
        Participants::fils().clear();
    }
    cv::parallel_for_(cv::Range(0, 400), Participants());
    std::lock_guard l(Participants::verrou());
    return Participants::fils().size();
}

// The classifier keeps to its own thread: the process spends no more processor time than that
// thread, while OpenCV's other loops keep the whole pool.
TEST(Classifieur, KeepsToOneCore) {
    Dossier d;
    ClassifieurYamnet c(essai::yamnet::ecrire(d.chemin / "externe", modele_aleatoire()));
    const auto x = bruit(ECHANTILLONS, 5);
    (void)c.scores(x);
    // Measured after a first call, so that one-time setup is not counted.
    const double fil_avant = cpu_s(RUSAGE_THREAD), tout_avant = cpu_s(RUSAGE_SELF);
    for (int i = 0; i < 300; ++i) (void)c.scores(x);
    const double fil = cpu_s(RUSAGE_THREAD) - fil_avant, tout = cpu_s(RUSAGE_SELF) - tout_avant;
    ASSERT_GT(fil, 0.0);
    // The difference is the time spent by other threads. For 1 s on this thread 0.22 s is allowed,
    // far below what a second busy core would add.
    EXPECT_LT(tout - fil, 0.2 * fil + 0.02) << "process " << tout << " s, classifier's thread " << fil << " s";
    // With a single processor the pool may have just one thread, and the checks would mean
    // nothing.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(cv::getNumThreads(), 1);
        EXPECT_GT(fils_d_une_boucle(), 1u) << "the other loops still share the pool";
    }
}

// Building the classifier is enough to reveal a bad model; no score is asked. The text returned on
// success names no file, so a model wrongly accepted fails the checks.
std::string erreur_de(const fs::path& chemin) {
    try {
        ClassifieurYamnet c(chemin);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(aucune erreur)";
}

TEST(Classifieur, RefusedModelsNameTheirFile) {
    Dossier d;
    struct Cas {
        const char* nom;
        std::function<void(const fs::path&)> preparer;
        const char* nomme;
    };
    const Cas cas[] = {
        {"data tronqué",
         [](const fs::path& dossier) {
             essai::yamnet::ecrire(dossier, essai::yamnet::modele_nul());
             // Four bytes less is one float missing: the graph stays valid and only the weights
             // fall short.
             fs::resize_file(dossier / "yamnet.data", fs::file_size(dossier / "yamnet.data") - 4);
         },
         "yamnet.data"},
        {"data absent",
         [](const fs::path& dossier) {
             essai::yamnet::ecrire(dossier, essai::yamnet::modele_nul());
             fs::remove(dossier / "yamnet.data");
         },
         "yamnet.data"},
        {"entrée 1x1x96x32",
         [](const fs::path& dossier) {
             auto m = essai::yamnet::modele_nul();
             m.entree = {1, 1, 96, 32};
             // The weights are resized to agree with the smaller input, which leaves the shape
             // itself as the reason to refuse.
             m.poids.resize(300u * 96 * 32);
             essai::yamnet::ecrire(dossier, m);
         },
         "yamnet.onnx"},
        {"100 scores", [](const fs::path& dossier) { essai::yamnet::ecrire(dossier, essai::yamnet::modele_nul(100)); },
         "yamnet.onnx"},
        {"graphe absent", [](const fs::path& dossier) { fs::create_directories(dossier); }, "yamnet.onnx"},
        {"graphe illisible",
         [](const fs::path& dossier) {
             fs::create_directories(dossier);
             std::ofstream(dossier / "yamnet.onnx") << "pas un modèle";
         },
         "yamnet.onnx"},
    };
    int i = 0;
    for (const auto& c : cas) {
        const fs::path dossier = d.chemin / std::to_string(i++);
        c.preparer(dossier);
        // The graph's path is given in each case, yet a fault in the weights must be reported
        // under the name of the data file.
        const std::string e = erreur_de(dossier / "yamnet.onnx");
        EXPECT_THAT(e, HasSubstr(c.nomme)) << c.nom;
        EXPECT_THAT(e, ::testing::Not(HasSubstr("aucune erreur"))) << c.nom;
    }
}

}  // namespace
