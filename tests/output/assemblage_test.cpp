#include "vistrel/output.hpp"
#include "vistrel/output/son.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "output/paquets_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::output;
namespace fs = std::filesystem;

namespace {

std::string message_de(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(rien)";
}

struct SonVide : SourceSon {
    std::vector<std::int16_t> lire(std::int64_t n) override { return std::vector<std::int16_t>(n * 2, 0); }
};

TEST(Assemblage, SansReglagesOuDesactiveAucunStreamerEtRienNEstLu) {
    for (const Json& cfg : {Json(), Json::object(), Json{{"enabled", false}},
                            Json{{"stream_key_file", "/nexiste/pas"}, {"destinations", "x"}}}) {
        EXPECT_EQ(build_streamer(cfg, {1920, 1080}), nullptr) << cfg.dump();
    }
}

TEST(Assemblage, LesRefusDesDestinations) {
    essai::DossierTemporaire dossier;
    const std::string clef = dossier / "clef.txt";
    std::ofstream(clef) << "  clef-du-fichier \n";
    const std::string binaire = dossier / "binaire.key";
    std::ofstream(binaire, std::ios::binary) << std::string("\xff\xfe secret-binaire", 17);
    struct Cas {
        Json cfg;
        std::string message;
    } cas[] = {
        {{{"enabled", true}}, "aucune destination utilisable : YouTube — la clé de diffusion est vide"},
        {{{"enabled", true}, {"destinations", Json::array({Json{{"target", "youtube"}, {"enabled", false}}, 3})}},
         "aucune destination utilisable : aucune plateforme sélectionnée"},
        {{{"enabled", true}, {"destinations", Json::array({Json{{"target", "twitch"}, {"enabled", 0}},
                                                          Json{{"target", "twitch"}, {"enabled", ""}},
                                                          Json{{"target", "twitch"}, {"enabled", nullptr}}})}},
         "aucune destination utilisable : aucune plateforme sélectionnée"},
        {{{"enabled", true}, {"target", "YouTube"}, {"stream_key", "k"}},
         "aucune destination utilisable : YouTube — Plateforme inconnue : 'YouTube'. Choix : youtube, facebook, "
         "twitch, instagram, custom"},
        {{{"enabled", true}, {"target", "custom"}, {"stream_key", "k"}},
         "aucune destination utilisable : Serveur RTMP (adresse) — l'adresse du serveur est vide"},
        {{{"enabled", true}, {"target", "file"}}, "aucune destination utilisable : Enregistrement MP4 — choisis un dossier d'enregistrement"},
        {{{"enabled", true}, {"stream_key_file", dossier / "absente"}},
         "aucune destination utilisable : YouTube — stream_key_file introuvable : " + (dossier / "absente")},
        {{{"enabled", true}, {"stream_key_file", binaire}},
         "aucune destination utilisable : YouTube — stream_key_file n'est pas un texte UTF-8 : " + binaire},
        {{{"enabled", true},
          {"destinations", Json::array({Json{{"target", "twitch"}}, Json{{"target", "twitch"}, {"stream_key_file", "/x"}}})}},
         "aucune destination utilisable : Twitch — stream_key_file introuvable : /x"},
    };
    for (const auto& c : cas) {
        const std::string m = message_de([&] { build_streamer(c.cfg, {1920, 1080}); });
        EXPECT_EQ(m, c.message) << c.cfg.dump();
        EXPECT_EQ(m.find("secret-binaire"), std::string::npos);
    }
    EXPECT_EQ(_read_key(Json{{"stream_key_file", clef}}), "clef-du-fichier");
    EXPECT_EQ(_read_key(Json{{"stream_key", " a "}}), " a ") << "a key given directly is used as written";
}

TEST(Assemblage, UneDestinationRefuseeLaisseLesAutresEtRestaDansLEtat) {
    essai::DossierTemporaire dossier;
    Json cfg = {{"enabled", true},
                {"url", dossier / "films"},
                {"destinations", Json::array({Json{{"target", "youtube"}, {"stream_key", "yt"}},
                                              Json{{"target", "twitch"}, {"stream_key_file", dossier / "nulle-part"}},
                                              Json{{"target", "file"}, {"stream_key_file", dossier / "nulle-part"}}})}};
    auto s = build_streamer(cfg, {1920, 1080});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->destinations().size(), 2u);
    EXPECT_EQ(s->destinations()[0]->name(), "youtube");
    EXPECT_EQ(s->destinations()[1]->name(), "file");
    EXPECT_TRUE(fs::is_directory(dossier / "films")) << "the settings' url serves an entry without its own";
    const Json d = s->describe();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2]["target"], "twitch");
    EXPECT_EQ(d[2]["active"], false);
    EXPECT_FALSE(d[2].contains("state"));
    EXPECT_EQ(s->error(), std::optional<std::string>("twitch : stream_key_file introuvable : " + (dossier / "nulle-part")));
    EXPECT_TRUE(s->possede_audio()) << "no source lent: the streamer owns the one it was given";
    EXPECT_EQ(s->video_bitrate(), "4500k");
    // The status and the merge read the destinations the same way.
    EXPECT_EQ(app::StreamingActions::destinations_of(cfg), destinations_of(cfg));
}

TEST(Assemblage, DebitCommunTailleEtReserve) {
    essai::CaptureJournal journal({{"vistrel.output"}});
    struct Cas {
        std::vector<std::string> cibles;
        Json voulu;
        std::int64_t attendu;
        std::string ligne;
    } cas[] = {
        {{"youtube"}, "4500k", 4500, ""},
        {{"youtube", "twitch"}, 8000, 6000, "Débit ramené de 8000 à 6000 kb/s (limite de twitch)"},
        {{"youtube", "facebook", "twitch"}, 12000, 6000, "Débit ramené de 12000 à 6000 kb/s (limite de facebook, twitch)"},
        {{"twitch"}, 6000, 6000, ""},
        {{"custom", "file"}, 8000, 8000, ""},
        {{"youtube"}, "", 4500, ""},
        {{"youtube"}, "3000K", 3000, ""},
    };
    for (const auto& c : cas) {
        journal.vider();
        EXPECT_EQ(shared_bitrate(c.cibles, c.voulu), c.attendu) << c.voulu.dump();
        if (c.ligne.empty()) {
            EXPECT_TRUE(journal.vide());
        } else {
            EXPECT_EQ(journal.compter(c.ligne), 1);
        }
    }
    for (const char* faux : {"4.5", "6M x"}) EXPECT_THROW(shared_bitrate({"youtube"}, Json(faux)), ErreurValeur) << faux;

    auto avec = [](Json extra) {
        Json cfg = {{"enabled", true}, {"target", "custom"}, {"url", "rtmp://127.0.0.1:1/live///"}, {"stream_key", "k"}};
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        return cfg;
    };
    struct Taille {
        Json extra;
        std::pair<std::int64_t, std::int64_t> image;
        std::int64_t w, h, reserve;
    } tailles[] = {
        {{{"hauteur", 720}}, {1920, 1080}, 1280, 720, 3},
        {{{"hauteur", 480}}, {1920, 1080}, 852, 480, 3},  // 853 handed, 852 encoded
        {{{"hauteur", 1080}}, {1280, 720}, 1280, 720, 3},
        {{{"hauteur", nullptr}, {"reserve", 5}}, {1280, 720}, 1280, 720, 5},
        {{{"hauteur", ""}, {"synchro_video", Json::object()}, {"reserve", 5}}, {1280, 720}, 1280, 720, 0},
        {{{"width", 640}}, {1280, 720}, 640, 720, 3},
    };
    for (const auto& t : tailles) {
        auto s = build_streamer(avec(t.extra), t.image);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->width(), t.w) << t.extra.dump();
        EXPECT_EQ(s->height(), t.h) << t.extra.dump();
        EXPECT_EQ(s->buffer_frames(), t.reserve) << t.extra.dump();
    }
    EXPECT_THROW(build_streamer(avec({{"fps", "3.5"}}), {1280, 720}), ErreurValeur);
    EXPECT_THROW(build_streamer(avec({{"bitrate", "6M x"}}), {1280, 720}), ErreurValeur);
    const std::string m = message_de([&] { build_streamer(avec({{"fps", 0}}), {1280, 720}); });
    EXPECT_NE(m.find("fps doit valoir au moins 1"), std::string::npos) << m;
    EXPECT_EQ(build_streamer(avec({}), {1280, 720})->destinations()[0]->name(), "custom");

    auto lent = std::make_shared<SonVide>();
    auto s = build_streamer(avec({}), {1280, 720}, lent);
    EXPECT_EQ(s->audio(), lent);
    EXPECT_FALSE(s->possede_audio());
    int appels = 0;
    auto t = build_streamer(avec({{"audio", {{"source", "silence"}}}}), {1280, 720}, nullptr, [&](const Json& r) {
        ++appels;
        EXPECT_EQ(r, (Json{{"source", "silence"}}));
        return std::make_shared<SonVide>();
    });
    EXPECT_EQ(appels, 1);
    EXPECT_TRUE(t->possede_audio());
    // By default the engine's own factory: an unknown kind is the silence.
    auto u = build_streamer(avec({{"audio", {{"source", "inconnue"}}}}), {1280, 720});
    const auto* son = dynamic_cast<const SonSource*>(u->audio().get());
    ASSERT_NE(son, nullptr);
    EXPECT_EQ(son->source()->nom(), "silence");
    EXPECT_TRUE(u->possede_audio());
}

TEST(AdresseDiffusion, PlateformesPersonnaliseeEtEnregistrements) {
    EXPECT_EQ(build_url("custom", "abc", "rtmp://h/app///"), "rtmp://h/app/abc");
    EXPECT_EQ(build_url("custom", "   ", "rtmp://h/app"), "rtmp://h/app/   ");
    EXPECT_EQ(message_de([] { build_url("custom", "", "rtmp://h/app"); }), "la clé de diffusion est vide");
    EXPECT_EQ(message_de([] { build_url("Twitch", ""); }).rfind("Plateforme inconnue : 'Twitch'", 0), 0u);
    EXPECT_EQ(build_url("twitch", "k").rfind("rtmp://", 0), 0u);
    EXPECT_EQ(build_url("facebook", "k").rfind("rtmps://", 0), 0u);
    EXPECT_NE(build_url("instagram", "k").find(":443/"), std::string::npos);

    essai::DossierTemporaire dossier;
    const std::string films = dossier / "a/b/films";
    const std::string premier = build_url("file", "-", films);
    EXPECT_TRUE(std::regex_match(fs::path(premier).filename().string(), std::regex(R"(tessarine-\d{8}-\d{6}(-\d+)?\.mp4)")))
        << premier;
    EXPECT_TRUE(fs::is_directory(films));
    EXPECT_TRUE(fs::is_empty(films)) << "the probe leaves nothing, the recording is not created yet";
    // Same second, same folder: never the same file.
    const std::string second = build_url("file", "-", films);
    EXPECT_NE(premier, second);
    std::ofstream(dossier / "fichier") << "x";
    EXPECT_THROW(build_url("file", "-", dossier / "fichier"), ErreurOS);
}

}  // namespace
