// The peers the page tests start beside the engine, run as those tests run them: the simulated
// ONVIF camera moves, reports its position and stops, its picture turns with the pan, it is found
// by the engine's discovery in a network namespace of the test's own; the test models make the
// engine see the green patch of a file camera as a person.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pairs/dossier_temporaire.hpp"
#include "pairs/enfant.hpp"
#include "pairs/ports.hpp"
#include "pairs/serveur_pulse.hpp"
#include "server/client_web.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"

namespace {

namespace fs = std::filesystem;
using essai::Enfant;
using vistrel::Json;

const fs::path OUTILS = VISTREL_TEST_TOOLS_DIR;
const fs::path MOTEUR = fs::path(VISTREL_BUILD_DIR) / "TessarineEngine";
const std::string CLE = "cle-d-essai-des-pairs-de-la-page-0123456789";

// The child's standard output lines read as JSON (the unfinished last one left out).
std::vector<Json> lignes(const std::string& sortie) {
    std::vector<Json> r;
    std::size_t debut = 0;
    for (std::size_t fin; (fin = sortie.find('\n', debut)) != std::string::npos; debut = fin + 1)
        if (fin > debut) r.push_back(Json::parse(sortie.substr(debut, fin - debut)));
    return r;
}

// Waits for a line after the first `deja` that `garder` accepts.
template <typename F>
std::optional<Json> attendre_ligne(Enfant& e, std::size_t deja, F garder, double delai_s = essai::BORNE_S) {
    std::optional<Json> trouvee;
    e.attendre_sortie(
        [&](const std::string& s) {
            const auto l = lignes(s);
            for (std::size_t i = deja; i < l.size(); ++i)
                if (garder(l[i])) {
                    trouvee = l[i];
                    return true;
                }
            return false;
        },
        delai_s);
    return trouvee;
}

// One picture of an RTSP address, as FFmpeg decodes it.
cv::Mat image_rtsp(const std::string& url, const fs::path& chemin) {
    const auto r = vistrel::executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport",
                                               "tcp", "-i", url, "-frames:v", "1", chemin.string()},
                                              30.0);
    EXPECT_EQ(r.code, 0) << r.erreurs;
    return cv::imread(chemin.string());
}

// The mean column of the green pixels (the person), -1 without any.
double colonne_verte(const cv::Mat& m) {
    double somme = 0;
    int n = 0;
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const auto p = m.at<cv::Vec3b>(y, x);
            if (p[1] > 180 && p[2] < 80 && p[0] < 80) {
                somme += x;
                ++n;
            }
        }
    return n ? somme / n : -1.0;
}

// Waits until the engine answers on `port` (its "Serveur prêt" line may come before it does).
bool attendre_moteur(int port, double delai_s = essai::BORNE_S) {
    return essai_web::attendre_que(
        [port] {
            try {
                return essai_web::requete(port, "GET", "/health").status == 200;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            }
        },
        delai_s);
}

class PairsPage : public ::testing::Test {
protected:
    std::vector<std::string> env_moteur() const {
        return {"VISTREL_DATA_DIR=" + (dir / "donnees").string(), "VISTREL_WATCH_STDIN=", "VISTREL_WEB_TOKEN=" + CLE,
                "VISTREL_BUNDLED_MODELS=" + (dir / "modeles").string(),
                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vistrel-bus"};
    }
    // The engine's configuration on `port`, the sections of `reste` over a minimal one.
    fs::path config(int port, const Json& reste) const {
        Json c{{"server", {{"host", "127.0.0.1"}, {"port", port}}},
               {"video", {{"source", "file"}, {"autostart", false}}},
               {"ptz", {{"backend", "null"}}},
               {"detection", {{"model", "absent.pt"}, {"conf", 0.35}, {"iou", 0.5}, {"device", "cpu"}}},
               {"tracking", {{"type", "bytetrack"}, {"with_reid", false}}},
               {"framing", {{"max_speed", 0.8}}},
               {"pid", {{"pan", {{"kp", 0.9}}}}},
               {"target", {{"mode", "auto"}}},
               {"display", {{"enabled", false}}},
               {"ambiance", {{"enabled", false}}}};
        for (const auto& [k, v] : reste.items()) c[k] = v;
        const fs::path p = dir / "config.yaml";
        std::ofstream(p) << c.dump(2) << "\n";
        return p;
    }

    // The simulated camera of the ready line `pret` in the camera book, role "ptz"; its id.
    std::int64_t camera_ptz_au_carnet(const Json& pret) const {
        fs::create_directories(dir / "donnees");
        vistrel::store::CameraStore carnet(dir / "donnees" / "cameras.json",
                                           std::make_shared<vistrel::store::CoffreMemoire>());
        const auto id = carnet.add("Tribune", Json{{"source", "rtsp"}, {"url", pret["rtsp"]}})["id"].get<std::int64_t>();
        carnet.set_role(id, "ptz");
        return id;
    }

    // The test models written into dir/modeles: what modeles_essai printed.
    Json modeles() const {
        Enfant m({(OUTILS / "modeles_essai").string(), (dir / "modeles").string()}, {});
        EXPECT_EQ(m.attendre(120.0), 0) << m.erreurs();
        return Json::parse(m.sortie());
    }

    essai::DossierTemporaire tmp;
    const fs::path dir = tmp.chemin;
};

// The count of tracks of a telemetry record, or of one of the control room's cameras.
bool pistes(const Json& j) {
    const auto t = j.find("tracks");
    return t != j.end() && t->is_number() && t->get<double>() > 0;
}
// The control room's camera `id` in a telemetry record, if it is there.
std::optional<Json> camera_de(const Json& t, std::int64_t id) {
    if (const auto s = t.find("studio"); s != t.end() && s->is_object())
        if (const auto c = s->find("cameras"); c != s->end() && c->is_array())
            for (const auto& cam : *c)
                if (cam.is_object() && cam.value("id", Json()) == Json(id)) return cam;
    return std::nullopt;
}

TEST_F(PairsPage, CameraSimuleeBougeSArreteEtSonImageSuitLePan) {
    Enfant e({(OUTILS / "camera_simulee").string(), "--personne", "0"}, {});
    ASSERT_TRUE(attendre_ligne(e, 0, [](const Json& l) { return l.contains("pret"); })) << e.erreurs();
    const Json pret = lignes(e.sortie()).front();
    EXPECT_EQ(pret["hote"], "127.0.0.1");
    EXPECT_EQ(pret["ptz"]["backend"], "onvif");
    EXPECT_EQ(pret["ptz"]["port"], pret["port"]);
    EXPECT_EQ(pret["position"]["pan"], 0.0);

    // The person stands at azimuth 0: in the middle of the level view.
    const cv::Mat avant = image_rtsp(pret["rtsp"], dir / "avant.png");
    ASSERT_FALSE(avant.empty());
    EXPECT_EQ(avant.cols, 320);
    EXPECT_EQ(avant.rows, 180);
    EXPECT_NEAR(colonne_verte(avant), 160.0, 6.0);

    // Driven by the engine's own ONVIF backend: it moves, then it stops.
    vistrel::ptz::ParametresOnvif p;
    p.host = pret["ptz"]["host"];
    p.port = pret["ptz"]["port"];
    p.username = pret["username"];
    p.password = pret["password"];
    p.latency_ms = 0.0;
    auto moteurs = vistrel::ptz::OnvifSoapBackend::creer(p);
    moteurs->connect();
    std::size_t deja = lignes(e.sortie()).size();
    moteurs->move(0.5, 0.0);
    const auto bouge = attendre_ligne(e, deja, [](const Json& l) {
        return l.value("bouge", false) && l["position"]["pan"].get<double>() > 0.05;
    });
    ASSERT_TRUE(bouge) << e.sortie();
    EXPECT_EQ((*bouge)["position"]["tilt"], 0.0);
    deja = lignes(e.sortie()).size();
    moteurs->stop();
    const auto arret = attendre_ligne(e, deja, [](const Json& l) { return !l.value("bouge", true); });
    ASSERT_TRUE(arret) << e.sortie();
    const double pan = (*arret)["position"]["pan"];
    EXPECT_GT(pan, 0.05);
    EXPECT_DOUBLE_EQ((*arret)["position"]["pan_deg"].get<double>(), pan * 170.0);
    const auto pos = moteurs->get_position();
    ASSERT_TRUE(pos && pos->pan);
    EXPECT_NEAR(*pos->pan, pan, 1e-5);
    // Asked on stdin: still there.
    deja = lignes(e.sortie()).size();
    e.ecrire_stdin("position\n");
    const auto relue = attendre_ligne(e, deja, [](const Json& l) { return l.contains("position"); });
    ASSERT_TRUE(relue);
    EXPECT_EQ((*relue)["position"]["pan"], (*arret)["position"]["pan"]);
    EXPECT_EQ((*relue)["bouge"], false);

    // Turned right by `pan`: the person is now left of the middle, where a pinhole camera of 60°
    // shows that azimuth.
    const cv::Mat apres = image_rtsp(pret["rtsp"], dir / "apres.png");
    ASSERT_FALSE(apres.empty());
    const double rad = M_PI / 180.0;
    const double attendue = 160.0 - 160.0 / std::tan(30.0 * rad) * std::tan(pan * 170.0 * rad);
    EXPECT_NEAR(colonne_verte(apres), attendue, 6.0) << "pan " << pan;
    // Gone from the room: no green anywhere once the picture shows it.
    e.ecrire_stdin("personne aucune\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(colonne_verte(image_rtsp(pret["rtsp"], dir / "sans.png")), 0.0);

    moteurs->close();
    e.fermer_stdin();
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
}

TEST_F(PairsPage, CameraSimuleeSArreteSurSigtermEtRefuseUneOptionFausse) {
    Enfant e({(OUTILS / "camera_simulee").string()}, {});
    ASSERT_TRUE(attendre_ligne(e, 0, [](const Json& l) { return l.contains("pret"); })) << e.erreurs();
    e.signal(SIGTERM);
    EXPECT_EQ(e.attendre(essai::BORNE_S), 0) << e.erreurs();
    Enfant faux({(OUTILS / "camera_simulee").string(), "--relais", "9"}, {});
    EXPECT_EQ(faux.attendre(essai::BORNE_S), 2);
    EXPECT_NE(faux.erreurs().find("--relais va avec --espace"), std::string::npos) << faux.erreurs();
}

// The engine started inside the camera's namespace pair finds it by WS-Discovery and resolves
// its picture's address (anonymous requests are served there); the test reaches the engine
// through the relay.
TEST_F(PairsPage, CameraSimuleeTrouveeParLaDecouverteDansSonEspace) {
    const int port = essai::port_libre();
    Enfant camera({(OUTILS / "camera_simulee").string(), "--espace", "--relais", std::to_string(port)}, {});
    ASSERT_TRUE(attendre_ligne(camera, 0, [](const Json& l) { return l.contains("pret") || l.contains("refus"); }))
        << camera.erreurs();
    const Json pret = lignes(camera.sortie()).front();
    if (pret.contains("refus")) GTEST_SKIP() << pret["refus"].get<std::string>();
    EXPECT_EQ(pret["hote"], "10.77.0.64");
    EXPECT_EQ(pret["port"], 2000);
    EXPECT_EQ(pret["rtsp"], "rtsp://10.77.0.64:554/essai");
    EXPECT_EQ(pret["ip_moteur"], "10.77.0.1");

    Enfant moteur({"/usr/bin/nsenter", "--net=" + pret["espace"].get<std::string>(), "--", MOTEUR.string(), "--config",
                   config(port, Json::object()).string()},
                  env_moteur());
    ASSERT_TRUE(moteur.attendre_texte("Serveur prêt", essai::BORNE_S)) << moteur.erreurs();
    ASSERT_TRUE(attendre_moteur(port)) << moteur.erreurs();
    const auto r = essai_web::requete(port, "GET", "/api/discover?flux=1", {}, {{"Authorization", "Bearer " + CLE}});
    EXPECT_EQ(r.status, 200);
    const auto l = lignes(r.corps);
    ASSERT_FALSE(l.empty()) << r.corps;
    const Json fin = l.back()["fin"];
    ASSERT_EQ(fin.size(), 1u) << r.corps;
    EXPECT_EQ(fin[0]["ip"], "10.77.0.64");
    EXPECT_EQ(fin[0]["method"], "onvif");
    EXPECT_EQ(fin[0]["rtsp_resolved"], true) << fin.dump();
    EXPECT_EQ(fin[0]["rtsp"], Json::array({"rtsp://10.77.0.64:554/essai"}));

    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs();
    camera.fermer_stdin();
    EXPECT_EQ(camera.attendre(essai::BORNE_S), 0) << camera.erreurs();
}

// The test models, loaded by a real engine from its configuration: a file camera showing the
// green patch gets a track in the telemetry.
TEST_F(PairsPage, ModeleDEssaiVoitLaTacheDUneCameraFichier) {
    const Json sortie = modeles();
    for (const char* cle : {"tache", "reid", "photo", "clip_fixe", "clip_passe"})
        EXPECT_TRUE(fs::is_regular_file(sortie[cle].get<std::string>())) << cle;
    EXPECT_NEAR(colonne_verte(cv::imread(sortie["photo"].get<std::string>())), 129.5, 1.0);

    fs::create_directories(dir / "donnees");
    std::int64_t id = 0;
    {
        vistrel::store::CameraStore carnet(dir / "donnees" / "cameras.json",
                                           std::make_shared<vistrel::store::CoffreMemoire>());
        id = carnet.add("Tache", Json{{"source", "file"}, {"url", sortie["clip_fixe"]}})["id"].get<std::int64_t>();
    }
    const int port = essai::port_libre();
    Enfant moteur({MOTEUR.string(), "--config", config(port, sortie["config"]).string()}, env_moteur());
    ASSERT_TRUE(moteur.attendre_texte("Serveur prêt", essai::BORNE_S)) << moteur.erreurs();
    ASSERT_TRUE(attendre_moteur(port)) << moteur.erreurs();
    ASSERT_TRUE(moteur.attendre_texte("Suivi prêt", 60)) << moteur.erreurs();
    {
        essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
        const auto vue = [&](const Json& t) {
            const auto cam = camera_de(t, id);
            return pistes(t) || (cam && pistes(*cam));
        };
        EXPECT_TRUE(page.lire_json_si(vue, 2000)) << "aucune piste dans la télémétrie";
        page.fermer();
    }
    EXPECT_EQ(moteur.erreurs().find("Suivi indisponible"), std::string::npos) << moteur.erreurs();
    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs();
}

// The camera as a page test adds it: a book camera at its RTSP address, role "ptz", its motors
// from the engine's ptz section as the ready line gives it. The engine sees the person in its
// picture, and one move then one stop sent as the page sends them reach the motors.
TEST_F(PairsPage, CameraSimuleeDansLaRegieVoitLaPersonneEtObeit) {
    const Json sortie = modeles();
    Enfant camera({(OUTILS / "camera_simulee").string(), "--personne", "0"}, {});
    ASSERT_TRUE(attendre_ligne(camera, 0, [](const Json& l) { return l.contains("pret"); })) << camera.erreurs();
    const Json pret = lignes(camera.sortie()).front();
    const std::int64_t id = camera_ptz_au_carnet(pret);
    Json reste = sortie["config"];
    reste["ptz"] = pret["ptz"];
    const int port = essai::port_libre();
    Enfant moteur({MOTEUR.string(), "--config", config(port, reste).string()}, env_moteur());
    ASSERT_TRUE(moteur.attendre_texte("Serveur prêt", essai::BORNE_S)) << moteur.erreurs();
    ASSERT_TRUE(attendre_moteur(port)) << moteur.erreurs();
    {
        essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
        const auto prete = page.lire_json_si(
            [&](const Json& t) {
                const auto cam = camera_de(t, id);
                return cam && cam->value("has_ptz", false) && pistes(*cam);
            },
            4000);
        ASSERT_TRUE(prete) << "ni moteurs ni piste sur la caméra simulée\n" << moteur.erreurs();

        std::size_t deja = lignes(camera.sortie()).size();
        page.envoyer_texte(Json{{"action", "camera_ptz"}, {"camera_id", id}, {"kind", "move"}, {"pan", 0.4}, {"tilt", 0.0}}.dump());
        EXPECT_TRUE(attendre_ligne(camera, deja, [](const Json& l) {
            return l.value("bouge", false) && l["position"]["pan"].get<double>() > 0.02;
        })) << camera.sortie();
        deja = lignes(camera.sortie()).size();
        page.envoyer_texte(Json{{"action", "camera_ptz"}, {"camera_id", id}, {"kind", "stop"}}.dump());
        EXPECT_TRUE(attendre_ligne(camera, deja, [](const Json& l) { return !l.value("bouge", true); }))
            << camera.sortie();
        page.fermer();
    }
    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs();
    camera.fermer_stdin();
    EXPECT_EQ(camera.attendre(essai::BORNE_S), 0) << camera.erreurs();
}

// The sound panel on a machine whose ALSA configuration has a pcm naming a PulseAudio sink, not
// its monitor: the sound library lists it as an input, and its stream start never returns once
// another input records. With the live sound on silence the page opens the panel: the probe
// says that input does not answer, the control room goes on meanwhile and after, the simulated
// camera obeys its motors, and the engine ends normally.
TEST_F(PairsPage, UneEntreeQuiNeRepondPasNArretePasLaRegie) {
    essai::ServeurPulse pulse({"micro"}, "pcm.micro_ecoute { type pulse; device \"micro.monitor\" }\n"
                                         "pcm.puits_ecoute { type pulse; device \"micro\" }\n");
    ASSERT_TRUE(pulse.pret());
    Enfant camera({(OUTILS / "camera_simulee").string(), "--personne", "0"}, {});
    ASSERT_TRUE(attendre_ligne(camera, 0, [](const Json& l) { return l.contains("pret"); })) << camera.erreurs();
    const Json pret = lignes(camera.sortie()).front();
    const std::int64_t id = camera_ptz_au_carnet(pret);
    const int port = essai::port_libre();
    // Where the driver refuses the sink's pcm at once, the engine's test hold keeps its start as a hang.
    std::vector<std::string> env = env_moteur();
    env.push_back("VISTREL_ESSAI_TENIR_ENTREE=puits_ecoute");
    Enfant moteur({MOTEUR.string(), "--config", config(port, Json{{"ptz", pret["ptz"]}}).string()}, env);
    ASSERT_TRUE(moteur.attendre_texte("Serveur prêt", essai::BORNE_S)) << moteur.erreurs();
    ASSERT_TRUE(attendre_moteur(port)) << moteur.erreurs();
    {
        essai_web::ClientWs page(port, "/ws", {{"Authorization", "Bearer " + CLE}});
        const auto prete = page.lire_json_si(
            [&](const Json& t) {
                const auto cam = camera_de(t, id);
                return cam && cam->value("has_ptz", false);
            },
            4000);
        ASSERT_TRUE(prete) << "pas de moteurs sur la caméra simulée\n" << moteur.erreurs();

        // The panel is shown, and at once a move: the control room does not wait for the probe.
        page.envoyer_texte(Json{{"action", "audio_monitor"}, {"value", true}}.dump());
        auto bouger = [&](double pan) {
            std::size_t deja = lignes(camera.sortie()).size();
            page.envoyer_texte(
                Json{{"action", "camera_ptz"}, {"camera_id", id}, {"kind", "move"}, {"pan", pan}, {"tilt", 0.0}}.dump());
            EXPECT_TRUE(attendre_ligne(camera, deja, [](const Json& l) { return l.value("bouge", false); }))
                << camera.sortie() << moteur.erreurs();
            deja = lignes(camera.sortie()).size();
            page.envoyer_texte(Json{{"action", "camera_ptz"}, {"camera_id", id}, {"kind", "stop"}}.dump());
            EXPECT_TRUE(attendre_ligne(camera, deja, [](const Json& l) { return !l.value("bouge", true); }))
                << camera.sortie() << moteur.erreurs();
        };
        bouger(0.4);

        // The meter says it: the sink's pcm does not answer, the monitor's is read.
        Json vu;
        const auto dit = page.lire_json_si(
            [&](const Json& m) {
                if (!m.contains("vu")) return false;
                vu = m["vu"];
                const Json refus = vu.value("refus", Json::object());
                for (const auto& [index, raison] : refus.items())
                    if (raison == "ne répond pas") return !vu.value("niveaux", Json::object()).empty();
                return false;
            },
            30 * 90);
        EXPECT_TRUE(dit) << vu << "\n" << moteur.erreurs();

        // Once the input is left behind, the control room still obeys, and the panel closes.
        bouger(-0.4);
        page.envoyer_texte(Json{{"action", "audio_monitor"}, {"value", false}}.dump());
        bouger(0.4);
        page.fermer();
    }
    // A normal end: the stop does not wait for the thread left in the driver.
    moteur.signal(SIGTERM);
    EXPECT_EQ(moteur.attendre(essai::BORNE_S), 0) << moteur.erreurs();
    std::ifstream f(dir / "donnees" / "logs" / "vistrel.log");
    const std::string journal((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(journal.find("(puits_ecoute) ne répond pas en 5.0 s — laissée de côté"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("sans passe"), std::string::npos) << journal;
    camera.fermer_stdin();
    EXPECT_EQ(camera.attendre(essai::BORNE_S), 0) << camera.erreurs();
}

}  // namespace
