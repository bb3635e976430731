// The live output, sound and phone-door commands: what each hands to the live operations or to
// the web server, and the saved streaming settings they lead to in a real streaming.json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "commandes/essai_commandes.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/app/diffusion_etat.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/output.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/server/commandes/direct.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::server::commandes {
namespace {

namespace fs = std::filesystem;
using essai_commandes::AppEssai;

// The settings live in a base of their own: a base is built before the members, and
// StreamingActions writes to the settings it is given as it is built.
struct ReglagesEssai {
    Json cfg = Json::object();
};

// Live operations that record each call and its argument.
struct DirectEssai : ReglagesEssai, app::StreamingActions {
    std::vector<std::string> appels;
    DirectEssai() : app::StreamingActions(cfg, nullptr, nullptr, nullptr) {}
    void start_streaming(const Json& o) override { appels.push_back("start_streaming " + o.dump()); }
    void stop_streaming() override { appels.push_back("stop_streaming"); }
    void save_stream_destinations(const Json& d, const std::optional<std::string>& b, const Json& q) override {
        appels.push_back("save_stream_destinations " + d.dump() + " " + (b ? *b : "-") + " " + q.dump());
    }
    void set_audio(const Json& c) override { appels.push_back("set_audio " + c.dump()); }
    void audio_monitor(bool a) override { appels.push_back(std::string("audio_monitor ") + (a ? "true" : "false")); }
    void set_synchro_video(const Json& c) override { appels.push_back("set_synchro_video " + c.dump()); }
    void demarrer_test_clap(const Json& c) override { appels.push_back("demarrer_test_clap " + c.dump()); }
    void set_casque(const Json& c) override { appels.push_back("set_casque " + c.dump()); }
    void suivre_entree(std::int64_t avant, std::int64_t index, const std::string& nom) override {
        appels.push_back("suivre_entree " + std::to_string(avant) + " " + std::to_string(index) + " " + nom);
    }
    void suivre_sortie(std::int64_t avant, std::int64_t index, const std::string& nom) override {
        appels.push_back("suivre_sortie " + std::to_string(avant) + " " + std::to_string(index) + " " + nom);
    }
};

struct AppDirect : AppEssai {
    app::StreamingActions* actions = nullptr;
    server::telecommande::WebTelecommande* porte = nullptr;
    std::optional<bool> voulu;
    int sauvegardes = 0;

    app::StreamingActions* direct() override { return actions; }
    void set_telecommande_reseau(bool v) override {
        voulu = v;
        appels.push_back(std::string("telecommande_reseau ") + (v ? "true" : "false"));
    }
    void save_prefs() override {
        ++sauvegardes;
        appels.push_back("save_prefs");
    }
    void ouvrir_reseau(bool v, const std::optional<std::string>& i) override {
        appels.push_back(std::string("ouvrir_reseau ") + (v ? "true " : "false ") + (i ? "'" + *i + "'" : "-"));
        if (porte) porte->ouvrir_reseau(v, i);
    }
    void choisir_interface(const std::optional<std::string>& i) override {
        appels.push_back("choisir_interface " + (i ? "'" + *i + "'" : std::string("-")));
        if (porte) porte->choisir_interface(i);
    }
};

TEST(Direct, TenNamesInTheirOrder) {
    TableCommandes t;
    enregistrer_direct(t);
    EXPECT_EQ(t.noms(), (std::vector<std::string>{"start_stream", "telecommande_reseau", "telecommande_interface",
                                                  "save_stream_destinations", "set_audio", "audio_monitor",
                                                  "set_synchro_video", "test_clap", "set_casque", "stop_stream"}));
    EXPECT_THROW(enregistrer_direct(t), ErreurExecution);
}

TEST(Direct, EachCommandBecomesOneCall) {
    struct Cas {
        Json commande;
        std::string appel;
    };
    const Json twitch = {{"target", "twitch"}, {"stream_key", "  abc  "}, {"enabled", false}, {"nom", "Ma chaîne"}};
    const std::vector<Cas> cas = {
        // The phone remote's form: empty options, the saved settings are used.
        {{{"action", "start_stream"}}, "start_streaming {}"},
        {{{"action", "start_stream"}, {"bitrate", 6000}}, R"(start_streaming {"bitrate":"6000"})"},
        {{{"action", "start_stream"}, {"bitrate", "4500k"}, {"destinations", {twitch}}},
         R"(start_streaming {"bitrate":"4500k","destinations":[{"target":"twitch","stream_key":"abc","url":""}]})"},
        // A target keeps its blanks; key and address lose theirs.
        {{{"action", "start_stream"}, {"destinations", {{{"target", " custom "}, {"url", " rtmp://127.0.0.1/live "}}}}},
         R"(start_streaming {"destinations":[{"target":" custom ","stream_key":"","url":"rtmp://127.0.0.1/live"}]})"},
        // Only non-object entries: an empty list, so the saved destinations stay.
        {{{"action", "start_stream"}, {"destinations", {1, 2}}}, R"(start_streaming {"destinations":[]})"},
        {{{"action", "start_stream"}, {"destinations", {"x", twitch, 3}}},
         R"(start_streaming {"destinations":[{"target":"twitch","stream_key":"abc","url":""}]})"},
        // An empty list with "url": the flat form.
        {{{"action", "start_stream"}, {"destinations", Json::array()}, {"url", "  rtmp://127.0.0.1/app  "}},
         R"(start_streaming {"target":"youtube","stream_key":"","url":"rtmp://127.0.0.1/app"})"},
        {{{"action", "start_stream"}, {"destinations", "aucune"}, {"stream_key", ""}},
         R"(start_streaming {"target":"youtube","stream_key":"","url":""})"},
        {{{"action", "start_stream"}, {"destinations", Json::array()}}, "start_streaming {}"},
        {{{"action", "start_stream"}, {"bitrate", nullptr}}, "start_streaming {}"},
        {{{"action", "stop_stream"}, {"value", 1}}, "stop_streaming"},
        // Without destinations: an empty list; a false bitrate is not passed.
        {{{"action", "save_stream_destinations"}}, "save_stream_destinations [] - {}"},
        {{{"action", "save_stream_destinations"}, {"bitrate", ""}, {"fps", 120}}, R"(save_stream_destinations [] - {"fps":120})"},
        {{{"action", "save_stream_destinations"}, {"bitrate", 0}}, "save_stream_destinations [] - {}"},
        {{{"action", "save_stream_destinations"}, {"bitrate", 3000}, {"destinations", {twitch, 7}},
          {"hauteur", "abc"}, {"preset", "slow"}, {"encoder", "auto"}, {"target", "youtube"}},
         R"(save_stream_destinations [{"target":"twitch","stream_key":"abc","url":""}] 3000 {"hauteur":"abc","preset":"slow","encoder":"auto"})"},
        {{{"action", "save_stream_destinations"}, {"destinations", {{"a", 1}}}}, "save_stream_destinations [] - {}"},
        {{{"action", "set_audio"}, {"gain", 0.5}}, R"(set_audio {"gain":0.5})"},
        {{{"action", "set_audio"}, {"source", "camera"}, {"camera", 4}, {"retard_ms", nullptr}, {"volume", 3}},
         R"(set_audio {"source":"camera","camera":4})"},
        // The input picked by the name the page showed beside its index.
        {{{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", 3}, {"nom_peripherique", "micro_b"}, {"gain", 0.5}},
         R"(set_audio {"source":"peripherique","peripherique":3,"gain":0.5,"nom_peripherique":"micro_b"})"},
        {{{"action", "set_audio"}, {"gain", 0.5}, {"nom_peripherique", nullptr}}, R"(set_audio {"gain":0.5})"},
        {{{"action", "audio_monitor"}}, "audio_monitor false"},
        {{{"action", "audio_monitor"}, {"value", 1}}, "audio_monitor true"},
        {{{"action", "audio_monitor"}, {"value", ""}}, "audio_monitor false"},
        {{{"action", "set_synchro_video"}, {"reserve_ms", 5000}, {"offsets_ms", {{"3", 20}}}},
         R"(set_synchro_video {"action":"set_synchro_video","reserve_ms":5000,"offsets_ms":{"3":20}})"},
        {{{"action", "test_clap"}, {"camera_id", "onze"}}, R"(demarrer_test_clap {"action":"test_clap","camera_id":"onze"})"},
        {{{"action", "set_casque"}, {"volume", 80}, {"autre", 1}},
         R"(set_casque {"action":"set_casque","volume":80,"autre":1})"},
        // A null or empty name says nothing of the output: the saved one stays.
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", nullptr}},
         R"(set_casque {"action":"set_casque","peripherique":2})"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", ""}},
         R"(set_casque {"action":"set_casque","peripherique":2})"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", "casque_a"}},
         R"(set_casque {"action":"set_casque","peripherique":2,"nom_peripherique":"casque_a"})"},
        // The engine's own word that a device it opens by name stands at another index now.
        {{{"action", "set_audio"}, {"peripherique", 1}, {"suivi_de", 2}}, "suivre_entree 2 1 "},
        {{{"action", "set_audio"}, {"peripherique", 1}, {"suivi_de", 2}, {"nom_peripherique", "micro_b"}},
         "suivre_entree 2 1 micro_b"},
        {{{"action", "set_casque"}, {"peripherique", 1}, {"nom_peripherique", "casque_a"}, {"suivi_de", 2}},
         "suivre_sortie 2 1 casque_a"},
    };
    for (const auto& c : cas) {
        AppDirect app;
        DirectEssai d;
        app.actions = &d;
        commandes::apply(app, c.commande);
        EXPECT_EQ(d.appels, std::vector<std::string>{c.appel}) << c.commande;
        EXPECT_TRUE(app.page().empty()) << c.commande;
    }
}

TEST(Direct, WithoutLiveOperationsNothingHappens) {
    AppDirect app;
    for (const char* nom : {"start_stream", "stop_stream", "save_stream_destinations", "set_audio", "audio_monitor",
                            "set_synchro_video", "test_clap", "set_casque"})
        commandes::apply(app, {{"action", nom}});
    EXPECT_TRUE(app.page().empty());
}

TEST(Direct, AnOperationsErrorIsTheCommandsRefusal) {
    struct DirectCasse : DirectEssai {
        void set_casque(const Json&) override { throw ErreurValeur("périphérique inconnu"); }
    } d;
    AppDirect app;
    app.actions = &d;
    commandes::apply(app, {{"action", "set_casque"}, {"peripherique", 9}});
    EXPECT_EQ(app.page("error"),
              std::vector<std::string>{"Commande « set_casque » refusée : ValueError — périphérique inconnu"});
}

// The sound commands' refusals are sound lines, which the Sound panel shows; the live's are the
// Live panel's, the clap test's the Synchronisation panel's.
TEST(Direct, EachCommandsRefusalIsItsPanelsLine) {
    struct DirectCasse : DirectEssai {
        void set_audio(const Json&) override { throw ErreurValeur("non"); }
        void audio_monitor(bool) override { throw ErreurValeur("non"); }
        void set_casque(const Json&) override { throw ErreurValeur("non"); }
        void start_streaming(const Json&) override { throw ErreurValeur("non"); }
        void demarrer_test_clap(const Json&) override { throw ErreurValeur("non"); }
    } d;
    const std::pair<const char*, const char*> cas[] = {{"set_audio", "son"},
                                                       {"audio_monitor", "son"},
                                                       {"set_casque", "son"},
                                                       {"start_stream", "direct"},
                                                       {"test_clap", "synchro"}};
    AppDirect app;
    app.actions = &d;
    for (const auto& [nom, volet] : cas) {
        commandes::apply(app, {{"action", nom}});
        const auto e = app.hub()->recent_log(1).at(0);
        EXPECT_EQ(e.msg, std::string("Commande « ") + nom + " » refusée : ValueError — non");
        EXPECT_EQ(e.volet, volet) << nom;
    }
}

// ---- the phone door -------------------------------------------------------------------------------

TEST(PorteTelephone, WishSavedThenHandedToTheServer) {
    struct Cas {
        Json commande;
        std::vector<std::string> appels;
    };
    const std::vector<Cas> cas = {
        {{{"action", "telecommande_reseau"}},
         {"telecommande_reseau false", "save_prefs", "ouvrir_reseau false -"}},
        {{{"action", "telecommande_reseau"}, {"value", true}},
         {"telecommande_reseau true", "save_prefs", "ouvrir_reseau true -"}},
        {{{"action", "telecommande_reseau"}, {"value", "oui"}, {"interface", nullptr}},
         {"telecommande_reseau true", "save_prefs", "ouvrir_reseau true -"}},
        {{{"action", "telecommande_reseau"}, {"value", 1}, {"interface", ""}},
         {"telecommande_reseau true", "save_prefs", "ouvrir_reseau true ''"}},
        {{{"action", "telecommande_reseau"}, {"value", 0}, {"interface", "192.168.1.20"}},
         {"telecommande_reseau false", "save_prefs", "ouvrir_reseau false '192.168.1.20'"}},
        {{{"action", "telecommande_interface"}}, {"choisir_interface -"}},
        {{{"action", "telecommande_interface"}, {"value", ""}}, {"choisir_interface -"}},
        {{{"action", "telecommande_interface"}, {"value", nullptr}}, {"choisir_interface -"}},
        {{{"action", "telecommande_interface"}, {"value", "10.0.0.7"}}, {"choisir_interface '10.0.0.7'"}},
    };
    for (const auto& c : cas) {
        AppDirect app;
        commandes::apply(app, c.commande);
        EXPECT_EQ(app.appels, c.appels) << c.commande;
    }
}

TEST(PorteTelephone, RealDoorRecordsTheWishAndRefusesAPublicCard) {
    auto hub = std::make_shared<Hub>();
    server::telecommande::WebTelecommande porte(hub, fs::temp_directory_path());
    AppDirect app;
    app.porte = &porte;
    essai::CaptureJournal journal;

    commandes::apply(app, {{"action", "telecommande_reseau"}, {"value", true}, {"interface", "192.168.1.20"}});
    EXPECT_TRUE(porte.reseau_voulu());
    EXPECT_EQ(porte.interface_voulue(), std::optional<std::string>("192.168.1.20"));

    // A public address, then a card name: refused, the choice stays, the wish is still saved.
    commandes::apply(app, {{"action", "telecommande_reseau"}, {"value", true}, {"interface", "8.8.8.8"}});
    commandes::apply(app, {{"action", "telecommande_interface"}, {"value", "wlan0"}});
    EXPECT_EQ(porte.interface_voulue(), std::optional<std::string>("192.168.1.20"));
    EXPECT_EQ(app.sauvegardes, 2);
    EXPECT_EQ(app.voulu, std::optional<bool>(true));
    int refus = 0;
    for (const auto& m : journal.messages())
        if (m == "Télécommande : interface refusée '8.8.8.8' (adresse non privée)" ||
            m == "Télécommande : interface refusée 'wlan0' (adresse non privée)")
            ++refus;
    EXPECT_EQ(refus, 2);

    // An empty interface clears the choice; the wish follows "value".
    commandes::apply(app, {{"action", "telecommande_reseau"}, {"interface", ""}});
    EXPECT_FALSE(porte.reseau_voulu());
    EXPECT_EQ(porte.interface_voulue(), std::nullopt);
    EXPECT_TRUE(app.page("error").empty());
}

// ---- the saved streaming settings ------------------------------------------------------------------

class ReglagesDiffusion : public ::testing::Test {
protected:
    void SetUp() override {
        dossier = fs::temp_directory_path() / ("vistrel-direct-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        fichier = std::make_shared<store::StreamStore>(dossier / "streaming.json");
        actions = std::make_unique<app::StreamingActions>(cfg, fichier, app.hub_, [this] { return cameras; });
        app.actions = actions.get();
    }
    void TearDown() override { fs::remove_all(dossier); }
    Json sur_disque() const { return fichier->load(); }
    void commande(const Json& c) { commandes::apply(app, c); }

    fs::path dossier;
    Json cfg = Json::object();
    bool cameras = true;
    std::shared_ptr<store::StreamStore> fichier;
    AppDirect app;
    std::unique_ptr<app::StreamingActions> actions;
};

TEST_F(ReglagesDiffusion, DestinationsSavedAndAnEmptyKeyKeepsTheStoredOne) {
    commande({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "twitch"}, {"stream_key", " live_123 "}, {"enabled", true}},
                                {{"target", "custom"}, {"url", "rtmp://127.0.0.1/app/cle"}}}},
              {"bitrate", 6000}});
    Json attendu = {{"destinations",
                     {{{"target", "twitch"}, {"stream_key", "live_123"}, {"url", ""}},
                      {{"target", "custom"}, {"stream_key", ""}, {"url", "rtmp://127.0.0.1/app/cle"}}}},
                    {"bitrate", "6000"}};
    EXPECT_EQ(sur_disque(), attendu);

    // The page sends back what the status shows: no key, no address. Both are kept.
    commande({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "custom"}}, {{"target", "twitch"}, {"stream_key", ""}}}}});
    EXPECT_EQ(sur_disque()["destinations"],
              (Json{{{"target", "custom"}, {"stream_key", ""}, {"url", "rtmp://127.0.0.1/app/cle"}},
                    {{"target", "twitch"}, {"stream_key", "live_123"}, {"url", ""}}}));
    // An empty list, no bitrate: nothing changes.
    commande({{"action", "save_stream_destinations"}, {"destinations", Json::array()}, {"bitrate", nullptr}});
    EXPECT_EQ(sur_disque()["bitrate"], "6000");
    EXPECT_EQ(sur_disque()["destinations"].size(), 2u);
    EXPECT_TRUE(app.page().empty());
}

// A stream key pasted inside a custom address never comes back in the status: addresses shown
// have their credentials masked and, for a custom server, a key-looking last segment after the
// application's name. The page sends the shown address back: the saved one stays whole.
TEST_F(ReglagesDiffusion, AKeyPastedInACustomAddressIsMaskedInTheStatus) {
    const std::string cle = "abcd-1234-efgh-5678-ijkl";
    const std::string adresse = "rtmp://moi:secret@127.0.0.1:1935/live2/" + cle;
    commande({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "custom"}, {"url", adresse}},
                                {{"target", "file"}, {"url", (dossier / "enregistrements").string()}}}}});
    const Json statut = actions->streaming_status();
    const std::string texte = statut.dump();
    EXPECT_EQ(texte.find(cle), std::string::npos) << texte;
    EXPECT_EQ(texte.find("secret"), std::string::npos) << texte;
    EXPECT_EQ(statut["saved_destinations"][0]["url"], "rtmp://127.0.0.1:1935/live2/***");
    EXPECT_EQ(statut["config"]["destinations"][0]["url"], "rtmp://127.0.0.1:1935/live2/***");
    EXPECT_EQ(statut["saved_destinations"][1]["url"], (dossier / "enregistrements").string());

    // Sent back as shown, with no key: the saved address is kept as it was.
    commande({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "custom"}, {"url", "rtmp://127.0.0.1:1935/live2/***"}}}}});
    EXPECT_EQ(sur_disque()["destinations"][0]["url"], adresse);

    // The older flat form is shown the same way.
    cfg = {{"target", "custom"}, {"url", adresse}, {"stream_key", "k"}};
    const Json plat = actions->streaming_status();
    EXPECT_EQ(plat["config"]["url"], "rtmp://127.0.0.1:1935/live2/***");
    EXPECT_EQ(plat.dump().find(cle), std::string::npos);
}

// A key may sit anywhere after the application's name, in any form: every later segment, every
// query value and a fragment are masked by position; the scheme, host, port and application
// name stay as they are.
const std::vector<std::array<std::string, 3>>& adresses_montrees() {
    static const std::vector<std::array<std::string, 3>> cas = {
        {"custom", "rtmp://h/live2/abcd-1234-efgh-5678-ijkl", "rtmp://h/live2/***"},
        {"custom", "rtmps://h:443/app/live_123456789_AbCdEfGh/", "rtmps://h:443/app/***/"},
        {"custom", "rtmp://h/app/FB-1234567890-0-AbCdEfGhIj?x=1", "rtmp://h/app/***?x=***"},
        {"custom", "rtmp://u:p@h/live?key=s3cr3t", "rtmp://h/live?key=***"},
        {"custom", "rtmp://h/live?key=s3cr3t&ordre=2", "rtmp://h/live?key=***&ordre=***"},
        {"custom", "rtmp://h/live?jeton=abcdefgh&key=s3cr3t", "rtmp://h/live?jeton=***&key=***"},
        {"custom", "rtmp://h/live/cam.1234567890123456", "rtmp://h/live/***"},
        {"custom", "rtmp://h/live/abcdefghijklmnopqrst", "rtmp://h/live/***"},
        {"custom", "rtmp://h:1935/live/abcd-1234-efgh-5678-ijkl/suite", "rtmp://h:1935/live/***/***"},
        {"custom", "rtmp://h/live/k", "rtmp://h/live/***"},
        {"custom", "rtmp://h/live?abcd1234efgh5678", "rtmp://h/live?***"},
        {"custom", "rtmp://h/live/abcd%2D1234%5Fefgh%2F5678", "rtmp://h/live/***"},
        {"custom", "rtmp://h/live?%6Bey=s3cr%33t", "rtmp://h/live?%6Bey=***"},
        {"custom", "rtmp://h/live/123456789012345", "rtmp://h/live/***"},
        {"custom", "rtmp://h/live/stream", "rtmp://h/live/***"},
        {"custom", "rtmp://h/live#abcd1234", "rtmp://h/live#***"},
        {"custom", "rtmp://h/live//cle//", "rtmp://h/live//***//"},
        {"custom", "rtmp://h?key=s3cr3t", "rtmp://h?key=***"},
        {"custom", "rtmp://[::1]:1935/app/cle?x=", "rtmp://[::1]:1935/app/***?x="},
        {"custom", "h/app/cle", "h/app/***"},
        // The first segment is the application's name.
        {"custom", "rtmp://h/live", "rtmp://h/live"},
        {"custom", "rtmp://h/live/", "rtmp://h/live/"},
        {"custom", "rtmp://h", "rtmp://h"},
        {"custom", "", ""},
        {"youtube", "rtmp://u:p@h/live2/abcd-1234-efgh-5678-ijkl", "rtmp://h/live2/abcd-1234-efgh-5678-ijkl"},
        {"file", "/home/moi/Vidéos/abcd-1234-efgh-5678-ijkl", "/home/moi/Vidéos/abcd-1234-efgh-5678-ijkl"},
    };
    return cas;
}

TEST(AdresseMontree, ToutCeQuiSuitLeNomDeLApplicationEstMasque) {
    for (const auto& [cible, url, montree] : adresses_montrees()) EXPECT_EQ(output::adresse_montree(cible, url), montree) << url;
}

// What the status gives the Direct panel and GET /api/stream, for each shape: the address as
// shown, never the key; the saved address is unchanged, also when the page sends the shown one
// back.
TEST_F(ReglagesDiffusion, EachShapeOfACustomAddressIsShownMaskedAndSavedWhole) {
    for (const auto& [cible, url, montree] : adresses_montrees()) {
        if (cible != "custom" || url.empty()) continue;
        commande({{"action", "save_stream_destinations"}, {"destinations", {{{"target", "custom"}, {"url", url}}}}});
        ASSERT_EQ(sur_disque()["destinations"][0]["url"], url);
        const Json statut = actions->streaming_status();
        EXPECT_EQ(statut["saved_destinations"][0]["url"], montree) << url;
        EXPECT_EQ(statut["config"]["destinations"][0]["url"], montree) << url;
        commande({{"action", "save_stream_destinations"}, {"destinations", {{{"target", "custom"}, {"url", montree}}}}});
        EXPECT_EQ(sur_disque()["destinations"][0]["url"], url) << montree;
    }
}

// What the live settings keep from a page: numbers as numbers, texts under the one rule. Hostile
// values are refused and reach neither streaming.json, nor the status a page reads, nor the
// engine log, nor the page log; the values that read are kept in the form the engine reads.
TEST_F(ReglagesDiffusion, NothingRawReachesTheSettingsFileTheStatusOrTheLogs) {
    essai::CaptureJournal journal;
    const std::vector<Json> hostiles = {
        "abc", "\x1b]0;titre\x07", std::string("6000\0", 5), "\x1b[2J6000", "6000\u0085", "\u009d" "8;;x", std::string(60000, '7'),
        true, Json::array({1}), Json{{"x", 1}},
    };
    const std::vector<Json (*)(const Json&)> commandes_ = {
        [](const Json& v) { return Json{{"action", "set_audio"}, {"gain", v}}; },
        [](const Json& v) { return Json{{"action", "set_audio"}, {"retard_ms", v}}; },
        [](const Json& v) { return Json{{"action", "save_stream_destinations"}, {"bitrate", v}}; },
        [](const Json& v) { return Json{{"action", "start_stream"}, {"bitrate", v}}; },
    };
    const auto propre = [](const std::string& t) {
        for (const unsigned char c : t)
            if (c < 0x20 || c == 0x7f) return false;
        return t.find("\u0085") == std::string::npos && t.find("\u009d") == std::string::npos;
    };
    // The refusals' page lines in a second of their own each: alike ones collapse within one.
    HorlogeEssai horloge;
    app.hub_ = std::make_shared<Hub>(64, horloge);
    for (const auto& c : commandes_)
        for (const auto& v : hostiles) {
            horloge.avancer(1.0);
            app.oublier();
            commande(c(v));
            EXPECT_EQ(app.page("error").size(), 1u) << c(v).dump().substr(0, 80);
        }
    const std::string disque = sur_disque().dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string statut = actions->streaming_status().dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const auto* t : {&disque, &statut}) {
        EXPECT_LT(t->size(), 2000u) << *t;
        EXPECT_EQ(t->find("\\u00"), std::string::npos) << *t;
        EXPECT_EQ(t->find("abc"), std::string::npos) << *t;
        EXPECT_TRUE(propre(*t)) << *t;
    }
    for (const auto& e : app.hub_->recent_log(200)) EXPECT_TRUE(propre(e.msg)) << e.msg;
    for (const auto& m : journal.messages()) {
        EXPECT_TRUE(propre(m)) << m;
        EXPECT_LT(m.size(), 1000u);
    }

    // What reads is kept as the engine reads it.
    commande({{"action", "set_audio"}, {"gain", 0.5}, {"retard_ms", 250.7}, {"peripherique", " 3 "}});
    commande({{"action", "save_stream_destinations"}, {"bitrate", " 6000K "}});
    EXPECT_EQ(sur_disque()["audio"], (Json{{"peripherique", 3}, {"gain", 0.5}, {"retard_ms", 250}}));
    EXPECT_EQ(sur_disque()["bitrate"], " 6000K ");
    commande({{"action", "start_stream"}, {"bitrate", 4500}});
    EXPECT_EQ(sur_disque()["bitrate"], "4500");
}

TEST_F(ReglagesDiffusion, FlatSettingsGiveWayToTheList) {
    cfg = {{"target", "youtube"}, {"stream_key", "ancienne"}, {"url", ""}};
    commande({{"action", "save_stream_destinations"}, {"destinations", {{{"target", "youtube"}}}}});
    // The flat key was the saved key of that target: carried into the list, the flat members go.
    EXPECT_EQ(sur_disque(), (Json{{"url", ""}, {"destinations", {{{"target", "youtube"}, {"stream_key", "ancienne"}, {"url", ""}}}}}));
}

TEST_F(ReglagesDiffusion, QualityClampedAndUnconvertibleSkipped) {
    struct Cas {
        Json membres;
        Json attendu;  // the saved quality members after the command
    };
    const std::vector<Cas> cas = {
        {{{"fps", 120}}, {{"fps", 60}}},
        {{{"fps", 3}}, {{"fps", 10}}},
        {{{"fps", "25"}}, {{"fps", 25}}},
        {{{"fps", 29.97}}, {{"fps", 29}}},
        {{{"fps", "vite"}}, Json::object()},
        {{{"hauteur", 4320}}, {{"hauteur", 2160}}},
        {{{"hauteur", -5}}, {{"hauteur", 0}}},
        {{{"hauteur", "7.5"}}, Json::object()},
        {{{"hauteur", nullptr}}, Json::object()},
        {{{"preset", "ultrafast"}, {"encoder", "libx264"}}, {{"preset", "ultrafast"}, {"encoder", "libx264"}}},
        {{{"preset", "slow"}, {"encoder", "nvenc"}}, Json::object()},
        {{{"preset", 1}}, Json::object()},
    };
    for (const auto& c : cas) {
        cfg = Json::object();
        fs::remove(fichier->path);
        Json commande_ = c.membres;
        commande_["action"] = "save_stream_destinations";
        commande(commande_);
        Json q = Json::object();
        for (const char* cle : {"hauteur", "fps", "preset", "encoder"})
            if (cfg.contains(cle)) q[cle] = cfg[cle];
        EXPECT_EQ(q, c.attendu) << c.membres;
        // Nothing taken: no file written.
        EXPECT_EQ(fs::exists(fichier->path), !c.attendu.empty()) << c.membres;
    }
}

TEST_F(ReglagesDiffusion, StartSavesTheWishAndStopWithdrawsIt) {
    commande({{"action", "start_stream"}, {"bitrate", 2500}, {"target", "custom"}, {"url", " rtmp://127.0.0.1/a "}});
    // The options in the order the command gives them.
    EXPECT_EQ(sur_disque(), (Json{{"bitrate", "2500"}, {"target", "custom"}, {"stream_key", ""},
                                  {"url", "rtmp://127.0.0.1/a"}, {"enabled", true}}));
    commande({{"action", "start_stream"}, {"destinations", {{{"target", "custom"}, {"stream_key", "k2"}}}}});
    EXPECT_EQ(sur_disque()["destinations"], (Json{{{"target", "custom"}, {"stream_key", "k2"}, {"url", "rtmp://127.0.0.1/a"}}}));
    EXPECT_FALSE(sur_disque().contains("target"));
    commande({{"action", "stop_stream"}});
    EXPECT_EQ(sur_disque()["enabled"], false);

    // Without a camera: the refusal, nothing saved.
    cameras = false;
    fs::remove(fichier->path);
    commande({{"action", "start_stream"}, {"stream_key", "k3"}});
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Ajoute d'abord une caméra à la régie"});
    EXPECT_FALSE(fs::exists(fichier->path));
    EXPECT_EQ(cfg["enabled"], false);
}

// A value the page or the file could not read back (NaN, an infinity) or of the wrong kind is
// refused at the command: nothing saved, one clear line.
TEST_F(ReglagesDiffusion, SoundAndDestinationValuesThatCannotBeReadBackAreRefused) {
    const double infini = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string finie = "ValueError — une valeur numérique finie est requise";
    struct Cas {
        Json commande;
        std::string refus;
    };
    const std::vector<Cas> cas = {
        {lire_json(R"({"action": "set_audio", "peripherique": 1e400})"), finie},
        {lire_json(R"({"action": "set_audio", "gain": NaN})"), finie},
        {{{"action", "set_audio"}, {"retard_ms", -infini}}, finie},
        {{{"action", "set_audio"}, {"camera", nan}}, finie},
        {{{"action", "set_audio"}, {"source", 5e-324}}, "TypeError — source : un texte est requis, pas réel"},
        {{{"action", "set_audio"}, {"source", {{"a", 1}}}}, "TypeError — source : un texte est requis, pas dictionnaire"},
        {{{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", 9223372036854775807LL}},
         "ValueError — Périphérique audio refusé : index 9223372036854775807 hors de 0 à 10000"},
        {{{"action", "set_audio"}, {"peripherique", -1}}, "ValueError — Périphérique audio refusé : index -1 hors de 0 à 10000"},
        {{{"action", "set_audio"}, {"camera", 0}}, "ValueError — Caméra du son refusée : identifiant 0 hors limites"},
        {{{"action", "set_audio"}, {"camera", "deux"}}, "ValueError — "},
        {{{"action", "set_audio"}, {"peripherique", 3}, {"nom_peripherique", 7}},
         "TypeError — nom_peripherique : un texte est requis, pas entier"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", 7}},
         "TypeError — nom_peripherique : un texte est requis, pas entier"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", Json::array({"casque_a"})}},
         "TypeError — nom_peripherique : un texte est requis, pas liste"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", std::string(2000, 'c')}},
         "ValueError — nom_peripherique : 1024 caractères au plus"},
        {{{"action", "set_casque"}, {"peripherique", 2}, {"nom_peripherique", std::string("casque\0a", 8)}},
         "ValueError — nom_peripherique : un texte ne peut pas contenir de caractères de contrôle"},
        // A name the engine never listed.
        {{{"action", "set_audio"}, {"peripherique", 3}, {"nom_peripherique", "micro\tb"}},
         "ValueError — nom_peripherique : un texte ne peut pas contenir de caractères de contrôle"},
        {{{"action", "save_stream_destinations"}, {"destinations", {{{"target", 5e-324}}}}},
         "TypeError — target : un texte est requis, pas réel"},
        {{{"action", "save_stream_destinations"}, {"destinations", {{{"target", "custom"}, {"url", {{"x", 1}}}}}}},
         "TypeError — url : un texte est requis, pas dictionnaire"},
        {{{"action", "start_stream"}, {"url", 5e-324}}, "TypeError — url : un texte est requis, pas réel"},
        {{{"action", "start_stream"}, {"destinations", {{{"target", "twitch"}, {"stream_key", 12}}}}},
         "TypeError — stream_key : un texte est requis, pas entier"},
    };
    // The same refusal repeated within a second is held back: a second apart, each is written.
    HorlogeEssai horloge;
    app.hub_ = std::make_shared<Hub>(64, horloge);
    for (const auto& c : cas) {
        horloge.avancer(1.0);
        cfg = Json::object();
        fs::remove(fichier->path);
        const std::size_t avant = app.page("error").size();
        commande(c.commande);
        const auto erreurs = app.page("error");
        ASSERT_EQ(erreurs.size(), avant + 1) << c.commande.dump();
        const std::string debut = "Commande « " + c.commande["action"].get<std::string>() + " » refusée : " + c.refus;
        EXPECT_EQ(erreurs.back().rfind(debut, 0), 0u) << erreurs.back();
        EXPECT_EQ(cfg, Json::object()) << c.commande.dump();
        EXPECT_FALSE(fs::exists(fichier->path)) << c.commande.dump();
    }
    // What the sound panel sends stays taken.
    commande({{"action", "set_audio"}, {"source", "peripherique"}, {"peripherique", "3"}, {"gain", 0.5}});
    commande({{"action", "set_audio"}, {"peripherique", ""}, {"camera", nullptr}, {"retard_ms", 80}});
    EXPECT_EQ(cfg["audio"], (Json{{"source", "peripherique"}, {"peripherique", ""}, {"gain", 0.5}, {"camera", nullptr},
                                  {"retard_ms", 80}}));
}

// Numbers no encoder or sound path can use never reach streaming.json nor the status a page
// reads: a negative bit rate is refused, one past the bound kept as the bound, an empty or zero
// one is no rate; a negative gain or delay is 0, a delay past the source's ring its bound; a null
// gain or delay is no value. Either way the saved values stay when nothing usable came.
TEST_F(ReglagesDiffusion, UnusableNumbersAreRefusedOrBoundedAndNullIsAbsent) {
    const std::string positif = "ValueError — bitrate : un débit positif en kb/s est requis (par exemple 4500k)";
    const std::string borne = std::to_string(output::DEBIT_MAX_KBS);
    struct Cas {
        Json commande;
        std::string refus;  // the page line's end, empty when taken
        Json bitrate;       // the saved value after the command
        Json gain;
        Json retard_ms;
    };
    const std::vector<Cas> cas = {
        {{{"action", "save_stream_destinations"}, {"bitrate", -5}}, positif, "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", -5}}, positif, "6000", 0.5, 250},
        {{{"action", "save_stream_destinations"}, {"bitrate", "-5k"}}, positif, "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", " -5 "}}, positif, "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", 0}}, "", "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", "0k"}}, "", "6000", 0.5, 250},
        {{{"action", "save_stream_destinations"}, {"bitrate", "0"}}, "", "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", ""}}, "", "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", " k "}}, "", "6000", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", 9007199254740993LL}}, "", borne, 0.5, 250},
        {{{"action", "save_stream_destinations"}, {"bitrate", 9007199254740993LL}}, "", borne, 0.5, 250},
        {{{"action", "save_stream_destinations"}, {"bitrate", "9007199254740993k"}}, "", borne, 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", 100001}}, "", borne, 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", "100000k"}}, "", "100000k", 0.5, 250},
        {{{"action", "start_stream"}, {"bitrate", 1}}, "", "1", 0.5, 250},
        {{{"action", "set_audio"}, {"gain", nullptr}}, "", "6000", 0.5, 250},
        {{{"action", "set_audio"}, {"retard_ms", nullptr}}, "", "6000", 0.5, 250},
        {{{"action", "set_audio"}, {"gain", nullptr}, {"retard_ms", nullptr}, {"source", "silence"}}, "", "6000", 0.5, 250},
        {{{"action", "set_audio"}, {"gain", -5}}, "", "6000", 0.0, 250},
        {{{"action", "set_audio"}, {"gain", 1e300}}, "", "6000", audio::GAIN_MAX, 250},
        {{{"action", "set_audio"}, {"gain", 0}}, "", "6000", 0.0, 250},
        {{{"action", "set_audio"}, {"retard_ms", -5}}, "", "6000", 0.5, 0},
        {{{"action", "set_audio"}, {"retard_ms", 2001}}, "", "6000", 0.5, audio::RETARD_MAX_MS},
        {{{"action", "set_audio"}, {"retard_ms", 2000}}, "", "6000", 0.5, 2000},
    };
    HorlogeEssai horloge;
    app.hub_ = std::make_shared<Hub>(64, horloge);
    for (const auto& c : cas) {
        horloge.avancer(1.0);
        cfg = {{"bitrate", "6000"}, {"audio", {{"gain", 0.5}, {"retard_ms", 250}}}};
        app.oublier();
        commande(c.commande);
        const auto erreurs = app.page("error");
        if (c.refus.empty()) {
            EXPECT_TRUE(erreurs.empty()) << c.commande << " " << (erreurs.empty() ? "" : erreurs[0]);
        } else {
            ASSERT_EQ(erreurs.size(), 1u) << c.commande;
            EXPECT_EQ(erreurs[0], "Commande « " + c.commande["action"].get<std::string>() + " » refusée : " + c.refus);
        }
        // What streaming.json receives (a gain or a delay is written a little later) and what
        // /api/stream serves.
        const Json statut = actions->streaming_status();
        for (const Json* r : std::initializer_list<const Json*>{&cfg, &statut["config"]}) {
            EXPECT_EQ((*r)["bitrate"], c.bitrate) << c.commande << " " << *r;
            EXPECT_EQ((*r)["audio"]["gain"], c.gain) << c.commande << " " << *r;
            EXPECT_EQ((*r)["audio"]["retard_ms"], c.retard_ms) << c.commande << " " << *r;
        }
        EXPECT_EQ(statut["audio"]["gain"], c.gain) << c.commande;
        EXPECT_EQ(statut["audio"]["retard_ms"], c.retard_ms) << c.commande;
    }
}

// The sound may follow any camera of the book, and the configuration's camera (-1, in no book)
// while it is open; an id neither in the book's bounds nor open is refused.
TEST_F(ReglagesDiffusion, TheSoundFollowsTheConfigurationsCameraWhileItIsOpen) {
    struct Cas {
        std::int64_t camera;
        bool ouverte;
        bool prise;
    };
    const std::vector<Cas> cas = {{-1, true, true}, {-1, false, false}, {0, false, false}, {7, false, true}, {7, true, true}};
    HorlogeEssai horloge;
    app.hub_ = std::make_shared<Hub>(64, horloge);
    for (const auto& c : cas) {
        horloge.avancer(1.0);
        cfg = Json::object();
        app.cameras_ouvertes.clear();
        if (c.ouverte)
            app.cameras_ouvertes.emplace_back(
                c.camera, studio::CameraRuntime::creer(Json{{"id", c.camera}, {"name", "Caméra réseau"}},
                                                      Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/x"}}));
        const std::size_t avant = app.page("error").size();
        commande({{"action", "set_audio"}, {"camera", c.camera}});
        const std::string quoi = std::to_string(c.camera) + (c.ouverte ? " ouverte" : " fermée");
        if (c.prise) {
            EXPECT_EQ(app.page("error").size(), avant) << quoi << " : " << app.page("error").back();
            EXPECT_EQ(cfg["audio"]["camera"], c.camera) << quoi;
            EXPECT_EQ(sur_disque()["audio"]["camera"], c.camera) << quoi;
        } else {
            ASSERT_EQ(app.page("error").size(), avant + 1) << quoi;
            const std::string refus = "Commande « set_audio » refusée : ValueError — Caméra du son refusée : identifiant " +
                                      std::to_string(c.camera) + " hors limites";
            EXPECT_EQ(app.page("error").back().rfind(refus, 0), 0u) << app.page("error").back();
            EXPECT_EQ(cfg, Json::object()) << quoi;
        }
    }
}

// A file written before these values were refused: read as no value, so that the defaults apply
// and the status the page asks for is JSON a browser reads.
TEST_F(ReglagesDiffusion, AFileHoldingNonFiniteNumbersIsReadWithTheirDefaults) {
    {
        std::ofstream f(fichier->path);
        f << R"({"audio": {"source": "peripherique", "peripherique": Infinity, "gain": NaN, "retard_ms": -Infinity},)"
             R"( "destinations": [{"target": "custom", "url": "rtmp://127.0.0.1/a", "x": [NaN]}]})";
    }
    cfg = fichier->load();
    EXPECT_EQ(cfg["audio"], (Json{{"source", "peripherique"}, {"peripherique", nullptr}, {"gain", nullptr},
                                  {"retard_ms", nullptr}}));
    EXPECT_EQ(cfg["destinations"][0]["x"], Json::array({nullptr}));
    const Json son = app::audio_config(cfg);
    EXPECT_EQ(son["gain"], 1.0);
    EXPECT_EQ(son["retard_ms"], 120);
    EXPECT_EQ(son["peripherique"], nullptr);
    const std::string statut = ecrire_json(actions->streaming_status(), FormeJson::compacte);
    // The strict reader, as a browser's: it refuses NaN and Infinity.
    EXPECT_TRUE(nlohmann::json::accept(statut)) << statut;
}

TEST_F(ReglagesDiffusion, TheKeyTravelsOnlyIntoTheFile) {
    essai::CaptureJournal journal;
    const std::string cle = "cle-secrete-9f8e7d";
    commande({{"action", "save_stream_destinations"},
              {"destinations", {{{"target", "youtube"}, {"stream_key", cle}}, {{"target", "file"}, {"url", "/tmp/x"}}}}});
    commande({{"action", "start_stream"}, {"destinations", {{{"target", "youtube"}, {"stream_key", cle + " "}}}}});
    commande({{"action", "stop_stream"}});

    const Json statut = actions->streaming_status();
    EXPECT_EQ(statut["saved_destinations"], (Json{{{"target", "youtube"}, {"url", ""}, {"has_key", true}}}));
    EXPECT_EQ(statut.dump().find(cle), std::string::npos);
    for (const auto& e : app.hub_->recent_log(200)) EXPECT_EQ(e.msg.find(cle), std::string::npos) << e.msg;
    for (const auto& m : journal.messages()) EXPECT_EQ(m.find(cle), std::string::npos) << m;

    // Stored, for the streamer only: the file is the owner's alone.
    EXPECT_EQ(sur_disque()["destinations"][0]["stream_key"], cle);
    struct stat st {};
    ASSERT_EQ(::stat(fichier->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vistrel::server::commandes
