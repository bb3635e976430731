// The live output from the operator's commands to a real nginx and an MP4 recording, with a
// file camera in the control room and the control-room loop running.
#include <thread>

#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/serveur_rtmp.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/store/reglages.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class DirectBoutEnBout : public DossierDonnees {};

// Looked for in the status and on every page line, so it must be a text that nothing else would
// contain.
const std::string CLE = "cle-bout-en-bout-5c1d";

// The last check after the deadline counts a condition that came true during the final sleep, and
// gives a zero delay one try.
bool attendre(const std::function<bool()>& condition, double delai_s) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::vector<std::string> page(const server::Hub& hub) {
    std::vector<std::string> r;
    for (const auto& e : hub.recent_log(200)) r.push_back(e.msg);
    return r;
}

// Whole lines are compared, so an announcement must match to the last character, bit rate
// included.
bool contient(const std::vector<std::string>& lignes, const std::string& texte) {
    return std::find(lignes.begin(), lignes.end(), texte) != lignes.end();
}

TEST_F(DirectBoutEnBout, StartAndStopThroughTheCommandTable) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    fs::create_directories(dossier);
    essai::ServeurRtmp nginx((dossier / "nginx").string());
    nginx.demarrer();
    const fs::path clip = dossier / "mire.mp4";
    ASSERT_EQ(essai::clip_mpeg4(clip.string(), 640, 360, 4), "");
    const fs::path enregistrements = dossier / "enregistrements";

    auto a = std::make_unique<VistrelApp>(config_minimale());
    const Json source = {{"source", "file"}, {"url", clip.string()}};
    ASSERT_TRUE(a->open_source(source));
    // Set before the thread starts, so the loop cannot find it false and leave at once. From here
    // commands go through the hub and their effects are awaited, as another thread carries them
    // out.
    a->running = true;
    std::thread boucle([&] { a->_main_loop(); });

    a->hub->push_command({{"action", "start_stream"},
                          {"destinations", Json::array({Json{{"target", "custom"}, {"url", nginx.base()}, {"stream_key", CLE}},
                                                        Json{{"target", "file"}, {"url", enregistrements.string()}}})}});
    // Each destination is said started once it is connected.
    const std::string annonce = "🔴 Diffusion démarrée — Serveur RTMP (adresse) (4500k)";
    const std::string enregistrement = "🔴 Diffusion démarrée — Enregistrement MP4 (4500k)";
    // The two destinations may connect in either order, so both lines are awaited together.
    ASSERT_TRUE(attendre([&] { return contient(page(*a->hub), annonce) && contient(page(*a->hub), enregistrement); }, 20.0))
        << ::testing::PrintToString(page(*a->hub));

    // A real status: both destinations sending, frames growing, a key set but never shown.
    Json etat;
    // Each try stores the status outside the lambda, so a timeout prints the last one seen.
    ASSERT_TRUE(attendre([&] {
        etat = a->streaming_status();
        bool toutes = etat["destinations"].size() == 2;
        for (const auto& d : etat["destinations"]) toutes = toutes && d["state"] == "sending";
        return toutes && etat["frames_sent"].get<std::int64_t>() > 30;
    }, 20.0)) << etat.dump();
    const auto images = etat["frames_sent"].get<std::int64_t>();
    // One reading above 30 could be a count that has since stopped; a second, higher one shows
    // that pictures still go out.
    ASSERT_TRUE(attendre([&] { return a->streaming_status()["frames_sent"].get<std::int64_t>() > images; }, 5.0));
    etat = a->streaming_status();
    EXPECT_TRUE(etat["active"].get<bool>());
    EXPECT_TRUE(etat["en_cours"].get<bool>());
    EXPECT_TRUE(etat["has_key"].get<bool>());
    // The width is the output's own: the clip is 640 wide.
    EXPECT_EQ(etat["width"], 1280);
    EXPECT_EQ(etat["effective_bitrate"], "4500k");
    EXPECT_EQ(etat.dump().find(CLE), std::string::npos);

    a->hub->push_command({{"action", "stop_stream"}});
    ASSERT_TRUE(attendre([&] { return contient(page(*a->hub), "Diffusion arrêtée"); }, 20.0))
        << ::testing::PrintToString(page(*a->hub));
    // Whole as soon as the stop is reported.
    std::vector<fs::path> mp4;
    for (const auto& e : fs::directory_iterator(enregistrements)) mp4.push_back(e.path());
    ASSERT_EQ(mp4.size(), 1u);
    // -count_frames makes ffprobe decode the video to the end, and csv=p=0 drops the section name,
    // so the output starts with the codec, followed by the frame count.
    const auto sonde = executer_commande({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                          "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                                          mp4[0].string()},
                                         30.0);
    EXPECT_EQ(sonde.code, 0) << sonde.erreurs;
    EXPECT_EQ(sonde.sortie.rfind("h264,", 0), 0u) << sonde.sortie;

    const std::vector<std::string> lignes = page(*a->hub);
    // A missing line ranks after all the others, so it fails when on the left of a comparison; the
    // lines on the right have been awaited above.
    const auto rang = [&](const std::string& t) { return std::find(lignes.begin(), lignes.end(), t) - lignes.begin(); };
    EXPECT_LT(rang("Connexion aux plateformes…"), rang(annonce));
    EXPECT_LT(rang(annonce), rang("Diffusion arrêtée"));
    EXPECT_LT(rang("Connexion aux plateformes…"), rang(enregistrement));
    EXPECT_LT(rang(enregistrement), rang("Diffusion arrêtée"));
    for (const auto& l : lignes) EXPECT_EQ(l.find(CLE), std::string::npos) << l;
    // The stop must also reach the saved settings, where enabled marks a live that is wanted.
    EXPECT_EQ(store::StreamStore(donnees() / "streaming.json").load()["enabled"], false);
    EXPECT_EQ(a->streaming_status()["en_cours"], false);

    // The loop is ended and joined first, so the openings below run on this thread alone.
    a->running = false;
    boucle.join();

    // The next source resumes only a wanted live.
    ASSERT_TRUE(a->open_source(source));
    EXPECT_FALSE(contient(page(*a->hub), "Reprise du direct — connexion aux plateformes…"));
    // This flag is the only change between the two openings: false since the stop, it gave no
    // resume line; true, it gives the line and a streamer.
    a->_stream_cfg["enabled"] = true;
    ASSERT_TRUE(a->open_source(source));
    EXPECT_TRUE(contient(page(*a->hub), "Reprise du direct — connexion aux plateformes…"));
    EXPECT_NE(a->streamer.load(), nullptr);
    a->shutdown();
    EXPECT_TRUE(a->etat_direct->attendre_fils(10.0));
}

}  // namespace
}  // namespace essai_app
