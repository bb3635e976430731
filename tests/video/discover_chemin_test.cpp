// The phone's path check on 127.0.0.1 against servers that answer 200, 401, 404, an HTTP
// status, nothing, or hang up.
#include <gtest/gtest.h>

#include "pairs/repondeur_tcp.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/discover/balayage.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::video;
using essai::RepondeurTcp;
using Mode = RepondeurTcp::Mode;

// The answer has three values: true for 200 and also for 401, where the server only wants
// credentials; false for another status or another protocol; nullopt when no reply comes, so that
// silence is not taken for a refusal.
TEST(DecouverteChemin, ReponsesDuServeurRtsp) {
    struct Cas {
        Mode mode;
        std::string reponse;
        std::optional<bool> attendu;
    };
    const std::vector<Cas> cas = {
        {Mode::REPONDRE, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", true},
        {Mode::REPONDRE, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"t\"\r\n\r\n", true},
        {Mode::REPONDRE, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", false},
        {Mode::REPONDRE, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {Mode::SILENCE, "", std::nullopt},
        {Mode::RACCROCHER_APRES_LECTURE, "", std::nullopt},
        {Mode::RACCROCHER, "", std::nullopt},
    };
    for (const auto& c : cas) {
        // Port 0 lets the system pick a free port, which is why the expected request is built from
        // serveur.port().
        RepondeurTcp serveur("127.0.0.1", 0, c.mode, c.reponse);
        const double t = monotone_s();
        EXPECT_EQ(_connait_chemin_tessarine("127.0.0.1", serveur.port(), 0.5), c.attendu) << c.reponse;
        // The 0.5 s delay plus a margin for a slow machine: a silent server must not block the
        // check.
        EXPECT_LT(monotone_s() - t, 1.5);
        // This mode hangs up without reading, so there is no request to compare.
        if (c.mode == Mode::RACCROCHER) continue;
        ASSERT_EQ(serveur.recus().size(), 1u);
        EXPECT_EQ(serveur.recus()[0], "DESCRIBE rtsp://127.0.0.1:" + std::to_string(serveur.port()) +
                                          "/tessarine RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                                          "User-Agent: Tessarine Studio\r\n\r\n");
    }
    // Nobody listening.
    std::uint16_t libre;
    {
        // Opened only to learn a free port; leaving the block destroys the server before the check
        // connects.
        RepondeurTcp s("127.0.0.1", 0, Mode::RACCROCHER);
        libre = s.port();
    }
    EXPECT_EQ(_connait_chemin_tessarine("127.0.0.1", libre, 0.5), std::nullopt);
}

}  // namespace
