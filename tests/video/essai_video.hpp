#pragma once
// What the video tests share: the log captured, a temporary folder, clips made by FFmpeg's
// own encoders through the ffmpeg command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pairs/capture_journal.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/processus.hpp"

namespace essai_video {

namespace fs = std::filesystem;
using vistrel::journal::Niveau;

// Polls `condition` every 2 ms until it holds or `delai_s` has passed; its last answer.
template <typename F>
bool attendre_que(F&& condition, double delai_s = 10.0) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The log with the queries of the video tests (messages matched by a part of their text).
class Journal {
public:
    std::vector<vistrel::journal::Enregistrement> lignes() const { return capture_.lignes(); }
    std::vector<std::string> messages(const std::string& texte, Niveau niveau) const {
        std::vector<std::string> sortie;
        for (auto& e : capture_.lignes())
            if (e.niveau == niveau && e.message.find(texte) != std::string::npos) sortie.push_back(e.message);
        return sortie;
    }
    int compter(const std::string& texte, Niveau niveau) const { return capture_.compter_contenant(texte, niveau); }
    // Every message of every level, for "no credential anywhere" checks.
    std::string tout() const {
        std::string s;
        for (auto& e : capture_.lignes()) s += e.message + "\n";
        return s;
    }
    // The same with each line's time, for a failed test's report.
    std::string date() const {
        std::string s;
        char t[32];
        for (auto& e : capture_.lignes()) {
            std::snprintf(t, sizeof t, "%.3f ", e.t);
            s += t + e.message + "\n";
        }
        return s;
    }
    bool attendre(const std::string& texte, Niveau niveau, double delai_s, int combien = 1) const {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
        while (std::chrono::steady_clock::now() < fin) {
            if (compter(texte, niveau) >= combien) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return compter(texte, niveau) >= combien;
    }

private:
    essai::CaptureJournal capture_{{.racine_debug = true}};
};

// The log captured for the life of the fixture, and a temporary folder.
class Essai : public ::testing::Test {
protected:
    void SetUp() override {
        journal_ = std::make_unique<Journal>();
        char modele[] = "/tmp/vistrel-video-XXXXXX";
        dossier_ = ::mkdtemp(modele);
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "--- journal ---\n%s", journal_->date().c_str());
        journal_.reset();
        std::error_code ec;
        fs::remove_all(dossier_, ec);
    }
    // ffmpeg -f lavfi -i testsrc=... then `options` (filters, encoder), into dossier/nom.
    std::string clip(const std::string& nom, const std::string& source, const std::vector<std::string>& options) {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         source};
        args.insert(args.end(), options.begin(), options.end());
        const std::string chemin = (dossier_ / nom).string();
        args.push_back(chemin);
        const auto r = vistrel::executer_commande(args, 60.0);
        EXPECT_EQ(r.code, 0) << r.erreurs;
        return chemin;
    }

    std::unique_ptr<Journal> journal_;
    fs::path dossier_;
};

}  // namespace essai_video
