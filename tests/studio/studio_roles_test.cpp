// Camera roles: the immediate rules, the background ONVIF probe and its three answers, signed
// roles kept, and the motor settings each camera's runtime receives.
#include <gtest/gtest.h>

#include <algorithm>

#include "pairs/camera_onvif.hpp"
#include "studio/essai_studio.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/login_onvif.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::studio {
namespace {

using essai_studio::attendre_que;
using journal::Niveau;

const char* const CFG_VISCA = R"({"ptz": {"backend": "visca", "host": "127.0.0.1", "port": 5678, "username": "op"}})";

class Roles : public essai_studio::Regie {
protected:
    // A network camera whose role nobody decided.
    std::int64_t sans_role(const std::string& nom, const std::string& url) { return ajouter(nom, url, ""); }
    Json entree(std::int64_t id) { return *carnet->get(id); }
    bool signe(std::int64_t id) { return entree(id).value("role_confirme", false); }
    std::vector<std::string> infos() { return journal->messages("vistrel.studio.studio", Niveau::INFO); }
    std::vector<std::string> avertissements() { return journal->messages("vistrel.studio.studio", Niveau::WARNING); }
    // The probe, run in the test's thread.
    void sonder(std::int64_t id, const std::string& hote, const std::string& nom, const Json& ptz = Json::object()) {
        Studio::_probe_role(hub, carnet, ptz, options().has_ptz, id, hote, nom);
    }
    IdCamera bus(std::int64_t v) const { return static_cast<int>(v); }
};

TEST_F(Roles, UsbCameraIsSignedFixedWithoutProbe) {
    Json e = carnet->add("Webcam", Json::parse(R"({"source": "usb", "index": 0, "label": "Webcam"})"));
    const auto id = e["id"].get<std::int64_t>();
    Studio& s = ouvrir(Json::parse(CFG_VISCA));
    ASSERT_TRUE(s.open_camera(id));
    EXPECT_EQ(entree(id)["role"], "fixe");
    EXPECT_TRUE(signe(id));
    EXPECT_EQ(*s.runtime(id)->role.load(), "fixe");
    EXPECT_TRUE(s.runtime(id)->ptz_cfg.is_null());
    EXPECT_TRUE(sondes_faites().empty());
    EXPECT_TRUE(page().empty());
}

TEST_F(Roles, SignedRoleIsKeptEvenAtTheMotorHost) {
    const auto id = ajouter("Nef", "rtsp://127.0.0.1:554/nef", "fixe");
    Studio& s = ouvrir(Json::parse(CFG_VISCA));
    Json r = s._guess_role(entree(id));
    EXPECT_EQ(r, entree(id));
    EXPECT_EQ(r["role"], "fixe");
    EXPECT_TRUE(s._ptz_config(r).is_null());
    EXPECT_TRUE(sondes_faites().empty());
}

TEST_F(Roles, UnsignedFixedIsProbedAgain) {
    Json e = carnet->add("Nef", Json::parse(R"({"source": "rtsp", "url": "rtsp://127.0.0.1:554/nef", "role": "fixe"})"));
    const auto id = e["id"].get<std::int64_t>();
    Studio& s = ouvrir();
    s._guess_role(entree(id));
    EXPECT_EQ(infos().at(0), "Caméra « Nef » : rôle « fixe » jamais confirmé — on re-sonde");
    ASSERT_TRUE(attendre_que([&] { return sondes_faites().size() == 1; }));
    EXPECT_EQ(sondes_faites()[0], "http://127.0.0.1:2000/onvif/device_service");
    // No answer: the role stays undecided, and the page asks to retry or decide.
    ASSERT_TRUE(attendre_que([&] { return page("warn").size() == 1; }));
    EXPECT_EQ(page("warn")[0], "« Nef » ne répond pas en ONVIF — rôle inconnu (motorisée ?). Relancez, ou fixez le rôle "
                               "dans l'onglet Réglages.");
    EXPECT_FALSE(signe(id));
}

TEST_F(Roles, UnsignedPtzStaysAndGetsMotors) {
    Json e = carnet->add("Chaire", Json::parse(R"({"source": "rtsp", "url": "rtsp://u:p@127.0.0.7:554/c", "role": "ptz"})"));
    const auto id = e["id"].get<std::int64_t>();
    Studio& s = ouvrir(Json::parse(CFG_VISCA));
    ASSERT_TRUE(s.open_camera(id));
    EXPECT_TRUE(sondes_faites().empty());
    EXPECT_FALSE(signe(id));
    EXPECT_EQ(s.runtime(id)->ptz_cfg,
              Json::parse(R"({"backend": "visca", "host": "127.0.0.7", "port": 5678, "username": "op"})"));
}

TEST_F(Roles, CameraAtTheConfiguredMotorHost) {
    const auto id = sans_role("Chœur", "rtsp://admin:x@127.0.0.1:554/stream1");
    Studio& s = ouvrir(Json::parse(CFG_VISCA));
    ASSERT_TRUE(s.open_camera(id));
    EXPECT_EQ(entree(id)["role"], "ptz");
    EXPECT_TRUE(signe(id));
    EXPECT_EQ(infos().at(0), "Caméra « Chœur » motorisée (adresse du PTZ configuré)");
    EXPECT_EQ(page("info"), std::vector<std::string>{"« Chœur » reconnue motorisée"});
    EXPECT_EQ(*s.runtime(id)->role.load(), "ptz");
    EXPECT_EQ(s.runtime(id)->ptz_cfg["backend"], "visca");
    EXPECT_TRUE(sondes_faites().empty());

    // Without real motors configured, the same camera is asked instead.
    const auto id2 = sans_role("Chœur 2", "rtsp://127.0.0.1:554/stream2");
    Studio& t = ouvrir(Json::parse(R"({"ptz": {"backend": "Null", "host": "127.0.0.1"}})"));
    t._guess_role(entree(id2));
    ASSERT_TRUE(attendre_que([&] { return page("warn").size() == 1; }));
    EXPECT_EQ(sondes_faites().size(), 1u);
    EXPECT_FALSE(signe(id2));
}

TEST_F(Roles, PhoneAddressIsMotorisedAtOnce) {
    const auto id = sans_role("Téléphone", "rtsp://tessarine:4821@127.0.0.1:8554/tessarine");
    Studio& s = ouvrir();
    ASSERT_TRUE(s.open_camera(id));
    EXPECT_TRUE(signe(id));
    EXPECT_EQ(infos().at(0), "Caméra « Téléphone » : iPhone Tessarine, motorisée");
    EXPECT_EQ(page("info"), std::vector<std::string>{"« Téléphone » reconnue : iPhone Tessarine"});
    EXPECT_EQ(s.runtime(id)->ptz_cfg, Json::parse(R"({"backend": "tessarine", "host": "127.0.0.1", "port": 8555,
                                                       "zoom_ratio": 10, "fov_wide_deg": 70, "token": "4821"})"));
}

TEST_F(Roles, MotorSettingsTable) {
    struct Cas {
        const char* cfg;
        const char* record;
        Json attendu;
    };
    const Cas cas[] = {
        {CFG_VISCA, R"({"role": "fixe", "url": "rtsp://127.0.0.9/x"})", Json()},
        {CFG_VISCA, R"({"url": "rtsp://127.0.0.9/x"})", Json()},
        {CFG_VISCA, R"({"role": "ptz", "url": "rtsp://127.0.0.9/x", "ptz": {"backend": "visca", "host": ""}})",
         Json::parse(R"({"backend": "visca", "host": "127.0.0.9", "port": 5678, "username": "op"})")},
        {CFG_VISCA, R"({"role": "ptz", "url": "rtsp://127.0.0.9/x", "ptz": {"backend": "onvif", "host": "127.0.0.3"}})",
         Json::parse(R"({"backend": "onvif", "host": "127.0.0.3"})")},
        {CFG_VISCA,
         R"({"role": "ptz", "url": "rtsp://t:99@127.0.0.4:8554/tessarine", "ptz": {"backend": "tessarine", "host": "127.0.0.4", "token": "11"}})",
         Json::parse(R"({"backend": "tessarine", "host": "127.0.0.4", "token": "99"})")},
        {CFG_VISCA, R"({"role": "ptz", "url": ""})", Json()},
        {R"({"ptz": {"backend": "visca"}, "dry_run": true})", R"({"role": "ptz", "url": "rtsp://127.0.0.9/x"})",
         Json::parse(R"({"backend": "null"})")},
        {R"({"dry_run": true})", R"({"role": "fixe", "url": "rtsp://127.0.0.9/x"})", Json()},
        {R"({})", R"({"role": "ptz", "url": "rtsp://[fe80::1]:554/x"})", Json::parse(R"({"host": "fe80::1"})")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.cfg) + " " + c.record);
        Studio& s = ouvrir(Json::parse(c.cfg));
        EXPECT_EQ(s._ptz_config(Json::parse(c.record)), c.attendu);
    }
}

TEST_F(Roles, ProbeAddressAndLogin) {
    const auto ancien = ptz::login_onvif_defaut();
    ptz::fixer_login_onvif({"installe", "secret-installe"});
    sonder(5, "127.0.0.1", "Nef");
    sonder(5, "127.0.0.1", "Nef", Json::parse(R"({"port": "8080", "username": "op", "password": "pw"})"));
    sonder(5, "fe80::1", "Nef", Json::parse(R"({"port": 80})"));
    // A port that is no whole number: no exchange, no message.
    sonder(5, "127.0.0.1", "Nef", Json::parse(R"({"port": "quatre"})"));
    ptz::fixer_login_onvif(ancien);
    ASSERT_EQ(sondes.size(), 3u);
    EXPECT_EQ(sondes[0], (std::vector<std::string>{"http://127.0.0.1:2000/onvif/device_service", "installe",
                                                   "secret-installe"}));
    EXPECT_EQ(sondes[1], (std::vector<std::string>{"http://127.0.0.1:8080/onvif/device_service", "op", "pw"}));
    EXPECT_EQ(sondes[2][0], "http://[fe80::1]:80/onvif/device_service");
}

TEST_F(Roles, ProbeFindingMotorsReloadsInPlace) {
    const auto a = ajouter("A", "rtsp://127.0.0.1:9/a");
    const auto id = sans_role("Chaire", "rtsp://127.0.0.1:9/chaire");
    const auto c = ajouter("C", "rtsp://127.0.0.1:9/c");
    Studio& s = ouvrir(Json::parse(R"({"ptz": {"backend": "onvif", "port": 2020}})"));
    s.open_camera(a);
    reponse_sonde = true;
    ASSERT_TRUE(s.open_camera(id));
    s.open_camera(c);
    EXPECT_TRUE(s.runtime(id)->ptz_cfg.is_null());
    s.take();  // the probed camera on programme
    ASSERT_EQ(s.mixer.pgm(), bus(id));
    auto cmds = commandes_attendues();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], (Json{{"action", "_reload_camera"}, {"camera_id", id}}));
    EXPECT_EQ(entree(id)["role"], "ptz");
    EXPECT_TRUE(signe(id));
    // The probe's thread ends before or after the take: its lines are there, not always last.
    const auto lignes_page = page("info");
    EXPECT_NE(std::find(lignes_page.begin(), lignes_page.end(), "« Chaire » détectée : motorisée (PTZ)"),
              lignes_page.end());
    const auto lignes = infos();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "« Chaire » détectée ptz par ONVIF"), lignes.end());
    // What the command's handler does, on the loop.
    ASSERT_TRUE(s.reload_camera(cmds[0]["camera_id"].get<std::int64_t>()));
    EXPECT_EQ(s.mixer.pgm(), bus(id));
    EXPECT_EQ(s._order, (std::vector<std::int64_t>{a, id, c}));
    EXPECT_EQ(*s.runtime(id)->role.load(), "ptz");
    EXPECT_EQ(s.runtime(id)->ptz_cfg, Json::parse(R"({"backend": "onvif", "port": 2020, "host": "127.0.0.1"})"));
    EXPECT_EQ(sondes_faites().size(), 1u);  // a signed role is not asked again
}

TEST_F(Roles, ProbeFindingNoMotorsMakesTheRuntimeFixedInPlace) {
    const auto a = ajouter("A", "rtsp://127.0.0.1:9/a");
    const auto id = sans_role("Nef", "rtsp://127.0.0.1:9/nef");
    Studio& s = ouvrir();
    s.open_camera(a);
    reponse_sonde = false;
    s.open_camera(id);
    auto rt = s.runtime(id);
    EXPECT_EQ(rt->role.load(), nullptr);
    auto cmds = commandes_attendues();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], (Json{{"action", "_role_fixe"}, {"camera_id", id}}));
    EXPECT_EQ(page("info").back(), "« Nef » détectée : caméra fixe");
    EXPECT_EQ(entree(id)["role"], "fixe");
    // The probe wrote nothing on the runtime: the loop does, through the command.
    EXPECT_EQ(rt->role.load(), nullptr);
    s._role_fixe(id);
    EXPECT_EQ(s.runtime(id), rt);
    EXPECT_EQ(*rt->role.load(), "fixe");
    EXPECT_EQ((*rt->camera.load())["role"], "fixe");
    EXPECT_EQ(s.mixer.pgm(), bus(a));
    EXPECT_EQ(s.mixer.pvw(), bus(id));
    s._role_fixe(999);  // a camera closed meanwhile
}

TEST_F(Roles, ProbeFailures) {
    const auto id = sans_role("Nef", "rtsp://127.0.0.1:9/nef");
    sonder(id, "127.0.0.1", "");
    EXPECT_EQ(infos().back(), "« 127.0.0.1 » n'a pas répondu en ONVIF : rôle indéterminé");
    sonde_leve = "Connexion refusée";
    sonder(id, "127.0.0.1", "Nef");
    EXPECT_EQ(avertissements().back(), "Détection PTZ de Nef impossible : Connexion refusée");
    EXPECT_EQ(page("warn").back(), "« Nef » : sonde ONVIF impossible (ConnectionError : Connexion refusée) — rôle "
                                   "inconnu, fixez-le dans l'onglet Réglages");
    sonde_leve = std::string(150, 'x');
    sonder(id, "127.0.0.1", "Nef");
    EXPECT_NE(page("warn").back().find("(ConnectionError : " + std::string(100, 'x') + ") —"), std::string::npos);
    EXPECT_FALSE(entree(id).contains("role"));
    EXPECT_TRUE(hub->drain_commands().empty());
}

TEST_F(Roles, NetworkCameraWithoutHostIsNotProbed) {
    const auto id = sans_role("Vide", "rtsp:///flux");
    Studio& s = ouvrir();
    ASSERT_TRUE(s.open_camera(id));
    EXPECT_EQ(s.runtime(id)->role.load(), nullptr);
    EXPECT_TRUE(s.runtime(id)->ptz_cfg.is_null());
    EXPECT_TRUE(sondes_faites().empty());
}

// The whole path against the simulated camera: the probe's real exchange, then the reload asked.
TEST_F(Roles, RealProbeOfASimulatedCamera) {
    essai::CameraOnvif camera("admin", "secret");
    const auto id = sans_role("Tribune", "rtsp://127.0.0.1:9/tribune");
    auto o = options();
    o.has_ptz = nullptr;  // the engine's own question
    const std::string cfg = R"({"ptz": {"backend": "onvif", "port": )" + std::to_string(camera.port()) +
                            R"(, "username": "admin", "password": "secret"}})";
    studio = std::make_unique<Studio>(Json::parse(cfg), hub, carnet, nullptr, o);
    ASSERT_TRUE(studio->open_camera(id));
    auto cmds = commandes_attendues();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["action"], "_reload_camera");
    EXPECT_EQ(entree(id)["role"], "ptz");
    EXPECT_EQ(camera.operations(), std::vector<std::string>{"GetCapabilities"});
}

}  // namespace
}  // namespace vistrel::studio
