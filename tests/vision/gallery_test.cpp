// The identity gallery with synthetic unit prints and a hand-moved clock.
#include "vistrel/vision/gallery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "vision/empreintes_essai.hpp"

using namespace vistrel::vision;
using vistrel::Json;

namespace {

using essai::axe;

// Unit print whose dot product with axis 0 is exactly `c` (as a float).
Empreinte a_cosinus(float c, std::size_t autre = 1, std::size_t n = 4) {
    Empreinte e(n, 0.f);
    e[0] = c;
    e[autre] = std::sqrt(1.f - c * c);
    return e;
}

struct Galerie {
    double t = 1000.0;
    IdentityGallery g;
    explicit Galerie(double seuil = SEUIL_CORPS_DEFAUT, std::optional<int> taille = 30, int limite = 512,
                     double ttl = 300.0)
        : g(seuil, taille, SEUIL_VISAGE_DEFAUT,
            OptionsGalerie{.anonymous_limit = limite, .anonymous_ttl_s = ttl, .clock = [this] { return t; }}) {}
};

TEST(Personne, FraicheEtModes) {
    Personne p(7, 30);
    EXPECT_EQ(p.mode, "deux");
    EXPECT_TRUE(p.par_corps());
    EXPECT_TRUE(p.par_visage());
    EXPECT_EQ(p.score_corps(axe(0)), -1.0);
    EXPECT_EQ(p.score_visage(axe(0)), -1.0);
    const Json f = p.fiche();
    EXPECT_EQ(f.dump(), R"({"id":7,"name":null,"mode":"deux","corps":0,"corps_jour":0,"visages":0,)"
                        R"("vignettes_corps":[],"vignettes_visage":[]})");
    p.mode = "corps";
    EXPECT_TRUE(p.par_corps());
    EXPECT_FALSE(p.par_visage());
    p.mode = "visage";
    EXPECT_FALSE(p.par_corps());
    EXPECT_TRUE(p.par_visage());
}

TEST(Personne, SommeRebatieUneFoisParTourDeFile) {
    Personne p(1, 3);
    const Empreinte a = axe(0), b = axe(1), c = axe(2), d = axe(3), e = a_cosinus(0.6f, 2);
    // Rebuilt on the first and fourth appends, updated in place otherwise.
    const std::vector<int> depuis = {0, 1, 2, 0, 1};
    const std::vector<Empreinte> suite = {a, b, c, d, e};
    for (std::size_t i = 0; i < suite.size(); ++i) {
        p.ajouter_recent(suite[i]);
        EXPECT_EQ(p._depuis_recalcul, depuis[i]) << "ajout " << i + 1;
    }
    ASSERT_EQ(p.corps_recents.size(), 3u);
    EXPECT_EQ(p.corps_recents.front(), c);
    // Mean of c, d, e at unit length.
    std::vector<double> s(4, 0.0);
    for (const auto& v : {c, d, e})
        for (int i = 0; i < 4; ++i) s[i] += v[i];
    const double n = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2] + s[3] * s[3]);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*p.moyenne_recents)[i], s[i] / n, 1e-6);
    EXPECT_NEAR((*p._somme)[0], s[0], 1e-6);
}

TEST(Personne, CapaciteNulleEtFileSansBorne) {
    Personne vide(1, 0);
    vide.ajouter_recent(axe(0));
    EXPECT_TRUE(vide.corps_recents.empty());
    EXPECT_FALSE(vide.moyenne_recents);
    vide.corps_refs.push_back(axe(1));
    EXPECT_EQ(vide.score_corps(axe(1)), 1.0);

    Personne libre(2, std::nullopt);
    for (int i = 1; i <= 130; ++i) {
        libre.ajouter_recent(axe(i % 4));
        EXPECT_EQ(libre._depuis_recalcul, (i - 1) % 64) << i;
    }
    EXPECT_EQ(libre.corps_recents.size(), 130u);
}

TEST(Personne, ScoreDuPlusProcheSouvenir) {
    Personne p(1, 30);
    p.ajouter_recent(a_cosinus(0.5f));
    p.corps_refs = {a_cosinus(0.7f, 2), a_cosinus(0.3f, 3)};
    EXPECT_NEAR(p.score_corps(axe(0)), 0.7, 1e-6);
    Personne q(2, 30);
    q.corps_refs = {a_cosinus(-0.2f), a_cosinus(0.1f)};
    EXPECT_NEAR(q.score_corps(axe(0)), 0.1, 1e-6);
}

TEST(Personne, LongueursDifferentes) {
    Personne p(1, 5);
    p.ajouter_recent(axe(0, 4));
    p.ajouter_recent(axe(1, 4));
    // A print of a new length restarts the day queue with it.
    p.ajouter_recent(axe(2, 8));
    ASSERT_EQ(p.corps_recents.size(), 1u);
    EXPECT_EQ(p.moyenne_recents->size(), 8u);
    EXPECT_EQ(p._depuis_recalcul, 0);
    // A stored vector of another length is never compared.
    p.corps_refs = {axe(0, 4)};
    p.visage_refs = {axe(0, 4)};
    EXPECT_EQ(p.score_corps(axe(0, 6)), -1.0);
    EXPECT_EQ(p.score_visage(axe(0, 6)), -1.0);
    EXPECT_EQ(p.score_corps(axe(2, 8)), 1.0);
}

TEST(Personne, FicheEstUneCopie) {
    Personne p(1, 30);
    p.vignettes_corps = {std::string("QUJD"), std::nullopt};
    Json f = p.fiche();
    EXPECT_EQ(f["vignettes_corps"].dump(), R"(["QUJD",null])");
    f["vignettes_corps"].push_back("x");
    EXPECT_EQ(p.vignettes_corps.size(), 2u);
}

TEST(Normalisation, LignesUnitaires) {
    const cv::Mat x = (cv::Mat_<float>(2, 2) << 3, 4, 0, 0);
    const cv::Mat r = _l2_normalize(x);
    EXPECT_EQ(r.type(), CV_32F);
    EXPECT_FLOAT_EQ(r.at<float>(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(r.at<float>(0, 1), 0.8f);
    EXPECT_EQ(r.at<float>(1, 0), 0.f);
    EXPECT_EQ(x.at<float>(0, 0), 3.f) << "a new array";
    const cv::Mat vide = _l2_normalize(cv::Mat(0, 5, CV_32F));
    EXPECT_EQ(vide.rows, 0);
    EXPECT_EQ(vide.cols, 5);
    EXPECT_EQ(unitaire({0.f, 0.f}), (Empreinte{0.f, 0.f}));
}

TEST(Galerie, CreationPuisReconnaissanceAuSeuil) {
    Galerie s;
    EXPECT_EQ(s.g.match_or_create(axe(0)), std::make_pair(1, -1.0));
    const auto [id2, score2] = s.g.match_or_create(axe(1));
    EXPECT_EQ(id2, 2);
    EXPECT_EQ(score2, 0.0);
    // Exactly at the threshold matches; just above it does not.
    const Empreinte q = a_cosinus(0.75f, 2);
    s.g.match_threshold = static_cast<double>(0.75f);
    EXPECT_EQ(s.g.match_or_create(q).first, 1);
    s.g.match_threshold = std::nextafter(s.g.match_threshold.load(), 2.0);
    const auto [id, score] = s.g.match_or_create(a_cosinus(0.75f, 3));
    EXPECT_EQ(id, 3);
    EXPECT_LT(score, s.g.match_threshold.load());
}

TEST(Galerie, EgalitesAuPlusPetitIdentifiantEtModeVisage) {
    Galerie s(0.5);
    const int a = s.g.creer_nommee("A");
    const int b = s.g.creer_nommee("B");
    s.g.ajouter_reference(b, axe(0));
    s.g.ajouter_reference(a, axe(0));
    EXPECT_EQ(s.g.match_or_create(axe(0)).first, a);
    s.g.set_mode(a, "visage");
    EXPECT_EQ(s.g.match_or_create(axe(0)).first, b);
    s.g.set_mode(b, "visage");
    const auto [id, score] = s.g.match_or_create(axe(0));
    EXPECT_NE(id, a);
    EXPECT_NE(id, b);
    EXPECT_EQ(score, -1.0);
}

TEST(Galerie, RequeteDUneAutreLongueur) {
    Galerie s;
    s.g.match_or_create(axe(0, 4));
    const auto [id, score] = s.g.match_or_create(axe(0, 6));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(score, -1.0);
    EXPECT_EQ(s.g.match_or_create(axe(0, 4)).first, 1);
}

TEST(Galerie, ExpirationAnonymeAuTtlExact) {
    Galerie s(0.62, 30, 512, 10.0);
    s.g.match_or_create(axe(0));  // 1, seen at 1000
    s.t = 1005.0;
    s.g.match_or_create(axe(1));  // 2, seen at 1005
    s.t = 1010.0;
    EXPECT_EQ(s.g.prune(), 1);
    EXPECT_EQ(s.g.personne(1), nullptr);
    ASSERT_NE(s.g.personne(2), nullptr);
    // Unforced passes at most once per second of the clock; a reserve always runs one.
    s.t = 1014.9;
    EXPECT_EQ(s.g.prune(), 0);
    ASSERT_NE(s.g.personne(2), nullptr);
    s.t = 1015.0;
    EXPECT_EQ(s.g.prune(), 0) << "throttled";
    EXPECT_NE(s.g.personne(2), nullptr);
    EXPECT_EQ(s.g.prune(1), 1);
    EXPECT_EQ(s.g.personne(2), nullptr);
}

TEST(Galerie, LimiteDesAnonymes) {
    Galerie s(0.9, 30, 2, 300.0);
    s.g.match_or_create(axe(0));
    s.t += 5;
    s.g.match_or_create(axe(1));
    s.t -= 10;
    s.g.touch({2});  // 2 is now the least recently seen
    s.t += 20;
    const int c = s.g.match_or_create(axe(2)).first;
    EXPECT_EQ(s.g.nombre_personnes(), 2u);
    EXPECT_EQ(s.g.personne(2), nullptr);
    EXPECT_NE(s.g.personne(1), nullptr);
    // Equal times: the lower id goes.
    s.g.touch({1, c});
    s.g.match_or_create(axe(3));
    EXPECT_EQ(s.g.personne(1), nullptr);
    EXPECT_NE(s.g.personne(c), nullptr);
    EXPECT_EQ(s.g.nombre_personnes(), 2u);
}

TEST(Galerie, GardesJamaisExpires) {
    Galerie s(0.62, 30, 1, 1.0);
    const int nomme = s.g.match_or_create(axe(0)).first;
    s.g.assign_name(nomme, "Soliste");
    const int visage = s.g.match_or_create(axe(1)).first;
    s.g.ajouter_visage(visage, axe(0, 512));
    const int corps = s.g.match_or_create(axe(2)).first;
    s.g.ajouter_reference(corps, axe(2));
    s.t += 1000;
    s.g.match_or_create(axe(3));
    s.g.match_or_create(a_cosinus(0.f, 3));
    EXPECT_EQ(s.g.prune(1), 1);
    for (int id : {nomme, visage, corps}) EXPECT_NE(s.g.personne(id), nullptr) << id;
}

TEST(Galerie, EnrichirEtToucher) {
    Galerie s;
    EXPECT_EQ(s.g.enrichir(42, axe(0)), 0);
    EXPECT_EQ(s.g.nombre_personnes(), 0u);
    const int id = s.g.match_or_create(axe(0)).first;
    s.g.ajouter_reference(id, axe(1));
    s.t = 1050;
    EXPECT_EQ(s.g.enrichir(id, axe(0)), 3);
    EXPECT_EQ(s.g.personne(id)->last_seen, 1050);
    s.t = 1060;
    s.g.touch({id, 99});
    EXPECT_EQ(s.g.personne(id)->last_seen, 1060);
    EXPECT_EQ(s.g.taille_de(id), 3);
    s.g.ajouter_visage(id, axe(0, 512));
    EXPECT_EQ(s.g.taille_de(id), 3) << "faces do not count";
    EXPECT_EQ(s.g.taille_de(99), 0);
}

TEST(Galerie, ReconnuPuisMisAJourSurPlace) {
    Galerie s(0.5);
    const int id = s.g.match_or_create(axe(0)).first;
    EXPECT_EQ(s.g.match_or_create(a_cosinus(0.8f)).first, id);
    // The updated mean (axis 0 + the second print) is what the next query meets.
    const auto mean = *s.g.personne(id)->moyenne_recents;
    const auto [id2, score] = s.g.match_or_create(mean);
    EXPECT_EQ(id2, id);
    EXPECT_NEAR(score, 1.0, 1e-6);
}

TEST(Galerie, ReferencesAjouteesEtRetirees) {
    Galerie s;
    EXPECT_EQ(s.g.ajouter_reference(5, axe(0)), 0);
    const int id = s.g.creer_nommee("Soliste");
    EXPECT_EQ(s.g.ajouter_reference(id, {3.f, 4.f, 0.f, 0.f}, std::string("vA")), 1);
    EXPECT_EQ(s.g.ajouter_reference(id, {0.f, 0.f, 0.f, 0.f}), 2);
    const auto& refs = s.g.personne(id)->corps_refs;
    EXPECT_FLOAT_EQ(refs[0][1], 0.8f);
    EXPECT_EQ(refs[1], (Empreinte{0.f, 0.f, 0.f, 0.f}));
    // The reference alone is enough to be matched.
    EXPECT_EQ(s.g.match_or_create({0.f, 1.f, 0.f, 0.f}).first, id);

    EXPECT_FALSE(s.g.retirer_reference(id, "corps", 2));
    EXPECT_FALSE(s.g.retirer_reference(id, "corps", -1));
    EXPECT_FALSE(s.g.retirer_reference(99, "corps", 0));
    EXPECT_TRUE(s.g.retirer_reference(id, "corps", 0));
    EXPECT_EQ(s.g.personne(id)->vignettes_corps, std::vector<Vignette>{std::nullopt});
    // Any other kind acts on the faces; a thumbnail list shorter than the references is kept.
    s.g.ajouter_visage(id, axe(0, 512));
    s.g.personne(id)->vignettes_visage.clear();
    EXPECT_TRUE(s.g.retirer_reference(id, "autre", 0));
    EXPECT_TRUE(s.g.personne(id)->visage_refs.empty());
}

TEST(Galerie, VisagesAuSeuilEtParMode) {
    Galerie s;
    EXPECT_FALSE(s.g.matcher_visage(axe(0, 512)));
    const int a = s.g.creer_nommee("A");
    const int b = s.g.creer_nommee("B");
    EXPECT_EQ(s.g.ajouter_visage(b, axe(0, 512)), 1);
    EXPECT_EQ(s.g.ajouter_visage(a, axe(0, 512)), 1);
    EXPECT_EQ(s.g.matcher_visage(axe(0, 512))->first, a) << "equal scores: the lower id";
    s.g.set_mode(a, "corps");
    EXPECT_EQ(s.g.matcher_visage(axe(0, 512))->first, b);
    s.g.set_mode(b, "visage");
    const Empreinte q = a_cosinus(0.4f, 1, 512);
    s.g.seuil_visage = static_cast<double>(0.4f);
    ASSERT_TRUE(s.g.matcher_visage(q));
    EXPECT_EQ(s.g.matcher_visage(q)->first, b);
    s.g.seuil_visage = std::nextafter(s.g.seuil_visage.load(), 1.0);
    EXPECT_FALSE(s.g.matcher_visage(q));
    // A print of another length is never compared.
    s.g.seuil_visage = -1.0;
    EXPECT_FALSE(s.g.matcher_visage(axe(0, 128)));
    EXPECT_EQ(s.g.personne(b)->last_seen, 1000.0);
}

TEST(Galerie, Noms) {
    Galerie s;
    const int deux = s.g.match_or_create(axe(0)).first;
    s.g.match_or_create(axe(1));
    s.g.match_or_create(axe(2));
    s.g.match_or_create(axe(3));
    const int cinq = s.g.match_or_create(a_cosinus(0.f, 1, 8)).first;
    s.g.assign_name(deux, "Soliste");
    s.g.assign_name(cinq, "  Soliste ");
    EXPECT_EQ(s.g.name_of(deux), std::nullopt);
    EXPECT_EQ(s.g.name_of(cinq), "Soliste");
    EXPECT_EQ(s.g.id_for_name("soliste"), std::nullopt);
    EXPECT_EQ(s.g.id_for_name(" Soliste"), cinq);
    s.g.assign_name(99, "Soliste");
    EXPECT_EQ(s.g.name_of(cinq), "Soliste");

    // Forty code points, accents counted as one each; the cut may end on a space.
    const std::string long_nom = "Éléonore de la Vallée des Châtaigniers d Ysé";
    s.g.assign_name(deux, long_nom);
    const std::string coupe = "Éléonore de la Vallée des Châtaigniers d";
    EXPECT_EQ(s.g.name_of(deux), coupe);
    EXPECT_EQ(s.g.id_for_name(long_nom), std::nullopt);
    EXPECT_EQ(s.g.id_for_name(coupe), deux);
    s.g.assign_name(deux, std::string(39, 'a') + " b");
    EXPECT_EQ(s.g.name_of(deux), std::string(39, 'a') + " ");
    // A name that is not text uses its text form; blanks only make the person anonymous.
    s.g.assign_name(deux, Json(42));
    EXPECT_EQ(s.g.name_of(deux), "42");
    s.g.assign_name(deux, "   ");
    EXPECT_EQ(s.g.name_of(deux), std::nullopt);
    EXPECT_EQ(s.g.names(), (std::vector<std::pair<int, std::string>>{{cinq, "Soliste"}}));
    ASSERT_EQ(s.g.fiches().size(), 1u);
    EXPECT_EQ(s.g.fiches()[0]["name"], "Soliste");
}

TEST(Galerie, ModesCreationEtOubli) {
    Galerie s;
    EXPECT_TRUE(s.g.fiches().empty());
    const int soliste = s.g.creer_nommee("Soliste", "corps");
    EXPECT_EQ(s.g.creer_nommee("Soliste", "visage"), soliste);
    EXPECT_EQ(s.g.mode_de(soliste), "corps");
    const int autre = s.g.creer_nommee("Autre", "nimporte");
    EXPECT_EQ(s.g.mode_de(autre), "deux");
    EXPECT_FALSE(s.g.set_mode(soliste, "Corps"));
    EXPECT_FALSE(s.g.set_mode(99, "corps"));
    EXPECT_TRUE(s.g.set_mode(soliste, "corps"));
    EXPECT_EQ(s.g.mode_de(99), std::nullopt);
    s.g.forget(soliste);
    s.g.forget(1234);
    EXPECT_EQ(s.g.personne(soliste), nullptr);
    EXPECT_EQ(s.g.creer_nommee("Nouvelle"), autre + 1) << "ids are never given again";
}

}  // namespace
