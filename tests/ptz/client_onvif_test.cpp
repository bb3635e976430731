// The simulated ONVIF camera against a standard ONVIF client (npm's onvif, which the test command
// installs in tests/pairs): the client keeps the profiles it read and finds the source they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pairs/camera_onvif.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/processus.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

const fs::path PAIRS = fs::path(VISTREL_SOURCE_DIR) / "tests" / "pairs";

vistrel::ResultatProcessus connecter(const essai::CameraOnvif& cam, const std::string& mot_de_passe) {
    return vistrel::executer_commande({"node", (PAIRS / "client_onvif.js").string(), "127.0.0.1",
                                       std::to_string(cam.port()), "admin", mot_de_passe},
                                      60.0);
}

class ClientOnvif : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(PAIRS / "node_modules" / "onvif" / "package.json"))
            << "client ONVIF de npm absent : scripts/tester.sh l'installe (npm ci dans tests/pairs)";
    }
};

TEST_F(ClientOnvif, GardeLesProfilsEtTrouveLeurSource) {
    essai::CameraOnvif cam("admin", "secret");
    cam.profils({"Profile_1", "Profile_2"});
    const auto r = connecter(cam, "secret");
    ASSERT_EQ(r.code, 0) << r.sortie << r.erreurs;
    const Json j = Json::parse(r.sortie);
    EXPECT_EQ(j["profils"], Json::parse(R"(["Profile_1", "Profile_2"])")) << r.sortie;
    EXPECT_EQ(j["sources"], Json::array({essai::SOURCE_VIDEO})) << r.sortie;
    EXPECT_EQ(j["actif"], Json::parse(R"({"source": "VideoSource_1", "profil": "Profile_1", "largeur": 1920})"))
        << r.sortie;
    EXPECT_EQ(j["avertissements"], Json::array()) << r.sortie;
    const auto ops = cam.operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "GetVideoSources"), ops.end());
}

// The client connects without a login, then reads nothing that needs one: the camera's refusal
// reaches it as the fault it is.
TEST_F(ClientOnvif, MauvaisMotDePasseSansProfil) {
    essai::CameraOnvif cam("admin", "secret");
    const auto r = connecter(cam, "faux");
    ASSERT_EQ(r.code, 0) << r.sortie << r.erreurs;
    const Json j = Json::parse(r.sortie);
    EXPECT_EQ(j["profils"], Json::array()) << r.sortie;
    EXPECT_EQ(j["actif"], nullptr) << r.sortie;
    EXPECT_EQ(j["avertissements"], Json::array({"ONVIF SOAP Fault: Sender not Authorized"})) << r.sortie;
}

}  // namespace
