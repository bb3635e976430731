/*
 * Checks a keyed job queue whose jobs run one at a time on a named worker thread, away from the
 * caller. Most ordering tests share one pattern: a blocking job occupies the worker, further jobs
 * are submitted while it is held, then the test releases it, waits for the queue to go idle and
 * compares the journal with the expected order. The wait for the blocking job to start must come
 * before the other submissions, or it could still be waiting and be reordered with them. The last
 * tests cover the queue tied to a camera object and what becomes of its jobs when that object
 * goes.
 */
#include "vistrel/ptz/command_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/journalisation.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

// Records the order in which jobs ran; a job can be held until the test lets it go.
struct Journal {
    // Guards the list, which the worker writes while the test thread may be reading it.
    std::mutex m;
    std::vector<std::string> ordre;
    void noter(const std::string& s) {
        std::lock_guard l(m);
        ordre.push_back(s);
    }
    std::vector<std::string> lire() {
        // Returns a copy made under the lock, so the caller can compare it while jobs still add to
        // the original.
        std::lock_guard l(m);
        return ordre;
    }
};

class File : public ::testing::Test {
protected:
    // Frees a job still held when a failed ASSERT left the test early; it would otherwise sit out
    // its 5 s wait.
    void TearDown() override { liberer.set(); }
    // A job that says it started, then waits for the test.
    CommandQueue::Job bloquant(const std::string& nom) {
        // The name is noted before the start is signalled, so a test that has seen demarre knows
        // this job is already first in the journal. The job captures the fixture, which must
        // therefore outlive it. The bounded wait keeps a forgotten release from hanging the run.
        return [this, nom] {
            j.noter(nom);
            demarre.set();
            liberer.wait_for(5.0);
        };
    }
    CommandQueue::Job simple(const std::string& nom) {
        return [this, nom] { j.noter(nom); };
    }
    Journal j;
    Evenement demarre, liberer;
    essai::CaptureJournal capture{{.noms = {"vistrel.ptz.command_queue"}}};
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(File, LesReglagesPassentDansLOrdreEtUnRemplacantVaAuBout) {
    CommandQueue q("cam");
    q.submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    q.submit("a", simple("a"));
    q.submit("b", simple("b1"));
    q.submit("c", simple("c"));
    // The key b is still waiting, so b1 is discarded and b2 joins at the back: a, b1, c becomes a,
    // c, b2.
    q.submit("b", simple("b2"));
    // The running job's key: it finishes, the new one runs later in its turn.
    q.submit("x", simple("x2"));
    liberer.set();
    ASSERT_TRUE(q.wait_idle(5.0));
    EXPECT_EQ(j.lire(), (V{"x", "a", "c", "b2", "x2"}));
}

TEST_F(File, UnUrgentPasseDevant) {
    CommandQueue q("cam");
    q.submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    q.submit("a", simple("a"));
    q.submit("b", simple("b"));
    // The third argument marks the job urgent. The waiting list goes from a, b to t, a, b, then to
    // s, t, a, b.
    q.submit("t", simple("t"), true);
    q.submit("s", simple("s"), true);
    liberer.set();
    ASSERT_TRUE(q.wait_idle(5.0));
    // The last urgent job submitted runs first; the job already begun is never cut.
    EXPECT_EQ(j.lire(), (V{"x", "s", "t", "a", "b"}));
}

TEST_F(File, LArretDeMiseAuPointRemplaceLeMouvementEnAttente) {
    CommandQueue q("cam");
    q.submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    q.submit("luminosite", simple("luminosite"));
    q.submit("focus", simple("focus+"));
    // Same key and urgent: the stop both removes the waiting focus+ and jumps ahead of luminosite.
    // If focus+ stayed in the list, it would run after the stop and set the movement going again.
    q.submit("focus", simple("focus-stop"), true);
    liberer.set();
    ASSERT_TRUE(q.wait_idle(5.0));
    EXPECT_EQ(j.lire(), (V{"x", "focus-stop", "luminosite"}));
}

TEST_F(File, UneFilePleineRefuseLesNormauxEtPasLesUrgents) {
    CommandQueue q("cam");
    q.submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    // Fills the queue with 32 distinct keys. The running x does not count towards the limit.
    for (int i = 0; i < 32; ++i) q.submit("k" + std::to_string(i), simple("k" + std::to_string(i)));
    try {
        q.submit("nouveau", simple("nouveau"));
        FAIL();
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "trop de réglages caméra en attente");
    }
    // A waiting key is accepted again (it moves to the back).
    q.submit("k0", simple("k0bis"));
    // A full queue still takes an urgent job by dropping the one at the back. The list was k1 to
    // k31 then k0bis, so k0bis goes and arret comes first.
    q.submit("arret", simple("arret"), true);
    {
        const auto lignes = capture.messages();
        // Only the drop is logged; the refusal of nouveau reaches its caller as an exception and
        // leaves no line here.
        ASSERT_EQ(lignes.size(), 1u);
        EXPECT_EQ(lignes[0], "File caméra cam pleine : réglage remplacé par un arrêt");
    }
    liberer.set();
    ASSERT_TRUE(q.wait_idle(5.0));
    auto ordre = j.lire();
    // 33 is x, arret and the 31 jobs k1 to k31.
    ASSERT_EQ(ordre.size(), 33u);
    EXPECT_EQ(ordre[1], "arret");
    EXPECT_EQ(ordre[2], "k1");
    EXPECT_EQ(ordre.back(), "k31");  // k0bis, at the back, was dropped for the stop
    EXPECT_EQ(std::count(ordre.begin(), ordre.end(), "k0bis"), 0);
}

TEST_F(File, UnReglageQuiEchoueEstJournaliseEtLaFileContinue) {
    CommandQueue q("cam");
    // The exception is thrown on the worker, far from the submitter, so the log line and its trace
    // are where it shows. The job for b proves the worker went on.
    q.submit("a", [] { throw ErreurConnexion("caméra injoignable"); });
    q.submit("b", simple("b"));
    ASSERT_TRUE(q.wait_idle(5.0));
    EXPECT_EQ(j.lire(), (V{"b"}));
    const auto lignes = capture.lignes();
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].message, "Réglage caméra cam refusé");
    EXPECT_NE(lignes[0].trace.find("ConnectionError"), std::string::npos);
    EXPECT_NE(lignes[0].trace.find("caméra injoignable"), std::string::npos);
}

TEST_F(File, AttenteDeRepos) {
    CommandQueue q("cam");
    EXPECT_TRUE(q.wait_idle());
    q.submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    // Nothing is waiting here, but the running job alone keeps the queue from being idle. Without
    // an argument the call answers at once.
    EXPECT_FALSE(q.wait_idle());
    EXPECT_FALSE(q.wait_idle(0.01));
    liberer.set();
    EXPECT_TRUE(q.wait_idle(5.0));
    EXPECT_TRUE(q.wait_idle());
    // The worker retired by itself; the next submission starts another under the same name.
    std::string nom;
    q.submit("y", [&nom] { nom = nom_fil_courant(); });
    ASSERT_TRUE(q.wait_idle(5.0));
    EXPECT_EQ(nom, "reglages-cam");
}

TEST_F(File, UnReglagePeutSoumettreASaPropreFile) {
    CommandQueue q("cam");
    q.submit("a", [&] {
        j.noter("a");
        // Submitting from inside a job needs the queue to hold no plain lock while it runs one, or
        // this call would block on its own thread.
        q.submit("b", simple("b"));
    });
    // Polls for both entries, for up to 100 rounds of 0.05 s, or about 5 s.
    for (int i = 0; i < 100 && j.lire().size() < 2; ++i) q.wait_idle(0.05);
    EXPECT_TRUE(q.wait_idle(5.0));
    EXPECT_EQ(j.lire(), (V{"a", "b"}));
}

namespace {
struct ReglagesCamera : PorteurFile {
    // Atomic because the worker increments it while the test thread may read it.
    std::atomic<int> appliques{0};
};
}  // namespace

TEST_F(File, UneFileParObjetCamera) {
    auto a = std::make_shared<ReglagesCamera>();
    auto b = std::make_shared<ReglagesCamera>();
    auto qa = camera_queue(*a);
    // Asking twice for the same object gives the same queue, which is what keeps that camera's
    // settings in order.
    EXPECT_EQ(qa, camera_queue(*a));
    auto qb = camera_queue(*b);
    EXPECT_NE(qa, qb);
    EXPECT_EQ(qa->name(), std::to_string(reinterpret_cast<std::uintptr_t>(a.get())));
    EXPECT_EQ(qa->capacity(), 32u);
    std::string nom_a, nom_b;
    qa->submit("k", [&] { nom_a = nom_fil_courant(); });
    qb->submit("k", [&] { nom_b = nom_fil_courant(); });
    ASSERT_TRUE(qa->wait_idle(5.0));
    ASSERT_TRUE(qb->wait_idle(5.0));
    EXPECT_EQ(nom_a, "reglages-" + qa->name());
    EXPECT_EQ(nom_b, "reglages-" + qb->name());
}

TEST_F(File, UnReglageNeSurvitPasALObjetCamera) {
    auto camera = std::make_shared<ReglagesCamera>();
    // Keeping the queue itself lets the test wait on it after the camera is gone.
    auto q = camera_queue(*camera);
    q->submit("x", bloquant("x"));
    ASSERT_TRUE(demarre.wait_for(5.0));
    soumettre_reglage(camera, "luminosite", [](ReglagesCamera& c) { c.appliques++; });
    std::weak_ptr<ReglagesCamera> temoin = camera;
    // A job on a living object runs with it, and holds it while it runs.
    auto vivant = std::make_shared<ReglagesCamera>();
    soumettre_reglage(vivant, "k", [](ReglagesCamera& c) { c.appliques++; });
    camera.reset();  // the camera goes while its job waits
    // Proves that the waiting job does not own the camera: the test's pointer was the last one.
    EXPECT_TRUE(temoin.expired());
    liberer.set();
    ASSERT_TRUE(q->wait_idle(5.0));
    ASSERT_TRUE(camera_queue(*vivant)->wait_idle(5.0));
    EXPECT_EQ(vivant->appliques.load(), 1);
    EXPECT_EQ(j.lire(), (V{"x"}));
}
