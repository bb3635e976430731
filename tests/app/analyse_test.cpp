/*
 * Checks the JSON shown by the analysis panel, built by _analyse_payload, and the helpers
 * _identites_payload, _source_de_tete and _distance_k. Most tests make a Banc, whose inputs point
 * at its own configuration, then change a flag or a key and read the panel again. Since the panel
 * is rebuilt at each reading, a change shows at once and no refresh is needed. The identity test
 * first runs a real update with a fixed print, so a track is bound before its payload is read.
 */
#include "vistrel/app/analyse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <opencv2/core.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

using namespace vistrel;
using app::EntreesAnalyse;

namespace {

// The device is spliced between two raw strings without escaping, so it must hold no quote or
// backslash. The values 5 and 2 of every_n_frames are the ones the cadence checks expect to read
// back.
Json config(const char* device = "cpu") {
    return lire_json(std::string(R"({"detection": {"model": "yolo11n-pose.pt", "device": ")") + device +
                     R"("}, "tracking": {"type": "botsort", "reid_weights": "osnet.pt"},)"
                     R"( "reid": {"weights": "clip.pt", "every_n_frames": 5}, "face": {"model": "yunet", "every_n_frames": 2}})");
}

// Every box gets the same print: one person in the gallery.
class Extracteur final : public vision::ReIDExtractor {
public:
    // Returns one row per box and as many columns as dim() announces. All values are 0.5, so the
    // rows cannot tell two boxes apart, whatever the image holds.
    cv::Mat embed(const cv::Mat& boxes, const cv::Mat&) override {
        cv::Mat r(boxes.rows, 4, CV_32F, cv::Scalar(0.5f));
        return r;
    }
    int dim() const override { return 4; }
};

// The order of the members matters: galerie must come before identite, whose initialiser uses it.
// The inputs in e hold the address of cfg, so a copied Banc would still read the configuration of
// the first one.
struct Banc {
    Json cfg = config();
    std::shared_ptr<vision::IdentityGallery> galerie = std::make_shared<vision::IdentityGallery>();
    vision::IdentityManager identite{std::make_shared<Extracteur>(), galerie, 1, 0, 0.0};
    EntreesAnalyse e;
    Banc() {
        e.cfg = &cfg;
        e.cadrage = std::make_shared<const vision::ReglesCadrage>();
        e.horloge = 123.5;
    }
    Json panneau() const { return app::_analyse_payload(e); }
    // Finds a row by its cle, not by its position, and gives a null Json when no row matches.
    Json ligne(const char* cle) const {
        // The panel needs a name here: looping over a member of a temporary would leave the rows
        // dangling.
        const Json p = panneau();
        for (const auto& l : p["modeles"])
            if (l["cle"] == cle) return l;
        return nullptr;
    }
};

// The box is the same as the one given to track 3 in the identity test. No head is set, which the
// head source tests rely on.
control::Target cible(std::int64_t id) {
    control::Target t;
    t.track_id = id;
    t.x1 = 0;
    t.y1 = 0;
    t.x2 = 100;
    t.y2 = 100;
    return t;
}

}  // namespace

TEST(PanneauAnalyse, OrdreDesCles) {
    Banc b;
    const Json p = b.panneau();
    std::vector<std::string> cles;
    // The expected order is not alphabetical, so an object that sorts its keys would fail here.
    for (const auto& [k, v] : p.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"modeles", "squelette", "avec_pose", "identites", "cadrage"}));
    EXPECT_EQ(ecrire_json(p["modeles"][0], FormeJson::fichier).size() > 0, true);
    cles.clear();
    for (const auto& [k, v] : p["modeles"][1].items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"cle", "nom", "modele", "etat", "device", "cadence", "note", "ms"}));
    EXPECT_EQ(p["modeles"][1]["modele"], "botsort + osnet.pt");
    // The cadence is worded from every_n_frames: 5 in the reid section gives "1 image sur 5".
    EXPECT_EQ(p["modeles"][2]["cadence"], "1 image sur 5");
    EXPECT_EQ(p["modeles"][3]["cadence"], "1 image sur 2");
    EXPECT_TRUE(p["avec_pose"].is_null());  // no detector yet
    // The rules, then the four read-outs in this order.
    Json attendu = vision::ReglesCadrage{}.to_dict();
    attendu["hauteur_sujet"] = vision::ReglesCadrage{}.hauteur_sujet();
    attendu["hauteur_tete_visee"] = vision::ReglesCadrage{}.hauteur_tete_visee();
    attendu["horloge"] = 123.5;
    attendu["distance_k"] = nullptr;
    // Comparing the written text, not the objects, makes the order of the keys count as well as
    // their values.
    EXPECT_EQ(ecrire_json(p["cadrage"]), ecrire_json(attendu));
}

TEST(PanneauAnalyse, EtatsDesModeles) {
    Banc b;
    for (const char* cle : {"detection", "tracking", "reid", "face"}) EXPECT_EQ(b.ligne(cle)["etat"], "chargement");
    // This flag alone moves the four rows from "chargement" to "éteint"; they become "actif" only
    // once the parts below are declared present.
    b.e.models_ready = true;
    for (const char* cle : {"detection", "tracking", "reid", "face"}) EXPECT_EQ(b.ligne(cle)["etat"], "éteint");
    b.e.detecteur = b.e.tracker = b.e.visage = true;
    b.e.avec_pose = true;
    b.e.identity = &b.identite;
    for (const char* cle : {"detection", "tracking", "reid", "face"}) EXPECT_EQ(b.ligne(cle)["etat"], "actif");
    EXPECT_EQ(b.panneau()["avec_pose"], true);
}

// Detection and tracking show the requested device, with mps spelled out. Reid follows the
// gallery's device when one is named. Face shows the request until it is loaded, then where it
// really runs: for cuda:0 loaded off the GPU, the row reads "cpu" and carries the note, while the
// same case with mps carries none.
TEST(PanneauAnalyse, Appareils) {
    struct Cas {
        const char* demande;
        bool visage;
        bool sur_gpu;
        const char* galerie;
        const char* detection;
        const char* reid;
        const char* face;
        const char* note;
    };
    const char* note = "CUDA demandé, CPU obtenu — vérifier onnxruntime-gpu (épinglé en 1.22)";
    for (const auto& c : std::vector<Cas>{
             {"mps", true, false, "", "puce Apple (Metal)", "puce Apple (Metal)", "cpu", ""},
             {"cuda:0", true, false, "", "cuda:0", "cuda:0", "cpu", note},
             {"cuda:0", true, true, "", "cuda:0", "cuda:0", "cuda", ""},
             {"cuda:0", false, false, "cpu", "cuda:0", "cpu", "cuda:0", ""},
             {"cpu", false, false, "mps", "cpu", "puce Apple (Metal)", "cpu", ""},
         }) {
        SCOPED_TRACE(c.demande);
        Banc b;
        // Assigning into cfg keeps its address, so the pointer held by e stays valid and sees the
        // new device.
        b.cfg = config(c.demande);
        b.e.visage = c.visage;
        b.e.visage_sur_gpu = c.sur_gpu;
        b.e.device_galerie = c.galerie;
        EXPECT_EQ(b.ligne("detection")["device"], c.detection);
        EXPECT_EQ(b.ligne("tracking")["device"], c.detection);
        EXPECT_EQ(b.ligne("reid")["device"], c.reid);
        EXPECT_EQ(b.ligne("face")["device"], c.face);
        EXPECT_EQ(b.ligne("face")["note"], c.note);
    }
    // No device in the configuration: the processor.
    Banc b;
    b.cfg["detection"].erase("device");
    EXPECT_EQ(b.ligne("detection")["device"], "cpu");
}

TEST(PanneauAnalyse, TempsDuProgramme) {
    Banc b;
    EXPECT_TRUE(b.ligne("detection")["ms"].is_null());
    b.e.pgm = EntreesAnalyse::Programme{lire_json(R"({"detection": 12.25, "tracking": 3, "tetes_visages": 4.0})"),
                                        nullptr};
    // 12.25 is exact in binary and lies halfway between 12.2 and 12.3; the expected 12.2 means a
    // tie goes to the even digit, where std::round would go up.
    EXPECT_EQ(b.ligne("detection")["ms"], 12.2);
    EXPECT_EQ(b.ligne("tracking")["ms"], 3.0);
    EXPECT_TRUE(b.ligne("face")["ms"].is_null());  // the face stage has another key
}

TEST(PanneauAnalyse, SectionsFacultatives) {
    Banc b;
    b.cfg.erase("reid");
    b.cfg.erase("face");
    b.cfg["tracking"].erase("reid_weights");
    EXPECT_EQ(b.ligne("reid")["modele"], "—");
    // Without a section, the cadence falls back to a default: 10 for reid here, 3 for face below.
    EXPECT_EQ(b.ligne("reid")["cadence"], "1 image sur 10");
    EXPECT_EQ(b.ligne("face")["modele"], "—");
    EXPECT_EQ(b.ligne("face")["cadence"], "1 image sur 3");
    EXPECT_EQ(b.ligne("tracking")["modele"], "botsort + —");
    // The two required keys are required.
    b.cfg["detection"].erase("model");
    // A missing model is not replaced by a dash: the whole panel throws.
    EXPECT_THROW(b.panneau(), ErreurCle);
}

TEST(PanneauAnalyse, Identites) {
    Banc b;
    const cv::Mat image(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    // The first four values are the box and the fifth is the track number, 3, asked for just
    // below.
    const cv::Mat pistes = (cv::Mat_<float>(1, 7) << 0, 0, 100, 100, 3, 0.9f, 0);
    b.identite.update(pistes, image, {}, 1000.0);
    const auto fiche = b.identite.identity_of(3);
    ASSERT_TRUE(fiche);
    b.galerie->assign_name(fiche->identity, Json("Élise"));

    const char* vides[] = {"identite", "nom", "par", "mode", "confiance"};
    // No programme camera, then no target, then a track without binding: the binding is none.
    for (const auto& [t, pgm] : std::vector<std::pair<std::optional<control::Target>, const vision::IdentityManager*>>{
             {cible(3), nullptr}, {std::nullopt, &b.identite}, {cible(8), &b.identite}}) {
        // The gallery count comes from the last argument, so it stays at 1 even when the programme
        // camera is null.
        const Json d = app::_identites_payload(t, pgm, &b.identite);
        for (const char* k : vides) EXPECT_TRUE(d[k].is_null()) << k;
        EXPECT_EQ(d["galerie"], 1);
    }
    const Json d = app::_identites_payload(cible(3), &b.identite, &b.identite);
    EXPECT_EQ(d["identite"], fiche->identity);
    EXPECT_EQ(d["nom"], "Élise");
    EXPECT_EQ(d["par"], "corps");
    EXPECT_EQ(d["mode"], *b.galerie->mode_de(fiche->identity));
    // The confidence is rounded to three decimals: 0.98765 would become 987.65, then 988, then
    // 0.988.
    EXPECT_EQ(d["confiance"], std::round(fiche->confidence * 1000.0) / 1000.0);
    EXPECT_EQ(d["tete"], "");
    EXPECT_EQ(app::_identites_payload(std::nullopt, nullptr, nullptr)["galerie"], 0);
}

TEST(PanneauAnalyse, SourceDeTete) {
    auto t = cible(1);
    EXPECT_EQ(app::_source_de_tete(std::nullopt), "");
    EXPECT_EQ(app::_source_de_tete(t), "");
    t.head = std::array<double, 4>{40, 0, 60, 20};
    EXPECT_EQ(app::_source_de_tete(t), "squelette");
    // The head box is unchanged; the flag alone turns "squelette" into "visage".
    t.head_from_face = true;
    EXPECT_EQ(app::_source_de_tete(t), "visage");
}

TEST(PanneauAnalyse, FacteurDeDistance) {
    // The equality is exact, so the function must return a value already rounded to four decimals.
    EXPECT_EQ(app::_distance_k(1920, 1080, 60.0), 0.3541);
    // A null or negative size, or a missing or null field of view, gives no value instead of a
    // division by zero or a senseless factor.
    EXPECT_EQ(app::_distance_k(0, 0, 60.0), std::nullopt);
    EXPECT_EQ(app::_distance_k(1920, -1, 60.0), std::nullopt);
    EXPECT_EQ(app::_distance_k(1920, 1080, std::nullopt), std::nullopt);
    EXPECT_EQ(app::_distance_k(1920, 1080, 0.0), std::nullopt);
    Banc b;
    b.e.distance_k = 0.3541;
    EXPECT_EQ(b.panneau()["cadrage"]["distance_k"], 0.3541);
}

TEST(PanneauAnalyse, FacteurDeDistanceDUneCamera) {
    EXPECT_EQ(app::_distance_k(nullptr), std::nullopt);
    auto rt = studio::CameraRuntime::creer(Json{{"id", 2}, {"name", "Nef"}}, Json::object());
    EXPECT_EQ(app::_distance_k(rt.get()), std::nullopt);  // source not opened: (0, 0)
    rt->size.store({1920, 1080});
    // No calibration: the estimated wide-angle field still gives a number.
    const auto k = app::_distance_k(rt.get());
    ASSERT_TRUE(k);
    // The camera overload must agree with the plain one when given the same size and the runtime's
    // own field of view.
    EXPECT_EQ(k, app::_distance_k(1920, 1080, rt->fov_deg(0.0)));
    EXPECT_GT(*k, 0.0);
}
