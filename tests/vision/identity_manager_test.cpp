// The per-camera identity manager over a fake extractor, a real gallery and a hand-moved
// clock; the extractor factory and the crop helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/reid.hpp"

#include "vision/empreintes_essai.hpp"

using namespace vistrel::vision;
using vistrel::Json;
using ::testing::HasSubstr;

namespace {

using essai::axe;

// Each box's print is chosen by the test from the box's left edge.
class FauxExtracteur : public ReIDExtractor {
public:
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override {
        ++appels;
        dernier_lot = boxes.clone();
        if (echoue) throw vistrel::ErreurExecution("modèle en panne");
        cv::Mat r(boxes.rows, 4, CV_32F);
        for (int i = 0; i < boxes.rows; ++i) {
            const Empreinte e = prints.at(static_cast<int>(boxes.at<float>(i, 0)));
            for (int c = 0; c < 4; ++c) r.at<float>(i, c) = e[static_cast<std::size_t>(c)];
        }
        return r;
    }
    int dim() const override { return 4; }

    std::map<int, Empreinte> prints;
    int appels = 0;
    bool echoue = false;
    cv::Mat dernier_lot;
};

// One track row: box at x1 = `x`, 100 × 100 unless told, track id `id`.
cv::Mat pistes(std::initializer_list<std::array<float, 5>> rangs) {
    cv::Mat m(0, 7, CV_32F);
    for (const auto& r : rangs) {
        cv::Mat ligne = (cv::Mat_<float>(1, 7) << r[0], r[1], r[2], r[3], r[4], 0.9f, 0.f);
        m.push_back(ligne);
    }
    return m;
}
std::array<float, 5> piste(float x, int id, float taille = 100) { return {x, 0, x + taille, taille, float(id)}; }

class Gestionnaire : public ::testing::Test {
protected:
    double t = 1000.0;
    std::shared_ptr<FauxExtracteur> ex = std::make_shared<FauxExtracteur>();
    std::shared_ptr<IdentityGallery> g = std::make_shared<IdentityGallery>(
        0.62, 30, 0.4, OptionsGalerie{.clock = [this] { return t; }});
    const cv::Mat image = cv::Mat(400, 600, CV_8UC3, cv::Scalar(0, 0, 0));
    essai::CaptureJournal journal{{.noms = {"vistrel.vision.reid"}}};
};

TEST_F(Gestionnaire, Construction) {
    const struct {
        Json n;
        std::optional<double> s;
        int every;
        double intervalle;
    } cas[] = {{Json(10), std::nullopt, 10, 10.0 / 30.0}, {Json(0), std::nullopt, 1, 0.0},
               {Json(1), std::nullopt, 1, 0.0},          {Json(3.7), std::nullopt, 3, 0.1},
               {Json(10), -2.0, 10, 0.0},                 {Json(10), 0.5, 10, 0.5}};
    for (const auto& c : cas) {
        IdentityManager m(ex, g, c.n, 60, c.s);
        EXPECT_EQ(m.every_n_frames, c.every) << c.n.dump();
        EXPECT_DOUBLE_EQ(m.intervalle_s, c.intervalle) << c.n.dump();
    }
}

TEST_F(Gestionnaire, CorpsAuRythmeDeLaCadence) {
    ex->prints = {{0, axe(0)}, {200, axe(1)}};
    IdentityManager m(ex, g);  // one third of a second
    const cv::Mat deux = pistes({piste(0, 1), piste(200, 2)});
    m.update(deux, image, {}, 0.0);
    EXPECT_EQ(ex->appels, 1);
    EXPECT_EQ(ex->dernier_lot.rows, 2) << "one batch for every eligible box";
    EXPECT_EQ(ex->dernier_lot.cols, 4);
    EXPECT_EQ(ex->dernier_lot.type(), CV_32F);
    for (double now : {0.1, 0.2, 0.3}) m.update(deux, image, {}, now);
    EXPECT_EQ(ex->appels, 1);
    m.update(deux, image, {}, 0.34);
    EXPECT_EQ(ex->appels, 2);
    const auto e1 = m.identity_of(1);
    ASSERT_TRUE(e1);
    EXPECT_EQ(*e1, (EntreeIdentite{1, 1.0, 2, "corps"}));
    EXPECT_EQ(m.identity_of(2)->identity, 2);
    EXPECT_EQ(m.identity_of(3), std::nullopt);
    EXPECT_EQ(m.gallery_size(), 2u);
    EXPECT_EQ(m.snapshot()->size(), 2u);

    IdentityManager chaque(ex, g, 1);
    for (int i = 0; i < 3; ++i) chaque.update(deux, image, {}, 5.0);
    EXPECT_EQ(ex->appels, 5);
}

TEST_F(Gestionnaire, SansLigneToutPartEtLaCadenceNEstPasDemandee) {
    ex->prints = {{0, axe(0)}};
    IdentityManager m(ex, g);
    m.update(pistes({piste(0, 1)}), image, {}, 0.0);
    ASSERT_TRUE(m.identity_of(1));
    EXPECT_TRUE(m.update(cv::Mat(0, 7, CV_32F), image, {}, 0.1).empty());
    EXPECT_EQ(m.identity_of(1), std::nullopt);
    EXPECT_TRUE(m.snapshot()->empty());
    // The slot was not spent by the empty pass.
    m.update(pistes({piste(0, 1)}), image, {}, 0.34);
    EXPECT_EQ(ex->appels, 2);
}

TEST_F(Gestionnaire, CreneauUseSansPisteEligible) {
    ex->prints = {{0, axe(0)}, {200, axe(1)}};
    IdentityManager m(ex, g, 10, 60);
    // Exactly 60 × 60 qualifies, 59 in either dimension does not.
    m.update(pistes({piste(0, 1, 59), {200, 0, 260, 59, 2}}), image, {}, 0.0);
    EXPECT_EQ(ex->appels, 0);
    m.update(pistes({piste(0, 1, 60), piste(200, 2, 59)}), image, {}, 0.2);
    EXPECT_EQ(ex->appels, 0) << "the slot went to the pass without an eligible box";
    m.update(pistes({piste(0, 1, 60), piste(200, 2, 59)}), image, {}, 0.34);
    EXPECT_EQ(ex->appels, 1);
    EXPECT_EQ(ex->dernier_lot.rows, 1);
}

TEST_F(Gestionnaire, LeVisageNommeEtLeCorpsEnrichit) {
    const int soliste = g->creer_nommee("Soliste");
    g->ajouter_visage(soliste, axe(0, 512));
    ex->prints = {{0, axe(2)}, {200, axe(3)}};
    IdentityManager m(ex, g, 1);
    // First the body, then the face: seen counts every assignment.
    m.update(pistes({piste(0, 1)}), image, {}, 0.0);
    const int anonyme = m.identity_of(1)->identity;
    EXPECT_EQ(m.identity_of(1)->seen, 1);
    const auto avant = g->taille_de(soliste);
    m.update(pistes({piste(0, 1)}), image, {{1, axe(0, 512)}}, 1.0);
    EXPECT_EQ(*m.identity_of(1), (EntreeIdentite{soliste, 1.0, 2, "visage"}));
    // Without a face now, the body feeds Soliste's day memory and never rebinds the track.
    m.update(pistes({piste(0, 1)}), image, {}, 2.0);
    EXPECT_EQ(g->taille_de(soliste), avant + 2) << "once in the pass above, once here";
    EXPECT_EQ(m.identity_of(1)->par, "visage");
    EXPECT_EQ(g->taille_de(anonyme), 1);
    // In mode "visage", the body run leaves the bound track alone.
    g->set_mode(soliste, "visage");
    m.update(pistes({piste(0, 1)}), image, {}, 3.0);
    EXPECT_EQ(g->taille_de(soliste), avant + 2);
    EXPECT_EQ(m.identity_of(1)->identity, soliste);
    // Two tracks whose faces match the same person both carry that person.
    m.update(pistes({piste(0, 1), piste(200, 2)}), image, {{1, axe(0, 512)}, {2, axe(0, 512)}}, 4.0);
    EXPECT_EQ(m.identity_of(2)->identity, soliste);
    EXPECT_EQ(m.identity_of(2)->par, "visage");
}

TEST_F(Gestionnaire, VisagesSansEffet) {
    const int soliste = g->creer_nommee("Soliste");
    g->ajouter_visage(soliste, axe(0, 512));
    ex->prints = {{0, axe(2)}};
    IdentityManager m(ex, g);
    m.update(pistes({piste(0, 1)}), image, {}, 0.0);
    const auto avant = *m.identity_of(1);
    // A face for a track not in the rows, an absent print, a face matching nobody.
    m.update(pistes({piste(0, 1)}), image, {{7, axe(0, 512)}, {1, std::nullopt}, {1, axe(1, 512)}}, 0.1);
    EXPECT_EQ(*m.identity_of(1), avant);
    EXPECT_EQ(m.identity_of(7), std::nullopt);
}

TEST_F(Gestionnaire, PersonneOublieeEtPisteDisparue) {
    const int soliste = g->creer_nommee("Soliste");
    g->ajouter_visage(soliste, axe(0, 512));
    ex->prints = {{0, axe(2)}, {200, axe(3)}};
    IdentityManager m(ex, g, 1);
    m.update(pistes({piste(0, 1), piste(200, 2)}), image, {{1, axe(0, 512)}}, 0.0);
    ASSERT_EQ(m.identity_of(1)->identity, soliste);
    g->forget(soliste);
    // The entry and the face binding go; the body may then match the track.
    m.update(pistes({piste(0, 1), piste(200, 2)}), image, {}, 1.0);
    ASSERT_TRUE(m.identity_of(1));
    EXPECT_EQ(m.identity_of(1)->par, "corps");
    EXPECT_EQ(m.identity_of(1)->seen, 1);
    m.update(pistes({piste(200, 2)}), image, {}, 2.0);
    EXPECT_EQ(m.identity_of(1), std::nullopt);
    EXPECT_EQ(m.snapshot()->size(), 1u);
}

TEST_F(Gestionnaire, UnAvertissementParEpisodeDEchec) {
    ex->prints = {{0, axe(0)}};
    IdentityManager m(ex, g, 1);
    m.update(pistes({piste(0, 1)}), image, {}, 0.0);
    ex->echoue = true;
    m.update(pistes({piste(0, 1)}), image, {}, 1.0);
    m.update(pistes({piste(0, 1)}), image, {}, 2.0);
    EXPECT_EQ(journal.compter("Extraction ReID en échec : modèle en panne"), 1);
    EXPECT_EQ(m.identity_of(1)->seen, 1) << "the entries stay";
    ex->echoue = false;
    m.update(pistes({piste(0, 1)}), image, {}, 3.0);
    ex->echoue = true;
    m.update(pistes({piste(0, 1)}), image, {}, 4.0);
    EXPECT_EQ(journal.compter("Extraction ReID en échec : modèle en panne"), 2);
}

TEST_F(Gestionnaire, LignesIllisiblesRemontent) {
    IdentityManager m(ex, g);
    EXPECT_THROW(m.update(cv::Mat(1, 4, CV_32F, cv::Scalar(1)), image, {}, 0.0), vistrel::ErreurValeur);
}

TEST(Fabrique, ChoixDuBackend) {
    EXPECT_EQ(build_reid(Json::object()), nullptr);
    EXPECT_EQ(build_reid(Json::parse(R"({"enabled": false, "backend": "osnet"})")), nullptr);
    EXPECT_EQ(build_reid(Json("pas une section")), nullptr);
    EXPECT_EQ(build_reid(Json::parse(R"({"enabled": true, "backend": "NULL"})")), nullptr);
    const struct {
        const char* cfg;
        const char* message;
    } refus[] = {
        {R"({"enabled": true, "backend": "osnet"})", "Backend ReID inconnu : 'osnet'"},
        {R"({"enabled": true, "backend": " onnx"})", "Backend ReID inconnu : ' onnx'"},
        {R"({"enabled": 1, "backend": "onnx"})", "reid.backend='onnx' exige reid.onnx_path"},
        {R"({"enabled": true, "backend": "ONNX", "onnx_path": ""})", "reid.backend='onnx' exige reid.onnx_path"},
    };
    for (const auto& r : refus) {
        try {
            build_reid(Json::parse(r.cfg), "cpu");
            ADD_FAILURE() << r.cfg;
        } catch (const vistrel::ErreurValeur& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

TEST(Decoupe, BornesEtArrondis) {
    cv::Mat image(10, 20, CV_8UC3);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(y), 7);
    const auto egal = [](const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::norm(a, b) == 0; };
    const struct {
        Boite boite;
        cv::Rect attendu;
    } cas[] = {
        {{25, 2, 30, 8}, {19, 2, 1, 6}},      // wholly right of the image: the last column
        {{5, 2, 3, 8}, {5, 2, 1, 6}},         // x2 at or below x1: one column from x1
        {{-4, -3, 6, 5}, {0, 0, 6, 5}},       // negative left and top become 0
        {{10.5, 0, 11.5, 1}, {10, 0, 2, 1}},  // halves to the even neighbour
        {{15, 5, 40, 30}, {15, 5, 5, 5}},     // partly outside: cut to the image
    };
    for (const auto& c : cas) {
        const cv::Mat r = _decoupe_redimensionnee(c.boite, image, {c.attendu.height, c.attendu.width});
        EXPECT_TRUE(egal(r, image(c.attendu))) << c.attendu;
    }
    EXPECT_TRUE(_decoupe_redimensionnee({0, 0, 5, 5}, cv::Mat(), {4, 4}).empty());
    FauxExtracteur defaut;
    EXPECT_EQ(defaut.entree({1, 1, 3, 3}, image).size(), cv::Size(128, 256));
    EXPECT_TRUE(defaut.entree({1, 1, 3, 3}, cv::Mat(0, 0, CV_8UC3)).empty());
}

}  // namespace
