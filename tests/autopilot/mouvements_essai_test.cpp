// Movement trials by hand over the control room of essai_pont: the Live rule's sentences in
// their order, and the trial's progress as the page reads it.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "autopilot/essai_pont.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_pont::Pont;
namespace m = maquette;

_Essai essai(std::int64_t camera, std::int64_t divert, std::string phase = "aller", double debut = 0.0,
             double fin = 0.0) {
    _Essai e;
    e.camera_id = camera;
    e.divert_id = divert;
    e.phase = std::move(phase);
    e.debut = debut;
    e.fin = fin;
    return e;
}

class VideosOccupees : public studio::VideosDivertissement {
public:
    bool occupe() const override { return true; }
};

class Essais : public Pont {
protected:
    void SetUp() override {
        Pont::SetUp();
        studio->mixer.set_program(static_cast<int>(nef));
    }
    // A movement that may go on air: switched on, with a speed, its duration measured.
    std::shared_ptr<Divertissement> mouvement(std::int64_t camera, std::int64_t id, double duree_s = 20.0) {
        auto d = m::mouvement(id);
        d->camera_key = cle(camera);
        d->v_pan = 0.05;
        d->mesuree = true;
        d->duree_s = duree_s;
        projet->plan(cle(camera))->divertissements.push_back(d);
        return d;
    }
};

TEST_F(Essais, LiveRuleSaysTheFirstFailingCheck) {
    const auto d = mouvement(choeur, 7);
    const auto t = mouvement(tribune, 8);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    EXPECT_EQ(p->_refus_direct(t.get()), "");

    struct Cas {
        std::string sentence;
        std::function<void()> casser;
        std::function<void()> reparer;
        const Divertissement* divert;
    };
    const std::vector<Cas> cas{
        {"Mouvement introuvable", [] {}, [] {}, nullptr},
        {"Mouvement désactivé, à régler ou à mesurer dans Comportement", [&] { d->enabled = false; },
         [&] { d->enabled = true; }, d.get()},
        {"Une vidéo est en cours — utilisez Stop", [&] { studio->videos = std::make_shared<VideosOccupees>(); },
         [&] { studio->videos.reset(); }, d.get()},
        {"Caméra hors ligne ou en cours d'étalonnage", [&] { rt(choeur)->calibrating.store(true); },
         [&] { rt(choeur)->calibrating.store(false); }, d.get()},
        {"Pilotage motorisé indisponible", [&] { rt(tribune)->ptz.store(nullptr); },
         [&] { rt(tribune)->ptz.store(backend); }, t.get()},
        {"Caméra à l'antenne", [&] { studio->mixer.set_program(static_cast<int>(choeur)); },
         [&] { studio->mixer.set_program(static_cast<int>(nef)); }, d.get()},
        {"Choisissez d'abord une caméra live disponible", [&] { studio->mixer.set_program(std::nullopt); },
         [&] { studio->mixer.set_program(static_cast<int>(nef)); }, d.get()},
        {"Transition en cours",
         [&] {
             studio->mixer.set_transition("mix");
             studio->mixer.set_duration(1.0);
             studio->mixer.set_preview(static_cast<int>(tribune));
             ASSERT_TRUE(studio->mixer.take());
         },
         [&] {
             studio->mixer.set_program(static_cast<int>(nef));
             studio->mixer.set_transition("cut");
         },
         d.get()},
        {"Un mouvement est déjà en cours — utilisez Stop",
         [&] { p->_essai = essai(tribune, 8, "trajet", 1.0, 2.0); }, [&] { p->_essai.reset(); }, d.get()},
        {"Mouvement trop court pour les marges et la transition choisies", [&] { d->duree_s = 2.0; },
         [&] { d->duree_s = 20.0; }, d.get()},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.sentence);
        c.casser();
        EXPECT_EQ(p->_refus_direct(c.divert), c.sentence);
        c.reparer();
        EXPECT_EQ(p->_refus_direct(d.get()), "");
    }

    // Two failures at once: the earlier check speaks.
    studio->mixer.set_program(static_cast<int>(choeur));
    d->duree_s = 1.0;
    EXPECT_EQ(p->_refus_direct(d.get()), "Caméra à l'antenne");
    studio->mixer.set_program(static_cast<int>(nef));
    d->duree_s = 20.0;

    // A trial only on its way back does not block: the new play replaces it.
    p->_essai = essai(tribune, 8, "retour", 1.0, 2.0);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    // Armed, suspended or off: the same answer.
    p->armer(true);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    p->suspendre("pour voir");
    EXPECT_EQ(p->_refus_direct(d.get()), "");
}

TEST_F(Essais, DurationEqualToBothMarginsIsTooShortAndAFadeCountsTwice) {
    const auto d = mouvement(choeur, 7);
    const std::string court = "Mouvement trop court pour les marges et la transition choisies";
    // Margins 1 + 1 with a cut.
    d->duree_s = 2.0;
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 2.01;
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    // A mix of 0.8 s joins both margins: what the cut allowed is refused.
    studio->mixer.set_duration(0.8);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    studio->mixer.set_transition("mix");
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 3.6;
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 3.61;
    EXPECT_EQ(p->_refus_direct(d.get()), "");
}

TEST_F(Essais, DetailOfEachPhase) {
    EXPECT_TRUE(p->_essai_detail().is_null());
    EXPECT_FALSE(p->divert_essai_en_cours());

    p->_essai = essai(tribune, 8);
    p->_essai->requete = "clic-1";
    EXPECT_EQ(p->divert_essai_en_cours(), 8);
    EXPECT_EQ(p->_essai_detail().dump(),
              R"({"id":8,"phase":"aller","requete":"clic-1","direct":false,"etat_live":"","libre":false,)"
              R"("part":null,"ecoule_s":null})");

    // The run: its share and time from the last pass's clock.
    p->_essai->phase = "trajet";
    p->_essai->debut = 100.0;
    p->_essai->fin = 108.0;
    p->_dernier_now = 103.0;
    Json d = p->_essai_detail();
    EXPECT_EQ(d["part"], 0.375);
    EXPECT_EQ(d["ecoule_s"], 3.0);
    p->_dernier_now = 99.0;
    d = p->_essai_detail();
    EXPECT_EQ(d["part"], 0.0);
    EXPECT_EQ(d["ecoule_s"], 0.0);
    p->_dernier_now = 120.0;
    EXPECT_EQ(p->_essai_detail()["part"], 1.0);
    // Before any pass: the run's start stands for the clock.
    p->_dernier_now.reset();
    EXPECT_EQ(p->_essai_detail()["ecoule_s"], 0.0);
    // A free run: no end, a share that stays 0 while the time grows.
    p->_essai->libre = true;
    p->_essai->fin = std::numeric_limits<double>::infinity();
    p->_dernier_now = 112.34;
    d = p->_essai_detail();
    EXPECT_EQ(d["libre"], true);
    EXPECT_EQ(d["part"], 0.0);
    EXPECT_EQ(d["ecoule_s"], 12.3);
    // A run not started yet: neither.
    p->_essai->debut = 0.0;
    EXPECT_TRUE(p->_essai_detail()["ecoule_s"].is_null());

    p->_essai->phase = "retour";
    p->_essai->debut = 100.0;
    d = p->_essai_detail();
    EXPECT_TRUE(d["part"].is_null());
    EXPECT_TRUE(d["ecoule_s"].is_null());
}

TEST_F(Essais, LiveDetailSaysWhereThePlayStands) {
    p->_essai = essai(choeur, 7);
    p->_essai->direct = true;
    struct Cas {
        std::string phase;
        bool diffuse, rendu;
        std::string etat;
    };
    for (const Cas& c : std::vector<Cas>{{"aller", true, true, "Préparation au départ"},
                                         {"retour", true, true, "Retour en veille"},
                                         {"trajet", true, true, "Retour au live"},
                                         {"trajet", true, false, "À l'antenne"},
                                         {"trajet", false, false, "Prêt — démarrage hors antenne"}}) {
        p->_essai->phase = c.phase;
        p->_essai->diffuse = c.diffuse;
        p->_essai->rendu = c.rendu;
        EXPECT_EQ(p->_essai_detail()["etat_live"], c.etat) << c.phase;
    }
}

TEST_F(Essais, DraftPointNamesAreSorted) {
    EXPECT_TRUE(p->divert_brouillon(tribune).empty());
    p->_brouillon_divert[tribune]["depart"] = Pose{0.1, 0.2, 0.3};
    p->_brouillon_divert[tribune]["a"] = Pose{};
    EXPECT_EQ(p->divert_brouillon(tribune), (std::vector<std::string>{"a", "depart"}));
}

}  // namespace
}  // namespace vistrel::autopilot
