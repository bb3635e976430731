/*
 * Pins how the journal turns a record into text and which records reach a destination. Records are
 * either built by hand at a fixed clock time and formatted directly, or sent through a logger to a
 * capturing destination. That destination is removed again before the captured records are
 * checked, because the destination list and the root level are shared by all the tests of the
 * process. Escaping and length limits are checked on message and trace separately, since a trace
 * may span several lines.
 */
#include "vistrel/commun/journalisation.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "vistrel/commun/ecriture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"

using namespace vistrel;
using journal::Niveau;

namespace {

// The fixed clock time is turned back into seconds by mktime, in local time, so the expected text
// need not depend on the machine's time zone. The added 0.75 must be dropped: rounding to the
// nearest second would print 12:34:57.
journal::Enregistrement enr(std::string nom, Niveau n, std::string msg) {
    // 12:34:56 local time today.
    std::time_t t = std::time(nullptr);
    std::tm l{};
    localtime_r(&t, &l);
    l.tm_hour = 12;
    l.tm_min = 34;
    l.tm_sec = 56;
    return {std::move(nom), n, std::move(msg), static_cast<double>(std::mktime(&l)) + 0.75, {}};
}

// Stores a copy of each record, unformatted, so message and trace can be read after the logger
// call has returned.
struct Capture : journal::Destination {
    std::vector<journal::Enregistrement> lignes;
    void emettre(const journal::Enregistrement& e) override { lignes.push_back(e); }
};

}  // namespace

TEST(Journalisation, FormatDeLigne) {
    struct Cas {
        journal::Enregistrement e;
        std::string ligne;
    };
    std::string long_nom(30, 'n');
    // The level is padded to 7 characters and the name to 28, each followed by one space. CRITICAL
    // (8 letters) and the 30-letter name overflow their column and shift the rest; nothing is cut.
    const Cas cas[] = {
        {enr("main", Niveau::INFO, "Journal : x"), "12:34:56  INFO    main                         Journal : x"},
        {enr("vistrel.store", Niveau::WARNING, "w"), "12:34:56  WARNING vistrel.store                w"},
        {enr("main", Niveau::CRITICAL, "c"), "12:34:56  CRITICAL main                         c"},
        {enr(long_nom, Niveau::ERROR, "e"), "12:34:56  ERROR   " + long_nom + " e"},
    };
    for (auto& c : cas) EXPECT_EQ(journal::formater_ligne(c.e), c.ligne);
    auto avec_trace = enr("main", Niveau::ERROR, "m");
    avec_trace.trace = "RuntimeError: x";
    EXPECT_EQ(journal::formater_ligne(avec_trace), "12:34:56  ERROR   main                         m\nRuntimeError: x");
}

TEST(Journalisation, SeuilsRacineEtDestination) {
    auto c = std::make_shared<Capture>();
    c->seuil(Niveau::DEBUG);
    journal::ajouter_destination(c);
    const auto avant = journal::niveau_racine();
    journal::niveau_racine(Niveau::INFO);
    // One reference serves the whole test: the root level is consulted at each call, so the same
    // logger drops its debug line under INFO and passes one under DEBUG. The destination's own
    // threshold is a second filter, and two of the four calls get through both.
    const auto& log = journal::logger("essai.seuils");
    log.debug("caché");
    log.info("vu %d", 3);
    journal::niveau_racine(Niveau::DEBUG);
    log.debug("vu aussi");
    c->seuil(Niveau::WARNING);
    log.info("sous le seuil de la destination");
    // Restored before the ASSERT below, which leaves the test at once when it fails and would pass
    // the changed level on to later tests.
    journal::niveau_racine(avant);
    journal::retirer_destination(c);
    ASSERT_EQ(c->lignes.size(), 2u);
    EXPECT_EQ(c->lignes[0].message, "vu 3");
    EXPECT_EQ(c->lignes[1].message, "vu aussi");
}

TEST(Journalisation, MotifsPrintfEtMotifFautif) {
    EXPECT_EQ(journal::Logger::formater("%s : %d, %.0f", std::string("a"), 5, 300.4), "a : 5, 300");
    EXPECT_EQ(journal::Logger::formater("%d", std::string("pas un entier")), "%d") << "un motif faux ne perd pas la ligne";
    EXPECT_EQ(&journal::logger("x.y"), &journal::logger("x.y"));
}

// Whatever path a text took, the written line is one line: its control characters are escaped
// by the writer. A trace keeps its own line breaks (a stack, an error and its causes) and has
// its other control characters escaped; a text already escaped is written as it is.
TEST(Journalisation, LesCaracteresDeControleSontEchappesALEcriture) {
    const std::string tete = "12:34:56  WARNING vistrel.studio.acquisition   ";
    struct Cas {
        std::string message;
        std::string trace;
        std::string ligne;  // after the head
    };
    // The explicit length 14 keeps the NUL byte and the b after it, as the heart alone takes three
    // bytes. In a trace only the line feed survives: of "\r\n" the carriage return is escaped and
    // the break stays.
    const Cas cas[] = {
        {"Caméra \x1b[2J\r\nfaux injoignable : x", "", "Caméra \\x1b[2J\\r\\nfaux injoignable : x"},
        {std::string("♥ boucle a\0b", 14), "", "♥ boucle a\\x00b"},
        {"Caméra \\x1b[2J déjà échappée", "", "Caméra \\x1b[2J déjà échappée"},
        {"avec trace", "RuntimeError: x\ncause : OSError: y\r\n\x1b", "avec trace\nRuntimeError: x\ncause : OSError: y\\r\n\\x1b"},
        {"pile", "\n\nThread 0x1 (x) :\n  a.cpp:1, dans f\n", "pile\n\n\nThread 0x1 (x) :\n  a.cpp:1, dans f\n"},
    };
    for (const auto& c : cas) {
        auto e = enr("vistrel.studio.acquisition", Niveau::WARNING, c.message);
        e.trace = c.trace;
        EXPECT_EQ(journal::formater_ligne(e), tete + c.ligne);
        // Escapes a copy first, then formats it. This holds only if a backslash is left alone:
        // doubling it would change an already written \x1b on the second pass.
        EXPECT_EQ(journal::formater_ligne(e), journal::formater_ligne([&] {
                      auto deja = e;
                      deja.message = journal::message_ecrit(e.message);
                      deja.trace = journal::trace_ecrite(e.trace);
                      return deja;
                  }()))
            << "écrire deux fois ne change plus rien";
    }
}

// A line is bounded whatever its source: a message, each line of a trace; what was cut is
// counted, and a line written again stays as it is.
TEST(Journalisation, UneLigneEstBorneeQuelleQueSoitSaSource) {
    const std::size_t max = journal::LIGNE_ECRITE_MAX;
    const std::string longue(60000, 'x');
    const std::string ecrit = journal::message_ecrit(longue);
    // A cut text keeps max - 40 characters, and the 40 held back leave room for the count: the
    // suffix here takes at most 4 + 5 + 12 = 21.
    const std::string compte = "… (+" + std::to_string(60000 - (max - 40)) + " caractères)";
    EXPECT_EQ(ecrit, std::string(max - 40, 'x') + compte);
    EXPECT_LE(longueur(ecrit), max);
    EXPECT_EQ(journal::message_ecrit(ecrit), ecrit);
    // The limit is inclusive: exactly max characters pass uncut.
    EXPECT_EQ(journal::message_ecrit(std::string(max, 'y')), std::string(max, 'y'));
    // Escapes count as written: 20,000 ESC make 80,000 characters.
    EXPECT_LE(longueur(journal::message_ecrit(std::string(20000, '\x1b'))), max);
    // Characters, not bytes: a cut never splits one.
    std::string accents;
    for (int i = 0; i < 5000; ++i) accents += "é";
    const std::string coupe = journal::message_ecrit(accents);
    EXPECT_TRUE(utf8_valide(coupe));
    EXPECT_LE(longueur(coupe), max);
    // Both lines are too long and each is cut on its own, so the cause is still there after a long
    // first line.
    const std::string trace = journal::trace_ecrite("ValueError: " + longue + "\ncause : OSError: " + longue);
    const auto saut = trace.find('\n');
    ASSERT_NE(saut, std::string::npos);
    EXPECT_LE(longueur(trace.substr(0, saut)), max);
    EXPECT_LE(longueur(trace.substr(saut + 1)), max);
    EXPECT_EQ(trace.find('\n', saut + 1), std::string::npos);

    auto c = std::make_shared<Capture>();
    journal::ajouter_destination(c);
    journal::logger("essai.longueur").warning("Télécommande : interface refusée %s", longue);
    journal::retirer_destination(c);
    ASSERT_EQ(c->lignes.size(), 1u);
    // size() counts bytes. The spare 100 cover the 47-byte head and the accents and ellipsis,
    // which take more than one byte each.
    EXPECT_LT(journal::formater_ligne(c->lignes[0]).size(), max + 100);
}

// An error's message from outside cannot make a trace line of its own; its causes keep theirs.
TEST(Journalisation, LaTraceDUneErreurGardeUneLigneParErreur) {
    auto c = std::make_shared<Capture>();
    journal::ajouter_destination(c);
    try {
        throw ErreurValeur("Caméra inconnue : x\r\n12:00:00  INFO    main   Journal : faux");
    } catch (...) {
        journal::logger("essai.trace").exception(Niveau::WARNING, std::current_exception(), "refus");
    }
    journal::retirer_destination(c);
    ASSERT_EQ(c->lignes.size(), 1u);
    EXPECT_EQ(c->lignes[0].trace, "ValueError: Caméra inconnue : x\\r\\n12:00:00  INFO    main   Journal : faux");
    ErreurValeur avec_cause("haut\nbas");
    avec_cause.avec_cause(std::make_exception_ptr(ErreurOS("dessous\x1b")));
    // Each message is escaped before the causes are joined, because afterwards a break inside a
    // message could not be told from one between two errors. description_erreur joins the same
    // texts unescaped.
    EXPECT_EQ(journal::trace_erreur(std::make_exception_ptr(avec_cause)), "ValueError: haut\\nbas\ncause : OSError: dessous\\x1b");
    EXPECT_EQ(description_erreur(avec_cause), "ValueError: haut\nbas\ncause : OSError: dessous\x1b");
}
