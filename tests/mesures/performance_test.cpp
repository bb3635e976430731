/*
 * Checks the system performance meter against a fake reader and a clock moved by hand, so every
 * cache limit and percentage is exact. A test changes the shared Figures, advances the clock and
 * takes a snapshot, which pulls the new values through LecteurEssai. Processor loads are
 * differences between two measures, so those tests take a first snapshot as reference and move the
 * clock at least one second before the second. One test uses the real /proc reader instead, and
 * can only check plausible ranges.
 */
#include "vistrel/performance.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

using namespace vistrel;

namespace {

// Figures set by the test; counts every reading.
struct Figures {
    // Total then idle processor time; both are running counters, so only their growth between two
    // measures means anything.
    LecteurSysteme::TempsMachine machine{1000.0, 800.0};
    double processus = 10.0;
    // Just between two tenths of a MiB: the first test expects 100.0, which pins the rounding.
    double rss = 104857600.0 + 52428.8;  // 100.05 MiB
    double memoire_pct = 42.7;
    double totale = 16.0 * 1073741824.0;
    int coeurs = 4;
    bool panne_stat = false;
    bool panne_gpu = false;
    Json gpu = cartes_nvidia("Carte Essai, 37, 512, 8192\n");
    // Raised by temps_machine alone, so it counts whole measures rather than single figures.
    int lectures = 0;
    int lectures_gpu = 0;
};

class LecteurEssai final : public LecteurSysteme {
public:
    // The meter takes ownership of the reader, so the figures are shared to let the test go on
    // changing them.
    explicit LecteurEssai(std::shared_ptr<Figures> f) : f_(std::move(f)) {}
    TempsMachine temps_machine() override {
        ++f_->lectures;
        // The count is raised before the throw, so a failed attempt is counted too.
        if (f_->panne_stat) throw ErreurPermission("[Errno 13] Permission denied: '/proc/stat'");
        return f_->machine;
    }
    double temps_processus() override { return f_->processus; }
    double memoire_processus_octets() override { return f_->rss; }
    double memoire_machine_pourcent() override { return f_->memoire_pct; }
    double memoire_totale_octets() override { return f_->totale; }
    int processeurs() override { return f_->coeurs; }
    Json lire_gpu() override {
        ++f_->lectures_gpu;
        if (f_->panne_gpu) throw ErreurDelai("trop long");
        return f_->gpu;
    }

private:
    std::shared_ptr<Figures> f_;
};

// Member order matters: p is built from f and horloge, so both must be declared before it.
struct Banc {
    std::shared_ptr<Figures> f = std::make_shared<Figures>();
    HorlogeEssai horloge;
    PerformanceSysteme p{std::make_unique<LecteurEssai>(f), horloge};
};

}  // namespace

TEST(PerformanceSysteme, PremierReleve) {
    Banc b;
    const Json s = b.p.snapshot();
    // Comparing the text fixes the key order as well. Both loads are null because there is no
    // earlier measure to subtract.
    EXPECT_EQ(ecrire_json(s, FormeJson::serree),
              R"({"cpu_machine":null,"cpu_moteur":null,"memoire_mo":100.0,"memoire_machine":42.7,"raison":"",)"
              R"("gpu":{"disponible":true,"cartes":[{"nom":"Carte Essai","activite":37.0,"memoire_mo":512.0,)"
              R"("total_mo":8192.0}]}})");
    EXPECT_EQ(b.f->lectures_gpu, 1);
}

TEST(PerformanceSysteme, CacheDUneSecondeEtCartesDeCinq) {
    Banc b;
    const Json premier = b.p.snapshot();
    b.horloge.avancer(0.5);
    b.f->memoire_pct = 99.0;
    EXPECT_EQ(b.p.snapshot(), premier);  // cached: nothing read
    EXPECT_EQ(b.f->lectures, 1);
    b.horloge.avancer(0.5);  // exactly 1 s after: measured again
    // Total grows by 10 and idle by 5, so 5 of 10 were busy: 50 %.
    b.f->machine = {1010.0, 805.0};
    b.f->processus = 12.0;
    const Json s = b.p.snapshot();
    EXPECT_EQ(b.f->lectures, 2);
    EXPECT_EQ(s["cpu_machine"], 50.0);
    EXPECT_EQ(s["cpu_moteur"], 50.0);  // 2 s of process time over 1 s and 4 processors
    EXPECT_EQ(s["memoire_machine"], 99.0);
    EXPECT_EQ(b.f->lectures_gpu, 1);
    // The cards are read again once 5 s have passed since the last reading began, not 4.9 s.
    b.horloge.avancer(3.9);
    b.p.snapshot();
    EXPECT_EQ(b.f->lectures_gpu, 1);
    // Now 6 s after the first reading of the cards.
    b.horloge.avancer(1.1);
    b.p.snapshot();
    EXPECT_EQ(b.f->lectures_gpu, 2);
}

TEST(PerformanceSysteme, CasLimitesDuProcesseur) {
    struct Cas {
        LecteurSysteme::TempsMachine apres;
        double processus;
        int coeurs;
        Json cpu_machine;
        Json cpu_moteur;
    };
    // Row 2 would give (10 - 30) / 10, held at 0; row 3 gives (10 + 10) / 10, held at 100. Row 4:
    // total +3 and idle +1 make 2 / 3, or 66.7, and 0.25 s over 1 s and 2 processors makes 12.5.
    const std::vector<Cas> cas = {
        {{1000.0, 800.0}, 10.0, 4, nullptr, 0.0},  // counters still: no machine figure
        {{1010.0, 830.0}, 9.0, 4, 0.0, 0.0},       // idle grew more than total; process time back
        {{1010.0, 790.0}, 11.0, 0, 100.0, 100.0},  // idle went back; no processor count: 1
        {{1003.0, 801.0}, 10.25, 2, 66.7, 12.5},
    };
    for (const auto& c : cas) {
        Banc b;
        // Sets the reference of 1000, 800 and 10 s that each row is compared with.
        b.p.snapshot();
        b.horloge.avancer(1.0);
        b.f->machine = c.apres;
        b.f->processus = c.processus;
        b.f->coeurs = c.coeurs;
        const Json s = b.p.snapshot();
        EXPECT_EQ(s["cpu_machine"], c.cpu_machine) << s;
        EXPECT_EQ(s["cpu_moteur"], c.cpu_moteur) << s;
    }
}

TEST(PerformanceSysteme, MesureImpossible) {
    Banc b;
    // Only the machine times fail, yet the memory figures are expected null as well: one failure
    // empties the whole system part. The cards fail separately and carry their own reason.
    b.f->panne_stat = true;
    b.f->panne_gpu = true;
    const Json s = b.p.snapshot();
    EXPECT_EQ(s, lire_json(R"({"cpu_machine":null,"cpu_moteur":null,"memoire_mo":null,"memoire_machine":null,)"
                           R"("raison":"Mesure système indisponible : PermissionError",)"
                           R"("gpu":{"disponible":false,"raison":"Compteur GPU non accessible"}})"));
    // The next computed snapshot tries again.
    b.f->panne_stat = false;
    b.horloge.avancer(1.0);
    EXPECT_EQ(b.p.snapshot()["raison"], "");
    // Without any reader at all.
    HorlogeEssai h;
    PerformanceSysteme vide(nullptr, h);
    EXPECT_EQ(vide.snapshot()["raison"], "Mesure système indisponible : FileNotFoundError");
}

TEST(PerformanceSysteme, CartesNvidia) {
    EXPECT_EQ(ecrire_json(cartes_nvidia(""), FormeJson::serree),
              R"({"disponible":false,"raison":"Compteur GPU non accessible"})");
    EXPECT_EQ(cartes_nvidia("Carte, [N/A], 10, 20\n")["disponible"], false);  // no activity: no card
    // 100.25 is a tie and rounds to the even tenth, 100.2. Unknown memory becomes null without
    // losing the card, and the blank line adds none.
    const Json g = cartes_nvidia("A, 5, 100.25, 2000\nB, 7.5, [N/A], [N/A]\n\n");
    EXPECT_EQ(ecrire_json(g, FormeJson::serree),
              R"({"disponible":true,"cartes":[{"nom":"A","activite":5.0,"memoire_mo":100.2,"total_mo":2000.0},)"
              R"({"nom":"B","activite":7.5,"memoire_mo":null,"total_mo":null}]})");
}

TEST(PerformanceSysteme, MemoireTotale) {
    Banc b;
    EXPECT_EQ(_memoire_totale_mo(*std::make_unique<LecteurEssai>(b.f)), 16384.0);
}

TEST(PerformanceSysteme, CetteMachine) {
    // The real /proc: figures present after one second, and plausible.
    HorlogeEssai h;
    PerformanceSysteme p(lecteur_proc(), h);
    const Json premier = p.snapshot();
    EXPECT_EQ(premier["raison"], "");
    EXPECT_GT(premier["memoire_mo"].get<double>(), 1.0);
    const double pct = premier["memoire_machine"].get<double>();
    EXPECT_GT(pct, 0.0);
    EXPECT_LE(pct, 100.0);
    EXPECT_TRUE(premier["gpu"].contains("disponible"));
    h.avancer(1.0);
    const Json s = p.snapshot();
    EXPECT_TRUE(s["cpu_moteur"].is_number());
    // The clock jumps one second but hardly any real time passes, so the kernel counters may not
    // have moved and null is a valid answer.
    EXPECT_TRUE(s["cpu_machine"].is_null() || (s["cpu_machine"] >= 0.0 && s["cpu_machine"] <= 100.0));
    ASSERT_TRUE(_memoire_totale_mo(*lecteur_proc()));
}

TEST(PerformanceSysteme, PlusieursFils) {
    Banc b;
    std::vector<std::thread> fils;
    for (int i = 0; i < 4; ++i)
        fils.emplace_back([&] {
            for (int k = 0; k < 200; ++k) (void)b.p.snapshot();
        });
    for (auto& f : fils) f.join();
    EXPECT_EQ(b.f->lectures, 1);  // the clock never moved: one measure served everyone
}
