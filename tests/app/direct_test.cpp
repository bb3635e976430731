// The application's road for the live settings: a stream key set from the page reaches
// streaming.json, private to its owner, and nothing the operator or the logs can read.
#include <sys/stat.h>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class DirectApplication : public DossierDonnees {};

unsigned mode_de(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(DirectApplication, StreamKeyIsNowhereButInTheSettingsFile) {
    essai::CaptureJournal journal;
    const std::int64_t depuis = journal::FIL()->depuis(0, 1).dernier;
    auto a = std::make_unique<VistrelApp>(config_minimale());
    const std::string cle = "live_cle-3a9c1e77";

    a->apply({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "twitch"}, {"stream_key", " " + cle + " "}}}},
              {"bitrate", "3000k"}});
    // No camera yet: refused by the start, with the key in the command.
    a->apply({{"action", "start_stream"}, {"target", "youtube"}, {"stream_key", cle}});
    a->apply({{"action", "stop_stream"}});
    a->_publish_state();

    ASSERT_NE(a->direct, nullptr);
    const Json statut = a->direct->streaming_status();
    EXPECT_EQ(statut["destinations"], (Json{{{"target", "twitch"}, {"url", ""}, {"has_key", true}}}));
    EXPECT_EQ(statut.dump().find(cle), std::string::npos);
    EXPECT_TRUE(journal_page_contient(*a->hub, "Ajoute d'abord une caméra à la régie"));
    for (const auto& e : a->hub->recent_log(200)) EXPECT_EQ(e.msg.find(cle), std::string::npos) << e.msg;
    ASSERT_NE(a->hub->telemetry(), nullptr);
    EXPECT_EQ(texte_telemetrie(*a->hub->telemetry()).find(cle), std::string::npos);
    for (const auto& m : journal.messages()) EXPECT_EQ(m.find(cle), std::string::npos) << m;
    for (const auto& l : journal::FIL()->depuis(depuis).lignes) EXPECT_EQ(l.texte.find(cle), std::string::npos);

    const fs::path fichier = donnees() / "streaming.json";
    EXPECT_EQ(store::StreamStore(fichier).load()["destinations"][0]["stream_key"], cle);
    EXPECT_EQ(mode_de(fichier), 0600u);
    EXPECT_EQ(mode_de(donnees()), 0700u);
}

}  // namespace
}  // namespace essai_app
