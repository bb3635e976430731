// The analysis pass of one camera, end to end: a scripted detector and face detector, the
// ByteTrack tracker, a real framing controller and a recording identity manager, on a camera
// runtime whose clock the test moves.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>

#include "pairs/capture_journal.hpp"
#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/ptz/projection.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tableau.hpp"
#include "vistrel/vision/tracker.hpp"

namespace {

using namespace vistrel;
using vistrel::vision::AnalyseImage;
using vistrel::vision::ModelesVision;
using vistrel::vision::OutilsVision;
using vistrel::vision::Regard;
using vistrel::vision::Visage;

// A zone rule whose only setting is its size filter.
std::shared_ptr<const autopilot::Zone> zone_filtre(bool filtre) {
    autopilot::Zone z;
    z.taille_filtre = filtre;
    return std::make_shared<const autopilot::Zone>(z);
}

// One person on a 1280 × 720 image: body box, and a skeleton whose face and shoulders show.
struct Personne {
    double x1, y1, x2, y2;
    cv::Mat boite() const { return essai::lignes({{x1, y1, x2, y2, 0.9, 0}}); }
    double cx() const { return (x1 + x2) / 2; }
    cv::Mat squelette() const {
        const double h = y2 - y1;
        const double yeux = y1 + 0.1 * h;
        return essai::squelette({{vistrel::vision::NEZ, {cx(), yeux + 0.03 * h, 0.9}},
                                 {vistrel::vision::OEIL_G, {cx() - 10, yeux, 0.9}},
                                 {vistrel::vision::OEIL_D, {cx() + 10, yeux, 0.9}},
                                 {vistrel::vision::OREILLE_G, {cx() - 25, yeux + 5, 0.9}},
                                 {vistrel::vision::OREILLE_D, {cx() + 25, yeux + 5, 0.9}},
                                 {vistrel::vision::EPAULE_G, {cx() - 50, y1 + 0.25 * h, 0.9}},
                                 {vistrel::vision::EPAULE_D, {cx() + 50, y1 + 0.25 * h, 0.9}}});
    }
    // A face over the eyes, with its print.
    Visage visage(float graine) const {
        const double h = y2 - y1;
        Visage v;
        v.boite = {cx() - 30, y1 + 0.05 * h, cx() + 30, y1 + 0.17 * h};
        v.points = (cv::Mat_<double>(5, 2) << cx() - 10, y1 + 0.1 * h, cx() + 10, y1 + 0.1 * h, cx(),
                    y1 + 0.13 * h, cx() - 8, y1 + 0.15 * h, cx() + 8, y1 + 0.15 * h);
        v.empreinte = cv::Mat(1, 4, CV_32F, cv::Scalar(graine));
        v.confiance = 0.95;
        return v;
    }
};

control::Target boite_cible(std::int64_t id, double x1, double y1, double x2, double y2) {
    control::Target t;
    t.track_id = id;
    t.x1 = x1;
    t.y1 = y1;
    t.x2 = x2;
    t.y2 = y2;
    return t;
}

const Personne GRANDE{100, 100, 300, 700};
const Personne PETITE{800, 300, 900, 600};

// A detector that shows the people of the current scene, each with its skeleton.
class DetecteurScripte : public vision::Detecteur {
public:
    std::vector<Personne> scene;
    int appels = 0;
    std::optional<vision::Detection> detect_with_points(const cv::Mat&) override {
        ++appels;
        cv::Mat boxes(0, 6, CV_32F);
        std::vector<cv::Mat> points;
        for (const auto& p : scene) {
            boxes.push_back(p.boite());
            points.push_back(p.squelette());
        }
        return vision::Detection(boxes, points);
    }
    cv::Mat detect(const cv::Mat&) override { return cv::Mat(0, 6, CV_32F); }
};

// Faces in turn: a list of faces, or an error when `echec` is set.
class VisagesScriptes : public vision::DetecteurVisages {
public:
    mutable int appels = 0;
    bool echec = false;
    std::vector<Visage> visages;
    std::vector<Visage> detecter(const cv::Mat&) const override {
        ++appels;
        if (echec) throw ErreurExecution("modèle de visage perdu");
        return visages;
    }
};

// Records each update's tracks, prints and time.
class IdentitesEnregistrees : public vision::IdentityManager {
public:
    IdentitesEnregistrees() : IdentityManager(nullptr, nullptr) {}
    struct Appel {
        int lignes;
        vision::VisagesPasse visages;
        std::optional<double> now;
    };
    std::vector<Appel> appels;
    const vision::CarteIdentites& update(const cv::Mat& tracks, const cv::Mat&, const vision::VisagesPasse& visages,
                                         std::optional<double> now) override {
        appels.push_back({tracks.rows, visages, now});
        return vide_;
    }

private:
    vision::CarteIdentites vide_;
};

class Analyse : public ::testing::Test {
protected:
    void SetUp() override { nouveau_runtime(); }

    void nouveau_runtime(const std::string& role = "ptz") {
        studio::OptionsRuntime o;
        o.horloge = horloge;
        rt = studio::CameraRuntime::creer(Json{{"id", 1}, {"name", "Plateau"}, {"role", role}}, Json::object(),
                                          Json(), o);
        rt->size.store({1280, 720});
    }

    vision::FabriqueVision fabrique(bool avec_identite = true) {
        return [this, avec_identite] {
            ++fabrications;
            OutilsVision o;
            o.tracker = std::make_shared<vision::MultiObjectTracker>(type_tracker, "", "cpu", false, cmc, 30, false);
            o.selector = std::make_shared<control::TargetSelector>(0.7);
            o.controller = std::make_shared<control::FramingController>(Json::object(), Json::object());
            if (avec_identite) {
                identites = std::make_shared<IdentitesEnregistrees>();
                o.identity = identites;
            }
            return o;
        };
    }

    vision::OptionsAnalyse options() {
        vision::OptionsAnalyse o;
        o.horloge = horloge;
        o.filtrer_pistes = [this](const autopilot::Zone* zone, const cv::Mat&, const std::map<int, vision::Tete>&,
                                  std::pair<double, double>, std::optional<double> echelle) {
            zones_vues.push_back(zone != nullptr);
            echelles_vues.push_back(echelle);
            return refus;
        };
        return o;
    }

    std::unique_ptr<AnalyseImage> analyse(double intervalle = 0.0, bool avec_identite = true) {
        return std::make_unique<AnalyseImage>(fabrique(avec_identite), 1, 0.3, intervalle, options());
    }

    Regard passe(AnalyseImage& a) {
        horloge->avancer(0.1);
        return a.passer(*rt, image, vision);
    }

    // The published id of the person whose box starts at x1.
    static int id_de(const Regard& r, double x1) {
        for (int i = 0; i < r.tracks->rows; ++i) {
            if (std::abs(vision::cellule(*r.tracks, i, 0) - x1) < 20) return vision::identifiant_piste(*r.tracks, i);
        }
        ADD_FAILURE() << "personne absente en x = " << x1;
        return -1;
    }

    // Left edge of that published track.
    static double x1_piste(const Regard& r, int id) {
        for (int i = 0; i < r.tracks->rows; ++i) {
            if (vision::identifiant_piste(*r.tracks, i) == id) return vision::cellule(*r.tracks, i, 0);
        }
        ADD_FAILURE() << "piste absente : " << id;
        return -1;
    }

    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>(100.0);
    // The tracker the factory builds, and its camera-motion compensation (when it takes one).
    std::string type_tracker = "bytetrack";
    std::string cmc = "ecc";
    std::shared_ptr<studio::CameraRuntime> rt;
    std::shared_ptr<DetecteurScripte> detecteur = std::make_shared<DetecteurScripte>();
    std::shared_ptr<VisagesScriptes> visages = std::make_shared<VisagesScriptes>();
    ModelesVision vision{detecteur, visages, nullptr};
    cv::Mat image = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(40, 40, 40));
    std::shared_ptr<IdentitesEnregistrees> identites;
    int fabrications = 0;
    std::map<int, std::string> refus;
    std::vector<bool> zones_vues;
    std::vector<std::optional<double>> echelles_vues;
};

TEST(AnalyseConstruction, PaceAndIntervalOfFaces) {
    struct Cas {
        Json toutes_les;
        std::optional<double> intervalle;
        std::int64_t n;
        double secondes;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Cas cas[] = {
        {0, std::nullopt, 1, 0.0},
        {1, std::nullopt, 1, 0.0},
        {-4, std::nullopt, 1, 0.0},
        {3, std::nullopt, 3, 0.1},
        {2.9, std::nullopt, 2, 2.0 / 30.0},
        {"6", std::nullopt, 6, 0.2},
        {inf, std::nullopt, 1, 0.0},
        {-inf, std::nullopt, 1, 0.0},
        {1e300, std::nullopt, 1, 0.0},
        {3, 0.5, 3, 0.5},
        {3, -2.0, 3, 0.0},
        {3, std::nan(""), 3, 0.0},
    };
    for (const auto& c : cas) {
        AnalyseImage a([] { return OutilsVision{}; }, c.toutes_les, 0.45, c.intervalle);
        EXPECT_EQ(a.visage_toutes_les, c.n) << c.toutes_les.dump();
        EXPECT_DOUBLE_EQ(a.intervalle_visage_s, c.secondes) << c.toutes_les.dump();
        EXPECT_DOUBLE_EQ(a._cadence_visage.intervalle_s, c.secondes);
        EXPECT_EQ(a._tetes.min_visibilite(), 0.45);
        EXPECT_FALSE(a._visages_dit);
    }
    EXPECT_THROW(AnalyseImage([] { return OutilsVision{}; }, "trois"), ErreurValeur);
}

TEST_F(Analyse, APassFollowsTheLargestPersonAndPublishesItsRegard) {
    essai::CaptureJournal journal({.noms = {"vistrel.vision.analyse"}});
    auto a = analyse();
    detecteur->scene = {GRANDE, PETITE};
    visages->visages = {GRANDE.visage(0.5f)};

    const Regard premier = passe(*a);
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"Suivi initialisé sur Plateau"});
    ASSERT_TRUE(rt->tracker.load());
    ASSERT_TRUE(rt->selector.load());
    ASSERT_TRUE(rt->controller.load());
    EXPECT_EQ(rt->identity.load(), identites);
    ASSERT_EQ(premier.personnes(), 2);
    const int grande = id_de(premier, GRANDE.x1);

    const Regard r = passe(*a);
    EXPECT_EQ(fabrications, 1);
    EXPECT_EQ(journal.messages().size(), 1u);
    ASSERT_EQ(r.personnes(), 2);
    EXPECT_EQ(id_de(r, GRANDE.x1), grande);
    ASSERT_TRUE(r.cible);
    EXPECT_EQ(r.cible->track_id, grande);
    ASSERT_TRUE(r.cible->head);
    EXPECT_EQ(*r.cible->head, r.tetes.at(grande).boite());
    EXPECT_EQ(r.cible->head_from_face, r.tetes.at(grande).du_visage());
    EXPECT_FALSE(r.cible->group_zoom_limit);
    EXPECT_EQ(r.tetes.size(), 2u);
    ASSERT_TRUE(r.squelette);
    EXPECT_EQ(cv::norm(*r.squelette, GRANDE.squelette(), cv::NORM_INF), 0.0);
    ASSERT_TRUE(r.ecart);
    EXPECT_TRUE(r.ecart->has_target);
    EXPECT_EQ(rt->controller.load()->etat()._last_time, horloge->maintenant());

    std::vector<std::string> cles;
    for (const auto& [cle, valeur] : r.temps) {
        cles.push_back(cle);
        EXPECT_EQ(valeur, std::round(valeur * 10) / 10);
    }
    EXPECT_EQ(cles, (std::vector<std::string>{"detection", "tracking", "tetes_visages", "reid"}));

    // Published whole.
    EXPECT_EQ(cv::norm(*rt->last_tracks.load(), *r.tracks, cv::NORM_INF), 0.0);
    EXPECT_EQ(*rt->last_target.load(), *r.cible);
    EXPECT_EQ(*rt->last_control.load(), *r.ecart);
    EXPECT_EQ(*rt->last_heads.load(), r.tetes);
    EXPECT_EQ(cv::norm(*rt->last_skeleton.load(), *r.squelette, cv::NORM_INF), 0.0);
    EXPECT_EQ(*rt->timings.load(), r.temps);
    EXPECT_EQ(rt->selector.load()->verrou, std::nullopt);

    // The face went to its body: its print and landmarks are published and handed to the
    // identities with the pass's time.
    const auto empreintes = rt->last_visages.load();
    ASSERT_EQ(empreintes->size(), 1u);
    EXPECT_EQ(empreintes->at(grande), std::vector<float>(4, 0.5f));
    EXPECT_EQ(rt->last_visages_points.load()->at(grande).rows, 5);
    ASSERT_EQ(identites->appels.size(), 2u);
    EXPECT_EQ(identites->appels.back().lignes, 2);
    ASSERT_EQ(identites->appels.back().visages.size(), 1u);
    EXPECT_EQ(identites->appels.back().visages[0].first, grande);
    EXPECT_EQ(identites->appels.back().now, horloge->maintenant());

    // No authority: no zone rule, and a camera with motors but no zoom reading has no scale.
    EXPECT_EQ(zones_vues, (std::vector<bool>{false, false}));
    EXPECT_FALSE(rt->last_taille_echelle.load());
    EXPECT_TRUE(rt->taille_refus.load()->empty());
}

TEST_F(Analyse, NoDetectionUpdatesTheControllerWithoutTarget) {
    auto a = analyse();
    detecteur->scene = {GRANDE};
    visages->visages = {GRANDE.visage(0.25f)};
    passe(*a);
    const int appels_visages = visages->appels;
    const auto empreintes = *rt->last_visages.load();
    ASSERT_EQ(empreintes.size(), 1u);

    detecteur->scene = {};
    const Regard r = passe(*a);
    EXPECT_EQ(r.personnes(), 0);
    EXPECT_FALSE(r.cible);
    EXPECT_TRUE(r.tetes.empty());
    EXPECT_FALSE(r.squelette);
    ASSERT_TRUE(r.ecart);
    EXPECT_FALSE(r.ecart->has_target);
    EXPECT_EQ(rt->controller.load()->etat()._last_time, horloge->maintenant());
    EXPECT_EQ(visages->appels, appels_visages);
    EXPECT_EQ(identites->appels.size(), 1u);
    EXPECT_EQ(r.temps.size(), 4u);
    // The face maps repeat those of the last pass that had tracks.
    EXPECT_EQ(*rt->last_visages.load(), empreintes);
    EXPECT_EQ(rt->last_visages_points.load()->size(), 1u);
    EXPECT_FALSE(rt->last_target.load());
    EXPECT_FALSE(rt->last_skeleton.load());
    EXPECT_EQ(rt->last_tracks.load()->rows, 0);
}

TEST_F(Analyse, ALockedSubjectAbsentGivesNoTarget) {
    auto a = analyse();
    detecteur->scene = {GRANDE, PETITE};
    passe(*a);
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{std::nullopt, 99}));
    const Regard r = passe(*a);
    EXPECT_EQ(rt->selector.load()->verrou, 99);
    EXPECT_EQ(r.personnes(), 2);
    EXPECT_FALSE(r.cible);
    EXPECT_FALSE(r.squelette);
    EXPECT_EQ(rt->controller.load()->etat()._last_time, horloge->maintenant());
    // A click-follow has no zone rule.
    EXPECT_FALSE(zones_vues.back());

    // The lock on the smaller person: that one, and not the largest.
    const int petite = id_de(r, PETITE.x1);
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{std::nullopt, petite}));
    const Regard s = passe(*a);
    ASSERT_TRUE(s.cible);
    EXPECT_EQ(s.cible->track_id, petite);
    // Released: the lock is cleared on the next pass.
    rt->suivi.store(nullptr);
    passe(*a);
    EXPECT_EQ(rt->selector.load()->verrou, std::nullopt);
}

// A person stands still (track 1), jumps aside (1 lost, 2 born), is followed by a click and walks
// back over where 1 was lost: the tracker gives the person back its older number 1 there, in the
// image where 2 ends or in the next one, and the follow stays on the person under the clicked id.
// Each step length takes one of the tracker's ways there (see the tracker's own tests).
TEST_F(Analyse, AFollowedPersonGivenBackAnOlderNumberStaysFollowed) {
    for (const double pas : {14.0, 20.0, 46.0, 34.0}) {
        nouveau_runtime();
        auto a = analyse();
        const auto montrer = [&](double x) {
            detecteur->scene = {Personne{x, 200, x + 120, 520}};
            return passe(*a);
        };
        for (int i = 0; i < 20; ++i) montrer(400);
        const int immobile = id_de(montrer(400), 400);
        for (int i = 0; i < 4; ++i) montrer(600);
        const int suivie = id_de(montrer(600), 600);
        ASSERT_NE(suivie, immobile) << pas;
        rt->suivre_au_clic(suivie);
        int sans_cible = 0;
        for (double x = 600 - pas; x > 100; x -= pas) {
            const Regard r = montrer(x);
            if (r.personnes() == 0) {
                ++sans_cible;  // the tracker's own gap when it drops the newer track
                continue;
            }
            ASSERT_TRUE(r.cible) << pas << " x = " << x;
            EXPECT_EQ(r.cible->track_id, suivie) << pas << " x = " << x;
            // On the person's 120 px box, which the tracker's lags a little on a quick walk.
            EXPECT_NEAR(r.cible->x1, x, 40) << pas << " x = " << x;
        }
        EXPECT_LE(sans_cible, 1) << pas;
        // The tracker did give the person its older number, published under the clicked one.
        EXPECT_EQ(a->_pistes.alias.at(immobile), suivie) << pas;
        EXPECT_EQ(rt->suivi.load()->track_id, suivie) << pas;
    }
}

// A still camera, two analyses a second: the one standing person is renumbered twice (the
// detector misses them two images and finds them 100 px aside, as at rest), the click follows the
// last number, then the person walks back over the spots where the older numbers were lost. The
// tracker gives the walker an older lost number there without a hand-over of its own, or a new one
// once it loses them: the follow stays on the person under the clicked id, at each walking pace.
TEST_F(Analyse, AFollowedPersonRenumberedAtRestStaysFollowedThroughTheWalk) {
    for (const double pas : {20.0, 40.0, 58.0}) {
        nouveau_runtime();
        auto a = analyse(0.0, false);
        const auto montrer = [&](std::optional<double> x) {
            horloge->avancer(0.5);
            detecteur->scene.clear();
            if (x) detecteur->scene = {Personne{*x - 58, 200, *x + 58, 520}};
            return a->passer(*rt, image, vision);
        };
        double x = 640;
        std::vector<int> numeros;
        for (int i = 0; i < 10; ++i) montrer(x);
        numeros.push_back(vision::identifiant_piste(*montrer(x).tracks, 0));
        for (int k = 0; k < 2; ++k) {
            montrer(std::nullopt);
            montrer(std::nullopt);
            x += 100;
            for (int i = 0; i < 4; ++i) montrer(x);
            const Regard r = montrer(x);
            ASSERT_EQ(r.personnes(), 1) << pas;
            numeros.push_back(vision::identifiant_piste(*r.tracks, 0));
        }
        ASSERT_EQ(std::set<int>(numeros.begin(), numeros.end()).size(), 3u) << pas << " : renumérotée deux fois";
        const int suivie = numeros.back();
        rt->suivre_au_clic(suivie);
        int sans_piste = 0;
        for (int i = 0; i < 12; ++i) {
            x -= pas;
            const Regard r = montrer(x);
            if (r.personnes() == 0) {
                ++sans_piste;  // a new track the tracker does not show in its first image
                continue;
            }
            ASSERT_TRUE(r.cible) << pas << " x = " << x;
            EXPECT_EQ(r.cible->track_id, suivie) << pas << " x = " << x;
            EXPECT_NEAR((r.cible->x1 + r.cible->x2) / 2, x, 60) << pas << " x = " << x;
        }
        EXPECT_LE(sans_piste, 1) << pas;
        EXPECT_EQ(rt->suivi.load()->track_id, suivie) << pas;
    }
}

// The camera's own centring turn: a person stands twelve seconds at 0° (an older track), jumps
// to 12° and is followed by a click; the camera turns 11.1° in 0.6 s to centre them, between two
// analyses at the on-air pace (two a second), its position read 0.1 s late, or at the follow's own
// pace, a reading every 0.55 s, or every 1.4 or 1.8 s when readings are slow (a loaded machine):
// then nobody can say where the person went until a reading after the stop, and that wait does
// not count against their memory. The tracker still predicts the followed track where the picture
// showed it before the turn, and gives the person the older track lost where they now stand, or a
// new one: the follow goes on with the person under the clicked id, with the default tracker and
// its compensation too (a plain backdrop gives it nothing to measure the move on), and also
// without an older track.
TEST_F(Analyse, AFollowedPersonStaysFollowedThroughTheCamerasOwnCentringTurn) {
    struct Cas {
        const char* tracker;
        const char* cmc;
        bool piste_avant;  // the person stood at 0° first
        // Seconds between readings at their own pace (out of step with the images), as the
        // follow asks for them; 0: one with each image.
        double lectures_s;
        bool lectures_du_suivi() const { return lectures_s > 0.0; }
    };
    const Cas cas[] = {{"bytetrack", "", true, 0.0},   {"botsort", "sof", true, 0.0},
                       {"bytetrack", "", false, 0.0},  {"botsort", "sof", false, 0.0},
                       {"bytetrack", "", true, 0.55},  {"botsort", "sof", true, 0.55},
                       {"bytetrack", "", true, 1.4},   {"botsort", "sof", true, 1.4},
                       {"bytetrack", "", false, 1.8},  {"botsort", "sof", true, 1.8}};
    for (const Cas& c : cas) {
        const std::string nom = std::string(c.tracker) + (c.piste_avant ? " après une piste" : " sans piste avant") +
                                (c.lectures_du_suivi() ? ", une lecture en " + std::to_string(c.lectures_s) + " s" : "");
        type_tracker = c.tracker;
        cmc = c.cmc;
        nouveau_runtime();
        auto a = analyse(0.0, false);
        const auto [demi_h, demi_v] = rt->demi_champ_a(0.0);
        double t = 0.0;
        double lecture = 0.3;  // the next reading of the follow's own pace
        std::optional<double> debut_virage;
        bool virage_note = false, arret_note = false;
        // The camera's pan at scene time s: the turn starts just after the click's pass.
        const auto pan_a = [&](double s) {
            if (!debut_virage || s <= *debut_virage) return 0.0;
            return 11.1 * std::min(1.0, (s - *debut_virage) / 0.6);
        };
        // One analysed image half a second later, the person 6° wide at azimuth `az`.
        const auto montrer = [&](double az) {
            if (c.lectures_du_suivi()) {
                for (int k = 0; k < 10; ++k) {
                    t += 0.05;
                    horloge->avancer(0.05);
                    // The orders as the sender leaves them, after the pass that asked for them:
                    // the turn, then its stop.
                    if (debut_virage && !virage_note && t + 1e-9 >= *debut_virage) {
                        rt->_noter_envoi(studio::Consigne{0.5, 0.0, std::nullopt});
                        virage_note = true;
                    }
                    if (debut_virage && !arret_note && t >= *debut_virage + 0.6) {
                        rt->_noter_envoi(studio::Consigne{0.0, 0.0, std::nullopt});
                        arret_note = true;
                    }
                    if (t + 1e-9 < lecture) continue;
                    lecture += c.lectures_s;
                    rt->note_zoom(0.0);
                    rt->note_pose(rt->brut("pan", pan_a(t)), rt->brut("tilt", 0.0));
                }
            } else {
                t += 0.5;
                horloge->avancer(0.5);
                rt->note_zoom(0.0);
                rt->note_pose(rt->brut("pan", pan_a(t - 0.1)), rt->brut("tilt", 0.0));
            }
            const auto g = ptz::angles_vers_pixel(az - 3.0, 0.0, pan_a(t), 0.0, demi_h, demi_v);
            const auto d = ptz::angles_vers_pixel(az + 3.0, 0.0, pan_a(t), 0.0, demi_h, demi_v);
            EXPECT_TRUE(g && d);
            detecteur->scene = {Personne{g->x * 1280, 200, d->x * 1280, 520}};
            return a->passer(*rt, image, vision);
        };
        if (c.piste_avant)
            for (int i = 0; i < 24; ++i) montrer(0.0);
        const int avant = c.piste_avant ? vision::identifiant_piste(*montrer(0.0).tracks, 0) : -1;
        std::optional<int> suivie;
        for (int i = 0; i < 6 && !suivie; ++i)
            if (const Regard r = montrer(12.0); r.personnes() == 1) suivie = vision::identifiant_piste(*r.tracks, 0);
        ASSERT_TRUE(suivie) << nom;
        ASSERT_NE(*suivie, avant) << nom;
        rt->suivre_au_clic(*suivie);
        ASSERT_TRUE(montrer(12.0).cible) << nom;
        debut_virage = t + 0.05;
        int sans_piste = 0;
        bool visee = false;  // the last image aimed at the person
        for (int i = 0; i < 8; ++i) {
            const Regard r = montrer(12.0);
            visee = r.cible.has_value();
            if (r.personnes() == 0) {
                ++sans_piste;  // a new track the tracker does not show in its first image
                continue;
            }
            if (!r.cible) {
                // The orientation of an image taken while the camera turns is known once a
                // reading made after it stopped has come: until then, nobody is aimed at.
                if (rt->pose_a(horloge->maintenant()))
                    ADD_FAILURE() << nom << " : personne suivie perdue à l'image " << i << " du virage";
                continue;
            }
            EXPECT_EQ(r.cible->track_id, *suivie) << nom << ", image " << i;
            // On the person's 116 px box, which the tracker's lags a little after the turn.
            EXPECT_NEAR((r.cible->x1 + r.cible->x2) / 2, detecteur->scene.front().cx(), 60) << nom << ", image " << i;
        }
        EXPECT_LE(sans_piste, 1) << nom;
        EXPECT_TRUE(visee) << nom << " : personne visée à la fin";
        EXPECT_EQ(rt->suivi.load()->track_id, *suivie) << nom;
    }
}

TEST_F(Analyse, ATargetRefusedForItsSizeDisarmsTheController) {
    auto a = analyse();
    detecteur->scene = {GRANDE, PETITE};
    passe(*a);
    const Regard avant = passe(*a);
    const int grande = id_de(avant, GRANDE.x1);
    ASSERT_TRUE(avant.ecart->has_target);
    const auto controleur = rt->controller.load();
    ASSERT_NE(controleur->slew_pan()._value, 0.0);
    const auto derniere_mise_a_jour = controleur->etat()._last_time;

    rt->zone_regle.store(zone_filtre(true));
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{4, grande}));
    refus = {{grande, "tête trop petite"}};
    const Regard r = passe(*a);
    EXPECT_TRUE(zones_vues.back());
    EXPECT_EQ(*rt->taille_refus.load(), refus);
    EXPECT_EQ(r.personnes(), 2);  // still shown
    EXPECT_FALSE(r.cible);
    EXPECT_FALSE(r.squelette);
    EXPECT_EQ(*r.ecart, control::ControlOutput{});
    EXPECT_EQ(controleur->etat()._last_time, derniere_mise_a_jour);
    EXPECT_EQ(controleur->slew_pan()._value, 0.0);
    EXPECT_EQ(controleur->slew_tilt()._value, 0.0);
    EXPECT_FALSE(rt->last_target.load());

    // A refusal of someone else leaves the target alone.
    refus = {{id_de(r, PETITE.x1), "tête trop petite"}};
    const Regard s = passe(*a);
    ASSERT_TRUE(s.cible);
    EXPECT_EQ(s.cible->track_id, grande);
    EXPECT_EQ(controleur->etat()._last_time, horloge->maintenant());
}

TEST_F(Analyse, TheZoneRulesOwnSizeFilterRefusesASmallHead) {
    // The real zone rules on a fixed camera (scale 1.0): the subject's head is far below the
    // zone's reference, so it is published as refused and the motors frame nothing.
    nouveau_runtime("fixe");
    vision::OptionsAnalyse o;
    o.horloge = horloge;
    AnalyseImage a(fabrique(), 1, 0.3, 0.0, o);
    detecteur->scene = {GRANDE, PETITE};
    horloge->avancer(0.1);
    a.passer(*rt, image, vision);
    horloge->avancer(0.1);
    const Regard avant = a.passer(*rt, image, vision);
    const int grande = id_de(avant, GRANDE.x1);
    ASSERT_TRUE(avant.cible);

    autopilot::Zone z;
    z.taille_filtre = true;
    z.taille_echelle_ref = 1.0;
    z.taille_reference = 0.5;
    rt->zone_regle.store(std::make_shared<const autopilot::Zone>(z));
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{4, grande}));
    horloge->avancer(0.1);
    const Regard r = a.passer(*rt, image, vision);
    EXPECT_EQ(rt->taille_refus.load()->at(grande), "Trop petit");
    EXPECT_EQ(*rt->last_taille_echelle.load(), 1.0);
    EXPECT_EQ(r.personnes(), 2);
    EXPECT_FALSE(r.cible);
    EXPECT_EQ(*r.ecart, control::ControlOutput{});
}

TEST_F(Analyse, TheFollowedZoneFramesItsGroupWhileItsRecordIsFresh) {
    auto a = analyse();
    detecteur->scene = {GRANDE, PETITE};
    const Regard premier = passe(*a);
    const int grande = id_de(premier, GRANDE.x1);
    const int petite = id_de(premier, PETITE.x1);
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{4, grande}));
    const auto poser = [&](Json groupe, double age) {
        rt->groupes.store(std::make_shared<const std::map<std::int64_t, Json>>(
            std::map<std::int64_t, Json>{{4, std::move(groupe)}}));
        rt->groupes_date.store(horloge->maintenant() + 0.1 - age);
    };
    const Json deux = {{"membres", {grande, petite}}};

    poser(deux, 0.5);
    Regard r = passe(*a);
    ASSERT_TRUE(r.cible);
    EXPECT_EQ(r.cible->track_id, grande);
    EXPECT_TRUE(r.cible->group_zoom_limit);
    EXPECT_LE(r.cible->x1, GRANDE.x1);
    EXPECT_GE(r.cible->x2, PETITE.x2);
    // The skeleton stays the selected person's.
    ASSERT_TRUE(r.squelette);
    EXPECT_EQ(cv::norm(*r.squelette, GRANDE.squelette(), cv::NORM_INF), 0.0);

    poser(deux, 1.0);
    EXPECT_TRUE(passe(*a).cible->group_zoom_limit) << "à 1,0 s exactement le groupe vaut encore";

    struct Cas {
        const char* quoi;
        Json groupe;
        double age;
        studio::CameraRuntime::Taille taille;
    };
    const Cas individuels[] = {
        {"groupe trop vieux", deux, 1.25, {1280, 720}},
        {"un seul membre", Json{{"membres", {grande}}}, 0.0, {1280, 720}},
        {"pas de membres", Json::object(), 0.0, {1280, 720}},
        {"taille inconnue", deux, 0.0, {0, 0}},
        {"largeur nulle", deux, 0.0, {0, 720}},
    };
    for (const auto& c : individuels) {
        rt->size.store(c.taille);
        poser(c.groupe, c.age);
        r = passe(*a);
        ASSERT_TRUE(r.cible) << c.quoi;
        EXPECT_EQ(r.cible->track_id, grande) << c.quoi;
        EXPECT_FALSE(r.cible->group_zoom_limit) << c.quoi;
        EXPECT_EQ(r.cible->x1, x1_piste(r, grande)) << c.quoi;
    }
    rt->size.store({1280, 720});

    // The size filter keeps only admitted members: one admitted member frames the person alone.
    rt->zone_regle.store(zone_filtre(true));
    poser(deux, 0.0);
    refus = {{petite, "tête trop petite"}};
    r = passe(*a);
    ASSERT_TRUE(r.cible);
    EXPECT_FALSE(r.cible->group_zoom_limit);
    // The stored record is left as it was.
    EXPECT_EQ(rt->groupes.load()->at(4), deux);
}

TEST_F(Analyse, FaceFailuresAreWarnedOncePerEpisode) {
    essai::CaptureJournal journal({.noms = {"vistrel.vision.analyse"}, .seuil = journal::Niveau::WARNING});
    auto a = analyse();
    detecteur->scene = {GRANDE};
    visages->echec = true;
    for (int i = 0; i < 3; ++i) {
        const Regard r = passe(*a);
        EXPECT_EQ(r.tetes.size(), 1u);  // the pass goes on with the pose
    }
    EXPECT_EQ(visages->appels, 3);
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"Visages illisibles sur Plateau : modèle de visage perdu"});
    EXPECT_TRUE(a->_visages_dit);
    visages->echec = false;
    passe(*a);
    EXPECT_FALSE(a->_visages_dit);
    visages->echec = true;
    passe(*a);
    passe(*a);
    EXPECT_EQ(journal.messages().size(), 2u);
}

TEST_F(Analyse, FacesFollowTheirCadenceInSeconds) {
    auto a = analyse(0.25);
    detecteur->scene = {GRANDE};
    for (int i = 0; i < 10; ++i) passe(*a);  // one second of passes every 0.1 s
    EXPECT_EQ(visages->appels, 4);

    // Without a face detector, no face is ever searched and the face maps stay empty.
    nouveau_runtime();
    vision.face = nullptr;
    auto b = analyse(0.0);
    for (int i = 0; i < 3; ++i) passe(*b);
    EXPECT_TRUE(rt->last_visages.load()->empty());
    EXPECT_TRUE(rt->last_visages_points.load()->empty());
    EXPECT_EQ(b->_cadence_visage._prochain, std::nullopt);
}

TEST_F(Analyse, AFactoryWithoutIdentitySkipsTheIdentities) {
    nouveau_runtime("fixe");
    auto a = analyse(0.0, false);
    detecteur->scene = {GRANDE};
    const Regard r = passe(*a);
    EXPECT_FALSE(rt->identity.load());
    EXPECT_EQ(r.personnes(), 1);
    EXPECT_EQ(r.temps.size(), 4u);
    // A fixed camera's scale is 1.
    ASSERT_TRUE(rt->last_taille_echelle.load());
    EXPECT_EQ(*rt->last_taille_echelle.load(), 1.0);
    EXPECT_EQ(echelles_vues.back(), 1.0);
}

TEST_F(Analyse, FailuresLeaveThePreviousPublication) {
    auto a = analyse();
    detecteur->scene = {GRANDE};
    passe(*a);
    const auto publiees = rt->last_tracks.load();

    ModelesVision sans_detecteur{nullptr, visages, nullptr};
    EXPECT_THROW(a->passer(*rt, image, sans_detecteur), ErreurCle);
    EXPECT_EQ(rt->last_tracks.load(), publiees);

    // A tool taken away from a prepared camera fails the pass.
    const auto controleur = rt->controller.load();
    rt->controller.store(nullptr);
    EXPECT_THROW(passe(*a), ErreurCle);
    EXPECT_EQ(rt->last_tracks.load(), publiees);
    rt->controller.store(controleur);

    // A factory that fails, or gives no tracker, leaves a new camera without tools; the next
    // pass tries again.
    nouveau_runtime();
    int essais = 0;
    AnalyseImage b(
        [&]() -> OutilsVision {
            if (++essais == 1) throw ErreurExecution("pas de modèle");
            if (essais == 2) {
                OutilsVision o = fabrique(false)();
                o.tracker = nullptr;
                return o;
            }
            return fabrique(false)();
        },
        1, 0.3, std::nullopt, options());
    EXPECT_THROW(b.passer(*rt, image, vision), ErreurExecution);
    EXPECT_FALSE(rt->tracker.load());
    EXPECT_THROW(b.passer(*rt, image, vision), ErreurCle);
    EXPECT_FALSE(rt->tracker.load());
    EXPECT_FALSE(rt->selector.load());
    horloge->avancer(0.1);
    EXPECT_EQ(b.passer(*rt, image, vision).personnes(), 1);
    EXPECT_EQ(essais, 3);
}

TEST_F(Analyse, APreparedAgainRuntimeStartsFreshTools) {
    auto a = analyse();
    detecteur->scene = {GRANDE, PETITE};
    passe(*a);
    passe(*a);
    ASSERT_EQ(a->_pistes.vus.size(), 2u);
    const auto ancien = rt->tracker.load();
    nouveau_runtime();
    detecteur->scene = {GRANDE};
    passe(*a);
    EXPECT_EQ(fabrications, 2);
    EXPECT_NE(rt->tracker.load(), ancien);
    // The stable-track filter and the head memory start again with the new tracker's ids.
    EXPECT_LE(a->_pistes.alias.size(), 1u);
    EXPECT_EQ(a->_pistes.vus.size(), 1u);
    EXPECT_EQ(a->_tetes.vus().size(), 1u);
}

TEST(AnalyseTete, ThePosedHeadAndTheSkeletonOfTheTarget) {
    std::optional<control::Target> aucune;
    EXPECT_FALSE(AnalyseImage::_poser_tete(aucune, {}, {}));

    const vision::Tete tete({200, 160}, 40, "visage");
    const cv::Mat squelette = GRANDE.squelette();
    std::optional<control::Target> cible = boite_cible(7, 100, 100, 300, 700);
    const auto s = AnalyseImage::_poser_tete(cible, {{7, tete}}, {{7, squelette}});
    EXPECT_EQ(*cible->head, tete.boite());
    EXPECT_TRUE(cible->head_from_face);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, squelette.data);

    std::optional<control::Target> seule = boite_cible(8, 100, 100, 300, 700);
    EXPECT_FALSE(AnalyseImage::_poser_tete(seule, {{7, tete}}, {{7, squelette}}));
    EXPECT_FALSE(seule->head);
    EXPECT_FALSE(seule->head_from_face);
}

TEST(AnalyseGroupe, TheSizeFilterDropsATargetItDoesNotAdmit) {
    auto rt = studio::CameraRuntime::creer(Json{{"id", 2}}, Json::object());
    rt->size.store({1280, 720});
    rt->suivi.store(std::make_shared<const studio::SuiviZone>(studio::SuiviZone{4, 1}));
    rt->zone_regle.store(zone_filtre(true));
    rt->taille_refus.store(std::make_shared<const std::map<int, std::string>>(std::map<int, std::string>{{1, "trop loin"}}));
    const cv::Mat tracks = essai::lignes({{100, 100, 300, 700, 1, 0.9, 0, 0}, {800, 300, 900, 600, 2, 0.9, 0, 0}});
    const control::Target refusee = boite_cible(1, 100, 100, 300, 700);
    const control::Target ailleurs = boite_cible(5, 0, 0, 10, 10);
    const control::Target admise = boite_cible(2, 800, 300, 900, 600);
    EXPECT_FALSE(AnalyseImage::_cible_collective(*rt, refusee, tracks, {}, 10.0));
    EXPECT_FALSE(AnalyseImage::_cible_collective(*rt, ailleurs, tracks, {}, 10.0));
    EXPECT_FALSE(AnalyseImage::_cible_collective(*rt, std::nullopt, tracks, {}, 10.0));
    EXPECT_EQ(AnalyseImage::_cible_collective(*rt, admise, tracks, {}, 10.0), admise);
    // Without the filter, a target not among the tracks stays itself (no group record).
    rt->zone_regle.store(zone_filtre(false));
    EXPECT_EQ(AnalyseImage::_cible_collective(*rt, ailleurs, tracks, {}, 10.0), ailleurs);
}

TEST(EchelleTaille, FromTheCameraRoleZoomAndField) {
    struct Cas {
        bool fixe, frais;
        std::pair<double, double> taille;
        std::optional<double> champ;
        std::optional<double> attendu;
    };
    const double neuf_seize = std::tan(30.0 * M_PI / 180.0) * 720.0 / 1280.0;
    const Cas cas[] = {
        {true, false, {0, 0}, std::nullopt, 1.0},
        {false, true, {1280, 720}, 60.0, neuf_seize},
        {false, false, {1280, 720}, 60.0, std::nullopt},
        {false, true, {0, 720}, 60.0, std::nullopt},
        {false, true, {1280, 720}, 0.0, std::nullopt},
        {false, true, {1280, 720}, 179.0, std::nullopt},
        {false, true, {1280, 720}, std::nan(""), std::nullopt},
        {false, true, {1280, 720}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        const auto e = autopilot::echelle_taille(c.fixe, c.frais, c.taille, c.champ);
        ASSERT_EQ(e.has_value(), c.attendu.has_value());
        if (e) {
            EXPECT_DOUBLE_EQ(*e, *c.attendu);
        }
    }
    const autopilot::Zone sans_filtre;
    EXPECT_TRUE(autopilot::filtrer_pistes(nullptr, cv::Mat(), {}, {1280, 720}, 1.0).empty());
    EXPECT_TRUE(autopilot::filtrer_pistes(&sans_filtre, cv::Mat(), {}, {1280, 720}, 1.0).empty());
}

}  // namespace
