#include "vistrel/journal.hpp"

#include <gtest/gtest.h>

using namespace vistrel;
using journal::FilJournal;
using journal::Niveau;

namespace {

journal::Enregistrement enr(Niveau n, std::string msg, std::string nom = "pouls") {
    return {std::move(nom), n, std::move(msg), 1.7e9, {}};
}

}  // namespace

TEST(FilJournal, DeltaEtCapacite) {
    FilJournal fil;
    auto d = fil.depuis(0);
    EXPECT_TRUE(d.lignes.empty());
    EXPECT_EQ(d.dernier, 0);
    for (int i = 1; i <= 3100; ++i) fil.emettre(enr(Niveau::INFO, "ligne " + std::to_string(i)));
    d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 1500u);
    EXPECT_EQ(d.lignes.front().seq, 1601);
    EXPECT_EQ(d.lignes.back().seq, 3100);
    EXPECT_EQ(d.dernier, 3100);
    d = fil.depuis(3000);
    ASSERT_EQ(d.lignes.size(), 100u);
    EXPECT_EQ(d.lignes.front().seq, 3001);
    EXPECT_TRUE(fil.depuis(3100).lignes.empty());
    EXPECT_TRUE(fil.depuis(99999).lignes.empty());
    EXPECT_EQ(fil.depuis(99999).dernier, 3100);
    EXPECT_EQ(fil.depuis(0, 3000).lignes.front().seq, 101) << "l'anneau garde les 3000 dernières";
}

TEST(FilJournal, FormeDesLignes) {
    FilJournal fil;
    fil.emettre(enr(Niveau::WARNING, "cœur lent"));
    auto e = enr(Niveau::ERROR, "ouverture rtsp://admin:secret@10.0.0.5:554/flux?password=abc&x=1");
    e.trace = "ConnectionError: refusée";
    fil.emettre(e);
    auto d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 2u);
    EXPECT_EQ(d.lignes[0].niveau, "warning");
    EXPECT_EQ(d.lignes[0].texte, "pouls  cœur lent");
    EXPECT_DOUBLE_EQ(d.lignes[0].t, 1.7e9);
    EXPECT_EQ(d.lignes[1].texte, "pouls  ouverture rtsp://10.0.0.5:554/flux?password=***&x=1\nConnectionError: refusée");
    Json j = journal::en_json(d);
    std::vector<std::string> cles;
    for (auto& [k, v] : j.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"lignes", "dernier", "maintenant"}));
    std::vector<std::string> cles_ligne;
    for (auto& [k, v] : j["lignes"][0].items()) cles_ligne.push_back(k);
    EXPECT_EQ(cles_ligne, (std::vector<std::string>{"seq", "t", "niveau", "texte"}));
}

TEST(FilJournal, ViderGardeLaNumerotationEtLaisseLaMarque) {
    auto& fil = *journal::FIL();
    journal::ajouter_destination(journal::FIL());
    journal::logger("essai").info("avant");
    auto dernier = fil.depuis(0).dernier;
    journal::vider();
    journal::logger("essai").debug("jamais dans l'anneau");
    journal::retirer_destination(journal::FIL());
    auto d = fil.depuis(0);
    ASSERT_EQ(d.lignes.size(), 1u);
    EXPECT_EQ(d.lignes[0].seq, dernier + 1);
    EXPECT_EQ(d.lignes[0].texte, std::string("journal  ") + journal::MARQUE_VIDE);
    EXPECT_EQ(d.lignes[0].niveau, "info");
    EXPECT_EQ(fil.depuis(dernier).lignes.size(), 1u);
}

TEST(FilJournal, SeuilInfo) {
    FilJournal fil;
    EXPECT_EQ(fil.seuil(), Niveau::INFO);
}
