#include "vistrel/commun/secrets.hpp"

#include <gtest/gtest.h>

using namespace vistrel;

namespace {

TEST(Secrets, RemplacesParLeurNomTantQueLaGardeVit) {
    const std::string url = "rtmp://h:1935/live/k3y-tres-secrete";
    {
        auto garde = proteger_secrets({{"k3y-tres-secrete", "twitch"}, {url, "twitch"}, {"", "vide"}});
        struct Cas {
            std::string texte, attendu;
        } cas[] = {
            {"Opening '" + url + "' for writing", "Opening 'twitch' for writing"},
            {"path /live/k3y-tres-secrete refused", "path /live/twitch refused"},
            {"k3y-tres-secretek3y-tres-secrete", "twitchtwitch"},
            {"rien à cacher", "rien à cacher"},
        };
        for (const auto& c : cas) EXPECT_EQ(masquer_secrets(c.texte), c.attendu) << c.texte;
        {
            auto autre = proteger_secrets({{"autre-clef", "youtube"}});
            EXPECT_EQ(masquer_secrets("autre-clef k3y-tres-secrete"), "youtube twitch");
        }
        EXPECT_EQ(masquer_secrets("autre-clef"), "autre-clef") << "its guard has gone";
    }
    EXPECT_EQ(masquer_secrets(url), url) << "nothing is kept once the destination is closed";
}

}  // namespace
