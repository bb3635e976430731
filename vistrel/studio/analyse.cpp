/*
 * Turns one camera image into a target and a framing answer, and stores the outcome on the camera
 * runtime. passer drives the chain: detection, tracking, stable ids, selection, heads and faces,
 * identities, size refusals, group target, then the controller. Between passes the object
 * remembers recent sights of the locked person, the previous pass's boxes and a held time. From
 * these it predicts where that person should be, which the stable-track filter receives. The order
 * matters: the prediction needs the sights of earlier passes, so the new sight is noted after the
 * filter, and the head is set before the controller runs.
 */
#include "vistrel/studio/analyse.hpp"
#include "vistrel/commun/partage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "vistrel/projet/model.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/selector.hpp"
#include "vistrel/groupes.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tableau.hpp"
#include "vistrel/vision/tracker.hpp"

namespace vistrel::vision {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.analyse"); }

// The older pace setting: an integer of at least 1. A value that is not a finite number would
// overflow the integer conversion; it counts as unreadable, like in intervalle_depuis_passes.
std::int64_t au_moins_un(const Json& v) {
    // The finite test comes first because NaN or infinity has no integer value to convert.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return 1;
    std::int64_t n = 1;
    try {
        n = en_entier(v);
    } catch (const ErreurDepassement&) {
        n = 1;
    }
    // Zero and negative settings are raised too: 0 and -3 both give 1, and 5 stays 5.
    return std::max<std::int64_t>(1, n);
}

// Fills the empty members and keeps what the caller supplied, so the rest of the class can use the
// clock and both functions without null checks.
OptionsAnalyse completer(OptionsAnalyse o) {
    // The deleter does nothing because the system clock is not owned here; an ordinary shared_ptr
    // would try to delete it.
    if (!o.horloge) o.horloge = std::shared_ptr<const Horloge>(&horloge_systeme(), [](const Horloge*) {});
    if (!o.echelle_taille) {
        o.echelle_taille = [](const studio::CameraRuntime& rt) { return studio::echelle_taille(rt); };
    }
    if (!o.filtrer_pistes) o.filtrer_pistes = autopilot::filtrer_pistes;
    return o;
}

// A lock the selector can hold: a track id outside int matches no published id, so it is
// saturated rather than cast.
std::optional<int> verrou_de(const std::shared_ptr<const studio::SuiviZone>& suivi) {
    if (!suivi || !suivi->track_id) return std::nullopt;
    const std::int64_t id = *suivi->track_id;
    // For example 3000000000 becomes 2147483647, where a wrapping cast would give some unrelated
    // id.
    if (id > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (id < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(id);
}

// The track id a group member names: a whole number, else nothing (it matches no track).
std::optional<std::int64_t> id_membre(const Json& m) {
    if (m.is_number_integer()) return m.get<std::int64_t>();
    if (m.is_number_unsigned()) {
        const auto u = m.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (m.is_number_float()) {
        const double d = m.get<double>();
        // 12.0 names track 12 and 12.5 names none. The 9.0e18 bound stays below the 64-bit limit
        // of about 9.22e18, so the cast is defined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// convertTo writes a fresh continuous matrix, which reshaping to a single row requires. The
// returned vector owns its values and does not depend on the source matrix.
std::vector<float> en_empreinte(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    f = f.reshape(1, 1);
    return std::vector<float>(f.begin<float>(), f.end<float>());
}

// For example 0.01234 seconds gives 12.3.
double ms(double secondes) { return arrondi(secondes * 1000.0, 1); }

// A tool of a prepared camera; one taken away since is an error of the pass, not a crash.
template <typename T>
std::shared_ptr<T> outil(const PointeurPartage<T>& champ, const char* nom) {
    // The local shared_ptr keeps the tool alive for the caller even if the field on the runtime is
    // replaced meanwhile.
    auto p = champ.load();
    if (!p) throw ErreurCle(std::string("'") + nom + "'");
    return p;
}

}  // namespace

// Members are initialised in declaration order: the pass count exists before the interval derived
// from it, and the interval before the cadence. A negative interval given by the caller becomes
// 0.0.
AnalyseImage::AnalyseImage(FabriqueVision vision_factory, const Json& toutes_les, double min_vis,
                           std::optional<double> intervalle, OptionsAnalyse options)
    : _fabriquer(std::move(vision_factory)),
      min_visibilite(min_vis),
      visage_toutes_les(au_moins_un(toutes_les)),
      // std::max keeps 0.0 for a NaN interval.
      intervalle_visage_s(intervalle ? std::max(0.0, *intervalle) : intervalle_depuis_passes(Json(visage_toutes_les))),
      _cadence_visage(intervalle_visage_s),
      _tetes(min_visibilite),
      options_(completer(std::move(options))) {
    // Built again here because options_ is declared last, so the completed clock does not exist
    // yet when the initialiser list builds _tetes.
    _tetes = RepereTete(min_visibilite, *options_.horloge);
}

// Called at the start of every pass, so it returns at once for an equipped camera. The tracker
// field is the marker, which makes a failed attempt repeat on the next pass.
void AnalyseImage::preparer(studio::CameraRuntime& rt) {
    if (rt.tracker.load()) return;
    OutilsVision outils = _fabriquer();
    // Checked before anything is set: a half-equipped camera would pass for prepared.
    if (!outils.tracker) throw ErreurCle("'tracker'");
    if (!outils.selector) throw ErreurCle("'selector'");
    if (!outils.controller) throw ErreurCle("'controller'");
    // Heads, stable tracks, sights and held time refer to the ids of the tools being replaced, so
    // they start empty with the new set.
    _tetes = RepereTete(min_visibilite, *options_.horloge);
    _pistes = PistesStables();
    _reperes_verrou.clear();
    _retenue_s = 0.0;
    _passe_vue.reset();
    rt.selector.store(outils.selector);
    rt.controller.store(outils.controller);
    rt.identity.store(outils.identity);
    // Last: a tracker on the runtime means the camera is prepared.
    rt.tracker.store(outils.tracker);
    rt.apply_tuning();
    log().info("Suivi initialisé sur %s", rt.name.texte());
}

Regard AnalyseImage::passer(studio::CameraRuntime& rt, const cv::Mat& image, const ModelesVision& vision,
                            std::optional<double> date) {
    preparer(rt);

    // The clock starts after preparer, so creating the tools does not count as detection time.
    const double t0 = perf();
    if (!vision.detector) throw ErreurCle("'detector'");
    const Detection detection = detecter_image(*vision.detector, image);
    const cv::Mat detections = detection.boxes();
    const std::vector<cv::Mat> points = detection.points();
    const double t1 = perf();

    const auto tracker = outil(rt.tracker, "tracker");
    cv::Mat tracks = tracker->update(detections, image);
    const double t2 = perf();

    const double now = mono();
    // Two times run through the pass: now dates the pass and ages the track memory, while prise
    // dates the image and is used to ask where the camera pointed. They differ by the delay
    // between capture and analysis.
    const double prise = date.value_or(rt.mono());

    const auto selector = outil(rt.selector, "selector");
    const auto suivi = rt.suivi.load();
    // Set before both the filter and the selection, so the two work with the same lock in this
    // pass.
    selector->verrou = verrou_de(suivi);

    const std::optional<int> verrou = selector->verrou.valeur();
    // An image whose orientation is not known yet cannot tell where the locked person went: that
    // time does not count against their memory, up to a bound.
    _placer_reperes(rt, image);
    // Adds the time since the previous pass: passes at 10.0 and 10.2 add 0.2 seconds. The test on
    // now keeps a clock that has not advanced from adding anything.
    if (_passe_vue && now > _passe_vue->date && _orientation_attendue(rt, verrou, now, prise))
        _retenue_s = std::min(RETENUE_MAX_S, _retenue_s + (now - _passe_vue->date));
    tracks = _pistes.filtrer(tracks, detections, now, verrou, tracker->relais(),
                             _boite_attendue(rt, image, verrou, now, prise), _retenue_s);
    _noter_repere(rt, image, tracks, verrou, now, prise);

    std::optional<control::Target> cible;
    if (tracks.rows > 0) cible = selector->select(tracks, now);

    const double debut_tetes = perf();
    const std::map<int, Points> squelettes = associer_points(tracks, detections, points);
    std::map<int, Tete> tetes = _boites_de_tete(rt, image, tracks, vision, squelettes, now);
    const double duree_tetes = perf() - debut_tetes;

    auto empreintes = std::make_shared<std::map<int, std::vector<float>>>();
    auto reperes = std::make_shared<std::map<int, cv::Mat>>();
    // The locator can still hold associations from an earlier pass when there are no tracks. Faces
    // without an embedding are left out of both maps, so the two always carry the same ids; the
    // clone gives the published points their own data.
    for (const auto& [id, visage] : _tetes.associations()) {
        if (visage.empreinte.empty()) continue;
        (*empreintes)[id] = en_empreinte(visage.empreinte);
        (*reperes)[id] = visage.points.clone();
    }
    rt.last_visages.store(empreintes);
    rt.last_visages_points.store(reperes);

    const double debut_reid = perf();
    // Comes after the head step because it takes the face embeddings gathered there; the list may
    // be empty.
    if (const auto identity = rt.identity.load(); identity && tracks.rows > 0) {
        VisagesPasse visages;
        for (const auto& [id, e] : *empreintes) visages.emplace_back(id, e);
        identity->update(tracks, image, visages, now);
    }
    const double duree_reid = perf() - debut_reid;

    const auto taille = rt.size.load();
    const std::pair<double, double> size{taille.largeur, taille.hauteur};
    const std::optional<double> echelle = options_.echelle_taille(rt);
    // Storing null when the scale is unknown clears the value of the previous pass.
    rt.last_taille_echelle.store(echelle ? std::make_shared<const double>(*echelle) : nullptr);
    // A click-follow and a camera without authority have no zone rule.
    const std::shared_ptr<const autopilot::Zone> zone =
        suivi && suivi->zone_id ? rt.zone_regle.load() : std::shared_ptr<const autopilot::Zone>();
    const auto refus = std::make_shared<const std::map<int, std::string>>(
        options_.filtrer_pistes(zone.get(), tracks, tetes, size, echelle));
    // Stored before the group step, which reads the refusals back from the runtime to drop refused
    // members.
    rt.taille_refus.store(refus);

    // A refused selection also skips the group step below, so a group cannot bring back a target
    // in the same pass.
    const bool rejet = cible && refus->count(static_cast<int>(cible->track_id)) > 0;
    if (rejet) cible.reset();

    // Before the controller runs: it aims at the head.
    const std::optional<cv::Mat> squelette = _poser_tete(cible, tetes, squelettes);

    if (!rejet) cible = _cible_collective(rt, cible, tracks, tetes, now);

    const auto controller = outil(rt.controller, "controller");
    control::ControlOutput ecart;
    if (rejet) {
        controller->desarmer();
    } else {
        // Also runs without a target when nobody was selected; disarming is kept for a selection
        // refused by the size rule.
        ecart = controller->update(cible, size, now);
    }

    Regard regard;
    regard.tracks = tracks;
    regard.cible = cible;
    regard.ecart = ecart;
    regard.tetes = std::move(tetes);
    regard.squelette = squelette;
    regard.temps = {{"detection", ms(t1 - t0)},
                    {"tracking", ms(t2 - t1)},
                    {"tetes_visages", ms(duree_tetes)},
                    {"reid", ms(duree_reid)}};
    _ranger(rt, regard);
    return regard;
}

std::optional<std::array<double, 4>> AnalyseImage::_boite_attendue(studio::CameraRuntime& rt, const cv::Mat& image,
                                                                   std::optional<int> verrou, double now,
                                                                   double date) const {
    // Checking the newest sight is enough: _noter_repere empties the list when the lock changes,
    // so it holds one id at a time.
    if (!verrou || _reperes_verrou.empty() || _reperes_verrou.back().id != *verrou) return std::nullopt;
    const auto& dernier = _reperes_verrou.back();
    // With now at 20.0, a last sight at 17.0 and 1.5 seconds held, the absence counts as 1.5
    // seconds instead of 3.
    const double absence = now - _retenue_s;
    if (absence - dernier.date > PistesStables::MEMOIRE_S || image.cols <= 0 || image.rows <= 0) return std::nullopt;
    const auto decale = [](const std::array<double, 4>& b, double dx, double dy) {
        return std::array<double, 4>{b[0] + dx, b[1] + dy, b[2] + dx, b[3] + dy};
    };
    // A still camera: the person went on at their own pace from where they were last seen.
    if (rt.immobile_entre(dernier.image, date)) {
        // Uses the full elapsed time, held time included, because the person kept walking during
        // it: 40 pixels a second over 0.5 seconds shifts the box by 20 pixels.
        const double duree = now - dernier.date;
        return decale(dernier.boite, dernier.allure[0] * duree, dernier.allure[1] * duree);
    }
    // After a move: from the newest sight taken while the camera stood still, else the newest
    // whose orientation is known by now.
    for (const bool arret : {true, false}) {
        for (auto s = _reperes_verrou.rbegin(); s != _reperes_verrou.rend(); ++s) {
            // Sights are stored oldest first and read here from the newest, so the first one that
            // is too old ends the search.
            if (absence - s->date > PistesStables::MEMOIRE_S) break;
            if (!s->monde || (arret && !s->arret)) continue;
            const auto& b = s->boite;
            const auto ici = rt.monde_vers_pixel_a(s->monde->x, s->monde->y, date);
            if (!ici) return std::nullopt;
            // The projected point is a fraction of the image: 0.6 of 1920 is 1152, so a box
            // centred at 1000 moves by 152. The box keeps its size.
            const double dx = ici->x * image.cols - (b[0] + b[2]) / 2.0;
            const double dy = ici->y * image.rows - (b[1] + b[3]) / 2.0;
            if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
            return decale(b, dx, dy);
        }
    }
    return std::nullopt;
}

void AnalyseImage::_placer_reperes(studio::CameraRuntime& rt, const cv::Mat& image) {
    if (image.cols <= 0 || image.rows <= 0) return;
    for (auto& s : _reperes_verrou) {
        // A sight is placed once; those still without a direction are tried again on later passes.
        if (s.monde) continue;
        const auto& b = s.boite;
        // The box centre is passed as a fraction of the image, and the orientation is asked for at
        // the sight's own image time, not at the current one. A box from 800 to 1000 in a width of
        // 1920 gives 0.46875.
        s.monde = rt.pixel_vers_monde_a((b[0] + b[2]) / 2.0 / image.cols, (b[1] + b[3]) / 2.0 / image.rows, s.image);
        if (s.monde) s.arret = rt.immobile_entre(s.image, s.image);
    }
}

bool AnalyseImage::_orientation_attendue(studio::CameraRuntime& rt, std::optional<int> verrou, double now,
                                        double date) const {
    if (!verrou || _reperes_verrou.empty() || _reperes_verrou.back().id != *verrou) return false;
    const auto& dernier = _reperes_verrou.back();
    if (now - _retenue_s - dernier.date > PistesStables::MEMOIRE_S) return false;
    // A still camera needs no orientation, since the box is carried on at the person's pace. With
    // a known pose the sight can be projected, so neither case has to wait.
    return !rt.immobile_entre(dernier.image, date) && !rt.pose_a(date);
}

void AnalyseImage::_noter_repere(studio::CameraRuntime& rt, const cv::Mat& image, const cv::Mat& tracks,
                                 std::optional<int> verrou, double now, double date) {
    PasseVue vue{{}, now, date};
    for (int r = 0; r < tracks.rows; ++r) vue.boites[identifiant_piste(tracks, r)] = boite_de(tracks, r);
    // The previous pass is taken out before being replaced, as the pace below needs both. Boxes
    // are recorded even without a lock, so a person locked on the next pass can already have a
    // pace.
    const auto avant = std::move(_passe_vue);
    _passe_vue = vue;
    // Sights of another person would give a wrong expected box, so losing or changing the lock
    // drops them with their held time.
    if (!verrou || (!_reperes_verrou.empty() && _reperes_verrou.back().id != *verrou)) {
        _reperes_verrou.clear();
        _retenue_s = 0.0;
    }
    // The held time delays expiry here exactly as in _boite_attendue, so a sight is not dropped
    // while it can still be used.
    while (!_reperes_verrou.empty() && now - _retenue_s - _reperes_verrou.front().date > PistesStables::MEMOIRE_S)
        _reperes_verrou.pop_front();
    if (_reperes_verrou.empty()) _retenue_s = 0.0;
    if (!verrou) return;
    const auto ici = vue.boites.find(*verrou);
    if (ici == vue.boites.end()) return;
    // The held time counts from the newest sight, and this pass is about to add one.
    _retenue_s = 0.0;
    const auto& b = ici->second;
    std::array<double, 2> allure{};
    // Across a camera move the picture shift would be mistaken for the person's own pace, so the
    // pace then stays zero.
    if (avant && now > avant->date && now - avant->date <= PistesStables::MEMOIRE_S &&
        rt.immobile_entre(avant->image, date)) {
        if (const auto la = avant->boites.find(*verrou); la != avant->boites.end()) {
            const auto& a = la->second;
            // Half the sum of two edges is the centre: going from 100..200 to 110..210 in 0.5
            // seconds gives 20 pixels a second.
            allure = {((b[0] + b[2]) - (a[0] + a[2])) / 2.0 / (now - avant->date),
                      ((b[1] + b[3]) - (a[1] + a[3])) / 2.0 / (now - avant->date)};
        }
    }
    _reperes_verrou.push_back(RepereVerrou{*verrou, b, now, date, allure, std::nullopt, false});
    // The orientation may already be known for this image; otherwise a later pass places the
    // sight.
    _placer_reperes(rt, image);
    if (_reperes_verrou.size() > REPERES_MAX) _reperes_verrou.pop_front();
}

std::map<int, Tete> AnalyseImage::_boites_de_tete(const studio::CameraRuntime& rt, const cv::Mat& image,
                                                  const cv::Mat& tracks, const ModelesVision& vision,
                                                  const std::map<int, Points>& squelettes, std::optional<double> now) {
    // No search and no location: the locator's associations keep those of the last pass with tracks.
    if (tracks.empty() || tracks.rows == 0) return {};
    // Nothing here means no search was made in this pass, which the locator can tell from an empty
    // list, a search that found no face.
    std::optional<std::vector<Visage>> visages;
    // The cadence is consulted only when there is a face detector.
    if (vision.face && _cadence_visage.due(now ? *now : mono())) {
        try {
            visages = vision.face->detecter(image);
            _visages_dit = false;
        } catch (const std::exception& e) {
            // exchange returns the earlier value, so a run of failures is logged once; a
            // successful detection arms the warning again. The pass goes on as if no search had
            // been made.
            if (!_visages_dit.exchange(true)) log().warning("Visages illisibles sur %s : %s", rt.name.texte(), e.what());
        }
    }
    return _tetes.toutes(tracks, visages, squelettes, now);
}

std::optional<cv::Mat> AnalyseImage::_poser_tete(std::optional<control::Target>& cible,
                                                 const std::map<int, Tete>& tetes,
                                                 const std::map<int, Points>& squelettes) {
    if (!cible) return std::nullopt;
    const int id = static_cast<int>(cible->track_id);
    // Without a located head the target keeps the head fields it came with. The skeleton is looked
    // up separately and may exist without a head.
    if (const auto t = tetes.find(id); t != tetes.end()) {
        cible->head = t->second.boite();
        cible->head_from_face = t->second.du_visage();
    }
    const auto s = squelettes.find(id);
    if (s == squelettes.end()) return std::nullopt;
    return s->second;
}

std::optional<control::Target> AnalyseImage::_cible_collective(const studio::CameraRuntime& rt,
                                                               const std::optional<control::Target>& cible,
                                                               const cv::Mat& tracks,
                                                               const std::map<int, Tete>& tetes, double now) {
    const auto suivi = rt.suivi.load();
    // An empty object stands for no group: it has no members, so the function later returns the
    // target unchanged.
    Json groupe = Json::object();
    if (const auto groupes = rt.groupes.load(); groupes && suivi && suivi->zone_id) {
        if (const auto it = groupes->find(suivi->zone_id.value()); it != groupes->end()) groupe = it->second;
    }

    if (const auto zone = rt.zone_regle.load(); zone && zone->taille_filtre) {
        const auto refus = rt.taille_refus.load();
        // Built from the tracks of this pass, so a member who is not in the picture is dropped as
        // well as one who was refused.
        std::set<std::int64_t> admis;
        for (int r = 0; r < tracks.rows; ++r) {
            const int id = identifiant_piste(tracks, r);
            if (!refus || refus->count(id) == 0) admis.insert(id);
        }
        Json retenus = Json::array();
        if (const Json* membres = membre(groupe, "membres"); membres != nullptr && membres->is_array()) {
            for (const Json& m : *membres) {
                const auto id = id_membre(m);
                if (id && admis.count(*id) > 0) retenus.push_back(m);
            }
        }
        // A copy: the record on the runtime is not changed.
        groupe["membres"] = std::move(retenus);
        // Under a size filter the group does not replace a missing or refused selection.
        if (!cible || admis.count(cible->track_id) == 0) return std::nullopt;
    }

    const Json* membres = membre(groupe, "membres");
    const std::size_t nombre = membres != nullptr && membres->is_array() ? membres->size() : 0;
    // Counted after the filter: of three members, one refused and one out of the picture leave
    // one, and the single target is kept.
    if (nombre < 2) return cible;
    // A group record more than one second old is ignored, as its members may no longer be
    // together.
    if (now - rt.groupes_date.load() > 1.0) return cible;
    const auto taille = rt.size.load();
    if (std::min(taille.largeur, taille.hauteur) <= 0) return cible;
    // A zone without a locked subject keys the group to the selected person.
    std::int64_t track_id = 0;
    if (suivi && suivi->track_id) {
        track_id = *suivi->track_id;
    } else if (cible) {
        track_id = cible->track_id;
    } else {
        return cible;
    }
    return groupes::cible_collective(tracks, tetes, {taille.largeur, taille.hauteur}, groupe, track_id);
}

// Empty results are stored as null, which clears those of the previous pass. The matrix copies
// share their data with the returned Regard, so its matrices must not be written to afterwards.
// The six stores are separate: a reader on another thread may see results of two passes.
void AnalyseImage::_ranger(studio::CameraRuntime& rt, const Regard& regard) {
    rt.last_tracks.store(regard.tracks ? std::make_shared<const cv::Mat>(*regard.tracks) : nullptr);
    rt.last_target.store(regard.cible ? std::make_shared<const control::Target>(*regard.cible) : nullptr);
    rt.last_control.store(regard.ecart ? std::make_shared<const control::ControlOutput>(*regard.ecart) : nullptr);
    rt.last_heads.store(std::make_shared<const std::map<int, Tete>>(regard.tetes));
    rt.last_skeleton.store(regard.squelette ? std::make_shared<const cv::Mat>(*regard.squelette) : nullptr);
    rt.timings.store(std::make_shared<const TempsEtapes>(regard.temps));
}

}  // namespace vistrel::vision
