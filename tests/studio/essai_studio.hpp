#pragma once
// A control room on a temporary data folder: a real camera book and hub, scripted sources (one
// script per camera address), a test clock for the preferences writer and a scripted ONVIF probe.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pairs/borne.hpp"
#include "studio/essai_runtime.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/studio.hpp"

namespace essai_studio {

using essai_runtime::attendre_que;
using essai_runtime::BackendEssai;
using essai_runtime::Script;
using vistrel::Json;
namespace fs = std::filesystem;

class Regie : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        hub = std::make_shared<vistrel::server::Hub>(64, *horloge);
        carnet = std::make_shared<vistrel::store::CameraStore>(fs::path{}, coffre);
    }
    void TearDown() override {
        if (studio) studio->close_all(0.0);
        {
            std::lock_guard l(m);
            for (auto& [u, s] : scripts) s->liberer();
        }
        if (studio) {
            for (auto& f : studio->_fermetures) EXPECT_TRUE(f->wait_stopped(essai::BORNE_S));
        }
        studio.reset();
        carnet.reset();
        essai::DossierDonnees::TearDown();
    }

    // The script read by every source of that address (made on first use).
    std::shared_ptr<Script> script(const std::string& url) {
        std::lock_guard l(m);
        auto& s = scripts[url];
        if (!s) {
            s = std::make_shared<Script>();
            s->liberee = liberer_scripts;
        }
        return s;
    }

    vistrel::studio::OptionsStudio options() {
        vistrel::studio::OptionsStudio o;
        o.horloge = horloge.get();
        o.runtime.horloge = horloge;
        o.runtime.tic_s = 0.002;
        o.runtime.fabrique_source = [this](const Json& cfg) -> std::unique_ptr<vistrel::video::VideoSource> {
            std::string url = cfg.value("url", std::string());
            if (url.empty()) url = "usb:" + std::to_string(cfg.value("index", 0));
            return std::make_unique<essai_runtime::SourceScriptee>(script(url));
        };
        // Never a real motor link: every backend is the counting one.
        o.runtime.fabrique_ptz = [this](const Json& ptz) {
            std::lock_guard l(m);
            ptz_recus.push_back(ptz);
            return std::static_pointer_cast<vistrel::ptz::PTZBackend>(std::make_shared<BackendEssai>());
        };
        o.has_ptz = [this](const std::string& url, const std::string& user, const std::string& pw) {
            std::lock_guard l(m);
            sondes.push_back({url, user, pw});
            if (sonde_leve) throw vistrel::ErreurConnexion(*sonde_leve);
            return reponse_sonde;
        };
        return o;
    }

    vistrel::studio::Studio& ouvrir(Json cfg = Json::object()) {
        if (studio) {
            studio->close_all(0.0);
            studio.reset();
        }
        studio = std::make_unique<vistrel::studio::Studio>(cfg, hub, carnet, nullptr, options());
        return *studio;
    }

    // A network camera in the book, with a decided role unless `role` is empty.
    std::int64_t ajouter(const std::string& nom, const std::string& url, const std::string& role = "fixe") {
        Json e = carnet->add(nom, Json::object({{"source", "rtsp"}, {"url", url}, {"label", nom}}));
        std::int64_t id = e["id"].get<std::int64_t>();
        if (!role.empty()) carnet->set_role(id, role);
        return id;
    }

    std::vector<std::string> page(const std::string& level = "") const {
        std::vector<std::string> r;
        for (auto& e : hub->recent_log(200))
            if (level.empty() || e.level == level) r.push_back(e.msg);
        return r;
    }
    std::vector<std::string> sondes_faites() {
        std::lock_guard l(m);
        std::vector<std::string> r;
        for (auto& s : sondes) r.push_back(s[0]);
        return r;
    }
    // Waits for the probe's command (real time, bounded: the probe is a thread).
    std::vector<Json> commandes_attendues(std::size_t n = 1) {
        std::vector<Json> r;
        attendre_que([&] {
            for (auto& c : hub->drain_commands()) r.push_back(c);
            return r.size() >= n;
        });
        return r;
    }
    Json fichier_prefs() const { return Json::parse(lire(dir / "studio.json")); }

    std::shared_ptr<vistrel::HorlogeEssai> horloge = std::make_shared<vistrel::HorlogeEssai>();
    std::shared_ptr<vistrel::store::CoffreMemoire> coffre = std::make_shared<vistrel::store::CoffreMemoire>();
    std::shared_ptr<vistrel::server::Hub> hub;
    std::shared_ptr<vistrel::store::CameraStore> carnet;
    std::unique_ptr<vistrel::studio::Studio> studio;

    std::mutex m;
    std::map<std::string, std::shared_ptr<Script>> scripts;
    bool liberer_scripts = true;  // reads give nothing at once: no decode thread blocks
    std::vector<Json> ptz_recus;
    std::vector<std::vector<std::string>> sondes;
    std::optional<bool> reponse_sonde;
    std::optional<std::string> sonde_leve;
};

}  // namespace essai_studio
