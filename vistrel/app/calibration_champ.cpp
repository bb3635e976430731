// The field-of-view assistants of the calibration panel: the pointing assistant (two pointings,
// three pointings with the angle scale of each axis and side, the horizon), the zoom curve view,
// the zoom drive and the reframing measure. Every measure is read, changed and stored under the
// camera's calibration lock, so two measures of one camera never lose each other's point; the
// curves grow by a new curve swapped in, and the runtime's entry is replaced whole.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/printf.h>

#include "vistrel/app/calibration.hpp"
#include "vistrel/app/calibration_outils.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/fov.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::app {

namespace {

using outils::bloc;
using outils::poser_entree;
using outils::refus;
using outils::texte_membre;
using studio::CameraRuntime;

const char* const MOTORISEE = "aucune caméra motorisée réglée";
const char* const INCOMPLET = "pointage incomplet";
const char* const SANS_ZOOM = "cette caméra ne publie pas son zoom";

const journal::Logger& log_module() { return journal::logger("vistrel.app_calibration"); }

// A request member that is missing or of no number kind.
struct Incomplet {};

// The zoom of a measure: the request's when given, else the last one read (0 when none).
double zoom_de_mesure(const Json& requete, const CameraRuntime& rt) {
    if (const Json* z = membre(requete, "zoom"); z && !z->is_null()) return en_reel(*z);
    const auto connu = rt.zoom_level.load();
    return connu ? *connu : 0.0;
}

// The median as these measures take it: the element at ⌊n/2⌋ of the sorted list (the upper one
// of the two middle values for an even count).
template <typename T, typename Valeur>
T mediane(std::vector<T> v, Valeur valeur) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return valeur(a) < valeur(b); });
    return v[v.size() / 2];
}

// Keeps the last 8 values stored under `cle`, appends `nouveau`, and writes the list back with
// its median under `cle_mediane`. A stored value that is not a number raises: nothing is stored.
void pousser_historique(Json& calib, const std::string& cle, const std::string& cle_mediane, double nouveau) {
    std::vector<Json> valeurs;
    if (const Json* v = membre(calib, cle); v && vrai(*v)) {
        if (!v->is_array()) throw ErreurType("historique " + cle + " : liste attendue, pas " + nom_genre(*v));
        const std::size_t debut = v->size() > 8 ? v->size() - 8 : 0;
        for (std::size_t i = debut; i < v->size(); ++i) {
            if (!(*v)[i].is_number())
                throw ErreurType("historique " + cle + " : nombre attendu, pas " + nom_genre((*v)[i]));
            valeurs.push_back((*v)[i]);
        }
    }
    valeurs.emplace_back(nouveau);
    calib[cle_mediane] = mediane(valeurs, [](const Json& j) { return j.get<double>(); });
    calib[cle] = Json(valeurs);
}

// "H 58.3° · V 34.1°": one item per measured axis.
std::string resume_champs(std::optional<double> h, std::optional<double> v) {
    std::string r;
    if (h) r = fmt::sprintf("H %.1f°", *h);
    if (v) r += (r.empty() ? "" : " · ") + fmt::sprintf("V %.1f°", *v);
    return r;
}

// The field block as stored after a change of the curves: every member kept, the horizontal
// curve's form and the vertical curve's points over them.
Json avec_courbes(Json calib, const CameraRuntime& rt) {
    const Json h = rt.fov_mesure.to_dict();
    calib["points"] = h["points"];
    calib["origines"] = h["origines"];
    calib["points_v"] = rt.fov_mesure_v.to_dict()["points"];
    return calib;
}

// Stops the motors on every way out of the closed zoom loop, its own error swallowed so that
// the error that ended the loop is the one the caller gets.
struct ArretMoteurs {
    ptz::PTZBackend& backend;
    bool arme = true;
    ~ArretMoteurs() {
        if (!arme) return;
        try {
            backend.stop();
        } catch (...) {
        }
    }
};

}  // namespace

// ---- the pointing assistant ----------------------------------------------------------------

Json CalibrationActions::fov_measure(const Json& payload) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt || !rt->ptz.load()) return refus(MOTORISEE);
    if (const Json* h = membre(payload, "horizon"); h && vrai(*h)) return _fov_horizon(rt, *h);
    if (const Json* p = membre(payload, "pointages"); p && vrai(*p)) return _fov_trois_pointages(rt, payload);

    // Two pointings. A missing required member, or a value of no number kind, is incomplete; a
    // text that does not read gives its conversion's sentence.
    const auto lire = [&payload](const char* cle, bool requis, bool faux_vaut_zero) {
        const Json* v = membre(payload, cle);
        if (!v) {
            if (requis) throw Incomplet{};
            return 0.0;
        }
        if (faux_vaut_zero && !vrai(*v)) return 0.0;
        if (!v->is_number() && !v->is_string() && !v->is_boolean()) throw Incomplet{};
        return en_reel(*v);
    };
    ptz::ChampsMesures r;
    try {
        const double u1 = lire("u1", true, false), v1 = lire("v1", false, false);
        const double u2 = lire("u2", true, false), v2 = lire("v2", false, false);
        const double dpan = lire("p2_deg", true, false) - lire("p1_deg", true, false);
        const double dtilt = lire("t2_deg", false, true) - lire("t1_deg", false, true);
        r = ptz::mesure_deux_axes(u1, v1, u2, v2, dpan, dtilt);
    } catch (const Incomplet&) {
        return refus(INCOMPLET);
    } catch (const ErreurValeur& e) {
        return refus(e.what());
    }
    const double zoom = zoom_de_mesure(payload, *rt);
    if (r.hfov_deg && *r.hfov_deg == 0.0) r.hfov_deg.reset();
    if (r.vfov_deg && *r.vfov_deg == 0.0) r.vfov_deg.reset();

    Json points;
    {
        const auto verrou = verrou_calibration(rt->id);
        std::lock_guard l(*verrou);
        if (r.hfov_deg) rt->fov_mesure.ajouter(zoom, *r.hfov_deg, "angle");
        if (r.vfov_deg) rt->fov_mesure_v.ajouter(zoom, *r.vfov_deg, "angle");
        const Json calib = avec_courbes(bloc(*rt, "fov_calibration"), *rt);
        points = calib["points"];
        poser_entree(*rt, "fov_calibration", c_.cameras->set_fov_calibration(rt->id, calib));
    }
    log("info", "Champ mesuré sur " + rt->name + " : " + resume_champs(r.hfov_deg, r.vfov_deg) + " à zoom " +
                    fmt::sprintf("%.2f", zoom));
    Json a = Json{{"ok", true}, {"zoom", arrondi(zoom, 3)}};
    if (r.hfov_deg) a["hfov_deg"] = arrondi(*r.hfov_deg, 2);
    if (r.vfov_deg) a["vfov_deg"] = arrondi(*r.vfov_deg, 2);
    a["points"] = std::move(points);
    return a;
}

std::optional<std::string> CalibrationActions::_cote_de(const std::vector<double>& bruts) {
    if (std::all_of(bruts.begin(), bruts.end(), [](double b) { return b >= 0.0; })) return "haut";
    if (std::all_of(bruts.begin(), bruts.end(), [](double b) { return b <= 0.0; })) return "bas";
    return std::nullopt;
}

Json CalibrationActions::_pentes_manquantes(const Json& calib) {
    Json r = Json::object();
    for (const char* axe : {"pan", "tilt"}) {
        Json cotes = Json::object();
        for (const char* cote : {"bas", "haut"}) {
            const Json* v = membre(calib, std::string("pente_") + axe + "_" + cote);
            cotes[cote] = v ? *v : Json();
        }
        r[axe] = std::move(cotes);
    }
    return r;
}

Json CalibrationActions::_fov_trois_pointages(const RuntimeCalibre& rt, const Json& payload) {
    const Json* liste = membre(payload, "pointages");
    const Json pointages = liste ? *liste : Json::array();
    if (!pointages.is_array()) throw ErreurType("pointages : liste attendue, pas " + nom_genre(pointages));
    if (pointages.size() != 3) return refus("il faut exactement trois pointages");
    const std::string axe_voulu = texte_membre(payload, "axe");
    const std::string cote_voulu = texte_membre(payload, "cote");

    // A pointing's member as a number; its failure's text otherwise (a missing member: its name
    // in quotes).
    const auto nombre = [&pointages](int i, const char* cle) {
        const Json& p = pointages[static_cast<std::size_t>(i)];
        if (!p.is_object()) throw ErreurType("un pointage est un objet, pas " + nom_genre(p));
        const Json* v = membre(p, cle);
        if (!v) throw ErreurCle(std::string("'") + cle + "'");
        return en_reel(*v);
    };
    struct Axe {
        const char* image;
        const char* nom;
        const char* libelle;
    };
    std::optional<double> h, v;
    std::vector<std::string> raisons;
    Json calib, stocke;
    double zoom = 0.0;
    {
        const auto verrou = verrou_calibration(rt->id);
        std::lock_guard l(*verrou);
        calib = bloc(*rt, "fov_calibration");
        for (const Axe& axe : {Axe{"u", "pan", "horizontal"}, Axe{"v", "tilt", "vertical"}}) {
            double n[3] = {0.0, 0.0, 0.0};
            ptz::ChampEchelle r;
            try {
                const double a = nombre(0, axe.image), b = nombre(1, axe.image), c = nombre(2, axe.image);
                for (int i = 0; i < 3; ++i) n[i] = nombre(i, axe.nom);
                r = ptz::resoudre_trois_pointages(a, b, c, n[1] - n[0], n[2] - n[1]);
            } catch (const Erreur& e) {
                raisons.push_back(std::string(axe.libelle) + " : " + e.what());
                continue;
            }
            const double k = std::fabs(r.deg_par_unite);
            if (!(COEF_MIN <= k && k <= COEF_MAX)) {
                raisons.push_back(std::string(axe.nom) + fmt::sprintf(" : coefficient de %.0f °/unité, hors du possible (", k) +
                                  fmt::sprintf("%.0f à %.0f", COEF_MIN, COEF_MAX) +
                                  ") — pointages trop rapprochés, ou un autre détail recliqué");
                continue;
            }
            (axe.image[0] == 'u' ? h : v) = r.champ_deg;
            const std::optional<std::string> cote = _cote_de({n[0], n[1], n[2]});
            if (!cote_voulu.empty() && axe_voulu == axe.nom && cote != cote_voulu) {
                const std::string geste = !cote ? "à cheval sur zéro" : *cote == "haut" ? "au-dessus de zéro" : "sous zéro";
                return refus(std::string("ce coefficient se mesure ") + (cote_voulu == "haut" ? "au-dessus de" : "sous") +
                             " zéro, et le geste est " + geste + " — refaites les trois pointages du bon côté");
            }
            // A gesture across zero would give a mean of two slopes, true on neither side.
            if (cote)
                pousser_historique(calib, std::string("pentes_") + axe.nom + "_" + *cote,
                                   std::string("pente_") + axe.nom + "_" + *cote, arrondi(k, 2));
            pousser_historique(calib, std::string("courses_") + axe.nom, std::string("course_") + axe.nom,
                               arrondi(2.0 * k, 1));
        }
        if (!h && !v) {
            std::string tout;
            for (const auto& r : raisons) tout += (tout.empty() ? "" : " ; ") + r;
            return refus(tout);
        }
        zoom = zoom_de_mesure(payload, *rt);
        if (h) rt->fov_mesure.ajouter(zoom, *h, "angle");
        if (v) rt->fov_mesure_v.ajouter(zoom, *v, "angle");
        stocke = c_.cameras->set_fov_calibration(rt->id, avec_courbes(std::move(calib), *rt));
        poser_entree(*rt, "fov_calibration", stocke);
        const auto course = [&stocke](const char* cle) {
            const Json* c = membre(stocke, cle);
            return c ? *c : Json();
        };
        rt->fov_courses.store(
            std::make_shared<const Json>(Json{{"pan", course("course_pan")}, {"tilt", course("course_tilt")}}));
    }
    const auto course_texte = [&stocke](const char* cle) {
        const Json* c = membre(stocke, cle);
        return c ? texte_de(*c) : std::string("—");
    };
    log("info", "Champ ET échelle mesurés sur " + rt->name + " : " +
                    resume_champs(h, v) +
                    ", courses " + course_texte("course_pan") + "° / " + course_texte("course_tilt") + "°");
    Json a = Json{{"ok", true}, {"zoom", arrondi(zoom, 3)}};
    if (h) a["hfov_deg"] = arrondi(*h, 2);
    if (v) a["vfov_deg"] = arrondi(*v, 2);
    for (const char* cle : {"course_pan", "course_tilt"}) {
        const Json* c = membre(stocke, cle);
        a[cle] = c ? *c : Json();
    }
    a["points"] = stocke.contains("points") ? stocke["points"] : Json::array();
    a["pentes"] = _pentes_manquantes(stocke);
    a["avertissements"] = raisons.empty() ? Json() : Json(raisons);
    return a;
}

Json CalibrationActions::_fov_horizon(const RuntimeCalibre& rt, const Json& h) {
    double m[8] = {};
    int i = 0;
    for (const char* cle : {"u1", "v1", "u2", "v2", "pan1", "tilt1", "pan2", "tilt2"}) {
        const Json* v = h.is_object() ? membre(h, cle) : nullptr;
        if (!v || v->is_null()) return refus(INCOMPLET);
        try {
            m[i++] = en_reel(*v);
        } catch (const Erreur&) {
            return refus(INCOMPLET);
        }
    }
    const auto [u1, v1, u2, v2, pan1, tilt1, pan2, tilt2] = m;
    const double zoom = zoom_de_mesure(h, *rt);
    const double dpan = rt->degres("pan", pan2) - rt->degres("pan", pan1);
    const double dtilt = rt->degres("tilt", tilt2) - rt->degres("tilt", tilt1);
    const auto [demi_h, demi_v] = rt->demi_champ_a(zoom);
    ptz::Elevation r;
    try {
        r = ptz::elevation_par_panoramique(u1, v1, u2, v2, dpan, demi_h, demi_v, dtilt);
    } catch (const ErreurValeur& e) {
        return refus(e.what());
    }

    struct Entree {
        double t, e;
    };
    double horizon = 0.0;
    std::size_t mesures = 0;
    std::optional<double> pente_vue;
    std::optional<std::string> avert;
    {
        const auto verrou = verrou_calibration(rt->id);
        std::lock_guard l(*verrou);
        Json calib = bloc(*rt, "fov_calibration");
        Json gardees = Json::array();
        if (const Json* stockees = membre(calib, "horizons"); stockees && stockees->is_array())
            for (const Json& e : *stockees)
                if (e.is_array() && e.size() >= 2) gardees.push_back(e);
        gardees.push_back(Json::array({arrondi(tilt1, 4), arrondi(r.elevation_deg, 2), arrondi(r.precision_deg, 2)}));
        if (gardees.size() > static_cast<std::size_t>(HORIZONS_MAX))
            gardees.erase(gardees.begin(), gardees.end() - HORIZONS_MAX);

        // Every kept measure is re-read with the tilt model in force now: after a correction of
        // the slopes the older ones follow it.
        const double zero_actuel = rt->horizon_deg();
        const auto part_du_tilt = [&](double brut) { return rt->degres("tilt", brut) - zero_actuel; };
        std::vector<Entree> entrees;
        for (const Json& e : gardees) entrees.push_back({en_reel(e[0]), en_reel(e[1])});
        std::vector<double> horizons;
        for (const Entree& e : entrees) horizons.push_back(e.e - part_du_tilt(e.t));
        horizon = mediane(horizons, [](double x) { return x; });

        // The slope the measures show, over a span of raw tilt wide enough to read it.
        const Entree* bas = &entrees.front();
        const Entree* haut = &entrees.front();
        for (const Entree& e : entrees) {
            if (e.t < bas->t) bas = &e;
            if (e.t > haut->t) haut = &e;
        }
        const double ecart = haut->t - bas->t;
        if (ecart > 0.15) {
            pente_vue = (haut->e - bas->e) / ecart;
            const double pente_axe = (part_du_tilt(haut->t) - part_du_tilt(bas->t)) / ecart;
            if (*pente_vue < 0.0) {
                avert = "le tilt monte quand sa position baisse : le sens du tilt de cette caméra est inversé — passez "
                        "`invert_tilt` à true dans config.yaml, effacez l'angle et remesurez";
            } else if (std::fabs(*pente_vue - pente_axe) / std::fabs(pente_axe != 0.0 ? pente_axe : 1.0) > 0.15) {
                avert = fmt::sprintf("les mesures donnent %.0f °/unité en tilt contre %.0f utilisés : corrigez les "
                                     "angles des butées (onglet Étalonnage)",
                                     *pente_vue, pente_axe);
            }
        }
        mesures = gardees.size();
        calib["horizons"] = std::move(gardees);
        calib["tilt_zero_deg"] = arrondi(horizon, 2);
        poser_entree(*rt, "fov_calibration", c_.cameras->set_fov_calibration(rt->id, calib));
    }
    log("info", "Horizon mesuré sur " + rt->name +
                    fmt::sprintf(" : la caméra regardait à %+.1f° (±%.1f°) — tilt 0 = %+.1f°", r.elevation_deg,
                                 r.precision_deg, horizon) +
                    (avert ? " ; " + *avert : std::string()));
    Json a = Json::object();
    a["ok"] = true;
    a["elevation_deg"] = arrondi(r.elevation_deg, 2);
    a["precision_deg"] = arrondi(r.precision_deg, 2);
    a["tilt_zero_deg"] = arrondi(horizon, 2);
    a["mesures"] = mesures;
    a["pente_tilt_vue"] = pente_vue ? Json(arrondi(*pente_vue, 1)) : Json();
    a["avertissement"] = avert ? Json(*avert) : Json();
    return a;
}

// ---- the zoom curve ------------------------------------------------------------------------

Json CalibrationActions::fov_courbe(const Json& payload) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt || !rt->ptz.load()) return refus(MOTORISEE);
    const Json requete = payload.is_object() ? payload : Json::object();
    // The magnification between two horizontal fields.
    const auto gx = [](double champ_large, double champ) {
        const double t = std::tan(champ / 2.0 * std::numbers::pi / 180.0);
        return t > 0.0 ? std::tan(champ_large / 2.0 * std::numbers::pi / 180.0) / t : 1.0;
    };
    const double large_m = rt->fov_deg(0.0);
    const double large_e = rt->_fov_estime(0.0);
    Json courbe = Json::array();
    for (int i = 0; i <= 50; ++i) {
        const double z = i / 50.0;
        courbe.push_back(Json{{"z", arrondi(z, 3)},
                              {"mesure", arrondi(gx(large_m, rt->fov_deg(z)), 4)},
                              {"estime", arrondi(gx(large_e, rt->_fov_estime(z)), 4)}});
    }
    const auto mesuree = rt->fov_mesure.lire();
    const auto zoom = rt->zoom_level.load();
    Json a = Json{{"ok", true},
                  {"courbe", std::move(courbe)},
                  {"points", mesuree->to_dict()["points"]},
                  {"mesuree", !mesuree->points().empty()},
                  {"zoom", zoom ? Json(*zoom) : Json()}};
    // A reference frame that does not read is ignored: the plain curve.
    double largeur_ref = 0.0, zoom_ref = 0.0;
    try {
        const Json* l = membre(requete, "largeur_ref");
        const Json* z = membre(requete, "zoom_ref");
        if (!l || !z) return a;
        largeur_ref = en_reel(*l);
        zoom_ref = en_reel(*z);
    } catch (const Erreur&) {
        return a;
    }
    const double gm_ref = gx(large_m, rt->fov_deg(zoom_ref));
    const double ge_ref = gx(large_e, rt->_fov_estime(zoom_ref));
    for (Json& s : a["courbe"]) {
        s["largeur_mesure"] = arrondi(largeur_ref * s["mesure"].get<double>() / gm_ref, 5);
        s["largeur_estime"] = arrondi(largeur_ref * s["estime"].get<double>() / ge_ref, 5);
    }
    return a;
}

// ---- the zoom drive ------------------------------------------------------------------------

Json CalibrationActions::fov_aller_zoom(const Json& payload) {
    const RuntimeCalibre rt = c_.camera_reglee();
    const auto backend = rt ? rt->ptz.load() : nullptr;
    if (!backend) return refus(MOTORISEE);
    if (!backend->sait_aller_a_position()) return refus("cette caméra ne sait pas aller à une position");
    double cible = 0.0;
    try {
        const Json* v = membre(payload, "aller_zoom");
        if (!v) return refus("zoom demandé illisible");
        cible = en_reel(*v);
    } catch (const Erreur&) {
        return refus("zoom demandé illisible");
    }
    // "nan" and "inf" read as numbers but name no zoom: a motor never gets them.
    if (!std::isfinite(cible)) return refus("zoom demandé illisible");
    cible = std::max(0.0, std::min(1.0, cible));
    const auto pos = backend->get_position();
    if (!pos || !pos->pan || !pos->tilt) return refus("cette caméra ne publie pas sa position");
    // Pan and tilt re-sent as read: the measure that follows assumes the camera did not turn.
    ptz::Resultat accepte;
    try {
        accepte = backend->absolute_move(*pos->pan, *pos->tilt, cible);
    } catch (...) {
        log_module().debug("AbsoluteMove refusé : %s", studio::texte_erreur(std::current_exception()));
        accepte = false;
    }
    if (accepte == true) {
        rt->invalidate_zoom();
        return Json{{"ok", true}, {"zoom", arrondi(cible, 3)}, {"voie", "absolu"}};
    }
    return _zoom_en_vitesse(rt, cible);
}

Json CalibrationActions::_zoom_en_vitesse(const RuntimeCalibre& rt, double cible) {
    const auto backend = rt->ptz.load();
    if (!backend) return refus(MOTORISEE);
    const auto lu = backend->get_position();
    if (!lu || !lu->zoom) return refus(SANS_ZOOM);
    const double depart = *lu->zoom;
    if (std::fabs(depart - cible) < 0.02) return Json{{"ok", true}, {"zoom", arrondi(depart, 3)}, {"voie", "déjà là"}};
    const double sens = cible > depart ? 1.0 : -1.0;
    const auto maintenant = [this] { return horloge().monotone().secondes(); };
    const double t0 = maintenant();
    double precedent = depart;
    int immobile = 0;
    {
        ArretMoteurs arret{*backend};
        // Its verdict is not looked at: the reads alone judge the progress.
        backend->zoom(0.5 * sens);
        while (maintenant() - t0 < _ZOOM_PLAFOND_S) {
            c_.dormir(_ZOOM_PAS_S);
            const auto p = backend->get_position();
            if (!p || !p->zoom) break;
            const double actuel = *p->zoom;
            // Reached or passed, counted short of the target in the direction of travel.
            if ((actuel - cible) * sens >= -0.005) break;
            immobile = std::fabs(actuel - precedent) < 0.002 ? immobile + 1 : 0;
            // An end stop, or a motor that does not follow.
            if (immobile >= 5) break;
            precedent = actuel;
        }
        arret.arme = false;
        backend->stop();
    }
    rt->invalidate_zoom();
    // A lens that no longer publishes its zoom has not been seen to arrive.
    const auto fin = backend->get_position();
    if (!fin || !fin->zoom) return refus(SANS_ZOOM);
    const double final_ = *fin->zoom;
    if (std::fabs(final_ - cible) > 0.08)
        return Json{{"ok", false},
                    {"zoom", arrondi(final_, 3)},
                    {"raison", fmt::sprintf("le zoom s'est arrêté à %.0f%% au lieu de %.0f%% — butée, ou moteur qui ne suit pas",
                                            final_ * 100.0, cible * 100.0)}};
    return Json{{"ok", true}, {"zoom", arrondi(final_, 3)}, {"voie", "vitesse"}};
}

// ---- the reframing measure -----------------------------------------------------------------

Json CalibrationActions::fov_recadrage(const Json& payload) {
    const RuntimeCalibre rt = c_.camera_reglee();
    if (!rt || !rt->ptz.load()) return refus(MOTORISEE);
    double z0 = 0.0, z1 = 0.0, l0 = 0.0, l1 = 0.0;
    try {
        double* cibles[] = {&z0, &z1, &l0, &l1};
        int i = 0;
        for (const char* cle : {"zoom_depart", "zoom_arrivee", "largeur_depart", "largeur_arrivee"}) {
            const Json* v = membre(payload, cle);
            if (!v) return refus("mesure incomplète");
            *cibles[i++] = en_reel(*v);
        }
    } catch (const Erreur&) {
        return refus("mesure incomplète");
    }
    if (std::fabs(z1 - z0) < 0.000001) return refus("le zoom n'a pas bougé entre les deux tracés");
    // The heights go to the solver as received: null or absent is none, another kind an error
    // that reaches the caller before anything changed.
    const auto hauteur = [&payload](const char* cle) -> std::optional<double> {
        const Json* v = membre(payload, cle);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_number()) throw ErreurType(std::string(cle) + " : nombre attendu, pas " + nom_genre(*v));
        return v->get<double>();
    };
    const bool zoome = z1 > z0;
    double depart = 0.0, hfov = 0.0;
    Json points;
    {
        const auto verrou = verrou_calibration(rt->id);
        std::lock_guard l(*verrou);
        // The start field as the engine has it now: measured where it was, estimated elsewhere.
        depart = rt->fov_deg(z0);
        if (!(0.05 < depart && depart < 179.0))
            return refus(fmt::sprintf("l'étalonnage enregistré est incohérent (champ de %.0f° à ce zoom). Effacez les "
                                      "mesures de champ, puis recommencez.",
                                      depart));
        try {
            hfov = ptz::hfov_par_recadrage(depart, l0, l1, hauteur("hauteur_depart"), hauteur("hauteur_arrivee"));
        } catch (const ErreurValeur& e) {
            return refus(e.what());
        }
        if (zoome != (hfov < depart))
            return refus(std::string("en ") + (zoome ? "zoomant" : "dézoomant") + ", le cadre doit " +
                         (zoome ? "grandir" : "rétrécir") + fmt::sprintf(" : il est passé de %.0f%% à %.0f%%", l0 * 100.0, l1 * 100.0) +
                         " de la largeur d'image. Avez-vous bien encadré le MÊME détail ?");
        if (!(0.05 < hfov && hfov < 179.0))
            return refus(fmt::sprintf("champ mesuré aberrant (%.0f°) — recommencez ce palier", hfov));
        rt->fov_mesure.ajouter(z0, depart, "zoom");
        rt->fov_mesure.ajouter(z1, hfov, "zoom");
        const Json calib = avec_courbes(bloc(*rt, "fov_calibration"), *rt);
        points = calib["points"];
        poser_entree(*rt, "fov_calibration", c_.cameras->set_fov_calibration(rt->id, calib));
    }
    log("info", "Champ mesuré sur " + rt->name +
                    fmt::sprintf(" par recadrage : %.2f° à zoom %.2f (× %.2f depuis zoom %.2f)", hfov, z1, l1 / l0, z0));
    return Json{{"ok", true},
                {"zoom", arrondi(z1, 3)},
                {"hfov_deg", arrondi(hfov, 2)},
                {"rapport", arrondi(l1 / l0, 3)},
                {"points", std::move(points)}};
}

}  // namespace vistrel::app
