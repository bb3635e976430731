// The application's road for the live settings: a stream key set from the page reaches
// streaming.json, private to its owner, and nothing the operator or the logs can read.
#include <sys/stat.h>

#include "app/app_essai.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// Drives a VistrelApp inside the test process through apply(), with Json commands, and checks what
// is left behind: the JSON files under donnees(), the hub's log and telemetry, the streaming
// status. Each test builds its own application from config_minimale(). The checks read the files
// back through the store classes, so they cover the whole path from a command to the disk.
class DirectApplication : public DossierDonnees {};

// Keeps the nine permission bits and drops the file type. When stat fails, st is still all zeros:
// the failure is reported with the path and 0 is returned.
unsigned mode_de(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(DirectApplication, StreamKeyIsNowhereButInTheSettingsFile) {
    essai::CaptureJournal journal;
    // The position is taken before the application is built, so the lines read from it later
    // include those of its construction.
    const std::int64_t depuis = journal::FIL()->depuis(0, 1).dernier;
    auto a = std::make_unique<VistrelApp>(config_minimale());
    const std::string cle = "live_cle-3a9c1e77";

    // The key goes in with a space on each side; the file must hold it without them.
    a->apply({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "twitch"}, {"stream_key", " " + cle + " "}}}},
              {"bitrate", "3000k"}});
    // No camera yet: refused by the start, with the key in the command.
    a->apply({{"action", "start_stream"}, {"target", "youtube"}, {"stream_key", cle}});
    a->apply({{"action", "stop_stream"}});
    a->_publish_state();

    ASSERT_NE(a->direct, nullptr);
    const Json statut = a->direct->streaming_status();
    EXPECT_EQ(statut["saved_destinations"], (Json{{{"target", "twitch"}, {"url", ""}, {"has_key", true}}}));
    EXPECT_EQ(statut.dump().find(cle), std::string::npos);
    EXPECT_TRUE(journal_page_contient(*a->hub, "Ajoute d'abord une caméra à la régie"));
    for (const auto& e : a->hub->recent_log(200)) EXPECT_EQ(e.msg.find(cle), std::string::npos) << e.msg;
    ASSERT_NE(a->hub->telemetry(), nullptr);
    EXPECT_EQ(texte_telemetrie(*a->hub->telemetry()).find(cle), std::string::npos);
    for (const auto& m : journal.messages()) EXPECT_EQ(m.find(cle), std::string::npos) << m;
    const auto delta = journal::FIL()->depuis(depuis);
    for (const auto& l : delta.lignes) EXPECT_EQ(l.texte.find(cle), std::string::npos);

    const fs::path fichier = donnees() / "streaming.json";
    // The searches above would also succeed if the key had simply been dropped. This check proves
    // that it was kept.
    EXPECT_EQ(store::StreamStore(fichier).load()["destinations"][0]["stream_key"], cle);
    EXPECT_EQ(mode_de(fichier), 0600u);
    EXPECT_EQ(mode_de(donnees()), 0700u);
}

// A custom server's address with or without its trailing "/" is one server: the saved key stays
// when the page sends the other spelling with an empty key, and never goes to another server.
TEST_F(DirectApplication, CustomKeyKeptWhateverTheTrailingSlash) {
    // One row: the address saved first with key "K", the address sent next with an empty key, and
    // the key expected on file afterwards.
    struct Cas {
        std::string sauvee, envoyee, cle;
    };
    // The last row guards against comparing by prefix: "liv" begins "live" but is another address,
    // so its key must come out empty.
    const std::vector<Cas> cas = {
        {"rtmp://127.0.0.1/live/", "rtmp://127.0.0.1/live", "K"},
        {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live/", "K"},
        {"rtmp://127.0.0.1/live//", " rtmp://127.0.0.1/live ", "K"},
        {"rtmp://127.0.0.1/live/", "rtmp://127.0.0.1/autre", ""},
        {"rtmp://127.0.0.1/live/", "rtmp://127.0.0.1/liv", ""},
    };
    const fs::path fichier = donnees() / "streaming.json";
    for (const auto& c : cas) {
        auto a = std::make_unique<VistrelApp>(config_minimale());
        a->apply({{"action", "save_stream_destinations"},
                  {"destinations", {{{"target", "custom"}, {"stream_key", "K"}, {"url", c.sauvee}}}}});
        a->apply({{"action", "save_stream_destinations"},
                  {"destinations", {{{"target", "custom"}, {"stream_key", ""}, {"url", c.envoyee}}}}});
        const Json d = store::StreamStore(fichier).load()["destinations"];
        ASSERT_EQ(d.size(), 1u) << d.dump();
        EXPECT_EQ(d[0]["stream_key"], c.cle) << c.sauvee << " → " << c.envoyee;
        // The address on file is the second one sent, even when the key comes from the first save.
        EXPECT_EQ(d[0]["url"], nettoyer(c.envoyee));
        // The application goes before its file, and the next row then starts with no saved
        // destination.
        a.reset();
        fs::remove(fichier);
    }
}

// An output that only has to exist: stop() has nothing to end.
struct DiffuseurEssai : app::Diffuseur {
    void stop() override {}
};

TEST_F(DirectApplication, DoorWishSavedWithTheControlRoomsPreferences) {
    auto a = std::make_unique<VistrelApp>(config_minimale());
    ASSERT_NE(a->studio, nullptr);
    a->apply({{"action", "telecommande_reseau"}, {"value", true}, {"interface", "192.168.1.20"}});
    EXPECT_TRUE(a->studio->telecommande_reseau.load());
    const fs::path prefs = donnees() / "studio.json";
    // The flag changes within apply(), but the file may come later, hence the polling. A file
    // without the entry counts as false and is read again.
    EXPECT_TRUE(essai_runtime::attendre_que([&] {
        return store::StudioStore(prefs).load().value("telecommande_reseau", false);
    }));
    // Not saved: the card.
    EXPECT_EQ(store::StudioStore(prefs).load().dump().find("192.168.1.20"), std::string::npos);
}

TEST_F(DirectApplication, NoProjectSwitchWhileALiveOutputExists) {
    auto a = std::make_unique<VistrelApp>(config_minimale());
    a->streamer.store(std::make_shared<DiffuseurEssai>());
    a->apply({{"action", "project_load"}, {"nom", "Messe"}});
    a->apply({{"action", "project_new"}, {"nom", "Messe"}});
    EXPECT_TRUE(journal_page_contient(*a->hub, "Impossible de charger un projet pendant un direct"));
    EXPECT_TRUE(journal_page_contient(*a->hub, "Impossible de créer un projet pendant un direct"));
    // The output is withdrawn before the application is destroyed.
    a->streamer.store(nullptr);
}

}  // namespace
}  // namespace essai_app
