// The live output's status the web server serves: its members without a streamer, the saved
// destinations without their keys (also after a command saved them), the sound and headphone
// settings with their defaults.
#include "app/app_essai.hpp"
#include "vistrel/app/diffusion_etat.hpp"
#include "vistrel/studio/studio.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// A streamer that sends nothing: stop() is all it must define to be instantiable, and the status
// case needs only its presence.
class DiffuseurMuet : public app::Diffuseur {
public:
    void stop() override {}
};

class EtatDiffusion : public DossierDonnees {
protected:
    // Writes the settings straight into the application, without a command, so they have to be
    // published by hand before the status is read.
    std::unique_ptr<VistrelApp> construire(const Json& reglages = Json::object()) {
        auto a = std::make_unique<VistrelApp>(config_minimale());
        a->_stream_cfg = reglages;
        a->_publier_reglages_diffusion();
        return a;
    }
    // Whether `texte` is anywhere in the serialised answer.
    static bool contient(const Json& j, const std::string& texte) { return j.dump().find(texte) != std::string::npos; }
};

TEST_F(EtatDiffusion, SansDiffusionLesValeursParDefaut) {
    auto a = construire();
    const Json r = a->streaming_status();
    std::vector<std::string> cles;
    for (auto it = r.begin(); it != r.end(); ++it) cles.push_back(it.key());
    // The keys are compared as an ordered list, so a member added, removed or moved fails here.
    // This relies on Json keeping the order of insertion.
    EXPECT_EQ(cles, (std::vector<std::string>{"active", "en_cours", "has_key", "config", "saved_destinations",
                                              "destinations", "frames_sent", "frames_repeated", "dropped", "reserve",
                                              "reserve_max", "audio_s", "audio_max", "encoder_used",
                                              "encoder_fallback", "effective_bitrate", "uptime", "width", "height",
                                              "fps", "error", "source_active", "audio", "casque", "synchro_video"}));
    EXPECT_EQ(r["active"], false);
    EXPECT_EQ(r["en_cours"], false);
    EXPECT_EQ(r["destinations"], Json::array());
    for (const char* zero : {"frames_sent", "frames_repeated", "dropped", "reserve_max", "audio_s", "width", "height", "fps"})
        EXPECT_EQ(r[zero], 0) << zero;
    EXPECT_EQ(r["reserve"], 0.0);
    EXPECT_EQ(r["uptime"], 0.0);
    EXPECT_EQ(r["audio_max"], -100.0);
    EXPECT_TRUE(r["encoder_used"].is_null());
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_EQ(r["encoder_fallback"], "");
    EXPECT_EQ(r["effective_bitrate"], "");
    EXPECT_EQ(r["source_active"], false);
    EXPECT_EQ(r["synchro_video"]["cameras"], Json::array());
    EXPECT_EQ(r["synchro_video"]["config"], *a->studio->synchro_video.load());
    EXPECT_EQ(r["casque"], (Json{{"active", false}, {"volume", 50}, {"peripherique", nullptr}}));
    EXPECT_EQ(r["audio"], (Json{{"source", "silence"}, {"peripherique", nullptr}, {"camera", nullptr}, {"gain", 1.0},
                                {"retard_ms", 120}, {"peripheriques", Json::array()}, {"entrees_erreur", nullptr},
                                {"actif", false}, {"erreur", nullptr}}));

    // en_cours tells whether a streamer is stored, not whether pictures go out: the mute one is
    // enough to turn it true.
    a->streamer.store(std::make_shared<DiffuseurMuet>());
    EXPECT_EQ(a->streaming_status()["en_cours"], true);
}

TEST_F(EtatDiffusion, DestinationsEnregistreesSansLeursCles) {
    struct Cas {
        const char* nom;
        Json reglages;
        Json attendues;
    };
    // A target and a key file at the top level, with neither a list nor a key, give no
    // destination, while a flat key gives one with an empty url. A recording needs no key, so its
    // has_key is true. A disabled entry is dropped, and the custom one left beside it has no key.
    // An entry with only a key file takes youtube as its target, and the file counts as a key
    // without being shown.
    const std::vector<Cas> cas{
        {"ni destinations ni clé", Json{{"target", "twitch"}, {"url", "rtmp://x"}, {"stream_key_file", "/k"}},
         Json::array()},
        {"ancienne forme à plat", Json{{"target", "twitch"}, {"stream_key", "CLE-SECRETE-1"}},
         Json::array({{{"target", "twitch"}, {"url", ""}, {"has_key", true}}})},
        {"enregistrement", Json{{"destinations", {{{"target", "file"}, {"url", "/videos"}}}}},
         Json::array({{{"target", "file"}, {"url", "/videos"}, {"has_key", true}}})},
        {"désactivée", Json{{"destinations", {{{"target", "youtube"}, {"stream_key", "CLE-SECRETE-2"}, {"enabled", false}},
                                              {{"target", "custom"}, {"url", "rtmp://s"}}}}},
         Json::array({{{"target", "custom"}, {"url", "rtmp://s"}, {"has_key", false}}})},
        {"clé dans un fichier", Json{{"destinations", {{{"stream_key_file", "/cle"}}}}},
         Json::array({{{"target", "youtube"}, {"url", ""}, {"has_key", true}}})},
    };
    for (const auto& c : cas) {
        auto a = construire(c.reglages);
        const Json r = a->streaming_status();
        EXPECT_EQ(r["saved_destinations"], c.attendues) << c.nom;
        EXPECT_EQ(r["config"]["destinations"], c.attendues) << c.nom;
        bool cle = false;
        // The overall has_key is true as soon as one listed destination has it. In the disabled
        // case a key is stored, but the only destination listed has none, so the answer is false.
        for (const auto& d : c.attendues) cle = cle || d["has_key"].get<bool>();
        EXPECT_EQ(r["has_key"], cle) << c.nom;
        EXPECT_FALSE(r["config"].contains("stream_key")) << c.nom;
        // The search covers the whole serialised answer, and the common prefix catches every key
        // used in the table.
        EXPECT_FALSE(contient(r, "CLE-SECRETE")) << c.nom;
        // Keys are left out of the answer only; the settings in memory must still hold them for a
        // later start.
        EXPECT_EQ(a->_stream_cfg, c.reglages) << c.nom << " : les réglages ne changent pas";
    }
}

TEST_F(EtatDiffusion, ReglagesDuSonEtDuCasque) {
    struct Cas {
        const char* nom;
        Json reglages;
        Json son;
        Json casque;
    };
    // Anything missing or of the wrong type falls back to its default, member by member. Numbers
    // are converted: a delay of 150.7 is cut to 150, a volume of 250 is limited to 100 and a
    // device of 2.9 becomes 2. The string "true" does not switch the headphones on, and device -4
    // becomes null.
    const std::vector<Cas> cas{
        {"vides", Json{{"audio", Json::object()}, {"casque", "pas un dictionnaire"}},
         Json{{"source", "silence"}, {"peripherique", nullptr}, {"camera", nullptr}, {"gain", 1.0}, {"retard_ms", 120}},
         Json{{"active", false}, {"volume", 50}, {"peripherique", nullptr}}},
        {"convertis", Json{{"audio", {{"source", "camera"}, {"camera", 3}, {"gain", 2}, {"retard_ms", 150.7}}},
                           {"casque", {{"active", true}, {"volume", 250}, {"peripherique", 2.9}}}},
         Json{{"source", "camera"}, {"peripherique", nullptr}, {"camera", 3}, {"gain", 2.0}, {"retard_ms", 150}},
         Json{{"active", true}, {"volume", 100}, {"peripherique", 2}}},
        {"illisibles", Json{{"audio", {{"peripherique", 1}, {"gain", "fort"}, {"retard_ms", "long"}}},
                            {"casque", {{"active", "true"}, {"volume", "haut"}, {"peripherique", -4}}}},
         Json{{"source", "silence"}, {"peripherique", 1}, {"camera", nullptr}, {"gain", 1.0}, {"retard_ms", 120}},
         Json{{"active", false}, {"volume", 50}, {"peripherique", nullptr}}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(app::audio_config(c.reglages), c.son) << c.nom;
        EXPECT_EQ(app::casque_config(c.reglages), c.casque) << c.nom;
        auto a = construire(c.reglages);
        const Json r = a->streaming_status();
        EXPECT_EQ(r["casque"], c.casque) << c.nom;
        // The status adds the device list and errors to the sound settings, so one member is
        // compared here; the whole object is checked on audio_config above.
        EXPECT_EQ(r["audio"]["retard_ms"], c.son["retard_ms"]) << c.nom;
    }
}

TEST_F(EtatDiffusion, SuitLesReglagesQueLesCommandesEnregistrent) {
    auto a = construire();
    // Reading the status once before the command means an answer kept from this first call would
    // show below. Nothing is published by hand in this case: apply() has to do it.
    EXPECT_EQ(a->streaming_status()["saved_destinations"], Json::array());
    a->apply({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "twitch"}, {"stream_key", "CLE-SECRETE-3"}}}}});
    const Json r = a->streaming_status();
    EXPECT_EQ(r["saved_destinations"], (Json{{{"target", "twitch"}, {"url", ""}, {"has_key", true}}}));
    EXPECT_EQ(r["has_key"], true);
    EXPECT_FALSE(contient(r, "CLE-SECRETE"));
}

}  // namespace
}  // namespace essai_app
