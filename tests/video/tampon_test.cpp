/*
 * Checks the video reserve, which holds dated images and hands back the one due a given delay
 * before now, and the functions that normalise the synchro settings. The tests fill a TamponVideo
 * with small images at chosen dates, then read it with lire, which is strict, or lire_sortie,
 * which in some cases falls back on another held image. The current time is passed in as a number,
 * so nothing waits on a clock. The order of the ajouter calls matters, since a date that goes back
 * empties the reserve. Byte bounds are tiny where thinning is under test and huge where memory
 * must not interfere.
 */
#include "vistrel/video/tampon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vistrel/commun/erreurs.hpp"
#include "video/images_essai.hpp"

using namespace vistrel;
using namespace vistrel::video;

namespace {

using essai::image;

// cv::Mat takes rows before columns, hence height before width. CV_8UC3 costs 3 bytes a pixel,
// which the memory tests count on: 1024 x 512 weighs 1,572,864 bytes.
FramePtr image(double t, std::int64_t index, int largeur, int hauteur) {
    return image(t, index, cv::Mat(hauteur, largeur, CV_8UC3, cv::Scalar(0, 0, 0)));
}

std::vector<double> dates(const TamponVideo& r) {
    std::vector<double> v;
    for (auto& f : r.images()) v.push_back(f->timestamp);
    return v;
}

std::vector<std::int64_t> indices(const TamponVideo& r) {
    std::vector<std::int64_t> v;
    for (auto& f : r.images()) v.push_back(f->index);
    return v;
}

// No image becomes -1, which cannot be mistaken for a date in the table below, where dates start
// at 0.
double date_de(const FramePtr& f) { return f ? f->timestamp : -1.0; }

}  // namespace

// ---- due-image selection ----

TEST(TamponSelection, RegleStricteEtRegleDeSortie) {
    // The target is now minus the delay. An image is due when it is the latest one dated at or
    // before the target, give or take 1 ns, and the strict read also wants it less than 1 s older
    // than the target.
    struct Cas {
        const char* nom;
        std::vector<double> images;
        double now;
        std::optional<double> retard_ms;
        double strict;  // -1: nothing
        double sortie;  // -1: nothing
    };
    // In doubles 0.3 - 0.1 falls just under 0.2, so without the tolerance the first case would
    // show 0.1. For the start-up case the target is 9.98, before the first image, and the output
    // read shows 10.0 rather than nothing. With the 2000 ms delay the target is 9.1, but the
    // newest image is 1.08 s behind now, so even the fallback gives nothing.
    const Cas cas[] = {
        {"tolérance de 1 ns sur 0.3 - 0.1", {0.0, 0.1, 0.2}, 0.3, 100, 0.2, 0.2},
        {"0.5 ns après la cible est dû", {1.0, 2.0 + 0.5e-9}, 2.1, 100, 2.0 + 0.5e-9, 2.0 + 0.5e-9},
        {"2 ns après la cible n'est pas dû", {1.9, 2.0 + 2e-9}, 2.1, 100, 1.9, 1.9},
        {"exactement 1 s : périmé", {1.0, 2.05}, 2.1, 100, -1, 2.05},
        {"0.999 s : rendu", {1.001, 2.05}, 2.1, 100, 1.001, 1.001},
        {"démarrage : la plus ancienne au lieu du noir", {10.0, 10.02, 10.04}, 10.08, 100, -1, 10.0},
        {"source arrêtée : rien de frais", {10.0, 10.02}, 11.1, 2000, -1, -1},
        {"source arrêtée couvrant la cible", {10.0, 10.02}, 10.9, 100, 10.02, 10.02},
        {"image datée après maintenant", {10.5}, 10.4, 100, -1, -1},
        {"retard négatif lu comme zéro", {1.0, 1.1, 1.2}, 1.15, -50, 1.1, 1.1},
    };
    for (auto& c : cas) {
        TamponVideo r(100, 1e9);
        for (double t : c.images) r.ajouter(image(t));
        EXPECT_DOUBLE_EQ(date_de(r.lire(c.now, c.retard_ms)), c.strict) << c.nom;
        EXPECT_DOUBLE_EQ(date_de(r.lire_sortie(c.now, c.retard_ms)), c.sortie) << c.nom;
    }
}

TEST(TamponSelection, DeuxImagesDeMemeDateLaDerniereGagne) {
    TamponVideo r;
    // Both carry the same date, so the second does not count as time going back; the pointer
    // comparison below tells which of the two was chosen.
    auto a = image(1.0, 1), b = image(1.0, 2);
    r.ajouter(a);
    r.ajouter(b);
    EXPECT_EQ(r.lire(1.2), b);
}

TEST(TamponSelection, ReserveLimiteeMontreLImageDueMemePerimee) {
    // Nine bytes hold three images of 3 bytes, far fewer than a 10 s delay calls for, so the
    // reserve reports itself as limited.
    TamponVideo r(10000, 9);
    essai::remplir_clairseme(r, 6);
    ASSERT_TRUE(r.limite());
    ASSERT_EQ(r.decimation(), 64);
    auto tenues = r.images();
    ASSERT_EQ(tenues.size(), 3u);
    // Now sits 0.1 s after the newest image, so the source still counts as live. The delay is then
    // worked back from the wanted target, and the oldest image is due there provided the next one
    // lies more than 1.5 s after it.
    const double now = tenues[2]->timestamp + 0.1;
    const double cible = tenues[0]->timestamp + 1.5;  // the due image is 1.5 s old: stale
    const double retard = (now - cible) * 1000;
    EXPECT_EQ(r.lire(now, retard), nullptr);
    EXPECT_EQ(r.lire_sortie(now, retard), tenues[0]) << "réserve limitée de plus de deux images";

    // Six bytes leave two images, and the same stale target then yields the newest image instead
    // of the due one.
    TamponVideo deux(10000, 6);
    essai::remplir_clairseme(deux, 6);
    auto t2 = deux.images();
    ASSERT_EQ(t2.size(), 2u);
    ASSERT_TRUE(deux.limite());
    const double now2 = t2[1]->timestamp + 0.1;
    const double retard2 = (now2 - (t2[0]->timestamp + 1.5)) * 1000;
    EXPECT_EQ(deux.lire_sortie(now2, retard2), t2[1]) << "deux images seulement : la plus récente";
}

TEST(TamponStatut, DecrireSelonLEtat) {
    TamponVideo r(100, 1e9);
    EXPECT_EQ(r.decrire(5.0), Json::parse(R"({"retard_ms":100,"images":0,"memoire_mo":0.0,"disponible_ms":0,
        "retard_effectif_ms":null,"prete":false,"limite":false,"decimation":1})"));
    r.ajouter(image(10.0, 0, 1024, 512));
    EXPECT_EQ(r.decrire(10.04)["disponible_ms"], 0) << "une seule image";
    // The target is 9.94, before the single image, so the output read would show that image, 40 ms
    // old at 10.04.
    EXPECT_EQ(r.decrire(10.04)["retard_effectif_ms"], 40) << "démarrage : l'âge de la plus ancienne";
    EXPECT_EQ(r.decrire(10.04)["prete"], false);
    r.ajouter(image(10.1, 1, 1024, 512));
    auto d = r.decrire(10.25);
    EXPECT_EQ(d["images"], 2);
    // Two images make 3,145,728 bytes, which is 3.0 in units of 1,048,576.
    EXPECT_EQ(d["memoire_mo"], 3.0);
    EXPECT_EQ(d["disponible_ms"], 100);
    // The target is 10.15, so the image of 10.1 is due, and its age is counted from now: 150 ms
    // rather than the 100 ms asked for. The span between oldest and newest gives the 100 of
    // disponible_ms.
    EXPECT_EQ(d["retard_effectif_ms"], 150);
    EXPECT_EQ(d["prete"], true);
    // The keys are collected in iteration order, so this pins their order as well as their names.
    std::vector<std::string> cles;
    for (auto& [k, v] : d.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"retard_ms", "images", "memoire_mo", "disponible_ms", "retard_effectif_ms",
                                              "prete", "limite", "decimation"}));
}

// ---- intake and purge ----

TEST(TamponPurge, ParAge) {
    {
        TamponVideo r(100, 1e9);
        r.ajouter(image(1.0));
        r.ajouter(image(100.0)) ;
        EXPECT_EQ(dates(r), (std::vector<double>{100.0}));
    }
    {
        TamponVideo r(100, 1e9);
        r.ajouter(image(5.0));
        EXPECT_EQ(r.images().size(), 1u) << "une image seule ne part jamais par l'âge";
    }
    {
        TamponVideo r(100, 1e9);
        // 0.5 is the last image before the age limit, yet it goes too, being 2.5 s older than the
        // newest. In the selection table a gap of 1.049 s still let such an image stay.
        for (double t : {0.0, 0.5, 3.0}) r.ajouter(image(t));
        EXPECT_EQ(dates(r), (std::vector<double>{3.0}));
    }
    {
        // 30 images per second: the oldest held is the last one before newest − 0.28 s.
        TamponVideo r(100, 1e9);
        for (int i = 0; i < 60; ++i) r.ajouter(image(i / 30.0, i));
        const double newest = 59 / 30.0;
        auto d = dates(r);
        // The limit is 1.967 - 0.28 = 1.687. Image 50, at 1.667, stays to cover it, and image 51,
        // at 1.7, is the first one after it.
        EXPECT_LT(d.front(), newest - 0.28);
        EXPECT_GE(d[1], newest - 0.28);
    }
}

TEST(TamponPurge, DatesEtIdentite) {
    TamponVideo r(100, 1e9);
    auto a = image(1.0);
    r.ajouter(a);
    r.ajouter(a);
    EXPECT_EQ(r.images().size(), 1u) << "le même enregistrement n'est pas ajouté deux fois";
    r.ajouter(image(1.0));
    EXPECT_EQ(r.images().size(), 2u) << "un enregistrement égal mais distinct l'est";
    // Given without a date, the crop takes that of the newest image, and it disappears with the
    // images when time goes back.
    r.cadrer(std::vector<double>{0, 0, 1, 1});
    r.ajouter(image(0.5));
    EXPECT_EQ(dates(r), (std::vector<double>{0.5})) << "le temps qui recule vide la réserve";
    EXPECT_TRUE(r.cadres().empty());
    // Dates that are not finite are ignored outright. An infinite one taken as the newest would
    // make the rest look too old.
    r.ajouter(image(NAN));
    r.ajouter(image(INFINITY));
    EXPECT_EQ(dates(r), (std::vector<double>{0.5}));
}

// A reserve whose bounds call for one image in four: 1 s delay, room for 11 images of 3 bytes.
TamponVideo& a_un_sur_quatre(TamponVideo& r) {
    // Twelve images weigh 36 bytes against a bound of 33, so they cannot all be held and N has to
    // rise.
    for (int i = 0; i < 12; ++i) r.ajouter(image(i / 30.0, i));
    return r;
}

TEST(TamponPurge, ApportAvecNTenuAQuatre) {
    struct Cas {
        int premier;
        std::vector<std::int64_t> apres_111;
        std::vector<std::int64_t> apres_112;
    };
    // With N at 4, numbers divisible by 4 stay, along with the first image taken in after
    // emptying, such as 101, and the newest. The newest is provisional: 111 gives way to 112 when
    // that arrives.
    for (auto& c : {Cas{100, {100, 104, 108, 111}, {100, 104, 108, 112}}, Cas{101, {101, 104, 108, 111}, {101, 104, 108, 112}}}) {
        TamponVideo r(1000, 33);
        a_un_sur_quatre(r);
        ASSERT_EQ(r.decimation(), 4);
        // An earlier date empties the reserve but keeps N.
        for (int i = c.premier; i <= 111; ++i) r.ajouter(image(-10.0 + i / 30.0, i));
        EXPECT_EQ(r.decimation(), 4);
        EXPECT_EQ(indices(r), c.apres_111);
        r.ajouter(image(-10.0 + 112 / 30.0, 112));
        EXPECT_EQ(indices(r), c.apres_112);
    }
}

TEST(TamponPurge, MonterNGardeLaPlusRecente) {
    TamponVideo r(1000, 33);
    a_un_sur_quatre(r);
    // Image 11 is not a multiple of 4 and stays as the newest; the ones before it must be
    // multiples.
    auto v = indices(r);
    EXPECT_EQ(v.back(), 11) << "la plus récente reste, quel que soit son numéro";
    for (std::size_t i = 0; i + 1 < v.size(); ++i) EXPECT_EQ(v[i] % 4, 0) << v[i];
    // A shorter delay lowers N within the bounds and drops nothing.
    const auto avant = v.size();
    r.regler(0);
    EXPECT_LT(r.decimation(), 4);
    EXPECT_LE(indices(r).size(), avant);
    EXPECT_EQ(indices(r).back(), 11);
    // Unlike the emptying caused by an earlier date, vider also brings N back to 1 and clears the
    // limit.
    r.vider();
    EXPECT_EQ(r.decimation(), 1);
    EXPECT_FALSE(r.limite());
    EXPECT_EQ(r.retard_ms(), 0) << "vider garde le retard";
}

TEST(TamponPurge, ImagePlusGrandeQueLaBorne) {
    // One image of 2 x 2 x 3 = 12 bytes exceeds the bound of 10 by itself. No thinning can help,
    // so N ends at 64 and the reserve stays empty.
    TamponVideo r(100, 10);
    r.ajouter(image(1.0, 0, 2, 2));  // 12 bytes
    EXPECT_TRUE(r.images().empty());
    EXPECT_TRUE(r.limite());
    EXPECT_EQ(r.decimation(), 64);
    EXPECT_EQ(r.octets(), 0);
}

TEST(TamponPurge, BornesEtConversions) {
    // A negative delay becomes 0, and the byte bound has a floor of 1. Fractions are cut rather
    // than rounded, as 99.9 giving 99 shows below.
    TamponVideo r(-5.7, 0.5);
    EXPECT_EQ(r.retard_ms(), 0);
    EXPECT_EQ(r.max_octets(), 1);
    TamponVideo s(99.9);
    EXPECT_EQ(s.retard_ms(), 99);
    // NaN and infinity raise different errors, and a refused setting leaves the former delay in
    // place.
    EXPECT_THROW(s.regler(NAN), ErreurValeur);
    EXPECT_THROW(s.regler(INFINITY), ErreurDepassement);
    EXPECT_EQ(s.retard_ms(), 99);
    EXPECT_THROW(TamponVideo(NAN), ErreurValeur);
}

TEST(TamponPurge, CapaciteEnImages) {
    // Neither bound can act here: 300 images span 10 s of a 100 s delay and weigh far less than
    // 1e12 bytes. That leaves the cap on the number of images.
    TamponVideo r(100000, 1e12);
    for (int i = 0; i < 300; ++i) r.ajouter(image(i / 30.0, i));
    EXPECT_LE(r.images().size(), TamponVideo::MAX_IMAGES);
    EXPECT_TRUE(r.limite());
}

// ---- crops ----

TEST(TamponCadres, HistoriqueEtLecture) {
    TamponVideo r(100, 1e9);
    r.cadrer(std::vector<double>{0.1, 0.1, 0.5, 0.5});
    EXPECT_TRUE(r.cadres().empty()) << "rien à dater sur une réserve vide";
    r.ajouter(image(10.0, 0));
    std::vector<double> c1{0.1, 0.2, 0.3, 0.4};
    r.cadrer(c1);
    c1[0] = 0.9;  // the stored crop is a copy
    r.cadrer(std::vector<double>{0.2, 0.2, 0.3, 0.3}, 10.0);
    ASSERT_EQ(r.cadres().size(), 1u) << "même date : remplacée";
    r.cadrer(std::vector<double>{0.5, 0.5, 0.5, 0.5}, 9.0);
    ASSERT_EQ(r.cadres().size(), 1u) << "date plus ancienne : ignorée";
    r.ajouter(image(10.1, 1));
    // The empty crop is stored as an entry of its own. A read at 10.1 therefore finds no crop
    // instead of reaching back to the one of 10.0.
    r.cadrer(std::vector<double>{}, 10.1);
    auto [f1, c_1] = r.lire_sortie_cadree(10.2);
    EXPECT_EQ(date_de(f1), 10.1);
    EXPECT_FALSE(c_1.has_value()) << "une séquence vide est rangée comme rien";
    auto [f0, c_0] = r.lire_sortie_cadree(10.1);
    EXPECT_EQ(date_de(f0), 10.0);
    ASSERT_TRUE(c_0.has_value());
    EXPECT_EQ(*c_0, (std::vector<double>{0.2, 0.2, 0.3, 0.3}));
    auto [fr, cr] = r.lire_sortie_cadree(50.0);
    EXPECT_EQ(fr, nullptr);
    EXPECT_FALSE(cr.has_value());
}

// A crop applies to an image when it is dated at or before it, with the same 1 ns tolerance as the
// images: 0.5 ns late counts, 2 ns late does not.
TEST(TamponCadres, ToleranceEtTaille) {
    TamponVideo r(0, 1e9);
    r.ajouter(image(5.0));
    r.cadrer(std::vector<double>{1, 1, 1, 1}, 5.0 + 0.5e-9);
    EXPECT_TRUE(r.lire_sortie_cadree(5.0).second.has_value());
    TamponVideo s(0, 1e9);
    s.ajouter(image(5.0));
    s.cadrer(std::vector<double>{1, 1, 1, 1}, 5.0 + 2e-9);
    EXPECT_FALSE(s.lire_sortie_cadree(5.0).second.has_value());
    // Entries 1, 2, 3, 4 s and an oldest image at 2.5 s: 2, 3, 4 stay.
    TamponVideo t(100000, 1e9);
    // A crop with an explicit date is kept even on an empty reserve. Its first number repeats its
    // date, so the last check can tell which one was read.
    for (double d : {1.0, 2.0, 3.0, 4.0}) t.cadrer(std::vector<double>{d, 0, 1, 1}, d);
    t.ajouter(image(2.5, 0));
    std::vector<double> restent;
    for (auto& [d, c] : t.cadres()) restent.push_back(d);
    // The entry of 2.0 is older than the oldest image but still in force at 2.5; the one of 1.0
    // has been superseded by then.
    EXPECT_EQ(restent, (std::vector<double>{2.0, 3.0, 4.0}));
    EXPECT_EQ(t.lire_sortie_cadree(2.5, 0).second->front(), 2.0);
}

// ---- synchro settings ----

TEST(ReglagesVideo, Normalisation) {
    const Json defauts = Json::parse(
        R"({"reserve_ms":100,"agressivite":4.0,"auto_ecran":true,"mode":"global","offset_ms":0,"offsets_ms":{}})");
    for (const Json& v : {Json(nullptr), Json::array({1, 2}), Json("texte")}) EXPECT_EQ(reglages_video(v), defauts);
    struct Cas {
        Json entree;
        const char* cle;
        Json attendu;
    };
    // Whole numbers are cut and then bounded, and unreadable ones take the default. Infinity is
    // unreadable for reserve_ms but clamps to 6 for agressivite. The lower bound of an offset is
    // minus the reserve, so -500 becomes -100 with the default reserve, even when that default
    // replaces a bad value. Just a real false turns auto_ecran off.
    const Cas cas[] = {
        {{{"reserve_ms", 1500}}, "reserve_ms", 1000},
        {{{"reserve_ms", -5}}, "reserve_ms", 0},
        {{{"reserve_ms", 99.9}}, "reserve_ms", 99},
        {{{"reserve_ms", " 250 "}}, "reserve_ms", 250},
        {{{"reserve_ms", "250.5"}}, "reserve_ms", 100},
        {{{"reserve_ms", true}}, "reserve_ms", 1},
        {{{"reserve_ms", NAN}}, "reserve_ms", 100},
        {{{"reserve_ms", INFINITY}}, "reserve_ms", 100},
        {{{"agressivite", 3.456}}, "agressivite", 3.46},
        {{{"agressivite", 10}}, "agressivite", 6.0},
        {{{"agressivite", 1}}, "agressivite", 2.0},
        {{{"agressivite", "fort"}}, "agressivite", 4.0},
        {{{"agressivite", NAN}}, "agressivite", 4.0},
        {{{"agressivite", INFINITY}}, "agressivite", 6.0},
        {{{"agressivite", "inf"}}, "agressivite", 6.0},
        {{{"auto_ecran", 0}}, "auto_ecran", true},
        {{{"auto_ecran", "false"}}, "auto_ecran", true},
        {{{"auto_ecran", false}}, "auto_ecran", false},
        {{{"mode", "Individuel"}}, "mode", "global"},
        {{{"mode", "individuel"}}, "mode", "individuel"},
        {{{"offset_ms", -500}}, "offset_ms", -100},
        {{{"offset_ms", 5000}}, "offset_ms", 1000},
        {{{"reserve_ms", "x"}, {"offset_ms", -500}}, "offset_ms", -100},
        {{{"offset_ms", 1e30}}, "offset_ms", 1000},
        {{{"offset_ms", "-99999999999999999999999"}}, "offset_ms", -100},
    };
    for (auto& c : cas) EXPECT_EQ(reglages_video(c.entree)[c.cle], c.attendu) << c.entree.dump();
    // Camera keys are digits after optional dashes, so "--2" passes while "4-", "-" and the empty
    // key are dropped.
    Json o = reglages_video({{"offsets_ms", {{"3", 5}, {"-1", -7}, {"--2", 2000}, {"cam", 1}, {"4-", 1}, {"-", 1}, {"", 1}}}});
    EXPECT_EQ(o["offsets_ms"], Json::parse(R"({"3":5,"-1":-7,"--2":1000})"));
    // With a reserve of 200 the offset of -300 stops at -200, so that reserve plus offset cannot
    // go below zero.
    Json baisse = reglages_video({{"reserve_ms", 200}, {"offsets_ms", {{"1", -300}}}});
    EXPECT_EQ(baisse["offsets_ms"]["1"], -200);
}

TEST(ReglagesVideo, RetardParCamera) {
    // In individual mode the delay is the reserve plus the camera's own offset: 300 - 100 = 200
    // for camera -1, and a plain 300 for camera 7, which has none.
    Json ind = reglages_video({{"mode", "individuel"}, {"reserve_ms", 300}, {"offsets_ms", {{"-1", -100}, {"2", -300}}}});
    EXPECT_EQ(retard_video_ms(ind, 7), 300);
    EXPECT_EQ(retard_video_ms(ind, -1), 200);
    EXPECT_EQ(retard_video_ms(ind, 2), 0);
    Json glob = reglages_video({{"reserve_ms", 300}, {"offset_ms", 50}});
    EXPECT_EQ(retard_video_ms(glob, 7), 350);
    // The settings must have been through reglages_video first: a missing key throws instead of
    // taking a default.
    EXPECT_THROW(retard_video_ms(Json::object(), 1), ErreurCle);
}

TEST(ReglagesVideo, EntierBorne) {
    EXPECT_EQ(entier(50, 7, 100, 10), 100) << "mini au-dessus de maxi : mini";
    EXPECT_EQ(entier("x", 7, 100, 10), 7) << "illisible : le défaut, non borné";
    // The fraction is cut towards zero, so -0.5 gives 0 and not -1.
    EXPECT_EQ(entier(-0.5, 7, -10, 10), 0);
    EXPECT_EQ(entier(Json::object(), 7, 0, 1), 7);
}
