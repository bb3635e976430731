// Results of background threads reach the bridge through the control-room loop, from real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::autopilot {
namespace {

// Results from real threads reach the project only through the loop.
TEST(PasserelleFils, BackgroundResultsWaitForTheLoop) {
    auto hub = std::make_shared<server::Hub>();
    OptionsPasserelle o;
    o.moteurs_en_fond = true;
    Passerelle pont(hub, nullptr, o);
    Passerelle* p = &pont;
    std::vector<int> faits;
    auto depuis_un_fil = [&](std::function<void()> action) {
        std::thread t([&] { p->_a_la_boucle(action); });
        t.join();
    };
    // Before any pass, queued all the same.
    depuis_un_fil([&] { faits.push_back(0); });
    EXPECT_TRUE(faits.empty());
    p->observer(1.0, nullptr);
    EXPECT_EQ(faits, std::vector<int>{0});

    // On the loop's own thread: at once.
    p->_a_la_boucle([&] { faits.push_back(1); });
    EXPECT_EQ(faits, (std::vector<int>{0, 1}));

    // The second of three fails alone; one queued during the batch waits a pass.
    faits.clear();
    depuis_un_fil([&] {
        faits.push_back(1);
        depuis_un_fil([&] { faits.push_back(4); });
    });
    depuis_un_fil([] { throw ErreurValeur(std::string(200, 'x') + " fin"); });
    depuis_un_fil([&] { faits.push_back(3); });
    p->observer(1.0, nullptr);
    EXPECT_EQ(faits, (std::vector<int>{1, 3}));
    std::vector<std::string> lignes;
    for (const auto& e : hub->recent_log(20)) lignes.push_back(e.msg);
    EXPECT_EQ(lignes, std::vector<std::string>{"Résultat de fond non appliqué : ValueError — " + std::string(160, 'x')});
    p->observer(1.0, nullptr);
    EXPECT_EQ(faits, (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(p->_a_appliquer.empty());
}

TEST(PasserelleFils, InlineModeRunsAResultAtOnceBeforeAnyPass) {
    OptionsPasserelle o;
    o.moteurs_en_fond = false;
    Passerelle pont(nullptr, nullptr, o);
    Passerelle* p = &pont;
    int fait = 0;
    std::thread t([&] { p->_a_la_boucle([&] { ++fait; }); });
    t.join();
    EXPECT_EQ(fait, 1);
    p->observer(1.0, nullptr);
    t = std::thread([&] { p->_a_la_boucle([&] { ++fait; }); });
    t.join();
    EXPECT_EQ(fait, 1);
    p->observer(1.0, nullptr);
    EXPECT_EQ(fait, 2);
}

// Threads queueing while the loop runs its passes: every result runs once, on the loop, in each
// thread's own order.
TEST(PasserelleFils, ResultsQueuedWhileTheLoopRuns) {
    Passerelle p(nullptr, nullptr);
    p.observer(1.0, nullptr);
    constexpr int FILS = 4, PAR_FIL = 300;
    std::vector<std::vector<int>> vus(FILS);
    const std::thread::id boucle = std::this_thread::get_id();
    int ailleurs = 0;
    std::atomic<int> finis{0};
    std::vector<std::thread> fils;
    for (int f = 0; f < FILS; ++f)
        fils.emplace_back([&, f] {
            for (int i = 0; i < PAR_FIL; ++i)
                p._a_la_boucle([&, f, i] {
                    if (std::this_thread::get_id() != boucle) ++ailleurs;
                    vus[f].push_back(i);
                });
            finis.fetch_add(1);
        });
    while (finis.load() < FILS) p.observer(1.0, nullptr);
    for (auto& t : fils) t.join();
    p.observer(1.0, nullptr);
    EXPECT_EQ(ailleurs, 0);
    for (const auto& v : vus) {
        ASSERT_EQ(v.size(), static_cast<std::size_t>(PAR_FIL));
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

}  // namespace
}  // namespace vistrel::autopilot
