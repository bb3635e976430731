// Collapse of repeated log texts, on the test clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/regroupement.hpp"

namespace vistrel::journal {
namespace {

TEST(Regroupement, PremiereFoisPuisAuPlusUneLigneParSecondeAvecLeCompte) {
    struct Pas {
        double avance;  // seconds before this occurrence
        std::string texte;
        std::optional<std::uint64_t> attendu;
    };
    // Steps are exact binary fractions, so that the one-second edge is met exactly.
    const std::vector<Pas> pas = {
        {0.0, "a", 1},              // the first occurrence is written as it is
        {0.25, "a", std::nullopt},  // repeats within the second are held back
        {0.5, "a", std::nullopt},
        {0.0, "b", 1},              // a different text is never held back
        {0.125, "a", std::nullopt},
        {0.125, "a", 4},            // one second after its last line: this one stands for 4
        {0.25, "b", std::nullopt},
        {0.5, "a", std::nullopt},
        {2.0, "a", 2},              // a lone repeat long after: itself and the held one
        {1.0, "a", 1},              // nothing held back since: written plainly
        {5.0, "b", 2},
    };
    HorlogeEssai horloge(50.0);
    Regroupement r(horloge);
    int i = 0;
    for (const auto& p : pas) {
        horloge.avancer(p.avance);
        EXPECT_EQ(r.passer(p.texte), p.attendu) << "pas " << i;
        ++i;
    }
}

TEST(Regroupement, BorneEnNombreDeTextes) {
    HorlogeEssai horloge;
    Regroupement r(horloge);
    // Many different texts within one second: each is written, none is held back, and the
    // oldest are forgotten rather than kept for ever.
    for (std::size_t k = 0; k < 3 * Regroupement::TEXTES_MAX; ++k) {
        horloge.avancer(1.0 / 1024);
        EXPECT_EQ(r.passer("t" + std::to_string(k)), 1u) << k;
    }
    // A text still remembered keeps being held back within its second.
    const std::string recent = "t" + std::to_string(3 * Regroupement::TEXTES_MAX - 1);
    EXPECT_EQ(r.passer(recent), std::nullopt);
    // The first ones were forgotten: written again.
    EXPECT_EQ(r.passer("t0"), 1u);
}

// A family's lines, whatever their texts: LIGNES_MAX a second, TOTAL_MAX for all families, and
// the next line written tells how many occurrences were left out.
TEST(BorneDebit, QuelquesLignesParSecondeEtParFamilleAvecLeNombreDOmises) {
    HorlogeEssai horloge;
    BorneDebit b(horloge);
    std::uint64_t ecrites = 0, omises = 0;
    for (int i = 0; i < 1000; ++i) {
        horloge.avancer(1.0 / 1024);
        if (const auto o = b.passer("camera_ptz")) {
            ++ecrites;
            omises += *o;
        }
    }
    // Within the first 0.98 s: the first LIGNES_MAX lines, nothing told yet.
    EXPECT_EQ(ecrites, BorneDebit::LIGNES_MAX);
    EXPECT_EQ(omises, 0u);
    // The next second's first line tells the 995 left out, the occurrences a line stood for included.
    horloge.avancer(0.5);
    EXPECT_EQ(b.passer("camera_ptz", 3), 1000u - BorneDebit::LIGNES_MAX);
    EXPECT_EQ(b.passer("camera_ptz"), 0u);
    // Another family has its own share within the same second.
    for (std::uint64_t k = 0; k < BorneDebit::LIGNES_MAX; ++k) EXPECT_EQ(b.passer("ui_note"), 0u) << k;
    EXPECT_EQ(b.passer("ui_note"), std::nullopt);
    // All families together: TOTAL_MAX a second, however many names a client cycles through.
    horloge.avancer(1.0);
    std::uint64_t total = 0;
    for (int k = 0; k < 200; ++k)
        if (b.passer("f" + std::to_string(k))) ++total;
    EXPECT_EQ(total, BorneDebit::TOTAL_MAX);
    horloge.avancer(1.0);
    EXPECT_EQ(b.passer("f199"), 1u) << "une famille tue la seconde d'avant dit ce qu'elle a perdu";
    EXPECT_EQ(avec_omises("Interface : x", 0), "Interface : x");
    EXPECT_EQ(avec_omises("Interface : x (×2)", 23265), "Interface : x (×2) (+23265 semblables omises)");
}

// Each client has its own bounds: a client that floods every family it can leaves room for the
// others' lines, however many flood beside it, and all clients together stay under SOMME_MAX a
// period, however many there are.
TEST(BorneDebit, UnClientQuiInondeLaisseLeurPlaceAuxAutres) {
    HorlogeEssai horloge;
    BorneDebit b(horloge);
    const auto inonder = [&b](std::int64_t client, int fois) {
        std::uint64_t ecrites = 0;
        for (int k = 0; k < fois; ++k)
            if (b.passer("f" + std::to_string(k % 300), 1, client)) ++ecrites;
        return ecrites;
    };
    // Alone, a client has its TOTAL_MAX; the note of another written in the same period.
    EXPECT_EQ(inonder(1, 1000), BorneDebit::TOTAL_MAX);
    EXPECT_EQ(b.passer("ui_note", 1, 2), 0u);
    // A family's bound is the client's own: the flooder's "ui_note" does not count against it.
    horloge.avancer(1.0);
    for (std::uint64_t k = 0; k < BorneDebit::LIGNES_MAX; ++k) EXPECT_EQ(b.passer("ui_note", 1, 1), 0u) << k;
    EXPECT_EQ(b.passer("ui_note", 1, 1), std::nullopt);
    EXPECT_EQ(b.passer("ui_note", 1, 2), 0u);
    // Several flooders in turn: each takes no more than what the others leave it, and one more
    // client still writes.
    for (int periode = 0; periode < 5; ++periode) {
        horloge.avancer(1.0);
        std::uint64_t somme = 0;
        for (int tour = 0; tour < 50; ++tour)
            for (std::int64_t c = 10; c < 15; ++c) somme += inonder(c, 7);
        EXPECT_LT(somme, BorneDebit::SOMME_MAX) << periode;
        EXPECT_TRUE(b.passer("ui_note", 1, 2).has_value()) << periode;
    }
    // Many clients, a line each: the sum is bounded.
    horloge.avancer(1.0);
    std::uint64_t somme = 0;
    for (std::int64_t c = 100; c < 200; ++c)
        if (b.passer("connexion", 1, c)) ++somme;
    EXPECT_EQ(somme, BorneDebit::SOMME_MAX);
    // What a client's family left out is told by its next line, not by another client's.
    horloge.avancer(1.0);
    EXPECT_EQ(b.passer("connexion", 1, 2000), 0u);
    EXPECT_EQ(b.passer("ui_note", 1, 1), 1u);
}

TEST(Regroupement, TexteAvecSonCompte) {
    EXPECT_EQ(avec_compte("Ordre perdu", 1), "Ordre perdu");
    EXPECT_EQ(avec_compte("Ordre perdu", 0), "Ordre perdu");
    EXPECT_EQ(avec_compte("Ordre perdu", 9264), "Ordre perdu (×9264)");
}

}  // namespace
}  // namespace vistrel::journal
