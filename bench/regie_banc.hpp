#pragma once
// A real control room for the Auto pilot's benchmarks, in a temporary data folder on a test
// clock: cameras whose sources stay mute (only the bench gives them images) and motorised ones
// whose motors take every order at once.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace banc {

// A source whose reads wait until it is closed.
class SourceMuette : public vistrel::video::VideoSource {
public:
    void open() override {}
    vistrel::video::FramePtr read() override {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return ferme_; });
        return nullptr;
    }
    void close() override {
        {
            std::lock_guard l(m_);
            ferme_ = true;
        }
        cv_.notify_all();
    }
    std::pair<int, int> size() const override { return {1280, 720}; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ferme_ = false;
};

class MoteurBanc : public vistrel::ptz::PTZBackend {
public:
    void connect() override {}
    void close() override {}
    vistrel::ptz::Resultat move(double, double) override { return true; }
    vistrel::ptz::Resultat zoom(double) override { return true; }
    vistrel::ptz::Resultat stop() override { return true; }
    std::optional<vistrel::ptz::Position> get_position() override {
        return vistrel::ptz::Position{0.0, 0.0, 0.0, false};
    }
    // Placements are taken, as an ONVIF camera takes them.
    bool sait_aller_a_position() const override { return true; }
    vistrel::ptz::Resultat absolute_move(double, double, std::optional<double>, double,
                                         std::optional<std::pair<double, double>>) override {
        return true;
    }
};

struct RegieBanc {
    std::filesystem::path dossier;
    std::shared_ptr<vistrel::HorlogeEssai> horloge = std::make_shared<vistrel::HorlogeEssai>();
    std::shared_ptr<vistrel::server::Hub> hub;
    std::shared_ptr<vistrel::store::CameraStore> carnet;
    std::unique_ptr<vistrel::studio::Studio> regie;
    int ouvertes = 0;

    explicit RegieBanc(const std::string& nom)
        : dossier(std::filesystem::temp_directory_path() / ("vistrel-banc-" + nom + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dossier);
        ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
        hub = std::make_shared<vistrel::server::Hub>(64, *horloge);
        carnet = std::make_shared<vistrel::store::CameraStore>(std::filesystem::path{},
                                                               std::make_shared<vistrel::store::CoffreMemoire>());
        vistrel::studio::OptionsStudio o;
        o.horloge = horloge.get();
        o.runtime.horloge = horloge;
        o.runtime.fabrique_source = [](const vistrel::Json&) -> std::unique_ptr<vistrel::video::VideoSource> {
            return std::make_unique<SourceMuette>();
        };
        o.runtime.lancer_lecture = [](const std::string&, std::function<void()> corps) { corps(); };
        o.runtime.envoi_manuel = true;
        regie = std::make_unique<vistrel::studio::Studio>(vistrel::Json::object(), hub, carnet, nullptr, o);
    }
    ~RegieBanc() {
        regie->close_all(1.0);
        regie.reset();
        std::error_code ec;
        std::filesystem::remove_all(dossier, ec);
    }
    RegieBanc(const RegieBanc&) = delete;
    RegieBanc& operator=(const RegieBanc&) = delete;

    // A camera of the book, open in the control room; a motorised one gets motors.
    std::int64_t ouvrir(const std::string& nom, bool ptz) {
        vistrel::Json e = carnet->add(
            nom, vistrel::Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/" + std::to_string(ouvertes++)}});
        const std::int64_t id = e["id"].get<std::int64_t>();
        carnet->set_role(id, ptz ? "ptz" : "fixe");
        regie->open_camera(id);
        if (ptz) regie->runtime(id)->ptz.store(std::make_shared<MoteurBanc>());
        return id;
    }
};

}  // namespace banc
