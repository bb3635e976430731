// The application's telemetry: what the composition publishes through the guarded publication.
#include <thread>

#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/visca_camera.hpp"
#include "pairs/visca_lue.hpp"
#include "vistrel/acceleration.hpp"
#include "server/client_web.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/studio/studio.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class AmbianceEnPanne : public app::DetecteurAmbiance {
public:
    using DetecteurAmbiance::DetecteurAmbiance;
    void demarrer() override {}
    Json etat() const override { throw ErreurExecution("classifieur introuvable"); }
};

class EtatApplication : public DossierDonnees {
protected:
    std::unique_ptr<VistrelApp> construire(bool ambiance_en_panne = false) {
        Json cfg = config_minimale();
        app::Fabriques f;
        if (ambiance_en_panne) {
            cfg.erase("ambiance");
            f.ambiance = [](auto source, double seuil, auto journal) {
                return std::make_shared<AmbianceEnPanne>(source, seuil, journal);
            };
        }
        return std::make_unique<VistrelApp>(std::move(cfg), f);
    }
};

TEST_F(EtatApplication, SansCameraLesValeursAuRepos) {
    auto a = construire();
    a->status = "actif";
    a->status_message = "Prêt";
    a->_fps = 29.96;
    a->_publish_state();
    const auto t = a->hub->telemetry();
    EXPECT_EQ(t->status, "actif");
    EXPECT_EQ(t->status_message, "Prêt");
    EXPECT_EQ(t->fps, 30.0);
    EXPECT_FALSE(t->target_id);
    EXPECT_TRUE(t->in_deadzone);
    EXPECT_FALSE(t->has_target);
    EXPECT_FALSE(t->source_active);
    EXPECT_EQ(t->ptz_backend, "null");
    EXPECT_FALSE(t->ptz_connected);
    EXPECT_EQ(t->ambiance, Json::object());
    // The engine-on-disk check ran, and brought the interface date with it.
    EXPECT_FALSE(t->moteur_perime);
    EXPECT_EQ(t->ui_date, date_interface());
    // Each call is a new record.
    a->_publish_state();
    EXPECT_NE(a->hub->telemetry(), t);
}

TEST_F(EtatApplication, AmbianceEnPanneSignaleeUneFois) {
    auto a = construire(true);
    ASSERT_TRUE(a->ambiance);
    for (int i = 0; i < 4; ++i) {
        a->_publish_state();
        EXPECT_EQ(a->hub->telemetry()->ambiance, Json::object());
    }
    int lignes = 0;
    for (const auto& e : a->hub->recent_log(200))
        if (e.msg == "Télémétrie : ambiance sonore indisponible (classifieur introuvable) — le reste continue") ++lignes;
    EXPECT_EQ(lignes, 1);
    EXPECT_EQ(a->_confort_casse, (std::set<std::string>{"ambiance sonore"}));
}

TEST_F(EtatApplication, CameraAuProgramme) {
    auto a = construire();
    auto rt = studio::CameraRuntime::creer(Json{{"id", 1}, {"name", "Nef"}, {"role", "ptz"}}, Json::object(),
                                           Json{{"backend", "visca"}});
    control::Target cible;
    cible.track_id = 7;
    control::ControlOutput sortie;
    sortie.in_deadzone = false;
    sortie.has_target = true;
    rt->last_target.store(std::make_shared<const control::Target>(cible));
    rt->last_control.store(std::make_shared<const control::ControlOutput>(sortie));
    a->_publish_state(rt);
    auto t = a->hub->telemetry();
    EXPECT_EQ(t->target_id, 7);
    EXPECT_TRUE(t->has_target);
    EXPECT_FALSE(t->in_deadzone);
    EXPECT_TRUE(t->source_active);
    EXPECT_EQ(t->ptz_backend, "null");  // motors not in operation yet
    EXPECT_FALSE(t->ptz_connected);
    rt->ptz.store(std::make_shared<ptz::NullBackend>());
    a->_publish_state(rt);
    t = a->hub->telemetry();
    EXPECT_EQ(t->ptz_backend, "visca");
    EXPECT_TRUE(t->ptz_connected);
}

// The bridge the composition built describes the Auto pilot in every record, with the control
// room's two overlay switches.
TEST_F(EtatApplication, LaVueDeLAutopilotPartAvecLeRecord) {
    auto a = construire();
    ASSERT_TRUE(a->autopilot && a->studio);
    a->_publish_state();
    auto t = a->hub->telemetry();
    ASSERT_EQ(t->autopilot.size(), 31u);
    EXPECT_EQ(t->autopilot["actif"], false);
    EXPECT_EQ(t->autopilot["zones"], Json::array());
    EXPECT_EQ(t->autopilot["a_suivre"], Json::array());
    EXPECT_EQ(t->autopilot["overlay_suivi"], false);
    EXPECT_EQ(t->autopilot["plan_courant"]["raison"], "modèles en cours de chargement");
    a->studio->set_incrustation("suivi", true);
    a->apply(Json{{"action", "autopilot_toggle"}, {"value", true}});
    a->_publish_state();
    t = a->hub->telemetry();
    EXPECT_EQ(t->autopilot["actif"], true);
    EXPECT_EQ(t->autopilot["overlay_suivi"], true);
    EXPECT_EQ(t->autopilot["overlay_zone_morte"], false);
    EXPECT_EQ(t->to_dict()["autopilot"], t->autopilot);
}

// No detector model where the configuration says: the loading gives up, and the Auto pilot's view
// says the models are unavailable, with the loading's own reason, never that they are coming.
TEST_F(EtatApplication, DesModelesIntrouvablesSontDitsIndisponibles) {
    auto a = construire();
    ASSERT_TRUE(a->autopilot);
    a->chargeur()->travail();
    ASSERT_EQ(a->detector.load(), nullptr);
    EXPECT_EQ(a->loading(), "");
    a->_publish_state();
    EXPECT_EQ(a->hub->telemetry()->autopilot["plan_courant"]["raison"],
              "modèles indisponibles : Modèle introuvable : absent.torchscript ou absent.onnx (pour absent.pt)");
}

class VueEnPanne final : public app::Passerelle {
public:
    Json decrire(bool, bool) override { throw ErreurValeur("zone illisible"); }
};

TEST_F(EtatApplication, UneVueQuiLeveLaisseSortirLeRecord) {
    app::Fabriques f;
    f.passerelle = [](VistrelApp&, std::function<bool()>) { return std::make_shared<VueEnPanne>(); };
    auto a = std::make_unique<VistrelApp>(config_minimale(), f);
    a->status = "actif";
    std::shared_ptr<const server::Telemetry> avant;
    for (int i = 0; i < 3; ++i) {
        a->_publish_state();
        const auto t = a->hub->telemetry();
        EXPECT_NE(t, avant);
        avant = t;
        EXPECT_EQ(t->autopilot, Json::object());
        EXPECT_EQ(t->status, "actif");
    }
    int lignes = 0;
    for (const auto& e : a->hub->recent_log(200))
        if (e.msg == "Télémétrie : vue de l'Auto pilot indisponible (zone illisible) — le reste continue") ++lignes;
    EXPECT_EQ(lignes, 1);
}

TEST_F(EtatApplication, PanneauDePerformance) {
    auto a = construire();
    Json p;
    std::thread autre([&] { p = a->performance_snapshot(); });
    const Json ici = a->performance_snapshot();
    autre.join();
    std::vector<std::string> cles;
    for (const auto& [k, v] : p.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"systeme", "cameras", "affichage", "diffusion", "regularite", "calcul"}));
    EXPECT_EQ(p["cameras"], Json::array());
    EXPECT_TRUE(p["regularite"]["camera_fps"].is_null());
    EXPECT_TRUE(p["calcul"]["analyse"].is_null());
    EXPECT_EQ(p["diffusion"]["active"], false);
    // One instrument for both callers: the second of two requests within a second reads its cache.
    EXPECT_EQ(p["systeme"], ici["systeme"]);
    EXPECT_EQ(p["systeme"]["raison"], "");
}

// The composition's own control room with one file camera (a clip made by FFmpeg's encoder):
// the telemetry and the performance panel carry what that camera really gives.
class EtatRegieReelle : public EtatApplication {
protected:
    void TearDown() override {
        if (a && a->studio) a->studio->close_all(3.0);
        a.reset();
        EtatApplication::TearDown();
    }
    std::shared_ptr<studio::CameraRuntime> ouvrir(const std::string& nom, int largeur, int hauteur,
                                                  bool avec_serveur = false) {
        if (avec_serveur) {
            // The web server on a port the system picks, on 127.0.0.1 only.
            Json cfg = config_minimale();
            cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
            a = std::make_unique<VistrelApp>(std::move(cfg));
            a->_start_server();
        } else {
            a = construire();
        }
        EXPECT_NE(a->studio, nullptr);
        fs::create_directories(dossier);
        const std::string chemin = (dossier / (nom + ".mp4")).string();
        EXPECT_EQ(essai::clip_mpeg4(chemin, largeur, hauteur, 3), "");
        const Json e = a->cameras->add(nom, Json{{"source", "file"}, {"url", chemin}, {"label", nom}});
        id = e["id"].get<std::int64_t>();
        EXPECT_TRUE(a->studio->open_camera(id));
        auto rt = a->studio->runtime(id);
        // The decode thread has opened the clip and measured its rate.
        EXPECT_TRUE(essai::attendre([&] { return rt->size.load().largeur > 0 && rt->fps() > 0.0; }));
        return rt;
    }

    std::unique_ptr<VistrelApp> a;
    std::int64_t id = 0;
};

TEST_F(EtatRegieReelle, LaTelemetriePorteLaCameraOuverte) {
    auto rt = ouvrir("Plateau", 320, 180);
    ASSERT_EQ(a->studio->mixer.pgm(), id);  // the first camera goes on programme
    a->studio->detail_camera.store(id);
    a->_publish_state(rt);
    auto t = a->hub->telemetry();
    EXPECT_TRUE(t->source_active);
    EXPECT_FALSE(t->source_pending);
    EXPECT_EQ(t->ptz_backend, "null");  // a file camera has no motors
    EXPECT_FALSE(t->ptz_connected);
    const auto taille = a->studio->mixer.size();
    EXPECT_EQ(t->frame_width, taille.width);
    EXPECT_EQ(t->frame_height, taille.height);
    EXPECT_EQ(t->tracks, Json::array());  // nothing analysed yet
    EXPECT_EQ(t->detail_camera, id);
    EXPECT_EQ(t->tracks_detail, Json::array());
    // The tuned camera never followed anyone: the aim of the framing rules, no head, no track.
    ASSERT_TRUE(t->visee_detail.is_object());
    const auto v = vision::visee(*a->studio->cadrage.load());
    EXPECT_DOUBLE_EQ(t->visee_detail["x"].get<double>(), v.target_x);
    EXPECT_DOUBLE_EQ(t->visee_detail["y"].get<double>(), v.target_y);
    EXPECT_TRUE(t->visee_detail["taille_tete"].is_null());
    EXPECT_TRUE(t->visee_detail["piste"].is_null());
    // The chain check of the tuned camera: it follows nobody.
    ASSERT_TRUE(t->fil_detail.is_object());
    ASSERT_EQ(t->fil_detail["pastilles"].size(), 6u);
    EXPECT_EQ(t->fil_detail["pastilles"][0], (Json{{"nom", "Vu"}, {"etat", "attention"}, {"texte", "rien à suivre"}}));
    EXPECT_EQ(t->fil_detail["pastilles"][5]["etat"], "muet");
    EXPECT_EQ(t->fil_detail["phrase"].get<std::string>().rfind("Rien à suivre : ", 0), 0u);
    EXPECT_FALSE(journal_page_contient(*a->hub, "Télémétrie : fil du suivi de la caméra réglée indisponible"));
    // The control room's own description, with its camera on programme.
    EXPECT_EQ(t->studio["program"], id);
    ASSERT_EQ(t->studio["cameras"].size(), 1u);
    // The analysis panel: the control room's framing rules and the camera's distance scale
    // (16:9 at the estimated 60° wide angle).
    const Json& cadrage = t->analyse["cadrage"];
    EXPECT_EQ(cadrage["distance_k"], 0.3541);
    EXPECT_DOUBLE_EQ(cadrage["hauteur_tete_visee"].get<double>(), a->studio->cadrage.load()->hauteur_tete_visee());
    EXPECT_TRUE(t->analyse["identites"]["identite"].is_null());
    EXPECT_EQ(t->analyse["identites"]["galerie"], 0);
    EXPECT_EQ(*a->_timings.load(), Json::object());

    // The programme camera's last analysis: its stage times reach the panel and stay on the
    // application.
    rt->timings.store(std::make_shared<const studio::DureesEtapes>(
        studio::DureesEtapes{{"detection", 12.34}, {"tracking", 1.25}}));
    a->_publish_state(rt);
    t = a->hub->telemetry();
    EXPECT_EQ(t->analyse["modeles"][0]["ms"], 12.3);
    EXPECT_EQ(t->analyse["modeles"][1]["ms"], 1.2);
    EXPECT_EQ(*a->_timings.load(), (Json{{"detection", 12.34}, {"tracking", 1.25}}));

    // Tuning monitor closed: no details.
    a->studio->detail_camera.store(std::nullopt);
    a->_publish_state(rt);
    t = a->hub->telemetry();
    EXPECT_FALSE(t->detail_camera);
    EXPECT_TRUE(t->visee_detail.is_null());
    EXPECT_TRUE(t->fil_detail.is_null());
}

// A saved motorised camera drives the simulated VISCA camera, whose pan motor is wired backwards:
// the tuning monitor's chain check, as the application publishes it, ends on the camera turning
// the wrong way.
TEST_F(EtatRegieReelle, LeFilDuSuiviDUneCameraViscaALEnvers) {
    essai::CameraVisca visca;
    visca.pan_inverse(true);
    fs::create_directories(dossier);
    const std::string chemin = (dossier / "chaire.mp4").string();
    ASSERT_EQ(essai::clip_mpeg4(chemin, 320, 180, 3), "");
    Json camera{{"id", 1},     {"name", "Chaire"}, {"kind", "file"}, {"url", chemin},
                {"role", "ptz"}, {"ptz", Json{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}}}};
    ecrire(donnees() / "cameras.json", Json{{"cameras", Json::array({camera})}, {"next_id", 2}}.dump());
    a = construire();
    id = 1;
    ASSERT_TRUE(a->studio->open_camera(id));
    auto rt = a->studio->runtime(id);
    ASSERT_TRUE(essai::attendre([&] { return rt->ptz.load() != nullptr; }));
    // The application built the VISCA driver from the saved record.
    EXPECT_NE(dynamic_cast<ptz::ViscaIPBackend*>(rt->ptz.load().get()), nullptr);
    // The same camera, its position read from the simulated camera's state.
    auto lue = std::make_shared<essai::ViscaLue>(visca);
    lue->connect();
    rt->ptz.store(lue);

    // A click-follow of track 7, seen with its head, and the controller's order as the analysis
    // leaves them on the runtime.
    rt->suivre_au_clic(7);
    control::Target cible;
    cible.track_id = 7;
    cible.x2 = cible.y2 = 100.0;
    cible.head = std::array<double, 4>{40.0, 0.0, 60.0, 20.0};
    rt->last_target.store(std::make_shared<const control::Target>(cible));
    control::ControlOutput sortie;
    sortie.pan = 0.5;
    sortie.error_x = 0.2;
    sortie.in_deadzone = false;
    sortie.has_target = true;
    rt->last_control.store(std::make_shared<const control::ControlOutput>(sortie));
    rt->envoyer_vitesse(0.5, 0.0);

    a->studio->detail_camera.store(id);
    std::shared_ptr<const server::Telemetry> t;
    const bool vu = essai::attendre([&] {
        rt->last_inference.store(perf_s());
        rt->refresh_position(0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        a->_publish_state(rt);
        t = a->hub->telemetry();
        return t->fil_detail.is_object() && t->fil_detail["pastilles"][5]["etat"] == "panne";
    });
    ASSERT_TRUE(vu) << (t ? t->fil_detail.dump() : std::string("pas de télémétrie"));
    const Json& p = t->fil_detail["pastilles"];
    EXPECT_EQ(p[5], (Json{{"nom", "Caméra"}, {"etat", "panne"}, {"texte", "bouge à l'envers (pan)"}}));
    EXPECT_EQ(p[0]["etat"], "ok");
    EXPECT_EQ(p[2]["texte"], "le PID a la main");
    EXPECT_EQ(p[4]["etat"], "ok");
    EXPECT_EQ(t->fil_detail["phrase"],
              "La consigne part mais la position ne suit pas : bouge à l'envers (pan). La caméra ignore l'ordre "
              "(vitesse trop faible pour elle ?) ou un axe est inversé.");
}

TEST_F(EtatRegieReelle, SourceOuverteALaMainEnAttente) {
    a = construire();
    fs::create_directories(dossier);
    const std::string chemin = (dossier / "main.mp4").string();
    ASSERT_EQ(essai::clip_mpeg4(chemin, 160, 120, 2), "");
    a->_publish_state();
    EXPECT_FALSE(a->hub->telemetry()->source_pending);
    const Json source{{"source", "file"}, {"url", chemin}};
    ASSERT_TRUE(a->studio->open_adhoc(source, "Essai"));
    a->_last_source_cfg = source;
    a->_publish_state();
    EXPECT_TRUE(a->hub->telemetry()->source_pending);
    EXPECT_TRUE(a->hub->telemetry()->source_active);
    a->studio->close_camera(studio::ADHOC_ID);
    a->_publish_state();
    EXPECT_FALSE(a->hub->telemetry()->source_pending);
}

TEST_F(EtatRegieReelle, LePanneauDePerformanceLitLaCamera) {
    auto rt = ouvrir("Chaire", 320, 240);
    const Json p = a->performance_snapshot();
    ASSERT_EQ(p["cameras"].size(), 1u);
    const Json& c = p["cameras"][0];
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["nom"], "Chaire");
    EXPECT_EQ(c["size"], Json::array({320, 240}));
    EXPECT_GT(c["fps"].get<double>(), 0.0);
    EXPECT_EQ(c["analyse_fps"], 0);  // never analysed
    EXPECT_TRUE(c["analyse_ms"].is_null());
    EXPECT_TRUE(c["analyse_age_ms"].is_null());
    EXPECT_EQ(c["h264"], false);  // a file source has no relay of its own
    EXPECT_TRUE(c["reserve"].is_object());
    // On programme: the on-air rate the operator asked for.
    EXPECT_EQ(c["analyse_demandee"], a->studio->_on_air_target.load());
    EXPECT_GT(p["regularite"]["camera_fps"].get<double>(), 0.0);
    EXPECT_EQ(p["regularite"]["retour_une_sur"], a->studio->retour_une_sur.load());
    EXPECT_EQ(p["calcul"]["mode"], a->studio->describe()["acceleration"]);
    // The operator's compute-mode command, applied by the loop, reaches the panel. The mode is
    // the process's: it is put back for the tests that follow.
    const std::string avant = acceleration::mode();
    a->apply(Json{{"action", "studio_acceleration"}, {"value", "cpu"}});
    EXPECT_EQ(a->studio->acceleration, "cpu");
    EXPECT_EQ(a->performance_snapshot()["calcul"]["mode"], "cpu");
    acceleration::regler(avant);

    // Off air and not in the tuning monitor, with every camera tracked: the off-air rate.
    a->studio->mixer.set_program(std::nullopt);
    a->studio->track_all.store(true);
    Json q = a->performance_snapshot();
    EXPECT_EQ(q["cameras"][0]["analyse_demandee"], a->studio->_off_air_target.load());
    EXPECT_TRUE(q["regularite"]["camera_fps"].is_null());
    a->studio->detail_camera.store(id);
    q = a->performance_snapshot();
    EXPECT_EQ(q["cameras"][0]["analyse_demandee"], a->studio->_on_air_target.load());
}

// The application's own loop runs over the control room: its telemetry and the web server's
// performance route carry the camera's rate, the video return and the programme's regularity.
TEST_F(EtatRegieReelle, LaBoucleEtLaRoutePerformance) {
    const std::string cle = "cle-d-essai-de-la-telemetrie-0123456789abcdef";
    essai::Variable jeton("VISTREL_WEB_TOKEN", cle.c_str());
    auto rt = ouvrir("Parvis", 320, 180, true);
    ASSERT_NE(a->server, nullptr);
    a->running = true;
    std::thread fil([&] { a->_main_loop(); });
    const bool vu = essai::attendre([&] {
        a->hub->regarder("programme");
        const auto t = a->hub->telemetry();
        const auto b = a->boucle.load();
        return t && t->fps > 0.0 && b && b->_regularite_programme.load() != nullptr;
    });
    int port = 0;
    essai::attendre([&] { return (port = a->server->port_ecoute()) > 0; });
    essai_web::ReponseClient r;
    std::string erreur;
    if (vu && port > 0) {
        a->hub->regarder("programme");
        try {
            r = essai_web::requete(port, "GET", "/api/performance", {}, {{"Authorization", "Bearer " + cle}});
        } catch (const std::exception& e) {
            erreur = e.what();  // the loop is stopped first, then the test fails
        }
    }
    const auto t = a->hub->telemetry();
    a->hub->push_command(Json{{"action", "shutdown"}});
    fil.join();
    ASSERT_TRUE(vu);
    ASSERT_GT(port, 0);
    ASSERT_EQ(erreur, "");

    // The loop's own measure of the programme camera, and the control room it read.
    EXPECT_TRUE(t->source_active);
    EXPECT_GT(t->fps, 0.0);
    EXPECT_EQ(t->studio["program"], id);

    ASSERT_EQ(r.status, 200) << r.corps;
    const Json p = Json::parse(r.corps);
    ASSERT_EQ(p["cameras"].size(), 1u);
    EXPECT_EQ(p["cameras"][0]["nom"], "Parvis");
    EXPECT_EQ(p["cameras"][0]["size"], Json::array({320, 180}));
    EXPECT_GT(p["cameras"][0]["fps"].get<double>(), 0.0);
    EXPECT_EQ(p["affichage"]["largeur"], 960);
    EXPECT_EQ(p["affichage"]["fps"], 30.0);
    EXPECT_EQ(p["affichage"]["programme_regarde"], true);
    EXPECT_TRUE(p["affichage"]["programme_h264"].is_object());
    // The programme pictures published to the interface, one by one.
    ASSERT_TRUE(p["regularite"]["programme"].is_object());
    EXPECT_TRUE(p["regularite"]["programme"].contains("pire_ecart_ms"));
    EXPECT_GT(p["regularite"]["camera_fps"].get<double>(), 0.0);
    a->shutdown();
}

TEST_F(EtatRegieReelle, MesureSurLInstrumentDeLaRegie) {
    a = construire();
    EXPECT_THROW(
        {
            auto m = a->_mesurer("retour");
            throw std::runtime_error("image refusée");
        },
        std::runtime_error);
    { auto m = a->_mesurer("composition", std::string("Sortie")); }
    const auto charge = a->studio->charge();
    charge->tourner(perf_s() + 2.0);
    const auto detail = charge->detail("composition");
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].first, "Sortie");
    EXPECT_GT(charge->part("retour"), 0.0);
}

}  // namespace
}  // namespace essai_app
