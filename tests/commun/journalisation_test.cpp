#include "vistrel/commun/journalisation.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace vistrel;
using journal::Niveau;

namespace {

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
    const auto& log = journal::logger("essai.seuils");
    log.debug("caché");
    log.info("vu %d", 3);
    journal::niveau_racine(Niveau::DEBUG);
    log.debug("vu aussi");
    c->seuil(Niveau::WARNING);
    log.info("sous le seuil de la destination");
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
