// The motion, authority, designation, follow and stop commands against real runtimes: the
// simulated VISCA camera and the simulated phone on 127.0.0.1.
#include <gtest/gtest.h>

#include "pairs/borne.hpp"
#include "commandes/essai_commandes.hpp"
#include "pairs/telephone_simule.hpp"
#include "pairs/visca_camera.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppEssai;
using essai_commandes::PontEssai;
using essai_runtime::attendre_que;
using studio::CameraRuntime;

// Builds a runtime and, when there is a motor configuration, returns only once its motor link is
// up or the wait of 10.0 has run out. A null ptz_cfg gives a camera with the role "fixe" and skips
// the connection. A timeout is recorded as a failure, but the runtime is still returned.
std::shared_ptr<CameraRuntime> camera(std::int64_t id, const std::string& nom, const Json& ptz_cfg) {
    studio::OptionsRuntime o;
    o.horloge = std::make_shared<HorlogeEssai>();
    o.tic_s = 0.002;
    auto rt = CameraRuntime::creer(Json{{"id", id}, {"name", nom}, {"role", ptz_cfg.is_null() ? "fixe" : "ptz"}},
                                   Json::object(), ptz_cfg, o);
    if (!ptz_cfg.is_null()) {
        rt->connect_ptz();
        EXPECT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));
    }
    return rt;
}

// Common bench: one simulated VISCA camera, one application and one bridge, with the runtime "Nef"
// open under id 11. Members are destroyed in reverse order, so visca, declared first, outlives the
// runtime that connects to its port.
struct Banc {
    essai::CameraVisca visca;
    AppEssai app;
    PontEssai pont;
    std::shared_ptr<CameraRuntime> nef;

    Banc() {
        nef = camera(11, "Nef", Json{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}});
        app.cameras_ouvertes.emplace_back(11, nef);
        app.pont = &pont;
        // Armed from the start: the tests that expect a "suspendre" entry count on it.
        pont.arme = true;
    }
    // Goes through cameras_ouvertes, so a camera added by a test is stopped too, provided the test
    // registered it there. This body runs before the members are destroyed, while the simulated
    // camera and the bridge still exist.
    ~Banc() {
        for (auto& [id, rt] : app.cameras_ouvertes) {
            rt->stop();
            EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
        }
    }
    void commande(const Json& c) { commandes::apply(app, c); }
    // The pan and tilt directions of the last pan-tilt drive the camera acted on.
    std::pair<int, int> directions() { return visca.directions_pan_tilt(); }
};

// Each malformed command must add exactly one error line and change nothing else. The click follow
// on track 4 and the bridge's call list are the witnesses: a partial takeover would show in one of
// them.
TEST(Mouvement, RefusalsComeBeforeAnyEffect) {
    Banc b;
    b.nef->suivre_au_clic(4);
    struct Cas {
        Json commande;
        std::string page;
    };
    const std::vector<Cas> cas = {
        {{{"action", "camera_ptz"}, {"camera_id", 11}, {"kind", "pan"}},
         "Commande « camera_ptz » refusée : ValueError — commande PTZ inconnue"},
        {{{"action", "camera_ptz"}, {"camera_id", 11}, {"pan", "inf"}},
         "Commande « camera_ptz » refusée : ValueError — une valeur numérique finie est requise"},
        {{{"action", "camera_ptz"}, {"camera_id", 11}, {"kind", "zoom"}, {"speed", Json::array()}},
         ""},
        {{{"action", "camera_ptz"}, {"camera_id", "onze"}}, ""},
        {{{"action", "camera_ptz"}}, ""},
    };
    for (const auto& c : cas) {
        // Error lines pile up over the loop, so each case is measured against the count just
        // before it.
        const std::size_t avant = b.app.page("error").size();
        b.commande(c.commande);
        const auto erreurs = b.app.page("error");
        ASSERT_EQ(erreurs.size(), avant + 1) << c.commande;
        // The full text is compared only for the rows that give one; the others check just that a
        // refusal was logged.
        if (!c.page.empty()) {
            EXPECT_EQ(erreurs.back(), c.page);
        }
    }
    EXPECT_TRUE(b.pont.appels.empty());
    ASSERT_NE(b.nef->suivi.load(), nullptr);
    EXPECT_EQ(b.nef->suivi.load()->track_id, 4);

    // A camera that is not open: nothing at all.
    const std::size_t lignes = b.app.page().size();
    // The id is well formed here but matches no open camera, which is ignored silently, unlike the
    // missing or unreadable ids above, which are refused.
    b.commande({{"action", "camera_ptz"}, {"camera_id", 99}, {"pan", 1}});
    EXPECT_EQ(b.app.page().size(), lignes);
    EXPECT_TRUE(b.pont.appels.empty());
}

TEST(Mouvement, GestureTakesOverEveryPilotAndReachesTheMotors) {
    Banc b;
    b.nef->suivre_au_clic(4);
    // Loose numbers are accepted: 11.7 reaches camera 11, and the tilt may be text. The values 3.0
    // and "-7" lie beyond the usual speeds and are not refused.
    b.commande({{"action", "camera_ptz"}, {"camera_id", 11.7}, {"pan", 3.0}, {"tilt", "-7"}});
    // The order matters: the automatic pilot is suspended first, then manual control is taken
    // back.
    EXPECT_EQ(b.pont.appels, (std::vector<std::string>{"suspendre Pilotage de Nef", "reprendre_manuel"}));
    EXPECT_EQ(b.nef->suivi.load(), nullptr);
    // VISCA direction codes: pan 1 is left and 2 right, tilt 1 is up and 2 down, and 3 means
    // stopped on either axis. Pan 3.0 with tilt -7 therefore gives {2, 2}. The drive reaches the
    // camera asynchronously, hence the wait.
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{2, 2}; }));
    EXPECT_TRUE(b.app.page("error").empty());

    // Already suspended: no second suspension.
    b.commande({{"action", "camera_ptz"}, {"camera_id", 11}, {"pan", -0.5}, {"tilt", 0.5}});
    // Two calls from the first gesture plus one from this one; a repeated suspension would make
    // four.
    EXPECT_EQ(b.pont.appels.size(), 3u);
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{1, 1}; }));
    b.commande({{"action", "camera_ptz"}, {"camera_id", 11}, {"kind", "stop"}});
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{3, 3}; }));
}

// A gesture is not a transaction: when taking back manual control throws, the suspension made just
// before it stays in place and the error is logged.
TEST(Mouvement, LaterFailureKeepsEarlierEffects) {
    Banc b;
    struct PontCasse : PontEssai {
        void reprendre_manuel(const std::shared_ptr<studio::CameraRuntime>&) override {
            throw ErreurExecution("essai introuvable");
        }
    } casse;
    // This is a new bridge that replaces the bench's own, so it has to be armed again.
    casse.arme = true;
    b.app.pont = &casse;
    b.nef->suivre_au_clic(4);
    b.commande({{"action", "camera_ptz"}, {"camera_id", 11}, {"pan", 0.5}});
    EXPECT_TRUE(casse.en_pause);
    EXPECT_EQ(b.app.page("error"),
              std::vector<std::string>{"Commande « camera_ptz » refusée : RuntimeError — essai introuvable"});
}

// Without motors a stop is silently accepted, since there is nothing to halt, while a zoom or a
// pan is refused.
TEST(Mouvement, CameraWithoutMotors) {
    Banc b;
    auto fixe = camera(12, "Fixe", Json());
    b.app.cameras_ouvertes.emplace_back(12, fixe);
    b.commande({{"action", "camera_ptz"}, {"camera_id", 12}, {"kind", "stop"}});
    EXPECT_TRUE(b.app.page().empty());
    EXPECT_TRUE(b.pont.appels.empty());
    b.commande({{"action", "camera_ptz"}, {"camera_id", 12}, {"kind", "zoom"}, {"speed", 1}});
    // Once the runtime holds a connection error, that text replaces the general advice about the
    // PTZ role in the refusal.
    fixe->_ptz_erreur_locale.store(std::make_shared<const std::string>("connexion refusée"));
    b.commande({{"action", "camera_ptz"}, {"camera_id", 12}, {"pan", 1}});
    EXPECT_EQ(b.app.page("error"),
              (std::vector<std::string>{"Commande « camera_ptz » refusée : RuntimeError — Moteurs indisponibles sur Fixe : "
                                        "vérifiez le rôle PTZ et la connexion dans les réglages caméra",
                                        "Commande « camera_ptz » refusée : RuntimeError — Moteurs indisponibles sur Fixe : "
                                        "connexion refusée"}));
    // The missing motors are detected before the automatic pilot is touched, so even the refused
    // pan suspends nothing.
    EXPECT_TRUE(b.pont.appels.empty());
}

// Follows motor authority over a full cycle: the phone holds it, a zoom takes it for the control
// room, and set_remote_authority hands it back. The bench is not used, so this test stops its
// runtime itself.
TEST(Mouvement, PhoneMotorsTakenBackAndGivenBack) {
    essai::TelephoneSimule telephone;
    AppEssai app;
    auto tel = camera(14, "Téléphone", Json{{"backend", "tessarine"}, {"host", "127.0.0.1"}, {"port", telephone.port()}});
    app.cameras_ouvertes.emplace_back(14, tel);
    // Starting from a known false makes the later wait for true prove a real change.
    ASSERT_TRUE(attendre_que([&] { return tel->remote_authority() == false; }, 10.0));

    // A stop must not take the motors, so no takeover line may appear.
    commandes::apply(app, {{"action", "camera_ptz"}, {"camera_id", 14}, {"kind", "stop"}});
    EXPECT_TRUE(app.page("info").empty());
    commandes::apply(app, {{"action", "camera_ptz"}, {"camera_id", 14}, {"kind", "zoom"}, {"speed", 0.3}});
    EXPECT_EQ(app.page("info"), std::vector<std::string>{"Téléphone : la régie prend les moteurs de l'iPhone"});
    ASSERT_TRUE(attendre_que([&] { return tel->remote_authority() == true; }, 10.0));
    EXPECT_FALSE(telephone.textes("authority").empty());

    commandes::apply(app, {{"action", "set_remote_authority"}, {"camera_id", 14}, {"value", ""}});
    ASSERT_TRUE(attendre_que([&] { return tel->remote_authority() == false; }, 10.0));
    // Camera 15 is not open. Unlike camera_ptz, this command reports an absent camera as an error.
    commandes::apply(app, {{"action", "set_remote_authority"}, {"camera_id", 15}, {"value", true}});
    const auto lignes = app.page();
    // The three lines are the takeover, the return and the refusal, in that order. The assertion
    // also protects the indexing below.
    ASSERT_EQ(lignes.size(), 3u);
    EXPECT_EQ(lignes[1], "« Téléphone » : moteurs rendus à son suivi");
    EXPECT_EQ(lignes[2], "Commande « set_remote_authority » refusée : ValueError — Caméra absente de la régie : "
                         "sélectionnez une caméra ouverte");
    tel->stop();
    EXPECT_TRUE(tel->wait_stopped(essai::BORNE_S));
}

TEST(Mouvement, StandbyPose) {
    Banc b;
    b.commande({{"action", "veille_capture"}, {"camera_id", 11}});
    b.pont.projet_connu = false;
    // The textual id "3" is converted to 3. The capture still reaches the bridge, and the warning
    // comes from its answer that the project does not know the camera.
    b.commande({{"action", "veille_capture"}, {"camera_id", "3"}});
    EXPECT_EQ(b.app.page("warn"), std::vector<std::string>{"Pose de veille : caméra inconnue du projet"});
    // Without a camera_id the command is refused before any suspension; this is the single error
    // counted at the end.
    b.commande({{"action", "veille_goto"}});
    b.commande({{"action", "veille_goto"}, {"camera_id", 11}});
    // Capturing a pose leaves the automatic pilot alone, whereas going to it suspends the pilot
    // first.
    EXPECT_EQ(b.pont.appels, (std::vector<std::string>{"capturer_veille 11", "capturer_veille 3",
                                                       "suspendre Retour en veille", "rejoindre_veille 11"}));
    EXPECT_EQ(b.app.page("error").size(), 1u);
}

TEST(Suivi, ClickFollowGivenReleasedAndStopped) {
    Banc b;
    auto fixe = camera(12, "Fixe", Json());
    b.app.cameras_ouvertes.emplace_back(12, fixe);

    // An unopened camera and a missing camera_id lead to the same warning, and a camera without
    // motors gets its own. None of the three may suspend the pilot.
    b.commande({{"action", "suivre_piste"}, {"camera_id", 99}, {"track_id", 7}});
    b.commande({{"action", "suivre_piste"}, {"track_id", 7}});
    b.commande({{"action", "suivre_piste"}, {"camera_id", 12}, {"track_id", 7}});
    EXPECT_TRUE(b.pont.appels.empty());
    // The track number is truncated, not rounded: 7.9 follows track 7.
    b.commande({{"action", "suivre_piste"}, {"camera_id", 11}, {"track_id", 7.9}});
    EXPECT_EQ(b.pont.appels, std::vector<std::string>{"suspendre Suivi au clic sur Nef"});
    auto s = b.nef->suivi.load();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->au_clic());
    EXPECT_EQ(s->track_id, 7);
    EXPECT_EQ(b.app.page("warn"), (std::vector<std::string>{"Suivre au clic : aucune caméra sous l'image",
                                                            "Suivre au clic : aucune caméra sous l'image",
                                                            "Fixe n'a pas de moteurs : rien à suivre"}));
    EXPECT_EQ(b.app.page("info"), std::vector<std::string>{"Nef suit #7 — au clic, sans zone"});

    b.commande({{"action", "suivre_piste"}, {"camera_id", 11}});
    EXPECT_EQ(b.nef->suivi.load(), nullptr);
    // A null track_id means release, just like a missing one. Nothing is followed any more at this
    // point, so no second message appears and the info count stays at 2: one start, one release.
    b.commande({{"action", "suivre_piste"}, {"camera_id", 11}, {"track_id", nullptr}});
    EXPECT_EQ(b.app.page("info").back(), "Nef : suivi au clic relâché");
    EXPECT_EQ(b.app.page("info").size(), 2u);
}

// A global stop drops click follows, keeps zone follows, resets the framing controllers and halts
// the motors, without calling the bridge or logging a line.
TEST(Suivi, StopReleasesClickFollowsZeroesSpeedsAndResetsControllers) {
    Banc b;
    essai::CameraVisca visca2;
    auto chaire = camera(13, "Chaire", Json{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca2.port()}});
    b.app.cameras_ouvertes.emplace_back(13, chaire);
    auto c1 = std::make_shared<control::FramingController>(Json::object(), Json::object());
    b.nef->controller.store(c1);
    control::Target t;
    t.track_id = 4;
    t.x1 = 100;
    t.y1 = 100;
    t.x2 = 200;
    t.y2 = 400;
    c1->update(t, {640.0, 480.0}, 1.0);
    // Two updates 0.05 apart give the controller a current target. The assertion after them makes
    // sure there is state to clear, otherwise the reset checks would prove nothing.
    c1->update(t, {640.0, 480.0}, 1.05);
    ASSERT_EQ(c1->etat()._current_id, 4);

    b.nef->suivre_au_clic(4);
    // This follow belongs to zone 3, not to a click, so it must survive the stop.
    chaire->suivre(3, 9);
    b.nef->geste_manuel(0.6, 0.0);
    // Waits until the camera is really panning right, so that the later {3, 3} can only come from
    // a halt.
    ASSERT_TRUE(attendre_que([&] { return b.directions().first == 2; }));
    b.commande({{"action", "stop"}});
    EXPECT_EQ(b.nef->suivi.load(), nullptr);
    ASSERT_NE(chaire->suivi.load(), nullptr);
    EXPECT_EQ(chaire->suivi.load()->zone_id, 3);
    EXPECT_EQ(c1->etat()._current_id, std::nullopt);
    EXPECT_FALSE(c1->etat()._last_target_time.has_value());
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{3, 3}; }));
    EXPECT_TRUE(b.pont.appels.empty());
    EXPECT_TRUE(b.app.page().empty());
}

// Checks that stop obtains its controllers through the replaceable entry in socle(), by counting
// the calls to a substitute that returns an empty list.
TEST(Suivi, ResetsGoThroughTheReplaceableHelper) {
    Banc b;
    const Aides avant = socle();
    int appels = 0;
    socle()._controllers = [&](Application&) {
        ++appels;
        return std::vector<std::shared_ptr<control::FramingController>>{};
    };
    b.commande({{"action", "stop"}});
    // socle() outlives the test and the substitute captures the local counter by reference, so the
    // saved helpers must be put back before leaving.
    socle() = avant;
    EXPECT_EQ(appels, 1);
}

TEST(Designation, DesignateNameAndClear) {
    AppEssai app;
    app.nom_piste = "Claire";
    commandes::apply(app, {{"action", "designer_piste"}, {"track_id", 12}, {"camera_id", 2}});
    EXPECT_EQ(app.piste, 12);
    EXPECT_EQ(app.piste_camera, 2);
    app.nom_piste.clear();
    // A designation without camera_id clears the earlier camera 2 instead of keeping it. With no
    // name known, the message stops at the number.
    commandes::apply(app, {{"action", "designer_piste"}, {"track_id", 13}});
    EXPECT_EQ(app.piste_camera, std::nullopt);
    // The unreadable camera_id is refused before anything is stored, so track 13 stays designated
    // rather than 14.
    commandes::apply(app, {{"action", "designer_piste"}, {"track_id", 14}, {"camera_id", "x"}});
    EXPECT_EQ(app.piste, 13);
    // A null track_id clears the designation and logs no info line.
    commandes::apply(app, {{"action", "designer_piste"}, {"track_id", nullptr}});
    EXPECT_EQ(app.piste, std::nullopt);
    EXPECT_EQ(app.page("info"),
              (std::vector<std::string>{"Personne désignée : #12 — « Claire »", "Personne désignée : #13"}));
    EXPECT_EQ(app.page("error").size(), 1u);
}

TEST(Designation, DepthCurvePoint) {
    AppEssai app;
    commandes::apply(app, {{"action", "cadrage_point"}, {"taille", 0.3}, {"hauteur", 0.4}});
    // The size may be text: "0.3" arrives as 0.3. With no height given, null is passed on along
    // with the removal.
    commandes::apply(app, {{"action", "cadrage_point"}, {"taille", "0.3"}, {"retirer", 1}});
    // "nan" is refused because a finite number is required, so it adds one error and no third
    // call.
    commandes::apply(app, {{"action", "cadrage_point"}, {"taille", "nan"}});
    EXPECT_EQ(app.appels, (std::vector<std::string>{"cadrage_point 0.3 0.4", "cadrage_point 0.3 null retirer"}));
    EXPECT_EQ(app.page("info"),
              (std::vector<std::string>{"Courbe de profondeur : point posé", "Courbe de profondeur : point retiré"}));
    EXPECT_EQ(app.page("error").size(), 1u);
}

}  // namespace
}  // namespace vistrel::server::commandes
