// identities.json in a temporary data folder: round trips, the older form, damaged and
// unexpected files set aside, bad entries, and saves racing changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "vistrel/commun/json.hpp"
#include "vistrel/store.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/store_essai.hpp"

#include "vision/empreintes_essai.hpp"

using namespace vistrel::vision;
using vistrel::Json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

Empreinte axe(std::size_t i, std::size_t n = 3) { return essai::axe(i, n); }

class Identites : public essai::DossierDonnees {
protected:
    fs::path chemin() const { return vistrel::store::data_dir() / "identities.json"; }
    Json fichier() const { return vistrel::lire_json(lire(chemin())); }
    int charger(const std::string& texte) {
        ecrire(chemin(), texte);
        return g.load(chemin());
    }
    double t = 1000.0;
    IdentityGallery g{SEUIL_CORPS_DEFAUT, 30, SEUIL_VISAGE_DEFAUT, OptionsGalerie{.clock = [this] { return t; }}};
};

TEST_F(Identites, AllerRetour) {
    const int soliste = g.creer_nommee("Hélène", "visage");
    g.ajouter_reference(soliste, {0.3f, 0.4f, 0.f}, std::string("QUJD"));
    g.ajouter_reference(soliste, axe(2));
    Empreinte visage(512, 0.f);
    visage[7] = 2.f;
    g.ajouter_visage(soliste, visage, std::string("RkFDRQ=="));
    g.enrichir(soliste, {0.f, 0.6f, 0.8f});
    g.match_or_create(axe(0));  // anonymous: never written
    g.save(chemin());

    struct stat st {};
    ASSERT_EQ(::stat(chemin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string texte = lire(chemin());
    EXPECT_THAT(texte, HasSubstr("\"Hélène\""));
    const Json f = fichier();
    ASSERT_EQ(f["identities"].size(), 1u);
    const Json& e = f["identities"][0];
    std::vector<std::string> cles;
    for (auto it = e.begin(); it != e.end(); ++it) cles.push_back(it.key());
    EXPECT_THAT(cles, ElementsAre("name", "mode", "corps", "visages", "vignettes_corps", "vignettes_visage", "embedding"));
    EXPECT_EQ(e["corps"].dump(), "[[0.6,0.8,0.0],[0.0,0.0,1.0]]");
    EXPECT_EQ(e["vignettes_corps"].dump(), R"(["QUJD",null])");
    EXPECT_EQ(e["vignettes_visage"].dump(), R"(["RkFDRQ=="])");
    EXPECT_EQ(e["visages"][0].size(), 512u);
    EXPECT_EQ(e["embedding"].dump(), "[0.0,0.6,0.8]");

    IdentityGallery autre;
    EXPECT_EQ(autre.load(chemin()), 1);
    const int id = *autre.id_for_name("Hélène");
    EXPECT_EQ(autre.mode_de(id), "visage");
    const Personne* p = autre.personne(id);
    EXPECT_EQ(p->corps_refs.size(), 2u);
    EXPECT_EQ(p->corps_recents.size(), 1u);
    EXPECT_EQ(p->vignettes_visage, std::vector<Vignette>{std::string("RkFDRQ==")});
    ASSERT_TRUE(autre.matcher_visage(p->visage_refs[0]));
    EXPECT_EQ(journal->compter("1 identité(s) nommée(s) rechargée(s)"), 1);
    // No print nor thumbnail ever reaches the log.
    EXPECT_FALSE(journal->contient("QUJD"));
    EXPECT_FALSE(journal->contient("0.6"));
}

TEST_F(Identites, ChiffresArrondisACinqDecimales) {
    const int id = g.creer_nommee("A");
    g.ajouter_reference(id, {1.f, 2.f, 3.f});
    g.save(chemin());
    // In the written text every number has at most 5 decimals.
    const std::string texte = lire(chemin());
    const std::string corps = texte.substr(texte.find("\"corps\""));
    int nombres = 0;
    for (std::size_t i = corps.find('.'); i != std::string::npos; i = corps.find('.', i + 1)) {
        std::size_t j = i + 1;
        while (j < corps.size() && std::isdigit(static_cast<unsigned char>(corps[j]))) ++j;
        EXPECT_LE(j - i - 1, 5u) << corps;
        ++nombres;
    }
    EXPECT_EQ(nombres, 3);
    EXPECT_EQ(fichier()["identities"][0]["corps"][0][0].get<double>(), 0.26726);
}

TEST_F(Identites, AncienneForme) {
    EXPECT_EQ(charger(R"({"identities": [{"name": "Soliste", "embedding": [3, 4, 0]},
                                         {"name": "Null", "corps": null, "embedding": [0, 0, 2], "mode": "Visage"}]})"),
              2);
    const int id = *g.id_for_name("Soliste");
    EXPECT_EQ(g.mode_de(id), "deux");
    EXPECT_EQ(g.mode_de(*g.id_for_name("Null")), "deux");
    EXPECT_EQ(g.personne(id)->vignettes_corps, std::vector<Vignette>{std::nullopt});
    EXPECT_FALSE(g.personne(id)->moyenne_recents);
    g.save(chemin());
    const Json e = fichier()["identities"][0];
    EXPECT_EQ(e["corps"].dump(), "[[0.6,0.8,0.0]]");
    EXPECT_EQ(e["vignettes_corps"].dump(), "[null]");
    EXPECT_FALSE(e.contains("embedding"));
}

TEST_F(Identites, CorpsVideEtMoyenneDuJour) {
    EXPECT_EQ(charger(R"({"identities": [{"name": "J", "corps": [], "embedding": [0, 2, 0]}]})"), 1);
    const Personne* p = g.personne(*g.id_for_name("J"));
    EXPECT_TRUE(p->corps_refs.empty());
    EXPECT_EQ(p->corps_recents.size(), 1u);
    g.save(chemin());
    EXPECT_EQ(fichier()["identities"][0]["embedding"].dump(), "[0.0,1.0,0.0]");
}

TEST_F(Identites, SansRienPourReconnaitre) {
    g.load(chemin());  // absent: nothing
    EXPECT_EQ(charger(R"({"identities": [{"name": "Seul"}, {"name": "  "}, {"name": "Aussi", "corps": []}]})"), 0);
    EXPECT_EQ(g.ignores_au_chargement(), (std::vector<std::string>{"Seul", "Aussi"}));
    EXPECT_EQ(g.nombre_personnes(), 0u);
    g.save(chemin());
    EXPECT_EQ(fichier().dump(), R"({"identities":[]})");
}

TEST_F(Identites, VignettesAligneesEtVecteursVides) {
    EXPECT_EQ(charger(R"({"identities": [
        {"name": "Court", "corps": [[1,0,0],[0,1,0],[0,0,1]], "vignettes_corps": ["a", "b"]},
        {"name": "Long", "corps": [[1,0,0]], "vignettes_corps": ["a", "b", "c", "d"]},
        {"name": "Trou", "corps": [[1,0,0], [], [0,0,1]], "vignettes_corps": ["a", "b", "c"]},
        {"name": "Quarante-cinq caractères pour un nom bien long!"}]})"),
              3);
    EXPECT_EQ(g.personne(*g.id_for_name("Court"))->vignettes_corps,
              (std::vector<Vignette>{std::string("a"), std::string("b"), std::nullopt}));
    EXPECT_EQ(g.personne(*g.id_for_name("Long"))->vignettes_corps, std::vector<Vignette>{std::string("a")});
    EXPECT_EQ(g.personne(*g.id_for_name("Trou"))->vignettes_corps,
              (std::vector<Vignette>{std::string("a"), std::string("c")}));
    // A stored name longer than 40 characters is kept whole.
    EXPECT_EQ(g.ignores_au_chargement(),
              std::vector<std::string>{"Quarante-cinq caractères pour un nom bien long!"});
}

TEST_F(Identites, DoublonsEtAjoutSansEffacer) {
    const int deja = g.creer_nommee("Déjà");
    g.ajouter_reference(deja, axe(0));
    EXPECT_EQ(charger(R"({"identities": [{"name": "X", "corps": [[1,0,0]]}, {"name": "X", "corps": [[0,1,0]]}]})"), 2);
    EXPECT_EQ(g.nombre_personnes(), 3u);
    const int premier = *g.id_for_name("X");
    EXPECT_EQ(g.personne(premier)->corps_refs[0], axe(0));
}

TEST_F(Identites, EntreesIllisiblesSautees) {
    Empreinte court(100, 0.1f);
    EXPECT_EQ(charger(R"({"identities": [
        3, "texte", null, [1, 2],
        {"name": 42, "corps": [[1, 0, 0]]},
        {"name": "Refs", "corps": [[1, "x", 0], [[1, 0]], 5, [true, 0, 1], [0, 1, 0]],
         "vignettes_corps": 17, "visages": [[1, 0, 0]], "embedding": "non"},
        {"name": "Vignettes", "corps": [[1, 0, 0], [0, 1, 0]], "vignettes_corps": [5, "ok"],
         "vignettes_visage": "texte", "embedding": null},
        {"name": "Corps", "corps": "rien", "embedding": [0, 0, 1]}]})"),
              4);
    EXPECT_THAT(journal->messages(), ::testing::Contains("4 entrée(s) d’identité illisible(s) ignorée(s)"));
    EXPECT_TRUE(g.id_for_name("42"));
    const Personne* refs = g.personne(*g.id_for_name("Refs"));
    EXPECT_EQ(refs->corps_refs, std::vector<Empreinte>{axe(1)});
    EXPECT_EQ(refs->vignettes_corps, std::vector<Vignette>{std::nullopt});
    EXPECT_TRUE(refs->visage_refs.empty()) << "a face reference is 512 long";
    EXPECT_FALSE(refs->moyenne_recents);
    EXPECT_EQ(g.personne(*g.id_for_name("Vignettes"))->vignettes_corps,
              (std::vector<Vignette>{std::nullopt, std::string("ok")}));
    // "corps" present but not a list: the "embedding" is a day appearance.
    const Personne* corps = g.personne(*g.id_for_name("Corps"));
    EXPECT_TRUE(corps->corps_refs.empty());
    EXPECT_EQ(corps->corps_recents.size(), 1u);
}

TEST_F(Identites, FichierAbimeMisDeCote) {
    EXPECT_EQ(charger("{\"identities\": [ pas du json"), 0);
    EXPECT_FALSE(fs::exists(chemin()));
    EXPECT_TRUE(fs::exists(dir / "identities.json.corrompu"));
    EXPECT_THAT(journal->messages(), ::testing::Contains(::testing::AllOf(
                                         ::testing::StartsWith("Identités nommées illisible ("),
                                         ::testing::EndsWith(") — fichier mis de côté dans identities.json.corrompu, "
                                                             "on repart à vide"))));
    EXPECT_EQ(textes_crochet().size(), 1u);
    const int id = g.creer_nommee("Neuf");
    g.ajouter_reference(id, axe(1));
    g.save(chemin());
    EXPECT_EQ(fichier()["identities"].size(), 1u);
    EXPECT_EQ(lire(dir / "identities.json.corrompu"), "{\"identities\": [ pas du json");
}

TEST_F(Identites, RacineDUnAutreTypeMiseDeCote) {
    g.ignores_au_chargement();
    ASSERT_EQ(charger(R"({"identities": [{"name": "Seul"}]})"), 0);
    ASSERT_EQ(g.ignores_au_chargement().size(), 1u);
    // A valid file of another form: set aside, never overwritten, the last list kept.
    for (const std::string texte : {R"([{"name": "A", "corps": [[1,0,0]]}])", R"({"identities": {"name": "A"}})"}) {
        EXPECT_EQ(charger(texte), 0) << texte;
        EXPECT_FALSE(fs::exists(chemin()));
        EXPECT_EQ(g.ignores_au_chargement().size(), 1u);
    }
    EXPECT_EQ(lire(dir / "identities.json.corrompu"), R"([{"name": "A", "corps": [[1,0,0]]}])");
    EXPECT_EQ(lire(dir / "identities.json.corrompu.2"), R"({"identities": {"name": "A"}})");
    EXPECT_EQ(journal->compter_contenant("un objet JSON est attendu, pas un liste"), 1);
    EXPECT_EQ(textes_crochet().size(), 2u);
    EXPECT_EQ(g.nombre_personnes(), 0u);
}

TEST_F(Identites, EcritureRefuseeSignalee) {
    const int id = g.creer_nommee("A");
    g.ajouter_reference(id, axe(0));
    g.save(chemin());
    const std::string avant = lire(chemin());
    g.ajouter_reference(id, axe(1));
    g.save(dir / "absent" / "identities.json");
    EXPECT_EQ(journal->compter_contenant("Enregistrement des identités impossible : "), 1);
    EXPECT_EQ(lire(chemin()), avant);
}

TEST_F(Identites, SauvegardesConcurrentesJamaisPlusVieilles) {
    // Each writer adds a person, then saves; the file must hold at least every person
    // whose save has returned.
    constexpr int FILS = 6, TOURS = 15;
    std::atomic<int> termines{0};
    std::vector<std::thread> fils;
    std::mutex m;
    std::vector<std::string> sauves;
    for (int f = 0; f < FILS; ++f) {
        fils.emplace_back([&, f] {
            for (int i = 0; i < TOURS; ++i) {
                const std::string nom = "p" + std::to_string(f) + "-" + std::to_string(i);
                const int id = g.creer_nommee(nom);
                g.ajouter_reference(id, axe(static_cast<std::size_t>(i % 3)));
                g.save(chemin());
                std::lock_guard l(m);
                sauves.push_back(nom);
            }
            ++termines;
        });
    }
    for (auto& t : fils) t.join();
    ASSERT_EQ(termines.load(), FILS);
    const Json f = fichier();
    EXPECT_EQ(f["identities"].size(), static_cast<std::size_t>(FILS * TOURS));
    IdentityGallery relue;
    EXPECT_EQ(relue.load(chemin()), FILS * TOURS);
    for (const auto& nom : sauves) EXPECT_TRUE(relue.id_for_name(nom)) << nom;
}

}  // namespace
