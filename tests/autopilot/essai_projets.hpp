#pragma once
// The Auto pilot bridge over a real control room on a temporary data folder, for the project
// handling: a clip library whose requests the test completes by hand, the project files read
// back as JSON, the renames into the projects folder seen as they happen, and a save queue
// held busy by a job the test lets go.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autopilot/projet_essai.hpp"
#include "studio/essai_studio.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace essai_projets {

using namespace vistrel;
using namespace vistrel::autopilot;
namespace m = vistrel::autopilot::maquette;
namespace fs = std::filesystem;
using S = std::vector<std::string>;

// A library whose folder switches wait for the test: each request is kept with its completion.
class BibliothequeEssai : public studio::BibliothequeVideos {
public:
    bool charge() const override { return chargee; }
    std::string dossier() const override { return courant; }
    void demander_dossier_projet(const std::string& d, std::function<void(std::exception_ptr)> fini) override {
        if (refus) throw ErreurValeur(*refus);
        demandes.emplace_back(d, std::move(fini));
    }
    // Completes request `i` (the library switching on success, as it does).
    void finir(std::size_t i, const std::optional<std::string>& echec = std::nullopt) {
        auto& [d, fini] = demandes.at(i);
        if (echec) {
            fini(std::make_exception_ptr(ErreurValeur(*echec)));
        } else {
            courant = d;
            fini(nullptr);
        }
    }
    bool chargee = true;
    std::string courant;
    std::optional<std::string> refus;
    std::vector<std::pair<std::string, std::function<void(std::exception_ptr)>>> demandes;
};

class VideosEssai : public studio::VideosDivertissement {
public:
    bool occupe() const override { return occupee; }
    studio::BibliothequeVideos* bibliotheque() override { return avec_bibliotheque ? &b : nullptr; }
    BibliothequeEssai b;
    bool occupee = false;
    bool avec_bibliotheque = true;
};

// The file names that took their place in a folder since construction (the atomic writer's last
// step: a rename, or a link for a file that must be new); temporary names left out.
class Renommages {
public:
    explicit Renommages(const fs::path& dossier) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        fs::create_directories(dossier);
        ::inotify_add_watch(fd_, dossier.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~Renommages() { ::close(fd_); }
    S lus() {
        alignas(inotify_event) char tampon[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, tampon, sizeof tampon);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(tampon + i);
                const std::string nom = e->len ? e->name : "";
                if (nom.size() > 5 && nom.compare(nom.size() - 5, 5, ".json") == 0) noms_.push_back(nom);
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return noms_;
    }

private:
    int fd_;
    S noms_;
};

class Projets : public essai_studio::Regie {
protected:
    void SetUp() override {
        Regie::SetUp();
        ouvrir();
    }
    void TearDown() override {
        lacher.set();
        p.reset();
        Regie::TearDown();
    }
    // The bridge as the application builds it: no project given, so the working file comes back.
    Passerelle& pont(bool en_fond = false, std::shared_ptr<Projet> projet = nullptr) {
        p.reset();
        OptionsPasserelle o;
        o.projet = std::move(projet);
        o.moteurs_en_fond = en_fond;
        o.horloge = horloge;
        p = std::make_unique<Passerelle>(hub, studio.get(), o);
        return *p;
    }
    void avec_videos() { studio->videos = videos; }
    fs::path projets() const { return dir / "projects"; }
    fs::path fichier(const std::string& stem) const { return projets() / (stem + ".json"); }
    Json lu(const std::string& stem) const { return lire_json(lire(fichier(stem))); }
    void poser(const std::string& stem, const Projet& projet) const {
        fs::create_directories(projets());
        ASSERT_TRUE(projet.enregistrer(fichier(stem)));
    }
    // A running job of the save queue, until `lacher`.
    void occuper_file() {
        auto pris = std::make_shared<Evenement>();
        p->_sauvegardes->ajouter([this, pris] {
            pris->set();
            lacher.wait_for(20.0);
            return Json();
        });
        ASSERT_TRUE(pris->wait_for(5.0));
    }
    std::vector<std::string> nouvelles_lignes() {
        const S tout = page();
        S r(tout.begin() + static_cast<std::ptrdiff_t>(std::min(lignes_vues, tout.size())), tout.end());
        lignes_vues = tout.size();
        return r;
    }
    static std::size_t zones_de(const Json& projet) {
        std::size_t n = 0;
        for (const auto& c : projet.at("cameras")) n += c.at("zones").size();
        return n;
    }

    std::shared_ptr<VideosEssai> videos = std::make_shared<VideosEssai>();
    std::unique_ptr<Passerelle> p;
    Evenement lacher;
    std::size_t lignes_vues = 0;
};

}  // namespace essai_projets
