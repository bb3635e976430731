#include "vistrel/studio/fil.hpp"

#include <cmath>
#include <mutex>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {

namespace {

std::string virgule(std::string t) {
    for (auto& c : t)
        if (c == '.') c = ',';
    return t;
}

std::string entier(double v) { return fixe(arrondi_entier(v) + 0.0, 0); }
std::string une_decimale(double v) { return virgule(fixe(v, 1)); }

bool nulle3(const std::optional<std::array<double, 3>>& v) {
    if (!v) return true;
    return _nulle(std::vector<double>(v->begin(), v->end()));
}

const char* TIRET = "—";

}  // namespace

const std::vector<std::pair<std::string, std::string>> _EXPLICATIONS = {
    {"Vu",
     "La personne suivie n'est plus vue : le suivi ne peut viser personne. Vérifiez la détection (onglet Analyse) ou "
     "re-cliquez-la."},
    {"Autorisé", "Le PID n'a pas le droit de bouger : {texte}."},
    {"Consigne",
     "L'écart est là mais la consigne est nulle : vitesse max, plafond de zoom ou zone morte trop serrés (onglet "
     "Moteurs)."},
    {"Envoyé",
     "La consigne est calculée mais rien n'arrive à la caméra : {texte}. Regardez la trace des commandes (volet 🔧)."},
    {"Caméra",
     "La consigne part mais la position ne suit pas : {texte}. La caméra ignore l'ordre (vitesse trop faible pour elle "
     "?) ou un axe est inversé."},
};

Json Pastille::to_dict() const {
    Json d = Json::object();
    d["nom"] = nom;
    d["etat"] = etat;
    d["texte"] = texte;
    return d;
}

std::string _f(double v) {
    std::string t = fixe(v, 2);
    if (!t.empty() && t[0] != '-') t = "+" + t;
    return virgule(t);
}

bool _nulle(const std::optional<std::vector<double>>& v) {
    if (!v) return true;
    for (double c : *v)
        if (!(std::fabs(c) < CONSIGNE_NULLE)) return false;
    return true;
}

std::string _phrase(const std::vector<Pastille>& pastilles) {
    for (const auto& p : pastilles) {
        if (p.etat != "panne") continue;
        for (const auto& [nom, phrase] : _EXPLICATIONS) {
            if (nom != p.nom) continue;
            std::string s = phrase;
            if (auto i = s.find("{texte}"); i != std::string::npos) s.replace(i, 7, p.texte);
            return s;
        }
        return p.texte;
    }
    for (const auto& p : pastilles)
        if (p.etat == "attention") return p.nom + " : " + p.texte + ".";
    return "Tout le fil est vert.";
}

std::pair<std::vector<Pastille>, std::string> fil_du_suivi(const Observation& o) {
    if (!o.piste) {
        std::vector<Pastille> v = {{"Vu", "attention", "rien à suivre"}};
        for (const char* nom : {"Écart", "Autorisé", "Consigne", "Envoyé", "Caméra"}) v.push_back({nom, "muet", TIRET});
        return {v, "Rien à suivre : armez « Suivre au clic » et cliquez une personne, ou laissez l'Auto pilot servir "
                   "une zone."};
    }
    std::vector<Pastille> v;
    const std::string piste = "#" + std::to_string(*o.piste);

    // Vu
    if (!o.cible_vue || (o.analyse_age_s && *o.analyse_age_s > CIBLE_PERDUE_S)) {
        std::string reste;
        if (o.analyse_age_s && *o.analyse_age_s != 0.0) reste = " depuis " + une_decimale(*o.analyse_age_s) + " s";
        v.push_back({"Vu", "panne", piste + " plus vue" + reste});
    } else {
        v.push_back({"Vu", o.tete_vue ? "ok" : "attention",
                     piste + " · " + (o.tete_vue ? "tête vue" : "tête non vue (repli)") + " · " + entier(o.infer_fps) +
                         " fps"});
    }

    // Écart
    if (!o.ecart_x || !o.ecart_y) v.push_back({"Écart", "muet", TIRET});
    else if (o.dans_tolerance == true) v.push_back({"Écart", "ok", "dans la tolérance"});
    else v.push_back({"Écart", "ok", "Δx " + _f(*o.ecart_x) + " Δy " + _f(*o.ecart_y) + " · à corriger"});

    // Autorisé
    if (!o.a_moteurs) v.push_back({"Autorisé", "panne", "sans moteurs"});
    else if (o.autorise) v.push_back({"Autorisé", "ok", "le PID a la main"});
    else v.push_back({"Autorisé", "panne", o.refus.empty() ? std::string("refusé") : o.refus});

    // Consigne
    const bool a_corriger = o.dans_tolerance == false;
    if (!o.a_moteurs || !o.autorise || !o.consigne) {
        v.push_back({"Consigne", "muet", TIRET});
    } else if (nulle3(o.consigne)) {
        v.push_back(a_corriger ? Pastille{"Consigne", "panne", "nulle malgré l'écart"}
                               : Pastille{"Consigne", "ok", "nulle (rien à corriger)"});
    } else {
        std::string plafond;
        if (o.plafond) plafond = " · plafond " + entier(*o.plafond * 100.0) + " %";
        v.push_back({"Consigne", "ok", "pan " + _f((*o.consigne)[0]) + " tilt " + _f((*o.consigne)[1]) + plafond});
    }

    // Envoyé
    const bool demande = o.a_moteurs && o.autorise && !nulle3(o.consigne);
    if (!o.a_moteurs) {
        v.push_back({"Envoyé", "muet", TIRET});
    } else if (o.echecs_suite > 0 || (o.erreur && !o.erreur->empty())) {
        v.push_back({"Envoyé", "panne",
                     std::to_string(o.echecs_suite) + " échec(s) — " +
                         (o.erreur && !o.erreur->empty() ? *o.erreur : std::string("la caméra ne répond pas"))});
    } else if (demande && (!o.envoye_age_s || !o.envoye)) {
        v.push_back({"Envoyé", "panne", "aucun ordre parti"});
    } else if (demande && o.dans_tolerance != true && *o.envoye_age_s > ORDRE_VIEUX_S && !nulle3(o.envoye)) {
        // On its target the camera rests: an old last order is no fault there.
        v.push_back({"Envoyé", "panne", "dernier ordre il y a " + une_decimale(*o.envoye_age_s) + " s"});
    } else if (!o.envoye || !o.envoye_age_s) {
        v.push_back({"Envoyé", "ok", "rien à envoyer"});
    } else {
        const double age = *o.envoye_age_s;
        const std::string quand =
            age < 1.0 ? "il y a " + entier(age * 1000.0) + " ms" : "il y a " + une_decimale(age) + " s";
        v.push_back({"Envoyé", "ok", "pan " + _f((*o.envoye)[0]) + " tilt " + _f((*o.envoye)[1]) + " · " + quand});
    }

    // Caméra
    if (!o.a_moteurs) {
        v.push_back({"Caméra", "muet", TIRET});
    } else if (!o.pose || !o.pose_age_s) {
        v.push_back({"Caméra", "attention", "position non lue"});
    } else if (*o.pose_age_s > POSE_VIEILLE_S) {
        v.push_back({"Caméra", "attention", "position vieille de " + entier(*o.pose_age_s) + " s"});
    } else if (!(o.envoye && o.envoye_age_s && *o.envoye_age_s < 2.0 &&
                 !_nulle(std::vector<double>{(*o.envoye)[0], (*o.envoye)[1]}))) {
        v.push_back({"Caméra", "ok", "immobile, rien demandé"});
    } else if (!o.deplacement) {
        v.push_back({"Caméra", "attention", "mouvement pas encore mesuré"});
    } else if (std::fabs((*o.deplacement)[0]) < DEPLACEMENT_NUL && std::fabs((*o.deplacement)[1]) < DEPLACEMENT_NUL) {
        v.push_back({"Caméra", "panne", "ne bouge pas malgré l'ordre"});
    } else {
        std::vector<std::string> envers;
        const char* noms[] = {"pan", "tilt"};
        for (int i = 0; i < 2; ++i) {
            const double e = (*o.envoye)[i];
            const double d = (*o.deplacement)[i];
            if (std::fabs(e) >= 0.05 && std::fabs(d) >= DEPLACEMENT_NUL && (e > 0) != (d > 0)) envers.push_back(noms[i]);
        }
        if (!envers.empty()) {
            std::string axes;
            for (std::size_t i = 0; i < envers.size(); ++i) axes += (i ? ", " : "") + envers[i];
            v.push_back({"Caméra", "panne", "bouge à l'envers (" + axes + ")"});
        } else {
            v.push_back({"Caméra", "ok", "bouge dans le bon sens"});
        }
    }
    std::string phrase = _phrase(v);
    return {std::move(v), std::move(phrase)};
}

// ---- the observation

namespace {

// A number that is not finite is not a measure: it reads as absent.
std::optional<double> fini(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// The shortest span of the displacement window.
constexpr double FENETRE_S = 0.4;

double requis(const std::optional<double>& v, const char* champ) {
    if (!v) throw ErreurCle(std::string("sortie du contrôleur sans ") + champ);
    return *v;
}

}  // namespace

Observation observer(const VueSuivi& vue, double now, std::optional<double> now_perf) {
    Observation o;
    o.now = now;
    // 1. Follow authority and analysis results.
    const bool suivi = vue.suivi.has_value();
    o.piste = suivi ? *vue.suivi : std::nullopt;
    const bool ptz = vue.ptz.has_value();
    // 2. Age of the analysis, on its own clock.
    const double derniere_analyse = fini(vue.last_inference).value_or(0.0);
    const double horloge_analyse = fini(now_perf).value_or(now);
    if (derniere_analyse > 0) o.analyse_age_s = std::max(0.0, horloge_analyse - derniere_analyse);
    // 3. Refusal, first rule that applies; placement_termine only when rules 1 to 4 pass.
    if (!ptz) o.refus = "sans moteurs";
    else if (vue.calibrating.value_or(false)) o.refus = "étalonnage en cours";
    else if (!suivi) o.refus = "pas de suivi : aucune zone ni clic";
    else if (vue.remote_authority == false) o.refus = "moteurs laissés à la caméra";
    else if (vue.placement_termine && !vue.placement_termine(now)) o.refus = "placement en cours";
    else if (vue.last_target && vue.last_target->track_id != o.piste)
        o.refus = "la personne vue (#" +
                  (vue.last_target->track_id ? std::to_string(*vue.last_target->track_id) : std::string("?")) +
                  ") n'est pas celle suivie";
    o.autorise = o.refus.empty();
    // 4. Last order.
    if (vue.derniere_envoyee) {
        std::array<double, 3> e{};
        for (int i = 0; i < 3; ++i) e[i] = (*vue.derniere_envoyee)[i].value_or(0.0);
        if (std::isfinite(e[0]) && std::isfinite(e[1]) && std::isfinite(e[2])) o.envoye = e;
    }
    const double envoi = fini(vue.envoi_stamp).value_or(0.0);
    if (envoi > 0) o.envoye_age_s = now - envoi;
    // 5. Failures.
    o.echecs_suite = vue.echecs_suite_locaux.value_or(0) + (ptz ? vue.ptz->value_or(0) : 0);
    if (ptz) o.erreur = vue.ptz_erreur;
    // 6. Position.
    const auto pan = fini(vue.pan_level), tilt = fini(vue.tilt_level);
    const double pose_stamp = fini(vue.pose_stamp).value_or(0.0);
    if (pan && tilt && pose_stamp > 0) o.pose = std::array<double, 2>{*pan, *tilt};
    if (pose_stamp > 0) o.pose_age_s = now - pose_stamp;
    // 7. Displacement between the newest read and the latest one at least 0.4 s older, once the
    // newest was read that long into the move: reads from before it say nothing of the order.
    const auto& histo = vue.pose_histo;
    const auto depuis = fini(vue.mouvement_depuis);
    if (histo.size() >= 2 && !(depuis && histo.back()[0] - *depuis < FENETRE_S)) {
        const auto& [t1, p1, i1] = histo.back();
        const std::array<double, 3>* ancien = nullptr;
        for (const auto& e : histo)
            if (t1 - e[0] >= FENETRE_S) ancien = &e;
        if (ancien) {
            const double dp = p1 - (*ancien)[1], di = i1 - (*ancien)[2];
            if (std::isfinite(dp) && std::isfinite(di)) o.deplacement = std::array<double, 2>{dp, di};
        }
    }
    // 8. Ceiling: its failure is absorbed.
    if (ptz && vue.plafond_pan_tilt) {
        try {
            o.plafond = fini(vue.plafond_pan_tilt());
        } catch (...) {
            o.plafond.reset();
        }
    }
    // 9. The record.
    o.a_moteurs = ptz;
    o.cible_vue = vue.last_target.has_value();
    o.tete_vue = vue.last_target && vue.last_target->tete;
    o.infer_fps = fini(vue.infer_fps).value_or(0.0);
    if (const auto& c = vue.last_control) {
        const double ex = requis(c->error_x, "error_x"), ey = requis(c->error_y, "error_y");
        if (!c->in_deadzone) throw ErreurCle("sortie du contrôleur sans in_deadzone");
        const std::array<double, 3> consigne{requis(c->pan, "pan"), requis(c->tilt, "tilt"), requis(c->zoom, "zoom")};
        if (std::isfinite(ex) && std::isfinite(ey)) {
            o.ecart_x = ex;
            o.ecart_y = ey;
        }
        o.dans_tolerance = *c->in_deadzone;
        if (std::isfinite(consigne[0]) && std::isfinite(consigne[1]) && std::isfinite(consigne[2])) o.consigne = consigne;
    }
    return o;
}

VueSuivi vue_suivi(CameraRuntime& rt) {
    VueSuivi v;
    if (const auto s = rt.suivi.load()) v.suivi = s->track_id;
    if (const auto t = rt.last_target.load()) v.last_target = CibleVue{t->track_id, t->head.has_value()};
    if (const auto c = rt.last_control.load())
        v.last_control = ControleVu{c->error_x, c->error_y, c->in_deadzone, c->pan, c->tilt, c->zoom};
    const auto backend = rt.ptz.load();
    if (backend) v.ptz = backend->echecs_suite();
    v.last_inference = rt.last_inference.load();
    v.infer_fps = rt.infer_fps.load();
    v.calibrating = rt.calibrating.load();
    v.remote_authority = rt.remote_authority();
    v.placement_termine = [&rt](double now) { return rt.placement_termine(now); };
    {
        std::lock_guard l(rt._vitesse_verrou);
        v.derniere_envoyee = rt._derniere_envoyee;
    }
    v.envoi_stamp = rt._envoi_stamp.load();
    v.echecs_suite_locaux = rt._ptz_echecs_suite_locaux.load();
    v.ptz_erreur = rt.ptz_erreur();
    v.pan_level = rt.pan_level.load();
    v.tilt_level = rt.tilt_level.load();
    v.pose_stamp = rt._pose_stamp.load();
    v.pose_histo = rt.pose_histo();
    {
        std::lock_guard l(rt._vitesse_verrou);
        const auto& trace = rt._trace.elements();
        for (auto e = trace.rbegin(); e != trace.rend() && !_nulle(std::vector<double>{e->pan, e->tilt}); ++e)
            v.mouvement_depuis = e->t;
    }
    if (backend) v.plafond_pan_tilt = [&rt] { return rt.plafond_pan_tilt(); };
    return v;
}

Observation observer(CameraRuntime& runtime, double now, std::optional<double> now_perf) {
    return observer(vue_suivi(runtime), now, now_perf);
}

}  // namespace vistrel::studio
