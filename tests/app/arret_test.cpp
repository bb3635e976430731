// The ordered stop: every part is stopped even when an earlier one fails or hangs, the
// identities are saved first, and the whole stop ends before the external-stop guard.
#include <algorithm>
#include <atomic>

#include <opencv2/core.hpp>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/server/web_etat.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// Held parts wait on this until the test ends, so that no thread outlives the test for long.
struct Frein {
    Evenement liberer;
    void attendre() const { liberer.wait_for(30.0); }
};

struct Comportement {
    bool videos_echoue = false;
    bool diffusion_echoue = false;
    bool diffusion_bloque = false;
    bool cameras_bloquent = false;
    bool sauvegardes_bloquent = false;
    bool encodeur_bloque = false;
};

class RegieEssai : public app::Regie {
public:
    RegieEssai(std::shared_ptr<Registre> r, std::shared_ptr<Frein> f, bool bloque) : r_(r), f_(f), bloque_(bloque) {}
    void close_all(double timeout) override {
        r_->noter("cameras");
        // A camera that never closes, and a control room that does not keep to its bound.
        if (bloque_) f_->attendre();
        (void)timeout;
    }

private:
    std::shared_ptr<Registre> r_;
    std::shared_ptr<Frein> f_;
    bool bloque_;
};

class PasserelleEssai : public app::Passerelle {
public:
    PasserelleEssai(std::shared_ptr<Registre> r, std::shared_ptr<Frein> f, bool bloque) : r_(r), f_(f), bloque_(bloque) {}
    bool attendre_sauvegardes(double timeout) override {
        r_->noter("sauvegardes");
        if (bloque_) {
            // A project save longer than any bound.
            f_->attendre();
            return false;
        }
        (void)timeout;
        return true;
    }

private:
    std::shared_ptr<Registre> r_;
    std::shared_ptr<Frein> f_;
    bool bloque_;
};

class VideosEssai : public app::VideosDivertissement {
public:
    VideosEssai(std::shared_ptr<Registre> r, bool echoue) : r_(r), echoue_(echoue) {}
    void fermer() override {
        r_->noter("videos");
        if (echoue_) throw ErreurExecution("bibliothèque vidéo cassée");
    }

private:
    std::shared_ptr<Registre> r_;
    bool echoue_;
};

class EncodeurEssai : public app::EncodeurProgramme {
public:
    EncodeurEssai(std::shared_ptr<Registre> r, std::shared_ptr<Frein> f, std::string nom, bool bloque)
        : r_(r), f_(f), nom_(std::move(nom)), bloque_(bloque) {}
    void fermer() override {
        r_->noter(nom_);
        if (bloque_) f_->attendre();
    }

private:
    std::shared_ptr<Registre> r_;
    std::shared_ptr<Frein> f_;
    std::string nom_;
    bool bloque_;
};

class DiffuseurEssai : public app::Diffuseur {
public:
    DiffuseurEssai(std::shared_ptr<Registre> r, std::shared_ptr<Frein> f, bool echoue, bool bloque)
        : r_(r), f_(f), echoue_(echoue), bloque_(bloque) {}
    void stop() override {
        r_->noter("diffusion");
        if (bloque_) f_->attendre();
        if (echoue_) throw ErreurOS("destination injoignable");
    }

private:
    std::shared_ptr<Registre> r_;
    std::shared_ptr<Frein> f_;
    bool echoue_, bloque_;
};

class SondeEssai : public audio::SondeEntrees {
public:
    explicit SondeEssai(std::shared_ptr<Registre> r) : audio::SondeEntrees(std::make_shared<audio::BackendFactice>()), r_(r) {}
    void arreter() override { r_->noter("sonde"); }

private:
    std::shared_ptr<Registre> r_;
};

class SourceEssai : public audio::SourceAudio {
public:
    SourceEssai(std::shared_ptr<Registre> r, std::string nom) : r_(r), nom_(std::move(nom)) {}
    void arreter() override { r_->noter(nom_); }

private:
    std::shared_ptr<Registre> r_;
    std::string nom_;
};

// A headphone return whose thread goes on closing the output after arreter().
class CasqueEssai : public audio::RetourCasque {
public:
    explicit CasqueEssai(std::shared_ptr<Registre> r) : audio::RetourCasque(std::make_shared<audio::BackendFactice>()), r_(r) {}
    void arreter() override { r_->noter("casque"); }
    bool attendre(double delai_s) const override {
        delai_ = delai_s;
        r_->noter("casque fermé");
        return true;
    }
    double delai() const { return delai_; }

private:
    std::shared_ptr<Registre> r_;
    mutable std::atomic<double> delai_{-1.0};
};

class PoulsEssai : public app::Pouls {
public:
    explicit PoulsEssai(std::shared_ptr<Registre> r) : r_(r) {}
    void arreter() override { r_->noter("pouls"); }

private:
    std::shared_ptr<Registre> r_;
};

class FilAnalyseEssai : public app::FilAnalyse {
public:
    explicit FilAnalyseEssai(std::shared_ptr<Registre> r) : r_(r) {}
    void fermer(double) override { r_->noter("analyse"); }

private:
    std::shared_ptr<Registre> r_;
};

class ExtracteurNul : public vision::ReIDExtractor {
public:
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override { return cv::Mat::zeros(boxes.rows, 4, CV_32F); }
    int dim() const override { return 4; }
};

class Arret : public DossierDonnees {
protected:
    void TearDown() override {
        frein->liberer.set();
        DossierDonnees::TearDown();
    }

    std::unique_ptr<VistrelApp> construire(const Comportement& c) {
        app::Fabriques f;
        auto r = registre;
        auto fr = frein;
        f.regie = [r, fr, c](VistrelApp&) { return std::make_shared<RegieEssai>(r, fr, c.cameras_bloquent); };
        f.passerelle = [r, fr, c](VistrelApp&, std::function<bool()>) {
            return std::make_shared<PasserelleEssai>(r, fr, c.sauvegardes_bloquent);
        };
        f.videos = [r, c](VistrelApp&) { return std::make_shared<VideosEssai>(r, c.videos_echoue); };
        f.encodeur = [r, fr, c](std::function<std::string()>) {
            return std::make_shared<EncodeurEssai>(r, fr, "programme", c.encodeur_bloque);
        };
        f.fil_analyse = [r](VistrelApp&) { return std::make_shared<FilAnalyseEssai>(r); };
        f.pouls = [r](VistrelApp&) { return std::make_shared<PoulsEssai>(r); };
        auto app = std::make_unique<VistrelApp>(config_minimale(), f);
        app->pouls = std::make_shared<PoulsEssai>(r);
        app->streamer = std::make_shared<DiffuseurEssai>(r, fr, c.diffusion_echoue, c.diffusion_bloque);
        app->_encodeurs_camera[3] = std::make_shared<EncodeurEssai>(r, fr, "camera-3", c.encodeur_bloque);
        app->_encodeurs_camera[5] = std::make_shared<EncodeurEssai>(r, fr, "camera-5", c.encodeur_bloque);
        app->_audio_sonde.store(std::make_shared<SondeEssai>(r));
        app->audio.store(std::make_shared<SourceEssai>(r, "son"));
        app->_casque = std::make_shared<CasqueEssai>(r);
        // The models were loaded: the gallery is saved at the stop.
        auto galerie = std::make_shared<vision::IdentityGallery>();
        app->identity.store(std::make_shared<vision::IdentityManager>(std::make_shared<ExtracteurNul>(), galerie));
        app->_identity_path.store(std::make_shared<const fs::path>(donnees() / "identities.json"));
        return app;
    }

    // Waits until a stop running on its own thread has reached `quoi`.
    bool attendre_appel(const std::string& quoi) const {
        for (int i = 0; i < 400; ++i) {
            if (registre->contient(quoi)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::shared_ptr<Registre> registre = std::make_shared<Registre>();
    std::shared_ptr<Frein> frein = std::make_shared<Frein>();
    essai::CaptureJournal journal{{.noms = {"vistrel.app", "regie"}}};
};

TEST_F(Arret, OrdreCompletSansIncident) {
    auto app = construire({});
    app->shutdown();
    std::vector<std::string> attendu = {"pouls", "analyse", "videos", "diffusion", "sauvegardes",
                                              "programme", "camera-3", "camera-5", "cameras", "sonde", "son", "casque", "casque fermé"};
    // The live sound source stops on a thread of its own; the encoders close together, in any
    // order among themselves.
    ASSERT_TRUE(attendre_appel("son"));
    std::vector<std::string> sans_son, attendu_sans_son;
    for (auto& a : registre->appels())
        if (a != "son") sans_son.push_back(a);
    for (auto& a : attendu)
        if (a != "son") attendu_sans_son.push_back(a);
    ASSERT_EQ(sans_son.size(), attendu_sans_son.size());
    std::sort(sans_son.begin() + 5, sans_son.begin() + 8);
    std::sort(attendu_sans_son.begin() + 5, attendu_sans_son.begin() + 8);
    EXPECT_EQ(sans_son, attendu_sans_son);
    EXPECT_TRUE(fs::exists(donnees() / "identities.json"));
    EXPECT_EQ(app->streamer.load(), nullptr);
    EXPECT_EQ(app->_audio_sonde.load(), nullptr);
    EXPECT_EQ(app->audio.load(), nullptr);
    EXPECT_FALSE(app->running.load());
    const auto lignes = journal.messages("vistrel.app");
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.front(), "Arrêt…");
    EXPECT_EQ(lignes.back(), "Terminé");
    // A second call does nothing.
    app->shutdown();
    EXPECT_EQ(journal.compter("Terminé"), 1);
}

TEST_F(Arret, LeRetourCasqueEstAttenduDansLeDelaiRestant) {
    auto app = construire({});
    auto casque = std::make_shared<CasqueEssai>(registre);
    app->_casque = casque;
    app->noter_arret_externe(5.0);
    app->shutdown();
    const auto appels = registre->appels();
    const auto ici = std::find(appels.begin(), appels.end(), "casque");
    ASSERT_NE(ici, appels.end());
    ASSERT_NE(ici + 1, appels.end());
    EXPECT_EQ(*(ici + 1), "casque fermé");
    EXPECT_GT(casque->delai(), 0.0);
    EXPECT_LT(casque->delai(), 5.0);
}

TEST_F(Arret, UnePartieEnEchecNEmpecheAucuneAutre) {
    Comportement c;
    c.videos_echoue = true;
    c.diffusion_echoue = true;
    auto app = construire(c);
    try {
        app->shutdown();
        FAIL() << "la première erreur doit sortir à la fin";
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "bibliothèque vidéo cassée");
    }
    // The identities, the live output, the saves, the encoders, the cameras and the sound all ran.
    EXPECT_TRUE(fs::exists(donnees() / "identities.json"));
    for (const char* p : {"diffusion", "sauvegardes", "programme", "camera-3", "camera-5", "cameras", "sonde", "casque"})
        EXPECT_TRUE(registre->contient(p)) << p;
    EXPECT_EQ(app->streamer.load(), nullptr);
    EXPECT_EQ(journal.compter_contenant("Arrêt : videos en échec (bibliothèque vidéo cassée)"), 1);
    EXPECT_EQ(journal.compter_contenant("Arrêt : diffusion en échec (destination injoignable)"), 1);
    EXPECT_EQ(journal.messages("vistrel.app").back(), "Terminé");
}

TEST_F(Arret, PartiesBloqueesTermineAvantLeGardeExterne) {
    Comportement c;
    c.diffusion_bloque = true;
    c.sauvegardes_bloquent = true;
    c.cameras_bloquent = true;
    c.encodeur_bloque = true;
    auto app = construire(c);
    // The guard cuts the process 2 s from now: the stop has 1 s.
    app->noter_arret_externe(2.0);
    const double debut = monotone_s();
    app->shutdown();
    const double duree = monotone_s() - debut;
    EXPECT_LT(duree, 2.0) << "Terminé doit précéder la coupure";
    EXPECT_TRUE(fs::exists(donnees() / "identities.json"));
    // Parts stopped on threads of their own may be reached just after the deadline gave them up.
    for (const char* p : {"diffusion", "sauvegardes", "programme", "camera-3", "camera-5", "cameras", "sonde", "casque"})
        EXPECT_TRUE(attendre_appel(p)) << p;
    auto hub = app->hub;
    EXPECT_TRUE(journal_page_contient(*hub, "Sauvegarde encore en cours à la fermeture"));
    EXPECT_GE(journal.compter_contenant("dépasse son délai"), 2);
    EXPECT_EQ(journal.messages("vistrel.app").back(), "Terminé");
}

TEST_F(Arret, SansModelesChargesRienNEstEcrit) {
    auto app = construire({});
    app->identity.store(nullptr);
    app->_identity_path.store(nullptr);
    app->streamer.store(nullptr);
    app->shutdown();
    EXPECT_FALSE(fs::exists(donnees() / "identities.json"));
    EXPECT_FALSE(registre->contient("diffusion"));
    EXPECT_TRUE(registre->contient("cameras"));
}

class ArretServeur : public DossierDonnees {};

// The web thread has ended when the stop returns; a provider it kept, called once the
// application has gone, fails instead of reading it.
TEST_F(ArretServeur, ServeurFiniPuisFournisseursSansApplication) {
    Json cfg = config_minimale();
    cfg["server"] = Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 0}};
    auto app = std::make_unique<VistrelApp>(std::move(cfg));
    app->_start_server();
    const auto serveur = app->server;
    ASSERT_TRUE(essai::attendre([&] { return serveur->port_ecoute() > 0; }));
    const auto etat_direct = serveur->etat().fournisseurs.stream_provider;
    const auto carnet = serveur->etat().fournisseurs.saved_provider;
    const auto vumetres = app->hub->vumetres.load();
    ASSERT_TRUE(etat_direct && carnet && vumetres);
    EXPECT_TRUE(etat_direct().is_object());
    EXPECT_TRUE(carnet().is_array());
    app->shutdown();
    EXPECT_FALSE(serveur->en_service()) << "la boucle du serveur a rendu la main";
    app.reset();
    for (const std::function<Json()>& f : {etat_direct, carnet, *vumetres}) {
        try {
            f();
            ADD_FAILURE() << "lu sans application";
        } catch (const ErreurExecution& e) {
            EXPECT_STREQ(e.what(), "Application arrêtée");
        }
    }
}

}  // namespace
}  // namespace essai_app
