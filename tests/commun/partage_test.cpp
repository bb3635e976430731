#include "vistrel/commun/partage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pairs/rapports_tsan.hpp"

using namespace vistrel;

namespace {

struct Paire {
    int n;
    int double_n;
};

}  // namespace

TEST(PointeurPartage, LitRemplaceEtEchange) {
    PointeurPartage<const int> vide;
    EXPECT_EQ(vide.load(), nullptr);
    PointeurPartage<const int> p = std::make_shared<const int>(1);
    EXPECT_EQ(*p.load(), 1);
    p.store(std::make_shared<const int>(2));
    EXPECT_EQ(*std::shared_ptr<const int>(p), 2);
    p = std::make_shared<const int>(3);
    const auto ancien = p.exchange(std::make_shared<const int>(4));
    EXPECT_EQ(*ancien, 3);
    EXPECT_EQ(*p.load(), 4);
    p.store(nullptr);
    EXPECT_EQ(p.load(), nullptr);
}

// A replaced value is released once the lock is let go: its destructor may read the same
// pointer (an object that unregisters itself from where it was published).
TEST(PointeurPartage, LaValeurRemplaceeEstLibereeHorsDuVerrou) {
    struct Lecteur {
        Lecteur(PointeurPartage<Lecteur>* o, std::shared_ptr<Lecteur>* v) : ou(o), vu(v) {}
        ~Lecteur() { *vu = ou->load(); }
        PointeurPartage<Lecteur>* ou;
        std::shared_ptr<Lecteur>* vu;
    };
    PointeurPartage<Lecteur> p;
    std::shared_ptr<Lecteur> vu_a_la_fin;
    p.store(std::make_shared<Lecteur>(&p, &vu_a_la_fin));
    auto suivant = std::make_shared<Lecteur>(&p, &vu_a_la_fin);
    Lecteur* const attendu = suivant.get();
    p.store(std::move(suivant));  // would deadlock if the old one were released under the lock
    EXPECT_EQ(vu_a_la_fin.get(), attendu);
    vu_a_la_fin.reset();
    (void)p.exchange(nullptr);
    EXPECT_EQ(vu_a_la_fin, nullptr);
}

// A reader always finds a whole value, never older than one it already saw.
TEST(PointeurPartage, UnLecteurVoitDesValeursEntieresDansLOrdre) {
    PointeurPartage<const Paire> p = std::make_shared<const Paire>(Paire{0, 0});
    std::atomic<bool> pret{false}, fin{false};
    int lues = 0, fautes = 0;
    std::thread lecteur([&] {
        int dernier = 0;
        do {
            const auto v = p.load();
            if (v->double_n != 2 * v->n || v->n < dernier) ++fautes;
            dernier = v->n;
            ++lues;
            pret.store(true);
        } while (!fin.load());
    });
    while (!pret.load()) std::this_thread::yield();
    for (int n = 1; n <= 20000; ++n) p.store(std::make_shared<const Paire>(Paire{n, 2 * n}));
    fin.store(true);
    lecteur.join();
    EXPECT_EQ(fautes, 0);
    EXPECT_GT(lues, 0);
    EXPECT_EQ(p.load()->n, 20000);
}

// libstdc++'s atomic shared pointer is reported beside its reader, with frames inlined into the
// caller's that no suppression may name; this one is not (tests/outils/pointeur_partage.cpp).
TEST(PointeurPartage, ThreadSanitizerSuitSonPassageMaisPasCeluiDeLAtomique) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sans ThreadSanitizer";
#else
    EXPECT_GT(essai::rapports_tsan("pointeur_partage", {"atomique"}, "1\n"), 0);
    EXPECT_EQ(essai::rapports_tsan("pointeur_partage", {"verrou"}, "1\n"), 0);
#endif
}
