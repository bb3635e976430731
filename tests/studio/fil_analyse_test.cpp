// The analysis thread with a fake analysis that blocks where the test wants it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "studio/essai_studio.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/studio/fil_analyse.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
using essai_studio::attendre_que;

// A latch the analysis waits on, and what it saw.
struct Analyse {
    std::mutex m;
    std::condition_variable cv;
    bool bloquer = false;
    bool dedans = false;
    std::vector<std::int64_t> vues;  // the marker of each pass analysed
    int echecs = 0;                  // passes still to fail
    bool fin_du_fil = false;         // the next pass ends the thread
    std::function<void()> pendant;

    FilAnalyse::Analyse fonction() {
        return [this](Studio&, const PasseRegie& p, const vision::ModelesVision&) {
            std::unique_lock l(m);
            dedans = true;
            cv.notify_all();
            cv.wait(l, [&] { return !bloquer; });
            dedans = false;
            vues.push_back(p.images_source.cles().empty() ? -1 : p.images_source.cles().front());
            if (pendant) {
                auto f = pendant;
                l.unlock();
                f();
                l.lock();
            }
            if (fin_du_fil) {
                fin_du_fil = false;
                throw 42;  // not an error of the pass: ends the thread
            }
            if (echecs > 0) {
                --echecs;
                throw ErreurExecution("passe impossible");
            }
        };
    }
    void liberer() {
        std::lock_guard l(m);
        bloquer = false;
        cv.notify_all();
    }
    template <typename F>
    auto lire(F f) {
        std::lock_guard l(m);
        return f();
    }
};

class Fil : public essai_studio::Regie {
protected:
    void SetUp() override {
        essai_studio::Regie::SetUp();
        regie = std::make_shared<Studio>(Json::object(), hub, carnet, nullptr, options());
    }
    void TearDown() override {
        analyse.liberer();
        fil.reset();
        regie.reset();
        essai_studio::Regie::TearDown();
    }
    // A composed pass marked with `n` (one camera id, no image).
    void composer(std::int64_t n) {
        auto p = std::make_shared<PasseRegie>();
        p->images_source.poser(n, nullptr);
        regie->_derniere_passe = p;
    }
    void ouvrir_fil() { fil = std::make_unique<FilAnalyse>(regie, analyse.fonction()); }
    // A thread holding pass 1 inside its analysis until the test lets it go.
    bool premiere_passe_tenue() {
        ouvrir_fil();
        analyse.bloquer = true;
        composer(1);
        fil->deposer({});
        return attendre_que([&] { return analyse.lire([&] { return analyse.dedans; }); });
    }

    std::shared_ptr<Studio> regie;
    Analyse analyse;
    std::unique_ptr<FilAnalyse> fil;
};

TEST_F(Fil, TheLatestPassWins) {
    ASSERT_TRUE(premiere_passe_tenue());
    composer(2);
    fil->deposer({});
    composer(3);
    fil->deposer({});
    EXPECT_EQ(fil->deposees(), 3);
    EXPECT_EQ(regie->_derniere_passe, nullptr);
    ASSERT_NE(regie->_derniere_passe_publiee, nullptr);
    EXPECT_TRUE(regie->_derniere_passe_publiee->contient(3));
    analyse.liberer();
    ASSERT_TRUE(attendre_que([&] { return fil->analysees() == 2; }));
    EXPECT_EQ(analyse.lire([&] { return analyse.vues; }), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(Fil, NothingComposedNothingDeposited) {
    ouvrir_fil();
    fil->deposer({});
    EXPECT_EQ(fil->deposees(), 0);
    EXPECT_FALSE(fil->en_marche());
}

TEST_F(Fil, AStopWinsOverAPendingPassAndLaterDepositsAreDropped) {
    ASSERT_TRUE(premiere_passe_tenue());
    composer(2);
    fil->deposer({});
    // The pass being analysed outlives the wait: fermer returns after its delay.
    fil->fermer(0.05);
    EXPECT_TRUE(fil->en_marche());
    analyse.liberer();
    ASSERT_TRUE(attendre_que([&] { return !fil->en_marche(); }));
    EXPECT_EQ(analyse.lire([&] { return analyse.vues; }), (std::vector<std::int64_t>{1}));
    composer(4);
    fil->deposer({});
    EXPECT_EQ(regie->_derniere_passe, nullptr);  // consumed, not queued
    EXPECT_EQ(fil->deposees(), 2);
    EXPECT_FALSE(fil->en_marche());
}

TEST_F(Fil, CloseBeforeAnyDepositAndFromItsOwnThreadReturnsAtOnce) {
    ouvrir_fil();
    fil->fermer(30.0);
    EXPECT_FALSE(fil->en_marche());
    fil.reset();
    ouvrir_fil();
    bool retour = false;
    analyse.pendant = [&] {
        fil->fermer(30.0);
        retour = true;
    };
    composer(1);
    fil->deposer({});
    ASSERT_TRUE(attendre_que([&] { return !fil->en_marche(); }));
    EXPECT_TRUE(retour);
}

TEST_F(Fil, AFailingPassIsLoggedOncePerEpisode) {
    ouvrir_fil();
    analyse.echecs = 3;
    for (int i = 1; i <= 4; ++i) {
        composer(i);
        fil->deposer({});
        ASSERT_TRUE(attendre_que([&] { return analyse.lire([&] { return analyse.vues.size(); }) == std::size_t(i); }));
    }
    ASSERT_TRUE(attendre_que([&] { return fil->analysees() == 1; }));
    EXPECT_EQ(journal->compter("Fil d'analyse : passe en échec"), 1);
    analyse.echecs = 1;
    composer(5);
    fil->deposer({});
    ASSERT_TRUE(attendre_que([&] { return journal->compter("Fil d'analyse : passe en échec") == 2; }));
    EXPECT_TRUE(fil->en_marche());
}

TEST_F(Fil, AThreadThatEndedIsReplacedByTheNextDeposit) {
    ouvrir_fil();
    analyse.fin_du_fil = true;
    composer(1);
    fil->deposer({});
    ASSERT_TRUE(attendre_que([&] { return !fil->en_marche(); }));
    composer(2);
    fil->deposer({});
    ASSERT_TRUE(attendre_que([&] { return fil->analysees() == 1; }));
    EXPECT_EQ(analyse.lire([&] { return analyse.vues; }), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
