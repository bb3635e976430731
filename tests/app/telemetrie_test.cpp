#include "vistrel/app/telemetrie.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"

using namespace vistrel;

namespace {

// An application seen through the publication: values set by the test, every call noted, and
// any value made to fail by name.
struct Application final : app::SourcesTelemetrie {
    std::vector<std::string> appels;
    std::set<std::string> pannes;
    double fps_ = 0.0;
    bool camera = false;  // a programme camera with motors
    bool a_ambiance = false;
    bool a_autopilot = false;
    std::optional<control::Target> analyse_vue;

    void note(const char* nom) {
        appels.emplace_back(nom);
        if (pannes.count(nom)) throw ErreurValeur(std::string(nom) + " en panne");
    }
    double fps() override { return note("fps"), fps_; }
    std::string backend_selectionne() override { return note("ptz_backend"), camera ? "visca" : "null"; }
    bool ptz_connected() override { return note("ptz_connected"), camera; }
    std::pair<std::int64_t, std::int64_t> frame_size() override { return note("frame_size"), std::pair{1920, 1080}; }
    std::function<Json()> pistes_programme() override {
        note("studio pour les pistes");
        return [this] {
            note("tracks");
            return camera ? lire_json(R"([{"id": 7}])") : Json::array();
        };
    }
    std::optional<std::int64_t> designee() override { return note("designee"), camera ? std::optional<std::int64_t>(7) : std::nullopt; }
    std::string piste_designee_nom() override { return note("designee_nom"), camera ? "Élise" : ""; }
    Json pistes_detail() override { return note("tracks_detail"), Json::array(); }
    std::optional<std::int64_t> detail_camera() override { return note("detail_camera"), std::nullopt; }
    Json visee_detail() override { return note("visee_detail"), Json(nullptr); }
    Json fil_detail() override { return note("fil_detail"), Json(nullptr); }
    std::string status() override { return note("status"), "actif"; }
    std::string status_message() override { return note("status_message"), "Prêt"; }
    std::function<Json()> ambiance() override {
        note("detecteur d'ambiance");
        if (!a_ambiance) return {};
        return [this] { return note("ambiance"), lire_json(R"({"etat": "silence"})"); };
    }
    std::string source_label() override { return note("source_label"), camera ? "Scène" : ""; }
    bool source_active() override { return note("source_active"), camera; }
    bool source_pending() override { return note("source_pending"), false; }
    bool diffuse_vraiment() override { return note("streaming"), false; }
    std::string loading() override { return note("loading"), ""; }
    bool models_ready() override { return note("models_ready"), true; }
    bool moteur_perime() override { return note("moteur_perime"), false; }
    double ui_date() override { return note("ui_date"), 1.7e9; }
    Json studio_describe() override { return note("studio"), lire_json(R"({"pgm": 1})"); }
    std::optional<Json> autopilot() override {
        note("autopilot");
        if (!a_autopilot) return std::nullopt;
        return lire_json(R"({"actif": false})");
    }
    Json analyse(const std::optional<control::Target>& target) override {
        note("analyse");
        analyse_vue = target;
        return lire_json(R"({"modeles": []})");
    }
    std::optional<std::int64_t> passe() override { return note("passe"), std::optional<std::int64_t>(415); }
};

control::Target cible(std::int64_t id) {
    control::Target t;
    t.track_id = id;
    return t;
}

struct Banc {
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    app::Confort confort{hub};
    Application a;
    std::shared_ptr<const server::Telemetry> publier(const std::optional<control::Target>& t = std::nullopt,
                                                     const std::optional<control::ControlOutput>& c = std::nullopt) {
        app::_publish_state(*hub, a, confort, t, c);
        return hub->telemetry();
    }
};

}  // namespace

TEST(Telemetrie, OrdreDeCalcul) {
    Banc b;
    b.a.a_ambiance = b.a.a_autopilot = true;
    b.publier();
    EXPECT_EQ(b.a.appels,
              (std::vector<std::string>{"fps", "ptz_backend", "ptz_connected", "frame_size", "studio pour les pistes",
                                        "tracks", "designee", "designee_nom", "tracks_detail", "detail_camera",
                                        "visee_detail", "fil_detail", "status", "status_message",
                                        "detecteur d'ambiance", "ambiance", "source_label", "source_active",
                                        "source_pending", "streaming", "loading", "models_ready", "moteur_perime",
                                        "ui_date", "studio", "autopilot", "analyse", "passe"}));
}

TEST(Telemetrie, TableDesPublications) {
    struct Cas {
        const char* nom;
        double fps;
        bool camera;
        bool avec_cible;
        bool avec_controle;
        const char* attendu;  // the record, without the members every case shares
    };
    control::ControlOutput suivi;
    suivi.in_deadzone = false;
    suivi.has_target = true;
    const std::vector<Cas> cas = {
        {"aucune caméra", 0.0, false, false, false,
         R"({"fps": 0.0, "in_deadzone": true, "has_target": false, "target_id": null, "ptz_backend": "null",)"
         R"( "ptz_connected": false, "tracks": [], "designee": null, "designee_nom": "", "source_label": "",)"
         R"( "source_active": false})"},
        {"caméra au programme", 29.96, true, true, true,
         R"({"fps": 30.0, "in_deadzone": false, "has_target": true, "target_id": 7, "ptz_backend": "visca",)"
         R"( "ptz_connected": true, "tracks": [{"id": 7}], "designee": 7, "designee_nom": "Élise",)"
         R"( "source_label": "Scène", "source_active": true})"},
        {"cible sans sortie du cadreur", 12.34, true, true, false,
         R"({"fps": 12.3, "in_deadzone": true, "has_target": false, "target_id": 7, "ptz_backend": "visca",)"
         R"( "ptz_connected": true, "tracks": [{"id": 7}], "designee": 7, "designee_nom": "Élise",)"
         R"( "source_label": "Scène", "source_active": true})"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc b;
        b.a.fps_ = c.fps;
        b.a.camera = c.camera;
        const auto t = b.publier(c.avec_cible ? std::optional(cible(7)) : std::nullopt,
                                 c.avec_controle ? std::optional(suivi) : std::nullopt);
        const Json d = t->to_dict();
        const Json attendu = lire_json(c.attendu);
        for (const auto& [cle, valeur] : attendu.items()) EXPECT_EQ(d[cle], valeur) << cle;
        EXPECT_TRUE(d["fps"].is_number_float());
        // Without ambiance detector or Auto pilot bridge: empty maps, nothing called for them.
        EXPECT_EQ(d["ambiance"], Json::object());
        EXPECT_EQ(d["autopilot"], Json::object());
        EXPECT_EQ(std::count(b.a.appels.begin(), b.a.appels.end(), "ambiance"), 0);
        EXPECT_EQ(d["frame_width"], 1920);
        EXPECT_EQ(d["studio"], lire_json(R"({"pgm": 1})"));
        EXPECT_EQ(d["ui_date"], 1.7e9);
        EXPECT_TRUE(d["detail_camera"].is_null());
        EXPECT_EQ(d["tracks_detail"], Json::array());
        EXPECT_EQ(t->passe, 415);
        EXPECT_FALSE(d.contains("passe")) << "beside the record, not in it";
        EXPECT_EQ(b.a.analyse_vue.has_value(), c.avec_cible);
    }
    // Members in the record's order.
    Banc b;
    std::vector<std::string> cles;
    const Json record = b.publier()->to_dict();
    for (const auto& [k, v] : record.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"fps", "in_deadzone", "has_target", "target_id", "ptz_backend",
                                              "ptz_connected", "tracks", "designee", "designee_nom", "tracks_detail",
                                              "detail_camera", "frame_width", "frame_height", "status",
                                              "status_message", "source_label", "source_active", "source_pending",
                                              "streaming", "loading", "models_ready", "moteur_perime", "ui_date",
                                              "ambiance", "studio", "autopilot", "analyse", "visee_detail",
                                              "fil_detail"}));
}

TEST(Telemetrie, ConfortEnPanneChaqueFois) {
    essai::CaptureJournal capture({.noms = {"vistrel.app"}});
    Banc b;
    b.a.camera = true;
    b.a.a_ambiance = true;
    b.a.pannes = {"tracks", "ambiance", "visee_detail"};
    std::shared_ptr<const server::Telemetry> derniere;
    for (int i = 0; i < 5; ++i) {
        const auto t = b.publier(cible(7));
        EXPECT_NE(t, derniere);  // a new record at every call
        derniere = t;
        EXPECT_EQ(t->tracks, Json::array());
        EXPECT_EQ(t->ambiance, Json::object());
        EXPECT_TRUE(t->visee_detail.is_null());
        EXPECT_EQ(t->designee_nom, "Élise");  // the rest goes on
    }
    EXPECT_EQ(capture.messages().size(), 3u);
    EXPECT_EQ(b.hub->recent_log().size(), 3u);
    EXPECT_EQ(b.hub->recent_log()[1].msg,
              "Télémétrie : visée de la caméra réglée indisponible (visee_detail en panne) — le reste continue");
}

TEST(Telemetrie, PanneEssentielleNePublieRien) {
    for (const char* nom : {"studio", "analyse", "streaming", "studio pour les pistes"}) {
        SCOPED_TRACE(nom);
        Banc b;
        b.a.a_autopilot = true;
        const auto avant = b.publier();
        b.a.pannes = {nom};
        EXPECT_THROW(b.publier(), ErreurValeur);
        EXPECT_EQ(b.hub->telemetry(), avant);  // the page keeps the previous record
    }
}

TEST(Telemetrie, VueAutopilotEnPanneLaisseSortirLeReste) {
    essai::CaptureJournal capture({.noms = {"vistrel.app"}});
    Banc b;
    b.a.a_autopilot = true;
    b.a.camera = true;
    EXPECT_EQ(b.publier()->autopilot, lire_json(R"({"actif": false})"));
    b.a.pannes = {"autopilot"};
    for (int i = 0; i < 4; ++i) {
        const auto t = b.publier(cible(7));
        EXPECT_EQ(t->autopilot, Json::object());
        EXPECT_EQ(t->target_id, 7);
        EXPECT_EQ(t->analyse, lire_json(R"({"modeles": []})"));
    }
    // One episode, said once; a recovery ends it, and the next failure is said again.
    EXPECT_EQ(capture.messages().size(), 1u);
    ASSERT_EQ(b.hub->recent_log().size(), 1u);
    EXPECT_EQ(b.hub->recent_log()[0].msg,
              "Télémétrie : vue de l'Auto pilot indisponible (autopilot en panne) — le reste continue");
    b.a.pannes.clear();
    EXPECT_EQ(b.publier()->autopilot, lire_json(R"({"actif": false})"));
    b.a.pannes = {"autopilot"};
    b.publier();
    EXPECT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(b.hub->recent_log().size(), 2u);
}

TEST(Telemetrie, BackendSelectionne) {
    EXPECT_EQ(app::_backend_selectionne(nullptr), "null");
    const Json camera{{"id", 3}, {"name", "Nef"}, {"role", "ptz"}};
    struct Cas {
        Json ptz_cfg;
        bool connecte;
        const char* attendu;
    };
    for (const auto& c : std::vector<Cas>{{Json(), true, "null"},
                                          {Json::object(), true, "null"},
                                          {Json{{"backend", "visca"}}, false, "null"},
                                          {Json{{"backend", "visca"}}, true, "visca"},
                                          {Json{{"host", "127.0.0.1"}}, true, "null"}}) {
        SCOPED_TRACE(c.ptz_cfg.dump());
        auto rt = studio::CameraRuntime::creer(camera, Json::object(), c.ptz_cfg);
        if (c.connecte) rt->ptz.store(std::make_shared<ptz::NullBackend>());
        EXPECT_EQ(app::_backend_selectionne(rt.get()), c.attendu);
    }
}
