/*
 * Runs commands against a live Studio instead of canned fields. The fixture makes a clip, stores
 * two cameras that play it, opens both in a Studio and hands that Studio to the application, whose
 * runtimes and selection then come from it. The hub is shared by the Studio and the application,
 * so what either side logs there can be read with page(). Source and camera book calls do not
 * reach the Studio: they are recorded as JSON for the test to compare.
 */
#pragma once
// A real control room over two file cameras made by FFmpeg, on a temporary data folder, seen
// by the commands through an application that hands them that control room.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pairs/borne.hpp"
#include "commandes/essai_commandes.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"

namespace essai_commandes {

namespace fs = std::filesystem;

// A detector that only remembers the analysis widths it was given.
struct DetecteurLargeurs : vistrel::vision::Detecteur {
    // Widths stay in the order received, repeats included, so a test can tell one call from two.
    std::vector<long long> largeurs;
    cv::Mat detect(const cv::Mat&) override { return {}; }
    void poser_largeur_analyse(long long l) override { largeurs.push_back(l); }
};

// regie must be set before runtimes() or selected_runtime() is called, as both dereference it
// unchecked. program_runtime() is not overridden and still returns the programme field.
struct AppRegie : AppEssai {
    vistrel::studio::Studio* regie = nullptr;
    bool squelette = false;
    int apercus = 0;
    std::shared_ptr<vistrel::vision::Detecteur> detecteur;

    vistrel::studio::Studio* studio() override { return regie; }
    std::vector<std::pair<std::int64_t, Runtime>> runtimes() const override {
        std::vector<std::pair<std::int64_t, Runtime>> r;
        // The result is held in a local because the loop walks what it points to; a dereferenced
        // temporary might not last through the loop.
        const auto runtimes = regie->runtimes();
        for (const auto& [id, rt] : *runtimes) r.emplace_back(id, rt);
        return r;
    }
    Runtime selected_runtime() const override { return regie->selected_runtime(); }
    void set_show_skeleton(bool v) override { squelette = v; }
    std::shared_ptr<vistrel::vision::Detecteur> detector() const override { return detecteur; }
    void appliquer_apercu() override { ++apercus; }

    // Sources and the camera book: each call recorded, with its arguments.
    std::shared_ptr<const Json> configuration;
    std::vector<Json> sources;
    std::shared_ptr<const Json> config() const override { return configuration; }
    // Builds a shared_ptr that points to this object but owns nothing. It is not null, yet it does
    // not extend the object's life, so the application must outlive whatever keeps it.
    std::shared_ptr<Application> durable() override { return {std::shared_ptr<Application>(), this}; }
    bool open_source(const Json& cfg) override {
        // An entry is an object with one key, the call's name. Several arguments become an array:
        // renaming camera 3 to "Nef" gives {"rename_saved_camera": [3, "Nef"]}.
        sources.push_back({{"open_source", cfg}});
        return true;
    }
    void close_source() override { sources.push_back({{"close_source", nullptr}}); }
    void add_camera(const std::string& nom, const Json& cfg, const std::string& modele) override {
        sources.push_back({{"add_camera", Json::array({nom, cfg, modele})}});
    }
    void save_current_camera(const std::string& nom) override { sources.push_back({{"save_current_camera", nom}}); }
    void rename_saved_camera(std::int64_t id, const Json& nom) override {
        sources.push_back({{"rename_saved_camera", Json::array({id, nom})}});
    }
    void set_camera_role(std::int64_t id, const Json& role) override {
        sources.push_back({{"set_camera_role", Json::array({id, role})}});
    }
    void set_camera_autostart(std::int64_t id, bool on) override {
        sources.push_back({{"set_camera_autostart", Json::array({id, on})}});
    }
    void delete_saved_camera(std::int64_t id) override { sources.push_back({{"delete_saved_camera", id}}); }
    void apply_camera_video_format(const Runtime& rt, std::int64_t w, std::int64_t h, std::int64_t fps,
                                   std::int64_t debit) override {
        // A test must take the same lock to read formats while the settings thread may still be
        // writing. rt must not be null, since its id is recorded.
        std::lock_guard l(formats_verrou);
        formats.push_back(Json::array({rt->id, w, h, fps, debit}));
    }
    std::mutex formats_verrou;  // the settings thread writes the formats
    std::vector<Json> formats;
};

// ffmpeg -f lavfi -i <source> <options> <chemin>; true when it made the file.
inline bool fabriquer_clip(const fs::path& chemin, const std::string& source = "testsrc=size=64x48:rate=10",
                           const std::vector<std::string>& options = {"-frames:v", "10", "-c:v", "mpeg4"}) {
    // ffmpeg applies options to the file named after them, so "-f lavfi" comes before the input
    // and the caller's options go between the input and the output path. The defaults take 10
    // frames at 10 per second, a one-second clip.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(chemin.string());
    return vistrel::executer_commande(args, 60.0).code == 0;
}

class RegieFichiers : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        // Replaces the default hub before the Studio is built, so that both use this one and its
        // time follows horloge_page.
        app.hub_ = std::make_shared<vistrel::server::Hub>(64, horloge_page);
        // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs,
        // which is why it checks studio first.
        ASSERT_TRUE(fabriquer_clip(dir / "clip.mp4"));
        carnet = std::make_shared<vistrel::store::CameraStore>(fs::path{}, coffre);
        const std::string url = (dir / "clip.mp4").string();
        a = carnet->add("Autel", Json{{"source", "file"}, {"url", url}})["id"].get<std::int64_t>();
        // Both cameras read the same clip, so they differ by name, id and index rather than by
        // picture.
        b = carnet->add("Bas-côté", Json{{"source", "file"}, {"url", url}, {"index", 1}})["id"].get<std::int64_t>();
        vistrel::studio::OptionsStudio o;
        o.sans_ecrivain = true;
        studio = std::make_unique<vistrel::studio::Studio>(Json::object(), app.hub_, carnet, nullptr, o);
        ASSERT_TRUE(studio->open_camera(a));
        ASSERT_TRUE(studio->open_camera(b));
        app.regie = studio.get();
    }
    void TearDown() override {
        if (studio) {
            studio->close_all(0.0);
            // Closures are waited for before the Studio is destroyed. EXPECT rather than ASSERT
            // lets the loop go on to the other closures and the resets still run after a failure.
            for (auto& f : studio->_fermetures) EXPECT_TRUE(f->wait_stopped(essai::BORNE_S));
        }
        // From here app.regie no longer points to a live Studio, so nothing may be asked of app
        // that goes through it.
        studio.reset();
        carnet.reset();
        essai::DossierDonnees::TearDown();
    }
    // Each command in a second of its own: the lines a client causes are bounded per second.
    void appliquer(const Json& cmd) {
        // The clock is moved by hand, before the command: three calls fall in three different
        // seconds without any real wait.
        horloge_page.avancer(1.0);
        vistrel::server::commandes::apply(app, cmd);
    }
    vistrel::studio::IdCamera id(std::int64_t v) const { return static_cast<int>(v); }
    // Reads the file again at each call, so it reflects what has been written by then; text that
    // is not JSON makes the parse throw.
    Json prefs() const { return Json::parse(lire(dir / "studio.json")); }

    // Declared before app, and so destroyed after it, because the hub that app holds runs on this
    // clock.
    vistrel::HorlogeEssai horloge_page;
    std::shared_ptr<vistrel::store::CoffreMemoire> coffre = std::make_shared<vistrel::store::CoffreMemoire>();
    std::shared_ptr<vistrel::store::CameraStore> carnet;
    std::unique_ptr<vistrel::studio::Studio> studio;
    AppRegie app;
    std::int64_t a = 0, b = 0;
};

}  // namespace essai_commandes
