// Zone editing and zone shot capture over the bridge's control room of essai_pont (fixed "Nef"
// and "Choeur", motorised "Tribune"), orders and readings inline: default names, creation,
// redraw, changes and what a camera holding the zone does about them, the head-size reference,
// removal, reordering and the shot memorised from the current framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/essai_execution.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/plans.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

namespace m = maquette;
using essai_execution::Execution;

TEST(NomSuivant, CountsTheFamilysLargestNumberWrittenInDigits) {
    struct Cas {
        std::string prefixe;
        std::vector<std::string> noms;
        std::string attendu;
    };
    const std::vector<Cas> cas{
        {"Zone", {}, "Zone 1"},
        {"Zone", {"Zone 1", "Zone 3"}, "Zone 4"},
        {"Zone", {"Personne 2"}, "Zone 1"},
        {"Personne", {"Personne 2"}, "Personne 3"},
        {"Zone", {"  Zone 7  "}, "Zone 8"},
        {"Zone", {"zone 8", "Zone 8b", "Zone  8", "Zone", "Zone ", "Zone 2"}, "Zone 3"},
        {"Plan", {"Plan 2", "Plan 7"}, "Plan 8"},
        {"Plan", {"Plan 1", "Plan 5"}, "Plan 6"},
        {"Plan", {"Plan 07"}, "Plan 8"},
        {"Plan", {"plan 9", "Plan 9b", "Plan  9", "Plan -3", "Plan +4", "Plan 4.0", "Plan"}, "Plan 1"},
        // Digits of other scripts are not 0 to 9.
        {"Plan", {"Plan \u0663", "Plan \uff15"}, "Plan 1"},
        {"Plan", {"Plan 000"}, "Plan 1"},
        // Beyond any machine integer, still counted.
        {"Plan", {"Plan 99999999999999999999", "Plan 5"}, "Plan 100000000000000000000"},
    };
    for (const auto& c : cas) EXPECT_EQ(nom_suivant(c.prefixe, c.noms), c.attendu) << c.noms.size();
}

class Zones : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        observer();  // the plans take their cameras' names
        nouvelles_lignes();
    }
    std::vector<std::int64_t> rangs() {
        std::vector<std::int64_t> r;
        for (const auto& z : projet->_zones_ordonnees()) r.push_back(z->rang);
        return r;
    }
    std::vector<std::int64_t> ordre() {
        std::vector<std::int64_t> r;
        for (const auto& z : projet->_zones_ordonnees()) r.push_back(z->id);
        return r;
    }
    // Ordered stops the motorised camera received since the last look.
    std::size_t stops() {
        const auto r = absolu->recus();
        const auto n = static_cast<std::size_t>(std::count(r.begin(), r.end(), "stop"));
        const auto nouveaux = n - stops_vus;
        stops_vus = n;
        return nouveaux;
    }
    std::size_t stops_vus = 0;
    void veille_tribune() { projet->plan(cle(tribune))->veille = Pose{}; }
    // A tribune position fresh now, read by the runtime as its own reading would.
    void position_fraiche(double pan, double tilt, double zoom) {
        rt(tribune)->note_position(ptz::Position{pan, tilt, zoom, false});
    }
};

TEST_F(Zones, DefaultNamesCountOverTheWholeProjectOneFamilyEach) {
    for (const auto& z : projet->toutes_zones()) z->name = "";
    projet->zone(1)->name = "Zone 1";
    projet->zone(3)->name = "Zone 3";  // another camera's
    EXPECT_EQ(p->_nom_libre(), "Zone 4");
    EXPECT_EQ(p->_nom_libre("reconnaissance"), "Personne 1");
    EXPECT_EQ(p->_nom_libre("autre"), "Zone 4");
    projet->zone(1)->name = "Personne 2";
    projet->zone(3)->name = "";
    projet->zone(3)->enabled = false;
    projet->zone(2)->name = "Plan 2";
    projet->zone(4)->name = "Plan 7";
    EXPECT_EQ(p->_nom_libre(), "Zone 1");
    EXPECT_EQ(p->_nom_libre("reconnaissance"), "Personne 3");
    EXPECT_EQ(p->_nom_libre_plan(), "Plan 8");
}

TEST_F(Zones, ACreatedZoneIsLastInPriorityWithItsFrameOrNone) {
    // A fixed camera with a rectangle: kept as drawn.
    auto id = p->zone_ajouter(nef, "anonyme", "  Ambon ", Json::array({0.1, 0.2, 0.3, 0.4}), nullptr, 1);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 6);
    auto z = projet->zone(*id);
    EXPECT_EQ(z->name, "Ambon");
    EXPECT_EQ(z->rect, (Quatre{0.1, 0.2, 0.3, 0.4}));
    EXPECT_FALSE(z->monde);
    EXPECT_EQ(z->rang, 6);
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone « Ambon » créée sur Nef"});
    EXPECT_TRUE(p->table->cible(*id));
    EXPECT_TRUE(p->_ancrages.empty());
    // The working file holds it.
    const auto lu = Projet::charger(chemin_projet("_travail")).zone(*id);
    ASSERT_TRUE(lu);
    EXPECT_EQ(*lu, *z);

    // Without a rectangle, blank name: the default name, no frame at all.
    const auto sans = p->_zone_ajouter(choeur, "reconnaissance", "   ", nullptr, "Anne", 3);
    ASSERT_TRUE(sans);
    EXPECT_EQ(sans->name, "Personne 1");
    EXPECT_FALSE(sans->rect);
    EXPECT_FALSE(sans->monde);
    EXPECT_EQ(sans->identite, "Anne");
    EXPECT_EQ(sans->max_personnes, 3);
    EXPECT_EQ(sans->rang, 7);
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Zones, RefusedCreationsAddNoZone) {
    // A motorised camera must know its rest pose first.
    EXPECT_FALSE(p->zone_ajouter(tribune, "anonyme", "", nullptr, nullptr, 1));
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Tribune : capturez d'abord la POSE DE VEILLE — une caméra motorisée doit "
                                       "savoir où revenir avant qu'on lui confie une zone"});
    // An unknown kind: named, then refused.
    EXPECT_FALSE(p->zone_ajouter(nef, "foule", "", nullptr, nullptr, 1));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone refusée : nature inconnue"});
    // A camera neither in the project nor open: nothing said.
    EXPECT_FALSE(p->zone_ajouter(99, "anonyme", "", nullptr, nullptr, 1));
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_EQ(projet->toutes_zones().size(), 5u);
}

TEST_F(Zones, ARectangleOnAMotorisedCameraIsAnchoredNowOrLater) {
    veille_tribune();
    const Json rect = Json::array({0.25, 0.25, 0.5, 0.5});
    // Position not known: the rectangle stays on screen until the deferred anchoring.
    const auto plus_tard = p->_zone_ajouter(tribune, "anonyme", "Chaire", rect);
    ASSERT_TRUE(plus_tard);
    EXPECT_EQ(plus_tard->rect, (Quatre{0.25, 0.25, 0.5, 0.5}));
    EXPECT_FALSE(plus_tard->monde);
    EXPECT_EQ(p->_ancrages.count(plus_tard->id), 1u);

    // Position fresh: stored in the scene at once.
    position_fraiche(0.1, 0.2, 0.0);
    const auto maintenant = p->_zone_ajouter(tribune, "anonyme", "Lutrin", rect);
    ASSERT_TRUE(maintenant);
    EXPECT_FALSE(maintenant->rect);
    ASSERT_TRUE(maintenant->monde);
    EXPECT_EQ(p->_ancrages.count(maintenant->id), 0u);
}


TEST_F(Zones, ARedrawThatStoresAFrameDropsTheAnchoringStillPending) {
    veille_tribune();
    const auto z = p->_zone_ajouter(tribune, "anonyme", "Chaire", Json::array({0.25, 0.25, 0.5, 0.5}));
    ASSERT_TRUE(z);
    ASSERT_EQ(p->_ancrages.count(z->id), 1u);
    // Still no position: stored as a rectangle at once, and the old rectangle's request is gone.
    EXPECT_TRUE(p->zone_recadrer(z->id, Json::array({0.1, 0.1, 0.3, 0.3})));
    EXPECT_EQ(z->rect, (Quatre{0.1, 0.1, 0.3, 0.3}));
    EXPECT_EQ(p->_ancrages.count(z->id), 0u);

    // The same when the redraw is anchored at once.
    p->_demander_ancrage(*z, tribune, Quatre{0.25, 0.25, 0.5, 0.5});
    position_fraiche(0.0, 0.0, 0.0);
    EXPECT_TRUE(p->zone_recadrer(z->id, Json::array({0.1, 0.1, 0.3, 0.3})));
    EXPECT_TRUE(z->monde);
    EXPECT_FALSE(z->rect);
    EXPECT_EQ(p->_ancrages.count(z->id), 0u);
}


TEST_F(Zones, AnAnchoredZoneRedrawnWithoutPositionWaitsForItsAnchoring) {
    const auto z = projet->zone(3);
    z->rect.reset();
    z->monde = Huit{0.1, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 0.1};
    const Huit avant = *z->monde;
    EXPECT_TRUE(p->zone_recadrer(3, Json::array({0.1, 0.1, 0.3, 0.3})));
    EXPECT_EQ(z->monde, avant);
    EXPECT_FALSE(z->rect);
    ASSERT_EQ(p->_ancrages.count(3), 1u);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone « Zone 3 » recadrée"});
}


TEST_F(Zones, AnOpenCameraGetsItsPlanEvenWhenTheCreationIsRefused) {
    // An open camera not yet in the project gets its plan, which a refusal leaves in place.
    projet->cameras.erase(projet->cameras.begin() + 1);
    EXPECT_FALSE(p->zone_ajouter(choeur, "foule", "", nullptr, nullptr, 1));
    const auto plan = projet->plan(cle(choeur));
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->zones.empty());
    EXPECT_EQ(plan->nom, "Choeur");
}

TEST_F(Zones, TheOldRectangleIsNeverAnchoredOverARedrawnFrame) {
    veille_tribune();
    const auto z = p->_zone_ajouter(tribune, "anonyme", "Chaire", Json::array({0.25, 0.25, 0.5, 0.5}));
    ASSERT_TRUE(z);
    EXPECT_TRUE(p->zone_recadrer(z->id, Json::array({0.1, 0.1, 0.3, 0.3})));
    nouvelles_lignes();
    // The position arrives within the 10 s the creation's request would have waited.
    for (int i = 0; i < 6; ++i) {
        horloge->avancer(0.5);
        position_fraiche(0.1, 0.2, 0.0);
        observer();
    }
    EXPECT_EQ(z->rect, (Quatre{0.1, 0.1, 0.3, 0.3}));
    EXPECT_FALSE(z->monde);
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(Zones, AnAnchoredZoneRedrawnTakesItsNewFrameOnceThePositionIsKnown) {
    const auto z = projet->zone(3);
    z->rect.reset();
    z->monde = Huit{0.1, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 0.1};
    EXPECT_TRUE(p->zone_recadrer(3, Json::array({0.1, 0.1, 0.3, 0.3})));
    nouvelles_lignes();
    horloge->avancer(0.5);
    observer();
    EXPECT_EQ(z->monde, (Huit{0.1, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 0.1}));
    position_fraiche(0.1, 0.2, 0.0);
    const auto attendu = p->_rect_vers_monde(tribune, Quatre{0.1, 0.1, 0.3, 0.3});
    ASSERT_TRUE(attendu);
    observer();
    EXPECT_EQ(z->monde, _monde(*attendu));
    EXPECT_FALSE(z->rect);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone « Zone 3 » ancrée au décor"});
}

TEST_F(Zones, ARedrawKeepsTheZoneAndRefusesWhatNamesNoFrameOrCamera) {
    const auto z = projet->zone(1);
    z->taille_tolerance = 40.0;
    EXPECT_TRUE(p->zone_recadrer(1, Json::array({0.2, 0.2, 0.5, 0.5})));
    EXPECT_EQ(projet->zone(1), z);
    EXPECT_EQ(z->rect, (Quatre{0.2, 0.2, 0.5, 0.5}));
    EXPECT_EQ(z->rang, 1);
    EXPECT_EQ(z->taille_tolerance, 40.0);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone « Zone 1 » recadrée"});

    EXPECT_FALSE(p->zone_recadrer(42, Json::array({0.2, 0.2, 0.5, 0.5})));
    EXPECT_FALSE(p->zone_recadrer(1, Json::array()));
    EXPECT_FALSE(p->zone_recadrer(1, nullptr));
    z->camera_key = "autre:3";
    EXPECT_FALSE(p->zone_recadrer(1, Json::array({0.2, 0.2, 0.5, 0.5})));
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Recadrage : zone 42 introuvable", "Recadrage : aucun cadre reçu",
                                        "Recadrage : aucun cadre reçu", "Recadrage : caméra illisible (autre:3)"}));
    EXPECT_EQ(z->rect, (Quatre{0.2, 0.2, 0.5, 0.5}));

    // A flat rectangle on a fixed camera leaves the zone without a frame; the name falls back
    // on the id.
    z->camera_key = cle(nef);
    z->name = "";
    EXPECT_TRUE(p->zone_recadrer(1, Json::array({0.2, 0.2, 0.0, 0.5})));
    EXPECT_FALSE(z->rect);
    EXPECT_FALSE(z->monde);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone « 1 » recadrée"});
}

TEST_F(Zones, AChangeIsReadAsAFileWouldBeAndReplacesTheRecordInPlace) {
    const auto avant = projet->zone(5);
    EXPECT_TRUE(p->zone_modifier(5, Json{{"nom", "Autel"},
                                         {"id", 77},
                                         {"camera_key", "cam:3"},
                                         {"inconnu", 1},
                                         {"max_personnes", 1e9},
                                         {"taille_tolerance", "abc"},
                                         {"enabled", false}}));
    const auto apres = projet->zone(5);
    ASSERT_TRUE(apres);
    EXPECT_NE(apres, avant);
    EXPECT_EQ(projet->plan(cle(nef))->zones[1], apres);
    EXPECT_EQ(apres->name, "Autel");
    EXPECT_EQ(apres->camera_key, cle(nef));
    EXPECT_FALSE(apres->enabled);
    EXPECT_EQ(apres->taille_tolerance, 25.0);
    EXPECT_EQ(apres->max_personnes, 16);
    EXPECT_FALSE(projet->zone(77));
    EXPECT_TRUE(nouvelles_lignes().empty());
    // "name" wins over "nom"; an unknown kind or zone changes nothing.
    EXPECT_TRUE(p->zone_modifier(5, Json{{"name", "Nef"}, {"nom", "Autel 2"}}));
    EXPECT_EQ(projet->zone(5)->name, "Nef");
    const auto lu = projet->zone(5);
    EXPECT_FALSE(p->zone_modifier(5, Json{{"kind", "foule"}}));
    EXPECT_EQ(projet->zone(5), lu);
    EXPECT_FALSE(p->zone_modifier(55, Json{{"nom", "x"}}));
}

TEST_F(Zones, RanksStayOneToNAfterAChangedRank) {
    EXPECT_TRUE(p->zone_modifier(5, Json{{"rang", -4}}));
    EXPECT_EQ(ordre(), (std::vector<std::int64_t>{5, 1, 2, 3, 4}));
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(p->zone_modifier(1, Json{{"rang", 99}}));
    EXPECT_EQ(ordre(), (std::vector<std::int64_t>{5, 2, 3, 4, 1}));
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(Zones, TheSizeFilterNeedsTheCamerasScale) {
    // A fixed camera's scale is 1.0.
    EXPECT_TRUE(p->zone_modifier(1, Json{{"taille_filtre", true}}));
    EXPECT_EQ(projet->zone(1)->taille_echelle_ref, 1.0);
    // A motorised camera whose zoom is not known yet, and a camera that is not open.
    const auto avant = projet->zone(3);
    EXPECT_FALSE(p->zone_modifier(3, Json{{"taille_filtre", true}}));
    EXPECT_EQ(projet->zone(3), avant);
    auto fermee = m::zone(9, 6);
    projet->cameras.push_back(m::plan("cam:99", "fixe", 4, {fermee}));
    EXPECT_FALSE(p->zone_modifier(9, Json{{"taille_filtre", true}}));
    EXPECT_FALSE(projet->zone(9)->taille_filtre);
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Filtre taille : zoom inconnu, attendez la position caméra",
                                        "Filtre taille : zoom inconnu, attendez la position caméra"}));
}

TEST_F(Zones, TheCameraHoldingAChangedZoneFollowsItsNewRules) {
    auto& etat = p->_etat(tribune);
    etat.etat = "tracking";
    etat.zone_id = 3;
    rt(tribune)->suivre(3, 7);
    stops();
    // A new name: kept on it, the new record as its rules.
    EXPECT_TRUE(p->zone_modifier(3, Json{{"nom", "Chaire"}}));
    EXPECT_EQ(p->_etat(tribune).zone_id, 3);
    ASSERT_TRUE(rt(tribune)->zone_regle.load());
    EXPECT_EQ(rt(tribune)->zone_regle.load()->name, "Chaire");
    EXPECT_EQ(stops(), 0u);
    EXPECT_TRUE(rt(tribune)->suivi.load());
    // Another framing: stopped, and the bridge forgets what it did with it.
    EXPECT_TRUE(p->zone_modifier(3, Json{{"action_zone", "plan"}}));
    EXPECT_FALSE(p->_etat(tribune).zone_id);
    EXPECT_EQ(p->_etat(tribune).etat, "veille");
    EXPECT_FALSE(rt(tribune)->zone_regle.load());
    EXPECT_FALSE(rt(tribune)->suivi.load());
    EXPECT_EQ(stops(), 1u);
    // A zone no camera holds changes nothing on the cameras.
    p->_etat(nef).zone_id = 5;
    EXPECT_TRUE(p->zone_modifier(1, Json{{"enabled", false}}));
    EXPECT_EQ(p->_etat(nef).zone_id, 5);
}

TEST_F(Zones, TheHeadSizeReferenceIsTheOnePersonMeasuredThere) {
    auto personne = [](std::int64_t tid, double hauteur, double echelle) {
        Personne pe;
        pe.track_id = tid;
        pe.x = 0.4;
        pe.y = 0.3;
        pe.w = 0.1;
        pe.h = 0.3;
        pe.hauteur_tete = hauteur;
        pe.echelle_taille = echelle;
        return pe;
    };
    const std::string nef_cle = cle(nef);
    // Nobody measured; then the last observation too old.
    EXPECT_FALSE(p->zone_taille_capturer(1, now()));
    p->table->observer(now(), nef_cle, {personne(1, 0.05, 4.0)});
    EXPECT_FALSE(p->zone_taille_capturer(1, now() + 1.5));
    // Two people.
    p->table->observer(now(), nef_cle, {personne(1, 0.05, 4.0), personne(2, 0.06, 4.0)});
    EXPECT_FALSE(p->zone_taille_capturer(1, now()));
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{
                  "« Zone 1 » : personne n'est mesuré dans la zone — placez quelqu'un dedans, tête visible",
                  "« Zone 1 » : personne n'est mesuré dans la zone — placez quelqu'un dedans, tête visible",
                  "« Zone 1 » : 2 personnes dans la zone — gardez-en une seule pour prendre la référence"}));

    struct Cas {
        std::optional<double> echelle_ref;
        double hauteur, echelle;
        double reference, ref;
        std::string pourcent;
    };
    const std::vector<Cas> cas{
        {2.0, 0.05, 4.0, 0.1, 2.0, "10.0"},
        // No reference scale yet: the current one, and the head itself.
        {std::nullopt, 0.07, 0.5, 0.07, 0.5, "7.0"},
        {0.0, 0.07, 0.5, 0.07, 0.5, "7.0"},
        {0.5, 0.85, 1.0, 1.0, 0.5, "100.0"},
        {2.0, 0.0004, 1.0, 0.001, 2.0, "0.1"},
    };
    for (const auto& c : cas) {
        projet->zone(1)->taille_echelle_ref = c.echelle_ref;
        projet->zone(1)->taille_filtre = false;
        p->table->recharger();
        p->table->observer(now(), nef_cle, {personne(1, c.hauteur, c.echelle)});
        EXPECT_TRUE(p->zone_taille_capturer(1, now()));
        const auto z = projet->zone(1);
        EXPECT_TRUE(z->taille_filtre);
        EXPECT_NEAR(z->taille_reference, c.reference, 1e-9) << c.hauteur;
        EXPECT_EQ(z->taille_echelle_ref, c.ref);
        EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"« Zone 1 » : référence de taille prise (tête " +
                                                               c.pourcent + " % de l'image)"});
    }
    EXPECT_FALSE(p->zone_taille_capturer(42, now()));
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(Zones, RemovingAZoneRenumbersAndPurgesIt) {
    EXPECT_TRUE(p->zone_retirer(2));
    EXPECT_FALSE(projet->zone(2));
    EXPECT_EQ(ordre(), (std::vector<std::int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(p->table->cible(2));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone retirée"});
    EXPECT_FALSE(p->zone_retirer(2));
    EXPECT_TRUE(nouvelles_lignes().empty());
    // The gap left is not given again.
    EXPECT_EQ(p->_nom_libre(), "Zone 6");
}

TEST_F(Zones, RemovingTheZoneACameraHoldsStopsThatCamera) {
    auto& etat = p->_etat(tribune);
    etat.etat = "tracking";
    etat.zone_id = 3;
    rt(tribune)->suivre(3, 7);
    arrete(tribune);
    EXPECT_TRUE(p->zone_retirer(3));
    // A hard stop: a zero speed in the camera's slot.
    EXPECT_TRUE(arrete(tribune));
    EXPECT_FALSE(rt(tribune)->suivi.load());
    EXPECT_FALSE(p->_etat(tribune).zone_id);
    EXPECT_FALSE(p->table->cible(3));
}

TEST_F(Zones, APartialOrderPutsTheListedZonesFirst) {
    EXPECT_EQ(p->zones_reordonner({4, 99, 2, 4}), (std::vector<std::int64_t>{4, 2, 1, 3, 5}));
    EXPECT_EQ(ordre(), (std::vector<std::int64_t>{4, 2, 1, 3, 5}));
    EXPECT_EQ(rangs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(p->zones_reordonner({}), (std::vector<std::int64_t>{4, 2, 1, 3, 5}));
}

// ---- the zone's shot from the current framing

TEST_F(Zones, AFixedCameraMemorisesTheCropItShows) {
    projet->zone(1)->plan_pose = Pose{0.1, 0.1, 0.1};
    EXPECT_TRUE(p->zone_capturer_plan(1));
    EXPECT_EQ(projet->zone(1)->plan_crop, (Quatre{0.0, 0.0, 1.0, 1.0}));
    EXPECT_FALSE(projet->zone(1)->plan_pose);
    rt(nef)->active_shot.store(std::make_shared<const Json>(Json{{"crop", {0.25, 0.1, 0.5, 0.5}}}));
    EXPECT_TRUE(p->zone_capturer_plan(1));
    EXPECT_EQ(projet->zone(1)->plan_crop, (Quatre{0.25, 0.1, 0.5, 0.5}));
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_EQ(p->numero_plan(1), 1);
}

TEST_F(Zones, NoCaptureWithoutAnOpenCameraDeliveringImages) {
    auto fermee = m::zone(9, 6);
    projet->cameras.push_back(m::plan("cam:99", "fixe", 4, {fermee}));
    EXPECT_FALSE(p->zone_capturer_plan(9));
    EXPECT_FALSE(p->zone_capturer_plan(42));
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Plan : caméra indisponible", "Plan : caméra indisponible"}));
}

TEST_F(Zones, AMotorisedCameraMemorisesItsPoseReadWhole) {
    projet->zone(3)->plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    absolu->placer(0.123456, -0.2, 0.33333);
    EXPECT_TRUE(p->zone_capturer_plan(3));
    observer();
    const auto z = projet->zone(3);
    ASSERT_TRUE(z->plan_pose);
    EXPECT_EQ(*z->plan_pose, (Pose{0.1235, -0.2, 0.3333}));
    EXPECT_FALSE(z->plan_crop);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Plan de « Zone 3 » mémorisé"});

    // Still moving: the zone is left as it is.
    absolu->placer(0.5, 0.5, 0.5, true);
    EXPECT_TRUE(p->zone_capturer_plan(3));
    observer();
    EXPECT_EQ(*projet->zone(3)->plan_pose, (Pose{0.1235, -0.2, 0.3333}));
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Plan non mémorisé : arrêtez la caméra et attendez sa position complète"});
}

TEST_F(Zones, AZoneChangedDuringTheReadIsLeftAsItIs) {
    // The bridge as the engine runs it: the read on its own thread, its result at the next pass.
    construire(true);
    observer();
    nouvelles_lignes();
    absolu->placer(0.1, 0.2, 0.3);
    {
        // The read cannot end before the change: the camera answers once the lock is free.
        std::lock_guard l(absolu->m);
        EXPECT_TRUE(p->zone_capturer_plan(3));
        EXPECT_TRUE(p->zone_modifier(3, Json{{"nom", "Chaire"}}));
    }
    ASSERT_TRUE(essai_runtime::attendre_que([&] {
        observer();
        std::lock_guard l(p->_verrou_projets);
        return p->_poses_demandes.empty();
    }));
    EXPECT_FALSE(projet->zone(3)->plan_pose);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Zone modifiée pendant la capture : recommencez"});

    // A redraw meanwhile changes the same record: the capture goes on.
    {
        std::lock_guard l(absolu->m);
        EXPECT_TRUE(p->zone_capturer_plan(3));
        EXPECT_TRUE(p->zone_recadrer(3, Json::array({0.1, 0.1, 0.3, 0.3})));
    }
    ASSERT_TRUE(essai_runtime::attendre_que([&] {
        observer();
        std::lock_guard l(p->_verrou_projets);
        return p->_poses_demandes.empty();
    }));
    EXPECT_EQ(projet->zone(3)->plan_pose, (Pose{0.1, 0.2, 0.3}));
}

}  // namespace
}  // namespace vistrel::autopilot
