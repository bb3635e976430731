/*
 * Checks what callers may rely on from a video source, and how image dates are worked out. A
 * source with call counters shows when iteration stops reading and whether the scope guard pairs
 * each opening with a close. The dating tests feed pairs of source time and arrival time in order:
 * each pair adjusts a running offset between the two clocks, so a result depends on the calls
 * before it.
 */
#include "vistrel/video/base.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <vector>

using namespace vistrel::video;

namespace {

// A source that gives a fixed list of frames, then none, and counts its calls.
class SourceListe : public VideoSource {
public:
    explicit SourceListe(int n, bool ouverture_echoue = false) : n_(n), echoue_(ouverture_echoue) {}
    void open() override {
        // Counted before the failure, so a refused opening still shows as an attempt.
        ++ouvertures;
        if (echoue_) throw std::runtime_error("ouverture refusée");
    }
    FramePtr read() override {
        // The read that finds nothing is counted too, which is how the tests see where iteration
        // stopped.
        ++lectures;
        if (donnees_ >= n_) return nullptr;
        auto f = std::make_shared<Frame>();
        f->index = donnees_++;
        return f;
    }
    void close() override { ++fermetures; }
    std::pair<int, int> size() const override { return {0, 0}; }

    int ouvertures = 0, lectures = 0, fermetures = 0;

private:
    int n_;
    bool echoue_;
    int donnees_ = 0;
};

}  // namespace

TEST(HorlogeVideo, NeRecvulePasEtSuitLeMonotone) {
    double precedent = horloge_video();
    for (int i = 0; i < 10000; ++i) {
        const double t = horloge_video();
        // Equal readings are accepted: two calls may fall within one tick of the clock.
        ASSERT_GE(t, precedent);
        precedent = t;
    }
    // Same origin as the monotonic clock: the two agree within the time since the origins.
    EXPECT_NEAR(horloge_video(), vistrel::monotone_s(), 0.05);
}

TEST(VideoSource, ContratAbstraitEtValeursParDefaut) {
    static_assert(std::is_abstract_v<VideoSource>);
    SourceListe s(0);
    EXPECT_EQ(s.decodage(), std::optional<std::string>("processeur"));
    EXPECT_EQ(s.size(), std::make_pair(0, 0));
    EXPECT_FALSE(s.datee_par_source());
}

TEST(VideoSource, IterationJusquAuPremierVide) {
    struct Cas {
        int images;
        int lectures;
    };
    // Three images take four reads, the last being the one that returns nothing.
    for (const Cas c : {Cas{0, 1}, Cas{3, 4}}) {
        SourceListe s(c.images);
        std::vector<std::int64_t> vus;
        for (const FramePtr& f : s) vus.push_back(f->index);
        ASSERT_EQ(static_cast<int>(vus.size()), c.images);
        for (int i = 0; i < c.images; ++i) EXPECT_EQ(vus[i], i);
        EXPECT_EQ(s.lectures, c.lectures) << "read() is not called again after the first none";
    }
}

TEST(VideoSource, UsageEnPortee) {
    SourceListe s(1);
    // The exception leaves the block while the guard is alive, so its destructor has to do the
    // closing.
    EXPECT_THROW(
        {
            SourceOuverte ouverte(s);
            EXPECT_EQ(&*ouverte, &s);
            throw std::logic_error("corps");
        },
        std::logic_error);
    EXPECT_EQ(s.ouvertures, 1);
    EXPECT_EQ(s.fermetures, 1);

    SourceListe refus(1, true);
    // A constructor that throws leaves no object to destroy, so the guard's destructor never runs.
    EXPECT_THROW({ SourceOuverte ouverte(refus); }, std::runtime_error);
    EXPECT_EQ(refus.fermetures, 0) << "an opening that failed is not closed";
}

// ---- DateurSource ----------------------------------------------------------------------------

TEST(DateurSource, EnveloppeBasse) {
    DateurSource d;
    EXPECT_DOUBLE_EQ(d.dater(10.0, 100.0), 100.0);
    EXPECT_EQ(d.recalages(), 1);
    EXPECT_DOUBLE_EQ(*d.decalage(), 90.0);
    // 10 ms late: the offset rises only by the leak.
    EXPECT_NEAR(d.dater(10.04, 100.05), 100.04002, 1e-9);
    // The arrival suggests an offset of 90.01 against 90, and the rise is 0.002 of that gap: 0.01
    // x 0.002 = 0.00002.
    EXPECT_NEAR(*d.decalage(), 90.00002, 1e-9);
    // Early: the offset falls by the 2 ms cap; pts + offset is after the arrival, so the arrival.
    EXPECT_NEAR(d.dater(10.08, 100.075), 100.075, 1e-9);
    EXPECT_NEAR(*d.decalage(), 89.99802, 1e-9);
    EXPECT_EQ(d.recalages(), 1);
}

TEST(DateurSource, ArretDuDecodeurNeSerrePasLesDates) {
    DateurSource d;
    d.dater(10.0, 100.0);
    d.dater(10.04, 100.04);
    const double a = d.dater(10.08, 100.165);
    const double b = d.dater(10.12, 100.168);
    const double c = d.dater(10.16, 100.171);
    // The first image is 85 ms late, and 0.002 of that, 0.00017, is held to 0.0001. The next gaps,
    // about 47.9 and 10.8 ms, add 0.0000958 and 0.0000216. Dates stay 40 ms apart although the
    // images arrived 3 ms apart.
    EXPECT_NEAR(a, 100.0801, 1e-7);
    EXPECT_NEAR(b, 100.1201958, 1e-7);
    EXPECT_NEAR(c, 100.1602174, 1e-7);
    EXPECT_EQ(d.recalages(), 1);
}

TEST(DateurSource, ImageEnAvanceALaCadence25) {
    DateurSource d;
    d.dater(0.0, 50.0);
    d.dater(0.04, 50.04);
    d.dater(0.08, 50.08 - 0.010);
    // The third image suggests 49.99, which is 10 ms early, but one image lowers the offset by 2
    // ms at most.
    EXPECT_NEAR(*d.decalage(), 50.0 - 0.002, 1e-9);
}

TEST(DateurSource, Recalages) {
    struct Cas {
        const char* quoi;
        double pts;
        double arrivee;
        bool recale;
    };
    // After pts 10.0 at 100.0 and 10.04 at 100.04.
    const Cas cas[] = {
        {"same pts", 10.04, 100.08, true},
        {"pts back", 10.0, 100.08, true},
        {"jump of 1 s", 11.04, 101.04, true},
        {"just under 1 s", 11.03, 101.03, false},
        {"disagreement of exactly 0.25", 10.08, 100.08 + 0.25, false},
        {"disagreement over 0.25", 10.08, 100.08 + 0.2501, true},
    };
    for (const auto& c : cas) {
        DateurSource d;
        d.dater(10.0, 100.0);
        d.dater(10.04, 100.04);
        d.dater(c.pts, c.arrivee);
        // The first image already counts as one re-basing, so 2 means that the tested image caused
        // another.
        EXPECT_EQ(d.recalages(), c.recale ? 2 : 1) << c.quoi;
    }
}

TEST(DateurSource, SansPtsEtRecommencer) {
    DateurSource d;
    EXPECT_DOUBLE_EQ(d.dater(std::nullopt, 5.0), 5.0);
    // Without a pts the date is the arrival, kept at least 0.0001 after the previous date; the
    // arrival at 4.9 therefore gives 5.0002.
    EXPECT_DOUBLE_EQ(d.dater(std::nullopt, 5.0), 5.0001);
    EXPECT_DOUBLE_EQ(d.dater(std::nullopt, 4.9), 5.0002);
    EXPECT_EQ(d.recalages(), 0);
    d.dater(1.0, 6.0);
    EXPECT_EQ(d.recalages(), 1);
    d.dater(1.04, 6.04);
    d.dater(std::nullopt, 6.08);
    // The step from 1.04 to 1.12 is too small to re-base by itself; the image without a pts in
    // between is the cause.
    d.dater(1.12, 6.12);
    EXPECT_EQ(d.recalages(), 2) << "an image without pts makes the next one re-base";

    d.recommencer();
    EXPECT_EQ(d.recalages(), 0);
    EXPECT_DOUBLE_EQ(d.dater(0.0, 3.0), 3.0) << "the first date after recommencer may be lower";
}
