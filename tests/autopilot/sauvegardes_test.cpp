// The project save queue with jobs held on gates: run order, replacement under a key, errors,
// waits with and without a limit, and the worker that lives only while there is work.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "vistrel/autopilot/sauvegardes.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"

namespace vistrel::autopilot {
namespace {

// What ran, in order, and a first job that holds the worker until it is let go.
struct Banc {
    // Guards ordre, which the queue's worker fills while the test thread may be reading it.
    std::mutex m;
    std::vector<std::string> ordre;
    // The job sets commence once the worker has taken it; the test sets libre to let it finish.
    Evenement commence, libre;

    // The job keeps a pointer to this bench, which therefore has to outlive the job's run.
    FileSauvegardes::Travail note(std::string nom) {
        return [this, nom] {
            std::lock_guard l(m);
            ordre.push_back(nom);
            return Json(nom);
        };
    }
    // The name is noted after the wait, so ordre shows when the job ended, not when it began. The
    // lock is taken only then, which keeps lu() usable while the job is held.
    FileSauvegardes::Travail bloquant(std::string nom) {
        return [this, nom] {
            commence.set();
            libre.wait();
            std::lock_guard l(m);
            ordre.push_back(nom);
            return Json(nom);
        };
    }
    std::vector<std::string> lu() {
        std::lock_guard l(m);
        return ordre;
    }
};

using S = std::vector<std::string>;

int fils_nommes(const std::string& nom) {
    int n = 0;
    for (const auto& f : fils_enregistres()) n += f.nom == nom;
    return n;
}

// The registry forgets a thread once its body has returned, a moment after the queue is idle.
bool plus_de_fil(const std::string& nom) {
    // A deadline makes a worker that never leaves a failed check instead of a hang.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fils_nommes(nom) > 0) {
        if (std::chrono::steady_clock::now() > fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A2 cancels A and joins the end of the queue rather than taking A's place, so B runs before it.
TEST(FileSauvegardes, RemplacementSousUneCle) {
    Banc b;
    FileSauvegardes f;
    f.ajouter(b.bloquant("occupe"));
    ASSERT_TRUE(b.commence.wait_for(10));
    Futur<Json> a = f.ajouter(b.note("A"), "k1");
    Futur<Json> bb = f.ajouter(b.note("B"), "k2");
    Futur<Json> a2 = f.ajouter(b.note("A2"), "k1");
    // A replaced job counts as finished at once, while the worker is still held: whoever waits on
    // its handle is released, and asking for its result throws.
    EXPECT_TRUE(a.fait());
    EXPECT_TRUE(a.annule());
    EXPECT_THROW(a.resultat(), std::runtime_error);
    b.libre.set();
    EXPECT_TRUE(f.attendre());
    EXPECT_EQ(b.lu(), (S{"occupe", "B", "A2"}));
    EXPECT_EQ(bb.resultat(), Json("B"));
    EXPECT_EQ(a2.resultat(), Json("A2"));
    EXPECT_FALSE(a2.annule());
}

TEST(FileSauvegardes, TroisFoisLaMemeCleSeuleLaDerniere) {
    Banc b;
    FileSauvegardes f;
    f.ajouter(b.bloquant("occupe"));
    ASSERT_TRUE(b.commence.wait_for(10));
    std::vector<Futur<Json>> h;
    // t2 cancels t1, then t3 cancels t2: one job at most waits under a key.
    for (const char* n : {"t1", "t2", "t3"}) h.push_back(f.ajouter(b.note(n), "_travail"));
    b.libre.set();
    ASSERT_TRUE(f.attendre());
    EXPECT_EQ(b.lu(), (S{"occupe", "t3"}));
    EXPECT_TRUE(h[0].annule());
    EXPECT_TRUE(h[1].annule());
    EXPECT_EQ(h[2].resultat(), Json("t3"));
}

TEST(FileSauvegardes, CleDuTravailEnCoursNeLeRemplacePas) {
    Banc b;
    FileSauvegardes f;
    Futur<Json> premier = f.ajouter(b.bloquant("premier"), "_travail");
    // Needed for the case tested: if "premier" were still waiting, "second" would replace it. Only
    // waiting jobs can be replaced, not the running one.
    ASSERT_TRUE(b.commence.wait_for(10));
    Futur<Json> second = f.ajouter(b.note("second"), "_travail");
    EXPECT_FALSE(premier.fait());
    b.libre.set();
    ASSERT_TRUE(f.attendre());
    EXPECT_EQ(premier.resultat(), Json("premier"));
    EXPECT_EQ(second.resultat(), Json("second"));
    EXPECT_EQ(b.lu(), (S{"premier", "second"}));
}

TEST(FileSauvegardes, SansCleToutTourneDansLOrdre) {
    Banc b;
    FileSauvegardes f;
    f.ajouter(b.bloquant("occupe"));
    ASSERT_TRUE(b.commence.wait_for(10));
    f.ajouter(b.note("x"));
    f.ajouter(b.note("y"));
    // A key that no waiting job carries changes nothing: the job queues like the others.
    f.ajouter(b.note("z"), "k");
    b.libre.set();
    ASSERT_TRUE(f.attendre());
    EXPECT_EQ(b.lu(), (S{"occupe", "x", "y", "z"}));
}

TEST(FileSauvegardes, TravailEnErreur) {
    Banc b;
    FileSauvegardes f;
    // The return type is written out because a body that only throws would be deduced as void,
    // which is not a job giving Json.
    Futur<Json> echec = f.ajouter([]() -> Json { throw ErreurPermission("[Errno 13] Permission denied", 13); });
    Futur<Json> suite = f.ajouter(b.note("suite"));
    ASSERT_TRUE(f.attendre());
    // A failure is finished but not cancelled. The exception reaches the handle with its type and
    // its code 13, and the worker goes on to the next job.
    EXPECT_TRUE(echec.fait());
    EXPECT_FALSE(echec.annule());
    try {
        echec.resultat();
        ADD_FAILURE() << "pas d'erreur";
    } catch (const ErreurPermission& e) {
        EXPECT_STREQ(e.what(), "[Errno 13] Permission denied");
        EXPECT_EQ(e.code_errno(), 13);
    }
    EXPECT_EQ(suite.resultat(), Json("suite"));
}

TEST(FileSauvegardes, AttentesBornees) {
    FileSauvegardes f;
    // An idle queue answers true whatever the limit, even zero or negative, and starts no worker
    // for it.
    EXPECT_TRUE(f.attendre(0.0));
    EXPECT_TRUE(f.attendre());
    EXPECT_TRUE(f.attendre(-1.0));
    EXPECT_FALSE(f.travailleur());

    Banc b;
    f.ajouter(b.bloquant("long"));
    f.ajouter(b.note("apres"));
    ASSERT_TRUE(b.commence.wait_for(10));
    EXPECT_FALSE(f.attendre(0.0));
    EXPECT_FALSE(f.attendre(0.02));
    // NaN compares false with everything, so it could slip past a test of the limit; here it must
    // give up rather than wait for the held job.
    EXPECT_FALSE(f.attendre(std::nan("")));
    EXPECT_TRUE(f.travailleur());
    EXPECT_EQ(b.lu(), S{});
    b.libre.set();
    EXPECT_TRUE(f.attendre());
    EXPECT_EQ(b.lu(), (S{"long", "apres"}));
}

TEST(FileSauvegardes, AttendreDepuisSonPropreTravail) {
    FileSauvegardes f;
    // The job waits for a queue that cannot be idle before the job itself ends. It gets false
    // instead of blocking the worker for good.
    Futur<Json> h = f.ajouter([&f] { return Json(f.attendre()); });
    EXPECT_TRUE(f.attendre());
    EXPECT_EQ(h.resultat(), Json(false));
}

TEST(FileSauvegardes, TravailleurAuBesoinSousSonNom) {
    const std::string nom = FileSauvegardes::NOM_FIL;
    ASSERT_EQ(nom, "sauvegardes-projets");
    // Workers of earlier tests may still be registered for a moment and would spoil the count of
    // zero below.
    ASSERT_TRUE(plus_de_fil(nom));
    FileSauvegardes f;
    EXPECT_FALSE(f.travailleur());
    EXPECT_EQ(fils_nommes(nom), 0);

    auto noms_du_fil = [] {
        char os[32] = {0};
        pthread_getname_np(pthread_self(), os, sizeof os);
        return Json::array({nom_fil_courant(), std::string(os)});
    };
    // The second round shows that a new worker starts after the first has gone.
    for (int tour = 0; tour < 2; ++tour) {
        SCOPED_TRACE(tour);
        Futur<Json> h = f.ajouter(noms_du_fil);
        ASSERT_TRUE(f.attendre());
        // Linux keeps 15 characters of a thread name: the 19 of "sauvegardes-projets" are cut to
        // "sauvegardes-pro", while the program's own registry has the full name.
        EXPECT_EQ(h.resultat(), Json::array({"sauvegardes-projets", "sauvegardes-pro"}));
        EXPECT_FALSE(f.travailleur());
        EXPECT_TRUE(plus_de_fil(nom));
    }
}

TEST(FileSauvegardes, FinDeLaFileAnnuleCeQuiAttend) {
    Banc b;
    // Declared outside the block because the handles are read after the queue is destroyed.
    Futur<Json> en_cours, attente;
    std::thread libere;
    {
        FileSauvegardes f;
        en_cours = f.ajouter(b.bloquant("en cours"));
        attente = f.ajouter(b.note("attente"));
        ASSERT_TRUE(b.commence.wait_for(10));
        // Let go once the end has cancelled what waits: the job is still running then.
        libere = std::thread([&b, attente] {
            // Returns when the queue's destructor cancels the waiting job. If the destructor
            // waited for the running job first, neither would move: that job needs libre, which is
            // set only after this.
            attente.attendre();
            b.libre.set();
        });
    }
    // The end waited for the job that was running.
    EXPECT_TRUE(en_cours.fait());
    EXPECT_EQ(en_cours.resultat(), Json("en cours"));
    EXPECT_TRUE(attente.annule());
    EXPECT_EQ(b.lu(), S{"en cours"});
    libere.join();
}

TEST(FileSauvegardes, AjoutsDeToutesPartsRienNeSePerd) {
    FileSauvegardes f;
    std::mutex m;
    int faits = 0;
    std::vector<Futur<Json>> handles;
    {
        // The jthreads join at the end of the block, so every job is added before the queue is
        // waited for and handles is read without the lock.
        std::vector<std::jthread> fils;
        for (int t = 0; t < 4; ++t) {
            fils.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // Called without holding m: the job takes m on the worker, and the adding
                    // thread takes it only afterwards, to store the handle.
                    Futur<Json> h = f.ajouter([&] {
                        std::lock_guard l(m);
                        return Json(++faits);
                    });
                    std::lock_guard l(m);
                    handles.push_back(h);
                }
            });
        }
    }
    ASSERT_TRUE(f.attendre());
    for (auto& h : handles) EXPECT_TRUE(h.fait());
    // 4 threads of 200 jobs each; the wait is over, so nothing else touches the counter.
    EXPECT_EQ(faits, 800);
}

}  // namespace
}  // namespace vistrel::autopilot
