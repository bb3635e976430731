#include "vistrel/regularite.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "vistrel/commun/json.hpp"

using namespace vistrel;

namespace {

// A meter on a clock moved by hand.
struct Banc {
    double t = 1000.0;
    Regularite r;
    explicit Banc(const std::string& ecart = "source") : r([this] { return t; }, ecart) {}
    Json d() const { return r.decrire(); }
    std::int64_t total(const char* genre) const { return d()["totaux"].value(genre, std::int64_t{-1}); }
};

}  // namespace

TEST(Regularite, NeufDecritAussitot) {
    Banc b;
    EXPECT_EQ(ecrire_json(b.d(), FormeJson::serree),
              R"({"par_min":{},"totaux":{"images":0,"repetees":0,"sautees":0,"recalages":0,"vides":0},)"
              R"("pire_ecart_ms":null,"ecart_median_ms":null,"depuis_s":0.0})");
}

TEST(Regularite, PasEtCeQuIlsComptent) {
    struct Cas {
        Attendu attendu;
        std::int64_t pas;
        const char* genre;  // nullptr: nothing counted
        std::int64_t n;
        bool ecart;
    };
    const std::vector<Cas> cas = {
        {1, 1, nullptr, 0, true},          {1, 0, "repetees", 1, true},
        {1, 5, "sautees", 4, true},        {1, 1000, "sautees", 999, true},
        {1, 1001, "recalages", 1, false},  {1, -1, "recalages", 1, false},
        {{0, 1}, 0, nullptr, 0, true},     {{0, 1}, 1, nullptr, 0, true},
        {{0, 1}, 2, "sautees", 1, true},   {2, 2, nullptr, 0, true},
        {{2, 2}, 1, "repetees", 1, true},  {2, 0, "repetees", 2, true},
        {2, 3, "sautees", 1, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(testing::Message() << "[" << c.attendu.bas << "," << c.attendu.haut << "] pas " << c.pas);
        Banc b;
        b.r.image(7, 100, 10.0, c.attendu);
        b.t += 0.04;
        b.r.image(7, 100 + c.pas, 10.0 + 0.04 * static_cast<double>(c.pas), c.attendu);
        const Json d = b.d();
        EXPECT_EQ(d["totaux"]["images"], 2);
        for (const char* g : {"repetees", "sautees", "recalages"})
            EXPECT_EQ(d["totaux"][g], c.genre && std::string(c.genre) == g ? c.n : 0) << g;
        EXPECT_EQ(d["pire_ecart_ms"].is_null(), !c.ecart);
    }
}

TEST(Regularite, PremiereImageEtReprises) {
    Banc b;
    b.r.image(1, 10, 1.0);
    EXPECT_EQ(b.total("images"), 1);
    EXPECT_TRUE(b.d()["pire_ecart_ms"].is_null());
    // After a pause the next picture is a fresh reference, even 50 numbers further.
    b.r.rompre();
    b.r.image(1, 60, 3.0);
    // A tick without a picture counts as empty and drops the reference too.
    b.r.image(1, std::nullopt);
    b.r.image(1, 90, 4.0);
    const Json d = b.d();
    EXPECT_EQ(d["totaux"]["images"], 4);
    EXPECT_EQ(d["totaux"]["vides"], 1);
    EXPECT_EQ(d["totaux"]["sautees"], 0);
    EXPECT_EQ(d["totaux"]["recalages"], 0);
    EXPECT_TRUE(d["pire_ecart_ms"].is_null());
    EXPECT_TRUE(d["par_min"].contains("vides"));
}

TEST(Regularite, RecalageDevientLaReference) {
    Banc b;
    b.r.image(1, 10, 1.0);
    b.r.image(2, 11, 1.04);  // another camera: one re-alignment whatever the step
    b.r.image(2, 12, 1.08);  // compared with camera 2's picture: normal
    const Json d = b.d();
    EXPECT_EQ(d["totaux"]["recalages"], 1);
    EXPECT_EQ(d["totaux"]["sautees"], 0);
    EXPECT_DOUBLE_EQ(d["pire_ecart_ms"].get<double>(), 40.0);
}

TEST(Regularite, EcartSourceOuMur) {
    // Source mode: camera time between dates; a repeated picture gives 0.0.
    Banc s;
    s.r.image(1, 5, 2.0);
    s.t += 0.5;
    s.r.image(1, 5, 2.0);
    EXPECT_EQ(s.d()["totaux"]["repetees"], 1);
    EXPECT_EQ(s.d()["pire_ecart_ms"], 0.0);
    // A missing date on either side: classified, but no gap.
    Banc sans;
    sans.r.image(1, 5);
    sans.r.image(1, 7, 3.0);
    EXPECT_EQ(sans.d()["totaux"]["sautees"], 1);
    EXPECT_TRUE(sans.d()["pire_ecart_ms"].is_null());
    // Wall mode: the clock between the two calls, also for a repeat.
    Banc m("mur");
    EXPECT_TRUE(m.r.mur());
    m.r.image(1, 5);
    m.t += 0.25;
    m.r.image(1, 5);
    EXPECT_EQ(m.d()["pire_ecart_ms"], 250.0);
    EXPECT_FALSE(Banc("Mur").r.mur());
}

TEST(Regularite, PireEtMedian) {
    for (const auto& [gaps, pire, median] :
         std::vector<std::tuple<std::vector<double>, double, double>>{
             {{10, 20, 30, 40}, 40.0, 30.0}, {{30, 10, 20}, 30.0, 20.0}, {{12.25}, 12.2, 12.2}}) {
        Banc b;
        double date = 0.0;
        std::int64_t i = 0;
        b.r.image(1, i, date);
        for (double g : gaps) {
            date += g / 1000.0;
            b.r.image(1, ++i, date);
        }
        const Json d = b.d();
        EXPECT_DOUBLE_EQ(d["pire_ecart_ms"].get<double>(), pire);
        EXPECT_DOUBLE_EQ(d["ecart_median_ms"].get<double>(), median);
    }
}

TEST(Regularite, FenetresAuxBornes) {
    Banc b;
    b.r.image(1, 0, 0.0);
    b.r.image(1, 0, 0.0);  // one repeat at t0, gap 0.0 at t0
    const double t0 = b.t;
    b.t = t0 + 10.0;
    EXPECT_EQ(b.d()["pire_ecart_ms"], 0.0);  // exactly 10 s old: still there
    b.t = t0 + 10.5;
    EXPECT_TRUE(b.d()["pire_ecart_ms"].is_null());
    b.t = t0 + 60.0;
    EXPECT_EQ(b.d()["par_min"]["repetees"], 1.0);  // exactly 60 s old: still counted
    b.t = t0 + 60.1;
    const Json d = b.d();
    EXPECT_FALSE(d["par_min"].contains("repetees"));
    EXPECT_EQ(d["totaux"]["repetees"], 1);
    EXPECT_EQ(d["depuis_s"], 60.1);
}

TEST(Regularite, TauxSurLAgeDuCompteur) {
    Banc b;
    b.t += 10.0;
    b.r.noter("repetees", 3);
    EXPECT_EQ(b.d()["par_min"]["repetees"], 18.0);
    // A meter younger than a microsecond divides by a microsecond, never by zero.
    Banc jeune;
    jeune.r.noter("repetees", 1);
    EXPECT_EQ(jeune.d()["par_min"]["repetees"], 60000000.0);
}

TEST(Regularite, GenreNouveauApresLesCinq) {
    Banc b;
    b.t += 120.0;
    b.r.noter("abandons", 3);
    b.r.noter("repetees");
    const Json d = b.d();
    EXPECT_EQ(ecrire_json(d["totaux"], FormeJson::serree),
              R"({"images":0,"repetees":1,"sautees":0,"recalages":0,"vides":0,"abandons":3})");
    // In the order of their first event in the window.
    EXPECT_EQ(ecrire_json(d["par_min"], FormeJson::serree), R"({"abandons":3.0,"repetees":1.0})");
    b.t += 59.0;
    EXPECT_EQ(b.d()["par_min"]["abandons"], 3.0);
}

TEST(Regularite, DeuxFilsSurUnCompteur) {
    Regularite r;  // the performance counter
    std::thread a([&] {
        for (int i = 0; i < 2000; ++i) r.image(1, i, i / 30.0);
    });
    std::thread b([&] {
        for (int i = 0; i < 2000; ++i) r.noter("abandons");
    });
    for (int i = 0; i < 50; ++i) (void)r.decrire();
    a.join();
    b.join();
    const Json d = r.decrire();
    EXPECT_EQ(d["totaux"]["images"], 2000);
    EXPECT_EQ(d["totaux"]["abandons"], 2000);
    EXPECT_EQ(d["ecart_median_ms"].get<double>(), 33.3);
}
