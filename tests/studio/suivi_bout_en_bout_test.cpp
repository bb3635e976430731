// A person followed end to end on a generated room: a tiny pose model made here finds the green
// blob, the control room tracks it on its analysis thread, the operator's click locks it, and the
// framing controller's orders reach the camera's speed slot until the stream freezes.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "pairs/scene_suivi.hpp"
#include "studio/essai_passe.hpp"
#include "vistrel/studio/fil_analyse.hpp"
#include "vistrel/vision/detector.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
namespace fs = std::filesystem;

class PersonneSuivie : public essai_passe::Passe {
protected:
    std::string modele() {
        const fs::path chemin = dir / "tache.torchscript";
        essai::ecrire_modele_tache(chemin.string());
        essai::calcul_sur_un_fil();
        return chemin.string();
    }
    // A grey room with the green person whose left edge is at `x` (pixels of a 320 × 180 view).
    void montrer(std::int64_t id, int x) {
        auto f = std::make_shared<video::Frame>();
        f->image = cv::Mat(180, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::rectangle(f->image, cv::Rect(x, 40, 24, 110), cv::Scalar(0, 255, 0), cv::FILLED);
        f->timestamp = horloge->video().secondes();
        f->index = ++indices[id];
        rt(id)->_store(f);
    }
    std::optional<Consigne> ordre(CameraRuntime& r) {
        std::lock_guard l(r._vitesse_verrou);
        auto v = r._vitesse_a_envoyer;
        r._vitesse_a_envoyer.reset();
        return v;
    }
};

TEST_F(PersonneSuivie, ABlobLockedByClickIsFollowedAndTheMotorsStopWhenTheStreamFreezes) {
    envoi_manuel = true;
    Studio& s = ouvrir_avec_vision();
    s.on_air_fps = 60.0;
    auto c = camera("ptz", "ptz");
    auto r = rt(c);
    r->ptz.store(std::make_shared<essai_studio::BackendEssai>());
    vision::ModelesVision v;
    v.detector = std::make_shared<vision::PersonDetector>(modele(), "cpu", 0.35, 0.5, std::nullopt, true, 480);
    // The loop's own order: compose, then hand the pass to the analysis thread.
    FilAnalyse fil(std::shared_ptr<Studio>(&s, [](Studio*) {}));
    // The thread ends before the control room does, whatever assertion stops the test.
    struct Fermeture {
        FilAnalyse& f;
        ~Fermeture() { f.fermer(5.0); }
    } fermeture{fil};
    auto passe = [&](int x) {
        horloge->avancer(0.1);
        montrer(c, x);
        const auto avant = fil.analysees();
        s.tick(v, {}, false, false);
        fil.deposer(v);
        return essai_studio::attendre_que([&] { return fil.analysees() > avant; });
    };
    std::optional<std::int64_t> piste;
    for (int i = 0; i < 15 && !piste; ++i) {
        ASSERT_TRUE(passe(150));
        if (auto t = r->last_tracks.load(); t && t->rows == 1) piste = static_cast<std::int64_t>(t->at<float>(0, 4));
    }
    ASSERT_TRUE(piste) << "no track found";
    r->suivre_au_clic(*piste);
    // The person walks to the right of the aim: the controller turns right.
    bool a_droite = false;
    for (int i = 0; i < 30 && !a_droite; ++i) {
        ASSERT_TRUE(passe(150 + 4 * i));
        if (auto o = ordre(*r); o && o->pan && *o->pan > 0) a_droite = true;
    }
    EXPECT_TRUE(a_droite);
    EXPECT_TRUE(r->pid_en_mouvement.load());
    // Frozen stream: the last image goes stale and the controller's motion is stopped once.
    horloge->avancer(1.0);
    const auto avant = fil.deposees();
    s.tick(v, {}, false, false);
    fil.deposer(v);
    EXPECT_EQ(fil.deposees(), avant + 1);
    ASSERT_TRUE(essai_studio::attendre_que([&] { return !r->pid_en_mouvement.load(); }));
    auto o = ordre(*r);
    ASSERT_TRUE(o && o->pan);
    EXPECT_EQ(*o->pan, 0.0);
    fil.fermer(5.0);
    EXPECT_FALSE(fil.en_marche());
}

}  // namespace

namespace {

// A pan-tilt drive datagram with its 8-byte header: pan direction `sens` (1 left, 2 right, 3 stop).
essai::Octets drive(std::uint32_t seq, std::uint8_t sens) {
    return {0x01, 0x00, 0x00, 0x09, static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x81, 0x01, 0x06, 0x01,
            0x05, 0x05, sens, 0x03, 0xFF};
}

TEST(LatenceSaut, SeulUnOrdrePartiApresLImageDuSautLuiRepond) {
    essai::CameraVisca camera;
    using Envoi = essai::ViscaCompte::Envoi;
    using Recu = essai::CameraVisca::Recu;
    // Jump 1 (drawn at 10.0, to the right) then jump 2 (drawn at 11.0, to the left).
    const std::vector<essai::Saut> sauts = {{10.0, 2}, {11.0, 1}};
    const std::vector<Envoi> envois = {
        {9.999, drive(1, 2)},   // already on its way to the right when the jump was drawn
        {10.010, drive(2, 1)},  // the wrong way
        {10.020, drive(3, 2)},  // lost on the way
        {10.030, drive(4, 2)},  // the answer
        {10.040, drive(5, 2)},
        {11.005, drive(6, 1)},  // jump 2's answer
    };
    const std::vector<Recu> recus = {
        {drive(1, 2), false, 10.002}, {drive(2, 1), false, 10.012}, {drive(3, 2), true, 10.022},
        {drive(4, 2), false, 10.033}, {drive(5, 2), false, 10.041}, {drive(6, 1), false, 11.007},
    };
    const auto l = essai::latences(sauts, envois, recus, camera);
    ASSERT_EQ(l.size(), 2u);
    ASSERT_TRUE(l[0]);
    EXPECT_NEAR(*l[0], 0.033, 1e-9);
    ASSERT_TRUE(l[1]);
    EXPECT_NEAR(*l[1], 0.007, 1e-9);
    // Nothing sent after the image: no answer, whatever arrives after it.
    EXPECT_FALSE(essai::latences({{10.0, 2}}, {envois[0]}, recus, camera).front());
    // A drive its way sent after the next jump's image belongs to that jump, not to this one.
    EXPECT_FALSE(essai::latences(sauts, {{11.010, drive(7, 2)}}, {{drive(7, 2), false, 11.012}}, camera).front());
}

TEST(LatenceSaut, UnOrdreCalculeSurUneImageDAvantLeSautNeLuiRepondPas) {
    essai::CameraVisca camera;
    using Envoi = essai::ViscaCompte::Envoi;
    using Recu = essai::CameraVisca::Recu;
    // The camera was already turning right when the person jumped right in image 40.
    const std::vector<essai::Saut> sauts = {{10.0, 2, 40}};
    const std::vector<Envoi> envois = {
        {10.003, drive(1, 2), 39},  // after the jump's image, but from the analysis of the one before
        {10.045, drive(2, 2), 40},  // from the jump's image: the answer
    };
    const std::vector<Recu> recus = {{drive(1, 2), false, 10.004}, {drive(2, 2), false, 10.046}};
    const auto l = essai::latences(sauts, envois, recus, camera).front();
    ASSERT_TRUE(l);
    EXPECT_NEAR(*l, 0.046, 1e-9);
    // A later image's analysis answers it too.
    EXPECT_TRUE(essai::latences(sauts, {{10.003, drive(1, 2), 41}}, recus, camera).front());
}

TEST(LatenceSaut, LePremierOrdreDeLImageDuSautLuiRepondQuelQueSoitSonSens) {
    essai::CameraVisca camera;
    using Envoi = essai::ViscaCompte::Envoi;
    using Recu = essai::CameraVisca::Recu;
    // The camera was turning left when the person jumped right in image 40: the drive from the
    // jump's image only slows it, the one from the next image turns it right.
    const std::vector<essai::Saut> sauts = {{10.0, 2, 40}};
    const std::vector<Envoi> envois = {
        {9.970, drive(1, 1), 38},
        {10.001, drive(2, 1), 39},   // from the image before the jump
        {10.0025, drive(3, 1), 40},  // from the jump's image: the slowing
        {10.042, drive(4, 2), 41},   // the first towards the new place
    };
    const std::vector<Recu> recus = {{drive(1, 1), false, 9.971},
                                     {drive(2, 1), false, 10.0015},
                                     {drive(3, 1), false, 10.003},
                                     {drive(4, 2), false, 10.043}};
    const auto premier = essai::latences_premier_ordre(sauts, envois, recus, camera).front();
    ASSERT_TRUE(premier);
    EXPECT_NEAR(*premier, 0.003, 1e-9);
    const auto vers = essai::latences(sauts, envois, recus, camera).front();
    ASSERT_TRUE(vers);
    EXPECT_NEAR(*vers, 0.043, 1e-9);
    // The slowing lost on the way: the next drive of that image or a later one answers.
    const std::vector<Recu> perdu = {{drive(1, 1), false, 9.971},
                                     {drive(2, 1), false, 10.0015},
                                     {drive(3, 1), true, 10.003},
                                     {drive(4, 2), false, 10.043}};
    const auto apres_perte = essai::latences_premier_ordre(sauts, envois, perdu, camera).front();
    ASSERT_TRUE(apres_perte);
    EXPECT_NEAR(*apres_perte, 0.043, 1e-9);
    // A jump whose image number is unknown has no first order.
    EXPECT_FALSE(essai::latences_premier_ordre({{10.0, 2}}, envois, recus, camera).front());
    // Nothing from the jump's image before the next jump: no answer.
    EXPECT_FALSE(essai::latences_premier_ordre({{10.0, 2, 40}, {10.002, 1, 41}}, envois, recus, camera).front());
}

TEST(LatenceSaut, UnRetournementEstUnSautContreLeSensOuTournaitLaCamera) {
    essai::CameraVisca camera;
    using Recu = essai::CameraVisca::Recu;
    struct Cas {
        std::vector<Recu> recus;
        bool retournement;
    };
    const essai::Saut droite{10.0, 2, 40};
    const std::vector<Cas> cas = {
        {{{drive(1, 2), false, 9.9}, {drive(2, 1), false, 9.95}}, true},     // turning left at the jump
        {{{drive(1, 1), false, 9.9}, {drive(2, 2), false, 9.95}}, false},    // already turning right
        {{{drive(1, 1), false, 9.9}, {drive(2, 3), false, 9.95}}, false},    // stopped
        {{{drive(1, 2), false, 9.9}, {drive(2, 1), true, 9.95}}, false},     // the left turn never came
        {{{drive(1, 2), false, 9.9}, {drive(2, 1), false, 10.001}}, false},  // it came after the image
        {{}, false},                                                         // no drive yet
    };
    for (std::size_t i = 0; i < cas.size(); ++i)
        EXPECT_EQ(essai::retournement(droite, cas[i].recus, camera), cas[i].retournement) << "cas " << i;
}

}  // namespace
