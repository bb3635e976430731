// The bridge's decision pass over a real control room: its gates, what the table learns of the
// programme, the admissions shown, the follow authority and the fixed cameras' crops.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "autopilot/essai_pont.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::autopilot {
namespace {

using essai_pont::etat_cam;
using essai_pont::Pont;
namespace m = maquette;

// A clip component whose business and candidates the test sets; `point` hears each call.
class VideosEssai : public studio::VideosDivertissement {
public:
    bool occupe() const override {
        if (point) point("occupe");
        return occupe_;
    }
    std::vector<studio::CandidatVideo> candidats() const override {
        if (point) point("candidats");
        return candidats_;
    }
    void preparer(const std::string& ident) override {
        if (point) point("preparer");
        prepares.push_back(ident);
    }
    bool occupe_ = false;
    std::vector<studio::CandidatVideo> candidats_;
    std::vector<std::string> prepares;
    std::function<void(const std::string&)> point;
};

class Pas : public Pont {
protected:
    // Someone standing in the Nef's zones, seen at every pass.
    void present() { analyse(nef, {{10, 10, 30, 30, 7, 0.9, 0}}); }
    // `n` passes of a tenth of a second with someone in the Nef.
    std::vector<Decision> passes(int n) {
        std::vector<Decision> toutes;
        for (int i = 0; i < n; ++i) {
            horloge->avancer(0.1);
            present();
            for (auto& d : passe()) toutes.push_back(d);
        }
        return toutes;
    }
    std::string phase(std::int64_t zone) { return p->table->cible(zone)->phase; }
    std::size_t compte(const std::string& ligne) {
        const auto l = page();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), ligne));
    }
};

TEST_F(Pas, ModelsLoadingDecideNothingAndKeepTheTableStill) {
    for (const bool arme : {true, false}) {
        SCOPED_TRACE(arme);
        pret = false;
        p->armer(arme);
        EXPECT_TRUE(passes(30).empty());
        EXPECT_EQ(p->_raison, arme ? "Modèles de suivi en cours de chargement — aucune décision" : "");
        EXPECT_NE(phase(1), "confirmee");
        EXPECT_TRUE(rt(nef)->etats_visages.load()->count(7));
        EXPECT_EQ(p->_dernier_now, now());
    }
}

TEST_F(Pas, ModelsThatFailedToLoadAreSaidUnavailableWithTheReason) {
    pret = false;
    indisponible = "Modèle introuvable : absent.torchscript";
    for (const bool arme : {true, false}) {
        SCOPED_TRACE(arme);
        p->armer(arme);
        EXPECT_TRUE(passes(30).empty());
        EXPECT_EQ(p->_raison,
                  arme ? "Modèles de suivi indisponibles : Modèle introuvable : absent.torchscript — aucune décision" : "");
        EXPECT_NE(phase(1), "confirmee");
    }
}

TEST_F(Pas, DisarmedTheZonesLightUpUnsaidAndArrivalsArePromoted) {
    auto& etat = p->_etat(tribune);
    etat = etat_cam("transition", "veille");
    EXPECT_TRUE(passes(25).empty());
    EXPECT_EQ(phase(1), "confirmee");
    EXPECT_EQ(compte("Auto pilot — « Zone 1 » déclenchée"), 0u);
    EXPECT_EQ(p->_raison, "");
    // No placement announced, motors connected: arrived.
    EXPECT_EQ(p->_etat(tribune).etat, "veille");
}

TEST_F(Pas, ArmedAZoneConfirmsIsFramedAndGoesOnAir) {
    // The Choeur on air: the Nef is free to frame, and cut to once the minimum shot allows.
    studio->preview(choeur);
    studio->take();
    p->armer(true);
    const auto decisions = passes(25);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    // Framed off air, the target waits.
    EXPECT_EQ(phase(1), "attente");
    const auto ensuite = passes(30);
    std::vector<Decision> toutes = decisions;
    toutes.insert(toutes.end(), ensuite.begin(), ensuite.end());
    EXPECT_EQ(compte("Auto pilot — « Zone 1 » déclenchée"), 1u);
    auto cadrer = std::find_if(decisions.begin(), decisions.end(), [&](const Decision& d) {
        return d.kind == "cadrer" && d.camera_key == cle(nef) && d.zone_id == 1;
    });
    ASSERT_NE(cadrer, decisions.end());
    EXPECT_EQ(p->_etat(nef).etat, "tracking");
    const auto shot = rt(nef)->active_shot.load();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->at("name"), "Zone 1");
    EXPECT_TRUE(shot->at("id").is_null());
    auto antenne = std::find_if(toutes.begin(), toutes.end(),
                                [&](const Decision& d) { return d.kind == "antenne" && d.camera_key == cle(nef); });
    ASSERT_NE(antenne, toutes.end());
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(phase(1), "servie");
    EXPECT_EQ(p->_raison, "");
}

TEST_F(Pas, AClipHoldingTheProgrammeStopsTheDirector) {
    auto videos = std::make_shared<VideosEssai>();
    videos->candidats_ = {studio::CandidatVideo{"video:4", "Orgue", 12.0}};
    videos->occupe_ = true;
    studio->videos = videos;
    p->armer(true);
    EXPECT_TRUE(passes(30).empty());
    EXPECT_EQ(p->_raison, "Lecture vidéo");
    EXPECT_EQ(p->directeur().videos, videos->candidats_);
    EXPECT_EQ(p->_etat(nef).etat, "veille");
    studio->videos.reset();
}

TEST_F(Pas, EachGateTellsTheTableWhatIsOnAirAsOftenAsItShould) {
    // The Nef frames Zone 1 while the Choeur is on air: its target waits. Each serve-or-wait
    // call clears the target's service start, which the test marks again at every call the pass
    // makes to the clip component; "servir" in the trace is a serve-or-wait since the last mark.
    projet->reglages.plan_minimum_s = 1000.0;
    studio->preview(choeur);
    studio->take();
    auto videos = std::make_shared<VideosEssai>();
    videos->candidats_ = {studio::CandidatVideo{"video:4", "Orgue", 12.0}};
    studio->videos = videos;
    p->armer(true);
    passes(25);
    ASSERT_EQ(phase(1), "attente");
    ASSERT_EQ(p->_etat(nef).etat, "tracking");

    constexpr double MARQUE = -42.0;
    std::string trace;
    const auto marquer = [&] { p->table->cible(1)->servie_depuis = MARQUE; };
    const auto noter = [&](const std::string& point) {
        if (p->table->cible(1)->servie_depuis != MARQUE) trace += "servir ";
        trace += point + " ";
        marquer();
    };
    videos->point = noter;
    struct Cas {
        const char* nom;
        std::function<void()> avant;
        const char* trace;
        std::size_t decisions;
        const char* phase;
    };
    const std::vector<Cas> cas = {
        {"un clip occupe le programme", [&] { videos->occupe_ = true; }, "candidats occupe servir fin", 0, "attente"},
        // A clip armed but not due: the director decides nothing, the clip is prepared.
        {"aucune décision",
         [&] {
             videos->occupe_ = false;
             p->directeur()._respiration = _Respiration{"@video", DivertId(std::string("video:4")), now(), now() + 1000.0};
         },
         "candidats occupe servir preparer fin", 0, "attente"},
        // The cut to the Nef: the first serve-or-wait saw the Choeur on air, the second serves.
        {"une coupe décidée",
         [&] {
             p->directeur()._respiration.reset();
             projet->reglages.plan_minimum_s = 0.0;
         },
         "candidats occupe servir fin", 1, "servie"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        c.avant();
        horloge->avancer(0.1);
        present();
        observer();
        trace.clear();
        marquer();
        const auto decisions = p->pas_decisions(now(), studio.get());
        noter("fin");
        EXPECT_EQ(trace, std::string(c.trace) + " ");
        EXPECT_EQ(decisions.size(), c.decisions);
        EXPECT_EQ(phase(1), c.phase);
    }
    EXPECT_EQ(videos->prepares, std::vector<std::string>{"4"});
    EXPECT_EQ(studio->mixer.pgm(), nef);
    studio->videos.reset();
}

TEST_F(Pas, TheFallbackPlanIsSaidOncePerEpisode) {
    // Only targets may be shown: with nobody in a zone the director falls back on the favourite.
    auto panoramique = m::mouvement(9, 1, 20.0);
    panoramique->name = "Panoramique";
    panoramique->favori = true;
    panoramique->camera_key = cle(tribune);
    projet->plan(cle(tribune))->divertissements.push_back(panoramique);
    projet->reglages.repli = {"cibles"};
    const std::string dit = "Plan de secours : plus rien à montrer, la régie joue « Panoramique »";
    p->armer(true);
    for (int i = 0; i < 30; ++i) {
        horloge->avancer(0.1);
        passe();
    }
    EXPECT_TRUE(p->directeur().secours_en_cours());
    EXPECT_EQ(compte(dit), 1u);

    // A full pass without the fallback ends the episode; the next one is said again.
    p->suspendre("Pilotage de Tribune");
    horloge->avancer(0.1);
    passe();
    EXPECT_FALSE(p->_secours_dit);
    p->reprendre();
    for (int i = 0; i < 30; ++i) {
        horloge->avancer(0.1);
        passe();
    }
    EXPECT_TRUE(p->directeur().secours_en_cours());
    EXPECT_EQ(compte(dit), 2u);

    // A fallback going on while the project has no favourite any more names none.
    panoramique->favori = false;
    p->directeur()._respiration.reset();
    horloge->avancer(0.1);
    passe();
    EXPECT_FALSE(p->_secours_dit);
    p->directeur()._respiration = _Respiration{cle(tribune), DivertId(std::int64_t{9}), now(), now() + 4.0};
    p->directeur()._secours_en_cours = true;
    for (int i = 0; i < 3; ++i) {
        horloge->avancer(0.1);
        passe();
    }
    EXPECT_EQ(compte("Plan de secours : plus rien à montrer, la régie joue « ? »"), 1u);
    EXPECT_EQ(compte(dit), 2u);
}

TEST_F(Pas, SuspendedNobodyFollowsAndNoRestIsCaughtUp) {
    projet->plan(cle(tribune))->veille = Pose{0.1, 0.2, 0.3};
    p->armer(true);
    p->suspendre("Pilotage de Tribune");
    // A state still framing, an authority still given: both taken back, once, with a stop.
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    rt(tribune)->suivre(3, 7);
    arrete(tribune);
    EXPECT_TRUE(passe().empty());
    EXPECT_EQ(p->_raison, "Pilotage de Tribune");
    EXPECT_FALSE(rt(tribune)->suivi.load());
    EXPECT_TRUE(arrete(tribune));
    horloge->avancer(0.1);
    passe();
    EXPECT_FALSE(arrete(tribune));

    // Resumed: the motorised camera believed at rest goes to its rest pose for real.
    p->_etat(tribune) = etat_cam("veille", "veille");
    p->reprendre();
    horloge->avancer(0.1);
    passe();
    const _EtatCam& etat = p->_etat(tribune);
    EXPECT_EQ(etat.etat, "transition");
    EXPECT_EQ(etat.vise, "veille");
    ASSERT_TRUE(etat.pose_visee);
    EXPECT_EQ(*etat.pose_visee, (std::array<double, 3>{0.1, 0.2, 0.3}));
    const auto placement = rt(tribune)->placement.load();
    ASSERT_TRUE(placement && placement->pose);
    EXPECT_EQ(*placement->pose, (std::array<double, 3>{0.1, 0.2, 0.3}));
    // Not sent twice.
    const double depuis = etat.depuis;
    horloge->avancer(0.1);
    passe();
    EXPECT_EQ(p->_etat(tribune).depuis, depuis);
}

TEST_F(Pas, TheStatesDeclaredToTheDirector) {
    projet->cameras.push_back(m::plan("autre:1"));
    p->_etat(nef) = etat_cam("divertissement", "divertissement");
    p->_etat(nef).divert_debut = 12.0;
    p->_etat(nef).depuis = 3.0;
    rt(choeur)->calibrating.store(true);
    const Cameras c = p->_construire_etats(studio.get());
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c.at(cle(nef)).divert_debut, 12.0);
    EXPECT_EQ(c.at(cle(nef)).depuis, 3.0);
    EXPECT_TRUE(c.at(cle(nef)).en_ligne);
    EXPECT_FALSE(c.at(cle(choeur)).en_ligne);
    EXPECT_FALSE(c.at(cle(choeur)).divert_debut);
    EtatCamera autre;
    autre.camera_key = "autre:1";
    autre.en_ligne = false;
    EXPECT_EQ(c.at("autre:1"), autre);
    EXPECT_EQ(p->_cle_antenne(studio.get()), cle(nef));
    studio->preview(choeur);
    studio->take();
    EXPECT_EQ(p->_cle_antenne(studio.get()), cle(choeur));
}

TEST(PoidsLissage, TheCropGlidesWithATimeConstantOfThreeTenths) {
    const struct {
        double ecoule, poids;
    } cas[] = {{0.02, 0.0645}, {0.05, 0.1535}, {0.3, 0.6321}, {0.0, 0.0}, {-1.0, 0.0}};
    for (const auto& c : cas) EXPECT_NEAR(Passerelle::poids_lissage(c.ecoule), c.poids, 5e-5) << c.ecoule;
}

TEST_F(Pas, AFixedCamerasCropFollowsItsSubjectSmoothly) {
    p->armer(true);
    analyse(nef, {{10, 5, 14, 13, 7, 0.9, 0}});
    observer();
    p->table->cible(1)->sujet = 7;
    // Held with a numbered shot on: replaced by the Auto pilot's own at the first pass.
    p->_etat(nef) = etat_cam("tracking", "tracking", 1);
    rt(nef)->active_shot.store(std::make_shared<const Json>(Json{{"id", 2}, {"name", "Plan 2"}, {"crop", {0, 0, 1, 1}}}));
    p->_suivre_cadres_fixes(now(), studio.get());
    auto shot = rt(nef)->active_shot.load();
    EXPECT_TRUE(shot->at("id").is_null());
    EXPECT_EQ(shot->at("name"), "Zone 1");
    EXPECT_EQ(shot->at("kind"), "position");
    const Quatre premier = *p->_etat(nef).cadre;

    // The subject moves: the crop goes a share of the way, its map replaced, its name kept.
    projet->zone(1)->name = "";
    horloge->avancer(0.05);
    analyse(nef, {{40, 15, 44, 23, 7, 0.9, 0}});
    observer();
    const auto sujet = p->_sujet(1, cle(nef));
    ASSERT_TRUE(sujet);
    const auto vers = p->_cadre_zone(*projet->zone(1), &*sujet, now());
    ASSERT_NE((*vers)[0], premier[0]);
    p->_suivre_cadres_fixes(now(), studio.get());
    const auto nouveau = rt(nef)->active_shot.load();
    EXPECT_NE(nouveau, shot);
    EXPECT_EQ(nouveau->at("name"), "Zone 1");
    const double poids = Passerelle::poids_lissage(0.05);
    EXPECT_NEAR(nouveau->at("crop")[0].get<double>(), premier[0] + ((*vers)[0] - premier[0]) * poids, 1e-9);
    // Two updates at the same instant: it stays.
    p->_suivre_cadres_fixes(now(), studio.get());
    EXPECT_EQ(rt(nef)->active_shot.load()->at("crop"), nouveau->at("crop"));

    // A zone without a name shows "Auto pilot".
    rt(nef)->active_shot.store(nullptr);
    p->_suivre_cadres_fixes(now(), studio.get());
    EXPECT_EQ(rt(nef)->active_shot.load()->at("name"), "Auto pilot");
}

TEST_F(Pas, TheFollowAuthorityGoesOnlyToTheCameraHoldingItsZone) {
    auto r = rt(tribune);
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    p->table->cible(3)->sujet = 7;
    p->_publier_suivis(studio.get());
    auto suivi = r->suivi.load();
    ASSERT_TRUE(suivi);
    EXPECT_EQ(*suivi, (studio::SuiviZone{3, 7}));
    EXPECT_EQ(r->zone_regle.load()->id, 3);
    // A new track number for the same subject.
    p->table->cible(3)->sujet = 9;
    p->_publier_suivis(studio.get());
    EXPECT_EQ(*r->suivi.load(), (studio::SuiviZone{3, 9}));
    // A failed placement takes it back, with a stop.
    arrete(tribune);
    r->placement_erreur.store(std::make_shared<const std::string>("Plan non atteint"));
    p->_publier_suivis(studio.get());
    EXPECT_FALSE(r->suivi.load());
    EXPECT_TRUE(arrete(tribune));
    p->_publier_suivis(studio.get());
    EXPECT_FALSE(arrete(tribune));
    // On its way to its rest: no authority.
    r->placement_erreur.store(std::make_shared<const std::string>());
    p->_etat(tribune) = etat_cam("transition", "veille");
    r->suivre(3, 9);
    p->_publier_suivis(studio.get());
    EXPECT_FALSE(r->suivi.load());
    EXPECT_FALSE(r->zone_regle.load());
}

TEST_F(Pas, EachPersonShowsWhyTheyAreOrAreNotTaken) {
    p->armer(true);
    auto r = rt(tribune);
    analyse(tribune, {{10, 10, 30, 30, 7, 0.9, 0}});
    observer();
    auto detail = [&](int tid) { return r->etats_visages.load()->at(tid).value("detail", std::string()); };
    auto fin = [&](const std::string& d, const std::string& suffixe) {
        return d.size() >= suffixe.size() && d.compare(d.size() - suffixe.size(), suffixe.size(), suffixe) == 0;
    };
    // The context line, by precedence.
    p->_etat(tribune) = etat_cam("transition", "tracking", 3);
    p->_publier_admissions(now());
    EXPECT_TRUE(fin(detail(7), "Placement en cours"));
    r->placement_erreur.store(std::make_shared<const std::string>("Plan non atteint"));
    p->_publier_admissions(now());
    EXPECT_TRUE(fin(detail(7), "Plan non atteint"));
    horloge->avancer(5.0);
    p->_publier_admissions(now());
    EXPECT_TRUE(fin(detail(7), "Détection périmée"));

    // Followed only while framing, armed, not suspended, the motors allowed, in the group and seen.
    r->placement_erreur.store(std::make_shared<const std::string>());
    analyse(tribune, {{10, 10, 30, 30, 7, 0.9, 0}});
    observer();
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    r->suivre(3, 7);
    p->_publier_admissions(now());
    const bool groupe = !p->table->groupe(3).value("membres", Json::array()).empty();
    EXPECT_EQ(r->etats_visages.load()->at(7).value("etat", std::string()) == "Suivi", groupe);
    p->suspendre("Geste");
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    p->_publier_admissions(now());
    EXPECT_NE(r->etats_visages.load()->at(7).value("etat", std::string()), "Suivi");

    // A click-follow on motors allowed, whatever the Auto pilot does; not while calibrating.
    r->suivre_au_clic(7);
    p->_publier_admissions(now());
    EXPECT_EQ(r->etats_visages.load()->at(7), (Json{{"etat", "Suivi"}, {"detail", "Suivi au clic"}}));
    r->calibrating.store(true);
    p->_publier_admissions(now());
    EXPECT_NE(r->etats_visages.load()->at(7).value("detail", std::string()), "Suivi au clic");
}

TEST_F(Pas, APlanZoneSendsItsMotorisedCameraToTheLockedAxes) {
    auto r = rt(tribune);
    auto zone = projet->zone(3);
    zone->action_zone = "plan";
    zone->verrou_pt = true;
    zone->verrou_zoom = false;
    auto cadrer = [&] {
        _EtatCam& etat = p->_etat(tribune);
        etat = etat_cam("veille", "veille");
        p->_cadrer_plan_ptz(now(), r, etat, *zone);
        return etat;
    };
    // Without its memorised shot: said once, nothing moves.
    cadrer();
    cadrer();
    EXPECT_EQ(compte("Tribune : Plan PTZ à mémoriser"), 1u);
    EXPECT_FALSE(r->placement.load());

    // The position not known: a reread asked.
    zone->plan_pose = Pose{0.5, -0.2, 0.8};
    lectures_faites();
    EXPECT_EQ(cadrer().etat, "veille");
    EXPECT_EQ(compte("Tribune : Position inconnue : rappel du plan en attente"), 1u);
    EXPECT_EQ(lectures_faites().size(), 1u);

    r->note_pose(0.1, 0.1);
    r->note_zoom(0.3);
    auto etat = cadrer();
    EXPECT_EQ(etat.etat, "transition");
    EXPECT_EQ(etat.vise, "tracking");
    EXPECT_EQ(etat.zone_id, 3);
    EXPECT_EQ(*r->placement.load()->pose, (std::array<double, 3>{0.5, -0.2, 0.3}));
    EXPECT_TRUE(r->placement_strict.load());
    EXPECT_EQ(r->suivi.load()->zone_id, 3);

    zone->verrou_pt = false;
    zone->verrou_zoom = true;
    cadrer();
    EXPECT_EQ(*r->placement.load()->pose, (std::array<double, 3>{0.1, 0.1, 0.8}));

    // What the motor thread asks just before sending: an edit, or the camera sent elsewhere, voids it.
    _EtatCam& tenu = p->_etat(tribune);
    const auto actuel = p->_actuel_plan(tribune, *zone);
    EXPECT_TRUE(actuel());
    zone->plan_pose = Pose{0.4, -0.2, 0.8};
    horloge->avancer(0.1);
    passe();
    EXPECT_FALSE(actuel());
    const auto suivant = p->_actuel_plan(tribune, *zone);
    EXPECT_TRUE(suivant());
    p->_oublier_etat(tenu, r);
    EXPECT_FALSE(suivant());
    const auto dernier = p->_actuel_plan(tribune, *zone);
    p->suspendre("Geste");
    EXPECT_FALSE(dernier());
}

}  // namespace
}  // namespace vistrel::autopilot
