/*
 * Checks what PTZBackend gives its backends: the numbered journal of exchanges, the failure
 * counters and the default move_all. It also covers the utiliser scope, which connects, runs a
 * body, then stops and closes, as well as clamp and the JSON form of Position. Most backend tests
 * go through Scripte, whose answers and exceptions are set beforehand and whose list of calls
 * shows what ran and in which order.
 */
#include "vistrel/ptz/base.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

// A backend whose answers the test chooses, recording the calls it gets.
class Scripte : public PTZBackend {
public:
    // The 42.0 is the latency handed to the base class, read back through latency_ms().
    Scripte() : PTZBackend(42.0) {}
    // Left unset, these are empty results, which mean that the backend cannot tell, as opposed to
    // true or false.
    Resultat r_move, r_zoom;
    bool move_leve = false, stop_leve = false, close_leve = false, connect_leve = false;
    std::vector<std::string> appels;

    void connect() override {
        // Each call is recorded before it may throw, so that a failed call still shows in the
        // list.
        appels.push_back("connect");
        if (connect_leve) throw ErreurConnexion("injoignable");
    }
    void close() override {
        appels.push_back("close");
        if (close_leve) throw ErreurExecution("close");
    }
    Resultat move(double, double) override {
        appels.push_back("move");
        if (move_leve) throw ErreurValeur("move");
        return r_move;
    }
    Resultat zoom(double) override {
        appels.push_back("zoom");
        return r_zoom;
    }
    Resultat stop() override {
        appels.push_back("stop");
        if (stop_leve) throw ErreurExecution("stop");
        return true;
    }
    using PTZBackend::_noter_echec;
    using PTZBackend::_noter_reponse;
    using PTZBackend::_noter_reponse_lecture;
    using PTZBackend::compter_echec_lecture;
};

// Reduces entries to their sequence numbers, so that a test can compare order and selection at
// once.
std::vector<std::int64_t> numeros(const std::vector<Echange>& v) {
    std::vector<std::int64_t> n;
    for (auto& e : v) n.push_back(e.seq);
    return n;
}

}  // namespace

TEST(PTZBackend, UnNouveauBackendEstVide) {
    Scripte b;
    EXPECT_EQ(b.latency_ms(), 42.0);
    EXPECT_EQ(b.echecs(), 0);
    EXPECT_EQ(b.echecs_suite(), 0);
    EXPECT_FALSE(b.derniere_erreur());
    EXPECT_EQ(b.echange_seq(), 0);
    EXPECT_TRUE(b.echanges_depuis().empty());
    EXPECT_TRUE(b.echanges_depuis(0, true).empty());
    EXPECT_FALSE(b.get_position());
}

TEST(PTZBackend, SansPositionAbsolueParDefaut) {
    Scripte b;
    EXPECT_FALSE(b.sait_aller_a_position());
    // The default answers "cannot tell" and must not fall back on move or zoom, hence the empty
    // list of calls.
    EXPECT_EQ(b.absolute_move(0.5, 0.5, 0.2), std::nullopt);
    EXPECT_TRUE(b.appels.empty());
}

TEST(PTZBackend, OrdresEtLecturesPartagentUneNumerotation) {
    Scripte b;
    b.noter_echange("a", "OK");
    b.noter_echange("b", "OK");
    b.noter_echange("c", "OK");
    b.noter_echange("pos", "OK", 1.0, true);
    b.noter_echange("pos", "OK", 1.0, true);
    b.noter_echange("d", "OK");
    EXPECT_EQ(b.echange_seq(), 6);
    // Reads take numbers 4 and 5, so a listing of orders alone jumps from 3 to 6. A gap in the
    // numbers is therefore not a lost entry.
    EXPECT_EQ(numeros(b.echanges_depuis(0)), (std::vector<std::int64_t>{1, 2, 3, 6}));
    EXPECT_EQ(numeros(b.echanges_depuis(0, true)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(numeros(b.echanges_depuis(3, true)), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_TRUE(b.echanges_depuis(6, true).empty());
    // A cursor from a rebuilt backend, ahead of the numbering.
    EXPECT_TRUE(b.echanges_depuis(50, true).empty());
}

TEST(PTZBackend, LesFilesGardentLeurs200DernieresEntrees) {
    Scripte b;
    // Reads are added at i = 0, 50, 100, 150 and 200, which makes 250 orders and 5 reads, numbered
    // up to 255.
    for (int i = 0; i < 250; ++i) {
        b.noter_echange("ordre", "OK");
        if (i % 50 == 0) b.noter_echange("pos", "OK", 0.0, true);
    }
    auto ordres = b.echanges_depuis(10);
    ASSERT_EQ(ordres.size(), 200u);
    for (auto& e : ordres) EXPECT_FALSE(e.lecture);
    auto tout = b.echanges_depuis(0, true);
    // Orders and reads are bounded separately: 200 orders plus 5 reads. In one shared queue of
    // 200, frequent orders would push out the reads.
    EXPECT_EQ(tout.size(), 205u);  // the five reads are all kept
    EXPECT_EQ(tout.back().seq, 255);
    // The orders kept are the 200 most recent ones.
    EXPECT_EQ(ordres.front().seq, b.echanges_depuis(0).front().seq);
    // The oldest order kept is the one from i = 50. It follows 50 orders and 1 read, so its number
    // is 52.
    EXPECT_GT(ordres.front().seq, 50);
}

TEST(PTZBackend, UneEntreeEstCoupeeArrondieEtCopiee) {
    Scripte b;
    std::string long_texte;
    for (int i = 0; i < 300; ++i) long_texte += "é";
    b.noter_echange(long_texte, long_texte, 12.345);
    b.noter_echange("x", "y", 2.25);
    b.noter_echange("x", "y", 2.75);
    auto v = b.echanges_depuis();
    ASSERT_EQ(v.size(), 3u);
    // The cut counts characters, not bytes, so it cannot split the two-byte "é" and leave invalid
    // UTF-8.
    EXPECT_EQ(v[0].envoye, std::string(long_texte.substr(0, 320)));  // 160 characters, 2 bytes each
    EXPECT_EQ(v[0].recu.size(), 320u);
    EXPECT_EQ(v[0].ms, 12.3);
    // 2.25 and 2.75 are exact in binary and so are true ties, which go to the even digit: 2.2 and
    // 2.8.
    EXPECT_EQ(v[1].ms, 2.2);
    EXPECT_EQ(v[2].ms, 2.8);
    // The time is in seconds since the Unix epoch, not a monotonic clock that starts near zero.
    EXPECT_GT(v[0].t, 1e9);
    Json j = v[1].en_json();
    // The time changes from run to run, so it is copied from the object itself; the rest pins the
    // member order and the text.
    EXPECT_EQ(j.dump(), R"({"seq":2,"t":)" + j["t"].dump() + R"(,"envoye":"x","recu":"y","ms":2.2,"lecture":false})");
    // Changing a returned entry must leave the journal as it was: callers get copies.
    v[0].envoye = "modifié";
    EXPECT_NE(b.echanges_depuis()[0].envoye, "modifié");
}

TEST(PTZBackend, CompteursDEchecs) {
    Scripte b;
    // The error kept is the first line of the message, trimmed, and then at most 200 characters.
    // An empty message is replaced by a name for the error's type, so there is still something to
    // show.
    b._noter_echec(ErreurConnexion("  hôte injoignable\nsuite  "));
    EXPECT_EQ(b.derniere_erreur().value(), "hôte injoignable");
    b._noter_echec(ErreurValeur(std::string(250, 'x')));
    EXPECT_EQ(b.derniere_erreur().value(), std::string(200, 'x'));
    b._noter_echec(ErreurDelai(""));
    EXPECT_EQ(b.derniere_erreur().value(), "TimeoutError");
    EXPECT_EQ(b.echecs(), 3);
    EXPECT_EQ(b.echecs_suite(), 3);
    // An answer ends the run and clears the error, but the total of failures stays.
    b._noter_reponse();
    EXPECT_EQ(b.echecs(), 3);
    EXPECT_EQ(b.echecs_suite(), 0);
    EXPECT_FALSE(b.derniere_erreur());
    b._noter_echec("aucune réponse");
    EXPECT_EQ(b.echecs(), 4);
    EXPECT_EQ(b.echecs_suite(), 1);
    EXPECT_EQ(b.derniere_erreur().value(), "aucune réponse");
}

// Reads and orders keep runs of their own: a read that keeps failing stays said while orders go,
// and the other way round.
TEST(PTZBackend, LectureEtOrdresOntChacunLeurSuite) {
    Scripte b;
    b.compter_echec_lecture("délai dépassé");
    b.compter_echec_lecture("délai dépassé");
    b._noter_reponse();
    EXPECT_EQ(b.echecs(), 2);
    EXPECT_EQ(b.echecs_suite(), 2) << "an order that went does not end the reads' run";
    EXPECT_EQ(b.derniere_erreur().value(), "délai dépassé");
    b._noter_echec("ordre refusé");
    // The run reported is the longer of the two, not their sum: two failed reads and one failed
    // order give 2. Once a read answers, the order's run of 1 is left.
    EXPECT_EQ(b.echecs_suite(), 2);
    EXPECT_EQ(b.derniere_erreur().value(), "ordre refusé") << "the orders' error first";
    b._noter_reponse_lecture();
    EXPECT_EQ(b.echecs_suite(), 1);
    EXPECT_EQ(b.derniere_erreur().value(), "ordre refusé") << "a read that answers does not end the orders' run";
    b._noter_reponse();
    EXPECT_EQ(b.echecs_suite(), 0);
    EXPECT_FALSE(b.derniere_erreur());
    EXPECT_EQ(b.echecs(), 3);
}

TEST(PTZBackend, MoveAllParDefaut) {
    struct Cas {
        Resultat move, zoom, attendu;
    };
    // One false makes the whole false, otherwise one true makes it true. The result stays empty
    // when neither part can tell.
    const std::vector<Cas> cas = {
        {true, std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt},
        {false, true, false},
        {true, false, false},
        {true, true, true},
        {std::nullopt, true, true},
    };
    for (auto& c : cas) {
        Scripte b;
        b.r_move = c.move;
        b.r_zoom = c.zoom;
        EXPECT_EQ(b.move_all(0.1, 0.2, 0.3), c.attendu);
        // zoom is called even after move answered false
        EXPECT_EQ(b.appels, (std::vector<std::string>{"move", "zoom"}));
    }
    Scripte b;
    b.move_leve = true;
    EXPECT_THROW(b.move_all(0, 0, 0), ErreurValeur);
    // Unlike an answer of false, an exception from move leaves at once, and zoom is not called.
    EXPECT_EQ(b.appels, (std::vector<std::string>{"move"}));
}

TEST(PTZBackend, UtilisationDansUnePortee) {
    {
        Scripte b;
        const int r = utiliser(b, [](PTZBackend&) { return 7; });
        EXPECT_EQ(r, 7);
        EXPECT_EQ(b.appels, (std::vector<std::string>{"connect", "stop", "close"}));
    }
    {
        // The body's error reaches the caller, after stop and close.
        Scripte b;
        b.stop_leve = true;
        // The body throws and stop throws too; the caller must get the body's error, since the
        // other would hide the cause.
        EXPECT_THROW(utiliser(b, [](PTZBackend&) { throw std::out_of_range("corps"); }), std::out_of_range);
        EXPECT_EQ(b.appels, (std::vector<std::string>{"connect", "stop", "close"}));
    }
    {
        // stop's error propagates once close has run; close's error takes its place.
        Scripte b;
        b.stop_leve = true;
        try {
            utiliser(b, [](PTZBackend&) {});
            FAIL();
        } catch (const ErreurExecution& e) {
            EXPECT_STREQ(e.what(), "stop");
        }
        EXPECT_EQ(b.appels.back(), "close");
        Scripte c;
        c.stop_leve = c.close_leve = true;
        try {
            utiliser(c, [](PTZBackend&) {});
            FAIL();
        } catch (const ErreurExecution& e) {
            EXPECT_STREQ(e.what(), "close");
        }
    }
    {
        // A failed connect does not enter the scope.
        Scripte b;
        b.connect_leve = true;
        bool entre = false;
        // With no connection there is nothing to stop or close, so neither is called.
        EXPECT_THROW(utiliser(b, [&](PTZBackend&) { entre = true; }), ErreurConnexion);
        EXPECT_FALSE(entre);
        EXPECT_EQ(b.appels, (std::vector<std::string>{"connect"}));
    }
}

TEST(Clamp, BorneApresLeControleDeFinitude) {
    EXPECT_EQ(clamp(1.7), 1.0);
    EXPECT_EQ(clamp(-3.0), -1.0);
    EXPECT_EQ(clamp(0.25, 0.0, 1.0), 0.25);
    // With bounds the wrong way round the lower one wins: 5 is first cut to 1, then raised to 2.
    EXPECT_EQ(clamp(5.0, 2.0, 1.0), 2.0);
    EXPECT_EQ(clamp(Json(-3)), -1.0);
    EXPECT_EQ(clamp(Json(" 0.5 ")), 0.5);
    EXPECT_EQ(clamp(Json(true)), 1.0);
    // Infinities are refused rather than brought to a bound. A division gone wrong would otherwise
    // come out as a full-speed order.
    for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        try {
            clamp(v);
            FAIL() << v;
        } catch (const ErreurValeur& e) {
            EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
        }
    }
    try {
        clamp(Json("nan"));
        FAIL();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
    }
    try {
        clamp(Json("abc"));
        FAIL();
    } catch (const ErreurValeur& e) {
        // A text that is not a number raises the same type of error with another message, while
        // null, below, raises ErreurType.
        EXPECT_STRNE(e.what(), "une valeur numérique finie est requise");
    }
    EXPECT_THROW(clamp(Json(nullptr)), ErreurType);
}

TEST(Position, MembresDansLOrdreEtMembresPropres) {
    Position p;
    p.pan = 0.5;
    p.zoom = 0.0;
    p.moving = true;
    p.autres["simulated"] = true;
    // The tilt was not set and is left out, whereas a zoom of 0.0 was set and is written. The
    // backend's own members come last.
    EXPECT_EQ(p.en_json().dump(), R"({"pan":0.5,"zoom":0.0,"moving":true,"simulated":true})");
}
