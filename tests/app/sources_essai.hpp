#pragma once
// What the source and camera-book tests share: an application over the real control room, in a
// private data folder, whose live-output operations only count their calls, and a small clip.
#include <atomic>
#include <memory>
#include <string>

#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/studio.hpp"

namespace essai_app {

class AppSources : public vistrel::VistrelApp {
public:
    using VistrelApp::VistrelApp;
    ~AppSources() override {
        // The cameras stop decoding before the test's folder goes.
        if (studio) studio->close_all(2.0);
    }
    void _start_streamer() override { ++reprises; }
    void stop_streaming() override {
        ++arrets;
        streamer.store(nullptr);
    }
    void _rebrancher_audio() override { ++rebranchements; }
    void _appliquer_casque() override { ++casques; }
    void appliquer_synchro_video() override { ++synchros; }

    std::atomic<int> reprises{0}, arrets{0}, rebranchements{0}, casques{0}, synchros{0};
};

class DiffuseurEssai : public vistrel::app::Diffuseur {
public:
    void stop() override {}
};

class Sources : public DossierDonnees {
protected:
    void SetUp() override {
        DossierDonnees::SetUp();
        std::filesystem::create_directories(dossier);
    }
    std::unique_ptr<AppSources> construire(Json cfg = config_minimale(), vistrel::app::Fabriques f = {}) {
        return std::make_unique<AppSources>(std::move(cfg), std::move(f));
    }
    // A short clip made once per test.
    std::string clip() {
        const std::string chemin = (dossier / "mire.mp4").string();
        if (!std::filesystem::exists(chemin)) {
            const std::string erreur = essai::clip_mpeg4(chemin, 160, 120, 1);
            EXPECT_EQ(erreur, "");
        }
        return chemin;
    }
    static Json fichier(const std::string& chemin) { return Json{{"source", "file"}, {"url", chemin}}; }
    static std::vector<std::string> messages(vistrel::server::Hub& hub) {
        std::vector<std::string> m;
        for (const auto& e : hub.recent_log(200)) m.push_back(e.msg);
        return m;
    }
    static std::string tout(vistrel::server::Hub& hub) {
        std::string t;
        for (const auto& e : hub.recent_log(200)) t += e.level + " " + e.msg + "\n";
        return t;
    }
};

}  // namespace essai_app
