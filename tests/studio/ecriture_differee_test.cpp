// The deferred settings writer, timed on a test clock.
#include "vistrel/studio/ecriture_differee.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "pairs/capture_journal.hpp"
#include "pairs/horloge_comptee.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/store/reglages.hpp"

namespace vistrel::studio {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until the condition holds.
bool attendre_que(const std::function<bool()>& condition, double delai_s = 5.0) {
    // The limit runs on the real clock because the writers' test clock moves only when a test
    // advances it, and a stuck writer must fail the test instead of hanging it.
    auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > fin) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Writers' threads are recognised by their registered name, so a name that has disappeared shows
// that the thread has ended.
bool fil_existe(const std::string& nom) {
    for (auto& f : fils_enregistres())
        if (f.nom == nom) return true;
    return false;
}

using essai::HorlogeComptee;

// Writes may come from a writer's thread, so one mutex guards the three recorded lists. The
// writers are locals of the test bodies and are destroyed before the fixture whose clock and lists
// they point to.
class Ecriture : public ::testing::Test {
protected:
    // A writer that records what it writes and in which thread.
    EcritureDifferee<int>::Ecrire enregistreur() {
        // Returning true reports a successful write, which ecritures() counts. The value and the
        // thread are stored together, so both lists share the same index.
        return [this](const int& v) {
            std::lock_guard l(m);
            ecrits.push_back(v);
            fils.push_back(std::this_thread::get_id());
            return true;
        };
    }
    std::vector<int> vus() {
        // Returns a copy taken under the lock, so a test can compare it while the writer goes on.
        std::lock_guard l(m);
        return ecrits;
    }
    OptionsEcriture options(const std::string& nom = "prefs-regie") {
        OptionsEcriture o;
        o.nom = nom;
        o.horloge = &horloge;
        o.signaler = [this](const std::string& t) {
            std::lock_guard l(m);
            signales.push_back(t);
        };
        return o;
    }

    HorlogeComptee horloge;
    // Captures only the writer's own logger, so messages from other modules cannot disturb the
    // counts.
    essai::CaptureJournal capture{{.noms = {"vistrel.studio.ecriture_differee"}}};
    std::mutex m;
    std::vector<int> ecrits;
    std::vector<std::thread::id> fils;
    std::vector<std::string> signales;
};

TEST_F(Ecriture, UneRafaleDonneUneSeuleEcritureDeLaDerniereValeur) {
    EcritureDifferee<int> w(enregistreur(), options());
    EXPECT_EQ(w.delai.load(), 0.75);
    // Each snapshot replaces the one waiting, so only 99 is ever written.
    for (int i = 0; i < 100; ++i) w.planifier(i);
    EXPECT_TRUE(w.en_attente());
    EXPECT_TRUE(attendre_que([] { return fil_existe("prefs-regie"); }));
    horloge.avancer(0.7);
    // The writer must have seen the new time first. Otherwise an empty list could just mean that
    // its thread had not run yet.
    ASSERT_TRUE(horloge.laisser_regarder());
    EXPECT_EQ(vus(), std::vector<int>{});
    // 0.7 + 0.05 reaches the 0.75 s delay, counted from the start of the burst.
    horloge.avancer(0.05);
    ASSERT_TRUE(attendre_que([&] { return w.ecritures() == 1; }));
    EXPECT_EQ(vus(), std::vector<int>{99});
    EXPECT_FALSE(w.en_attente());
    EXPECT_NE(fils[0], std::this_thread::get_id());
    // The thread ends one empty wait after its last write.
    ASSERT_TRUE(horloge.laisser_regarder());
    EXPECT_TRUE(fil_existe("prefs-regie"));
    horloge.avancer(0.75);
    EXPECT_TRUE(attendre_que([] { return !fil_existe("prefs-regie"); }));
    EXPECT_EQ(w.ecritures(), 1);
}

TEST_F(Ecriture, GesteContinuUneEcritureParDelai) {
    std::vector<double> quand;
    EcritureDifferee<int> w(
        [&](const int& v) {
            std::lock_guard l(m);
            ecrits.push_back(v);
            // The time is recorded inside the write, on the test clock, so the gaps measured below
            // are those between actual writes.
            quand.push_back(horloge.maintenant());
            return true;
        },
        options());
    for (int v = 1; v <= 40; ++v) {  // 3.2 s of a slider at 80 ms
        w.planifier(v);
        horloge.avancer(0.08);
        // A short real pause lets the writer's thread run between two clock steps; without it the
        // whole gesture could pass before the thread looks.
        std::this_thread::sleep_for(2ms);
    }
    horloge.avancer(0.75);
    ASSERT_TRUE(attendre_que([&] { return !vus().empty() && vus().back() == 40; }));
    w.vider();  // ends the thread's last empty wait
    std::lock_guard l(m);
    // At least two writes show that a continuous gesture does not keep pushing the write back
    // until it ends. Values may be skipped but never go backwards.
    EXPECT_GE(ecrits.size(), 2u);
    EXPECT_TRUE(std::is_sorted(ecrits.begin(), ecrits.end()));
    // The small margin absorbs the rounding of repeated 0.08 s additions.
    for (std::size_t i = 1; i < quand.size(); ++i) EXPECT_GE(quand[i] - quand[i - 1], 0.75 - 1e-9);
}

TEST_F(Ecriture, ViderEcritToutDeSuiteDansLAppelant) {
    EcritureDifferee<int> w(enregistreur(), options());
    w.planifier(7);
    w.vider();
    EXPECT_EQ(vus(), std::vector<int>{7});
    // vider() writes in the calling thread, so the value is already recorded when it returns,
    // without waiting for the delay.
    EXPECT_EQ(fils[0], std::this_thread::get_id());
    // The thread wakes at once, finds nothing and ends, without the clock moving.
    EXPECT_TRUE(attendre_que([] { return !fil_existe("prefs-regie"); }));
    w.joindre();
    EXPECT_EQ(w.ecritures(), 1);
    w.vider();  // nothing waiting: no write
    EXPECT_EQ(w.ecritures(), 1);

    // A new snapshot after that starts a new thread which waits the whole delay.
    w.planifier(8);
    // 0.5 s is not enough and 0.5 + 0.25 is: the delay starts again with the new snapshot and
    // inherits nothing from the previous wait.
    horloge.avancer(0.5);
    ASSERT_TRUE(horloge.laisser_regarder());
    EXPECT_EQ(w.ecritures(), 1);
    horloge.avancer(0.25);
    ASSERT_TRUE(attendre_que([&] { return w.ecritures() == 2; }));
    EXPECT_EQ(vus(), (std::vector<int>{7, 8}));
    w.vider();
}

TEST_F(Ecriture, EcrireMaintenantRendLAttenteCaduque) {
    EcritureDifferee<int> w(enregistreur(), options());
    w.planifier(1);
    // Writing 2 directly discards the waiting 1. Were it kept, the older value would overwrite the
    // newer one when the delay ends.
    w.ecrire_maintenant(2);
    EXPECT_EQ(vus(), std::vector<int>{2});
    EXPECT_FALSE(w.en_attente());
    horloge.avancer(0.75);
    EXPECT_TRUE(attendre_que([] { return !fil_existe("prefs-regie"); }));
    EXPECT_EQ(vus(), std::vector<int>{2});
}

TEST_F(Ecriture, EcrireMaintenantAttendLEcritureEnCours) {
    std::mutex porte;
    std::condition_variable cv;
    bool ouverte = false, dedans = false;
    EcritureDifferee<int> w(
        [&](const int& v) {
            std::unique_lock l(porte);
            // Only value 1 stops at the gate. Value 2 could pass freely, so nothing but the
            // writer's own ordering can hold it back.
            if (v == 1) {
                dedans = true;
                cv.notify_all();
                cv.wait(l, [&] { return ouverte; });
            }
            ecrits.push_back(v);
            return true;
        },
        options());
    w.planifier(1);
    horloge.avancer(0.75);
    {
        std::unique_lock l(porte);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return dedans; }));
    }
    std::thread autre([&] { w.ecrire_maintenant(2); });
    // Leaves the other thread time to overtake if it could. The list must still be empty, since 2
    // has to wait for the write of 1 to finish.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard l(porte);
        EXPECT_EQ(ecrits, std::vector<int>{});
        ouverte = true;
    }
    cv.notify_all();
    autre.join();
    {
        std::lock_guard l(porte);
        EXPECT_EQ(ecrits, (std::vector<int>{1, 2}));
    }
    // Without the gate: the writer takes it inside the writes' lock that vider() takes.
    w.vider();
}

TEST_F(Ecriture, TexteDesEchecs) {
    struct Cas {
        std::function<bool()> ecrire;
        std::string texte;
    };
    // The reported text is the first line of the error, trimmed and cut at 160 characters. A blank
    // message falls back to the error's type name, and a write returning false has a fixed text.
    const std::vector<Cas> cas = {
        {[]() -> bool { throw ErreurOS("[Errno 28] No space left on device\nsuite"); }, "[Errno 28] No space left on device"},
        {[]() -> bool { throw ErreurValeur(std::string(300, 'x')); }, std::string(160, 'x')},
        {[]() -> bool { throw ErreurValeur("  \n "); }, "ValueError"},
        {[]() -> bool { throw ErreurOS("  disque plein  "); }, "disque plein"},
        {[] { return false; }, "écriture refusée"},
    };
    for (auto& c : cas) {
        SCOPED_TRACE(c.texte);
        signales.clear();
        capture.vider();
        // A new writer for each case starts with no earlier failure, so its report cannot be
        // silenced as a repetition.
        EcritureDifferee<int> w([&](const int&) { return c.ecrire(); }, options("reglages-direct"));
        w.ecrire_maintenant(1);
        EXPECT_EQ(w.ecritures(), 0);
        EXPECT_EQ(signales, std::vector<std::string>{"Réglages non enregistrés : " + c.texte});
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"Enregistrement (reglages-direct) impossible : " + c.texte});
    }
}

TEST_F(Ecriture, UnEchecEstSignaleUneFoisParEpisode) {
    std::vector<std::string> resultats;
    std::size_t i = 0;
    EcritureDifferee<int> w(
        [&](const int&) {
            // The list is captured by reference, which is why it can be filled after the writer is
            // built. Each write consumes one entry.
            const std::string r = resultats[i++];
            if (r == "ok") return true;
            throw ErreurOS(r);
        },
        options());
    // The first A is reported and the second is silent; B is reported because the text changed,
    // then silent. The first ok closes the episode, so the next B is reported again: three reports
    // and two successful writes.
    resultats = {"A", "A", "B", "B", "ok", "B", "ok"};
    for (std::size_t k = 0; k < resultats.size(); ++k) w.ecrire_maintenant(static_cast<int>(k));
    EXPECT_EQ(signales, (std::vector<std::string>{"Réglages non enregistrés : A", "Réglages non enregistrés : B",
                                                   "Réglages non enregistrés : B"}));
    EXPECT_EQ(capture.messages().size(), 3u);
    EXPECT_EQ(w.ecritures(), 2);
}

TEST_F(Ecriture, CrochetQuiEchoueOuAbsent) {
    OptionsEcriture o = options();
    o.signaler = [](const std::string&) { throw std::runtime_error("crochet"); };
    EcritureDifferee<int> w([](const int&) { return false; }, o);
    EXPECT_NO_THROW(w.ecrire_maintenant(1));
    // The same failure again adds no message, so the episode is remembered even though the hook
    // threw.
    EXPECT_NO_THROW(w.ecrire_maintenant(2));
    EXPECT_EQ(capture.messages().size(), 1u);

    // With no name and no hook, the failure still reaches the log, under the default name.
    OptionsEcriture sans;
    sans.horloge = &horloge;
    EcritureDifferee<int> v([](const int&) -> bool { throw ErreurOS("x"); }, sans);
    v.ecrire_maintenant(1);
    EXPECT_EQ(capture.messages().back(), "Enregistrement (ecriture-differee) impossible : x");
}

TEST_F(Ecriture, DelaiNulOuNegatif) {
    // A negative delay and a NaN are both brought back to 0, so the write happens although the
    // test clock never moves.
    for (double d : {0.0, -1.0, std::nan("")}) {
        OptionsEcriture o = options("immediat");
        o.delai = d;
        EcritureDifferee<int> w(enregistreur(), o);
        EXPECT_EQ(w.delai.load(), 0.0);
        w.planifier(5);
        EXPECT_TRUE(attendre_que([&] { return w.ecritures() == 1; }));
        // Joining first makes the name check reliable and frees the name for the next round of the
        // loop.
        w.joindre();  // ends after one immediate empty check
        EXPECT_FALSE(fil_existe("immediat"));
    }
}

TEST_F(Ecriture, LaSortieAttendLaDerniereEcriture) {
    auto w = std::make_unique<EcritureDifferee<int>>(enregistreur(), options("reglages-direct"));
    w->planifier(3);
    std::atomic<bool> fini{false};
    // Destroying the writer blocks until its thread has ended, so it runs in another thread while
    // the test moves the clock.
    std::thread sortie([&] {
        w.reset();
        fini = true;
    });
    ASSERT_TRUE(horloge.laisser_regarder());
    EXPECT_FALSE(fini.load());
    horloge.avancer(0.75);
    ASSERT_TRUE(attendre_que([&] { return vus() == std::vector<int>{3}; }));
    // After its write the thread makes one last empty wait, so the destruction needs a second
    // delay to return.
    horloge.avancer(0.75);
    EXPECT_TRUE(attendre_que([&] { return fini.load(); }));
    sortie.join();
}

TEST_F(Ecriture, LArretTermineChaqueEcrivainVivant) {
    auto a = std::make_unique<EcritureDifferee<int>>(enregistreur(), options("prefs-regie"));
    EcritureDifferee<int> b(enregistreur(), options("reglages-direct"));
    // Never given a snapshot. The stop must pass over it without writing, hence exactly two values
    // below.
    EcritureDifferee<int> inactif(enregistreur(), options("inactif"));
    a->planifier(1);
    b.planifier(2);
    // The test clock never moves: only the stop writes, in the calling thread, and joins.
    terminer_ecritures_differees();
    auto v = vus();
    // The order in which the writers are finished is not part of the contract, so the values are
    // sorted before comparing.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
    {
        std::lock_guard l(m);
        for (auto id : fils) EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_FALSE(fil_existe("prefs-regie"));
    EXPECT_FALSE(fil_existe("reglages-direct"));
    EXPECT_FALSE(a->en_attente());
    // A destroyed writer is no longer reached; a later stop writes nothing twice.
    a.reset();
    terminer_ecritures_differees();
    EXPECT_EQ(vus().size(), 2u);
    // A writer remains usable after a stop: a new snapshot is accepted, and the next stop writes
    // it.
    b.planifier(3);
    terminer_ecritures_differees();
    EXPECT_EQ(vus().back(), 3);
}

TEST_F(Ecriture, AvecLeMagasinDesPreferences) {
    // The process number keeps test processes running at the same time out of each other's folder.
    const auto dossier = std::filesystem::temp_directory_path() / ("vistrel-ecriture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dossier);
    store::StudioStore studio(dossier / "studio.json");
    EcritureDifferee<Json> w([&](const Json& j) { studio.save(j); }, options());
    w.planifier(Json::object({{"transition", "cut"}}));
    w.planifier(Json::object({{"transition", "mix"}}));
    // Scheduling alone touches no file. The first snapshot is replaced in memory, so the disk only
    // ever receives "mix".
    EXPECT_FALSE(std::filesystem::exists(studio.path));
    w.vider();
    EXPECT_EQ(studio.load()["transition"], "mix");
    EXPECT_EQ(w.ecritures(), 1);
    // A store that reports its own failures: every write that does not throw is a success.
    store::StudioStore absent(dossier / "manque" / "studio.json");
    EcritureDifferee<Json> v([&](const Json& j) { absent.save(j); }, options());
    v.ecrire_maintenant(Json::object());
    EXPECT_EQ(v.ecritures(), 1);
    // Neither writer has a snapshot waiting, so their destruction writes nothing into the removed
    // folder.
    std::filesystem::remove_all(dossier);
}

}  // namespace
}  // namespace vistrel::studio
