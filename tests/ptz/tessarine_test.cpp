#include "vistrel/ptz/tessarine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "pairs/telephone_simule.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/validation.hpp"

using namespace vistrel;
using namespace vistrel::ptz;
using essai::TelephoneSimule;

namespace {

bool attendre(const std::function<bool()>& condition, double delai_s = 3.0) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Long enough for the upkeep thread (woken every 2 ms here) to have looked several times.
void laisser_tourner() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

class TessarineTest : public ::testing::Test {
protected:
    void TearDown() override { be.reset(); }

    // The backend on the simulated phone, on a hand-moved clock with the real time rules.
    TessarineBackend& creer(std::string token = {}) {
        DelaisTessarine d;
        d.tic_s = 0.002;
        be = std::make_unique<TessarineBackend>("127.0.0.1", tel.port(), 80.0, 1.0, std::move(token), d, horloge);
        return *be;
    }
    void connecter() {
        const auto hellos = tel.nombre("hello");
        be->connect();
        ASSERT_TRUE(tel.attendre_ordres("hello", hellos + 1, 3.0));
        barriere();
    }
    // Every line the phone sent before this one has been handled: the pong's "t" is chosen so
    // that the measured latency tells this pong apart. The phone's answer to a ping still on its
    // way may overwrite that latency: the barrier is then sent again.
    void barriere() {
        for (int essai = 0; essai < 5; ++essai) {
            ++marque_;
            Json pong = Json::object();
            pong["e"] = "pong";
            pong["t"] = horloge->maintenant() - marque_ * 0.001;
            tel.envoyer(pong);
            if (attendre([&] { return std::fabs(be->latency_ms() - marque_) < 1e-6; }, 1.0)) return;
        }
        FAIL() << "la barrière " << marque_ << " n'est pas arrivée";
    }
    void statut(const std::string& ligne) {
        tel.envoyer_brut(ligne + "\n");
        barriere();
    }
    std::string prefixe() const { return "Tessarine 127.0.0.1:" + std::to_string(tel.port()) + " : "; }
    int messages(const std::string& morceau) { return capture_.compter_contenant(morceau); }
    std::vector<journal::Enregistrement> journal_lu() { return capture_.lignes(); }

    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>(1000.0);
    TelephoneSimule tel{0.0};  // pushes nothing by itself unless a test asks for it
    std::unique_ptr<TessarineBackend> be;

private:
    essai::CaptureJournal capture_{{.noms = {"vistrel.ptz.tessarine"}, .racine_debug = true}};
    int marque_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Line form

TEST_F(TessarineTest, EveryOrderIsOneCompactAsciiLine) {
    tel.exiger_code("caf\xc3\xa9");
    creer("caf\xc3\xa9");
    be->set_authority(true);  // the wish goes out right after the hello
    connecter();
    EXPECT_TRUE(be->move(0.3, 0).value());
    EXPECT_TRUE(be->zoom(-0.5).value());
    EXPECT_TRUE(be->stop().value());
    be->set_authority(false);
    ASSERT_TRUE(tel.attendre_ordres({}, 7, 3.0));
    const std::vector<std::string> attendu = {
        R"({"c":"hello","protocol":1,"token":"caf\u00e9"})",
        R"({"c":"authority","remote":true})",
        R"({"c":"move","pan":0.3,"tilt":0.0})",
        R"({"c":"ping","t":1000.0})",
        R"({"c":"zoom","speed":-0.5})",
        R"({"c":"stop"})",
        R"({"c":"authority","remote":false})",
    };
    // The first set_authority had no link yet: its line was lost, the wish went after the hello.
    const auto recu = tel.textes();
    EXPECT_EQ(recu, attendu);
    for (const auto& t : recu) {
        for (unsigned char c : t) EXPECT_LT(c, 0x80) << t;
    }
}

TEST_F(TessarineTest, HelloWithoutCodeHasNoTokenMember) {
    creer();
    connecter();
    EXPECT_EQ(tel.textes(), std::vector<std::string>{R"({"c":"hello","protocol":1})"});
}

TEST_F(TessarineTest, SpeedsAreBoundedZeroedAndRoundedToFourPlaces) {
    creer();
    connecter();
    struct Cas {
        double pan, tilt;
        const char* ligne;
    };
    const Cas cas[] = {
        {0.0009, -0.0005, R"({"c":"move","pan":0.0,"tilt":0.0})"},
        {0.001, 0, R"({"c":"move","pan":0.001,"tilt":0.0})"},
        {1.7, -3, R"({"c":"move","pan":1.0,"tilt":-1.0})"},
        {0.30004, -0.25, R"({"c":"move","pan":0.3,"tilt":-0.25})"},
        {-0.12345, 0.99999, R"({"c":"move","pan":-0.1235,"tilt":1.0})"},
        {0.00115, -0.00099, R"({"c":"move","pan":0.0011,"tilt":0.0})"},  // binary value below the half
    };
    std::vector<std::string> attendu;
    for (const auto& c : cas) {
        EXPECT_TRUE(be->move(c.pan, c.tilt).value());
        attendu.push_back(c.ligne);
    }
    EXPECT_TRUE(be->zoom(0.00099).value());
    EXPECT_TRUE(be->zoom(2.0).value());
    ASSERT_TRUE(tel.attendre_ordres("zoom", 2, 3.0));
    EXPECT_EQ(tel.textes("move"), attendu);
    EXPECT_EQ(tel.textes("zoom"),
              (std::vector<std::string>{R"({"c":"zoom","speed":0.0})", R"({"c":"zoom","speed":1.0})"}));
}

TEST_F(TessarineTest, NonFiniteSpeedRaisesAndChangesNothing) {
    creer();
    connecter();
    EXPECT_TRUE(be->move(0.3, 0).value());
    try {
        be->move(std::numeric_limits<double>::quiet_NaN(), 0);
        FAIL() << "NaN accepté";
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), VALEUR_FINIE_REQUISE);
    }
    EXPECT_THROW(be->zoom(std::numeric_limits<double>::infinity()), ErreurValeur);
    // The held order is unchanged: the same order within 0.1 s is still held back.
    EXPECT_TRUE(be->move(0.3, 0).value());
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 1u);
    EXPECT_EQ(tel.nombre("zoom"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Held orders

TEST_F(TessarineTest, HeldOrderIsRepeatedEveryTenthOfASecond) {
    creer();
    connecter();
    EXPECT_TRUE(be->move(0.3, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 1, 3.0));
    horloge->avancer(0.09);
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 1u);
    horloge->avancer(0.02);
    ASSERT_TRUE(tel.attendre_ordres("move", 2, 3.0));
    horloge->avancer(0.05);
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 2u);
    horloge->avancer(0.06);
    ASSERT_TRUE(tel.attendre_ordres("move", 3, 3.0));
    for (const auto& t : tel.textes("move")) EXPECT_EQ(t, R"({"c":"move","pan":0.3,"tilt":0.0})");
    // A tilt alone is a moving order too.
    EXPECT_TRUE(be->move(0, 0.2).value());
    horloge->avancer(0.11);
    ASSERT_TRUE(tel.attendre_ordres("move", 5, 3.0));
    EXPECT_EQ(tel.textes("move").back(), R"({"c":"move","pan":0.0,"tilt":0.2})");
    // stop ends the repetition and is one line.
    EXPECT_TRUE(be->stop().value());
    for (int i = 0; i < 4; ++i) {
        horloge->avancer(0.11);
        laisser_tourner();
    }
    EXPECT_EQ(tel.nombre("move"), 5u);
    EXPECT_EQ(tel.nombre("stop"), 1u);
    // The next move goes out at once, even with the values held before the stop.
    EXPECT_TRUE(be->move(0, 0.2).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 6, 3.0));
}

TEST_F(TessarineTest, ZeroOrderGoesOutOnceAndIsNeverRepeated) {
    creer();
    connecter();
    EXPECT_TRUE(be->move(0.3, 0).value());
    EXPECT_TRUE(be->move(0, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 2, 3.0));
    for (int i = 0; i < 5; ++i) {
        horloge->avancer(0.11);
        laisser_tourner();
    }
    EXPECT_EQ(tel.nombre("move"), 2u);
    // The caller may repeat it once 0.1 s has passed, not sooner.
    EXPECT_TRUE(be->move(0, 0).value());
    EXPECT_TRUE(be->move(0, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 3, 3.0));
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 3u);

    EXPECT_TRUE(be->zoom(0).value());
    for (int i = 0; i < 5; ++i) {
        horloge->avancer(0.11);
        laisser_tourner();
    }
    EXPECT_EQ(tel.nombre("zoom"), 1u);
    EXPECT_TRUE(be->zoom(-0.5).value());
    horloge->avancer(0.11);
    ASSERT_TRUE(tel.attendre_ordres("zoom", 3, 3.0));
    EXPECT_EQ(tel.textes("zoom").back(), R"({"c":"zoom","speed":-0.5})");
    EXPECT_EQ(tel.nombre("move"), 3u);
}

TEST_F(TessarineTest, CallerRepeatsWithinATenthAreHeldBack) {
    creer();
    connecter();
    EXPECT_TRUE(be->move(0.30004, 0).value());
    horloge->avancer(0.05);
    EXPECT_TRUE(be->move(0.30001, 0).value());  // prepares to the same 0.3
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 1u);
    // 150 ms after its last line it goes out again (by the caller or by the upkeep, once).
    horloge->avancer(0.1);
    EXPECT_TRUE(be->move(0.3, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 2, 3.0));
    laisser_tourner();
    EXPECT_EQ(tel.nombre("move"), 2u);
}

TEST_F(TessarineTest, AtMostOnePingASecondAndNoneFromZoom) {
    creer();
    connecter();
    EXPECT_TRUE(be->move(0.3, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("ping", 1, 3.0));
    for (int i = 0; i < 9; ++i) {
        horloge->avancer(0.1);
        be->move(0.3, 0);
        be->zoom(0.2);
    }
    laisser_tourner();
    EXPECT_EQ(tel.nombre("ping"), 1u);
    horloge->avancer(0.1);
    be->move(0.3, 0);  // held back or not, the ping is due
    ASSERT_TRUE(tel.attendre_ordres("ping", 2, 3.0));
    horloge->avancer(2.0);
    be->zoom(0.7);
    laisser_tourner();
    EXPECT_EQ(tel.nombre("ping"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST_F(TessarineTest, AcceptedCodeKeepsTheLinkAndAPlainLossRetriesAfterHalfASecond) {
    tel.exiger_code("4321");
    creer("4321");
    connecter();
    tel.pousser_statut();
    barriere();
    EXPECT_TRUE(be->connecte());
    EXPECT_EQ(be->echecs(), 0);
    EXPECT_TRUE(be->move(0.2, 0).value());

    tel.raccrocher();
    ASSERT_TRUE(attendre([&] { return !be->connecte(); }));
    EXPECT_EQ(messages("liaison perdue, reprise en tâche de fond"), 1);
    EXPECT_EQ(messages("mot de passe"), 0);
    EXPECT_EQ(be->echecs(), 0);
    horloge->avancer(0.45);
    laisser_tourner();
    EXPECT_EQ(tel.liaisons(), 1);
    horloge->avancer(0.1);
    ASSERT_TRUE(tel.attendre_liaisons(2, 3.0));
    EXPECT_TRUE(attendre([&] { return be->reconnexions() == 1; }));
}

TEST_F(TessarineTest, RefusedPairingWaitsSixtySecondsThenTen) {
    struct Cas {
        std::string token;
        std::string phrase;
    };
    const Cas cas[] = {
        {"", "l'iPhone demande son mot de passe (Réglages › Local network › Pairing dans l'app) : ajoutez la "
             "caméra avec ce code"},
        {"9999", "mot de passe de l'iPhone refusé"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.token);
        TelephoneSimule telephone(0.0);
        telephone.exiger_code("4321");
        DelaisTessarine d;
        d.tic_s = 0.002;
        auto h = std::make_shared<HorlogeEssai>(1000.0);
        TessarineBackend b("127.0.0.1", telephone.port(), 80.0, 1.0, c.token, d, h);
        const auto avant = journal_lu().size();
        b.connect();
        ASSERT_TRUE(attendre([&] { return !b.connecte(); }));
        EXPECT_EQ(b.derniere_erreur().value_or(""), c.phrase);
        EXPECT_EQ(b.echecs(), 1);
        const auto j = journal_lu();
        std::vector<std::string> avertissements;
        for (std::size_t i = avant; i < j.size(); ++i) {
            if (j[i].niveau == journal::Niveau::WARNING) avertissements.push_back(j[i].message);
        }
        const std::string prefixe = "Tessarine 127.0.0.1:" + std::to_string(telephone.port()) + " : ";
        EXPECT_EQ(avertissements,
                  (std::vector<std::string>{prefixe + c.phrase, prefixe + "liaison perdue, reprise en tâche de fond"}));

        h->avancer(59.9);
        laisser_tourner();
        EXPECT_EQ(telephone.liaisons(), 1);
        EXPECT_EQ(b.echecs(), 1);
        // The attempt at 60 s fails: the next one comes 10 s later, not 120 s.
        telephone.refuser(true);
        h->avancer(0.2);
        ASSERT_TRUE(attendre([&] { return b.echecs() == 2; }));
        EXPECT_TRUE(attendre([&] { return messages("prochaine dans 10.0 s") >= 1; }));
        h->avancer(9.9);
        laisser_tourner();
        EXPECT_EQ(b.echecs(), 2);
        telephone.refuser(false);
        h->avancer(0.2);
        ASSERT_TRUE(telephone.attendre_liaisons(2, 3.0));
        EXPECT_TRUE(attendre([&] { return b.reconnexions() == 1; }));
    }
}

// ---------------------------------------------------------------------------------------------
// Status, position, authority

TEST_F(TessarineTest, StatusIsFreshForOneSecondInclusive) {
    creer();
    connecter();
    be->set_authority(true);
    ASSERT_TRUE(attendre([&] { return tel.remote(); }));
    tel.statut(Json::parse(R"({"pan":0.1,"tilt":-0.2,"zoom":0.5})"));
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), true);
    auto p = be->get_position();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pan, 0.1);
    EXPECT_EQ(p->tilt, -0.2);
    EXPECT_EQ(p->zoom, 0.5);
    EXPECT_EQ(p->moving, false);

    horloge->avancer(1.0);  // exactly 1.0 s old
    EXPECT_EQ(be->remote_authority(), true);
    EXPECT_TRUE(be->get_position());
    EXPECT_TRUE(be->move(0.1, 0).value());

    horloge->avancer(0.001);
    EXPECT_EQ(be->remote_authority(), false);
    EXPECT_FALSE(be->get_position());
    const auto echecs = be->echecs();
    EXPECT_FALSE(be->move(0.2, 0).value());
    EXPECT_EQ(be->derniere_erreur().value_or(""), "aucun statut du téléphone depuis 1 s");
    EXPECT_EQ(be->echecs(), echecs + 1);
    // The line still went out, and the link stays up.
    ASSERT_TRUE(tel.attendre_ordres("move", 2, 3.0));
    EXPECT_EQ(tel.textes("move").back(), R"({"c":"move","pan":0.2,"tilt":0.0})");
    EXPECT_TRUE(be->connecte());

    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), true);
    EXPECT_TRUE(be->move(0.4, 0).value());
    EXPECT_EQ(be->echecs_suite(), 0);
}

TEST_F(TessarineTest, SilentPhoneGoesStaleWithoutClosingTheLink) {
    creer();
    connecter();
    tel.pousser_statut();
    barriere();
    EXPECT_TRUE(be->get_position());
    tel.muet(true);
    tel.pousser_statut();  // swallowed
    horloge->avancer(1.5);
    laisser_tourner();
    EXPECT_FALSE(be->get_position());
    EXPECT_EQ(be->remote_authority(), false);
    EXPECT_FALSE(be->move(0.3, 0).value());
    EXPECT_TRUE(be->connecte());
    EXPECT_EQ(tel.ouvertes(), 1);
    EXPECT_EQ(messages("liaison perdue"), 0);
}

TEST_F(TessarineTest, PositionReadsOnlyNumbersOfAConnectedGimbal) {
    creer();
    connecter();
    struct Cas {
        const char* statut;
        std::optional<Position> attendu;
    };
    Position complet;
    complet.pan = 0.1;
    complet.tilt = -0.2;
    complet.zoom = 0.5;
    complet.moving = false;
    Position tilt_seul;
    tilt_seul.tilt = 0.0;
    tilt_seul.moving = false;
    Position en_mouvement;
    en_mouvement.zoom = 1.0;
    en_mouvement.moving = true;
    const Cas cas[] = {
        {R"({"e":"status","pan":0.1,"tilt":-0.2,"zoom":0.5})", complet},
        {R"({"e":"status","gimbal":false,"pan":0.1,"tilt":-0.2,"zoom":0.5})", std::nullopt},
        {R"({"e":"status","gimbal":0,"pan":0.1})", std::nullopt},
        {R"({"e":"status","moving":true})", std::nullopt},
        {R"({"e":"status","pan":"0.1","tilt":0})", tilt_seul},
        {R"({"e":"status","pan":NaN,"tilt":true,"zoom":1,"moving":"yes","gimbal":"no"})", en_mouvement},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.statut);
        statut(c.statut);
        EXPECT_EQ(be->get_position(), c.attendu);
    }
}

TEST_F(TessarineTest, AuthorityFollowsOnlyThePhonesStatus) {
    creer();
    connecter();
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), false);
    be->set_authority(true);
    ASSERT_TRUE(attendre([&] { return tel.remote(); }));
    EXPECT_EQ(be->remote_authority(), false);  // asked, not yet granted in a status
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), true);
    be->set_authority(false);
    ASSERT_TRUE(attendre([&] { return !tel.remote(); }));
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), false);
    // The wish is said again after every hello.
    tel.raccrocher();
    ASSERT_TRUE(attendre([&] { return !be->connecte(); }));
    horloge->avancer(0.6);
    ASSERT_TRUE(tel.attendre_liaisons(2, 3.0));
    ASSERT_TRUE(tel.attendre_ordres("hello", 2, 3.0));
    ASSERT_TRUE(attendre([&] {
        const auto l = tel.lignes();
        return l.size() >= 2 && l[l.size() - 1].liaison == 2 && l[l.size() - 2].liaison == 2;
    }));
    const auto l = tel.lignes();
    EXPECT_EQ(l[l.size() - 2].texte, R"({"c":"hello","protocol":1})");
    EXPECT_EQ(l[l.size() - 1].texte, R"({"c":"authority","remote":false})");
}

TEST_F(TessarineTest, MotorsHeldOnThePhoneStayShownUntilItLetsGo) {
    tel.moteurs_tenus("Suivi iPhone");
    creer();
    connecter();
    be->set_authority(true);
    EXPECT_TRUE(be->move(0.3, 0).value());
    const std::string phrase = "moteurs tenus sur l'iPhone par Suivi iPhone";
    ASSERT_TRUE(attendre([&] { return be->derniere_erreur() == phrase; }));
    EXPECT_EQ(be->echecs(), 1);
    EXPECT_TRUE(attendre([&] { return messages(prefixe() + phrase) == 1; }));
    // A status with the motors still on the phone ends the run of failures, not the sentence.
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->derniere_erreur().value_or(""), phrase);
    EXPECT_EQ(be->echecs_suite(), 0);
    EXPECT_EQ(be->remote_authority(), false);
    EXPECT_TRUE(be->connecte());

    tel.moteurs_tenus(std::nullopt);
    be->set_authority(true);
    ASSERT_TRUE(attendre([&] { return tel.remote(); }));
    tel.pousser_statut();
    barriere();
    EXPECT_EQ(be->remote_authority(), true);
    EXPECT_FALSE(be->derniere_erreur());
    tel.pousser_statut();
    barriere();
    EXPECT_FALSE(be->derniere_erreur());
}

TEST_F(TessarineTest, ErrorEventSentences) {
    creer();
    connecter();
    struct Cas {
        const char* ligne;
        const char* phrase;
    };
    const Cas cas[] = {
        {R"({"e":"error","reason":"motors owned","by":" Suivi iPhone "})", "moteurs tenus sur l'iPhone par Suivi iPhone"},
        {R"({"e":"error","reason":"motors owned","by":"   "})", "l'iPhone refuse : motors owned"},
        {R"({"e":"error","reason":"motors owned"})", "l'iPhone refuse : motors owned"},
        {R"({"e":"error"})", "l'iPhone refuse : refus"},
        {R"({"e":"error","reason":"busy","by":"x"})", "l'iPhone refuse : busy"},
        {R"({"e":"error","reason":3})", "l'iPhone refuse : 3"},
    };
    std::int64_t echecs = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ligne);
        statut(c.ligne);
        EXPECT_EQ(be->derniere_erreur().value_or(""), c.phrase);
        EXPECT_EQ(be->echecs(), ++echecs);
        EXPECT_GE(messages(prefixe() + c.phrase), 1);
    }
    EXPECT_TRUE(be->connecte());
}

TEST_F(TessarineTest, PhoneTextsLoseControlCharactersAndAreCut) {
    creer();
    connecter();
    std::string longue;
    for (int i = 0; i < 300; ++i) longue += "\xc3\xa9";  // é
    Json e = Json::object();
    e["e"] = "error";
    e["reason"] = "motors owned";
    e["by"] = "Bob\x1b[31m\n\tEvil\x07" + longue;
    tel.envoyer(e);
    barriere();
    const std::string derniere = be->derniere_erreur().value_or("");
    const std::string debut = "moteurs tenus sur l'iPhone par Bob[31mEvil";
    EXPECT_EQ(derniere.substr(0, debut.size()), debut);
    EXPECT_EQ(longueur(derniere), longueur("moteurs tenus sur l'iPhone par ") + TessarineBackend::TEXTE_TELEPHONE_MAX);
    EXPECT_EQ(derniere, sans_controles(derniere));

    e["by"] = "";
    e["reason"] = std::string("busy\r\n\x1b") + std::string(500, 'x');
    tel.envoyer(e);
    barriere();
    const std::string refus = be->derniere_erreur().value_or("");
    EXPECT_EQ(refus, "l'iPhone refuse : busy" + std::string(TessarineBackend::TEXTE_TELEPHONE_MAX - 4, 'x'));
    for (const auto& r : journal_lu()) {
        EXPECT_EQ(r.message, sans_controles(r.message));
        EXPECT_LT(longueur(r.message), 200u);
    }
}

// ---------------------------------------------------------------------------------------------
// Line protocol

TEST_F(TessarineTest, LinesAreCutAtLineFeedsWhateverTheReads) {
    creer();
    connecter();
    const double t = horloge->maintenant();
    // One line over two reads.
    tel.envoyer_brut(R"({"e":"po)");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tel.envoyer_brut("ng\",\"t\":" + std::to_string(t - 0.25) + "}\r\n");
    ASSERT_TRUE(attendre([&] { return std::fabs(be->latency_ms() - 250.0) < 1e-6; }));
    // Two lines in one read, handled in order; blank lines skipped.
    tel.envoyer_brut("  \r\n{\"e\":\"pong\",\"t\":" + std::to_string(t - 0.5) + "}\n\n{\"e\":\"pong\",\"t\":" +
                     std::to_string(t - 0.125) + "}\n");
    ASSERT_TRUE(attendre([&] { return std::fabs(be->latency_ms() - 125.0) < 1e-6; }));
    // A pong from the future, or one whose round trip is past any measure (t = -1e308), is no
    // round trip and leaves the latency as it was; so does one without a number.
    tel.envoyer_brut("{\"e\":\"pong\",\"t\":" + std::to_string(t + 5.0) + "}\n");
    tel.envoyer_brut("{\"e\":\"pong\",\"t\":-1e308}\n");
    tel.envoyer_brut(R"({"e":"pong","t":"1000"})" "\n");
    // A status line sent after them, seen once handled, tells that they were read too.
    tel.envoyer_brut(R"({"e":"status","pan":0.375,"tilt":0,"zoom":0})" "\n");
    ASSERT_TRUE(attendre([&] {
        auto p = be->get_position();
        return p && p->pan == 0.375;
    }));
    EXPECT_TRUE(std::isfinite(be->latency_ms()));
    EXPECT_DOUBLE_EQ(be->latency_ms(), 125.0);
    EXPECT_TRUE(be->connecte());
}

TEST_F(TessarineTest, UnreadableOrUnknownLinesChangeNothing) {
    creer();
    connecter();
    tel.pousser_statut();
    barriere();
    const auto avant = journal_lu().size();
    for (const char* ligne : {"\xff\xfe{}", "pas du json", "[1,2]", "42", R"({"x":1})", R"({"e":"inconnu"})",
                              R"({"e":5})", "\t  "}) {
        tel.envoyer_brut(std::string(ligne) + "\n");
    }
    barriere();
    EXPECT_TRUE(be->connecte());
    EXPECT_EQ(tel.ouvertes(), 1);
    EXPECT_EQ(be->echecs(), 0);
    EXPECT_TRUE(be->get_position());
    EXPECT_EQ(journal_lu().size(), avant);
}

TEST_F(TessarineTest, UnendedLineBeyondTheBoundDropsTheLinkOnce) {
    creer();
    connecter();
    // A line under the bound, however long, is an ordinary line.
    statut(R"({"e":"status","pan":0.25,"bourrage":")" + std::string(60000, 'a') + "\"}");
    ASSERT_TRUE(be->get_position());
    EXPECT_EQ(be->get_position()->pan, 0.25);
    tel.envoyer_brut(std::string(TessarineBackend::LIGNE_MAX + 10000, 'a'));
    ASSERT_TRUE(attendre([&] { return !be->connecte(); }));
    EXPECT_EQ(messages("octets sans fin de ligne, liaison coupée"), 1);
    EXPECT_EQ(messages(prefixe() + "ligne de plus de 65536 octets sans fin de ligne, liaison coupée"), 1);
    EXPECT_EQ(messages("liaison perdue"), 1);
    EXPECT_FALSE(be->get_position());
    // Reopened in the background like any lost link.
    horloge->avancer(0.6);
    ASSERT_TRUE(tel.attendre_liaisons(2, 3.0));
    laisser_tourner();
    EXPECT_EQ(messages("octets sans fin de ligne"), 1);
}

// ---------------------------------------------------------------------------------------------
// Loss, reconnection, closing

TEST_F(TessarineTest, LostLinkForgetsTheStateAndComesBackWithTheHeldOrder) {
    creer();
    connecter();
    be->set_authority(true);
    ASSERT_TRUE(attendre([&] { return tel.remote(); }));
    tel.pousser_statut();
    barriere();
    ASSERT_EQ(be->remote_authority(), true);
    EXPECT_TRUE(be->move(0.3, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 1, 3.0));

    tel.raccrocher();
    ASSERT_TRUE(attendre([&] { return !be->connecte(); }));
    EXPECT_EQ(messages(prefixe() + "liaison perdue, reprise en tâche de fond"), 1);
    EXPECT_EQ(be->remote_authority(), false);
    EXPECT_FALSE(be->get_position());
    // An order given while the link is down is lost, and held.
    EXPECT_FALSE(be->move(-0.4, 0).value());
    EXPECT_EQ(be->derniere_erreur().value_or(""), "liaison Tessarine fermée");

    horloge->avancer(0.45);
    laisser_tourner();
    EXPECT_EQ(tel.liaisons(), 1);
    horloge->avancer(0.1);
    ASSERT_TRUE(tel.attendre_liaisons(2, 3.0));
    ASSERT_TRUE(attendre([&] { return be->reconnexions() == 1; }));
    EXPECT_TRUE(attendre([&] { return messages("Tessarine reconnecté → 127.0.0.1:" + std::to_string(tel.port())) == 1; }));
    ASSERT_TRUE(tel.attendre_ordres("move", 2, 3.0)) << [&] {
        std::string d;
        for (const auto& l : tel.lignes()) d += std::to_string(l.liaison) + " " + l.texte + "\n";
        for (const auto& r : journal_lu()) d += r.message + "\n";
        return d;
    }();
    std::vector<std::string> sur_la_nouvelle;
    for (const auto& l : tel.lignes()) {
        if (l.liaison == 2) sur_la_nouvelle.push_back(l.texte);
    }
    ASSERT_GE(sur_la_nouvelle.size(), 3u);
    EXPECT_EQ(sur_la_nouvelle[0], R"({"c":"hello","protocol":1})");
    EXPECT_EQ(sur_la_nouvelle[1], R"({"c":"authority","remote":true})");
    EXPECT_EQ(sur_la_nouvelle[2], R"({"c":"move","pan":-0.4,"tilt":0.0})");
    // Before any status on the new link an order is reported sent.
    EXPECT_TRUE(be->move(0.5, 0).value());
    EXPECT_EQ(messages("liaison perdue"), 1);
}

TEST_F(TessarineTest, FailedReopeningsDoubleTheWaitUpToTenSeconds) {
    creer();
    connecter();
    tel.refuser(true);
    tel.raccrocher();
    ASSERT_TRUE(attendre([&] { return !be->connecte(); }));
    const double perte = horloge->maintenant();
    double prochaine = perte + 0.5;
    const double attentes[] = {1.0, 2.0, 4.0, 8.0, 10.0, 10.0, 10.0};
    const double vers[] = {0.5, 1.5, 3.5, 7.5, 15.5, 25.5, 35.5};  // after the loss
    std::int64_t echecs = be->echecs();
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(prochaine - perte, vers[i], 0.01);
        horloge->avancer(prochaine - 0.05 - horloge->maintenant());
        laisser_tourner();
        EXPECT_EQ(be->echecs(), echecs);
        horloge->avancer(prochaine + 0.001 - horloge->maintenant());
        ASSERT_TRUE(attendre([&] { return be->echecs() == echecs + 1; }));
        ++echecs;
        ASSERT_TRUE(attendre([&] { return messages("reprise échouée") == i + 1; }));
        char attendu[64];
        std::snprintf(attendu, sizeof attendu, "prochaine dans %.1f s", attentes[i]);
        const auto j = journal_lu();
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(j.back().niveau, journal::Niveau::DEBUG);
        EXPECT_EQ(j.back().message.rfind("Tessarine : reprise échouée (", 0), 0u) << j.back().message;
        EXPECT_NE(j.back().message.find(attendu), std::string::npos) << j.back().message;
        EXPECT_EQ(be->derniere_erreur().value_or(""), "[Errno 111] Connection refused");
        prochaine = horloge->maintenant() + attentes[i];
    }
    tel.refuser(false);
    horloge->avancer(prochaine + 0.001 - horloge->maintenant());
    ASSERT_TRUE(tel.attendre_liaisons(2, 3.0));
    EXPECT_TRUE(attendre([&] { return be->reconnexions() == 1; }));
}

TEST_F(TessarineTest, CloseStopsTheMotorsAndNothingReopens) {
    creer();
    be->close();  // before any connect: nothing
    connecter();
    // The phone's answer to the ping is taken in first: a reply reaching the closed socket
    // would reset the link, and the phone could lose the "stop" it has not read yet.
    EXPECT_TRUE(be->move(0.3, 0).value());
    barriere();
    EXPECT_TRUE(be->zoom(0.3).value());
    be->close();
    ASSERT_TRUE(tel.attendre_ouvertes(0, 3.0));
    EXPECT_EQ(tel.textes().back(), R"({"c":"stop"})");
    be->close();
    for (int i = 0; i < 3; ++i) {
        horloge->avancer(1.0);
        laisser_tourner();
    }
    EXPECT_EQ(tel.liaisons(), 1);
    EXPECT_EQ(messages("liaison perdue"), 0);
    EXPECT_FALSE(be->move(0.3, 0).value());
    EXPECT_EQ(be->derniere_erreur().value_or(""), "liaison Tessarine fermée");
    // connect opens it again; that is no background reconnection.
    connecter();
    EXPECT_EQ(tel.liaisons(), 2);
    EXPECT_EQ(be->reconnexions(), 0);
    EXPECT_TRUE(be->move(0.5, 0).value());
    horloge->avancer(0.11);
    ASSERT_TRUE(tel.attendre_ordres("move", 3, 3.0));
    EXPECT_EQ(tel.textes("move").back(), R"({"c":"move","pan":0.5,"tilt":0.0})");
}

TEST_F(TessarineTest, ConnectRaisesWhenNobodyAnswersAndStartsNoUpkeep) {
    tel.refuser(true);
    creer();
    EXPECT_THROW(be->connect(), ErreurConnexion);
    tel.refuser(false);
    for (int i = 0; i < 3; ++i) {
        horloge->avancer(1.0);
        laisser_tourner();
    }
    EXPECT_EQ(tel.liaisons(), 0);
    EXPECT_EQ(be->reconnexions(), 0);
}

// With the real clock and the real time rules: the phone's 10 Hz status and the upkeep's
// repetition keep a held order going and the authority readable.
TEST(TessarineHorlogeReelle, HeldOrderAndStatusOnTheRealClock) {
    TelephoneSimule tel;  // status every 0.1 s
    TessarineBackend be("127.0.0.1", tel.port(), 80.0, 1.0);
    be.set_authority(true);
    be.connect();
    ASSERT_TRUE(attendre([&] { return be.remote_authority() == true; }));
    ASSERT_TRUE(be.get_position());
    EXPECT_TRUE(be.move(0.3, 0).value());
    ASSERT_TRUE(tel.attendre_ordres("move", 3, 3.0));
    for (const auto& t : tel.textes("move")) EXPECT_EQ(t, R"({"c":"move","pan":0.3,"tilt":0.0})");
    EXPECT_TRUE(be.stop().value());
    be.close();
    ASSERT_TRUE(tel.attendre_ouvertes(0, 3.0));
    EXPECT_EQ(be.remote_authority(), false);
}

TEST(TessarineDelais, DefaultsAreTheBackendsConstants) {
    const DelaisTessarine d;
    EXPECT_EQ(d.repeat_s, TessarineBackend::_REPEAT_S);
    EXPECT_EQ(d.ping_s, TessarineBackend::_PING_S);
    EXPECT_EQ(d.status_perime_s, TessarineBackend::_STATUS_PERIME_S);
    EXPECT_EQ(d.reconnexion_s, TessarineBackend::_RECONNEXION_S);
    EXPECT_EQ(d.reconnexion_max_s, TessarineBackend::_RECONNEXION_MAX_S);
    EXPECT_EQ(d.reprise_refus_s, TessarineBackend::_REPRISE_REFUS_S);
    EXPECT_EQ(d.tic_s, TessarineBackend::_REPEAT_S);
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(TessarineAdresses, IsTessarineUrl) {
    struct Cas {
        const char* url;
        bool attendu;
    };
    const Cas cas[] = {
        {"rtsp://192.168.1.20:8554/tessarine", true},
        {"  RTSP://Phone.local/TESSARINE  ", true},
        {"rtsp://h/tessarine/", true},
        {"rtsp://h/tessarine?x=1", true},
        {"rtsp://h//tessarine", true},
        {"rtsp://user:code@h/tessarine", true},
        {"rtsp://h/tessarine/live", false},
        {"http://h/tessarine", false},
        {"rtsp://h/tessarine#x", false},
        {"rtsp://h", false},
        {"rtsp://h/", false},
        {"", false},
    };
    for (const auto& c : cas) EXPECT_EQ(is_tessarine_url(c.url), c.attendu) << c.url;
}

TEST(TessarineAdresses, CodeIsThePasswordAsWritten) {
    struct Cas {
        const char* url;
        const char* code;
    };
    const Cas cas[] = {
        {"rtsp://iphone:4321@192.168.1.20:8554/tessarine", "4321"},
        {" rtsp://u:a%40b@h/tessarine ", "a%40b"},
        {"rtsp://u:p:q@x@h/tessarine", "p:q@x"},
        {"rtsp://h/tessarine", ""},
        {"rtsp://iphone@h/tessarine", ""},
        {"rtsp://iphone:@h/tessarine", ""},
        {"rtsp://u:p@[::1/tessarine", ""},
        {"rtsp://u:p@::1]/tessarine", ""},
        {"rtsp://u:p@[::1]:8554/tessarine", "p"},
        {"rtsp:u:p@h/tessarine", ""},
        {"//u:p@h/x", "p"},
        {"rtsp://h/a@b:c", ""},
    };
    for (const auto& c : cas) EXPECT_EQ(tessarine_code(c.url), c.code) << c.url;
}

}  // namespace
