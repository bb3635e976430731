// A scripted scene, pass after pass at ten passes a second for two minutes: someone walks into a
// fixed camera's zone and is put on air, someone else into a motorised camera's plan zone, which
// is placed, promoted and handed to the framing controller; the first leaves, then a manual
// gesture takes every camera back.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include "autopilot/essai_pont.hpp"

namespace vistrel::autopilot {
namespace {

using essai_pont::Pont;
namespace m = maquette;

// A motorised camera able to go to a position, that reports the position the test scripts.
class BackendScripte : public essai_pont::BackendPont {
public:
    std::optional<ptz::Position> get_position() override {
        std::lock_guard l(m_);
        return ptz::Position{pose[0], pose[1], pose[2], false};
    }
    void aller(std::array<double, 3> p) {
        std::lock_guard l(m_);
        pose = p;
    }
    std::array<double, 3> pose{0.0, 0.0, 0.0};

private:
    std::mutex m_;
};

class Scene : public Pont {
protected:
    void SetUp() override {
        Pont::SetUp();
        rt(tribune)->ptz.store(moteur);
        projet->zone(5)->rect = Quatre{0.9, 0.9, 0.1, 0.1};
        auto plan_zone = m::zone(4, 4, "Pupitre");
        plan_zone->action_zone = "plan";
        plan_zone->plan_pose = Pose{0.3, 0.1, 0.4};
        projet->plan(cle(tribune))->zones = {plan_zone};
        plan_zone->camera_key = cle(tribune);
        projet->plan(cle(nef))->veille = Pose{0.0, 0.0, 0.0};
        construire(false);
        // The Choeur on air at the start.
        studio->preview(choeur);
        studio->take();
        p->armer(true);
        t0 = now();
    }

    // One pass at `t` seconds of the scene: who is seen, the camera arriving, then the bridge.
    void passe_a(double t) {
        horloge->avancer(t0 + t - now());
        if (t < 30.0) analyse(nef, {{10, 10, 30, 30, 7, 0.9, 0}});
        else analyse(nef, {});
        if (t >= 10.0 && t < 90.0) analyse(tribune, {{20, 8, 36, 30, 21, 0.9, 0}});
        else analyse(tribune, {});
        // The camera reaches an announced pose a second after the order.
        if (const auto pl = rt(tribune)->placement.load(); pl && pl->pose && now() - pl->depuis >= 1.0)
            moteur->aller(*pl->pose);
        if (t >= 60.0 && !geste) {
            geste = true;
            p->suspendre("Pilotage de Tribune");
        }
        for (const Decision& d : passe()) decisions.emplace_back(t, d);
        for (const auto& l : nouvelles_lignes()) lignes.emplace_back(t, l);
        const auto s = rt(tribune)->suivi.load();
        suivis.emplace_back(t, s ? std::optional(*s) : std::nullopt);
        etats.emplace_back(t, p->_etat(tribune).etat);
        programme.emplace_back(t, studio->mixer.pgm());
    }
    std::optional<double> quand(const std::string& ligne) const {
        for (const auto& [t, l] : lignes)
            if (l == ligne) return t;
        return std::nullopt;
    }
    std::optional<double> decision(const std::string& kind, std::int64_t camera) const {
        for (const auto& [t, d] : decisions)
            if (d.kind == kind && d.camera_key == cle(camera)) return t;
        return std::nullopt;
    }

    std::shared_ptr<BackendScripte> moteur = std::make_shared<BackendScripte>();
    double t0 = 0.0;
    bool geste = false;
    std::vector<std::pair<double, Decision>> decisions;
    std::vector<std::pair<double, std::string>> lignes;
    std::vector<std::pair<double, std::optional<studio::SuiviZone>>> suivis;
    std::vector<std::pair<double, std::string>> etats;
    std::vector<std::pair<double, std::optional<std::int64_t>>> programme;
};

TEST_F(Scene, TwoMinutesOfAutoPilot) {
    for (int i = 1; i <= 1200; ++i) {
        passe_a(i / 10.0);
        if (i == 80) {
            // On air from the first confirmation, framed by its crop, the target served.
            EXPECT_EQ(studio->mixer.pgm(), nef);
            EXPECT_EQ(p->table->cible(1)->phase, "servie");
            const auto shot = rt(nef)->active_shot.load();
            ASSERT_TRUE(shot);
            EXPECT_EQ(shot->at("name"), "Zone 1");
        }
    }
    const auto confirmee = quand("Auto pilot — « Zone 1 » déclenchée");
    ASSERT_TRUE(confirmee);
    EXPECT_NEAR(*confirmee, 2.0, 0.15);
    const auto cadre_nef = decision("cadrer", nef);
    const auto antenne_nef = decision("antenne", nef);
    ASSERT_TRUE(cadre_nef && antenne_nef);
    EXPECT_NEAR(*cadre_nef, *confirmee, 0.15);
    // The minimum shot of the Choeur, counted from the first pass.
    EXPECT_NEAR(*antenne_nef, 5.1, 0.15);

    // The plan zone: placed on its memorised pose, promoted once seen there, then followed.
    const auto pupitre = quand("Auto pilot — « Pupitre » déclenchée");
    ASSERT_TRUE(pupitre);
    EXPECT_NEAR(*pupitre, 12.0, 0.15);
    const auto cadre_tribune = decision("cadrer", tribune);
    ASSERT_TRUE(cadre_tribune);
    EXPECT_EQ(moteur->pose, (std::array<double, 3>{0.3, 0.1, 0.4}));
    std::optional<double> promue, suivie;
    for (const auto& [t, e] : etats)
        if (!promue && t > *cadre_tribune && e == "tracking") promue = t;
    for (const auto& [t, s] : suivis)
        if (!suivie && s && s->zone_id == 4 && s->track_id == 21) suivie = t;
    ASSERT_TRUE(promue && suivie);
    EXPECT_GE(*promue - *cadre_tribune, 1.0);
    EXPECT_LE(*suivie, *promue + 0.1);

    // The first subject leaves: said once its exit time is over, the programme goes elsewhere.
    const auto parti = quand("Auto pilot — « Zone 1 » : le sujet est parti");
    ASSERT_TRUE(parti);
    EXPECT_GT(*parti, 30.0);
    EXPECT_LT(*parti, 36.0);
    bool repos_nef = false;
    for (const auto& [t, d] : decisions)
        if (t > 30.0 && d.kind == "veille" && d.camera_key == cle(nef)) repos_nef = true;
    EXPECT_TRUE(repos_nef);
    std::optional<std::int64_t> apres;
    for (const auto& [t, pgm] : programme)
        if (t > *parti + 6.0 && t < 60.0) apres = pgm;
    EXPECT_EQ(apres, tribune);

    // The gesture: every authority taken back, nobody follows nor is decided for afterwards.
    EXPECT_EQ(quand("Auto pilot suspendu — Pilotage de Tribune"), 60.0);
    for (const auto& [t, s] : suivis) {
        if (t >= 60.0) {
            EXPECT_FALSE(s) << t;
        }
    }
    for (const auto& [t, d] : decisions) EXPECT_LT(t, 60.0) << d.kind;
    EXPECT_EQ(p->_raison, "Pilotage de Tribune");
}

}  // namespace
}  // namespace vistrel::autopilot
