#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/pairs/capture_journal.hpp"
#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/overlay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel::overlay;
using vistrel::Json;
using vistrel::control::ControlOutput;
using vistrel::control::Target;
using vistrel::vision::Repere;
using vistrel::vision::Tete;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

cv::Mat noir(int w = 640, int h = 360) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(0, 0, 0)); }

cv::Vec3b bgr(const cv::Scalar& s) {
    return cv::Vec3b(static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2]));
}
cv::Vec3b px(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
const cv::Vec3b NOIR(0, 0, 0);
// A 25 % violet strip over black, as the blend rounds it.
const cv::Vec3b BANDE(58, 22, 50);

// Consecutive pixels of `couleur` on row `y`, from the first one met at or after `x0`.
int trait(const cv::Mat& m, int x0, int y, const cv::Scalar& couleur) {
    const cv::Vec3b c = bgr(couleur);
    int x = x0;
    while (x < m.cols && px(m, x, y) != c) ++x;
    int n = 0;
    while (x < m.cols && px(m, x, y) == c) ++x, ++n;
    return n;
}

bool egales(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

int non_noirs(const cv::Mat& m, cv::Rect r) {
    r &= cv::Rect(0, 0, m.cols, m.rows);
    cv::Mat gris;
    cv::cvtColor(m(r), gris, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(gris);
}

int de_couleur(const cv::Mat& m, cv::Rect r, const cv::Scalar& couleur) {
    r &= cv::Rect(0, 0, m.cols, m.rows);
    cv::Mat masque;
    cv::inRange(m(r), couleur, couleur, masque);
    return cv::countNonZero(masque);
}

// Pixels bright on every channel: letters, whose anti-aliased stems are not exactly white.
int clairs(const cv::Mat& m, cv::Rect r) {
    r &= cv::Rect(0, 0, m.cols, m.rows);
    cv::Mat masque;
    cv::inRange(m(r), cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), masque);
    return cv::countNonZero(masque);
}

// Anti-aliased strokes come out within a few levels of their colour.
bool proche(const cv::Vec3b& a, const cv::Scalar& b, int tolerance = 24) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - static_cast<int>(b[i])) > tolerance) return false;
    return true;
}

// One track per row (x1, y1, x2, y2, id, conf, cls).
cv::Mat pistes(std::initializer_list<std::initializer_list<double>> rows) { return essai::lignes(rows, CV_32F); }

Target cible(std::int64_t id, double x1, double y1, double x2, double y2) {
    return Target{.track_id = id, .x1 = x1, .y1 = y1, .x2 = x2, .y2 = y2, .head = std::nullopt,
                  .group_zoom_limit = std::nullopt};
}

const Json VIDE = Json::object();

// ---- Dead zone ----------------------------------------------------------------------------

TEST(Incrustation, DeadZoneAndAimCrossOnAnEmptyConfig) {
    const struct {
        ControlOutput control;
        cv::Scalar couleur;
    } cas[] = {
        {ControlOutput{}, _GREEN},
        {ControlOutput{.in_deadzone = true}, _GREEN},
        {ControlOutput{.in_deadzone = false}, _ORANGE},
    };
    for (const auto& c : cas) {
        const cv::Mat out = draw(noir(), cv::Mat(), std::nullopt, c.control, VIDE);
        const cv::Vec3b k = bgr(c.couleur);
        EXPECT_EQ(px(out, 320, 118), k);
        for (const auto& [x, y] : {std::pair{269, 90}, {371, 146}, {269, 146}, {371, 90}, {320, 90}, {269, 118}}) {
            EXPECT_EQ(px(out, x, y), k) << x << "," << y;
        }
        // Stroke 2 on the edges, nothing inside but the cross.
        EXPECT_EQ(trait(out, 260, 100, c.couleur), 3);
        EXPECT_EQ(px(out, 300, 100), NOIR);
        EXPECT_EQ(px(out, 320, 118 + 9), k);
        EXPECT_EQ(px(out, 320, 118 + 12), NOIR);
    }
}

TEST(Incrustation, DeadZoneTakesItsSizeFromTheFrame) {
    // 640 × 480 fitted into 1280 × 720: scale 1.5, 160 pixels of band on each side.
    const Repere fit = Repere::ajustement({640, 480}, {1280, 720});
    const cv::Mat out = draw(noir(1280, 720), cv::Mat(), std::nullopt, ControlOutput{}, VIDE, {.repere = fit});
    const cv::Vec3b vert = bgr(_GREEN);
    EXPECT_EQ(px(out, 640, 237), vert);
    EXPECT_EQ(px(out, 564, 180), vert);
    EXPECT_EQ(px(out, 716, 294), vert);
    EXPECT_EQ(px(out, 600, 200), NOIR);

    // Values given in the configuration, as numbers or texts; missing ones take the defaults.
    const Json cfg = {{"target_x", "0.25"}, {"deadzone_x", 0.1}};
    const cv::Mat o2 = draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, cfg);
    EXPECT_EQ(px(o2, 160, 118), vert);
    EXPECT_EQ(px(o2, 96, 90), vert);
    EXPECT_EQ(px(o2, 224, 146), vert);

    // A scale of 0 takes the received image's size for the analysed one and divides by nothing:
    // the aim point (320, 118.8) of 640 × 360 lands on the frame's origin, the dead zone's
    // half sizes on 0, and the cross is drawn there.
    const cv::Mat o3 = draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, VIDE, {.repere = Repere(0, 0, 0)});
    for (const auto& [x, y] : {std::pair{0, 0}, {8, 0}, {0, 8}}) EXPECT_EQ(px(o3, x, y), vert) << x << "," << y;
    EXPECT_EQ(px(o3, 12, 0), NOIR);
    EXPECT_EQ(px(o3, 320, 118), NOIR);
    EXPECT_EQ(cv::countNonZero(o3.reshape(1)), cv::countNonZero(o3(cv::Rect(0, 0, 11, 11)).clone().reshape(1)));
}

// ---- Copy, switches, bad input ------------------------------------------------------------

struct Scene {
    cv::Mat tracks = pistes({{100, 100, 200, 300, 7, 0.9, 0}, {300, 100, 400, 300, 8, 0.8, 0}});
    Options options;
    Scene() {
        options.head_boxes.emplace(7, Tete({150, 150}, 40, "visage"));
        options.identities[7] = Json{{"nom", "Hélène"}, {"mode", "deux"}};
        options.skeleton = essai::squelette({{5, {320, 200, 0.9}}, {6, {380, 200, 0.3}}, {11, {330, 280, 0.8}}});
        options.groupes = {Json::parse(R"({"membres": [7, 8], "progression": {"9": 0.35},
            "limites": [{"id": 7, "boite": [0.15625, 0.27777777, 0.15625, 0.5555555],
                         "entree": 0.015625, "sortie": 0.03125}],
            "geometrie": {"boite": [0.15625, 0.27777777, 0.46875, 0.5555555]}, "delai": 2.0})")};
    }
};

TEST(Incrustation, TheReceivedImageIsNeverWritten) {
    Scene s;
    cv::Mat image = noir();
    cv::randu(image, 0, 40);
    const cv::Mat avant = image.clone();
    const cv::Mat out = draw(image, s.tracks, cible(7, 100, 100, 200, 300), ControlOutput{}, VIDE, s.options);
    EXPECT_TRUE(egales(image, avant));
    EXPECT_FALSE(egales(out, image));
    EXPECT_NE(out.data, image.data);
}

TEST(Incrustation, SwitchesOffLeaveAnUnchangedCopy) {
    Scene s;
    cv::Mat image = noir();
    cv::randu(image, 0, 40);
    Options o = s.options;
    o.show_tracks = false;
    o.show_deadzone = false;
    const cv::Mat out = draw(image, s.tracks, cible(7, 100, 100, 200, 300), ControlOutput{}, VIDE, o);
    EXPECT_TRUE(egales(out, image));
    EXPECT_NE(out.data, image.data);

    // Without the tracks, only the dead zone: no bands, boxes, names, label or skeleton.
    o.show_deadzone = true;
    const cv::Mat zone = draw(image, s.tracks, cible(7, 100, 100, 200, 300), ControlOutput{}, VIDE, o);
    const cv::Mat seule = draw(image, cv::Mat(), std::nullopt, ControlOutput{}, VIDE);
    EXPECT_TRUE(egales(zone, seule));
}

TEST(Incrustation, AbsentOrEmptyInputsDrawNothingOfTheirKind) {
    const cv::Mat reference = draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, VIDE);
    Options o;
    o.skeleton = cv::Mat(0, 3, CV_32F);
    o.groupes = {};
    o.etats = std::map<int, Json>{};
    EXPECT_TRUE(egales(draw(noir(), cv::Mat(0, 7, CV_32F), std::nullopt, ControlOutput{}, VIDE, o), reference));
    // A skeleton of two columns, a record of nothing, a head without its track: nothing.
    o.skeleton = essai::lignes({{10, 10}, {20, 20}});
    o.groupes = {Json::object(), Json(nullptr), Json("groupe")};
    o.head_boxes.emplace(3, Tete({200, 200}, 30));
    o.identities[3] = Json{{"nom", "Zoé"}};
    EXPECT_TRUE(egales(draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, VIDE, o), reference));
    // Tracks without an id column are the caller's fault.
    EXPECT_THROW(draw(noir(), essai::lignes({{1, 2, 3, 4}}), std::nullopt, ControlOutput{}, VIDE), vistrel::Erreur);
}

// ---- Tracks, heads, names -----------------------------------------------------------------

TEST(Incrustation, BodyBoxesAndIdLabels) {
    const cv::Mat t = pistes({{100, 100, 200, 300, 7, 0.9, 0}, {300, 100, 400, 300, 8.9, 0.8, 0}});
    const cv::Mat out = draw(noir(), t, cible(7, 100, 100, 200, 300), ControlOutput{}, VIDE, {.show_deadzone = false});
    // The target's box has stroke 2, the others 1.
    EXPECT_EQ(trait(out, 90, 200, _JAUNE), 3);
    EXPECT_EQ(trait(out, 290, 200, _JAUNE), 1);
    // "#7" and "#8" (the id column truncated) above the boxes.
    EXPECT_GT(non_noirs(out, cv::Rect(100, 80, 40, 15)), 0);
    cv::Mat diese = noir();
    cv::putText(diese, "#8", {300, 94}, cv::FONT_HERSHEY_SIMPLEX, 0.45, _JAUNE, 1, cv::LINE_AA);
    EXPECT_TRUE(egales(out(cv::Rect(300, 80, 40, 15)), diese(cv::Rect(300, 80, 40, 15))));
    // Without a head, the aim dot sits at the box's middle, 12 % of its height below the top.
    EXPECT_EQ(px(out, 152, 126), bgr(_VIOLET));
    EXPECT_EQ(px(out, 350, 124), bgr(_VIOLET));
}

TEST(Incrustation, HeadBoxColoursAndStrokes) {
    const cv::Mat t = pistes({{100, 100, 200, 300, 7, 0.9, 0}});
    using Etats = std::map<int, Json>;
    const struct {
        const char* quoi;
        std::optional<Target> target;
        std::optional<Etats> etats;
        std::optional<std::int64_t> designee;
        cv::Scalar couleur;
        int largeur;
    } cas[] = {
        {"nobody", std::nullopt, std::nullopt, std::nullopt, _GRIS, 1},
        {"target", cible(7, 100, 100, 200, 300), std::nullopt, std::nullopt, _BLEU_CIEL, 5},
        {"other target", cible(9, 1, 1, 2, 2), std::nullopt, std::nullopt, _GRIS, 1},
        {"designated", std::nullopt, std::nullopt, 7, _CHOISI, 5},
        {"target and designated", cible(7, 100, 100, 200, 300), std::nullopt, 7, _CHOISI, 5},
        {"empty states", cible(7, 100, 100, 200, 300), Etats{}, std::nullopt, _GRIS, 1},
        {"followed state", std::nullopt, Etats{{7, {{"etat", "Suivi"}}}}, std::nullopt, _BLEU_CIEL, 5},
        {"other state", cible(7, 100, 100, 200, 300), Etats{{7, {{"etat", "Attente"}}}}, std::nullopt, _GRIS, 1},
        {"state not a mapping", std::nullopt, Etats{{7, "Suivi"}}, std::nullopt, _GRIS, 1},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        Options o{.show_deadzone = false, .designee = c.designee, .etats = c.etats};
        o.head_boxes.emplace(7, Tete({150, 150}, 40));
        const cv::Mat out = draw(noir(), t, c.target, ControlOutput{}, VIDE, o);
        // Head box from x 130 to 170: its left edge crosses row 140.
        EXPECT_EQ(trait(out, 120, 140, c.couleur), c.largeur);
        // The body box keeps the target's stroke whatever the states say.
        EXPECT_EQ(trait(out, 90, 200, _JAUNE), c.target && c.target->track_id == 7 ? 3 : 1);
        // Head-centre cross over the aim dot, which sits at the head centre.
        EXPECT_TRUE(proche(px(out, 154, 150), _BLEU_CIEL)) << px(out, 154, 150);
        EXPECT_EQ(px(out, 152, 152), bgr(_VIOLET));
    }
}

TEST(Incrustation, TargetLabelOnlyWithoutStates) {
    const cv::Mat t = pistes({{100, 100, 200, 300, 7, 0.9, 0}});
    Target c = cible(7, 100, 100, 200, 300);
    c.head = std::array<double, 4>{140, 160, 160, 180};
    const cv::Mat sans = draw(noir(), t, c, ControlOutput{}, VIDE, {.show_deadzone = false});
    cv::Mat attendu = noir();
    cv::putText(attendu, "CIBLE #7", {100, 78}, cv::FONT_HERSHEY_SIMPLEX, 0.55, _JAUNE, 2, cv::LINE_AA);
    const cv::Rect zone(95, 55, 120, 25);
    EXPECT_TRUE(egales(sans(zone), attendu(zone)));
    // The target's head cross at its head point, the centre of its head box.
    EXPECT_TRUE(proche(px(sans, 153, 170), _JAUNE)) << px(sans, 153, 170);

    const cv::Mat avec =
        draw(noir(), t, c, ControlOutput{}, VIDE, {.show_deadzone = false, .etats = std::map<int, Json>{}});
    EXPECT_EQ(non_noirs(avec, zone), 0);
    EXPECT_EQ(px(avec, 153, 170), NOIR);
    // Without target, no label either.
    EXPECT_EQ(non_noirs(draw(noir(), t, std::nullopt, ControlOutput{}, VIDE, {.show_deadzone = false}), zone), 0);
}

TEST(Incrustation, ModeDotsAndNames) {
    const cv::Mat t = pistes({{100, 100, 200, 300, 7, 0.9, 0}});
    const struct {
        Json fiche;
        std::optional<cv::Scalar> point;
    } cas[] = {
        {{{"nom", "Marc"}, {"mode", "corps"}}, cv::Scalar(34, 153, 210)},
        {{{"nom", "Marc"}, {"mode", "visage"}}, cv::Scalar(255, 158, 74)},
        {{{"nom", "Marc"}, {"mode", "deux"}}, cv::Scalar(255, 158, 74)},
        {{{"nom", "Marc"}}, _BLEU_CIEL},
        {{{"nom", "Marc"}, {"mode", "autre"}}, _BLEU_CIEL},
        {{{"nom", "Marc"}, {"mode", 3}}, _BLEU_CIEL},
        {{{"mode", "corps"}}, std::nullopt},
        {{{"nom", ""}, {"mode", "corps"}}, std::nullopt},
        {{{"nom", nullptr}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json("Marc"), std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fiche.dump());
        Options o{.show_deadzone = false};
        o.head_boxes.emplace(7, Tete({150, 170}, 40));
        o.identities[7] = c.fiche;
        const cv::Mat out = draw(noir(), t, std::nullopt, ControlOutput{}, VIDE, o);
        // Head box top at 139: text line at 131, dot centre at (135, 126), name from x 143.
        const cv::Rect nom(143, 115, 57, 17);
        if (c.point) {
            EXPECT_EQ(px(out, 135, 126), bgr(*c.point));
            EXPECT_GT(clairs(out, nom), 10);
        } else {
            EXPECT_EQ(px(out, 135, 126), NOIR);
            EXPECT_EQ(non_noirs(out, nom), 0);
        }
    }
}

TEST(Incrustation, NameBaselineStaysNearTheTop) {
    const cv::Mat t = pistes({{100, 0, 200, 300, 7, 0.9, 0}});
    Options o{.show_deadzone = false};
    // Head box from y 4.5 (truncated to 4): 4 − 8 is above the line kept at 14.
    o.head_boxes.emplace(7, Tete({150, 20}, 20));
    o.identities[7] = Json{{"nom", "HHHHHH"}, {"mode", "corps"}};
    const cv::Mat out = draw(noir(), t, std::nullopt, ControlOutput{}, VIDE, o);
    EXPECT_EQ(px(out, 140 + 5, 9), bgr(cv::Scalar(34, 153, 210)));
    // Letters read right of the head box (x 140 to 160), below the body box's top edge.
    int bas = -1, haut = -1;
    for (int y = 1; y < 40; ++y) {
        if (clairs(out, cv::Rect(165, y, 30, 1)) > 0) {
            if (haut < 0) haut = y;
            bas = y;
        }
    }
    // Letters stand on the baseline y = 14 and are as tall as the line font's capitals.
    EXPECT_GE(bas, 12);
    EXPECT_LE(bas, 14);
    EXPECT_GE(bas - haut + 1, 9);
    EXPECT_LE(bas - haut + 1, 12);
}

TEST(Incrustation, AccentedNamesAreDrawnWithTheirAccents) {
    ASSERT_TRUE(police_noms().chargee()) << POLICE_NOMS;
    const cv::Mat t = pistes({{100, 100, 200, 300, 7, 0.9, 0}});
    const auto avec_nom = [&](const char* nom) {
        Options o{.show_deadzone = false};
        o.head_boxes.emplace(7, Tete({150, 170}, 40));
        o.identities[7] = Json{{"nom", nom}};
        return draw(noir(), t, std::nullopt, ControlOutput{}, VIDE, o);
    };
    const cv::Rect zone(140, 110, 60, 25);
    const cv::Mat accents = avec_nom("Hélène");
    // The line font draws '?' in place of each byte of "é" and "è".
    cv::Mat ligne = avec_nom("");
    cv::putText(ligne, "Hélène", {143, 131}, cv::FONT_HERSHEY_SIMPLEX, 0.5, CONTOUR_NOM, 3, cv::LINE_AA);
    cv::putText(ligne, "Hélène", {143, 131}, cv::FONT_HERSHEY_SIMPLEX, 0.5, LETTRES_NOM, 1, cv::LINE_AA);
    EXPECT_FALSE(egales(accents(zone), ligne(zone)));
    // The accents themselves: "Hélène" is not "Helene", and both are drawn where the name goes.
    const cv::Mat sans = avec_nom("Helene");
    EXPECT_FALSE(egales(accents(zone), sans(zone)));
    EXPECT_GT(clairs(accents, zone), 20);
    // Same place: the capital H starts where the line font's would.
    int gauche = -1;
    for (int x = 140; x < 160 && gauche < 0; ++x)
        if (clairs(accents, cv::Rect(x, 115, 1, 17)) > 0) gauche = x;
    EXPECT_GE(gauche, 143);
    EXPECT_LE(gauche, 146);
}

TEST(PoliceNoms, MissingFontFallsBackWithOneWarning) {
    essai::CaptureJournal journal({.noms = {"vistrel.overlay"}});
    const fs::path dossier = fs::temp_directory_path() / ("police_" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const fs::path faux = dossier / "pas_une_police.ttf";
    std::ofstream(faux) << "ceci n'est pas une police";
    for (const fs::path& chemin : {dossier / "absente.ttf", faux}) {
        SCOPED_TRACE(chemin.string());
        journal.vider();
        const PoliceNoms p(chemin);
        EXPECT_FALSE(p.chargee());
        ASSERT_EQ(journal.taille(), 1u);
        EXPECT_EQ(journal.compter_contenant("Police des noms indisponible", essai::CaptureJournal::Niveau::WARNING), 1);
        EXPECT_TRUE(journal.contient(chemin.string()));
        // The line font, outlined, in the same place.
        cv::Mat a = noir(), b = noir();
        p.ecrire(a, "Zoé", {20, 40}, 0.5);
        cv::putText(b, "Zoé", {20, 40}, cv::FONT_HERSHEY_SIMPLEX, 0.5, CONTOUR_NOM, 3, cv::LINE_AA);
        cv::putText(b, "Zoé", {20, 40}, cv::FONT_HERSHEY_SIMPLEX, 0.5, LETTRES_NOM, 1, cv::LINE_AA);
        EXPECT_TRUE(egales(a, b));
        EXPECT_EQ(journal.taille(), 1u);
    }
    fs::remove_all(dossier);
}

// ---- Frames and bad values ----------------------------------------------------------------

TEST(Incrustation, ACropOffsetMovesEveryElement) {
    // Crop origin (0.25, 0.25) of 1920 × 1080: everything 480 pixels left and 270 up.
    const Repere crop = Repere::recadrage(std::vector<double>{0.25, 0.25, 0.5, 0.5}, {1920, 1080});
    ASSERT_EQ(crop, Repere(1.0, -480, -270));
    const auto scene = [](double dx, double dy, double fx, double fy, std::optional<Repere> r) {
        const cv::Mat t = pistes({{100 + dx, 100 + dy, 200 + dx, 300 + dy, 7, 0.9, 0},
                                  {300 + dx, 100 + dy, 400 + dx, 300 + dy, 9, 0.9, 0}});
        Options o{.show_deadzone = false, .repere = r};
        o.head_boxes.emplace(7, Tete({150 + dx, 150 + dy}, 40));
        o.identities[7] = Json{{"nom", "Zoé"}, {"mode", "corps"}};
        o.skeleton = essai::lignes({{500 + dx, 100 + dy, 0.9}, {560 + dx, 100 + dy, 0.9}, {520 + dx, 160 + dy, 0.4}});
        o.source_size = std::pair<double, double>(1920, 1080);
        Json g = Json::parse(R"({"membres": [7, 8], "progression": {"9": 0.5}, "delai": 2.0})");
        g["limites"] = Json::array({{{"boite", {0.0625 + fx, 0.125 + fy, 0.0625, 0.25}}, {"entree", 0.015625},
                                     {"sortie", 0.03125}}});
        g["geometrie"] = {{"boite", {0.0625 + fx, 0.125 + fy, 0.25, 0.25}}};
        o.groupes = {g};
        return draw(noir(960, 540), t, cible(7, 100 + dx, 100 + dy, 200 + dx, 300 + dy), ControlOutput{}, VIDE, o);
    };
    const cv::Mat rogne = scene(480, 270, 0.25, 0.25, crop);
    const cv::Mat direct = scene(0, 0, 0, 0, std::nullopt);
    EXPECT_TRUE(egales(rogne, direct));
    EXPECT_EQ(px(rogne, 100, 200), bgr(_JAUNE));
    EXPECT_EQ(px(rogne, 130, 140), bgr(_BLEU_CIEL));
    EXPECT_GT(non_noirs(rogne, cv::Rect(495, 95, 70, 70)), 0);
    // Drawn without the frame, the same analysed coordinates land 480 and 270 pixels off.
    EXPECT_FALSE(egales(scene(480, 270, 0.25, 0.25, std::nullopt), direct));
}

TEST(Incrustation, NegativeCoordinatesAreTruncatedTowardZero) {
    // A dot of radius 3 centred at x = −3.7 reaches column 0 from −3, not from −4.
    cv::Mat c = noir();
    _draw_skeleton(c, essai::lignes({{-3.7, 50, 0.9}, {50, -3.7, 0.9}}, CV_64F));
    EXPECT_EQ(px(c, 0, 50), bgr(_GREEN));
    EXPECT_EQ(px(c, 50, 0), bgr(_GREEN));
    // A box at −3.7 is drawn from −3 on, partly outside the picture.
    const cv::Mat out = draw(noir(), pistes({{-3.7, -3.7, 100, 100, 4, 1, 0}}), std::nullopt, ControlOutput{}, VIDE,
                             {.show_deadzone = false});
    EXPECT_EQ(px(out, 100, 50), bgr(_JAUNE));
    EXPECT_EQ(px(out, 0, 50), NOIR);
}

TEST(Incrustation, ElementsWithNonFiniteCoordinatesAreLeftOut) {
    const cv::Mat bonnes = pistes({{300, 100, 400, 300, 8, 0.9, 0}});
    const cv::Mat avec_mauvaises = pistes({{NaN, 100, 200, 300, 7, 0.9, 0},
                                           {300, 100, 400, 300, 8, 0.9, 0},
                                           {10, 10, 20, 20, NaN, 0.9, 0},
                                           {10, 10, INF, 20, 5, 0.9, 0},
                                           {1e300, 10, 20, 20, 6, 0.9, 0}});
    const cv::Mat ref = draw(noir(), bonnes, std::nullopt, ControlOutput{}, VIDE);
    cv::Mat out;
    ASSERT_NO_THROW(out = draw(noir(), avec_mauvaises, std::nullopt, ControlOutput{}, VIDE));
    EXPECT_TRUE(egales(out, ref));

    // A head whose centre is not a number: no head box, cross, name or aim dot; the body box stays.
    Options o{.show_deadzone = false};
    o.head_boxes.emplace(8, Tete({INF, 150}, 40));
    o.identities[8] = Json{{"nom", "Zoé"}};
    cv::Mat tete;
    ASSERT_NO_THROW(tete = draw(noir(), bonnes, std::nullopt, ControlOutput{}, VIDE, o));
    EXPECT_EQ(px(tete, 300, 200), bgr(_JAUNE));
    EXPECT_EQ(non_noirs(tete, cv::Rect(302, 102, 96, 196)), 0);

    // A target whose box is not a number gets no label; its head point is not drawn either.
    const cv::Mat seule = draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, VIDE);
    EXPECT_TRUE(egales(draw(noir(), cv::Mat(), cible(3, NaN, 0, 10, 10), ControlOutput{}, VIDE), seule));

    // Key points not numbers: their dots and links are left out, the others drawn.
    cv::Mat squelette = noir();
    ASSERT_NO_THROW(_draw_skeleton(squelette, essai::lignes({{NaN, 50, 0.9}, {60, 50, 0.9}, {INF, 50, 0.9}}, CV_64F)));
    EXPECT_EQ(px(squelette, 60, 50), bgr(_GREEN));
    cv::Mat un = noir();
    _draw_skeleton(un, essai::lignes({{-1e12, -1e12, 0}, {60, 50, 0.9}}, CV_64F));
    EXPECT_TRUE(egales(squelette, un));

    // A framing configuration that is not a number leaves the dead zone out.
    EXPECT_TRUE(egales(draw(noir(), cv::Mat(), std::nullopt, ControlOutput{}, Json{{"target_x", "nan"}}), noir()));
}

// ---- Skeleton -----------------------------------------------------------------------------

// Shoulders at (50, 50) and (150, 50), everything else unseen far below.
cv::Mat epaules(double v5, double v6) {
    cv::Mat m(17, 3, CV_64F);
    for (int i = 0; i < 17; ++i) {
        m.at<double>(i, 0) = 20 + 30 * i;
        m.at<double>(i, 1) = 300;
        m.at<double>(i, 2) = 0.0;
    }
    m.at<double>(5, 0) = 50, m.at<double>(5, 1) = 50, m.at<double>(5, 2) = v5;
    m.at<double>(6, 0) = 150, m.at<double>(6, 1) = 50, m.at<double>(6, 2) = v6;
    return m;
}

TEST(Squelette, LinksNeedBothEndsSeenAndDotsShowReliability) {
    const struct {
        double v;
        bool lien;
        cv::Scalar point;
    } cas[] = {
        {0.9, true, _GREEN},   {0.51, true, _GREEN}, {0.5, true, _ORANGE},
        {0.21, true, _ORANGE}, {0.2, false, _ORANGE}, {0.0, false, _ORANGE},
        {NaN, false, _ORANGE},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.v);
        cv::Mat canvas = noir();
        _draw_skeleton(canvas, epaules(0.9, c.v));
        EXPECT_EQ(px(canvas, 100, 50), c.lien ? bgr(SEGMENT_SQUELETTE) : NOIR);
        EXPECT_EQ(px(canvas, 150, 50), bgr(c.point));
        EXPECT_EQ(px(canvas, 50, 50), bgr(_GREEN));
        // Unseen points still get their orange dot.
        EXPECT_EQ(px(canvas, 20, 300), bgr(_ORANGE));
    }
}

TEST(Squelette, EveryLinkOfASureSkeletonAndFewerRows) {
    // A detector without confidences: every visibility 1, all 18 links, all dots green.
    cv::Mat m = epaules(1, 1);
    for (int i = 0; i < 17; ++i) {
        m.at<double>(i, 0) = 40 + 30 * (i % 6);
        m.at<double>(i, 1) = 40 + 50 * (i / 6);
        m.at<double>(i, 2) = 1.0;
    }
    cv::Mat tout = noir();
    _draw_skeleton(tout, m);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(px(tout, 40 + 30 * (i % 6), 40 + 50 * (i / 6)), bgr(_GREEN)) << i;
    cv::Mat attendu = noir();
    for (const auto& [a, b] : POSE_CONNECTIONS) {
        cv::line(attendu, {40 + 30 * (a % 6), 40 + 50 * (a / 6)}, {40 + 30 * (b % 6), 40 + 50 * (b / 6)},
                 SEGMENT_SQUELETTE, 2, cv::LINE_AA);
    }
    for (int i = 0; i < 17; ++i) cv::circle(attendu, {40 + 30 * (i % 6), 40 + 50 * (i / 6)}, 3, _GREEN, -1);
    EXPECT_TRUE(egales(tout, attendu));
    EXPECT_EQ(POSE_CONNECTIONS.size(), 18u);

    // Seven rows: the links among 0..6 only, every given row dotted, nothing raised.
    cv::Mat sept = noir();
    ASSERT_NO_THROW(_draw_skeleton(sept, epaules(1, 1).rowRange(0, 7)));
    EXPECT_EQ(px(sept, 100, 50), bgr(SEGMENT_SQUELETTE));
    // Out of the picture: clipped, nothing raised.
    cv::Mat hors = noir();
    EXPECT_NO_THROW(_draw_skeleton(hors, essai::lignes({{-500, -500, 1}, {5000, 5000, 1}}, CV_64F)));
}

TEST(Squelette, DrawnLastThroughTheFrame) {
    Options o{.show_deadzone = false, .repere = Repere(2.0, 10, -50)};
    o.skeleton = epaules(0.9, 0.9);
    o.skeleton.at<double>(5, 0) = 20;  // drawn at x 50
    o.skeleton.at<double>(6, 0) = 70;  // drawn at x 150
    // A track box whose edge the link crosses: the link lies over it.
    const cv::Mat out = draw(noir(), pistes({{60, 40, 80, 60, 1, 1, 0}}), std::nullopt, ControlOutput{}, VIDE, o);
    EXPECT_EQ(px(out, 100, 50), bgr(SEGMENT_SQUELETTE));
    EXPECT_EQ(px(out, 150, 50), bgr(_GREEN));
    EXPECT_EQ(px(out, 130, 50), bgr(SEGMENT_SQUELETTE));
}

// ---- Groups -------------------------------------------------------------------------------

// One member box at (160, 90) of 80 × 90 pixels on a 640 × 360 source, entry 10 px, exit 20 px.
Json groupe(Json membres, Json progression = Json::object()) {
    Json g = {{"membres", std::move(membres)}, {"progression", std::move(progression)}, {"raisons", Json::object()},
              {"sortants", Json::array()}};
    g["geometrie"] = {{"boite", {0.25, 0.25, 0.125, 0.25}}, {"centre", {0.3, 0.3}}, {"hauteur_tete", 0.05}};
    g["limites"] = Json::array({{{"id", 7}, {"boite", {0.25, 0.25, 0.125, 0.25}}, {"tete", {0.3, 0.3}},
                                 {"hauteur_tete", 0.05}, {"entree", 0.015625}, {"sortie", 0.03125}}});
    g["delai"] = 2.0;
    return g;
}

const cv::Mat CANDIDAT = pistes({{400, 200, 480, 340, 9, 0.9, 0}, {100, 40, 140, 100, 7, 0.9, 0}});

bool groupes(cv::Mat& c, const std::vector<Json>& g, const cv::Mat& tracks = CANDIDAT) {
    return _dessiner_groupes(c, g, tracks, Repere(), {640, 360});
}

TEST(Groupes, NothingQualifyingTouchesNothing) {
    const std::vector<Json> rien[] = {
        {},
        {Json::object()},
        {groupe({7})},
        {groupe(Json::array(), Json::object())},
        {Json{{"membres", nullptr}, {"progression", nullptr}}},
    };
    for (const auto& g : rien) {
        cv::Mat c = noir();
        const uchar* avant = c.data;
        EXPECT_FALSE(groupes(c, g));
        EXPECT_TRUE(egales(c, noir()));
        EXPECT_EQ(c.data, avant);
    }
}

TEST(Groupes, OneMemberAndOneCandidate) {
    cv::Mat c = noir();
    ASSERT_TRUE(groupes(c, {groupe({7}, {{"9", 0.35}})}));
    // Strips between 10 and 20 pixels from each side of the member's box, 25 % violet.
    EXPECT_EQ(px(c, 145, 135), BANDE);
    EXPECT_EQ(px(c, 140, 90), BANDE);
    EXPECT_EQ(px(c, 150, 180), BANDE);
    EXPECT_EQ(px(c, 255, 135), BANDE);
    EXPECT_EQ(px(c, 155, 135), NOIR);
    EXPECT_EQ(px(c, 200, 135), NOIR);
    EXPECT_EQ(px(c, 265, 135), NOIR);
    // No frame for a single member.
    EXPECT_EQ(de_couleur(c, cv::Rect(0, 0, 640, 160), _VIOLET), 0);
    // The bar: 80 × 5 from (400, 182), filled over 28 pixels, "+1.3s" above it.
    EXPECT_EQ(px(c, 410, 184), bgr(_VIOLET));
    EXPECT_EQ(px(c, 428, 184), bgr(_VIOLET));
    EXPECT_EQ(px(c, 429, 184), bgr(FOND_ATTENTE));
    EXPECT_EQ(px(c, 480, 187), bgr(FOND_ATTENTE));
    EXPECT_EQ(px(c, 481, 184), NOIR);
    cv::Mat texte = noir();
    cv::putText(texte, "+1.3s", {400, 179}, cv::FONT_HERSHEY_SIMPLEX, 0.4, _VIOLET, 1, cv::LINE_AA);
    const cv::Rect zone(395, 160, 80, 22);
    EXPECT_TRUE(egales(c(zone), texte(zone)));
}

TEST(Groupes, StripsOfEveryGroupAreBlendedOnce) {
    // Two records with the same member box: overlapping strips stay at 25 %, not 44 %.
    cv::Mat c = noir();
    ASSERT_TRUE(groupes(c, {groupe({7, 8}), groupe({7, 8})}));
    EXPECT_EQ(px(c, 145, 135), BANDE);
    // A picture that is not black: 0.25 × violet + 0.75 × grey, rounded.
    cv::Mat gris(360, 640, CV_8UC3, cv::Scalar(100, 100, 100));
    groupes(gris, {groupe({7, 8})});
    EXPECT_EQ(px(gris, 145, 135), cv::Vec3b(132, 98, 125));
    EXPECT_EQ(px(gris, 155, 135), cv::Vec3b(100, 100, 100));
}

TEST(Groupes, FramesAndLabels) {
    cv::Mat c = noir();
    Json g = groupe({7, 8});
    g["geometrie"]["boite"] = {0, 0, 0.25, 0.25};
    ASSERT_TRUE(groupes(c, {g}));
    // Opaque frame from (0, 0) to (160, 90), stroke 2.
    EXPECT_EQ(px(c, 160, 45), bgr(_VIOLET));
    EXPECT_EQ(trait(c, 150, 45, _VIOLET), 3);
    // Label in the top-left corner at (0, 16), compared away from the frame's strokes.
    cv::Mat texte = noir();
    cv::putText(texte, "Groupe 2", {0, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.5, _VIOLET, 1, cv::LINE_AA);
    const cv::Rect zone(3, 3, 117, 18);
    EXPECT_GT(non_noirs(c, zone), 20);
    EXPECT_TRUE(egales(c(zone), texte(zone)));

    // Two members without a geometry: strips, no frame.
    for (const Json& geo : {Json(nullptr), Json::object()}) {
        cv::Mat d = noir();
        Json h = groupe({7, 8});
        h["geometrie"] = geo;
        ASSERT_TRUE(groupes(d, {h}));
        EXPECT_EQ(px(d, 145, 135), BANDE);
        EXPECT_EQ(de_couleur(d, cv::Rect(0, 0, 640, 360), _VIOLET), 0);
    }
    // Absent as well.
    cv::Mat e = noir();
    Json sans = groupe({7, 8});
    sans.erase("geometrie");
    ASSERT_TRUE(groupes(e, {sans}));
    EXPECT_EQ(de_couleur(e, cv::Rect(0, 0, 640, 360), _VIOLET), 0);
}

TEST(Groupes, StripsNarrowerThanAPixelOrReversedAreNotPainted) {
    // Equal or reversed distances; then 0.3 px and 0.6 px from a side at x = 160.9, which both
    // truncate to the same column.
    const struct {
        double x, a, b;
    } cas[] = {{0.25, 0.03125, 0.03125}, {0.25, 0.03125, 0.015625}, {160.9 / 640, 0.3 / 640, 0.6 / 640}};
    for (const auto& c : cas) {
        cv::Mat canvas = noir();
        Json g = groupe({7, 8});
        g["limites"][0]["boite"][0] = c.x;
        g["limites"][0]["entree"] = c.a;
        g["limites"][0]["sortie"] = c.b;
        g["geometrie"] = Json::object();
        ASSERT_TRUE(groupes(canvas, {g}));
        EXPECT_TRUE(egales(canvas, noir())) << c.x << " " << c.a << " " << c.b;
    }
}

TEST(Groupes, WaitingBarsFollowTheirTrackAndStayInThePicture) {
    const cv::Mat bords = pistes({{300, 0, 340, 100, 1, 1, 0},
                                  {300, 400, 340, 500, 2, 1, 0},
                                  {0, 150, 20, 200, 3, 1, 0},
                                  {620, 150, 640, 200, 4, 1, 0}});
    const struct {
        const char* cle;
        int x, y;
    } cas[] = {{"1", 280, 20}, {"2", 280, 352}, {" 3 ", 0, 132}, {"4", 560, 132}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cle);
        cv::Mat canvas = noir();
        Json g = groupe(Json::array(), {{c.cle, 0.0}});
        ASSERT_TRUE(groupes(canvas, {g}, bords));
        // A part of 0 fills from x to x and shows the whole delay.
        EXPECT_EQ(px(canvas, c.x, c.y), bgr(_VIOLET));
        EXPECT_EQ(px(canvas, c.x + 1, c.y), bgr(FOND_ATTENTE));
        EXPECT_EQ(px(canvas, c.x + 79, c.y + 5), bgr(FOND_ATTENTE));
        cv::Mat texte = noir();
        cv::putText(texte, "+2.0s", {c.x, c.y - 3}, cv::FONT_HERSHEY_SIMPLEX, 0.4, _VIOLET, 1, cv::LINE_AA);
        const cv::Rect zone(c.x, c.y - 16, 40, 15);
        EXPECT_TRUE(egales(canvas(zone), texte(zone)));
    }

    // A candidate without a track, or no tracks at all: no bar, the strips are still drawn.
    for (const cv::Mat& t : {CANDIDAT, cv::Mat()}) {
        cv::Mat canvas = noir();
        ASSERT_TRUE(groupes(canvas, {groupe({7}, {{"12", 0.5}})}, t));
        EXPECT_EQ(px(canvas, 145, 135), BANDE);
        EXPECT_EQ(de_couleur(canvas, cv::Rect(0, 0, 640, 360), FOND_ATTENTE), 0);
    }

    // The record's delay: 4 s half waited shows +2.0s; a later row of the same id wins.
    cv::Mat canvas = noir();
    Json g = groupe({7}, {{"9", 0.5}});
    g["delai"] = 4;
    const cv::Mat doubles = pistes({{0, 0, 10, 10, 9, 1, 0}, {400, 200, 480, 340, 9, 1, 0}});
    ASSERT_TRUE(groupes(canvas, {g}, doubles));
    EXPECT_EQ(px(canvas, 440, 184), bgr(_VIOLET));
    cv::Mat texte = noir();
    cv::putText(texte, "+2.0s", {400, 179}, cv::FONT_HERSHEY_SIMPLEX, 0.4, _VIOLET, 1, cv::LINE_AA);
    EXPECT_TRUE(egales(canvas(cv::Rect(395, 160, 80, 22)), texte(cv::Rect(395, 160, 80, 22))));
}

TEST(Groupes, OutOfRangeBoxesAreClampedAndBadRecordsSkipped) {
    // Infinite or not-a-number fractions: clamped to ±10000, nothing raised, nothing visible.
    Json g = groupe({7, 8});
    g["limites"][0]["boite"] = {INF, 0.25, 0.125, 0.25};
    g["geometrie"]["boite"] = {NaN, NaN, 0.25, 0.25};
    cv::Mat c = noir();
    ASSERT_NO_THROW(groupes(c, {g}));
    EXPECT_TRUE(egales(c, noir()));
    Json h = groupe({7, 8});
    h["geometrie"]["boite"] = {-INF, -INF, INF, INF};
    cv::Mat d = noir();
    ASSERT_NO_THROW(groupes(d, {h}));
    EXPECT_EQ(px(d, 145, 135), BANDE);

    // Records that do not read are skipped whole; the good one is drawn as if alone.
    cv::Mat seul = noir();
    groupes(seul, {groupe({7, 8}, {{"9", 0.35}})});
    std::vector<Json> mauvais;
    for (const char* quoi : {"sans entree", "boite de trois", "progression liste", "cle texte", "part texte",
                             "limites objet", "geometrie sans boite", "delai texte", "part infinie"}) {
        Json m = groupe({7, 8}, {{"9", 0.35}});
        const std::string q = quoi;
        if (q == "sans entree") m["limites"][0].erase("entree");
        if (q == "boite de trois") m["limites"][0]["boite"] = {0.1, 0.1, 0.1};
        if (q == "progression liste") m["progression"] = {9, 0.35};
        if (q == "cle texte") m["progression"] = {{"neuf", 0.35}};
        if (q == "part texte") m["progression"] = {{"9", "beaucoup"}};
        if (q == "limites objet") m["limites"] = Json::object({{"a", 1}});
        if (q == "geometrie sans boite") m["geometrie"] = {{"centre", {0.1, 0.1}}};
        if (q == "delai texte") m["delai"] = "long";
        if (q == "part infinie") m["progression"] = {{"9", INF}};
        cv::Mat e = noir();
        EXPECT_FALSE(groupes(e, {m})) << quoi;
        mauvais.push_back(m);
    }
    mauvais.push_back(groupe({7, 8}, {{"9", 0.35}}));
    cv::Mat e = noir();
    EXPECT_TRUE(groupes(e, mauvais));
    EXPECT_TRUE(egales(e, seul));
}

TEST(Groupes, DrawnFirstWithTheReceivedSizeByDefault) {
    // Without source_size the received image's size reads the fractions; boxes lie over the bands.
    Options o{.show_deadzone = false};
    o.groupes = {groupe({7, 8})};
    const cv::Mat t = pistes({{140, 100, 200, 150, 7, 1, 0}});
    const cv::Mat out = draw(noir(), t, std::nullopt, ControlOutput{}, VIDE, o);
    EXPECT_EQ(px(out, 145, 135), BANDE);
    EXPECT_EQ(px(out, 140, 135), bgr(_JAUNE));
    EXPECT_EQ(px(out, 200, 90), bgr(_VIOLET));
}

// ---- A picture for a person to look at ----------------------------------------------------

TEST(Incrustation, WritesAPictureToLookAt) {
    cv::Mat image(540, 960, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) image.row(y).setTo(cv::Scalar(40 + y / 12, 35 + y / 14, 30 + y / 16));
    const cv::Mat t = pistes({{180, 140, 330, 520, 3, 0.9, 0}, {430, 160, 560, 500, 5, 0.9, 0},
                              {700, 180, 820, 520, 8, 0.9, 0}});
    Options o;
    o.head_boxes.emplace(3, Tete({255, 180}, 46, "visage"));
    o.head_boxes.emplace(5, Tete({495, 200}, 40, "pose"));
    o.head_boxes.emplace(8, Tete({760, 215}, 38));
    o.identities[3] = Json{{"nom", "Hélène"}, {"mode", "deux"}};
    o.identities[5] = Json{{"nom", "Zoé Lefèvre"}, {"mode", "corps"}};
    o.designee = 5;
    o.etats = std::map<int, Json>{{3, {{"etat", "Suivi"}}}, {5, {{"etat", "Groupe"}}}};
    o.source_size = std::pair<double, double>(960, 540);
    Json g = Json::parse(
        R"({"membres": [3, 5], "progression": {"8": 0.35}, "raisons": {}, "sortants": [], "delai": 2.0})");
    g["limites"] = Json::array({{{"id", 3}, {"boite", {180 / 960.0, 140 / 540.0, 150 / 960.0, 380 / 540.0}},
                                 {"entree", 0.04}, {"sortie", 0.046}},
                                {{"id", 5}, {"boite", {430 / 960.0, 160 / 540.0, 130 / 960.0, 340 / 540.0}},
                                 {"entree", 0.034}, {"sortie", 0.039}}});
    g["geometrie"] = {{"boite", {180 / 960.0, 140 / 540.0, 380 / 960.0, 380 / 540.0}}};
    o.groupes = {g};
    o.skeleton = cv::Mat(17, 3, CV_64F);
    const double points[17][2] = {{255, 185}, {262, 175}, {248, 175}, {270, 180}, {240, 180}, {290, 230},
                                  {220, 230}, {305, 300}, {205, 300}, {310, 360}, {200, 360}, {280, 370},
                                  {230, 370}, {285, 440}, {225, 440}, {290, 510}, {220, 510}};
    for (int i = 0; i < 17; ++i) {
        o.skeleton.at<double>(i, 0) = points[i][0];
        o.skeleton.at<double>(i, 1) = points[i][1];
        o.skeleton.at<double>(i, 2) = i == 9 ? 0.15 : i == 10 ? 0.4 : 0.9;
    }
    Target c = cible(3, 180, 140, 330, 520);
    c.head = std::array<double, 4>{232, 144, 278, 216};
    const cv::Mat out = draw(image, t, c, ControlOutput{.in_deadzone = false}, VIDE, o);

    const fs::path dossier = fs::path(VISTREL_BUILD_DIR) / "tests" / "artefacts";
    fs::create_directories(dossier);
    const fs::path chemin = dossier / "incrustation.png";
    // Written aside then renamed: another run of the tests at the same time never reads half a file.
    const fs::path provisoire = dossier / ("incrustation-" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(cv::imwrite(provisoire.string(), out));
    const cv::Mat relue = cv::imread(provisoire.string());
    fs::rename(provisoire, chemin);
    std::cout << "Image de l'incrustation : " << chemin.string() << std::endl;
    EXPECT_TRUE(egales(relue, out));
}

}  // namespace
