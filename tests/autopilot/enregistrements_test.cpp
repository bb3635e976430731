// Poses, zones, movements, camera plans and the director's settings: their mapping forms and
// their readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot {
namespace {

// Feeds short JSON texts to the readers of the project's records, then writes records out and
// reads them back. A record lacking what it cannot do without, such as a camera key, is refused
// whole with an empty optional; a bad field inside an accepted record is bounded, dropped or
// replaced by its default. The settings differ, since unusable input yields the defaults instead
// of a refusal. Older field names are still read but not written again. Poses are rounded to four
// decimals on writing, so a round trip gives back an equal record only when its poses already hold
// rounded values.
Json j(const char* texte) { return lire_json(texte); }

// ---- Pose ----

TEST(PoseModele, LectureBorneeEtAbsente) {
    // Input that is not an object gives no pose, while an empty object gives the zero pose on the
    // next line. Callers can therefore tell an absent pose from one with missing axes.
    for (const Json& v : {Json(nullptr), j("[0.1, 0.2, 0.3]"), Json("pose"), Json(3)}) EXPECT_FALSE(Pose::from_dict(v)) << v;
    EXPECT_EQ(Pose::from_dict(Json::object()), (Pose{0.0, 0.0, 0.0}));
    // Pan and tilt are held to -1..1 and zoom to 0..1, so the zoom of -1 on the next line becomes
    // 0 where a tilt of -1 would stand.
    EXPECT_EQ(Pose::from_dict(j(R"({"pan": 2, "tilt": -3, "zoom": 5})")), (Pose{1.0, -1.0, 1.0}));
    EXPECT_EQ(Pose::from_dict(j(R"({"zoom": -1})")), (Pose{0.0, 0.0, 0.0}));
    EXPECT_EQ(Pose::from_dict(j(R"({"pan": "0.25"})")), (Pose{0.25, 0.0, 0.0}));
    EXPECT_EQ(Pose::from_dict(j(R"({"pan": 0.5, "autre": 9})")), (Pose{0.5, 0.0, 0.0}));
    // NaN cannot be bounded by comparison, so it is read as the axis default 0, while 1.7 and -0.2
    // are brought to the nearest bound.
    EXPECT_EQ(Pose::from_dict(j(R"({"pan": 1.7, "zoom": -0.2, "tilt": NaN})")), (Pose{1.0, 0.0, 0.0}));
}

TEST(PoseModele, EcritureAQuatreDecimales) {
    // 0.03125 is exactly representable and lies halfway between 0.0312 and 0.0313; the tie goes to
    // the even last digit, 2. Rounding halves upward would write 0.0313 and change saved files.
    EXPECT_EQ(ecrire_json(Pose{0.03125, -0.56789, 1.0}.to_dict()), R"({"pan": 0.0312, "tilt": -0.5679, "zoom": 1.0})");
    struct Cas {
        double x, attendu;
    };
    // 0.09375 is another exact tie and goes to the even 8. The two small values only look like
    // ties: the double nearest 0.00005 is slightly above it and rounds up to 0.0001, while the one
    // nearest 0.00015 is slightly below and rounds down to 0.0001. Multiplying by 10000 before
    // rounding could lose that difference.
    for (const auto& c : std::vector<Cas>{{0.56789, 0.5679}, {1.0 / 3.0, 0.3333}, {0.09375, 0.0938}, {0.00005, 0.0001},
                                          {0.00015, 0.0001}, {1.5, 1.5}})
        EXPECT_EQ((Pose{c.x, 0, 0}.to_dict()["pan"].get<double>()), c.attendu) << c.x;
    // Writing keeps the sign of negative zero and lets NaN through, so cleaning up values is left
    // to the reader. An equality test would miss the sign, as -0.0 == 0.0.
    EXPECT_TRUE(std::signbit((Pose{-0.0, 0, 0}.to_dict()["pan"].get<double>())));
    EXPECT_TRUE(std::isnan((Pose{std::nan(""), 0, 0}.to_dict()["pan"].get<double>())));
    // Written as held, bounded when read back; a second pass changes nothing.
    const Pose large{1.5, 0.123456, 0.5};
    const auto relue = Pose::from_dict(large.to_dict());
    EXPECT_EQ(relue, (Pose{1.0, 0.1235, 0.5}));
    EXPECT_EQ(Pose::from_dict(relue->to_dict()), relue);
    Pose a{0.1, 0.2, 0.3}, b{0.1, 0.2, 0.3};
    EXPECT_EQ(a, b);
    b.zoom = 0.4;
    EXPECT_NE(a, b);
}

// ---- Zone ----

std::optional<Zone> zone(const char* texte, std::string_view cle = "cam:1") { return Zone::from_dict(j(texte), cle); }

TEST(ZoneModele, RefusEtCleDeCamera) {
    for (const Json& v : {j("[]"), Json("zone"), Json(nullptr)}) EXPECT_FALSE(Zone::from_dict(v, "cam:1"));
    // The kind is required even when the caller offers a camera key; there is no default kind on
    // reading.
    EXPECT_FALSE(Zone::from_dict(Json::object()));
    EXPECT_FALSE(Zone::from_dict(Json::object(), "cam:1"));
    // With no key in the text and an empty one from the caller, the zone would belong to no
    // camera, so it is refused.
    EXPECT_FALSE(zone(R"({"kind": "anonyme"})", ""));
    EXPECT_FALSE(zone(R"({"kind": "lieu"})"));
    // The kind is trimmed and lower-cased before it is compared with the known ones.
    EXPECT_EQ(zone(R"({"kind": " RECONNAISSANCE "})")->kind, "reconnaissance");
    // Read alone, a zone's own key wins over the one its caller offers.
    EXPECT_EQ(zone(R"({"kind": "anonyme", "camera_key": "cam:2"})")->camera_key, "cam:2");
    // A missing, null or blank key counts as no key, and the caller's is used.
    for (const char* v : {R"({"kind": "anonyme"})", R"({"kind": "anonyme", "camera_key": null})",
                          R"({"kind": "anonyme", "camera_key": "   "})"})
        EXPECT_EQ(zone(v)->camera_key, "cam:1") << v;
    EXPECT_EQ(zone((R"({"kind": "anonyme", "camera_key": ")" + std::string(130, 'k') + "\"}").c_str())->camera_key,
              std::string(120, 'k'));
}

TEST(ZoneModele, ChampsLus) {
    EXPECT_FALSE(zone(R"({"kind": "reconnaissance", "identite": "   "})")->identite);
    // Spaces are trimmed before the cut to 60 characters. Cutting first would keep the two leading
    // spaces in the count and leave 58 letters.
    EXPECT_EQ(zone((R"({"kind": "reconnaissance", "identite": "  )" + std::string(80, 'x') + " \"}").c_str())->identite,
              std::string(60, 'x'));
    // Entries that are not strings are dropped, but strings are kept exactly as given, spaces and
    // empty ones included, unlike the identity above.
    EXPECT_EQ(zone(R"({"kind": "anonyme", "photos": ["a.jpg", " b ", 3, null, ""]})")->photos,
              (std::vector<std::string>{"a.jpg", " b ", ""}));
    EXPECT_TRUE(zone(R"({"kind": "anonyme", "photos": "a.jpg"})")->photos.empty());
    struct Entier {
        const char* json;
        std::int64_t attendu;
    };
    // The count is held to 1..16 and a fraction is truncated: 2.7 gives 2, not 3.
    for (const auto& c : std::vector<Entier>{{R"({"kind": "anonyme", "max_personnes": 0})", 1},
                                             {R"({"kind": "anonyme", "max_personnes": 17})", 16},
                                             {R"({"kind": "anonyme", "max_personnes": 2.7})", 2},
                                             {R"({"kind": "anonyme"})", 1}})
        EXPECT_EQ(zone(c.json)->max_personnes, c.attendu) << c.json;
    // Zero or a negative scale means that no reference was taken, so the field is left absent
    // instead of being raised to a lower bound. Too large a value is still capped, at 100.
    EXPECT_FALSE(zone(R"({"kind": "anonyme", "taille_echelle_ref": 0})")->taille_echelle_ref);
    EXPECT_FALSE(zone(R"({"kind": "anonyme", "taille_echelle_ref": -2})")->taille_echelle_ref);
    EXPECT_FALSE(zone(R"({"kind": "anonyme"})")->taille_echelle_ref);
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_echelle_ref": 250})")->taille_echelle_ref, 100.0);
    // Unlike the scale above, the reference size has no absent state, so 0 is raised to 0.001 and
    // stays above zero.
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_reference": 0})")->taille_reference, 0.001);
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_reference": 5})")->taille_reference, 1.0);
    const auto t = zone(R"({"kind": "anonyme", "taille_tolerance": 30})");
    // The lower margin stays unset in the record and marge_moins() supplies the tolerance, 30, in
    // its place. Filling the field on reading would freeze it and stop it from following later
    // changes of the tolerance.
    EXPECT_FALSE(t->taille_marge_moins);
    EXPECT_EQ(t->marge_moins(), 30.0);
    EXPECT_EQ(zone(R"({"kind": "anonyme"})")->taille_tolerance, 25.0);
    EXPECT_FALSE(zone(R"({"kind": "anonyme", "taille_marge_moins": null})")->taille_marge_moins);
    // A margin of 0 is a real choice and must not be taken for an absent one; testing the value
    // instead of its presence would return 40 here.
    const auto zero = zone(R"({"kind": "anonyme", "taille_marge_moins": 0, "taille_tolerance": 40})");
    EXPECT_EQ(zero->taille_marge_moins, 0.0);
    EXPECT_EQ(zero->marge_moins(), 0.0);
    // Text that is not a number gives 25 as a set value, whereas null leaves the margin unset.
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_marge_moins": "beaucoup"})")->taille_marge_moins, 25.0);
    // The lower margin is capped at 95 and the upper one, on the next line, at 400.
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_marge_moins": 120})")->taille_marge_moins, 95.0);
    EXPECT_EQ(zone(R"({"kind": "anonyme", "taille_marge_plus": 1000})")->marge_plus(), 400.0);
    EXPECT_EQ(zone(R"({"kind": "anonyme", "action_zone": "PLAN"})")->action_zone, "plan");
    EXPECT_EQ(zone(R"({"kind": "anonyme", "action_zone": "cadre"})")->action_zone, "suivi");
    EXPECT_EQ(zone(R"({"kind": "anonyme", "id": "12", "rang": -3, "enabled": 0})")->id, 12);
    EXPECT_EQ(zone(R"({"kind": "anonyme", "rang": -3})")->rang, -3);
    // Flags are read from JSON booleans alone: the number 0 is not taken as false, and the
    // default, true, stays.
    EXPECT_TRUE(zone(R"({"kind": "anonyme", "enabled": 0})")->enabled);
}

// This pose is judged more strictly than Pose::from_dict. An axis that is missing, unreadable or
// out of bounds voids the whole pose, because filling in or clamping one axis would aim the camera
// at a framing nobody chose. A pan of 1.5, clamped to 1.0 elsewhere, is refused here.
TEST(ZoneModele, PoseDeReferenceEntiereOuAbsente) {
    struct Cas {
        const char* pose;
        bool lue;
    };
    const std::vector<Cas> cas = {
        {R"({"pan": 0.2, "tilt": -1, "zoom": 1})", true},
        {R"({"pan": "0.3", "tilt": 0, "zoom": 0})", true},
        {R"({"pan": 0.2, "tilt": 0, "zoom": -0.01})", false},
        {R"({"pan": 1.5, "tilt": 0, "zoom": 0.5})", false},
        {R"({"pan": 0.2, "tilt": 0})", false},
        {R"({"pan": NaN, "tilt": 0, "zoom": 0})", false},
        {R"({"pan": "gauche", "tilt": 0, "zoom": 0})", false},
        {R"({"pan": null, "tilt": 0, "zoom": 0})", false},
        {R"({"pan": 1e400, "tilt": 0, "zoom": 0})", false},
        {R"({"pan": 123456789012345678901234567890, "tilt": 0, "zoom": 0})", false},
        {R"([0.1, 0.2, 0.3])", false},
    };
    for (const auto& c : cas) {
        const auto z = zone((std::string(R"({"kind": "anonyme", "name": "n", "plan_pose": )") + c.pose + "}").c_str());
        // Only the pose is lost: the zone around a bad one is still read, with its name.
        ASSERT_TRUE(z) << c.pose;
        EXPECT_EQ(z->plan_pose.has_value(), c.lue) << c.pose;
        EXPECT_EQ(z->name, "n");
    }
    EXPECT_EQ(zone(R"({"kind": "anonyme", "plan_pose": {"pan": 0.2, "tilt": -1, "zoom": 1}})")->plan_pose,
              (Pose{0.2, -1.0, 1.0}));
}

TEST(ZoneModele, ValeursDerivees) {
    Zone z;
    z.verrou_pt = z.verrou_zoom = true;
    // The pair is pan/tilt first, then zoom. Both locks are set, but they take effect only under
    // the "plan" action, so a following zone reports none and needs no framing to be ready.
    EXPECT_EQ(z.axes_verrouilles(), std::make_pair(false, false));
    EXPECT_TRUE(z.plan_pret());
    z.action_zone = "plan";
    EXPECT_EQ(z.axes_verrouilles(), std::make_pair(true, true));
    // With its axes locked, a fixed-shot zone needs a framing to go to. Either a crop or a pose is
    // enough, as the next steps show by setting one at a time.
    EXPECT_FALSE(z.plan_pret());
    z.plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    EXPECT_TRUE(z.plan_pret());
    z.plan_crop.reset();
    z.plan_pose = Pose{};
    EXPECT_TRUE(z.plan_pret());
    z.plan_pose.reset();
    z.verrou_pt = z.verrou_zoom = false;
    // With no axis locked, the zone is ready without any stored framing.
    EXPECT_TRUE(z.plan_pret());
    z.verrou_zoom = true;
    EXPECT_EQ(z.axes_verrouilles(), std::make_pair(false, true));

    Zone r;
    r.kind = "reconnaissance";
    r.identite = "Aline";
    EXPECT_TRUE(r.dessinee());
    r.identite.reset();
    r.rect = Quatre{0, 0, 1, 1};
    // A recognition zone counts as drawn through its identity, so a rectangle alone does not make
    // up for a missing name.
    EXPECT_FALSE(r.dessinee());
    Zone a;
    EXPECT_FALSE(a.dessinee());
    // The shape counts by being present: eight zeros are enough here.
    a.monde = Huit{};
    EXPECT_TRUE(a.dessinee());
}

TEST(ZoneModele, DroitsDeDivertissement) {
    struct Cas {
        bool autorise;
        const char* avant;
        const char* apres;
    };
    // All eight combinations of the check box and the four choices. Withdrawing permission gives
    // "aucun" from any choice; granting it changes only "aucun", to "tous", so a narrower choice
    // such as "videos" survives.
    const std::vector<Cas> autorise = {{false, "aucun", "aucun"}, {false, "direct", "aucun"}, {false, "videos", "aucun"},
                                       {false, "tous", "aucun"},  {true, "aucun", "tous"},    {true, "direct", "direct"},
                                       {true, "videos", "videos"}, {true, "tous", "tous"}};
    for (const auto& c : autorise) {
        Zone z;
        z.divert_choix = c.avant;
        z.divert_autorise(c.autorise);
        EXPECT_EQ(z.divert_choix, c.apres) << c.autorise << " " << c.avant;
        EXPECT_EQ(z.divert_autorise(), z.divert_choix != "aucun");
    }
    // Ticking gives "direct" from any choice, "aucun" included, so it also grants permission.
    // Unticking undoes only "direct", which widens to "tous"; the other three choices stay as they
    // were.
    const std::vector<Cas> direct = {{true, "aucun", "direct"},  {true, "direct", "direct"}, {true, "videos", "direct"},
                                     {true, "tous", "direct"},   {false, "direct", "tous"},  {false, "aucun", "aucun"},
                                     {false, "videos", "videos"}, {false, "tous", "tous"}};
    for (const auto& c : direct) {
        Zone z;
        z.divert_choix = c.avant;
        z.divert_direct_seul(c.autorise);
        EXPECT_EQ(z.divert_choix, c.apres) << c.autorise << " " << c.avant;
        // The getters are computed from the single choice, so the boxes cannot disagree with it.
        EXPECT_EQ(z.divert_direct_seul(), z.divert_choix == "direct");
        EXPECT_EQ(z.divert_videos_seul(), z.divert_choix == "videos");
    }
}

TEST(ZoneModele, EcritureEtRelecture) {
    Zone z;
    z.id = 4;
    z.name = "Pupitre";
    z.kind = "anonyme";
    z.camera_key = "cam:1";
    // Comparing the whole text fixes the key order, the defaults and the explicit nulls; a new or
    // reordered field has to be added here as well.
    EXPECT_EQ(ecrire_json(z.to_dict()),
              R"({"id": 4, "name": "Pupitre", "kind": "anonyme", "camera_key": "cam:1", "enabled": true, "rang": 0, )"
              R"("rect": null, "monde": null, "identite": null, "photos": [], "divert_choix": "tous", )"
              R"("max_personnes": 1, "action_zone": "suivi", "plan_pose": null, "plan_crop": null, "verrou_zoom": true, )"
              R"("verrou_pt": true, "taille_filtre": false, "taille_reference": 0.1, "taille_tolerance": 25.0, )"
              R"("taille_marge_moins": null, "taille_marge_plus": null, "taille_echelle_ref": null})");
    EXPECT_EQ(Zone::from_dict(z.to_dict()), z);
    z.taille_tolerance = 12.0;
    const auto relue = Zone::from_dict(z.to_dict());
    // The unset margin is written as null and not as the tolerance in force, so after reading back
    // it still follows the tolerance, now 12.
    EXPECT_FALSE(relue->taille_marge_moins);
    EXPECT_EQ(relue->marge_moins(), 12.0);
    // The older pair of check boxes becomes the one choice, written alone.
    const auto ancienne = zone(R"({"kind": "anonyme", "divert_autorise": false})");
    EXPECT_EQ(ancienne->divert_choix, "aucun");
    const Json d = ancienne->to_dict();
    EXPECT_EQ(d["divert_choix"], "aucun");
    EXPECT_FALSE(d.contains("divert_autorise"));
    EXPECT_FALSE(d.contains("divert_direct_seul"));
    Zone pleine = *zone(R"({"id": 3, "kind": "reconnaissance", "identite": "Léa", "rect": [0.1, 0.2, 0.3, 0.4],
        "monde": [0.1, 0.2, 0.3, 0.4], "photos": ["p"], "plan_pose": {"pan": 0.123456, "tilt": 0, "zoom": 0.5},
        "plan_crop": [0, 0, 0.5, 0.5], "taille_marge_plus": 40, "taille_echelle_ref": 0.7, "action_zone": "plan"})");
    const auto deux = Zone::from_dict(pleine.to_dict());
    EXPECT_EQ(deux->plan_pose, (Pose{0.1235, 0.0, 0.5}));
    // Reading kept 0.123456 and writing rounded it to 0.1235, so the original is given the rounded
    // pose before the two are compared; the other fields must match as they are.
    pleine.plan_pose = Pose{0.1235, 0.0, 0.5};
    EXPECT_EQ(deux, pleine);
}

// ---- Divertissement and PlanCamera ----

std::optional<Divertissement> mouvement(const char* texte, std::string_view cle = "cam:1") {
    return Divertissement::from_dict(j(texte), cle);
}

TEST(MouvementModele, PoseDeDepartEtCle) {
    EXPECT_FALSE(mouvement(R"({"name": "m"})"));
    // Neither the start nor the older "a" is an object, so there is nowhere to begin and the
    // movement is refused.
    EXPECT_FALSE(mouvement(R"({"depart": [1], "a": "x"})"));
    EXPECT_EQ(mouvement(R"({"depart": {"pan": 0.1}, "a": {"pan": 0.2}})")->depart, (Pose{0.1, 0, 0}));
    // The older "a" pose serves as the start when "depart" is unusable. When both can be read, as
    // on the line before, "depart" wins.
    EXPECT_EQ(mouvement(R"({"depart": [0.1], "a": {"pan": 0.2}})")->depart, (Pose{0.2, 0, 0}));
    EXPECT_EQ(mouvement(R"({"depart": {}})")->camera_key, "cam:1");
    EXPECT_FALSE(mouvement(R"({"depart": {}})", ""));
    EXPECT_FALSE(mouvement(R"({"depart": {}, "camera_key": "   "})", ""));
    EXPECT_EQ(mouvement(R"({"depart": {}, "camera_key": "cam:9"})")->camera_key, "cam:9");
    const auto vieux = mouvement(R"({"a": {"pan": 0.3}, "b": {"pan": 0.9}, "mode": "boucle", "marge_depart_s": 2,
        "marge_fin_s": 2, "backup": true})");
    const Json d = vieux->to_dict();
    for (const char* cle : {"a", "b", "mode", "marge_depart_s", "marge_fin_s", "backup"}) EXPECT_FALSE(d.contains(cle)) << cle;
    // An old two-pose movement is read from its start alone. Its end pose is not turned into
    // speeds, so it comes back motionless and unmeasured, and cannot be played until it is set
    // again.
    EXPECT_EQ(vieux->v_pan, 0.0);
    EXPECT_FALSE(vieux->mesuree);
    EXPECT_FALSE(vieux->jouable());
}

TEST(MouvementModele, ChampsLus) {
    const std::string hex(64, 'a');
    struct Cas {
        std::string apercu;
        std::string attendu;
    };
    // A thumbnail name must be exactly 64 lower-case hexadecimal digits, the form of a SHA-256
    // digest. Capitals are refused, not converted, and lengths of 63 and 65 frame the rule on both
    // sides. Anything else becomes the empty name, for movements and rest poses alike.
    for (const auto& c : std::vector<Cas>{{'"' + hex + '"', hex},
                                          {'"' + std::string(64, 'A') + '"', ""},
                                          {'"' + std::string(63, 'a') + '"', ""},
                                          {'"' + std::string(65, 'a') + '"', ""},
                                          {"12", ""},
                                          {"null", ""}}) {
        const std::string m = R"({"depart": {}, "apercu": )" + c.apercu + "}";
        EXPECT_EQ(mouvement(m.c_str())->apercu, c.attendu) << c.apercu;
        const std::string p = R"({"camera_key": "cam:1", "veille_apercu": )" + c.apercu + "}";
        EXPECT_EQ(PlanCamera::from_dict(j(p.c_str()))->veille_apercu, c.attendu) << c.apercu;
    }
    const auto v = mouvement(R"({"depart": {}, "v_pan": 2.0, "v_tilt": -3})");
    // Speeds are signed and held to -1..1; a missing one means that the axis stays still.
    EXPECT_EQ(v->v_pan, 1.0);
    EXPECT_EQ(v->v_tilt, -1.0);
    EXPECT_EQ(v->v_zoom, 0.0);
    struct Duree {
        const char* valeur;
        double attendu;
    };
    // Null and text give the default of 20 s, while a number out of range goes to the nearest
    // bound, 0.1 s or 86400 s. So 0 becomes 0.1, not 20.
    for (const auto& c : std::vector<Duree>{{"null", 20.0}, {"\"long\"", 20.0}, {"0", 0.1}, {"-4", 0.1}, {"90000", 86400.0}, {"12.5", 12.5}}) {
        const std::string m = std::string(R"({"depart": {}, "duree_s": )") + c.valeur + "}";
        EXPECT_EQ(mouvement(m.c_str())->duree_s, c.attendu) << c.valeur;
    }
    EXPECT_TRUE(mouvement(R"({"depart": {}, "enabled": 0})")->enabled);
    EXPECT_TRUE(mouvement(R"({"depart": {}, "enabled": "non"})")->enabled);
    // The number 1 is not read as true. Both flags keep their default, false, so a loosely typed
    // file cannot make an unmeasured movement playable.
    EXPECT_FALSE(mouvement(R"({"depart": {}, "mesuree": 1})")->mesuree);
    EXPECT_FALSE(mouvement(R"({"depart": {}, "favori": 1})")->favori);
}

TEST(MouvementModele, Jouable) {
    Divertissement d;
    d.mesuree = true;
    // A speed this small counts as standing still, so the movement is not set even though no axis
    // is exactly zero overall.
    d.v_zoom = 1e-6;
    EXPECT_FALSE(d.regle());
    EXPECT_FALSE(d.jouable());
    d.v_zoom = 0.0;
    // The sign is ignored when deciding whether an axis moves: -0.02 is enough.
    d.v_tilt = -0.02;
    EXPECT_TRUE(d.regle());
    EXPECT_TRUE(d.jouable());
    // Being enabled, measured and set are separate conditions; from here each flag is dropped
    // alone to show that either one blocks playing.
    d.enabled = false;
    EXPECT_FALSE(d.jouable());
    d.enabled = true;
    d.mesuree = false;
    EXPECT_FALSE(d.jouable());
}

TEST(PlanModele, Lecture) {
    EXPECT_FALSE(PlanCamera::from_dict(j("[]")));
    EXPECT_FALSE(PlanCamera::from_dict(j(R"({"camera_key": "  "})")));
    const auto p = PlanCamera::from_dict(j(R"({"camera_key": "cam:1", "role": " PTZ ",
        "zones": [{"kind": "anonyme", "id": 1}, {"kind": "x"}, 3, {"kind": "anonyme", "id": 2}],
        "divertissements": [{"id": 1, "depart": {}}, {"id": 2}, {"id": 3, "a": {}}]})"));
    ASSERT_TRUE(p);
    // A plan without a name shows its camera key instead.
    EXPECT_EQ(p->nom, "cam:1");
    EXPECT_EQ(p->role, "ptz");
    // Unreadable entries are skipped one by one and the rest keep their order: the unknown kind
    // and the bare 3 go, so id 2 moves up to index 1.
    ASSERT_EQ(p->zones.size(), 2u);
    EXPECT_EQ(p->zones[1]->id, 2);
    // Movement 2 has no start pose and is dropped; movement 3 stays thanks to the older "a".
    ASSERT_EQ(p->divertissements.size(), 2u);
    EXPECT_EQ(p->divertissements[1]->id, 3);
    // An unknown role falls back to "fixe", so a camera is not taken for a motorised one by
    // mistake.
    EXPECT_EQ(PlanCamera::from_dict(j(R"({"camera_key": "k", "role": "dome"})"))->role, "fixe");
    EXPECT_EQ(PlanCamera::from_dict(j(R"({"camera_key": "k"})"))->role, "fixe");
    EXPECT_EQ(PlanCamera::from_dict(j(("{\"camera_key\": \"" + std::string(130, 'c') + "\"}").c_str()))->camera_key,
              std::string(120, 'c'));
    for (const char* veille : {"null", "[]", "\"pose\""}) {
        const auto sans = PlanCamera::from_dict(j((std::string(R"({"camera_key": "k", "veille": )") + veille + "}").c_str()));
        EXPECT_FALSE(sans->veille) << veille;
        EXPECT_TRUE(sans->to_dict()["veille"].is_null());
    }
    // A wrong container type empties that list without refusing the plan.
    const auto vide = PlanCamera::from_dict(j(R"({"camera_key": "k", "zones": {"a": 1}, "divertissements": "x"})"));
    EXPECT_TRUE(vide->zones.empty());
    EXPECT_TRUE(vide->divertissements.empty());
}

// A zone or a movement listed in a plan is judged on that plan's camera: it carries its key.
TEST(PlanModele, LesZonesEtMouvementsPortentLaCleDuPlan) {
    // The opposite of a zone read alone: here the plan's key replaces "cam:2" and "cam:3", and the
    // correction is written out as well.
    const auto p = PlanCamera::from_dict(j(R"({"camera_key": "cam:1",
        "zones": [{"kind": "anonyme", "camera_key": "cam:2"}, {"kind": "anonyme"}],
        "divertissements": [{"depart": {}, "camera_key": "cam:3"}, {"depart": {}}]})"));
    ASSERT_TRUE(p);
    for (const auto& z : p->zones) EXPECT_EQ(z->camera_key, "cam:1");
    for (const auto& d : p->divertissements) EXPECT_EQ(d->camera_key, "cam:1");
    EXPECT_EQ(p->to_dict()["zones"][0]["camera_key"], "cam:1");
}

TEST(PlanModele, EcritureEtEgalite) {
    PlanCamera p;
    p.camera_key = "cam:1";
    p.nom = "Scène";
    p.role = "ptz";
    p.veille = Pose{0.1, 0.2, 0.3};
    auto z = std::make_shared<Zone>();
    z->id = 1;
    z->camera_key = "cam:1";
    p.zones.push_back(z);
    auto d = std::make_shared<Divertissement>();
    d->id = 1;
    d->camera_key = "cam:1";
    p.divertissements.push_back(d);
    const Json dict = p.to_dict();
    std::vector<std::string> cles;
    for (auto it = dict.begin(); it != dict.end(); ++it) cles.push_back(it.key());
    // The order of the keys is part of the saved form, for the plan and for each movement in it.
    EXPECT_EQ(cles, (std::vector<std::string>{"camera_key", "nom", "role", "rang", "veille", "veille_apercu", "zones",
                                              "divertissements"}));
    std::vector<std::string> cles_d;
    for (auto it = dict["divertissements"][0].begin(); it != dict["divertissements"][0].end(); ++it) cles_d.push_back(it.key());
    EXPECT_EQ(cles_d, (std::vector<std::string>{"id", "name", "camera_key", "depart", "apercu", "v_pan", "v_tilt", "v_zoom",
                                                "duree_s", "mesuree", "enabled", "favori", "rang"}));
    const auto relu = PlanCamera::from_dict(dict);
    EXPECT_EQ(relu, p);
    // Equality looks at the records, never at the pointers.
    EXPECT_NE(relu->zones[0], p.zones[0]);
    // Changing the copy leaves the original untouched and breaks the equality, so the comparison
    // goes down into the zones.
    relu->zones[0]->name = "autre";
    EXPECT_NE(relu, p);
}

// ---- Reglages ----

TEST(ReglagesModele, DefautsEtEcriture) {
    // Settings have no absent state: null, a list or plain text gives the full defaults, where the
    // other readers return nothing.
    for (const Json& v : {Json::object(), Json(nullptr), j("[1]"), Json("texte")}) EXPECT_EQ(Reglages::from_dict(v), Reglages());
    EXPECT_EQ(ecrire_json(Reglages().to_dict()),
              R"({"plan_minimum_s": 5.0, "plan_maximum_s": 60.0, "avance_divert_s": 3.0, "verrou_antenne": true, )"
              R"("couverture": true, "sentinelle": false, "choix_divertissement": "aleatoire", )"
              R"("repli": ["cibles", "reconnaissance", "divertissement", "veille"], "suiveur": true, )"
              R"("dynamic_zoom": false, "entree_s": 2.0, "sortie_s": 4.0, "marge_entree_s": 1.0, "marge_sortie_s": 1.0})");
    Reglages a, b;
    // Each record owns its fallback list; a default shared between them would show five entries in
    // b.
    a.repli.push_back("x");
    EXPECT_EQ(b.repli.size(), 4u);
}

TEST(ReglagesModele, Bornes) {
    struct Cas {
        const char* json;
        // A pointer to member lets one table check a different setting in each row.
        double Reglages::*champ;
        double attendu;
    };
    // Each duration is bounded first, then the pair is put in order. A minimum of 100 against the
    // default maximum of 60 becomes 60 and 100; a maximum of 0 is raised to 1, then swapped with
    // the default minimum of 5. An older name counts only when the newer key is missing
    // altogether: "entree_s": null hides "confirmation_s": 3 and gives the default 2, not 3.
    const std::vector<Cas> cas = {
        {R"({"plan_minimum_s": 90, "plan_maximum_s": 30})", &Reglages::plan_minimum_s, 30.0},
        {R"({"plan_minimum_s": 90, "plan_maximum_s": 30})", &Reglages::plan_maximum_s, 90.0},
        {R"({"plan_minimum_s": 30, "plan_maximum_s": 30})", &Reglages::plan_minimum_s, 30.0},
        {R"({"plan_minimum_s": 30, "plan_maximum_s": 30})", &Reglages::plan_maximum_s, 30.0},
        {R"({"plan_minimum_s": 100})", &Reglages::plan_minimum_s, 60.0},
        {R"({"plan_minimum_s": 100})", &Reglages::plan_maximum_s, 100.0},
        {R"({"plan_maximum_s": 0})", &Reglages::plan_minimum_s, 1.0},
        {R"({"plan_maximum_s": 0})", &Reglages::plan_maximum_s, 5.0},
        {R"({"plan_minimum_s": -5})", &Reglages::plan_minimum_s, 0.0},
        {R"({"plan_maximum_s": 7200})", &Reglages::plan_maximum_s, 3600.0},
        {R"({"avance_divert_s": 90})", &Reglages::avance_divert_s, 60.0},
        {R"({"marge_sortie_s": -1})", &Reglages::marge_sortie_s, 0.0},
        {R"({"confirmation_s": 3})", &Reglages::entree_s, 3.0},
        {R"({"entree_s": 1, "confirmation_s": 3})", &Reglages::entree_s, 1.0},
        {R"({"entree_s": null, "confirmation_s": 3})", &Reglages::entree_s, 2.0},
        {R"({"retenue_s": 9})", &Reglages::sortie_s, 9.0},
        {R"({"retenue_s": 9000})", &Reglages::sortie_s, 3600.0},
        {R"({"sortie_s": "x", "retenue_s": 9})", &Reglages::sortie_s, 4.0},
        {R"({"marge_entree_s": 2.5, "inconnu": 4})", &Reglages::marge_entree_s, 2.5},
    };
    for (const auto& c : cas) EXPECT_EQ(Reglages::from_dict(j(c.json)).*c.champ, c.attendu) << c.json;
    EXPECT_TRUE(Reglages::from_dict(j(R"({"verrou_antenne": 0})")).verrou_antenne);
    EXPECT_FALSE(Reglages::from_dict(j(R"({"sentinelle": 1})")).sentinelle);
    EXPECT_EQ(Reglages::from_dict(j(R"({"choix_divertissement": " Circulaire "})")).choix_divertissement, "circulaire");
    EXPECT_EQ(Reglages::from_dict(j(R"({"choix_divertissement": "tour"})")).choix_divertissement, "aleatoire");
    const auto ecrits = Reglages::from_dict(j(R"({"confirmation_s": 3, "retenue_s": 9})")).to_dict();
    // The older names are read but not written back, so a saved file holds one name for each
    // duration.
    EXPECT_FALSE(ecrits.contains("confirmation_s"));
    EXPECT_FALSE(ecrits.contains("retenue_s"));
}

TEST(ReglagesModele, ChaineDeRepli) {
    using L = std::vector<std::string>;
    const L defaut{"cibles", "reconnaissance", "divertissement", "veille"};
    struct Cas {
        const char* json;
        L attendu;
    };
    // Known steps are kept at their first appearance, then the missing ones follow in default
    // order, so the chain has all four whatever the input. From veille, cibles come veille,
    // cibles, reconnaissance, divertissement. Names must match exactly: "Veille" and " veille" are
    // ignored, although the choice of movement above accepts capitals and spaces.
    const std::vector<Cas> cas = {
        {R"(["veille", "cibles"])", {"veille", "cibles", "reconnaissance", "divertissement"}},
        {R"(["cibles", "cibles", "ailleurs", 3])", defaut},
        {R"(["Veille"])", defaut},
        {R"("veille")", defaut},
        {R"(["divertissement", "veille", "reconnaissance", "cibles"])", {"divertissement", "veille", "reconnaissance", "cibles"}},
        {R"([null, [], {}, true, " veille"])", defaut},
    };
    for (const auto& c : cas) {
        // The list is checked through its own reader and again through the settings, so the two
        // paths cannot drift apart.
        EXPECT_EQ(_repli(j(c.json)), c.attendu) << c.json;
        EXPECT_EQ(Reglages::from_dict(Json{{"repli", j(c.json)}}).repli, c.attendu) << c.json;
    }
    Reglages r = Reglages::from_dict(j(R"({"repli": ["veille"], "plan_maximum_s": 12, "suiveur": false})"));
    // The completed chain must be stable: reading back a written list of four adds nothing and
    // moves nothing.
    EXPECT_EQ(Reglages::from_dict(r.to_dict()), r);
}

}  // namespace
}  // namespace vistrel::autopilot
