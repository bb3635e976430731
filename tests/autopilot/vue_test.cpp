// The Auto pilot view the page receives, over a real control room: two fixed cameras (Nef,
// Choeur) and a motorised one (Tribune) on a test clock, with a project built in the test.
#include "vistrel/autopilot/bridge/telemetrie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autopilot/essai_pont.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

namespace m = maquette;
using essai_pont::Pont;

// Lists the keys in the order the object holds them. The lists compared with it below are not
// alphabetical, so they pin the order in which the view writes its members as well as their
// presence.
std::vector<std::string> cles(const Json& o) {
    std::vector<std::string> r;
    for (const auto& [k, v] : o.items()) r.push_back(k);
    return r;
}

// Keeps the order of the view's list instead of sorting it, so a comparison with this result
// checks the ranking of the zones too.
std::vector<std::int64_t> ids_des_zones(const Json& vue) {
    std::vector<std::int64_t> r;
    for (const auto& z : vue["zones"]) r.push_back(z["id"].get<std::int64_t>());
    return r;
}

// The result refers to an element inside the view passed in. Calling it on a temporary, as in
// zone_de(vue(), 1)["phase"], works within that one expression; to keep the reference longer,
// store the view in a variable first.
const Json& zone_de(const Json& vue, std::int64_t id) {
    for (const auto& z : vue["zones"])
        if (z["id"] == id) return z;
    // Static because the function returns a reference, which must outlive the call. ADD_FAILURE
    // marks the test as failed without stopping it, so the function still has to return something.
    static const Json rien;
    ADD_FAILURE() << "zone " << id << " absente";
    return rien;
}

class VideosEssai : public studio::VideosDivertissement {
public:
    Json decrire() const override { return Json{{"etat", "lecture"}, {"clip", "Intro"}}; }
};

// Fixture for reading the view of the bridge p. vue() asks for a new description at every call, so
// a test that changes the project, the director or the clock has to call it again to see the
// effect. id() gives the text form of a camera id, since JSON object keys are strings. lecteur()
// reaches the helpers of TelemetryViews without describing the whole view.
class Vue : public Pont {
protected:
    Json vue(bool suivi = false, bool zone_morte = false) { return p->decrire(suivi, zone_morte); }
    std::string id(std::int64_t camera) const { return std::to_string(camera); }
    TelemetryViews lecteur() { return TelemetryViews(*p); }
};

TEST_F(Vue, MembersInTheirOrder) {
    // One movement and a rest pose on the Tribune make the nested objects exist; without them
    // there would be no movement or pose whose keys could be listed.
    projet->plan(cle(tribune))->divertissements = {m::mouvement(11, 1)};
    projet->plan(cle(tribune))->divertissements[0]->camera_key = cle(tribune);
    projet->plan(cle(tribune))->veille = Pose{0.1, 0.2, 0.3};
    const Json v = vue();
    // Exact and ordered: adding, removing or moving a member of the view makes this comparison
    // fail, so such a change has to be made here as well.
    EXPECT_EQ(cles(v),
              (std::vector<std::string>{"actif", "video", "suspendu", "plan_en_route", "plan_en_route_s",
                                        "regie_disposition", "raison", "overlay_zones", "overlay_suivi",
                                        "overlay_zone_morte", "projet", "projets", "zones", "cams", "plans",
                                        "reglages", "plan_courant", "divert_jouables", "divert_direct_refus",
                                        "divert_antenne", "divert_ordre", "divert_prochain", "divert_dernier",
                                        "divert_joues", "divert_favori", "divert_creations", "divert_commandes",
                                        "divert_essai", "essai_detail", "etats", "a_suivre"}));
    EXPECT_EQ(cles(v["zones"][0]),
              (std::vector<std::string>{"id", "nom", "kind", "camera_id", "camera_nom", "rang", "enabled",
                                        "divert_choix", "divert_autorise", "divert_direct_seul", "max_personnes",
                                        "action_zone", "verrou_zoom", "verrou_pt", "plan_memorise", "plan_num",
                                        "taille_filtre", "taille_reference", "taille_tolerance",
                                        "taille_marge_moins", "taille_marge_plus", "taille_bornes",
                                        "taille_reference_prete", "groupe", "occupants", "phase", "probleme",
                                        "etape", "restant_s", "duree_s", "identite", "rect", "ancree"}));
    const Json& plan = v["plans"][id(tribune)];
    EXPECT_EQ(cles(plan), (std::vector<std::string>{"nom", "camera_key", "veille", "veille_pose", "veille_apercu",
                                                    "role", "rang", "divertissements", "divert_brouillon"}));
    // The two degree members are expected because the Tribune is open in this test; they are
    // absent once the camera is closed, as RestPoseAnglesOnlyWhileTheCameraIsOpen shows.
    EXPECT_EQ(cles(plan["veille_pose"]), (std::vector<std::string>{"pan", "tilt", "zoom", "pan_deg", "tilt_deg"}));
    EXPECT_EQ(cles(plan["divertissements"][0]),
              (std::vector<std::string>{"id", "nom", "duree_s", "mesuree", "jouable", "apercu", "v_pan", "v_tilt",
                                        "v_zoom", "regle", "enabled", "favori", "rang"}));
    EXPECT_EQ(cles(v["reglages"]),
              (std::vector<std::string>{"plan_minimum_s", "plan_maximum_s", "verrou_antenne", "couverture",
                                        "sentinelle", "choix_divertissement", "suiveur", "entree_s", "sortie_s",
                                        "avance_divert_s"}));
    // No shot has been put on air here, yet the object has its full set of members. The reader can
    // count on the keys and has to look at the values.
    EXPECT_EQ(cles(v["plan_courant"]), (std::vector<std::string>{"zone_id", "depuis_s", "maximum_s", "restant_s",
                                                                 "divertissement", "blocage", "raison", "zone",
                                                                 "camera"}));
    EXPECT_EQ(cles(v["cams"]), (std::vector<std::string>{id(nef), id(choeur), id(tribune)}));
    EXPECT_EQ(cles(v["cams"][id(nef)]), (std::vector<std::string>{"etat", "vise", "zone_id"}));
    EXPECT_EQ(cles(v["regie_disposition"]), (std::vector<std::string>{"pc", "telephone"}));
}

// Sets values that differ from the defaults on one zone, one plan, one movement and one camera
// state, then compares whole objects, so that a member filled from the wrong field shows up.
TEST_F(Vue, ValuesOfAZoneACameraAPlanAndAMovement) {
    auto z = projet->zone(1);
    z->name = "Ambon";
    // This one word drives two members of the view: with "direct", both divert_autorise and
    // divert_direct_seul are expected to be true.
    z->divert_choix = "direct";
    z->max_personnes = 3;
    // The upper margin alone is changed. The view must report 40.0 for it and still 25.0 for the
    // lower margin and the tolerance, which proves that the three are read apart.
    z->taille_marge_plus = 40.0;
    z->identite = "Élise";
    auto d = m::mouvement(11, 2, 12.5);
    // The movement's preview is made of the letter a and the plan's of the letter b, so exchanging
    // the two would be noticed.
    d->apercu = std::string(64, 'a');
    d->v_tilt = -0.2;
    d->camera_key = cle(nef);
    projet->plan(cle(nef))->divertissements = {d};
    projet->plan(cle(nef))->nom = "Nef";
    projet->plan(cle(nef))->veille_apercu = std::string(64, 'b');
    // The state is written straight into the bridge. The Nef is left untouched, so the same view
    // shows both a set state and the default one, "veille" with no zone.
    p->_etat(tribune).etat = "tracking";
    p->_etat(tribune).vise = "tracking";
    p->_etat(tribune).zone_id = 3;

    const Json v = vue();
    // The camera's name comes from the plan renamed above. The size bounds are null because the
    // filter is off, plan_num is null because the zone has no memorised shot, and the step and its
    // times are null in the "repos" phase.
    EXPECT_EQ(zone_de(v, 1), lire_json(R"({"id": 1, "nom": "Ambon", "kind": "anonyme", "camera_id": )" + id(nef) +
                                       R"(, "camera_nom": "Nef", "rang": 1, "enabled": true, "divert_choix": "direct",
        "divert_autorise": true, "divert_direct_seul": true, "max_personnes": 3, "action_zone": "suivi",
        "verrou_zoom": true, "verrou_pt": true, "plan_memorise": false, "plan_num": null, "taille_filtre": false,
        "taille_reference": 0.1, "taille_tolerance": 25.0, "taille_marge_moins": 25.0, "taille_marge_plus": 40.0,
        "taille_bornes": null, "taille_reference_prete": false, "groupe": {}, "occupants": 0, "phase": "repos",
        "probleme": null, "etape": null, "restant_s": null, "duree_s": null, "identite": "Élise",
        "rect": [0.0, 0.0, 1.0, 1.0], "ancree": false})"));
    EXPECT_EQ(v["cams"][id(tribune)], (Json{{"etat", "tracking"}, {"vise", "tracking"}, {"zone_id", 3}}));
    EXPECT_EQ(v["cams"][id(nef)], (Json{{"etat", "veille"}, {"vise", "veille"}, {"zone_id", nullptr}}));
    // This map repeats the "etat" of each entry of "cams" under the same ids, so the two have to
    // agree.
    EXPECT_EQ(v["etats"], (Json{{id(nef), "veille"}, {id(choeur), "veille"}, {id(tribune), "tracking"}}));
    EXPECT_EQ(v["plans"][id(nef)], lire_json(R"({"nom": "Nef", "camera_key": ")" + cle(nef) +
                                             R"(", "veille": false, "veille_pose": null, "veille_apercu": ")" +
                                             std::string(64, 'b') + R"(", "role": "fixe", "rang": 1,
        "divertissements": [{"id": 11, "nom": "Mouvement 11", "duree_s": 12.5, "mesuree": true, "jouable": true,
        "apercu": ")" + std::string(64, 'a') + R"(", "v_pan": 0.1, "v_tilt": -0.2, "v_zoom": 0.0, "regle": true,
        "enabled": true, "favori": false, "rang": 2}], "divert_brouillon": []})"));
    EXPECT_TRUE(v["plans"][id(nef)]["divertissements"][0]["duree_s"].is_number_float());
    EXPECT_EQ(v["reglages"], lire_json(R"({"plan_minimum_s": 5.0, "plan_maximum_s": 60.0, "verrou_antenne": true,
        "couverture": true, "sentinelle": false, "choix_divertissement": "aleatoire", "suiveur": true,
        "entree_s": 2.0, "sortie_s": 4.0, "avance_divert_s": 3.0})"));
    // The refusal expected next depends on the Nef being on the programme. Stopping here separates
    // a changed starting state from a wrong refusal text.
    ASSERT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(v["divert_direct_refus"], (Json{{"11", "Caméra à l'antenne"}}));
    // A movement refused for direct launch keeps its place in the queue: the refusal and the order
    // are independent.
    EXPECT_EQ(v["divert_ordre"], Json::array({11}));
}

// Fixes what the page gets when there is nothing to show: empty objects and lists for collections,
// null for single values, so the page can loop over the collections without a test for null.
TEST_F(Vue, AnEmptyProjectAndNoControlRoom) {
    // The project is replaced before construire runs, so that the new bridge is built on the empty
    // one.
    projet = std::make_shared<Projet>("Vide");
    construire(false);
    Json v = vue();
    EXPECT_EQ(v["projet"], "Vide");
    for (const char* k : {"cams", "plans", "etats", "divert_direct_refus", "divert_creations", "divert_commandes"})
        EXPECT_EQ(v[k], Json::object()) << k;
    for (const char* k : {"zones", "divert_ordre", "divert_joues", "divert_jouables", "projets", "a_suivre"})
        EXPECT_EQ(v[k], Json::array()) << k;
    for (const char* k : {"divert_favori", "divert_prochain", "divert_dernier", "divert_essai", "essai_detail",
                          "plan_en_route"})
        EXPECT_TRUE(v[k].is_null()) << k;
    EXPECT_EQ(v["plan_en_route_s"], 0.0);
    EXPECT_EQ(v["video"], Json::object());
    // The programme camera comes from the mixer and not from the project, so it is reported even
    // though the project holds no camera.
    EXPECT_EQ(v["divert_antenne"], *studio->mixer.pgm());

    // Without a control room: no clips, nothing on the programme, every camera closed.
    projet = m::projet({m::plan(cle(nef), "fixe", 1, {m::zone(1, 1)})});
    OptionsPasserelle o;
    o.projet = projet;
    o.horloge = horloge;
    o.moteurs_en_fond = false;
    // The null second argument is the absent control room. The project's camera still appears in
    // "cams" with its default state, while its zone is "hors_champ" since no open camera can show
    // it.
    Passerelle seule(hub, nullptr, o);
    v = seule.decrire();
    EXPECT_EQ(v["video"], Json::object());
    EXPECT_TRUE(v["divert_antenne"].is_null());
    EXPECT_EQ(v["zones"][0]["probleme"], "hors_champ");
    EXPECT_EQ(v["cams"], (Json{{id(nef), {{"etat", "veille"}, {"vise", "veille"}, {"zone_id", nullptr}}}}));
}

TEST_F(Vue, TheClipsDescriptionAndTheProgrammeCamera) {
    studio->videos = std::make_shared<VideosEssai>();
    // Choosing the preview does not change the programme; take() does. Both are needed, in this
    // order, for the Choeur to become the camera that divert_antenne reports.
    studio->preview(choeur);
    studio->take();
    const Json v = vue();
    EXPECT_EQ(v["video"], (Json{{"etat", "lecture"}, {"clip", "Intro"}}));
    EXPECT_EQ(v["divert_antenne"], choeur);
    studio->videos.reset();
}

TEST_F(Vue, CardLayoutsForBothDevices) {
    // The layout expected for a device that has nothing stored. Its empty list and empty object
    // are written out with their types, because the page receives [] and {} here and not null.
    const Json defaut{{"mode", "grille"}, {"ordre", Json::array()}, {"positions", Json::object()}};
    const Json pc{{"mode", "libre"}, {"ordre", Json::array({"cam:1"})}, {"positions", {{"cam:1", {1, 2}}}}};
    struct Cas {
        Json regie;
        Json attendu;
    };
    // The cases are nothing stored, one device stored, and a device stored as an empty object. The
    // last one must give the full default layout and not an empty object; it also stores the
    // telephone first, while the view is expected with the pc first.
    for (const auto& c : std::vector<Cas>{{Json::object(), Json{{"pc", defaut}, {"telephone", defaut}}},
                                          {Json{{"pc", pc}}, Json{{"pc", pc}, {"telephone", defaut}}},
                                          {Json{{"telephone", Json::object()}, {"pc", pc}},
                                           Json{{"pc", pc}, {"telephone", defaut}}}}) {
        SCOPED_TRACE(c.regie.dump());
        projet->regie = c.regie;
        EXPECT_EQ(vue()["regie_disposition"], c.attendu);
    }
}

// A plan whose key gives no camera id is kept where entries are lists or are keyed by movement,
// and left out where they are keyed by camera id. So its zone and movement 21 are shown, while
// "cams", "plans" and "etats" hold the three real cameras.
TEST_F(Vue, AKeyThatNamesNoCamera) {
    auto etrangere = m::plan("demo:nef", "fixe", 4, {m::zone(9, 9)}, {m::mouvement(21, 1)});
    projet->cameras.push_back(etrangere);
    const Json v = vue();
    const Json& z = zone_de(v, 9);
    EXPECT_TRUE(z["camera_id"].is_null());
    // With no camera id to show, the zone is still labelled: camera_nom is the key itself.
    EXPECT_EQ(z["camera_nom"], "demo:nef");
    EXPECT_EQ(z["probleme"], "hors_champ");
    EXPECT_EQ(cles(v["cams"]), (std::vector<std::string>{id(nef), id(choeur), id(tribune)}));
    EXPECT_EQ(cles(v["plans"]), (std::vector<std::string>{id(nef), id(choeur), id(tribune)}));
    EXPECT_EQ(cles(v["etats"]), (std::vector<std::string>{id(nef), id(choeur), id(tribune)}));
    // The movement gets a refusal with its reason instead of vanishing, and it stays in the queue
    // checked next.
    EXPECT_EQ(v["divert_direct_refus"], (Json{{"21", "Caméra hors ligne ou en cours d'étalonnage"}}));
    EXPECT_EQ(v["divert_ordre"], Json::array({21}));
}

TEST_F(Vue, ZonesInPriorityOrderAcrossCameras) {
    // Zone 5 of the Nef shares rank 2 with zone 2 of the Choeur: the smaller id first.
    projet->zone(5)->rang = 2;
    EXPECT_EQ(ids_des_zones(vue()), (std::vector<std::int64_t>{1, 2, 5, 3, 4}));
    // The rank is changed on the zone itself and nothing re-sorts the project, so the new order
    // has to come from the view sorting as it is read.
    projet->zone(1)->rang = 7;
    EXPECT_EQ(ids_des_zones(vue()), (std::vector<std::int64_t>{2, 5, 3, 4, 1}));
}

// Bounds exist when the filter is on, the reference scale is recorded and the camera's present
// scale is known. Each null case below takes one of these away.
TEST_F(Vue, HeadSizeBounds) {
    struct Cas {
        const char* nom;
        std::string camera;
        bool filtre;
        std::optional<double> echelle_ref;
        Json attendu;
    };
    // The first case, by numbers: a reference of 0.1 with a margin of 25 % below and 40 % above
    // gives 0.1 x 0.75 = 0.075 and 0.1 x 1.40 = 0.14. The reference scale is 1.0, which is also
    // the scale of a fixed camera, so no correction is applied.
    const std::vector<Cas> cas = {
        {"fixed camera open", cle(nef), true, 1.0, Json::array({0.075, 0.14})},
        {"filter off", cle(nef), false, 1.0, nullptr},
        {"reference scale never recorded", cle(nef), true, std::nullopt, nullptr},
        {"camera closed", cle(98), true, 1.0, nullptr},
        {"motorised camera, zoom not read", cle(tribune), true, 1.0, nullptr},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto z = m::zone(30, 30);
        z->taille_filtre = c.filtre;
        z->taille_reference = 0.1;
        z->taille_echelle_ref = c.echelle_ref;
        z->taille_marge_moins = 25.0;
        z->taille_marge_plus = 40.0;
        // The list is replaced whole, leaving zone 30 as the project's single zone. The role is
        // "fixe" in every case, even for the Tribune: the null expected there comes from the
        // camera's runtime and not from the plan's role.
        projet->cameras = {m::plan(c.camera, "fixe", 1, {z})};
        // The helper is called directly and then through the view, so a difference between the
        // calculation and what the page receives would show which of the two is wrong.
        EXPECT_EQ(_bornes(*z, p->_runtime(id_camera(Json(c.camera))).get()), c.attendu);
        EXPECT_EQ(zone_de(vue(), 30)["taille_bornes"], c.attendu);
    }
    EXPECT_TRUE(_bornes(*m::zone(1), nullptr).is_null());
}

TEST_F(Vue, RestPoseAnglesOnlyWhileTheCameraIsOpen) {
    // Pan and tilt are given opposite signs and different sizes, so a swapped axis or a lost sign
    // would change the result.
    projet->plan(cle(tribune))->veille = Pose{0.5, -0.25, 0.3};
    Json pose = vue()["plans"][id(tribune)]["veille_pose"];
    const auto r = rt(tribune);
    // The expected angles are converted by the camera's own runtime and rounded to one decimal.
    // This checks that the view uses that conversion, not that the conversion itself is right.
    EXPECT_EQ(pose, (Json{{"pan", 0.5},
                          {"tilt", -0.25},
                          {"zoom", 0.3},
                          {"pan_deg", arrondi(r->degres("pan", 0.5), 1)},
                          {"tilt_deg", arrondi(r->degres("tilt", -0.25), 1)}}));
    // Guards the comparison above, which would also pass if both sides were zero.
    EXPECT_NE(pose["pan_deg"], 0.0);
    EXPECT_EQ(vue()["plans"][id(nef)]["veille"], false);
    EXPECT_TRUE(vue()["plans"][id(nef)]["veille_pose"].is_null());

    // Converting to degrees needs the open camera's runtime. After closing, the stored pose is
    // still shown, but pan_deg and tilt_deg are left out altogether instead of being null.
    studio->close_camera(tribune);
    const Json v = vue();
    EXPECT_EQ(v["plans"][id(tribune)]["veille"], true);
    EXPECT_EQ(v["plans"][id(tribune)]["veille_pose"], (Json{{"pan", 0.5}, {"tilt", -0.25}, {"zoom", 0.3}}));
    EXPECT_EQ(zone_de(v, 3)["probleme"], "hors_champ");
}

// Covers the sources of a zone's frame: a drawn rect, an anchor in world coordinates, both, or
// neither. "ancree" says whether an anchor is set, whether or not a frame can be shown.
TEST_F(Vue, ZoneFramesDrawnAndAnchored) {
    // Eight numbers make four corners, as pairs: (10, 5), (20, 5), (20, -5) and (10, -5).
    const Huit monde{10.0, 5.0, 20.0, 5.0, 20.0, -5.0, 10.0, -5.0};
    // Zone 3 has both a drawn frame and an anchor: with no projection to use yet, the drawn frame
    // is the one reported.
    auto les_deux = projet->zone(3);
    les_deux->rect = Quatre{0.1, 0.2, 0.3, 0.4};
    les_deux->monde = monde;
    auto ancree = projet->zone(4);
    ancree->rect.reset();
    ancree->monde = monde;
    // Zone 2 has neither frame nor anchor. That is a problem of its own, "sans_cadre", unlike zone
    // 4, whose null frame comes with an anchor.
    auto sans_cadre = projet->zone(2);
    sans_cadre->rect.reset();
    const Json v = vue();
    EXPECT_EQ(zone_de(v, 3)["rect"], Json::array({0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(zone_de(v, 3)["ancree"], true);
    // Not shown by the camera's view now: no frame rather than a false one.
    EXPECT_TRUE(zone_de(v, 4)["rect"].is_null());
    EXPECT_EQ(zone_de(v, 4)["ancree"], true);
    EXPECT_TRUE(zone_de(v, 2)["rect"].is_null());
    EXPECT_EQ(zone_de(v, 2)["probleme"], "sans_cadre");
    EXPECT_EQ(zone_de(v, 2)["ancree"], false);

    // Once the camera's pose and picture are known, the anchored zone is where it shows now.
    const Huit devant{-0.02, 0.05, 0.02, 0.05, 0.02, -0.05, -0.02, -0.05};
    // The corners are now centred on zero, and the position noted below is zero as well, so the
    // camera is looking at the middle of the zone.
    ancree->monde = devant;
    const auto r = rt(tribune);
    // The projection needs the picture's size and the camera's position; both are recorded by hand
    // since no real camera supplies them here.
    r->size.store(studio::CameraRuntime::Taille{1920, 1080});
    r->note_position(ptz::Position{0.0, 0.0, 0.0, false});
    // The expected frame comes from the runtime's own projection, so the view is checked for
    // passing it on unchanged. The assertion that follows protects the dereferences, as the
    // projection can yield nothing.
    const auto cadre = r->monde_vers_cadre(Json(devant));
    ASSERT_TRUE(cadre);
    EXPECT_EQ(zone_de(vue(), 4)["rect"], Json::array({(*cadre)[0], (*cadre)[1], (*cadre)[2], (*cadre)[3]}));
    EXPECT_GT((*cadre)[2], 0.0);
}

// Three zones, one outcome each: a zone in "plan" mode with a stored crop has no problem, the same
// mode with nothing stored gives "sans_plan", and a size filter switched on with no reference
// recorded gives "sans_taille".
TEST_F(Vue, AMemorisedShotAndItsProblemWords) {
    auto crop = projet->zone(1);
    crop->action_zone = "plan";
    crop->plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    auto sans_plan = projet->zone(3);
    sans_plan->action_zone = "plan";
    auto taille = projet->zone(2);
    taille->taille_filtre = true;
    const Json v = vue();
    EXPECT_EQ(zone_de(v, 1)["plan_memorise"], true);
    EXPECT_TRUE(zone_de(v, 1)["probleme"].is_null());
    EXPECT_EQ(zone_de(v, 3)["plan_memorise"], false);
    EXPECT_EQ(zone_de(v, 3)["probleme"], "sans_plan");
    EXPECT_EQ(zone_de(v, 2)["probleme"], "sans_taille");
    EXPECT_EQ(zone_de(v, 2)["taille_reference_prete"], false);
}

// Reading the view is not free of side effects: it adds a default state for the cameras that have
// none. Code that relies on _etats being empty must therefore look at it before a view is asked
// for.
TEST_F(Vue, ReadingCreatesEachCamerasDefaultState) {
    EXPECT_TRUE(p->_etats.empty());
    vue();
    EXPECT_EQ(p->_etats.size(), 3u);
    for (auto camera : {nef, choeur, tribune}) EXPECT_EQ(p->_etats.count(camera), 1u);
}

// Checks the step, remaining time and total time of a phase against a fixed instant t, without the
// test clock. The entry, maximum and exit times come from the project's settings.
TEST_F(Vue, PhaseProgress) {
    Reglages r;
    r.entree_s = 2.0;
    r.plan_maximum_s = 60.0;
    r.sortie_s = 4.0;
    const double t = 1000.0;
    struct Cas {
        const char* nom;
        std::string phase;
        double depuis;
        std::optional<double> servie_depuis;
        double entree_s;
        Json attendu;
    };
    const Json vide{{"etape", nullptr}, {"restant_s", nullptr}, {"duree_s", nullptr}};
    const Json antenne{{"etape", "antenne"}, {"restant_s", nullptr}, {"duree_s", nullptr}};
    // Remaining time is the total minus the time elapsed. Ripening: 2.0 - 0.5 = 1.5. Held: 4.0 -
    // 1.0 = 3.0, counted from the phase's start and not from the shot's. Served again: 60 - 30 =
    // 30, counted from the shot's start, or from the phase's start when that is unknown (60 - 10 =
    // 50). Past the maximum, 60 - 70 is brought up to 0.0. With an entry time of 0 there is no
    // countdown, but the step is still named.
    const std::vector<Cas> cas = {
        {"ripening", "occupee", t - 0.5, std::nullopt, 2.0,
         Json{{"etape", "confirmation"}, {"restant_s", 1.5}, {"duree_s", 2.0}}},
        {"served past its maximum", "servie", t - 70.0, t - 70.0, 2.0,
         Json{{"etape", "antenne"}, {"restant_s", 0.0}, {"duree_s", 60.0}}},
        {"confirmed", "confirmee", t - 5.0, std::nullopt, 2.0, antenne},
        {"waiting", "attente", t - 5.0, std::nullopt, 2.0, antenne},
        {"held", "retenue", t - 1.0, t - 20.0, 2.0, Json{{"etape", "retenue"}, {"restant_s", 3.0}, {"duree_s", 4.0}}},
        {"served again, counted from the shot's start", "servie", t - 1.0, t - 30.0, 2.0,
         Json{{"etape", "antenne"}, {"restant_s", 30.0}, {"duree_s", 60.0}}},
        {"served, start on air unknown", "servie", t - 10.0, std::nullopt, 2.0,
         Json{{"etape", "antenne"}, {"restant_s", 50.0}, {"duree_s", 60.0}}},
        {"entry time 0", "occupee", t - 0.5, std::nullopt, 0.0,
         Json{{"etape", "confirmation"}, {"restant_s", nullptr}, {"duree_s", nullptr}}},
        {"at rest", "repos", t - 3.0, std::nullopt, 2.0, vide},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        r.entree_s = c.entree_s;
        // The settings have to be put back into the project for each case, because the entry time
        // differs between cases and is read from there.
        projet->reglages = r;
        Cible cible;
        cible.phase = c.phase;
        cible.depuis = c.depuis;
        cible.servie_depuis = c.servie_depuis;
        EXPECT_EQ(lecteur()._progression(&cible, t), c.attendu);
    }
    // A zone without a target gives the same three nulls as a target at rest, so the caller need
    // not treat it apart.
    EXPECT_EQ(lecteur()._progression(nullptr, t), vide);
}

TEST_F(Vue, CountdownsAtTheLastDecisionPass) {
    auto cible = p->table->cible(1);
    ASSERT_TRUE(cible);
    cible->phase = "occupee";
    // The default entry time is 2.0 s, so after 0.5 s the view shows 1.5 and after another 0.5 s
    // it shows 1.0.
    cible->depuis = now();
    horloge->avancer(0.5);
    // Before any pass the bridge's clock stands in: the countdown moves with it.
    EXPECT_EQ(zone_de(vue(), 1)["restant_s"], 1.5);
    horloge->avancer(0.5);
    EXPECT_EQ(zone_de(vue(), 1)["restant_s"], 1.0);

    passe();
    ASSERT_TRUE(p->_dernier_now);
    // The target is fetched again and its phase set again, because a decision pass works on this
    // same table and what was written before it cannot be relied on.
    cible = p->table->cible(1);
    cible->phase = "occupee";
    // 2.0 - 0.25 = 1.75, shown as 1.8. Had the view used the present clock, the extra 0.05 s below
    // would give 1.7; the unchanged 1.8 proves that time is counted up to the last pass.
    cible->depuis = *p->_dernier_now - 0.25;
    const Json avant = vue();
    horloge->avancer(0.05);
    const Json apres = vue();
    EXPECT_EQ(zone_de(avant, 1)["restant_s"], 1.8);
    EXPECT_EQ(zone_de(apres, 1)["restant_s"], zone_de(avant, 1)["restant_s"]);
    EXPECT_EQ(zone_de(apres, 1)["phase"], "occupee");
    EXPECT_EQ(zone_de(apres, 1)["etape"], "confirmation");
    EXPECT_EQ(apres["plan_courant"], avant["plan_courant"]);
}

// The reasons have a fixed priority: models not ready, then disarmed, then paused, then nobody
// followed. Several cases set more than one cause at once to prove which one wins, such as a
// suspended bridge that is not armed and must say "désarmé".
TEST_F(Vue, WhyNoShotIsOnAir) {
    struct Cas {
        bool pret, arme, suspendu;
        const char* raison;
        std::optional<std::string> indisponible = std::nullopt;
    };
    const std::string absent = "Modèle introuvable : absent.torchscript ou absent.onnx (pour absent.pt)";
    for (const auto& c : std::vector<Cas>{{false, false, false, "modèles en cours de chargement"},
                                          {false, true, true, "modèles en cours de chargement"},
                                          {false, false, false, "modèles indisponibles : Modèle introuvable : "
                                                                "absent.torchscript ou absent.onnx (pour absent.pt)",
                                           absent},
                                          {false, true, false, "modèles indisponibles : Modèle introuvable : "
                                                               "absent.torchscript ou absent.onnx (pour absent.pt)",
                                           absent},
                                          {true, false, false, "Auto pilot désarmé"},
                                          {true, false, true, "Auto pilot désarmé"},
                                          {true, true, true, "Auto pilot en pause"},
                                          {true, true, false, "la caméra à l'antenne ne suit personne"}}) {
        SCOPED_TRACE(c.raison);
        // A new bridge for each case, so that being armed or suspended does not carry over from
        // the one before. The readiness values are set after it is built, so the reason must
        // follow what they hold when the view is read.
        construire(false);
        pret = c.pret;
        indisponible = c.indisponible;
        if (c.arme) p->armer(true);
        if (c.suspendu) p->suspendre("Geste");
        const Json plan = vue()["plan_courant"];
        // With no shot on air the elapsed and maximum times are 0.0 but the remaining time is
        // null, and the names are empty strings.
        EXPECT_EQ(plan, lire_json(R"({"zone_id": null, "depuis_s": 0.0, "maximum_s": 0.0, "restant_s": null,
            "divertissement": null, "blocage": "", "raison": ")" + std::string(c.raison) +
                                  R"(", "zone": "", "camera": ""})"));
    }
}

TEST_F(Vue, TheShotOnAirWithItsNames) {
    projet->plan(cle(tribune))->nom = "Tribune";
    projet->zone(3)->name = "Pupitre";
    pret = false;  // a shot on air needs no reason, whatever the bridge's state
    Realisateur& d = p->directeur();
    d._plan_zone = 3;
    // Elapsed time 12.34 is shown as 12.3, and the remaining time is 60 - 12.34 = 47.66, shown as
    // 47.7.
    d._plan_debut = now() - 12.34;
    Json plan = vue()["plan_courant"];
    EXPECT_EQ(plan, lire_json(R"({"zone_id": 3, "depuis_s": 12.3, "maximum_s": 60.0, "restant_s": 47.7,
        "divertissement": null, "blocage": "", "raison": "", "zone": "Pupitre", "camera": "Tribune"})"));

    // A zone the project no longer holds, and a zone whose camera has no plan.
    d._plan_zone = 77;
    plan = vue()["plan_courant"];
    EXPECT_EQ(plan["zone"], "");
    EXPECT_EQ(plan["camera"], "");
    EXPECT_EQ(plan["raison"], "");
    // The zone is still found, so its name is shown, but no plan has the key "cam:99" and the
    // camera's name stays empty. A failed lookup blanks its own name and nothing else.
    projet->zone(3)->camera_key = "cam:99";
    d._plan_zone = 3;
    plan = vue()["plan_courant"];
    EXPECT_EQ(plan["zone"], "Pupitre");
    EXPECT_EQ(plan["camera"], "");
}

TEST_F(Vue, TheUpNextBoardOfTheDirectorsLastPass) {
    // Before any pass the board is empty.
    EXPECT_EQ(vue()["a_suivre"], Json::array());
    projet->plan(cle(nef))->nom = "Nef";
    projet->zone(1)->name = "Ambon";
    p->armer(true);
    // An analysis comes before each pass so that the director has a fresh presence to judge. The
    // three turns last 0.3 s in all, less than the 2.0 s entry time, which is why the zone is
    // still "occupee" and not confirmed.
    for (int i = 0; i < 3; ++i) {
        horloge->avancer(0.1);
        analyse(nef, {{10, 10, 30, 30, 7, 0.9, 0}});
        passe();
    }
    const Json v = vue();
    const auto lignes = p->directeur().a_suivre();
    ASSERT_FALSE(lignes.empty());
    // The rows are expected exactly as the director built them. The assertion before this one
    // matters because the lines below read the first row.
    EXPECT_EQ(v["a_suivre"], Json(lignes));
    const Json& l = v["a_suivre"][0];
    EXPECT_EQ(cles(l), (std::vector<std::string>{"zone_id", "zone", "camera_key", "camera", "rang", "phase",
                                                 "servie", "moment"}));
    EXPECT_EQ(l["zone_id"], 1);
    EXPECT_EQ(l["zone"], "Ambon");
    EXPECT_EQ(l["camera_key"], cle(nef));
    EXPECT_EQ(l["camera"], "Nef");
    EXPECT_EQ(l["phase"], "occupee");
    EXPECT_EQ(l["moment"], "Quelqu'un est là…");

    // Suspended, no pass runs: the board stays as the last complete pass left it.
    p->suspendre("Geste");
    horloge->avancer(0.1);
    passe();
    EXPECT_EQ(vue()["a_suivre"], v["a_suivre"]);
}

TEST_F(Vue, BridgeStateSwitchesAndProjects) {
    p->projets.store(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Messe", "Concert"}));
    p->_raison = "Geste manuel";
    Json v = vue(true, false);
    EXPECT_EQ(v["overlay_suivi"], true);
    EXPECT_EQ(v["overlay_zone_morte"], false);
    EXPECT_EQ(v["overlay_zones"], false);
    EXPECT_EQ(v["projets"], Json::array({"Messe", "Concert"}));
    EXPECT_EQ(v["raison"], "Geste manuel");
    EXPECT_EQ(v["actif"], false);
    EXPECT_EQ(v["suspendu"], false);
    // The two switches change nothing else.
    Json autre = vue(false, true);
    autre["overlay_suivi"] = true;
    autre["overlay_zone_morte"] = false;
    EXPECT_EQ(autre, v);

    p->set_overlay_zones(true);
    p->armer(true);
    // Suspending does not disarm: "actif" stays true beside "suspendu", and the reason given here
    // replaces the earlier one.
    p->suspendre("Geste");
    v = vue();
    EXPECT_EQ(v["overlay_zones"], true);
    EXPECT_EQ(v["actif"], true);
    EXPECT_EQ(v["suspendu"], true);
    EXPECT_EQ(v["raison"], "Geste");
}

TEST_F(Vue, DiversionsOfTheDirectorAndTheFavourite) {
    auto a = m::mouvement(11, 2);
    auto b = m::mouvement(12, 1);
    projet->plan(cle(tribune))->divertissements = {a, b};
    // The loop runs over copies of the pointers, so it changes the very movements already placed
    // in the plan.
    for (auto& d : {a, b}) d->camera_key = cle(tribune);
    projet->definir_favori(12);
    Realisateur& d = p->directeur();
    // A diversion's id is a number for a movement and a string such as "video:7" for a clip. The
    // view has to keep that difference, so 11 must not come out as "11" in these lists.
    d._divert_dispo = {DivertId(std::int64_t{11}), DivertId(std::string("video:7"))};
    d._joues = {DivertId(std::string("video:7"))};
    d._dernier_divert = DivertId(std::string("video:7"));
    Json v = vue();
    EXPECT_EQ(v["divert_jouables"], lire_json(R"([11, "video:7"])"));
    EXPECT_EQ(v["divert_joues"], lire_json(R"(["video:7"])"));
    EXPECT_EQ(v["divert_dernier"], "video:7");
    EXPECT_TRUE(v["divert_prochain"].is_null());  // chosen at random: nothing known ahead
    // Movement 12 comes before 11 because its rank is 1 and the other's is 2, whatever their order
    // in the plan.
    EXPECT_EQ(v["divert_ordre"], Json::array({12, 11}));
    EXPECT_EQ(v["divert_favori"], 12);
    // An empty text means that there is no refusal: the Tribune is not on the programme. The
    // movements keep an entry either way.
    EXPECT_EQ(v["divert_direct_refus"], (Json{{"11", ""}, {"12", ""}}));

    // Movement 12 has the first rank but is not among the playable ones set above, so the circular
    // choice passes over it and lands on 11.
    projet->reglages.choix_divertissement = "circulaire";
    // After the last clip played, round the queue's end: the first playable movement.
    EXPECT_EQ(vue()["divert_prochain"], 11);
    // The favourite removed from the project.
    projet->plan(cle(tribune))->divertissements = {a};
    v = vue();
    EXPECT_TRUE(v["divert_favori"].is_null());
    EXPECT_EQ(v["divert_ordre"], Json::array({11}));
}

TEST_F(Vue, NumberedShotsAndTheShotOnItsWay) {
    // Shots numbered by rank then id, whatever their camera; the others have no number.
    projet->zone(4)->plan_pose = Pose{0.2, 0.1, 0.5};
    projet->zone(2)->plan_crop = Quatre{0.0, 0.0, 0.5, 0.5};
    projet->zone(5)->plan_crop = Quatre{0.5, 0.5, 0.5, 0.5};
    Json v = vue();
    EXPECT_EQ(zone_de(v, 2)["plan_num"], 1);
    EXPECT_EQ(zone_de(v, 4)["plan_num"], 2);
    EXPECT_EQ(zone_de(v, 5)["plan_num"], 3);
    EXPECT_TRUE(zone_de(v, 1)["plan_num"].is_null());
    EXPECT_TRUE(v["plan_en_route"].is_null());
    EXPECT_EQ(v["plan_en_route_s"], 0.0);

    // The shot started at 100.0 and the time kept for it is 103.26, so 3.26 s have passed, shown
    // as 3.3. The test clock plays no part in this.
    p->_plan_en_route = Passerelle::_PlanEnRoute{tribune, 4, "Zone 4", 100.0, true};
    p->_plan_now = 103.26;
    v = vue();
    EXPECT_EQ(v["plan_en_route"], 4);
    EXPECT_EQ(v["plan_en_route_s"], 3.3);
}

TEST_F(Vue, TheTrialAndTheDrafts) {
    auto d = m::mouvement(11, 1);
    d->camera_key = cle(tribune);
    auto eteint = m::mouvement(12, 2);
    eteint->camera_key = cle(tribune);
    eteint->enabled = false;
    projet->plan(cle(tribune))->divertissements = {d, eteint};
    // The view lists the names of the draft's recorded points, not their poses, hence the single
    // word "depart". A camera without a draft gets an empty list.
    p->_brouillon_divert[tribune]["depart"] = Pose{0.1, 0.2, 0.3};
    Json v = vue();
    EXPECT_EQ(v["plans"][id(tribune)]["divert_brouillon"], Json::array({"depart"}));
    EXPECT_EQ(v["plans"][id(nef)]["divert_brouillon"], Json::array());
    EXPECT_EQ(v["divert_direct_refus"],
              (Json{{"11", ""}, {"12", "Mouvement désactivé, à régler ou à mesurer dans Comportement"}}));
    EXPECT_TRUE(v["divert_essai"].is_null());
    EXPECT_TRUE(v["essai_detail"].is_null());

    // The trial is written straight into the bridge, so no movement has to be run. The clock does
    // not move afterwards, which lets the detail in the view be compared with one worked out a
    // moment later.
    _Essai essai;
    essai.camera_id = tribune;
    essai.divert_id = 11;
    essai.debut = now();
    essai.fin = now() + 20.0;
    p->_essai = essai;
    v = vue();
    EXPECT_EQ(v["divert_essai"], 11);
    ASSERT_TRUE(v["essai_detail"].is_object());
    EXPECT_EQ(v["essai_detail"], p->_essai_detail());
    EXPECT_EQ(v["essai_detail"]["id"], 11);
    // The same movement had an empty refusal before the trial: a running trial is enough to refuse
    // a launch, even of the movement being tried.
    EXPECT_EQ(v["divert_direct_refus"]["11"], "Un mouvement est déjà en cours — utilisez Stop");
}

TEST_F(Vue, AnswersToMovementRequestsCopied) {
    // Refused whatever the gestures do: it names another project.
    p->commander_mouvement(Json{{"action", "divert_play"}, {"projet", "Autre"}, {"requete", "r1"}});
    // The creation is listed under its request name as soon as it is asked for, with a null
    // divert_id since no movement has come out of it yet.
    p->divert_creer(nef, "c1");
    const Json v = vue();
    EXPECT_EQ(v["divert_creations"], lire_json(R"({"c1": {"camera_id": )" + id(nef) + R"(, "divert_id": null}})"));
    ASSERT_EQ(cles(v["divert_commandes"]), std::vector<std::string>{"r1"});
    EXPECT_EQ(v["divert_commandes"]["r1"]["ok"], false);
    EXPECT_EQ(v["divert_commandes"]["r1"]["action"], "divert_play");
    // A view already handed over keeps what it had.
    p->commander_mouvement(Json{{"action", "divert_stop"}, {"requete", "r2"}});
    // The older view must not gain "r2": it holds its own copy of the answers, not a reference to
    // the bridge's list.
    EXPECT_EQ(cles(v["divert_commandes"]), std::vector<std::string>{"r1"});
    EXPECT_EQ(cles(vue()["divert_commandes"]), (std::vector<std::string>{"r1", "r2"}));
}

}  // namespace
}  // namespace vistrel::autopilot
