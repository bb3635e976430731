// Source and camera-book commands: the source configuration of each kind over the configured
// video section with its four refusals, each handler's one call with its members converted,
// the video format on the camera's settings queue, and the camera order handed to the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commandes/essai_regie.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/server/commandes/sources.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppRegie;
using essai_commandes::PontEssai;
using essai_commandes::RegieFichiers;

const Json VIDEO = {{"drop_late_frames", false}, {"loop", false}, {"device", "Cam du fichier"}, {"width", 640}};

void configurer(AppRegie& app) {
    app.configuration = std::make_shared<const Json>(Json{{"video", VIDEO}, {"server", {{"port", 1}}}});
}

TEST(Sources, RegisteredInTheirOrder) {
    TableCommandes t;
    enregistrer_sources(t);
    const std::vector<std::string> attendus = {"set_camera_role", "rename_camera",       "set_source",  "add_camera",
                                               "stop_source",     "save_camera",         "delete_saved", "set_camera_autostart",
                                               "set_vformat",     "cameras_reorder"};
    EXPECT_EQ(t.noms(), attendus);
    for (const auto& nom : attendus) EXPECT_EQ(_COMMANDES().trouver(nom), t.trouver(nom)) << nom;
}

TEST(Sources, SourceConfigurationOfEachKind) {
    const std::string cent(100, 'e'), cent_cinquante(150, 'd');
    struct Cas {
        Json cmd;
        Json attendu;  // the members set over the video section; null member: removed
    };
    const std::vector<Cas> cas = {
        {Json::object(), {{"source", "usb"}, {"index", 0}, {"label", ""}, {"url", ""}, {"device", nullptr}}},
        {{{"index", 2.7}}, {{"source", "usb"}, {"index", 2}, {"label", ""}, {"url", ""}, {"device", nullptr}}},
        {{{"index", " 3 "}, {"device", "  Logi  "}}, {{"source", "usb"}, {"index", 3}, {"label", ""}, {"url", ""}, {"device", "Logi"}}},
        {{{"device", "   "}, {"label", "Cam"}}, {{"source", "usb"}, {"index", 0}, {"label", "Cam"}, {"url", ""}, {"device", nullptr}}},
        {{{"label", "  Cam  "}}, {{"source", "usb"}, {"index", 0}, {"label", "  Cam  "}, {"url", ""}, {"device", "Cam"}}},
        {{{"label", cent}, {"device", cent_cinquante}},
         {{"source", "usb"}, {"index", 0}, {"label", cent.substr(0, 80)}, {"url", ""}, {"device", cent_cinquante.substr(0, 120)}}},
        {{{"kind", "rtsp"}, {"url", " rtsp://127.0.0.1/live "}, {"label", "Nef"}, {"index", 5}},
         {{"source", "rtsp"}, {"url", "rtsp://127.0.0.1/live"}, {"index", 0}, {"label", "Nef"}, {"device", "Cam du fichier"}}},
        {{{"kind", "ndi"}, {"url", "STUDIO (Cam 1)"}},
         {{"source", "ndi"}, {"url", "STUDIO (Cam 1)"}, {"index", 0}, {"label", ""}, {"device", "Cam du fichier"}}},
        {{{"kind", "file"}, {"path", " /tmp/clip.mp4 "}, {"label", "x"}},
         {{"source", "file"}, {"url", "/tmp/clip.mp4"}, {"index", 0}, {"label", ""}, {"loop", true}, {"device", "Cam du fichier"}}},
    };
    AppRegie app;
    configurer(app);
    for (const auto& c : cas) {
        Json attendu = VIDEO;
        for (auto it = c.attendu.begin(); it != c.attendu.end(); ++it) {
            if (it.value().is_null())
                attendu.erase(it.key());
            else
                attendu[it.key()] = it.value();
        }
        EXPECT_EQ(_source_config(app, c.cmd), attendu) << c.cmd.dump();
    }
    EXPECT_EQ(app.configuration->at("video"), VIDEO) << "the section itself is never changed";
    // Without a configuration, nothing but the kind's members.
    AppRegie nue;
    EXPECT_EQ(_source_config(nue, {{"kind", "file"}, {"path", "/a.mp4"}}),
              (Json{{"source", "file"}, {"url", "/a.mp4"}, {"index", 0}, {"label", ""}, {"loop", true}}));
}

TEST(Sources, SourceConfigurationRefusals) {
    struct Cas {
        Json cmd;
        std::string refus;
    };
    const std::vector<Cas> cas = {
        {{{"kind", "USB"}}, "ValueError — Type de source inconnu : USB"},
        {{{"kind", "hdmi"}}, "ValueError — Type de source inconnu : hdmi"},
        {{{"index", -1}}, "ValueError — Sélectionnez un périphérique USB"},
        {{{"index", "deux"}}, "ValueError — "},
        {{{"index", nullptr}}, "TypeError — "},
        {{{"index", 9223372036854775807LL}}, "ValueError — Périphérique USB refusé : index 9223372036854775807 hors de 0 à 255"},
        {{{"index", 256}}, "ValueError — Périphérique USB refusé : index 256 hors de 0 à 255"},
        {{{"kind", "rtsp"}, {"url", "   "}}, "ValueError — Sélectionnez une source ou saisissez son adresse"},
        {{{"kind", "ndi"}}, "ValueError — Sélectionnez une source ou saisissez son adresse"},
        {{{"kind", "file"}, {"url", "/tmp/clip.mp4"}}, "ValueError — Sélectionnez un fichier vidéo"},
    };
    for (const char* action : {"set_source", "add_camera"}) {
        for (auto c : cas) {
            AppRegie app;
    configurer(app);
            c.cmd["action"] = action;
            commandes::apply(app, c.cmd);
            EXPECT_TRUE(app.sources.empty()) << c.cmd.dump();
            const auto e = app.page("error");
            ASSERT_EQ(e.size(), 1u) << c.cmd.dump();
            const std::string debut = std::string("Commande « ") + action + " » refusée : " + c.refus;
            EXPECT_EQ(e[0].rfind(debut, 0), 0u) << e[0];
        }
    }
}

TEST(Sources, EachCommandMakesItsOneCall) {
    struct Cas {
        Json cmd;
        Json appel;  // null: refused, no call
    };
    const Json usb = [] {
        Json v = VIDEO;
        v.erase("device");
        v.update(Json{{"source", "usb"}, {"index", 1}, {"label", ""}, {"url", ""}});
        return v;
    }();
    const std::vector<Cas> cas = {
        {{{"action", "set_source"}, {"index", 1}}, {{"open_source", usb}}},
        {{{"action", "add_camera"}, {"name", "Nef"}, {"index", 1}, {"modele", "Rivuvuv D420A (usine)"}},
         {{"add_camera", Json::array({"Nef", usb, "Rivuvuv D420A (usine)"})}}},
        {{{"action", "add_camera"}, {"index", 1}}, {{"add_camera", Json::array({"", usb, ""})}}},
        {{{"action", "save_camera"}}, {{"save_current_camera", ""}}},
        {{{"action", "save_camera"}, {"name", "Chaire"}}, {{"save_current_camera", "Chaire"}}},
        {{{"action", "delete_saved"}, {"id", "4"}}, {{"delete_saved_camera", 4}}},
        {{{"action", "delete_saved"}, {"camera_id", 4}}, nullptr},
        {{{"action", "rename_camera"}, {"camera_id", 2}, {"name", "  "}}, {{"rename_saved_camera", Json::array({2, "  "})}}},
        {{{"action", "rename_camera"}, {"name", "Nef"}}, nullptr},
        {{{"action", "set_camera_role"}, {"camera_id", 3}}, {{"set_camera_role", Json::array({3, "fixe"})}}},
        {{{"action", "set_camera_role"}, {"camera_id", 3}, {"role", "PTZ"}}, {{"set_camera_role", Json::array({3, "PTZ"})}}},
        {{{"action", "set_camera_autostart"}, {"id", 5}}, {{"set_camera_autostart", Json::array({5, false})}}},
        {{{"action", "set_camera_autostart"}, {"camera_id", 6}, {"id", 5}, {"value", "false"}},
         {{"set_camera_autostart", Json::array({6, true})}}},
        {{{"action", "set_camera_autostart"}, {"camera_id", nullptr}, {"id", 5}, {"value", true}}, nullptr},
        {{{"action", "set_camera_autostart"}, {"value", true}}, nullptr},
        {{{"action", "set_camera_autostart"}, {"id", 5}, {"value", ""}}, {{"set_camera_autostart", Json::array({5, false})}}},
    };
    for (const auto& c : cas) {
        AppRegie app;
    configurer(app);
        commandes::apply(app, c.cmd);
        if (c.appel.is_null()) {
            EXPECT_TRUE(app.sources.empty()) << c.cmd.dump();
            EXPECT_EQ(app.page("error").size(), 1u) << c.cmd.dump();
        } else {
            EXPECT_EQ(app.sources, std::vector<Json>{c.appel}) << c.cmd.dump();
            EXPECT_TRUE(app.page().empty()) << c.cmd.dump();
        }
    }
    AppRegie app;
    commandes::apply(app, {{"action", "delete_saved"}});
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Commande « delete_saved » refusée : KeyError — membre requis absent : id"});
    // Closing a source says so whether one was open or not.
    commandes::apply(app, {{"action", "stop_source"}});
    const std::vector<Json> fermeture = {Json{{"close_source", nullptr}}};
    EXPECT_EQ(app.sources, fermeture);
    EXPECT_EQ(app.page("info"), std::vector<std::string>{"Source fermée"});
}

// A camera's name is a text without control characters: anything else is refused, never saved as
// its text form.
TEST(Sources, CameraNamesAreTextsWithoutControlCharacters) {
    const std::string controle = "ValueError — name : un nom ne peut pas contenir de caractères de contrôle";
    struct Cas {
        Json cmd;
        std::string refus;
    };
    const std::vector<Cas> cas = {
        {{{"action", "add_camera"}, {"name", std::string("Nef\0", 4)}, {"index", 1}}, controle},
        {{{"action", "add_camera"}, {"name", "Nef\x1b[31m"}, {"index", 1}}, controle},
        {{{"action", "add_camera"}, {"name", {{"nom", "Nef"}}}, {"index", 1}},
         "TypeError — name : un texte est requis, pas dictionnaire"},
        {{{"action", "save_camera"}, {"name", "Chaire\n2"}}, controle},
        {{{"action", "save_camera"}, {"name", {"Chaire"}}}, "TypeError — name : un texte est requis, pas liste"},
        {{{"action", "rename_camera"}, {"camera_id", 2}, {"name", "Nef\u0085"}}, controle},
        {{{"action", "rename_camera"}, {"camera_id", 2}, {"name", {{"a", 1}}}},
         "TypeError — name : un texte est requis, pas dictionnaire"},
    };
    for (const auto& c : cas) {
        AppRegie app;
        configurer(app);
        commandes::apply(app, c.cmd);
        EXPECT_TRUE(app.sources.empty()) << c.cmd.dump();
        const auto e = app.page("error");
        ASSERT_EQ(e.size(), 1u) << c.cmd.dump();
        const std::string debut = "Commande « " + c.cmd["action"].get<std::string>() + " » refusée : " + c.refus;
        EXPECT_EQ(e[0].rfind(debut, 0), 0u) << e[0];
    }
    // Accents, blanks and symbols stay names, a number is named by its digits; null is no name.
    AppRegie app;
    configurer(app);
    commandes::apply(app, {{"action", "save_camera"}, {"name", "  Chœur — côté ✝ "}});
    commandes::apply(app, {{"action", "save_camera"}, {"name", 12}});
    commandes::apply(app, {{"action", "save_camera"}, {"name", nullptr}});
    EXPECT_EQ(app.sources, (std::vector<Json>{{{"save_current_camera", "  Chœur — côté ✝ "}},
                                              {{"save_current_camera", "12"}},
                                              {{"save_current_camera", ""}}}));
    EXPECT_TRUE(app.page().empty());
}

TEST(Sources, CameraOrderOnlyFromAListOfTexts) {
    AppRegie app;
    PontEssai pont;
    app.pont = &pont;
    commandes::apply(app, {{"action", "cameras_reorder"}, {"cles", {"cam:3", "cam:1"}}});
    commandes::apply(app, {{"action", "cameras_reorder"}});
    commandes::apply(app, {{"action", "cameras_reorder"}, {"cles", {"3", "1"}}});
    EXPECT_EQ(pont.appels, (std::vector<std::string>{R"(cameras_reordonner ["cam:3","cam:1"])", "cameras_reordonner []",
                                                      R"(cameras_reordonner ["3","1"])"}));
    // A second apart, so that the bound on one command's lines a second lets each refusal through.
    vistrel::HorlogeEssai horloge;
    app.hub_ = std::make_shared<vistrel::server::Hub>(64, horloge);
    for (const Json& cles : {Json("cam:3"), Json(nullptr), Json(3), Json(true), Json::array({3, 1}),
                             Json::array({"cam:1", nullptr}), Json{{"cam:1", 1}}}) {
        horloge.avancer(1.0);
        commandes::apply(app, {{"action", "cameras_reorder"}, {"cles", cles}});
    }
    EXPECT_EQ(pont.appels.size(), 3u) << "the order is unchanged";
    const auto e = app.page("error");
    ASSERT_EQ(e.size(), 7u);
    for (const auto& l : e) EXPECT_EQ(l.rfind("Commande « cameras_reorder » refusée : TypeError — cles : ", 0), 0u) << l;
}

// The video format: the values of now, on the settings queue of the camera being tuned; a
// waiting format replaced by the next one; nothing without a camera; no negative value sent.
TEST_F(RegieFichiers, VideoFormatOnTheCameraSettingsQueue) {
    studio->select(b);
    const auto rt = studio->runtime(b);
    // Holds the queue as a slow camera would, until released.
    std::mutex m;
    std::condition_variable cv;
    bool occupe = false, libre = false;
    socle()._imaging_en_fond(
        app, *rt, "occupation",
        [&] {
            std::unique_lock l(m);
            occupe = true;
            cv.notify_all();
            cv.wait(l, [&] { return libre; });
        },
        false);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return occupe; }));
    }
    appliquer({{"action", "set_vformat"}, {"width", 1280}, {"height", "720"}, {"fps", 25.9}, {"bitrate", 4000}});
    appliquer({{"action", "set_vformat"}, {"width", 1920}, {"height", 1080}});
    studio->select(a);  // a later selection does not move the waiting job
    appliquer({{"action", "set_vformat"}, {"width", -5}});
    appliquer({{"action", "set_vformat"}, {"fps", "vite"}});
    {
        std::lock_guard l(m);
        libre = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ptz::camera_queue(*rt)->wait_idle(10.0));
    ASSERT_TRUE(ptz::camera_queue(*studio->runtime(a))->wait_idle(10.0));
    {
        std::lock_guard l(app.formats_verrou);
        EXPECT_EQ(app.formats, std::vector<Json>{Json::array({b, 1920, 1080, 0, 0})});
    }
    const auto e = app.page("error");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "Commande « set_vformat » refusée : ValueError — Format vidéo refusé : largeur négative (-5)");
    EXPECT_EQ(e[1].rfind("Commande « set_vformat » refusée : ValueError — ", 0), 0u) << e[1];

    // No camera tuned and none on programme: nothing queued, nothing said.
    studio->close_camera(a);
    studio->close_camera(b);
    app.oublier();
    appliquer({{"action", "set_vformat"}, {"width", 640}});
    EXPECT_TRUE(app.page().empty());
    std::lock_guard l(app.formats_verrou);
    EXPECT_EQ(app.formats.size(), 1u);
}

}  // namespace
}  // namespace vistrel::server::commandes
