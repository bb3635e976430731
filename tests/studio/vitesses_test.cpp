// The one-slot speed queue of a camera: merging, guards, the useful-change filter, the send
// operation chosen per order, acknowledgement and trace, lost orders and their stops, send
// errors, the generation, and the sender's life, on a test clock with turns run by the test.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "pairs/borne.hpp"
#include "pairs/capture_journal.hpp"
#include "studio/essai_moteurs.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::studio {
namespace {

using essai_moteurs::BancMoteur;
using std::nullopt;
using Axes = std::array<std::optional<double>, 3>;

// An axis left unset in a post keeps whatever the slot already holds for it. The first post leaves
// pan 0.3 and tilt 0.1 pending, the second fills in the zoom alone, and a single turn then finds
// three set axes and makes one `move_all` call instead of two separate ones.
TEST(Slot, PanTiltThenZoomLeaveAsOneThreeAxisOrder) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.rt->envoyer_vitesse(nullopt, nullopt, 0.5);
    EXPECT_EQ(b.slot(), (Consigne{0.3, 0.1, 0.5}));
    EXPECT_TRUE(b.tour());
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move_all 0.3 0.1 0.5"}));
    EXPECT_EQ(b.derniere(), (Axes{0.3, 0.1, 0.5}));
}

// The slot holds one order, not a list: 0.3 and 0.1 are overwritten before the turn runs, so the
// motor never sees them and the trace gets a single entry.
TEST(Slot, NewerOrderReplacesThePendingOneOnItsAxes) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.rt->envoyer_vitesse(0.4, 0.2);
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0.4 0.2"}));
    EXPECT_EQ(b.trace(), 1u);
    // A pan and tilt over a three-axis order keeps its zoom.
    b.rt->envoyer_vitesse(0.1, 0.1, 0.6);
    b.rt->envoyer_vitesse(0.5, -0.5);
    EXPECT_EQ(b.slot(), (Consigne{0.5, -0.5, 0.6}));
}

// The set axes decide the call: pan and tilt without zoom give `move`, zoom alone gives `zoom`,
// all three give `move_all`. An order with no axis at all falls through to a zoom of 0.
// `executer_vitesse` sends at once without passing through the slot, so no turn is needed here.
TEST(Slot, OperationChosenPerOrder) {
    const struct {
        Consigne c;
        const char* appel;
    } cas[] = {
        {{0.2, -0.1, nullopt}, "move 0.2 -0.1"},
        {{nullopt, nullopt, 0.4}, "zoom 0.4"},
        {{0.2, -0.1, 0.4}, "move_all 0.2 -0.1 0.4"},
        {{nullopt, nullopt, nullopt}, "zoom 0"},
    };
    for (const auto& k : cas) {
        // A new bench for each row keeps the calls of earlier rows out of the list compared below.
        BancMoteur b;
        EXPECT_TRUE(b.rt->executer_vitesse(k.c.pan, k.c.tilt, k.c.zoom));
        EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{k.appel}));
    }
}

TEST(Slot, GuardRunsUnderTheSlotLockAndDropsAStaleOrder) {
    BancMoteur b;
    bool tenu_ailleurs = false;
    b.rt->envoyer_vitesse(0.2, 0.0, nullopt, [&] {
        // Another thread cannot take the lock while the guard runs.
        tenu_ailleurs = !std::async(std::launch::async, [&] {
                             // The attempt has to come from a second thread, because trying a
                             // standard mutex that the calling thread already owns is undefined.
                             // Waiting on `get()` keeps the guard running until the answer is
                             // known.
                             const bool pris = b.rt->_vitesse_verrou.try_lock();
                             // A lock taken by mistake is given back, so that the test fails on
                             // its expectation instead of blocking later.
                             if (pris) b.rt->_vitesse_verrou.unlock();
                             return pris;
                         }).get();
        return true;
    });
    EXPECT_TRUE(tenu_ailleurs);
    EXPECT_EQ(b.slot(), (Consigne{0.2, 0.0, nullopt}));
    // A guard that answers false drops its whole order and leaves the earlier pending one as it
    // was.
    b.rt->envoyer_vitesse(0.9, 0.9, nullopt, [] { return false; });
    EXPECT_EQ(b.slot(), (Consigne{0.2, 0.0, nullopt}));
}

TEST(Slot, TheSenderDoesNotWakeItself) {
    BancMoteur b;
    // The test thread passes itself off as the sender, since the post compares the caller's id
    // with this one. A default id matches no running thread, so after the reset below the same
    // call counts as a post from outside and sets the wake-up.
    b.rt->_vitesse_thread_id.store(std::this_thread::get_id());
    b.rt->envoyer_vitesse(0.2, 0.0);
    EXPECT_FALSE(b.rt->_vitesse_reveil.is_set());
    b.rt->_vitesse_thread_id.store(std::thread::id{});
    b.rt->envoyer_vitesse(0.3, 0.0);
    EXPECT_TRUE(b.rt->_vitesse_reveil.is_set());
}

TEST(Slot, NonFiniteOrNonNumericComponentPostsNothing) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.1, 0.1);
    for (double v : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        try {
            // The pan is valid and only the tilt is bad, yet the pending 0.1 and 0.1 must both
            // survive: the components are checked before anything is merged into the slot.
            b.rt->envoyer_vitesse(0.0, v);
            ADD_FAILURE();
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
        }
    }
    EXPECT_EQ(b.slot(), (Consigne{0.1, 0.1, nullopt}));
}

// The step that counts as a change depends on the speed. Around 0.30 a step of 0.019 is ignored
// and one of 0.02 goes through, while around 0.05 a step of 0.0055 is ignored and 0.006 is enough.
// An axis with no accepted value yet makes the order useful.
TEST(Slot, UsefulChangeAgainstTheLastAcceptedOrder) {
    const struct {
        Axes avant;
        Consigne c;
        bool utile;
    } cas[] = {
        {{0.30, 0.10, 0.0}, {0.31, 0.10, nullopt}, false},
        {{0.30, 0.10, 0.0}, {0.281, 0.10, nullopt}, false},
        {{0.30, 0.10, 0.0}, {0.32, 0.10, nullopt}, true},
        {{0.30, 0.10, 0.0}, {0.28, 0.10, nullopt}, true},
        {{0.30, 0.10, 0.0}, {0.30, 0.0, nullopt}, true},
        {{0.30, 0.10, 0.0}, {0.0, 0.0, nullopt}, true},
        {{0.05, 0.0, 0.0}, {0.0555, 0.0, nullopt}, false},
        {{0.05, 0.0, 0.0}, {0.056, 0.0, nullopt}, true},
        {{0.0, 0.0, 0.5}, {nullopt, nullopt, 0.5}, false},
        {{0.0, 0.0, 0.5}, {nullopt, nullopt, 0.0}, true},
        {{0.0, 0.0, 0.0}, {0.0, 0.0, nullopt}, true},  // a stop is never filtered
        {{nullopt, nullopt, nullopt}, {0.3, 0.1, nullopt}, true},
        {{0.20, 0.0, 0.0}, {0.22, 0.0, nullopt}, true},
    };
    BancMoteur b;
    for (const auto& k : cas) {
        // The lock covers both the write of the last accepted values and the check that reads
        // them.
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_derniere_envoyee = k.avant;
        // In the failure message -9 marks an axis the order leaves unset, a value no row uses.
        EXPECT_EQ(b.rt->_changement_utile(k.c), k.utile) << k.c.pan.value_or(-9) << " " << k.c.zoom.value_or(-9);
    }
}

TEST(Slot, UselessRepetitionIsDroppedAndAStopAlwaysGoes) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.tour();
    // This is 0.01 away from the accepted 0.3, so the turn takes the order out of the slot without
    // calling the motor. Four turns therefore give three calls.
    b.rt->envoyer_vitesse(0.31, 0.1);
    b.tour();
    b.rt->envoyer_vitesse(0.0, 0.0);
    b.tour();
    b.rt->envoyer_vitesse(0.0, 0.0);
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0.3 0.1", "move 0 0", "move 0 0"}));
}

TEST(Acquittement, LastAcceptedPerAxisStampAndTrace) {
    BancMoteur b;
    EXPECT_TRUE(b.rt->executer_vitesse(0.2, -0.1));
    // The zoom reads 0.0 and not unset, although the order carried none.
    EXPECT_EQ(b.derniere(), (Axes{0.2, -0.1, 0.0}));
    EXPECT_EQ(b.rt->_envoi_stamp.load(), b.maintenant());
    EXPECT_EQ(b.trace(), 1u);
    // The clock moves between sends so that a new stamp can be told from the previous one.
    b.avancer(0.5);
    EXPECT_TRUE(b.rt->executer_vitesse(nullopt, nullopt, 0.4));
    EXPECT_EQ(b.derniere(), (Axes{0.2, -0.1, 0.4}));
    EXPECT_EQ(b.trace(), 1u);  // zoom-only orders leave no trace
    b.avancer(0.5);
    EXPECT_TRUE(b.rt->executer_vitesse(0.2, -0.1));
    EXPECT_EQ(b.trace(), 1u);  // the same pan and tilt: no new entry, a new stamp
    EXPECT_EQ(b.rt->_envoi_stamp.load(), b.maintenant());
    // No verdict counts as accepted.
    b.moteur->verdict(std::nullopt);
    EXPECT_TRUE(b.rt->executer_vitesse(0.5, 0.5));
    EXPECT_EQ(b.trace(), 2u);
    // Lost: nothing noted.
    b.moteur->verdict(false);
    EXPECT_FALSE(b.rt->executer_vitesse(0.7, 0.7));
    // The last accepted values stay at 0.5 and 0.5, so the next order is compared with what the
    // camera took and not with the lost 0.7.
    EXPECT_EQ(b.derniere(), (Axes{0.5, 0.5, 0.4}));
}

TEST(Acquittement, TraceKeepsTwelveSecondsAndTwelveHundredEntries) {
    {
        BancMoteur b;
        b.rt->executer_vitesse(0.1, 0.0);
        b.avancer(12.0);
        b.rt->executer_vitesse(0.2, 0.0);
        EXPECT_EQ(b.trace(), 2u);  // exactly 12.0 s old stays
        // The first entry is now 12.5 s old and goes when the next one is added, which leaves 0.2
        // at the front. Column 1 of an entry is the pan.
        b.avancer(0.5);
        b.rt->executer_vitesse(0.3, 0.0);
        EXPECT_EQ(b.trace(), 2u);
        EXPECT_EQ(b.rt->trace_publiee().front()[1], 0.2);
    }
    {
        BancMoteur b;
        // 1300 orders 0.005 s apart span 6.5 s, so age removes nothing and the cap on the count
        // does the trimming. The pan alternates because a repeated pan and tilt would add no
        // entry.
        for (int i = 0; i < 1300; ++i) {
            b.rt->executer_vitesse(i % 2 ? 0.1 : 0.2, 0.0);
            b.avancer(0.005);
        }
        EXPECT_EQ(b.trace(), 1200u);
    }
}

TEST(Acquittement, OrderedStopIsNotedLikeZeros) {
    // The last argument leaves the runtime without a backend: the stop then reports false and
    // notes nothing.
    BancMoteur b(Json{{"id", 7}, {"role", "ptz"}}, Json{{"backend", "essai"}}, false);
    EXPECT_FALSE(b.rt->arreter_ptz());
    EXPECT_EQ(b.trace(), 0u);
    b.rt->ptz.store(b.moteur);
    b.rt->executer_vitesse(0.4, 0.1, 0.2);
    // An error planted beforehand shows that a direct stop leaves the error text alone, whereas an
    // accepted order sent by a turn clears it.
    b.rt->_ptz_erreur_locale.store(std::make_shared<const std::string>("ancienne"));
    EXPECT_TRUE(b.rt->arreter_ptz());
    EXPECT_EQ(b.derniere(), (Axes{0.0, 0.0, 0.0}));
    EXPECT_EQ(b.trace(), 2u);
    EXPECT_EQ(*b.rt->_ptz_erreur_locale.load(), "ancienne");
    EXPECT_EQ(b.moteur->recus().back(), "stop");
}

TEST(Generation, OrderTakenBeforeAReleaseIsVoided) {
    BancMoteur b;
    std::int64_t g = 0;
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        // The sender's view of an order is the pair of consigne and generation. The release moves
        // the generation on by one, so `g` is refused before any motor call and `g + 1` is
        // accepted. The empty result means voided, as distinct from false for an order that was
        // lost.
        g = b.rt->_vitesse_generation;
    }
    b.rt->lacher_suivi();
    EXPECT_EQ(b.rt->_executer_consigne(Consigne{0.3, 0.1, nullopt}, g), std::nullopt);
    EXPECT_TRUE(b.moteur->recus().empty());
    EXPECT_EQ(b.rt->_executer_consigne(Consigne{0.3, 0.1, nullopt}, g + 1), true);
}

TEST(Generation, AfterTheReleaseTheNextOrderAlwaysGoes) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.tour();
    b.rt->lacher_suivi();
    // The release forgets the last accepted values. Were they kept, the identical order posted
    // next would be filtered as a useless repetition and the motor would have received one call
    // instead of two.
    EXPECT_EQ(b.derniere(), (Axes{nullopt, nullopt, nullopt}));
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.tour();
    EXPECT_EQ(b.moteur->recus().size(), 2u);
}

TEST(Perdu, LostStopsAreRetriedAndMergedWithNewerOrders) {
    {
        BancMoteur b;
        b.moteur->verdict(false);
        b.rt->envoyer_vitesse(0.0, 0.0);
        b.tour();
        EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, nullopt}));
        // The lost stop went back into the slot by itself, so this turn sends it again without a
        // new post. The empty slot afterwards shows that the second attempt was accepted.
        b.tour();
        EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0 0", "move 0 0"}));
        EXPECT_FALSE(b.slot());
    }
    const struct {
        Consigne pendant;
        std::optional<Consigne> apres;
    } cas[] = {
        // A newer order wins on its own axes; the stop survives on the others.
        {{0.3, 0.1, nullopt}, Consigne{0.3, 0.1, nullopt}},
        {{nullopt, nullopt, 0.5}, Consigne{0.0, 0.0, 0.5}},
    };
    for (const auto& k : cas) {
        BancMoteur b;
        b.moteur->verdict(false);
        // The newer order is posted while the stop is still being sent, before its loss is known.
        // Putting the stop back must then fill only the axes the newer order leaves unset: with a
        // zoom of 0.5 pending, the result is 0.0, 0.0, 0.5.
        b.moteur->pendant_envoi = [&] { b.rt->envoyer_vitesse(k.pendant.pan, k.pendant.tilt, k.pendant.zoom); };
        b.rt->envoyer_vitesse(0.0, 0.0);
        b.tour();
        EXPECT_EQ(b.slot(), k.apres);
    }
    // A release during the send: the lost stop is not posted again.
    BancMoteur b;
    b.moteur->verdict(false);
    b.moteur->pendant_envoi = [&] { b.rt->lacher_suivi(); };
    b.rt->envoyer_vitesse(0.0, 0.0);
    b.tour();
    EXPECT_FALSE(b.slot());
}

// Lost motion is not replayed, but a lost zero is, since without it the axis could keep turning.
// Of 0.3, 0.1, 0.0 only the zoom's zero returns to the slot, with pan and tilt unset.
TEST(Perdu, OnlyTheStopPartOfALostOrderComesBack) {
    const struct {
        Consigne perdue;
        std::optional<Consigne> reprise;
    } cas[] = {
        {{0.3, 0.1, nullopt}, std::nullopt},
        {{0.3, 0.1, 0.0}, Consigne{nullopt, nullopt, 0.0}},
        {{0.0, 0.0, 0.0}, Consigne{0.0, 0.0, 0.0}},
        {{nullopt, nullopt, 0.4}, std::nullopt},
    };
    for (const auto& k : cas) {
        BancMoteur b;
        b.moteur->verdict(false);
        b.rt->envoyer_vitesse(k.perdue.pan, k.perdue.tilt, k.perdue.zoom);
        b.tour();
        EXPECT_EQ(b.slot(), k.reprise);
    }
}

// The text kept is the first line, trimmed of its spaces and cut at 120 characters; a blank
// message is replaced by the error's type name. A failed send also leaves no entry in the trace.
TEST(Erreurs, SendErrorsAreCountedWithTheirFirstLine) {
    const struct {
        std::string texte;
        std::string attendu;
    } cas[] = {
        {"  liaison perdue  \n  détail  ", "liaison perdue"},
        {"   ", "RuntimeError"},
        {std::string(150, 'x'), std::string(120, 'x')},
    };
    for (const auto& k : cas) {
        BancMoteur b;
        b.moteur->erreur = k.texte;
        b.rt->envoyer_vitesse(0.3, 0.1);
        b.tour();
        EXPECT_EQ(*b.rt->_ptz_erreur_locale.load(), k.attendu);
        EXPECT_EQ(b.rt->_ptz_echecs_locaux.load(), 1);
        EXPECT_EQ(b.rt->_ptz_echecs_suite_locaux.load(), 1);
        EXPECT_EQ(b.trace(), 0u);
    }
    BancMoteur b;
    b.moteur->erreur = "muette";
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.tour();
    // From here the motor no longer throws. One accepted send clears the text and the run of
    // consecutive failures, while the total stays at 1.
    b.moteur->erreur.reset();
    b.rt->envoyer_vitesse(0.5, 0.1);
    b.tour();
    EXPECT_EQ(b.rt->_ptz_erreur_locale.load(), nullptr);
    EXPECT_EQ(b.rt->_ptz_echecs_suite_locaux.load(), 0);
    EXPECT_EQ(b.rt->_ptz_echecs_locaux.load(), 1);
}

TEST(Sender, WithoutBackendOrdersAreDroppedAndTheTurnEndsTheSender) {
    BancMoteur b(Json{{"id", 7}, {"role", "ptz"}}, Json{{"backend", "essai"}}, false);
    b.rt->envoyer_vitesse(0.3, 0.1);
    // The turn's result tells the sender whether to go on. Taking an order counts as activity even
    // when there is no backend to receive it.
    EXPECT_TRUE(b.tour());
    EXPECT_FALSE(b.slot());
    EXPECT_FALSE(b.tour());  // nothing left, nothing held
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_geste = std::pair{0.1, 0.0};
    }
    EXPECT_TRUE(b.tour());  // something held keeps it turning
}

TEST(Sender, ThreadStartsOnDemandAndEndsAfterASecondOfQuiet) {
    auto script = std::make_shared<essai_runtime::Script>();
    OptionsRuntime o = essai_runtime::options(script);
    auto moteur = std::make_shared<essai_moteurs::MoteurEssai>();
    auto rt = CameraRuntime::creer(Json{{"id", 9}, {"role", "ptz"}}, Json::object(), Json{{"backend", "essai"}}, o);
    rt->ptz.store(moteur);
    rt->envoyer_vitesse(0.3, 0.1);
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return moteur->recus().size() == 1; }));
    std::shared_ptr<Fil> fil;
    {
        // The sender clears this pointer under the same lock when it ends. The copy keeps the
        // thread object alive, so its name can still be read below.
        std::lock_guard l(rt->_vitesse_verrou);
        fil = rt->_vitesse_thread;
    }
    ASSERT_NE(fil, nullptr);
    EXPECT_EQ(fil->nom(), "vitesse-9");
    script->horloge->avancer(1.1);
    ASSERT_TRUE(essai_runtime::attendre_que([&] {
        std::lock_guard l(rt->_vitesse_verrou);
        return rt->_vitesse_thread == nullptr;
    }));
    // The next post starts a new sender with the same name.
    rt->envoyer_vitesse(0.0, 0.0);
    // The stop passes the useful-change filter whatever was sent before, so a second call is
    // certain to be due.
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return moteur->recus().size() == 2; }));
    rt->stop();
    EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
}

TEST(Sender, UpkeepFailureIsLoggedAndThePidExpiryStillStops) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.vitesses"}});
    // The hook throws during the upkeep of a turn, yet the order posted below must still reach the
    // motor in that same turn.
    BancMoteur b(Json{{"id", 7}, {"name", "Ambon"}, {"role", "ptz"}}, Json{{"backend", "essai"}}, true,
                 [](OptionsRuntime& o) { o.avant_entretien = [] { throw ErreurValeur("fov_per_s_max illisible"); }; });
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = b.maintenant() + 1.0;
    b.rt->envoyer_vitesse(0.4, 0.0);
    EXPECT_TRUE(b.tour());
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0.4 0"}));
    EXPECT_EQ(capture.compter("Entretien des vitesses en échec sur Ambon : fov_per_s_max illisible"), 1);
    // The clock lands exactly on the expiry, which is enough to trigger it. The turn sends zeros,
    // then the motion flag and the expiry are both cleared, so the following turn finds nothing
    // held and returns false.
    b.avancer(1.0);
    EXPECT_TRUE(b.tour());
    EXPECT_EQ(b.moteur->recus().back(), "move 0 0");
    EXPECT_FALSE(b.rt->pid_en_mouvement.load());
    EXPECT_EQ(b.rt->_pid_expire.load(), 0.0);
    EXPECT_FALSE(b.tour());
}

}  // namespace
}  // namespace vistrel::studio
