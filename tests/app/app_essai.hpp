#pragma once
// What the application tests share: a private data folder, a small valid configuration and
// recording stand-ins for the parts the application builds and stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pairs/variable_environnement.hpp"
#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/hub/hub.hpp"

namespace essai_app {

namespace fs = std::filesystem;
using vistrel::Json;

// Calls in the order they came, from any thread.
class Registre {
public:
    void noter(const std::string& quoi) {
        std::lock_guard l(m_);
        appels_.push_back(quoi);
    }
    std::vector<std::string> appels() const {
        std::lock_guard l(m_);
        return appels_;
    }
    bool contient(const std::string& quoi) const {
        for (const auto& a : appels())
            if (a == quoi) return true;
        return false;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> appels_;
};

inline Json config_minimale() {
    return Json::parse(R"({
        "video": {"source": "file", "autostart": false},
        "ptz": {"backend": "null"},
        "detection": {"model": "absent.pt", "conf": 0.35, "iou": 0.5, "device": "cpu"},
        "tracking": {"type": "bytetrack", "with_reid": false},
        "framing": {},
        "pid": {},
        "target": {},
        "display": {"enabled": false},
        "server": {"enabled": false},
        "ambiance": {"enabled": false}
    })");
}

class DossierDonnees : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/', which would leave its parent folder behind.
        std::string nom = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(nom.begin(), nom.end(), '/', '_');
        dossier = racine() / ("vistrel-app-" + std::to_string(::getpid()) + "-" + nom);
        fs::remove_all(dossier);
        variable = std::make_unique<essai::Variable>("VISTREL_DATA_DIR", (dossier / "donnees").c_str());
    }
    void TearDown() override {
        variable.reset();
        fs::remove_all(dossier);
    }
    // Where the test's folder is made.
    virtual fs::path racine() const { return fs::temp_directory_path(); }
    fs::path donnees() const { return dossier / "donnees"; }
    void ecrire(const fs::path& chemin, const std::string& contenu) const {
        fs::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary) << contenu;
    }
    static bool journal_page_contient(vistrel::server::Hub& hub, const std::string& texte) {
        for (const auto& e : hub.recent_log(200))
            if (e.msg.find(texte) != std::string::npos) return true;
        return false;
    }

    fs::path dossier;
    std::unique_ptr<essai::Variable> variable;
};

}  // namespace essai_app
