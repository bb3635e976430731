// The ONVIF motor question against the simulated camera: with PTZ, without, or no answer.
#include "vistrel/video/onvif_probe.hpp"

#include <gtest/gtest.h>

#include "pairs/camera_onvif.hpp"

namespace vistrel::video {
namespace {

using essai::CameraOnvif;
using essai::ReponseOnvif;
using essai::RequeteOnvif;

const char* const SANS_PTZ =
    "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://127.0.0.1/onvif/device_service"
    "</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://127.0.0.1/onvif/media_service</tt:XAddr></tt:Media>"
    "</tds:Capabilities></tds:GetCapabilitiesResponse>";

TEST(HasPtz, AnswerWithAPtzService) {
    CameraOnvif cam("admin", "secret");
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::optional<bool>(true));
    ASSERT_EQ(cam.requetes().size(), 1u);
    EXPECT_EQ(cam.requetes()[0].operation, "GetCapabilities");
    EXPECT_TRUE(cam.requetes()[0].authentifiee);
    EXPECT_NE(cam.requetes()[0].corps.find("<tds:Category>All</tds:Category>"), std::string::npos);
}

TEST(HasPtz, AnswerWithoutOne) {
    CameraOnvif cam("admin", "secret");
    cam.ajouter_operation("GetCapabilities", [](const RequeteOnvif&) { return ReponseOnvif(200, SANS_PTZ); });
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::optional<bool>(false));
    // A PTZ element without an address announces no service.
    cam.ajouter_operation("GetCapabilities", [](const RequeteOnvif&) {
        return ReponseOnvif(200, "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:PTZ><tt:XAddr> </tt:XAddr>"
                                 "</tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>");
    });
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::optional<bool>(false));
}

TEST(HasPtz, NoAnswer) {
    CameraOnvif cam("admin", "secret");
    // A refused login is no answer.
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "faux"), std::nullopt);
    cam.fautes(1, 200, "Opération refusée");
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::nullopt);
    cam.refuser();
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "secret"), std::nullopt);
}

TEST(HasPtz, FallbackLoginsAfterTheGivenOne) {
    CameraOnvif cam("admin", "secret");
    EXPECT_TRUE(logins_secours().empty());
    fixer_logins_secours({{"autre", "x"}, {"admin", "secret"}});
    EXPECT_EQ(has_ptz(cam.adresse(), "admin", "faux"), std::optional<bool>(true));
    EXPECT_EQ(cam.requetes().size(), 3u);
    fixer_logins_secours({});
}

TEST(HasPtz, ReplyReader) {
    EXPECT_TRUE(reponse_annonce_ptz("<tt:PTZ><tt:XAddr>http://h/ptz</tt:XAddr></tt:PTZ>"));
    EXPECT_TRUE(reponse_annonce_ptz("<PTZ><XAddr>http://h/ptz</XAddr></PTZ>"));
    EXPECT_FALSE(reponse_annonce_ptz(SANS_PTZ));
    EXPECT_FALSE(reponse_annonce_ptz("<tt:PTZ></tt:PTZ>"));
    EXPECT_FALSE(reponse_annonce_ptz(""));
}

}  // namespace
}  // namespace vistrel::video
