// The operator's gestures over a real control room whose cameras read a clip FFmpeg made, the
// motorised one driven over ONVIF by the simulated camera on 127.0.0.1, the bridge's background
// work inline or on its threads: the rest pose captured with its photo, the return to it in one
// AbsoluteMove, a zone drawn before the first position read anchored once GetStatus answers, and
// the zones kept where they are seen across an axis-scale change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autopilot/empreinte_essai.hpp"
#include "autopilot/essai_regie_onvif.hpp"
#include "autopilot/projet_essai.hpp"
#include "vistrel/autopilot/apercus.hpp"

namespace vistrel::autopilot {
namespace {

namespace fs = std::filesystem;
namespace m = maquette;
using essai_runtime::attendre_que;

using essai_empreinte::sha256_fichier;

class EditionOnvif : public essai_regie_onvif::RegieOnvif, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        RegieOnvif::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(attendre_que([&] { return image_fraiche(nef) && image_fraiche(tribune); }, 20.0));
        projet = std::make_shared<Projet>("", Projet::Plans{m::plan(cle(nef), "fixe", 1), m::plan(cle(tribune), "ptz", 2)});
        projet->plan(cle(tribune))->nom = "Tribune";
        projet->plan(cle(nef))->nom = "Nef";
        OptionsPasserelle op;
        op.projet = projet;
        op.moteurs_en_fond = GetParam();
        pont = std::make_unique<Passerelle>(hub, studio.get(), op);
    }
    void TearDown() override {
        if (pont) pont->attendre_sauvegardes(20.0);
        RegieOnvif::TearDown();
    }
    static std::string cle(std::int64_t id) { return "cam:" + std::to_string(id); }
    bool image_fraiche(std::int64_t id) {
        const auto rt = studio->runtime(id);
        return rt && studio::CameraRuntime::image_fraiche(rt->latest());
    }
    // Loop passes until `fait` holds (or 20 s).
    bool passes_jusqu_a(const std::function<bool()>& fait) {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < fin) {
            pont->observer(pont->_maintenant(), studio.get());
            if (fait()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Every pose read handed back and applied.
    bool lectures_appliquees() {
        return passes_jusqu_a([&] {
            std::lock_guard l(pont->_verrou_projets);
            return pont->_poses_demandes.empty();
        });
    }
    // The cleaned thumbnails gone: the saves drained, then the loop's deletion.
    void nettoyage() {
        ASSERT_TRUE(pont->attendre_sauvegardes(20.0));
        pont->observer(pont->_maintenant(), studio.get());
    }
    bool dit(const std::string& ligne) const {
        const auto l = page();
        return std::find(l.begin(), l.end(), ligne) != l.end();
    }
    // Sends the simulated camera to a position (it is there at once) and waits for a fresh read.
    void pointer(double pan, double tilt, double zoom) {
        const auto rt = studio->runtime(tribune);
        ASSERT_EQ(rt->ptz.load()->absolute_move(pan, tilt, zoom), true);
        rt->refresh_position(0.0);
        ASSERT_TRUE(attendre_que(
            [&] {
                const auto p = rt->pan_level.load();
                return rt->pose_fraiche() && rt->zoom_frais() && p && std::abs(*p - pan) < 1e-6;
            },
            20.0));
    }
};

INSTANTIATE_TEST_SUITE_P(Fonds, EditionOnvif, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EnFond" : "EnLigne"; });

TEST_P(EditionOnvif, TheRestPoseIsCapturedWithItsPhotoAndJoinedInOneMove) {
    pointer(0.3, -0.2, 0.25);
    ASSERT_TRUE(pont->capturer_veille(tribune));
    ASSERT_TRUE(lectures_appliquees());
    const auto plan = projet->plan(cle(tribune));
    ASSERT_TRUE(plan->veille);
    EXPECT_NEAR(plan->veille->pan, 0.3, 1e-6);
    EXPECT_NEAR(plan->veille->tilt, -0.2, 1e-6);
    EXPECT_NEAR(plan->veille->zoom, 0.25, 1e-6);
    ASSERT_EQ(plan->veille_apercu.size(), 64u);
    EXPECT_EQ(sha256_fichier(chemin_apercu(plan->veille_apercu)), plan->veille_apercu);
    ASSERT_TRUE(pont->attendre_sauvegardes(20.0));
    const Projet ecrit = Projet::charger(chemin_projet(Passerelle::TRAVAIL));
    EXPECT_EQ(ecrit.plan(cle(tribune))->veille_apercu, plan->veille_apercu);

    // A fixed camera's rest pose is the centre, with its photo.
    ASSERT_TRUE(pont->capturer_veille(nef));
    ASSERT_TRUE(lectures_appliquees());
    EXPECT_EQ(projet->plan(cle(nef))->veille, (Pose{0.0, 0.0, 0.0}));
    EXPECT_EQ(projet->plan(cle(nef))->veille_apercu.size(), 64u);

    // Back there in one absolute move, the pose's three values in it.
    pointer(-0.5, 0.1, 0.0);
    const std::size_t avant = mouvements().size();
    EXPECT_TRUE(pont->rejoindre_veille(tribune));
    EXPECT_TRUE(dit("Tribune : retour en position de veille"));
    ASSERT_TRUE(attendre_que([&] { return mouvements().size() > avant; }, 20.0));
    ASSERT_TRUE(attendre_que([&] {
        std::lock_guard l(pont->_verrou_moteurs);
        return pont->_servants.empty();
    }, 20.0));
    const auto envoyes = mouvements();
    ASSERT_EQ(envoyes.size(), avant + 1);
    const std::string& corps = envoyes.back().corps;
    EXPECT_NE(corps.find("x=\"0.3"), std::string::npos) << corps;
    EXPECT_NE(corps.find("y=\"-0.2"), std::string::npos) << corps;
    EXPECT_NE(corps.find("<tt:Zoom x=\"0.25"), std::string::npos) << corps;
}

TEST_P(EditionOnvif, OfTwoQuickCapturesTheLaterStaysAndTheOtherPhotoGoes) {
    pointer(0.1, 0.1, 0.1);
    ASSERT_TRUE(pont->capturer_veille(tribune));
    // Results are applied in the order they reach the loop: the first one is there before the
    // second read starts, and neither is applied before both are there.
    if (GetParam()) {
        ASSERT_TRUE(attendre_que([&] {
            std::lock_guard l(pont->_verrou_boucle);
            return pont->_a_appliquer.size() == 1;
        }, 20.0));
    }
    // The next picture differs from the first: the clip moves on.
    const auto premiere = studio->runtime(tribune)->latest();
    ASSERT_TRUE(attendre_que([&] { return studio->runtime(tribune)->latest() != premiere; }, 20.0));
    pointer(0.2, 0.1, 0.1);
    ASSERT_TRUE(pont->capturer_veille(tribune));
    ASSERT_TRUE(lectures_appliquees());
    const auto plan = projet->plan(cle(tribune));
    EXPECT_NEAR(plan->veille->pan, 0.2, 1e-6);
    ASSERT_EQ(plan->veille_apercu.size(), 64u);
    nettoyage();
    std::vector<std::string> restes;
    for (const auto& e : fs::directory_iterator(chemin_apercu(plan->veille_apercu).parent_path()))
        restes.push_back(e.path().filename().string());
    EXPECT_EQ(restes, std::vector<std::string>{plan->veille_apercu + ".jpg"});
}

TEST_P(EditionOnvif, AProjectSwitchedDuringTheReadStoresNothing) {
    if (!GetParam()) GTEST_SKIP() << "read and result in one step when inline";
    pointer(0.1, 0.1, 0.1);
    ASSERT_TRUE(pont->capturer_veille(tribune));
    // The read and its photo are done on their thread; the result waits for a pass.
    ASSERT_TRUE(attendre_que([&] {
        std::lock_guard l(pont->_verrou_boucle);
        return !pont->_a_appliquer.empty();
    }, 20.0));
    const fs::path dossier = chemin_apercu(std::string(64, 'a')).parent_path();
    std::vector<fs::path> photos;
    for (const auto& e : fs::directory_iterator(dossier)) photos.push_back(e.path());
    ASSERT_EQ(photos.size(), 1u);
    auto autre = std::make_shared<Projet>("autre");
    {
        auto garde = pont->_edition_fichiers();
        pont->_changer_projet(autre);
    }
    ASSERT_TRUE(lectures_appliquees());
    EXPECT_FALSE(projet->plan(cle(tribune))->veille);
    EXPECT_TRUE(dit("Projet changé ou caméra retirée pendant la lecture : pose non enregistrée"));
    nettoyage();
    EXPECT_FALSE(fs::exists(photos.front()));
}

TEST_P(EditionOnvif, AZoneDrawnBeforeThePositionIsKnownIsAnchoredOnceGetStatusAnswers) {
    const auto rt = studio->runtime(tribune);
    ASSERT_FALSE(rt->pose_fraiche());
    auto zone = m::zone(7, 1, "Chaire");
    zone->camera_key = cle(tribune);
    projet->plan(cle(tribune))->zones.push_back(zone);
    const Quatre dessin{0.4, 0.35, 0.2, 0.3};
    ASSERT_FALSE(pont->_rect_vers_monde(tribune, dessin));
    pont->_demander_ancrage(*zone, tribune, dessin);
    ASSERT_TRUE(passes_jusqu_a([&] { return zone->monde.has_value(); }));
    EXPECT_FALSE(zone->rect);
    EXPECT_TRUE(dit("Zone « Chaire » ancrée au décor"));
    const auto cadre = Passerelle::_monde_vers_cadre(*zone, rt.get());
    ASSERT_TRUE(cadre);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*cadre)[i], dessin[i], 2e-3);
}

TEST_P(EditionOnvif, ZonesStayWhereTheyAreSeenAcrossAnAxisScaleChange) {
    const auto rt = studio->runtime(tribune);
    rt->tuning.store(std::make_shared<const Json>(Json{{"pan_range_deg", 340.0}}));
    pointer(0.0, 0.0, 0.0);
    for (const auto& [id, r] : std::vector<std::pair<std::int64_t, Quatre>>{
             {7, {0.4, 0.4, 0.2, 0.2}}, {8, {0.3, 0.45, 0.4, 0.1}}}) {
        auto z = m::zone(id, id, "Zone " + std::to_string(id));
        z->camera_key = cle(tribune);
        z->rect.reset();
        z->monde = _monde(*pont->_rect_vers_monde(tribune, r));
        projet->plan(cle(tribune))->zones.push_back(z);
    }
    // As the axis-scale command does: the boxes, the new scale, then the same boxes.
    const Json boites = pont->boites_a_l_ecran(tribune);
    ASSERT_EQ(boites.size(), 2u);
    rt->tuning.store(std::make_shared<const Json>(Json{{"pan_range_deg", 170.0}}));
    EXPECT_EQ(pont->reancrer(tribune, boites), 2);
    const Json apres = pont->boites_a_l_ecran(tribune);
    ASSERT_EQ(apres.size(), 2u);
    for (const auto& [id, b] : boites.items())
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(apres[id][i].get<double>(), b[i].get<double>(), 1e-6) << id;
}

}  // namespace
}  // namespace vistrel::autopilot
