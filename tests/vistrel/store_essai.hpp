#pragma once
// A temporary data folder with the log and the failure hook captured.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/store.hpp"

namespace essai {

namespace fs = std::filesystem;

class DossierDonnees : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("vistrel-essai-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir);
        ::setenv("VISTREL_DATA_DIR", dir.c_str(), 1);
        journal.emplace();
        vistrel::store::signaler_echec([this](const std::string& t) {
            std::lock_guard l(m_crochet);
            crochet.push_back(t);
        });
    }
    void TearDown() override {
        vistrel::store::signaler_echec(nullptr);
        journal.reset();
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
        ::unsetenv("VISTREL_DATA_DIR");
    }

    static std::string lire(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void ecrire(const fs::path& p, const std::string& texte) {
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << texte;
    }
    std::vector<std::string> textes_crochet() {
        std::lock_guard l(m_crochet);
        return crochet;
    }
    // Names in the folder, sorted.
    std::vector<std::string> noms(const fs::path& d) const {
        std::vector<std::string> v;
        for (auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    fs::path dir;
    std::optional<CaptureJournal> journal;
    std::mutex m_crochet;
    std::vector<std::string> crochet;
};

}  // namespace essai
