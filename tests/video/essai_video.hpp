#pragma once
// What the video tests share: the log captured, a temporary folder, clips made by FFmpeg's
// own encoders through the ffmpeg command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/processus.hpp"

namespace essai_video {

namespace fs = std::filesystem;
using vistrel::journal::Niveau;

class Journal final : public vistrel::journal::Destination {
public:
    void emettre(const vistrel::journal::Enregistrement& e) override {
        std::lock_guard l(m_);
        lignes_.push_back(e);
    }
    std::vector<vistrel::journal::Enregistrement> lignes() const {
        std::lock_guard l(m_);
        return lignes_;
    }
    std::vector<std::string> messages(const std::string& texte, Niveau niveau) const {
        std::lock_guard l(m_);
        std::vector<std::string> sortie;
        for (auto& e : lignes_)
            if (e.niveau == niveau && e.message.find(texte) != std::string::npos) sortie.push_back(e.message);
        return sortie;
    }
    int compter(const std::string& texte, Niveau niveau) const {
        return static_cast<int>(messages(texte, niveau).size());
    }
    // Every message of every level, for "no credential anywhere" checks.
    std::string tout() const {
        std::lock_guard l(m_);
        std::string s;
        for (auto& e : lignes_) s += e.message + "\n";
        return s;
    }
    // The same with each line's time, for a failed test's report.
    std::string date() const {
        std::lock_guard l(m_);
        std::string s;
        char t[32];
        for (auto& e : lignes_) {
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
    mutable std::mutex m_;
    std::vector<vistrel::journal::Enregistrement> lignes_;
};

// The log captured for the life of the fixture, and a temporary folder.
class Essai : public ::testing::Test {
protected:
    void SetUp() override {
        journal_ = std::make_shared<Journal>();
        journal_->seuil(Niveau::DEBUG);
        niveau_ = vistrel::journal::niveau_racine();
        vistrel::journal::niveau_racine(Niveau::DEBUG);
        vistrel::journal::ajouter_destination(journal_);
        char modele[] = "/tmp/vistrel-video-XXXXXX";
        dossier_ = ::mkdtemp(modele);
    }
    void TearDown() override {
        vistrel::journal::retirer_destination(journal_);
        if (HasFailure()) std::fprintf(stderr, "--- journal ---\n%s", journal_->date().c_str());
        vistrel::journal::niveau_racine(niveau_);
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

    std::shared_ptr<Journal> journal_;
    Niveau niveau_ = Niveau::INFO;
    fs::path dossier_;
};

}  // namespace essai_video
