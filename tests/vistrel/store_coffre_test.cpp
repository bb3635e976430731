// The credential stores: the 0600 file of a machine without a desktop service, and the
// Secret Service, on a keyring the test starts for itself.
#include "vistrel/store/coffre.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pairs/trousseau.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::store {
namespace {

class Coffre : public essai::DossierDonnees {};

TEST_F(Coffre, FichierAtomiqueEtPrive) {
    const fs::path p = dir / FICHIER_IDENTIFIANTS;
    {
        CoffreFichier c(p);
        EXPECT_EQ(c.identifiants(), std::vector<std::int64_t>{});
        EXPECT_FALSE(fs::exists(p));
        c.mettre(3, "rtsp://u:p@h3/");
        c.mettre(12, "rtsp://u:p@h12/");
        c.retirer(99);  // absent: nothing written
    }
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(lire(p), "{\n  \"identifiants\": {\n    \"3\": \"rtsp://u:p@h3/\",\n    \"12\": \"rtsp://u:p@h12/\"\n  }\n}");
    CoffreFichier relu(p);
    EXPECT_EQ(*relu.lire(12), "rtsp://u:p@h12/");
    relu.retirer(3);
    EXPECT_EQ(CoffreFichier(p).identifiants(), std::vector<std::int64_t>{12});
    // A refused write fails the change and leaves memory as it was.
    CoffreFichier ailleurs(dir / "manque" / FICHIER_IDENTIFIANTS);
    EXPECT_THROW(ailleurs.mettre(1, "rtsp://u:p@h/"), ErreurOS);
    EXPECT_FALSE(ailleurs.lire(1));
}

TEST_F(Coffre, FichierAbimeMisDeCoteSansRienMontrer) {
    const fs::path p = dir / FICHIER_IDENTIFIANTS;
    ecrire(p, "{\"identifiants\": {\"1\": \"rtsp://admin:motdepasse@h/\"");
    CoffreFichier c(p);
    EXPECT_EQ(c.identifiants(), std::vector<std::int64_t>{});
    EXPECT_TRUE(fs::exists(dir / "identifiants.json.corrompu"));
    for (auto& t : textes_crochet()) EXPECT_EQ(t.find("motdepasse"), std::string::npos) << t;
    ecrire(p, R"({"identifiants": {"1": 5, "x": "a", "-2": "b", "4": "rtsp://h/"}})");
    EXPECT_EQ(CoffreFichier(p).identifiants(), std::vector<std::int64_t>{4});
}

TEST_F(Coffre, SecretService) {
    // A keyring of the test's own, never the user's.
    essai::TrousseauSession trousseau;
    if (trousseau.refus()) {
        // The README's packages bring one: under CI a missing keyring is a fault of the set-up.
        if (std::getenv("CI")) FAIL() << *trousseau.refus();
        GTEST_SKIP() << *trousseau.refus();
    }
    auto c = coffre_secret_service(dir);
    ASSERT_TRUE(c) << "le trousseau de test ne répond pas au magasin";
    const std::int64_t id = 7;
    // Another data folder neither sees nor cleans these items.
    auto autre = coffre_secret_service(dir / "autre");
    autre->mettre(id, "rtsp://autre@essai/");
    c->mettre(id, "rtsp://u:p@essai/");
    EXPECT_EQ(*c->lire(id), "rtsp://u:p@essai/");
    c->mettre(id, "rtsp://u:q@essai/");
    EXPECT_EQ(*c->lire(id), "rtsp://u:q@essai/");
    auto ids = c->identifiants();
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
    c->retirer(id);
    EXPECT_FALSE(c->lire(id));
    EXPECT_NO_THROW(c->retirer(id));
    EXPECT_EQ(*autre->lire(id), "rtsp://autre@essai/");
    EXPECT_EQ(autre->identifiants(), std::vector<std::int64_t>{id});
    autre->retirer(id);
}

}  // namespace
}  // namespace vistrel::store
