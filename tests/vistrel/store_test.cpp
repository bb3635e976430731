// Set-aside copies of damaged state files, and the two thin settings stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/reglages.hpp"

namespace vistrel::store {
namespace {

using essai::DossierDonnees;
using journal::Niveau;

class StoreMiseDeCote : public DossierDonnees {};

TEST_F(StoreMiseDeCote, UneCopieMiseDeCoteNeRemplaceJamaisLaPrecedente) {
    const fs::path p = dir / "cameras.json";
    const std::vector<std::string> contenus = {"{abimé", "", "[1,"};
    for (std::size_t i = 0; i < contenus.size(); ++i) {
        ecrire(p, contenus[i]);
        EXPECT_FALSE(_lire_json(p, "Carnet de caméras").has_value());
        EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_EQ(lire(dir / "cameras.json.corrompu"), "{abimé");
    EXPECT_EQ(lire(dir / "cameras.json.corrompu.2"), "");
    EXPECT_EQ(lire(dir / "cameras.json.corrompu.3"), "[1,");
    // Each report names the copy it really made.
    auto textes = textes_crochet();
    ASSERT_EQ(textes.size(), 3u);
    EXPECT_NE(textes[0].find("fichier mis de côté dans cameras.json.corrompu, on repart à vide"), std::string::npos);
    EXPECT_NE(textes[1].find("fichier mis de côté dans cameras.json.corrompu.2, on repart à vide"), std::string::npos);
    EXPECT_NE(textes[2].find("fichier mis de côté dans cameras.json.corrompu.3, on repart à vide"), std::string::npos);
    EXPECT_EQ(journal->compter_contenant("illisible (", Niveau::WARNING), 3);
}

TEST_F(StoreMiseDeCote, UnDossierSeMetDeCoteAussi) {
    fs::create_directories(dir / "camera-x");
    fs::create_directories(dir / "camera-x.corrompu");
    EXPECT_EQ(mettre_de_cote(dir / "camera-x"), dir / "camera-x.corrompu.2");
    EXPECT_TRUE(fs::is_directory(dir / "camera-x.corrompu.2"));
    EXPECT_THROW(mettre_de_cote(dir / "absent"), ErreurOS);
}

// ---- StudioStore / StreamStore ----

class ReglagesFichiers : public DossierDonnees {};

TEST_F(ReglagesFichiers, CheminParDefautEtDonne) {
    EXPECT_EQ(StudioStore().path, dir / "studio.json");
    EXPECT_EQ(StreamStore().path, dir / "streaming.json");
    const fs::path ailleurs = dir / "autre" / "x.json";
    EXPECT_EQ(StudioStore(ailleurs).path, ailleurs);
    EXPECT_EQ(StreamStore(ailleurs).path, ailleurs);
}

TEST_F(ReglagesFichiers, AllerRetourDansLOrdre) {
    StudioStore studio;
    EXPECT_EQ(studio.load(), Json::object());
    EXPECT_FALSE(fs::exists(studio.path));
    studio.save(Json::object());
    EXPECT_EQ(lire(studio.path), "{}");
    Json prefs = Json::parse(R"({"zeta": 1, "alpha": {"b": [1, 2.5]}, "é": "ü"})");
    studio.save(prefs);
    EXPECT_EQ(studio.load().dump(), prefs.dump());
    EXPECT_EQ(fs::status(studio.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    StreamStore stream;
    EXPECT_TRUE(stream.save(prefs));
    EXPECT_EQ(stream.load().dump(), prefs.dump());
    // Each load is a new object.
    Json a = stream.load();
    a["zeta"] = 2;
    EXPECT_EQ(stream.load()["zeta"], 1);
}

TEST_F(ReglagesFichiers, DocumentsMauvais) {
    struct Cas {
        std::string contenu;
        bool mis_de_cote;
    };
    const std::vector<Cas> cas = {
        {"[1, 2]", false}, {"3", false}, {"\"texte\"", false}, {"null", false},
        {"", true}, {"\xEF\xBB\xBF{}", true}, {"{\"a\": ", true}, {"{\"a\": NaN}", false},
    };
    for (auto& c : cas) {
        SCOPED_TRACE(c.contenu);
        fs::remove_all(dir);
        fs::create_directories(dir);
        ecrire(dir / "studio.json", c.contenu);
        Json v = StudioStore().load();
        if (c.contenu == "{\"a\": NaN}") {
            EXPECT_TRUE(std::isnan(v["a"].get<double>()));
        } else {
            EXPECT_EQ(v, Json::object());
        }
        EXPECT_EQ(fs::exists(dir / "studio.json.corrompu"), c.mis_de_cote);
        EXPECT_EQ(fs::exists(dir / "studio.json"), !c.mis_de_cote);
    }
    auto textes = textes_crochet();
    ASSERT_FALSE(textes.empty());
    EXPECT_EQ(textes.back().rfind("Préférences de régie illisible (", 0), 0u);
}

TEST_F(ReglagesFichiers, EcritureImpossible) {
    const fs::path absent = dir / "manque" / "streaming.json";
    EXPECT_FALSE(StreamStore(absent).save(Json::object({{"a", 1}})));
    StudioStore(dir / "manque" / "studio.json").save(Json::object());
    auto textes = textes_crochet();
    ASSERT_EQ(textes.size(), 2u);
    EXPECT_EQ(textes[0].rfind("Enregistrement de la config live impossible : ", 0), 0u);
    EXPECT_EQ(textes[1].rfind("Enregistrement des préférences de régie impossible : ", 0), 0u);
    EXPECT_EQ(journal->compter_contenant("Enregistrement de la config live impossible : ", Niveau::ERROR), 1);

    // The previous file stays whole when the folder refuses the write.
    StreamStore stream;
    ASSERT_TRUE(stream.save(Json::object({{"v", 1}})));
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(stream.save(Json::object({{"v", 2}})));
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_EQ(stream.load()["v"], 1);
    }
}

}  // namespace
}  // namespace vistrel::store
