#include "vistrel/studio/fil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "studio/essai_moteurs.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::studio;

namespace {

using Points = std::vector<std::pair<std::string, std::string>>;

// A camera whose whole chain works.
Observation vert() {
    Observation o;
    o.now = 100.0;
    o.a_moteurs = true;
    o.piste = 7;
    o.cible_vue = true;
    o.analyse_age_s = 0.1;
    o.tete_vue = true;
    o.infer_fps = 14.6;
    o.ecart_x = 0.1;
    o.ecart_y = -0.046;
    o.dans_tolerance = false;
    o.autorise = true;
    o.consigne = std::array<double, 3>{0.3, 0.1, 0.0};
    o.plafond = 0.8;
    o.envoye = std::array<double, 3>{0.3, 0.1, 0.0};
    o.envoye_age_s = 0.25;
    o.pose = std::array<double, 2>{0.1, 0.2};
    o.pose_age_s = 0.1;
    o.deplacement = std::array<double, 2>{0.02, 0.01};
    return o;
}

const Points VERT = {{"ok", "#7 · tête vue · 15 fps"},
                     {"ok", "Δx +0,10 Δy -0,05 · à corriger"},
                     {"ok", "le PID a la main"},
                     {"ok", "pan +0,30 tilt +0,10 · plafond 80 %"},
                     {"ok", "pan +0,30 tilt +0,10 · il y a 250 ms"},
                     {"ok", "bouge dans le bon sens"}};

const char* VU = "La personne suivie n'est plus vue : le suivi ne peut viser personne. Vérifiez la détection (onglet "
                 "Analyse) ou re-cliquez-la.";
const char* CONSIGNE = "L'écart est là mais la consigne est nulle : vitesse max, plafond de zoom ou zone morte trop "
                       "serrés (onglet Moteurs).";
std::string envoye(const std::string& t) {
    return "La consigne est calculée mais rien n'arrive à la caméra : " + t + ". Regardez la trace des commandes (volet 🔧).";
}
std::string camera(const std::string& t) {
    return "La consigne part mais la position ne suit pas : " + t +
           ". La caméra ignore l'ordre (vitesse trop faible pour elle ?) ou un axe est inversé.";
}

struct Cas {
    const char* nom;
    std::function<void(Observation&)> changer;
    std::map<int, std::pair<std::string, std::string>> points;  // by link, over VERT
    std::string phrase;
    bool seul_now = false;
};

}  // namespace

TEST(FilDuSuivi, Table) {
    const std::string M = "—";
    const std::vector<Cas> cas = {
        {"seulement now", {}, {{0, {"attention", "rien à suivre"}}, {1, {"muet", M}}, {2, {"muet", M}}, {3, {"muet", M}},
                               {4, {"muet", M}}, {5, {"muet", M}}},
         "Rien à suivre : armez « Suivre au clic » et cliquez une personne, ou laissez l'Auto pilot servir une zone.", true},
        {"caméra fixe", [](Observation& o) { o.a_moteurs = false; o.autorise = false; o.refus = "sans moteurs"; },
         {{2, {"panne", "sans moteurs"}}, {3, {"muet", M}}, {4, {"muet", M}}, {5, {"muet", M}}},
         "Le PID n'a pas le droit de bouger : sans moteurs."},
        {"perdue 2,36 s", [](Observation& o) { o.cible_vue = false; o.analyse_age_s = 2.36; },
         {{0, {"panne", "#7 plus vue depuis 2,4 s"}}}, VU},
        {"perdue, âge nul", [](Observation& o) { o.cible_vue = false; o.analyse_age_s = 0.0; },
         {{0, {"panne", "#7 plus vue"}}}, VU},
        {"perdue, âge absent", [](Observation& o) { o.cible_vue = false; o.analyse_age_s.reset(); },
         {{0, {"panne", "#7 plus vue"}}}, VU},
        {"vue à 1,0 s", [](Observation& o) { o.analyse_age_s = 1.0; }, {}, "Tout le fil est vert."},
        {"perdue à 1,01 s", [](Observation& o) { o.analyse_age_s = 1.01; },
         {{0, {"panne", "#7 plus vue depuis 1,0 s"}}}, VU},
        {"tête non vue", [](Observation& o) { o.tete_vue = false; },
         {{0, {"attention", "#7 · tête non vue (repli) · 15 fps"}}}, "Vu : #7 · tête non vue (repli) · 15 fps."},
        {"refus", [](Observation& o) { o.autorise = false; o.refus = "étalonnage en cours"; o.envoye.reset(); o.envoye_age_s.reset(); },
         {{2, {"panne", "étalonnage en cours"}}, {3, {"muet", M}}, {4, {"ok", "rien à envoyer"}},
          {5, {"ok", "immobile, rien demandé"}}},
         "Le PID n'a pas le droit de bouger : étalonnage en cours."},
        {"refus sans texte, échecs", [](Observation& o) { o.autorise = false; o.echecs_suite = 2; },
         {{2, {"panne", "refusé"}}, {3, {"muet", M}}, {4, {"panne", "2 échec(s) — la caméra ne répond pas"}}},
         "Le PID n'a pas le droit de bouger : refusé."},
        {"nulle à corriger", [](Observation& o) { o.consigne = std::array<double, 3>{0.01, -0.019, 0.0}; },
         {{3, {"panne", "nulle malgré l'écart"}}}, CONSIGNE},
        {"nulle, tolérance absente", [](Observation& o) { o.consigne = std::array<double, 3>{0.01, -0.019, 0.0}; o.dans_tolerance.reset(); },
         {{3, {"ok", "nulle (rien à corriger)"}}}, "Tout le fil est vert."},
        {"nulle, dans la tolérance", [](Observation& o) { o.consigne = std::array<double, 3>{0.0, 0.0, 0.0}; o.dans_tolerance = true; },
         {{1, {"ok", "dans la tolérance"}}, {3, {"ok", "nulle (rien à corriger)"}}}, "Tout le fil est vert."},
        {"composante de 0,02", [](Observation& o) { o.consigne = std::array<double, 3>{0.02, 0.0, 0.0}; },
         {{3, {"ok", "pan +0,02 tilt +0,00 · plafond 80 %"}}}, "Tout le fil est vert."},
        {"3 échecs sans texte", [](Observation& o) { o.echecs_suite = 3; },
         {{4, {"panne", "3 échec(s) — la caméra ne répond pas"}}}, envoye("3 échec(s) — la caméra ne répond pas")},
        {"erreur sans échec", [](Observation& o) { o.erreur = "délai dépassé"; },
         {{4, {"panne", "0 échec(s) — délai dépassé"}}}, envoye("0 échec(s) — délai dépassé")},
        {"aucun ordre parti", [](Observation& o) { o.envoye_age_s.reset(); },
         {{4, {"panne", "aucun ordre parti"}}, {5, {"ok", "immobile, rien demandé"}}}, envoye("aucun ordre parti")},
        {"ordre vieux", [](Observation& o) { o.envoye_age_s = 1.56; },
         {{4, {"panne", "dernier ordre il y a 1,6 s"}}}, envoye("dernier ordre il y a 1,6 s")},
        {"ordre vieux, au repos sur sa cible",
         [](Observation& o) {
             o.dans_tolerance = true;
             o.consigne = std::array<double, 3>{0.0, 0.0, 0.04};
             o.envoye = std::array<double, 3>{0.0, 0.0, 0.04};
             o.envoye_age_s = 11.1;
         },
         {{1, {"ok", "dans la tolérance"}}, {3, {"ok", "pan +0,00 tilt +0,00 · plafond 80 %"}},
          {4, {"ok", "pan +0,00 tilt +0,00 · il y a 11,1 s"}}, {5, {"ok", "immobile, rien demandé"}}},
         "Tout le fil est vert."},
        {"âge 1,0 s", [](Observation& o) { o.envoye_age_s = 1.0; },
         {{4, {"ok", "pan +0,30 tilt +0,10 · il y a 1,0 s"}}}, "Tout le fil est vert."},
        {"zoom seul", [](Observation& o) { o.consigne = std::array<double, 3>{0.0, 0.0, 0.5}; o.envoye = std::array<double, 3>{0.0, 0.0, 0.5}; },
         {{3, {"ok", "pan +0,00 tilt +0,00 · plafond 80 %"}}, {4, {"ok", "pan +0,00 tilt +0,00 · il y a 250 ms"}},
          {5, {"ok", "immobile, rien demandé"}}},
         "Tout le fil est vert."},
        {"pan à l'envers", [](Observation& o) { o.deplacement = std::array<double, 2>{-0.01, 0.01}; },
         {{5, {"panne", "bouge à l'envers (pan)"}}}, camera("bouge à l'envers (pan)")},
        {"deux axes à l'envers", [](Observation& o) { o.deplacement = std::array<double, 2>{-0.01, -0.01}; },
         {{5, {"panne", "bouge à l'envers (pan, tilt)"}}}, camera("bouge à l'envers (pan, tilt)")},
        {"+0,03 ne compte pas", [](Observation& o) { o.envoye = std::array<double, 3>{0.03, 0.1, 0.0}; o.deplacement = std::array<double, 2>{-0.01, 0.01}; },
         {{4, {"ok", "pan +0,03 tilt +0,10 · il y a 250 ms"}}}, "Tout le fil est vert."},
        {"ne bouge pas", [](Observation& o) { o.deplacement = std::array<double, 2>{0.002, -0.001}; },
         {{5, {"panne", "ne bouge pas malgré l'ordre"}}}, camera("ne bouge pas malgré l'ordre")},
        {"pas encore mesuré", [](Observation& o) { o.deplacement.reset(); },
         {{5, {"attention", "mouvement pas encore mesuré"}}}, "Caméra : mouvement pas encore mesuré."},
        {"position vieille", [](Observation& o) { o.pose_age_s = 3.4; },
         {{5, {"attention", "position vieille de 3 s"}}}, "Caméra : position vieille de 3 s."},
        {"position non lue", [](Observation& o) { o.pose.reset(); },
         {{5, {"attention", "position non lue"}}}, "Caméra : position non lue."},
        {"deux rouges : le premier parle", [](Observation& o) { o.cible_vue = false; o.echecs_suite = 1; },
         {{0, {"panne", "#7 plus vue depuis 0,1 s"}}, {4, {"panne", "1 échec(s) — la caméra ne répond pas"}}}, VU},
        {"tout vert", {}, {}, "Tout le fil est vert."},
    };
    const std::vector<std::string> noms = {"Vu", "Écart", "Autorisé", "Consigne", "Envoyé", "Caméra"};
    for (const auto& c : cas) {
        Observation o = c.seul_now ? Observation{} : vert();
        if (c.changer) c.changer(o);
        const auto [pastilles, phrase] = fil_du_suivi(o);
        ASSERT_EQ(pastilles.size(), 6u) << c.nom;
        for (int i = 0; i < 6; ++i) {
            auto attendu = c.points.count(i) ? c.points.at(i) : VERT[i];
            EXPECT_EQ(pastilles[i].nom, noms[i]) << c.nom;
            EXPECT_EQ(pastilles[i].etat, attendu.first) << c.nom << " / " << noms[i];
            EXPECT_EQ(pastilles[i].texte, attendu.second) << c.nom << " / " << noms[i];
        }
        EXPECT_EQ(phrase, c.phrase) << c.nom;
    }
}

TEST(FilDuSuivi, FormesDesNombres) {
    EXPECT_EQ(_f(0.1), "+0,10");
    EXPECT_EQ(_f(-0.456), "-0,46");
    EXPECT_EQ(_f(0.0), "+0,00");
    EXPECT_EQ(_f(-0.001), "-0,00");
    EXPECT_TRUE(_nulle(std::nullopt));
    EXPECT_TRUE(_nulle(std::vector<double>{}));
    EXPECT_TRUE(_nulle(std::vector<double>{0.019, -0.019}));
    EXPECT_FALSE(_nulle(std::vector<double>{0.02}));
    // Whole numbers round ties to even; one decimal follows the binary value.
    Observation o = vert();
    o.infer_fps = 2.5;
    EXPECT_EQ(fil_du_suivi(o).first[0].texte, "#7 · tête vue · 2 fps");
    o.plafond = 0.125;
    EXPECT_EQ(fil_du_suivi(o).first[3].texte, "pan +0,30 tilt +0,10 · plafond 12 %");
    EXPECT_EQ(Pastille({"Vu", "ok", "x"}).to_dict().dump(), R"({"nom":"Vu","etat":"ok","texte":"x"})");
}

// ---- the observation of a partial camera

namespace {

// A camera whose every item is there and that the PID may drive.
VueSuivi complete(int* appels = nullptr) {
    VueSuivi v;
    v.suivi = std::optional<std::int64_t>(7);
    v.last_target = CibleVue{7, true};
    v.last_control = ControleVu{0.1, -0.05, false, 0.3, 0.1, 0.0};
    v.ptz = std::optional<std::int64_t>(0);
    v.last_inference = 49.5;
    v.infer_fps = 12.0;
    v.calibrating = false;
    v.placement_termine = [appels](double) {
        if (appels) ++*appels;
        return true;
    };
    v.derniere_envoyee = std::array<std::optional<double>, 3>{0.3, 0.1, 0.0};
    v.envoi_stamp = 99.75;
    v.pan_level = 0.1;
    v.tilt_level = 0.2;
    v.pose_stamp = 99.9;
    v.pose_histo = {{99.0, 0.05, 0.2}, {99.9, 0.1, 0.2}};
    v.plafond_pan_tilt = [] { return 0.8; };
    return v;
}

}  // namespace

TEST(Observer, CameraVideEtCameraJusteConnectee) {
    const Observation vide = observer(VueSuivi{}, 100.0, 50.0);
    Observation attendu;
    attendu.now = 100.0;
    attendu.refus = "sans moteurs";
    EXPECT_EQ(vide, attendu);

    VueSuivi v;
    v.ptz = std::optional<std::int64_t>(0);
    v.derniere_envoyee = std::array<std::optional<double>, 3>{0.0, 0.0, 0.0};
    v.envoi_stamp = 0.0;
    v.last_inference = 0.0;
    const Observation o = observer(v, 100.0);
    EXPECT_TRUE(o.a_moteurs);
    EXPECT_FALSE(o.analyse_age_s);
    EXPECT_EQ(o.envoye, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_FALSE(o.envoye_age_s);
    EXPECT_FALSE(o.pose);
    EXPECT_EQ(o.refus, "pas de suivi : aucune zone ni clic");

    // After lacher_suivi: the three values are none, the age of the last order stays.
    v.derniere_envoyee = std::array<std::optional<double>, 3>{};
    v.envoi_stamp = 98.0;
    const Observation l = observer(v, 100.0);
    EXPECT_EQ(l.envoye, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(l.envoye_age_s, 2.0);
}

TEST(Observer, HorlogesEtRefus) {
    int appels = 0;
    VueSuivi v = complete(&appels);
    Observation o = observer(v, 100.0, 50.0);
    EXPECT_EQ(o.analyse_age_s, 0.5) << "l'analyse sur le compteur de performance";
    EXPECT_EQ(o.envoye_age_s, 0.25) << "les ordres sur l'horloge monotone";
    EXPECT_TRUE(o.autorise);
    EXPECT_EQ(appels, 1);
    EXPECT_EQ(o.plafond, 0.8);
    EXPECT_EQ(o.deplacement, (std::array<double, 2>{0.05, 0.0}));
    EXPECT_EQ(observer(v, 100.0).analyse_age_s, 50.5) << "sans now_perf: now";
    EXPECT_EQ(observer(v, 49.0).analyse_age_s, 0.0) << "jamais négatif";
    v.envoi_stamp = 100.1;
    EXPECT_NEAR(*observer(v, 100.0).envoye_age_s, -0.1, 1e-9) << "pas borné";

    struct Refus {
        const char* nom;
        std::function<void(VueSuivi&)> changer;
        std::string refus;
        int appels;  // placement_termine calls: only once rules 1 to 4 pass
    };
    const std::vector<Refus> table = {
        {"sans moteurs pendant un étalonnage", [](VueSuivi& v) { v.ptz.reset(); v.calibrating = true; }, "sans moteurs", 0},
        {"étalonnage", [](VueSuivi& v) { v.calibrating = true; }, "étalonnage en cours", 0},
        {"sans suivi", [](VueSuivi& v) { v.suivi.reset(); }, "pas de suivi : aucune zone ni clic", 0},
        {"moteurs à la caméra", [](VueSuivi& v) { v.remote_authority = false; }, "moteurs laissés à la caméra", 0},
        {"autorité rendue", [](VueSuivi& v) { v.remote_authority = true; }, "", 1},
        {"placement", [](VueSuivi& v) { v.placement_termine = [](double) { return false; }; }, "placement en cours", 0},
        {"sans placement_termine", [](VueSuivi& v) { v.placement_termine = {}; }, "", 0},
        {"autre piste", [](VueSuivi& v) { v.suivi = std::optional<std::int64_t>(3); }, "la personne vue (#7) n'est pas celle suivie", 1},
        {"cible sans piste", [](VueSuivi& v) { v.last_target->track_id.reset(); }, "la personne vue (#?) n'est pas celle suivie", 1},
        {"suivi sans piste", [](VueSuivi& v) { v.suivi = std::optional<std::int64_t>(); }, "la personne vue (#7) n'est pas celle suivie", 1},
        {"aucune cible", [](VueSuivi& v) { v.last_target.reset(); }, "", 1},
    };
    for (const auto& r : table) {
        int n = 0;
        VueSuivi w = complete(&n);
        r.changer(w);
        const Observation x = observer(w, 100.0, 50.0);
        EXPECT_EQ(x.refus, r.refus) << r.nom;
        EXPECT_EQ(x.autorise, r.refus.empty()) << r.nom;
        EXPECT_EQ(n, r.appels) << r.nom;
    }
}

TEST(Observer, HistoriqueDesLecturesEtPose) {
    VueSuivi v = complete();
    struct Cas {
        std::vector<std::array<double, 3>> histo;
        std::optional<std::array<double, 2>> deplacement;
    };
    for (const Cas& c : {Cas{{{10.0, 0.0, 0.0}, {10.1, 0.1, 0.01}, {10.3, 0.2, 0.02}, {10.5, 0.5, 0.05}},
                             std::array<double, 2>{0.5 - 0.1, 0.05 - 0.01}},
                         Cas{{{10.1, 0.1, 0.0}, {10.5, 0.3, 0.0}}, std::array<double, 2>{0.3 - 0.1, 0.0}},
                         Cas{{{10.2, 0.1, 0.0}, {10.5, 0.3, 0.0}}, std::nullopt},
                         Cas{{{10.5, 0.3, 0.0}}, std::nullopt}, Cas{{}, std::nullopt}}) {
        v.pose_histo = c.histo;
        EXPECT_EQ(observer(v, 100.0).deplacement, c.deplacement) << c.histo.size();
    }
    v.pose_stamp = 0.0;
    EXPECT_FALSE(observer(v, 100.0).pose);
    EXPECT_FALSE(observer(v, 100.0).pose_age_s);
    v.pose_stamp = 99.0;
    v.tilt_level.reset();
    EXPECT_FALSE(observer(v, 100.0).pose);
    EXPECT_EQ(observer(v, 100.0).pose_age_s, 1.0);
}

// A camera turning under a follow: the reads from before the move say nothing of it, so the
// Caméra dot waits for one made far enough into it, then says what that one shows.
TEST(Observer, LeMouvementSeJugeSurDesLecturesFaitesPendantLui) {
    for (const bool bouge : {true, false}) {
        essai_moteurs::BancMoteur b;
        const auto camera = [&] {
            const auto [pastilles, phrase] = fil_du_suivi(observer(*b.rt, b.maintenant()));
            return pastilles.back();
        };
        b.rt->note_position(ptz::Position{0.1, 0.0, 0.0, false});
        b.avancer(0.5);
        b.rt->note_position(ptz::Position{0.1, 0.0, 0.0, false});
        b.rt->suivre_au_clic(7);
        b.avancer(0.1);
        b.rt->envoyer_vitesse(0.5, 0.0);
        ASSERT_TRUE(b.tour());
        for (int i = 0; i < 2; ++i) {
            b.avancer(0.2);
            EXPECT_EQ(camera(), (Pastille{"Caméra", "attention", "mouvement pas encore mesuré"})) << bouge;
        }
        // A read 0.45 s into the move.
        b.avancer(0.05);
        b.rt->note_position(ptz::Position{bouge ? 0.12 : 0.1, 0.0, 0.0, bouge});
        b.avancer(0.05);
        const Pastille attendue = bouge ? Pastille{"Caméra", "ok", "bouge dans le bon sens"}
                                        : Pastille{"Caméra", "panne", "ne bouge pas malgré l'ordre"};
        EXPECT_EQ(camera(), attendue);
    }
}

TEST(Observer, PlafondEnEchecEtEntreesInvalides) {
    VueSuivi v = complete();
    v.plafond_pan_tilt = []() -> double { throw ErreurExecution("courbe illisible"); };
    Observation o = observer(v, 100.0, 50.0);
    EXPECT_FALSE(o.plafond);
    EXPECT_TRUE(o.autorise);
    v.ptz.reset();
    int demandes = 0;
    v.plafond_pan_tilt = [&demandes] { ++demandes; return 1.0; };
    EXPECT_FALSE(observer(v, 100.0).plafond);
    EXPECT_EQ(demandes, 0) << "jamais demandé sans moteurs";

    // A controller output lacking a field, a placement check that throws: the whole call fails.
    VueSuivi w = complete();
    w.last_control->error_x.reset();
    EXPECT_THROW(observer(w, 100.0), ErreurCle);
    w = complete();
    w.placement_termine = [](double) -> bool { throw ErreurExecution("placement"); };
    EXPECT_THROW(observer(w, 100.0), ErreurExecution);

    // A number that is not finite reads as absent, never "+nan" nor a non-null order.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    w = complete();
    w.last_control->error_x = nan;
    w.last_control->pan = std::numeric_limits<double>::infinity();
    w.derniere_envoyee = std::array<std::optional<double>, 3>{nan, 0.0, 0.0};
    w.pan_level = nan;
    w.envoi_stamp = nan;
    const Observation x = observer(w, 100.0, 50.0);
    EXPECT_FALSE(x.ecart_x);
    EXPECT_FALSE(x.consigne);
    EXPECT_FALSE(x.envoye);
    EXPECT_FALSE(x.envoye_age_s);
    EXPECT_FALSE(x.pose);
    const auto [pastilles, phrase] = fil_du_suivi(x);
    for (const auto& p : pastilles) EXPECT_EQ(p.texte.find("nan"), std::string::npos) << p.texte;
}
