// The control room's watch over the motors, the load regulation of the analysis cadences, the
// tracks and the state record for the page, the thumbnails and the analysis and preview settings.
#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detector.hpp"
#include "vistrel/vision/repere.hpp"

namespace vistrel::studio {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.studio.studio"); }

// Whole number: integers, reals truncated toward zero, texts holding an integer; a text with a
// decimal point, a non-finite number and null are refused.
std::int64_t entier_strict(const Json& v) {
    if (v.is_null()) throw ErreurType("un nombre entier est attendu, pas None");
    return en_entier(v);
}

// Booleans become 1.0 or 0.0 before en_reel() can see them, so the frame-rate setters take true as
// 1 and then clamp it like any other number.
double reel_strict(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return en_reel(v);
}

// Bounded first at most `maxi`, then at least `mini`: NaN gives `maxi`.
double borner(double x, double mini, double maxi) {
    double r = std::isnan(x) ? maxi : std::min(maxi, x);
    return std::max(mini, r);
}

// Rounds for the message text alone: a rate halved to 7.5 fps is announced as 8 while the stored
// rate stays 7.5.
std::string sans_decimale(double x) { return fmt::format("{:.0f}", x); }

}  // namespace

// ---- motor watch ----------------------------------------------------------------------------------

void Studio::_surveiller_moteurs() {
    // The alarm works on changes: _moteurs_muets remembers the cameras already announced, so a
    // breakdown is logged once when it begins and once when it ends, however often this runs.
    const auto rts = runtimes();
    for (const auto& [id, rt] : *rts) {
        // The state is read before an attempt started now can change it.
        const bool backend = rt->ptz.load() != nullptr;
        std::optional<std::string> erreur;
        // With a backend, an error counts as mute only from MOTEURS_MUETS_APRES failures in a row.
        // Without one, the text of a failed connection is enough, because ptz_echecs_suite() stays
        // at 0 while there is no backend.
        bool muet;
        if (backend) {
            erreur = rt->ptz_erreur();
            muet = erreur && !erreur->empty() && rt->ptz_echecs_suite() >= MOTEURS_MUETS_APRES;
        } else {
            // A camera without the PTZ role leaves erreur unset here, which keeps it out of the
            // alarm.
            if (rt->est_ptz()) erreur = rt->ptz_erreur_connexion();
            muet = erreur && !erreur->empty();
        }
        // Called on each pass because retenter_ptz() paces itself. A new attempt leaves the old
        // error text in place until it succeeds, so the alarm holds while the retry runs.
        rt->retenter_ptz();
        const bool deja = _moteurs_muets.contains(id);
        if (muet && !deja) {
            _moteurs_muets[id] = *erreur;
            log().warning("Moteurs muets sur %s : %s", rt->name.texte(), *erreur);
            if (hub) hub->log("error", "« " + rt->name + " » : les moteurs ne répondent plus (" + *erreur + ")");
        } else if (deja && (!erreur || erreur->empty())) {
            // Recovery needs the error text to be gone, not just muet to be false: a backend that
            // still reports an error below the failure threshold stays announced, so the messages
            // do not flicker.
            _moteurs_muets.erase(id);
            log().info("Moteurs de %s à nouveau joignables", rt->name.texte());
            if (hub) hub->log("info", "« " + rt->name + " » : moteurs à nouveau joignables");
        }
    }
}

// ---- load and regulation ------------------------------------------------------------------------------

double Studio::load() const {
    // Milliseconds per analysis times analyses per second gives the milliseconds spent per second,
    // and 1000 of them make 100 %. One camera at 40 ms and 10 fps gives 400, hence 40 %. Cameras
    // add up, so the sum can pass 100. Stale ones are left out because their averages keep the
    // last value after analysis stops.
    double total = 0.0;
    const auto rts = runtimes();
    for (const auto& [id, rt] : *rts)
        if (rt->infer_frais()) total += rt->infer_ms.load() * rt->infer_fps.load();
    return total / 10.0;
}

// Moves at most one rate by one step per call. Between CHARGE_BASSE and CHARGE_HAUTE nothing
// changes, and that gap keeps the rates from swinging back and forth around a single threshold.
void Studio::_regulate(std::optional<double> now_) {
    if (!auto_throttle.load()) return;
    const double now = now_ ? *now_ : mono();
    if (now - _derniere_regulation < PALIER_S) return;
    const double charge_ = load();
    // Stamped even when no rate changes, so the load is judged at most once per PALIER_S and a
    // step has that long to show in load() before the next one.
    _derniere_regulation = now;
    if (charge_ > CHARGE_HAUTE) {
        const double off = off_air_fps.load(), on = on_air_fps.load();
        if (off > 1) {
            // Cameras off air pay first, down to a floor of 1 fps: 10 becomes 5, 2.5, 1.25, then
            // 1. The on-air rate is touched only once this floor is reached.
            const double n = std::max(1.0, off / 2);
            off_air_fps = n;
            // Marks the lowered rate as the regulator's doing; without the flag the recovery
            // branch below would not run. The targets are left alone, so the way back is known.
            _throttled = true;
            log().warning("Suivi ralenti à %.0f fps hors antenne (charge %.0f %%)", n, charge_);
            if (hub) hub->log("warn", "Machine saturée : suivi hors antenne ramené à " + sans_decimale(n) + " fps");
        } else if (on > ANTENNE_MIN_FPS) {
            const double n = std::max(ANTENNE_MIN_FPS, on / 2);
            on_air_fps = n;
            _throttled = true;
            log().warning("Suivi ralenti à %.0f fps À L'ANTENNE (charge %.0f %%)", n, charge_);
            if (hub)
                hub->log("warn",
                         "Machine toujours saturée : suivi de l'antenne ramené à " + sans_decimale(n) + " fps");
        }
    } else if (_throttled.load() && charge_ < CHARGE_BASSE) {
        // Recovery goes in the reverse order, on air first, doubling up to the target: with a
        // target of 25, a rate of 6.25 climbs to 12.5, then 25. The off-air rate waits until the
        // on-air one is back.
        const double on_cible = _on_air_target.load(), off_cible = _off_air_target.load();
        if (on_air_fps.load() < on_cible)
            on_air_fps = std::min(on_cible, on_air_fps.load() * 2);
        else if (off_air_fps.load() < off_cible)
            off_air_fps = std::min(off_cible, off_air_fps.load() * 2);
        // The flag drops only when both rates have reached their targets; until then later calls
        // go on climbing.
        _throttled = on_air_fps.load() < on_cible || off_air_fps.load() < off_cible;
    }
}

// ---- tracks for the page -----------------------------------------------------------------------------

Json Studio::_annotation_piste(const CameraRuntime& runtime, int tid, const vision::Repere& repere,
                               std::pair<double, double> size) {
    // Builds the label by successive overrides: the published state or the "Hors zone" default,
    // then staleness, then a size refusal. Boxes in `repere`'s source frame come out as fractions
    // of `size`.
    std::optional<std::array<double, 4>> boite;
    if (const auto tetes = runtime.last_heads.load())
        if (auto it = tetes->find(tid); it != tetes->end()) boite = it->second.boite();
    const auto [w, h] = size;
    Json label;
    // `entree` points into this map, so `etats` must stay in scope until the label has been copied
    // from it. The copy also lets the overrides below edit the label without touching the map
    // other threads read.
    const auto etats = runtime.etats_visages.load();
    const Json* entree = nullptr;
    if (etats)
        if (auto it = etats->find(tid); it != etats->end() && it->second.is_object()) entree = &it->second;
    label = entree ? *entree : Json{{"etat", "Hors zone"}, {"detail", "Aucune zone ne retient cette personne"}};
    if (!runtime.infer_frais())
        label = Json{{"etat", "Détection périmée"}, {"detail", "En attente d'une nouvelle analyse"}};
    // A size refusal replaces only the state "Suivi". A label already turned into "Détection
    // périmée" therefore keeps that text, as does a person reported in another state.
    if (const auto refus = runtime.taille_refus.load())
        if (auto it = refus->find(tid); it != refus->end() && !it->second.empty()) {
            const Json* etat = membre(label, "etat");
            if (etat && etat->is_string() && etat->get<std::string>() == "Suivi") {
                label["etat"] = it->second;
                label["detail"] = it->second;
            }
        }
    if (boite) {
        // The head goes through the same frame change as the track's own box, so the two line up
        // on the page.
        const auto b = repere.boite(*boite);
        label["tete"] = Json::array({b[0] / w, b[1] / h, b[2] / w, b[3] / h});
    }
    return label;
}

namespace {

// One record: "id", the label's members, then the box in fractions of (sw, sh).
Json record_piste(int tid, const Json& label, const std::array<double, 4>& b, double sw, double sh) {
    // `b` must be in the same pixels as sw and sh: x = 480 over a width of 1920 gives 0.25. The
    // box is written after the label, so a label member named "x1" cannot replace it.
    Json r = Json::object();
    r["id"] = tid;
    for (auto it = label.begin(); it != label.end(); ++it) r[it.key()] = it.value();
    r["x1"] = b[0] / sw;
    r["y1"] = b[1] / sh;
    r["x2"] = b[2] / sw;
    r["y2"] = b[3] / sh;
    return r;
}

// Columns 0 to 3 hold the box corners and column 4 the track id. The row is converted to CV_64F
// first because at<double>() does not convert: it would misread a matrix of another element type.
std::array<double, 5> ligne_piste(const cv::Mat& pistes, int i) {
    if (pistes.cols < 5) throw ErreurValeur("piste de moins de cinq valeurs");
    cv::Mat l;
    pistes.row(i).convertTo(l, CV_64F);
    return {l.at<double>(0), l.at<double>(1), l.at<double>(2), l.at<double>(3), l.at<double>(4)};
}

// A camera's last tracks and the image they are measured on; none when either is missing.
struct Analysee {
    // Shared ownership keeps this matrix alive while it is read, even if the analysis publishes a
    // new one meanwhile.
    std::shared_ptr<const cv::Mat> pistes;
    cv::Mat image;
};
// Accepts a null runtime, so callers can pass a lookup's result directly. The empty-image test
// also spares them a zero width or height.
std::optional<Analysee> analysee(const std::shared_ptr<CameraRuntime>& rt) {
    if (!rt) return std::nullopt;
    auto pistes = rt->last_tracks.load();
    if (!pistes) return std::nullopt;
    cv::Mat image = rt->latest_image();
    if (image.empty()) return std::nullopt;
    return Analysee{std::move(pistes), std::move(image)};
}

}  // namespace

// Gives the programme camera's tracks as fractions of the mixer's output. Boxes are measured on
// the full camera image, so they pass through the active shot's crop, if any, and then the fit to
// the output size.
Json Studio::pistes_programme() const {
    Json liste = Json::array();
    const IdCamera cid = mixer.pgm();
    if (!cid) return liste;
    const auto rt = runtime(std::int64_t(*cid));
    const auto a = analysee(rt);
    if (!a) return liste;
    const auto& pistes = a->pistes;
    const cv::Mat& image = a->image;
    const double w = image.cols, h = image.rows;
    vision::Repere repere;
    double cw = w, ch = h;
    const auto shot = rt->active_shot.load();
    if (shot && shot->is_object() && !shot->empty()) {
        const Json* crop = membre(*shot, "crop");
        // A missing, null or empty crop leaves the full image as the starting frame.
        if (crop && vrai(*crop)) {
            std::vector<double> v;
            for (const auto& x : *crop) v.push_back(en_reel(x));
            repere = vision::Repere::recadrage(v, {w, h});
            // The crop is really cut so that cw and ch are the size crop_fraction() produces, not
            // one recomputed here that could round differently.
            const cv::Mat cut = crop_fraction(image, v);
            cw = cut.cols;
            ch = cut.rows;
        }
    }
    const cv::Size taille = mixer.size();
    const double sw = taille.width, sh = taille.height;
    // The order matters: crop first, then fit, because the fit is computed from the size of the
    // cropped picture.
    repere = repere.puis(vision::Repere::ajustement({cw, ch}, {sw, sh}));
    for (int i = 0; i < pistes->rows; ++i) {
        const auto t = ligne_piste(*pistes, i);
        const int tid = static_cast<int>(t[4]);
        const auto b = repere.boite(std::array<double, 4>{t[0], t[1], t[2], t[3]});
        liste.push_back(record_piste(tid, _annotation_piste(*rt, tid, repere, {sw, sh}), b, sw, sh));
    }
    return liste;
}

// Unlike pistes_programme(), ignores the active shot and the mixer: fractions are of the camera's
// own full image, so the track boxes are used as measured.
Json Studio::pistes_de(std::optional<std::int64_t> camera_id) const {
    Json liste = Json::array();
    if (!camera_id) return liste;
    const auto rt = runtime(camera_id);
    const auto a = analysee(rt);
    if (!a) return liste;
    const auto& pistes = a->pistes;
    const cv::Mat& image = a->image;
    const double largeur = image.cols, hauteur = image.rows;
    if (largeur <= 0 || hauteur <= 0) return liste;
    for (int i = 0; i < pistes->rows; ++i) {
        const auto t = ligne_piste(*pistes, i);
        const int tid = static_cast<int>(t[4]);
        liste.push_back(record_piste(tid, _annotation_piste(*rt, tid, vision::Repere(), {largeur, hauteur}),
                                     {t[0], t[1], t[2], t[3]}, largeur, hauteur));
    }
    return liste;
}

// ---- description and thumbnails ----------------------------------------------------------------------

std::vector<std::pair<std::int64_t, cv::Mat>> Studio::thumbnails(
    int width, const std::optional<std::set<std::int64_t>>& seulement) const {
    // Without `seulement` every camera is included, while an empty set selects none.
    std::vector<std::pair<std::int64_t, cv::Mat>> r;
    const auto rts = runtimes();
    for (const auto& [id, rt] : *rts) {
        if (seulement && !seulement->contains(id)) continue;
        r.emplace_back(id, thumbnail(rt->latest_image(), width));
    }
    return r;
}

// ---- analysis and preview settings --------------------------------------------------------------------

void Studio::set_on_air_fps(const Json& value) {
    // The value is read and clamped before anything is stored, so one that does not convert throws
    // and leaves the rate as it was. The target moves with the rate because _regulate() climbs
    // back no higher than the target.
    const double v = borner(reel_strict(value), ON_AIR_MIN, ON_AIR_MAX);
    on_air_fps = v;
    _on_air_target = v;
    _throttled = false;
    save_prefs();
}

void Studio::set_off_air_fps(const Json& value) {
    const double v = borner(reel_strict(value), OFF_AIR_MIN, OFF_AIR_MAX);
    off_air_fps = v;
    _off_air_target = v;
    _throttled = false;
    save_prefs();
}

void Studio::set_infer_width(const Json& valeur, vision::Detecteur* detecteur) {
    // Negative widths become 0. A width of 0 is stored and saved but not passed to the detector.
    infer_width = std::max<std::int64_t>(0, entier_strict(valeur));
    if (detecteur && infer_width.load() != 0) detecteur->poser_largeur_analyse(infer_width.load());
    save_prefs();
}

void Studio::set_apercu(const Json& largeur, const Json& qualite) {
    // Clamped from above, then from below, so a negative width or quality ends at 0.
    apercu_width = std::max<std::int64_t>(0, std::min<std::int64_t>(APERCU_WIDTH_MAX, entier_strict(largeur)));
    apercu_quality =
        std::max<std::int64_t>(0, std::min<std::int64_t>(APERCU_QUALITY_MAX, entier_strict(qualite)));
    save_prefs();
}

// Null and other values that count as false clear the folder. A relative path throws before
// capture_dir is assigned, so the previous folder stays in force.
void Studio::set_capture_dir(const Json& chemin) {
    std::string texte = chemin.is_null() || !vrai(chemin) ? std::string() : texte_de(chemin);
    texte = nettoyer(texte);
    // Only the user's pictures folder (empty) or a folder named from the root: a relative path
    // would land wherever the engine happens to run.
    if (!texte.empty() && !std::filesystem::path(texte).is_absolute())
        throw ErreurValeur("Dossier de captures refusé : « " + texte + " » n'est pas un chemin absolu");
    capture_dir = texte;
    save_prefs();
}

}  // namespace vistrel::studio
