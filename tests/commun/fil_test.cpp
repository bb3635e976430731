/*
 * Exercises named threads, the manual event, the bounded queue and the future, with real threads
 * where the behaviour depends on them. Locals are shared with a thread by reference and read back
 * only after a join or a wait, which is what makes the reads sound. The short waits expect a
 * timeout; the long ones are only ceilings.
 */
#include "vistrel/commun/fil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;

TEST(Fil, NomCompletGardeAuDelaDeQuinzeOctets) {
    std::string vu, court;
    Fil f("videos-verification", [&] {
        vu = nom_fil_courant();
        char t[32] = {0};
        // Linux keeps 15 bytes of a thread's name plus the final NUL, so the system shows
        // "videos-verifica" while the register holds the full name.
        pthread_getname_np(pthread_self(), t, sizeof t);
        court = t;
        bool trouve = false;
        for (auto& i : fils_enregistres()) trouve |= i.nom == "videos-verification";
        EXPECT_TRUE(trouve);
    });
    // The join comes before the reads of vu and court, which the thread writes without a lock, and
    // before the check that its name has left the register.
    f.joindre();
    EXPECT_EQ(vu, "videos-verification");
    EXPECT_EQ(court, "videos-verifica");
    for (auto& i : fils_enregistres()) EXPECT_NE(i.nom, "videos-verification") << "désinscrit à la fin";
}

TEST(Fil, UneErreurNonGereeEstJournaliseeEtNeFinitQueCeThread) {
    essai::CaptureJournal capture;
    // An exception leaving a bare std::thread would end the whole process; here it must become one
    // CRITICAL line.
    Fil f("cam-7", [] { throw std::runtime_error("flux coupé"); });
    f.joindre();
    const auto lignes = capture.lignes();
    ASSERT_EQ(lignes.size(), 1u);
    auto& l = lignes[0];
    EXPECT_EQ(l.nom, "main");
    EXPECT_EQ(l.niveau, journal::Niveau::CRITICAL);
    EXPECT_EQ(l.message, "Exception non gérée dans le thread cam-7");
    EXPECT_NE(l.trace.find("flux coupé"), std::string::npos);
}

TEST(Fil, JoindrePourEstBorne) {
    Evenement fin;
    Fil f("attente", [&] { fin.wait(); });
    EXPECT_FALSE(f.joindre_pour(0.02));
    fin.set();
    EXPECT_TRUE(f.joindre_pour(5));
    EXPECT_TRUE(f.termine());
}

TEST(Evenement, RemiseAZeroManuelle) {
    Evenement e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(0.001));
    e.set();
    EXPECT_TRUE(e.wait_for(0));
    // A second wait succeeds too: waiting does not consume the signal, only clear() does.
    EXPECT_TRUE(e.wait_for(0.001));
    e.clear();
    EXPECT_FALSE(e.is_set());
}

TEST(FileBornee, LePlusAncienPartQuandElleEstPleine) {
    FileBornee<int> f(3);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(f.pousser(i).has_value());
    // The queue holds 1, 2, 3; pushing 4 hands back 1, so the caller learns what was lost.
    auto perdu = f.pousser(4);
    ASSERT_TRUE(perdu.has_value());
    EXPECT_EQ(*perdu, 1);
    EXPECT_EQ(std::vector<int>(f.begin(), f.end()), (std::vector<int>{2, 3, 4}));
}

TEST(Futur, ResultatErreurAnnulationEtRappels) {
    {
        Futur<int> f;
        int vu = 0;
        f.quand_fini([&](const Futur<int>& x) { vu = x.resultat(); });
        // The lambda holds a copy of the future, and both copies share one result.
        Fil t("producteur", [f]() mutable { f.fixer_resultat(42); });
        EXPECT_EQ(f.resultat(), 42);
        // Joined before vu is read, as the callback may still be running when resultat() returns.
        t.joindre();
        EXPECT_EQ(vu, 42);
        EXPECT_FALSE(f.annuler()) << "déjà fini";
    }
    {
        Futur<int> f;
        f.fixer_erreur(std::make_exception_ptr(std::runtime_error("raté")));
        EXPECT_THROW(f.resultat(), std::runtime_error);
    }
    {
        Futur<int> f;
        EXPECT_TRUE(f.annuler());
        EXPECT_TRUE(f.annule());
        // In other words attendre() must return true: a cancelled future counts as finished.
        EXPECT_FALSE(f.attendre(0.001) == false);
        bool appele = false;
        f.quand_fini([&](const Futur<int>&) { appele = true; });
        EXPECT_TRUE(appele) << "un rappel posé après la fin part aussitôt";
    }
}
