// Movement trials on a real control room whose motorised camera is the simulated ONVIF camera,
// travelling on the test clock that the bridge reads too; the bridge's orders and readings run
// inline, so each pass sees the camera's answers to the previous one.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/essai_regie_onvif.hpp"
#include "autopilot/projet_essai.hpp"
#include "vistrel/commun/horloge.hpp"

namespace vistrel::autopilot {
namespace {

class EssaiRegie : public essai_regie_onvif::RegieOnvif {
protected:
    void SetUp() override {
        RegieOnvif::SetUp();
        camera.horloge(horloge);
        camera.course_absolue(1.0);
        projet = std::make_shared<Projet>(
            "", Projet::Plans{maquette::plan("cam:" + std::to_string(nef), "fixe", 1),
                              maquette::plan("cam:" + std::to_string(tribune), "ptz", 2)});
        OptionsPasserelle op;
        op.projet = projet;
        op.horloge = horloge;
        op.moteurs_en_fond = false;
        pont = std::make_unique<Passerelle>(hub, studio.get(), op);
        studio->mixer.set_program(static_cast<int>(nef));
        // The loop's thread is known from the first pass on.
        passe();
        vus = camera.requetes().size();
    }
    double now() const { return horloge->maintenant(); }
    void passe() {
        pont->observer(now(), studio.get());
        pont->pas(now(), studio.get());
    }
    void plus_tard(double dt) {
        horloge->avancer(dt);
        passe();
    }
    // Passes every half second while the trial is in `phase`, 30 s at most.
    void tant_que(const std::string& phase) {
        for (int i = 0; i < 60 && pont->_essai && pont->_essai->phase == phase; ++i) plus_tard(0.5);
    }
    std::string phase() const { return pont->_essai ? pont->_essai->phase : "aucun"; }
    // The motion orders the camera received since the last look.
    std::vector<std::string> ordres() {
        const auto tout = camera.requetes();
        std::vector<std::string> r;
        for (std::size_t i = vus; i < tout.size(); ++i) {
            const std::string& o = tout[i].operation;
            if (o == "AbsoluteMove" || o == "ContinuousMove" || o == "Stop") r.push_back(o);
        }
        vus = tout.size();
        return r;
    }
    std::shared_ptr<Divertissement> mouvement(std::int64_t id, double duree_s) {
        auto d = maquette::mouvement(id, 0, duree_s);
        d->depart = Pose{0.3, 0.2, 0.4};
        d->v_pan = 0.1;
        d->camera_key = "cam:" + std::to_string(tribune);
        projet->plan(d->camera_key)->divertissements.push_back(d);
        return d;
    }
    std::size_t compte(const std::string& ligne) const {
        const auto l = page();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), ligne));
    }
    // The camera's position now, within a rounding of the camera's own answer.
    void sur(const Pose& pose) {
        const auto pos = camera.position();
        ASSERT_EQ(pos.size(), 3u);
        EXPECT_NEAR(pos[0], pose.pan, 0.015);
        EXPECT_NEAR(pos[1], pose.tilt, 0.015);
        EXPECT_NEAR(pos[2], pose.zoom, 0.015);
    }

    // The camera's and the bridge's clock.
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    std::size_t vus = 0;
};

TEST_F(EssaiRegie, ATrialGoesToItsStartRunsAndComesBack) {
    const auto d = mouvement(20, 3.0);
    ASSERT_TRUE(pont->divert_jouer(20));
    tant_que("aller");
    ASSERT_EQ(phase(), "trajet");
    sur(d->depart);
    const double debut = now();
    tant_que("trajet");
    ASSERT_EQ(phase(), "retour");
    EXPECT_EQ(now(), debut + 3.0);
    // It ran: half the command's speed for 3 s.
    EXPECT_NEAR(camera.position()[0], 0.3 + 0.05 * 3.0, 0.02);
    tant_que("retour");
    EXPECT_EQ(phase(), "aucun");
    sur(d->depart);
    // The follow controller's stop, the placement, the run, one stop, the return.
    EXPECT_EQ(ordres(), (std::vector<std::string>{"Stop", "AbsoluteMove", "ContinuousMove", "Stop", "AbsoluteMove"}));
    EXPECT_EQ(compte("Tribune : « Mouvement 20 » — préparation au départ"), 1u);
    EXPECT_EQ(compte("« Mouvement 20 » — essai terminé, caméra sur sa pose de départ"), 1u);
}

TEST_F(EssaiRegie, AMovementDeletedDuringItsTrialAbandonsIt) {
    mouvement(20, 3.0);
    ASSERT_TRUE(pont->divert_jouer(20));
    tant_que("aller");
    ASSERT_EQ(phase(), "trajet");
    projet->plan("cam:" + std::to_string(tribune))->divertissements.clear();
    plus_tard(0.5);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« #20 » — essai abandonné, caméra ou mouvement supprimé"), 1u);
    // Stopped where it is: nothing travels back.
    EXPECT_EQ(ordres(), (std::vector<std::string>{"Stop", "AbsoluteMove", "ContinuousMove", "Stop"}));
    for (int i = 0; i < 4; ++i) plus_tard(0.5);
    EXPECT_TRUE(ordres().empty());
}

TEST_F(EssaiRegie, AProgrammeChangedDuringThePreparationAbandonsTheLivePlay) {
    mouvement(20, 4.0);
    ASSERT_TRUE(pont->divert_direct(20));
    passe();
    ASSERT_EQ(phase(), "aller");
    studio->mixer.set_program(std::nullopt);
    plus_tard(0.5);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 20 » — essai abandonné, l'antenne a changé pendant la préparation"), 1u);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"Stop", "AbsoluteMove", "Stop"}));
}

TEST_F(EssaiRegie, AFreeRunStoppedRecordsItsDuration) {
    const auto d = mouvement(20, 3.0);
    d->mesuree = false;
    ASSERT_TRUE(pont->divert_jouer(20, true));
    EXPECT_EQ(compte("Tribune : « Mouvement 20 » — préparation au départ ; Stop enregistrera la durée"), 1u);
    tant_que("aller");
    ASSERT_EQ(phase(), "trajet");
    for (int i = 0; i < 10; ++i) plus_tard(0.5);
    EXPECT_EQ(phase(), "trajet");
    EXPECT_EQ(pont->_essai_detail()["part"], 0.0);
    EXPECT_EQ(pont->_essai_detail()["ecoule_s"], 5.0);
    ASSERT_TRUE(pont->divert_arreter());
    // Kept in the movement's record, which the edit replaces.
    const auto mesure = projet->divertissement(20);
    ASSERT_TRUE(mesure);
    EXPECT_EQ(mesure->duree_s, 5.0);
    EXPECT_TRUE(mesure->mesuree);
    EXPECT_EQ(compte("« Mouvement 20 » : durée mesurée 5.0 s, enregistrée"), 1u);
    EXPECT_EQ(compte("« Mouvement 20 » — arrêté, retour à la pose de départ"), 1u);
    tant_que("retour");
    EXPECT_EQ(phase(), "aucun");
    sur(d->depart);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"Stop", "AbsoluteMove", "ContinuousMove", "Stop", "AbsoluteMove"}));
}

TEST_F(EssaiRegie, ALivePlayIsTakenAfterTheEntryMarginAndHandedBackBeforeTheBraking) {
    const auto d = mouvement(20, 4.0);
    const Pose veille{0.0, -0.1, 0.1};
    projet->plan("cam:" + std::to_string(tribune))->veille = veille;
    ASSERT_TRUE(pont->divert_direct(20));
    tant_que("aller");
    ASSERT_EQ(phase(), "trajet");
    EXPECT_EQ(compte("« Mouvement 20 » prêt — démarrage hors antenne"), 1u);
    const double debut = now();
    // Off air for the entry margin (1 s, a cut).
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_EQ(compte("« Mouvement 20 » à l'antenne"), 1u);
    // Handed back at sortir_a, 1 s before the end, while it still moves.
    plus_tard(1.5);
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    plus_tard(0.5);
    EXPECT_EQ(now(), debut + 3.0);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(compte("Retour sur le plan live"), 1u);
    EXPECT_EQ(phase(), "trajet");
    tant_que("trajet");
    ASSERT_EQ(phase(), "retour");
    EXPECT_EQ(now(), debut + 4.0);
    tant_que("retour");
    EXPECT_EQ(phase(), "aucun");
    sur(veille);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"Stop", "AbsoluteMove", "ContinuousMove", "Stop", "AbsoluteMove"}));
    EXPECT_EQ(compte("« Mouvement 20 » — essai terminé, caméra en veille"), 1u);
}

}  // namespace
}  // namespace vistrel::autopilot
