/*
 * Builds the JSON that describes the analysis chain for telemetry. _analyse_payload reads one
 * EntreesAnalyse snapshot, makes one row per model through a local lambda, then adds the framing
 * rules and the identity block from _identites_payload. The small helpers turn configuration
 * values into display text, so an absent optional key becomes a dash or a default, while an absent
 * required key throws. _distance_k is separate: its result comes back in through the snapshot's
 * distance_k field. Apart from constant empty objects, no state is kept between calls.
 */
#include "vistrel/app/analyse.hpp"

#include <cmath>
#include <numbers>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel::app {

namespace {

// An absent section and one that is not an object both give the shared empty object, so lookups
// can be chained without a null test. The reference may point into cfg, which must outlive it.
const Json& section(const Json& cfg, const char* nom) {
    static const Json vide = Json::object();
    const Json* s = membre(cfg, nom);
    return s && s->is_object() ? *s : vide;
}

// A required key, as text.
std::string requis(const Json& cfg, const char* sec, const char* cle) {
    // A missing section ends in the same ErreurCle as a missing key, because section() then yields
    // an empty object.
    const Json* v = membre(section(cfg, sec), cle);
    if (!v) throw ErreurCle(std::string("'") + cle + "'");
    return texte_de(*v);
}

std::string ou_tiret(const Json& s, const char* cle) {
    const Json* v = membre(s, cle);
    return v && !v->is_null() ? texte_de(*v) : std::string("—");
}

// With no key and a default of 10, this gives "1 image sur 10".
std::string cadence(const Json& s, std::int64_t defaut) {
    const Json* v = membre(s, "every_n_frames");
    return "1 image sur " + (v ? texte_de(*v) : std::to_string(defaut));
}

// Starting rfind at position 0 allows a match only at the start, so "cuda:0" passes for "cuda".
bool commence(const std::string& t, const char* debut) { return t.rfind(debut, 0) == 0; }

}  // namespace

std::string nom_device(const std::string& device) { return device == "mps" ? "puce Apple (Metal)" : device; }

std::string _source_de_tete(const std::optional<control::Target>& target) {
    if (!target || !target->head) return "";
    return target->head_from_face ? "visage" : "squelette";
}

std::optional<double> _distance_k(int largeur, int hauteur, std::optional<double> hfov) {
    if (largeur <= 0 || hauteur <= 0 || !hfov) return std::nullopt;
    const double demi_h = *hfov * std::numbers::pi / 180.0 / 2.0;
    const double demi_v = std::atan(std::tan(demi_h) * hauteur / largeur);
    // Written as a negation so that NaN is refused along with zero and negative angles.
    if (!(demi_v > 0.0)) return std::nullopt;
    return arrondi(TETE_M / (2.0 * std::tan(demi_v)), 4);
}

std::optional<double> _distance_k(const studio::CameraRuntime* runtime) {
    if (!runtime) return std::nullopt;
    // One load supplies both dimensions, so width and height come from the same reading.
    const auto taille = runtime->size.load();
    if (taille.largeur <= 0 || taille.hauteur <= 0) return std::nullopt;
    return _distance_k(taille.largeur, taille.hauteur, runtime->fov_deg(0.0));
}

Json _identites_payload(const std::optional<control::Target>& target, const vision::IdentityManager* pgm,
                        const vision::IdentityManager* application) {
    std::optional<vision::EntreeIdentite> fiche;
    // The track id is looked up in the programme camera's manager, whereas the name and mode below
    // come from the application's gallery.
    if (target && pgm) fiche = pgm->identity_of(static_cast<int>(target->track_id));
    Json nom = nullptr;
    Json mode = nullptr;
    // Without a gallery, the identity number is still published and only nom and mode stay null.
    if (fiche && application && application->gallery) {
        if (auto n = application->gallery->name_of(fiche->identity)) nom = *n;
        if (auto m = application->gallery->mode_de(fiche->identity)) mode = *m;
    }
    Json d = Json::object();
    d["identite"] = fiche ? Json(fiche->identity) : Json(nullptr);
    d["nom"] = std::move(nom);
    d["par"] = fiche && !fiche->par.empty() ? Json(fiche->par) : Json(nullptr);
    d["mode"] = std::move(mode);
    d["confiance"] = fiche ? Json(arrondi(fiche->confidence, 3)) : Json(nullptr);
    d["galerie"] = application ? static_cast<std::int64_t>(application->gallery_size()) : std::int64_t{0};
    d["tete"] = _source_de_tete(target);
    return d;
}

Json _analyse_payload(const EntreesAnalyse& e) {
    static const Json vide = Json::object();
    const Json& cfg = e.cfg ? *e.cfg : vide;
    const Json* dev = membre(section(cfg, "detection"), "device");
    const std::string demande = dev && !dev->is_null() ? texte_de(*dev) : std::string("cpu");
    // Timings that are absent or not an object become an empty one, which leaves every ms field
    // null.
    const Json temps = e.pgm && e.pgm->timings.is_object() ? e.pgm->timings : Json::object();

    std::string device_visage;
    std::string note_visage;
    if (!e.visage) {
        // With no face detector loaded there is no real device to report, so the row follows the
        // request: "cuda:0" stays as it is, "mps" shows "cpu".
        device_visage = commence(demande, "cuda") ? demande : "cpu";
    } else {
        device_visage = e.visage_sur_gpu ? "cuda" : "cpu";
        if (commence(demande, "cuda") && !e.visage_sur_gpu)
            note_visage = "CUDA demandé, CPU obtenu — vérifier onnxruntime-gpu (épinglé en 1.22)";
    }
    const std::string galerie = e.device_galerie.empty() ? demande : e.device_galerie;

    // Each row's cle is also its stage name in the timings, so renaming one here loses its ms
    // value. A model that is not active reads "chargement" until models_ready is set, then
    // "éteint".
    auto ligne = [&](const char* cle, const char* nom, const std::string& modele, bool actif,
                     const std::string& device, const std::string& cad = "", const std::string& note = "") {
        Json l = Json::object();
        l["cle"] = cle;
        l["nom"] = nom;
        l["modele"] = modele;
        l["etat"] = actif ? "actif" : (e.models_ready ? "éteint" : "chargement");
        l["device"] = device;
        l["cadence"] = cad;
        l["note"] = note;
        const Json* ms = membre(temps, cle);
        l["ms"] = ms && !ms->is_null() ? Json(arrondi(en_reel(*ms), 1)) : Json(nullptr);
        return l;
    };
    const Json& reid = section(cfg, "reid");
    const Json& face = section(cfg, "face");
    Json modeles = Json::array();
    modeles.push_back(ligne("detection", "Détection", requis(cfg, "detection", "model"), e.detecteur,
                            nom_device(demande)));
    modeles.push_back(ligne("tracking", "Tracking",
                            requis(cfg, "tracking", "type") + " + " + ou_tiret(section(cfg, "tracking"), "reid_weights"),
                            e.tracker, nom_device(demande)));
    modeles.push_back(ligne("reid", "ReID galerie", ou_tiret(reid, "weights"), e.identity != nullptr,
                            nom_device(galerie), cadence(reid, 10)));
    modeles.push_back(
        ligne("face", "Visage", ou_tiret(face, "model"), e.visage, device_visage, cadence(face, 3), note_visage));

    // Checked before the first dereference; the whole payload is refused when the rules are
    // missing.
    if (!e.cadrage) throw ErreurValeur("règles de cadrage absentes");
    Json cadrage = e.cadrage->to_dict();
    cadrage["hauteur_sujet"] = e.cadrage->hauteur_sujet();
    cadrage["hauteur_tete_visee"] = e.cadrage->hauteur_tete_visee();
    cadrage["horloge"] = e.horloge;
    cadrage["distance_k"] = e.distance_k ? Json(*e.distance_k) : Json(nullptr);

    Json d = Json::object();
    d["modeles"] = std::move(modeles);
    d["squelette"] = e.squelette;
    // Null means no detector is loaded, as distinct from false for a detector without key points.
    d["avec_pose"] = e.detecteur ? Json(e.avec_pose) : Json(nullptr);
    d["identites"] = _identites_payload(e.target, e.pgm ? e.pgm->identity : nullptr, e.identity);
    d["cadrage"] = std::move(cadrage);
    return d;
}

}  // namespace vistrel::app
