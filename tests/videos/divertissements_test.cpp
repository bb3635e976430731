// Clip diversions through the control-room loop: a real control room on the test clock (both the
// mixer's and the director's), two cameras fed by the test, the real catalogue over a temporary
// folder holding clips made by FFmpeg, the real clip decoder, and the page's commands through the
// engine's command table. Decoders run on their own threads: the tests wait for them in real
// time, never for a time rule.
#include "vistrel/videos/divertissements.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commandes/essai_commandes.hpp"
#include "studio/essai_passe.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/salle_studio.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/commun/regroupement.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/videos/clips.hpp"

namespace {

using namespace vistrel;
namespace vv = vistrel::videos;
namespace fs = std::filesystem;
using essai_studio::attendre_que;

const cv::Size TAILLE{320, 180};
const std::vector<std::string> CLES = {"phase",  "id",        "name",       "lecture",   "ecoule",
                                       "duree",  "erreur",    "commandes",  "precharge", "catalogue_revision"};

std::vector<std::string> cles(const Json& d) {
    std::vector<std::string> v;
    for (auto it = d.begin(); it != d.end(); ++it) v.push_back(it.key());
    return v;
}

// Holds decoder threads inside their opening (or reading) until opened.
struct Porte {
    std::mutex m;
    std::condition_variable cv;
    bool ouverte = false;
    void ouvrir() {
        std::lock_guard l(m);
        ouverte = true;
        cv.notify_all();
    }
    void attendre() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return ouverte; });
    }
};

struct RealisateurClips : app::Realisateur {
    std::vector<double> fins;
    void fin_video(double now) override { fins.push_back(now); }
};

struct PontClips : app::Passerelle {
    bool arme = false, en_pause = false, essai = false;
    std::vector<std::string> suspensions;
    RealisateurClips directeur;
    bool actif() const override { return arme; }
    bool suspendu() const override { return en_pause; }
    void suspendre(const std::string& raison) override {
        suspensions.push_back(raison);
        en_pause = true;
    }
    bool essai_en_cours() const override { return essai; }
    app::Realisateur* realisateur() override { return &directeur; }
    // The movement orders that reached the bridge.
    std::vector<Json> mouvements;
    Json _executer_mouvement(const Json& commande) override {
        mouvements.push_back(commande);
        return Json{{"ok", true}};
    }
};

struct AppClips : essai_commandes::AppEssai {
    studio::VideosDivertissement* clips = nullptr;
    const Horloge* h = nullptr;
    studio::VideosDivertissement* videos() override { return clips; }
    const Horloge& horloge() const override { return *h; }
};

// The loop's host: commands go to the engine's table; the programme is taken as a live would.
struct HoteClips : app::HoteBoucle {
    AppClips* appli = nullptr;
    std::vector<cv::Mat> programmes;
    void apply(const Json& c) override { server::commandes::apply(*appli, c); }
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>&) override {}
    bool streamer_present() const override { return true; }
    void streamer_submit(const cv::Mat& image) override { programmes.push_back(image); }
};

class Diversions : public essai_passe::Passe {
protected:
    void TearDown() override {
        porte->ouvrir();
        boucle.reset();
        salle.reset();
        if (videos) videos->fermer();
        if (studio) {
            studio->videos.reset();
            studio->autopilot.reset();
        }
        videos.reset();
        cat.reset();
        Passe::TearDown();
    }

    fs::path clips() const { return dir / "clips"; }

    // The control room, its two cameras (a on programme, b on preview), the catalogue on the
    // clip folder, the component and the loop.
    void demarrer(vv::FabriqueLecteur lecteur = nullptr, double fondu_ms = 1000.0) {
        ouvrir_avec_vision(Json{{"studio",
                                 {{"width", TAILLE.width},
                                  {"height", TAILLE.height},
                                  {"transition", "mix"},
                                  {"transition_ms", fondu_ms}}}});
        a = camera("a");
        b = camera("b");
        alimentees = {a, b};
        nourrir();
        studio->mixer.set_program(static_cast<int>(a));
        studio->mixer.set_preview(static_cast<int>(b));

        vv::OptionsCatalogue oc;
        oc.start = false;
        oc.apercu = [](const cv::Mat& i) { return autopilot::enregistrer_apercu(i); };
        oc.horloge = [h = horloge] { return h->monotone().secondes(); };
        cat = std::make_shared<vv::CatalogueDossier>(oc);
        cat->pas();
        vv::OptionsDivertissement od;
        od.catalogue = cat;
        od.lecteur = std::move(lecteur);
        od.horloge = horloge.get();
        videos = std::make_shared<vv::VideosDivertissement>(*studio, hub, od);
        studio->videos = videos;
        studio->autopilot = pont;

        appli.hub_ = hub;
        appli.clips = videos.get();
        appli.h = horloge.get();
        appli.pont = pont.get();
        hote.appli = &appli;
        salle = std::make_unique<app::SalleStudio>(std::shared_ptr<studio::Studio>(studio.get(), [](studio::Studio*) {}),
                                                   horloge.get());
        app::OptionsBoucle ob;
        ob.serveur = false;
        ob.horloge = horloge.get();
        boucle = std::make_unique<app::BoucleRegie>(running, hub, *salle, hote, nullptr, ob);
    }

    void nourrir() {
        for (auto id : alimentees) image(id, TAILLE.width, TAILLE.height, id == a ? 60 : 200);
    }

    Json faire(const std::string& action, Json args = Json::object()) {
        args["action"] = action;
        auto r = cat->demander(action, args);
        for (int i = 0; i < 200 && !r->fini(); ++i) cat->pas();
        EXPECT_TRUE(r->fini());
        return r->resultat();
    }
    std::string refus(const std::string& action, Json args) {
        try {
            faire(action, std::move(args));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // A clip of `secondes` at 25 images/s in the folder, chosen, made "Disponible" and enabled.
    std::string bibliotheque(const std::string& nom = "messe.mp4", int secondes = 10) {
        fs::create_directories(clips());
        const auto r = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=320x180:rate=25:duration=" + std::to_string(secondes), "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p", (clips() / nom).string()},
                                         60.0);
        EXPECT_EQ(r.code, 0) << r.erreurs;
        faire("dossier", {{"dossier", clips().string()}});
        faire("actualiser");
        faire("actualiser");
        std::string id;
        for (int i = 0; i < 50 && id.empty(); ++i) {
            cat->pas();
            const Json instantane = cat->snapshot();
            for (const auto& l : instantane["videos"])
                if (l["fichier"] == nom && l.value("disponible", false)) id = l["id"];
        }
        EXPECT_FALSE(id.empty()) << cat->snapshot().dump();
        // A new clip waits for the operator's switch.
        faire("activer", {{"id", id}, {"enabled", true}});
        return id;
    }

    // One control-room pass `dt` later: the cameras' new images, the queued commands, the pass.
    // A clip on air is first given the real time its decoder needs to refill.
    void passe(double dt = 0.04) {
        if (auto r = videos->_reader; r && attendre_lecteur) {
            EXPECT_TRUE(attendre_que([&] { return r->pret() || r->eof() || !r->error().empty(); }));
        }
        horloge->avancer(dt);
        nourrir();
        for (const Json& c : hub->drain_commands()) hote.apply(c);
        boucle->_studio_tick();
    }
    void commande(Json c) {
        c["projet"] = "";
        hub->push_command(c);
    }
    void jouer(const std::string& id, const std::string& requete = "r1") {
        commande({{"action", "video_play"}, {"requete", requete}, {"id", id}});
    }
    Json resultat(const std::string& requete) const {
        const Json* r = videos->commandes.trouver(requete);
        return r ? *r : Json();
    }
    std::string message(const std::string& requete) const {
        const Json r = resultat(requete);
        return r.is_object() ? r.value("message", "") : "(aucun résultat)";
    }
    // The clip on air, from the first pass after the play in which its preload is ready: the
    // play's own pass when a preload left by an earlier `preparer` is ready already.
    void a_l_antenne(const std::string& id, const std::string& requete = "r1") {
        jouer(id, requete);
        passe();
        if (videos->phase != "lecture") {
            ASSERT_EQ(videos->phase, "chargement");
            ASSERT_TRUE(attendre_que([&] {
                auto l = videos->precharge_lecteur();
                return l && l->pret();
            }));
            passe();
        }
        ASSERT_EQ(videos->phase, "lecture");
    }
    // The picture the pass composed under VIDEO_ID (empty: none).
    cv::Mat image_clip() const {
        const auto p = studio->programme_sortie.load();
        const auto it = p->autres.find(vv::VIDEO_ID);
        return it == p->autres.end() ? cv::Mat() : it->second;
    }
    std::optional<int> pgm() const { return studio->mixer.pgm(); }
    std::optional<int> pvw() const { return studio->mixer.pvw(); }
    int compter(const std::string& texte) const {
        int n = 0;
        for (const auto& l : page("error")) n += l == texte;
        return n;
    }
    static double ecart(const cv::Mat& x, const cv::Mat& y) { return cv::norm(x, y, cv::NORM_L1); }

    // Decoders of the test's own: opening held at the gate (never ready, never stopping), or five
    // pictures 0.04 s apart before the reading is held there (a decoder falling behind).
    vv::FabriqueLecteur bloques() {
        return [p = porte](const fs::path& c, double d, double f, std::function<void()> v, cv::Size t) {
            return std::make_shared<vv::LecteurClip>(c, d, f, std::move(v), t,
                                                     [p](const fs::path&, double, double, cv::Size) {
                                                         p->attendre();
                                                         return vv::LecteurClip::Lecture{
                                                             [] { return std::optional<vv::Item>(); }, 0.0};
                                                     });
        };
    }
    // The real decoding of the file, its opening held at the gate: the load lasts until the test
    // opens it, however fast the decoder's thread runs.
    vv::FabriqueLecteur retenus() {
        return [p = porte](const fs::path& c, double d, double f, std::function<void()> v, cv::Size t) {
            return std::make_shared<vv::LecteurClip>(
                c, d, f, std::move(v), t, [p](const fs::path& chemin, double debut, double fin, cv::Size taille) {
                    p->attendre();
                    // Members go in reverse order: the reading before the container it reads.
                    struct Coupe {
                        std::unique_ptr<video::EntreeAV> entree;
                        std::optional<vv::Images> images;
                    };
                    auto coupe = std::make_shared<Coupe>();
                    coupe->entree = std::make_unique<video::EntreeAV>(vv::ouvrir(chemin));
                    const vv::Infos i = vv::infos(*coupe->entree);
                    coupe->images.emplace(vv::images(*coupe->entree, i, debut, fin, taille));
                    return vv::LecteurClip::Lecture{[coupe] { return coupe->images->suivant(); }, i.cadence};
                });
        };
    }
    vv::FabriqueLecteur en_retard() {
        return [p = porte](const fs::path& c, double d, double f, std::function<void()> v, cv::Size t) {
            return std::make_shared<vv::LecteurClip>(
                c, d, f, std::move(v), t, [p](const fs::path&, double, double, cv::Size taille) {
                    auto k = std::make_shared<int>(0);
                    return vv::LecteurClip::Lecture{[p, k, taille]() -> std::optional<vv::Item> {
                                                        if (*k >= 5) {
                                                            p->attendre();
                                                            return std::nullopt;
                                                        }
                                                        ++*k;
                                                        return vv::Item{(*k - 1) * 0.04,
                                                                        cv::Mat(taille, CV_8UC3, cv::Scalar(*k * 20))};
                                                    },
                                                    25.0};
                });
        };
    }

    std::shared_ptr<Porte> porte = std::make_shared<Porte>();
    bool attendre_lecteur = true;
    std::int64_t a = 0, b = 0;
    std::vector<std::int64_t> alimentees;
    std::shared_ptr<vv::CatalogueDossier> cat;
    std::shared_ptr<vv::VideosDivertissement> videos;
    std::shared_ptr<PontClips> pont = std::make_shared<PontClips>();
    AppClips appli;
    HoteClips hote;
    std::atomic<bool> running{true};
    std::unique_ptr<app::SalleStudio> salle;
    std::unique_ptr<app::BoucleRegie> boucle;
};

cv::Mat premiere_image(const fs::path& chemin) {
    auto e = vv::ouvrir(chemin);
    const auto i = vv::infos(e);
    auto lecture = vv::images(e, i, 0.0, i.duree, TAILLE);
    auto item = lecture.suivant();
    return item ? item->image.clone() : cv::Mat();
}

TEST_F(Diversions, ATenSecondClipPlaysFadesInReturnsOneFadeBeforeItsEndAndEnds) {
    demarrer(retenus());
    const std::string id = bibliotheque();
    const cv::Mat premiere = premiere_image(clips() / "messe.mp4");
    EXPECT_TRUE(videos->decrire().empty());
    passe();
    Json d = videos->decrire();
    EXPECT_EQ(cles(d), CLES);
    EXPECT_EQ(d["phase"], "repos");
    EXPECT_TRUE(d["id"].is_null());
    EXPECT_EQ(d["name"], "");
    EXPECT_EQ(d["ecoule"], 0);
    EXPECT_EQ(d["duree"], 0);

    jouer(id);
    passe();
    d = videos->decrire();
    EXPECT_EQ(cles(d), CLES);
    EXPECT_EQ(d["phase"], "chargement");
    EXPECT_EQ(d["id"], id);
    EXPECT_EQ(d["lecture"], "r1");
    EXPECT_DOUBLE_EQ(d["duree"].get<double>(), 10.0);
    EXPECT_EQ(d["commandes"]["r1"], (Json{{"ok", true}}));
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(videos->nom_programme(), "");
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "Arrêtez la lecture avant de modifier cette vidéo");

    porte->ouvrir();
    ASSERT_TRUE(attendre_que([&] {
        auto l = videos->precharge_lecteur();
        return l && l->pret();
    }));
    passe();
    const InstantPerf depart = *videos->debut;
    EXPECT_DOUBLE_EQ(depart.secondes(), horloge->perf().secondes());
    EXPECT_EQ(videos->phase, "lecture");
    EXPECT_EQ(pgm(), vv::VIDEO_ID);
    EXPECT_EQ(pvw(), a);
    EXPECT_TRUE(studio->mixer.in_transition());
    ASSERT_FALSE(image_clip().empty());
    EXPECT_EQ(ecart(image_clip(), premiere), 0.0);
    ASSERT_TRUE(studio->programme_sortie.load()->clip.has_value());
    EXPECT_EQ(studio->programme_sortie.load()->clip->debut, depart.secondes());
    d = videos->decrire();
    EXPECT_EQ(d["phase"], "lecture");
    EXPECT_EQ(d["ecoule"], 0);
    EXPECT_TRUE(d["precharge"].is_null());
    EXPECT_EQ(videos->nom_programme(), texte_de(cat->trouver(id)->at("name")));
    const cv::Mat camera_a = studio->runtime(a)->latest()->image;

    // Half-way through the entry mix, the programme is neither the camera nor the clip.
    passe(0.5);
    const cv::Mat milieu = hote.programmes.back();
    EXPECT_GT(ecart(milieu, camera_a), 0.0);
    EXPECT_GT(ecart(milieu, image_clip()), 0.0);
    passe(0.5);
    EXPECT_FALSE(studio->mixer.in_transition());
    EXPECT_EQ(ecart(hote.programmes.back(), image_clip()), 0.0);

    // Steps of 1/8 s: every elapsed time is exact, and the decoder keeps its reserve ahead.
    cv::Mat avant = image_clip().clone();
    double ecoule = 1.0;
    while (ecoule < 8.875) {
        passe(0.125);
        ecoule = videos->decrire()["ecoule"].get<double>();
        ASSERT_EQ(videos->phase, "lecture") << ecoule << " " << ::testing::PrintToString(page("error"));
        EXPECT_GT(ecart(image_clip(), avant), 0.0) << ecoule;
        avant = image_clip().clone();
    }
    EXPECT_EQ(ecoule, 8.875);
    // The return: the first pass at 9.0 s, the live camera through preview and the mix.
    passe(0.125);
    EXPECT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(pvw(), vv::VIDEO_ID);
    EXPECT_TRUE(studio->mixer.in_transition());
    EXPECT_EQ(videos->nom_programme(), "");
    EXPECT_EQ(cles(videos->decrire()), CLES);
    EXPECT_EQ(videos->decrire()["phase"], "retour");
    // The clip goes on under the fade, which the composition of the pass at 10.0 s ends.
    for (int i = 0; i < 8; ++i) {
        avant = image_clip().clone();
        passe(0.125);
        EXPECT_EQ(videos->phase, "retour");
        EXPECT_GT(ecart(image_clip(), avant), 0.0);
    }
    EXPECT_FALSE(studio->mixer.in_transition());
    EXPECT_TRUE(pont->directeur.fins.empty());
    // The next pass ends the diversion.
    passe(0.125);
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(pvw(), b);
    EXPECT_TRUE(image_clip().empty());
    EXPECT_FALSE(studio->programme_sortie.load()->clip.has_value());
    ASSERT_EQ(pont->directeur.fins.size(), 1u);
    EXPECT_DOUBLE_EQ(pont->directeur.fins[0], horloge->monotone().secondes());
    EXPECT_EQ(videos->retires(), 1u);
    d = videos->decrire();
    EXPECT_EQ(cles(d), CLES);
    EXPECT_EQ(d["phase"], "repos");
    EXPECT_EQ(d["lecture"], "r1");
    EXPECT_EQ(d["erreur"], "");
    EXPECT_TRUE(page("error").empty());
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
}

TEST_F(Diversions, APreloadNeverReadyEndsTwelveSecondsAfterTheRequestOnTheDirectorsClock) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    jouer(id);
    passe();
    ASSERT_EQ(videos->phase, "chargement");
    const double demande = videos->demande_a.secondes();
    EXPECT_DOUBLE_EQ(demande, horloge->monotone().secondes());
    passe(12.0 - (horloge->monotone().secondes() - demande));
    EXPECT_EQ(videos->phase, "chargement");
    EXPECT_TRUE(page("error").empty());
    passe(0.001);
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_EQ(page("error"), std::vector<std::string>{"Chargement vidéo trop long"});
    EXPECT_EQ(videos->decrire()["erreur"], "Chargement vidéo trop long");
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(pont->directeur.fins.size(), 1u);
    // The reservation is released; the preload's decoder, held in its opening, may now end.
    porte->ouvrir();
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
}

TEST_F(Diversions, AFileChangedAfterItsProbeFailsAtTheNextPass) {
    demarrer();
    const std::string id = bibliotheque();
    std::ofstream(clips() / "messe.mp4", std::ios::binary | std::ios::app) << "de plus";
    jouer(id);
    passe();
    // The check runs first in the decoder's thread: it may have failed before the play's own pass.
    if (videos->phase != "repos") {
        ASSERT_EQ(videos->phase, "chargement");
        ASSERT_TRUE(attendre_que([&] {
            auto l = videos->precharge_lecteur();
            return l && !l->error().empty();
        }));
        passe();
    }
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_EQ(page("error"), std::vector<std::string>{"Lecture impossible : Le fichier a changé : actualisez le catalogue"});
    EXPECT_EQ(pgm(), a);
}

TEST_F(Diversions, TheProgrammeChangedDuringLoadingEndsItSilently) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    jouer(id);
    passe();
    studio->mixer.set_program(static_cast<int>(b));
    passe();
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_TRUE(page("error").empty());
    EXPECT_EQ(pgm(), b);
    EXPECT_EQ(pont->directeur.fins.size(), 1u);
    // The reservation is released; the preload's decoder, held in its opening, may now end.
    porte->ouvrir();
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
}

TEST_F(Diversions, RefusalsComeInTheirOrder) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    // Every refusal's cause at once, then removed one by one.
    pont->essai = true;
    studio->mixer.take(horloge->perf());
    ASSERT_TRUE(studio->mixer.in_transition());
    struct Cas {
        std::string requete;
        std::function<void()> retirer;
        std::string attendu;
    };
    const std::vector<Cas> cas = {
        {"c1", [&] { pont->essai = false; }, "Un mouvement est en cours — utilisez Stop"},
        {"c2", [&] { studio->mixer.set_program(std::nullopt); }, "Transition en cours"},
        {"c3", [&] { studio->mixer.set_program(static_cast<int>(a)); }, "Choisissez d'abord une caméra live disponible"},
    };
    for (const auto& c : cas) {
        commande({{"action", "video_play"}, {"requete", c.requete}, {"id", "inconnue"}});
        passe(0.0);
        EXPECT_EQ(message(c.requete), c.attendu);
        c.retirer();
    }
    const std::vector<std::pair<Json, std::string>> clips_refuses = {
        {Json{{"action", "video_play"}, {"requete", "d1"}, {"id", "inconnue"}}, "Vidéo désactivée ou indisponible"},
        {Json{{"action", "video_play"}, {"requete", "d2"}}, "Vidéo désactivée ou indisponible"},
        {Json{{"action", "video_stop"}, {"requete", "d4"}, {"lecture", "d1"}, {"id", id}}, "Cette lecture n'est plus en cours"},
    };
    for (const auto& [c, attendu] : clips_refuses) {
        commande(c);
        passe(0.0);
        EXPECT_EQ(message(c["requete"].get<std::string>()), attendu) << c.dump();
    }
    // An action the command table does not route still has its answer.
    EXPECT_EQ(videos->commander(Json{{"action", "video_pause"}, {"requete", "d3"}}, horloge->perf()),
              (Json{{"ok", false}, {"message", "Commande vidéo inconnue"}}));
    // A second on: the lines one command causes are bounded a second at a time, and five
    // video_play lines have been said in this one.
    horloge->avancer(journal::BorneDebit::PERIODE_S);
    faire("activer", {{"id", id}, {"enabled", false}});
    jouer(id, "d5");
    passe();
    EXPECT_EQ(message("d5"), "Vidéo désactivée ou indisponible");
    faire("activer", {{"id", id}, {"enabled", true}});
    // A request id that is not a text is taken as its text; a busy component is said first.
    commande({{"action", "video_play"}, {"requete", 42}, {"id", id}});
    passe();
    EXPECT_EQ(resultat("42"), (Json{{"ok", true}}));
    pont->essai = true;
    jouer(id, "d6");
    passe();
    EXPECT_EQ(message("d6"), "Une vidéo est déjà en cours — utilisez Stop");
    EXPECT_EQ(compter("Une vidéo est déjà en cours — utilisez Stop"), 1);
    EXPECT_EQ(compter("Transition en cours"), 1);
}

TEST_F(Diversions, OneRequestIdActsOnceAndStopsNameTheirDiversion) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    commande({{"action", "video_stop"}, {"requete", "s0"}, {"lecture", "r1"}, {"id", id}});
    passe();
    EXPECT_EQ(message("s0"), "Cette lecture n'est plus en cours");
    jouer(id);
    passe();
    ASSERT_EQ(videos->phase, "chargement");
    jouer(id);
    passe();
    EXPECT_EQ(resultat("r1"), (Json{{"ok", true}}));
    EXPECT_EQ(compter("Une vidéo est déjà en cours — utilisez Stop"), 0);
    for (const auto& [requete, lecture, clip] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"s1", "autre", id}, {"s2", "r1", "autre"}}) {
        commande({{"action", "video_stop"}, {"requete", requete}, {"lecture", lecture}, {"id", clip}});
        passe();
        EXPECT_EQ(message(requete), "Cette lecture n'est plus en cours");
        EXPECT_EQ(videos->phase, "chargement");
    }
    // A stop while loading ends it at once, before the pass.
    commande({{"action", "video_stop"}, {"requete", "s3"}, {"lecture", "r1"}, {"id", id}});
    hote.apply(hub->drain_commands().at(0));
    EXPECT_EQ(resultat("s3"), (Json{{"ok", true}}));
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_EQ(pont->directeur.fins.size(), 1u);
    // The reservation is released; the preload's decoder, held in its opening, may now end.
    porte->ouvrir();
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
}

TEST_F(Diversions, AStopDuringTheReturnIsAcceptedAndChangesNothing) {
    demarrer();
    const std::string id = bibliotheque();
    a_l_antenne(id);
    passe(1.0);
    commande({{"action", "video_stop"}, {"requete", "s1"}, {"lecture", "r1"}, {"id", id}});
    passe();
    EXPECT_EQ(resultat("s1"), (Json{{"ok", true}}));
    ASSERT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), a);
    commande({{"action", "video_stop"}, {"requete", "s2"}, {"lecture", "r1"}, {"id", id}});
    passe();
    EXPECT_EQ(resultat("s2"), (Json{{"ok", true}}));
    EXPECT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), a);
}

// The operator's Stop of the clip and of a movement, then other connections flood the queue with
// stop orders: both still reach the control room, and the clip leaves the programme.
TEST_F(Diversions, TheOperatorsStopsInAQueueFullOfStopOrdersStillStop) {
    demarrer();
    const std::string id = bibliotheque();
    a_l_antenne(id);
    const std::int64_t operateur = hub->nouveau_client();
    hub->push_command({{"action", "video_stop"}, {"requete", "s1"}, {"lecture", "r1"}, {"id", id}, {"projet", ""}},
                      operateur);
    hub->push_command({{"action", "divert_stop"}, {"requete", "m1"}, {"projet", ""}}, operateur);
    for (int i = 0; i < 63; ++i) hub->push_command(Json{{"action", "stop"}}, hub->nouveau_client());
    passe();
    EXPECT_EQ(resultat("s1"), (Json{{"ok", true}}));
    EXPECT_EQ(videos->phase, "retour");
    ASSERT_EQ(pont->mouvements.size(), 1u);
    EXPECT_EQ(pont->mouvements[0]["requete"], "m1");
}

TEST_F(Diversions, AnOperatorLaunchSuspendsAnArmedAutoPilotAndItsOwnDoesNot) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    pont->arme = true;
    videos->lancer(id, horloge->monotone().secondes(), "auto:1", true);
    EXPECT_EQ(videos->phase, "chargement");
    EXPECT_TRUE(pont->suspensions.empty());
    videos->arreter(horloge->perf());
    ASSERT_EQ(videos->phase, "repos");
    jouer(id, "r2");
    passe();
    EXPECT_EQ(videos->phase, "chargement");
    EXPECT_EQ(pont->suspensions, std::vector<std::string>{"Lecture d'une vidéo"});
}

TEST_F(Diversions, AClosedReturnCameraGivesAnotherThenNoneHoldsTheLastImageThenOneComesBack) {
    demarrer();
    const std::string id = bibliotheque();
    a_l_antenne(id);
    passe(1.0);
    studio->close_camera(a);
    alimentees = {b};
    EXPECT_FALSE(videos->retour.has_value());
    commande({{"action", "video_stop"}, {"requete", "s1"}, {"lecture", "r1"}, {"id", id}});
    passe();
    EXPECT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), b);
    EXPECT_EQ(page("error"), std::vector<std::string>{"Caméra de retour indisponible — autre caméra live sélectionnée"});

    // Again with no live camera at all: one open but without a picture yet.
    while (videos->phase != "repos") passe(0.25);
    studio->close_camera(b);
    const std::int64_t c = camera("c");
    alimentees = {};
    studio->mixer.set_program(static_cast<int>(c));
    // The programme camera must be live for a launch: c gets one picture, then none.
    image(c, TAILLE.width, TAILLE.height, 90);
    a_l_antenne(id, "r2");
    studio->close_camera(c);
    const std::int64_t d = camera("d");
    passe(1.0);
    commande({{"action", "video_stop"}, {"requete", "s2"}, {"lecture", "r2"}, {"id", id}});
    passe();
    EXPECT_EQ(videos->phase, "attente_live");
    EXPECT_EQ(pgm(), vv::VIDEO_ID);
    EXPECT_EQ(videos->nom_programme(), "messe");
    EXPECT_EQ(cles(videos->decrire()), CLES);
    EXPECT_EQ(videos->decrire()["phase"], "attente_live");
    const cv::Mat gardee = image_clip();
    const std::string aucune = "Caméra de retour indisponible — dernière image conservée ; choisissez une caméra";
    double ecoule = videos->decrire()["ecoule"].get<double>();
    for (int i = 0; i < 3; ++i) {
        passe(0.5);
        EXPECT_EQ(videos->phase, "attente_live");
        EXPECT_EQ(image_clip().data, gardee.data);
        EXPECT_DOUBLE_EQ(videos->decrire()["ecoule"].get<double>(), ecoule + 0.5);
        ecoule += 0.5;
    }
    EXPECT_EQ(compter(aucune), 1);
    alimentees = {d};
    passe();
    EXPECT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), d);
    EXPECT_EQ(compter("Caméra de retour indisponible — autre caméra live sélectionnée"), 2);
}

TEST_F(Diversions, ALateDecoderReturnsAtOnceEvenDuringATransition) {
    demarrer(en_retard(), 5000.0);
    const std::string id = bibliotheque();
    a_l_antenne(id);
    attendre_lecteur = false;
    passe(1.0);
    ASSERT_TRUE(studio->mixer.in_transition());
    EXPECT_EQ(videos->phase, "lecture");
    passe(1.0);
    EXPECT_EQ(videos->phase, "retour");
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(page("error"), std::vector<std::string>{"Lecture interrompue — retour au live"});
}

TEST_F(Diversions, AFailedPassWhileLoadingGivesTheProgrammeBackAndWhileIdleOnlySaysIt) {
    demarrer(bloques());
    const std::string id = bibliotheque();
    studio::Images frames{{static_cast<int>(a), studio->runtime(a)->latest()->image}};
    const auto panne = std::make_exception_ptr(ErreurExecution("panne"));
    // Idle: said once, the operator's buses and the director's clock left alone.
    videos->echouer(horloge->perf(), frames, panne);
    videos->echouer(horloge->perf(), frames, panne);
    EXPECT_EQ(page("error"), std::vector<std::string>{"Lecture vidéo interrompue : panne"});
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(pvw(), b);
    EXPECT_TRUE(pont->directeur.fins.empty());
    EXPECT_FALSE(frames.count(vv::VIDEO_ID));

    jouer(id);
    passe();
    ASSERT_EQ(videos->phase, "chargement");
    studio->mixer.set_program(static_cast<int>(b));
    videos->echouer(horloge->perf(), frames, std::make_exception_ptr(ErreurExecution("autre panne")));
    EXPECT_EQ(videos->phase, "repos");
    EXPECT_EQ(pgm(), a);
    EXPECT_EQ(pont->directeur.fins.size(), 1u);
    EXPECT_EQ(videos->error, "Lecture vidéo interrompue : autre panne");
    // The reservation is released; the preload's decoder, held in its opening, may now end.
    porte->ouvrir();
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
}

TEST_F(Diversions, TheReturnMarginIsTheDefaultFadeAtMostHalfTheClip) {
    demarrer();
    struct Cas {
        std::string kind;
        double duree_s;
        double clip;
        double marge;
    };
    for (const auto& c : std::vector<Cas>{{"cut", 1.0, 10.0, 0.0},
                                          {"mix", 1.0, 10.0, 1.0},
                                          {"mix", 1.0, 1.5, 0.75},
                                          {"dip", 2.0, 0.0, 0.0},
                                          {"mix", 1.0, -1.0, 0.0},
                                          {"mix", 0.0, 10.0, 0.0}}) {
        studio->mixer.set_transition(c.kind);
        studio->mixer.set_duration(c.duree_s);
        EXPECT_DOUBLE_EQ(videos->marge_fondu(c.clip), c.marge) << c.kind << " " << c.duree_s << " " << c.clip;
    }
}

TEST(Divertissements, ThePlayedLengthOfARow) {
    struct Cas {
        Json ligne;
        std::optional<double> duree;
    };
    for (const auto& c : std::vector<Cas>{{{{"debut", 10}, {"fin", nullptr}, {"duree", 60}}, 50.0},
                                          {{{"debut", 10}, {"fin", 40}, {"duree", 60}}, 30.0},
                                          {{{"debut", 2}, {"fin", 0}, {"duree", 12.5}}, 10.5},
                                          {{{"duree", 8}}, 8.0},
                                          {{{"debut", 1}, {"fin", nullptr}}, std::nullopt},
                                          {{{"debut", 1}, {"duree", "8"}}, std::nullopt}})
        EXPECT_EQ(vv::duree_jouee(c.ligne), c.duree) << c.ligne.dump();
}

TEST_F(Diversions, ARenameDropsThePreloadAndADecoderThatWillNotStopStaysCounted) {
    demarrer();
    const std::string id = bibliotheque();
    commande({{"action", "video_prepare"}, {"id", id}});
    passe();
    ASSERT_EQ(videos->precharge_id(), id);
    const auto lecteur = videos->precharge_lecteur();
    EXPECT_TRUE(attendre_que([&] { return lecteur->pret(); }));
    passe();
    EXPECT_EQ(videos->decrire()["precharge"], id);
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "autre"}}), "");
    EXPECT_FALSE(videos->precharge_id());
    EXPECT_TRUE(lecteur->cancel());
    EXPECT_FALSE(lecteur->vivant());

    // A decoder held in its opening does not stop: the rename is refused after 3 s, the slot is
    // empty and the decoder counts among the retired, so a second one may start but no third.
    videos.reset();
    studio->videos.reset();
    vv::OptionsDivertissement od;
    od.catalogue = cat;
    od.lecteur = bloques();
    od.horloge = horloge.get();
    videos = std::make_shared<vv::VideosDivertissement>(*studio, hub, od);
    studio->videos = videos;
    appli.clips = videos.get();
    videos->preparer(id);
    ASSERT_EQ(videos->precharge_id(), id);
    EXPECT_EQ(refus("renommer", {{"id", id}, {"nom", "encore"}}),
              "Le fichier est encore occupé par le décodeur ; réessayez");
    EXPECT_FALSE(videos->precharge_id());
    EXPECT_EQ(videos->retires(), 1u);
    EXPECT_TRUE(fs::exists(clips() / "autre.mp4"));
    videos->preparer(id);
    EXPECT_EQ(videos->precharge_id(), id);
    EXPECT_THROW(videos->invalider(std::nullopt), ErreurExecution);
    EXPECT_EQ(videos->retires(), 2u);
    videos->preparer(id);
    EXPECT_FALSE(videos->precharge_id());
    porte->ouvrir();
    EXPECT_TRUE(attendre_que([&] {
        videos->preparer(id);
        return videos->precharge_id().has_value();
    }));
}

// Run under ThreadSanitizer too: the loop's passes, the catalogue's invalidation on another
// thread and the output reading the clip at its own clock from a third.
TEST_F(Diversions, PassesInvalidationsAndTheOutputsReadsMeetOnlyThroughTheirLocks) {
    demarrer();
    const std::string id = bibliotheque();
    std::atomic<bool> fin{false};
    std::atomic<int> lues{0};
    std::thread sortie([&] {
        while (!fin.load()) {
            const auto p = studio->programme_sortie.load();
            if (p && p->clip && p->clip->frame_a) {
                const cv::Mat m = p->clip->frame_a(0.3);
                if (!m.empty()) lues.fetch_add(1);
            }
            (void)videos->decrire();
        }
    });
    // Any preload while idle; then only another clip's, so that this one may load.
    std::atomic<bool> tout{true};
    std::atomic<int> tours{0};
    std::thread catalogue([&] {
        while (!fin.load()) {
            try {
                videos->invalider(tout.load() ? std::nullopt : std::optional<std::string>("autre"));
            } catch (const std::exception&) {
            }
            tours.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 30; ++i) {
        videos->preparer(id);
        passe();
    }
    tout = false;
    // An invalidation of every preload begun before the switch is over before the play.
    const int vus = tours.load();
    EXPECT_TRUE(attendre_que([&] { return tours.load() >= vus + 2; }));
    a_l_antenne(id);
    for (int i = 0; i < 30; ++i) passe(0.1);
    fin = true;
    sortie.join();
    catalogue.join();
    EXPECT_GT(lues.load(), 0);
    EXPECT_EQ(videos->phase, "lecture");
}

}  // namespace
