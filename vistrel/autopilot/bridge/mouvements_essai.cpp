// Movement trials by hand, armed or not: the camera reaches the movement's start pose (observed,
// never after a fixed delay), runs it through the director's own playback, then goes back to the
// start pose. A Live play is the same trial run the director's way: started off air, taken after
// the entry margin, handed back before the braking, returned to rest. Beside it, the rule that
// lets a movement go on air now, the camera drafts a movement is created from, and the movement
// orders the page sends with a request id.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <opencv2/core/mat.hpp>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/requetes.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

constexpr double INFINI = std::numeric_limits<double>::infinity();

std::string guillemets(const std::string& nom) { return "« " + nom + " »"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting a trial, placing at the start

std::optional<Passerelle::DivertCamera> Passerelle::_divert_et_camera(std::int64_t divert_id) {
    const auto divert = projet->divertissement(divert_id);
    if (!divert) return std::nullopt;
    const std::optional<std::int64_t> camera_id = id_camera(divert->camera_key);
    const auto runtime = _runtime(camera_id);
    if (!runtime) {
        _log("error", "Essai impossible : la caméra de ce mouvement n'est pas ouverte");
        return std::nullopt;
    }
    return DivertCamera{divert, *camera_id, runtime};
}

void Passerelle::_suspendre(const std::string& raison) {
    if (_actif && !_realisateur->suspendu()) suspendre(raison);
}

bool Passerelle::divert_jouer(std::int64_t divert_id, bool libre) {
    const auto trouve = _divert_et_camera(divert_id);
    if (!trouve) return false;
    const auto& [divert, camera_id, runtime] = *trouve;
    _suspendre("Essai d'un mouvement");
    const double maintenant = _maintenant();
    // On the same camera the abandon's stop is queued before the new placement.
    _abandonner_essai(maintenant, "remplacé par " + guillemets(divert->name));
    _preparer_mouvement(maintenant, runtime, _etat(camera_id), *divert);
    _Essai essai;
    essai.camera_id = camera_id;
    essai.divert_id = divert->id;
    essai.libre = libre;
    _essai = essai;
    _log("info", runtime->name + " : " + guillemets(divert->name) + " — préparation au départ" +
                     (libre ? " ; Stop enregistrera la durée" : ""));
    return true;
}

bool Passerelle::divert_placer(std::int64_t divert_id) {
    const auto trouve = _divert_et_camera(divert_id);
    if (!trouve) return false;
    const auto& [divert, camera_id, runtime] = *trouve;
    // Otherwise the director would send the camera back to rest at once.
    _suspendre("Essai d'un mouvement");
    const double maintenant = _maintenant();
    _abandonner_essai(maintenant, "nouveau placement");
    _preparer_mouvement(maintenant, runtime, _etat(camera_id), *divert);
    _log("info", runtime->name + " : " + guillemets(divert->name) + " — placement demandé au départ");
    return true;
}

// ---------------------------------------------------------------------------------------------
// One control pass of the trial

void Passerelle::_avancer_essai(double now, studio::Studio* s) {
    if (!_essai || !s) return;
    // The preparation is timed from the first pass after the gesture.
    if (_essai->debut == 0.0) _essai->debut = now;
    const auto runtime = s->runtime(_essai->camera_id);
    const auto divert = projet->divertissement(_essai->divert_id);
    if (!runtime || !divert) {
        if (_essai->direct) _rendre_antenne(*_essai, now);
        _abandonner_essai(now, "caméra ou mouvement supprimé");
        return;
    }
    _EtatCam& etat = _etat(_essai->camera_id);
    if (_essai->phase == "aller") {
        _essai_aller(now, s, runtime, *divert, etat);
    } else if (_essai->phase == "trajet") {
        _essai_trajet(now, s, runtime, *divert, etat);
    } else {
        _essai_retour(now, runtime, *divert, etat);
    }
}

void Passerelle::_essai_aller(double now, studio::Studio* s, const std::shared_ptr<studio::CameraRuntime>& runtime,
                              const Divertissement& divert, _EtatCam& etat) {
    _Essai& essai = *_essai;
    if (essai.direct && (s->mixer.pgm() != essai.retour_pgm || s->mixer.in_transition())) {
        _abandonner_essai(now, "l'antenne a changé pendant la préparation");
        return;
    }
    if (!_arrivee(now, essai, runtime, divert.depart)) {
        if (etat.approche && !etat.approche->echec.empty()) _abandonner_essai(now, etat.approche->echec);
        return;
    }
    // A motorised camera's start is photographed by its promotion in the playback.
    if (!runtime->est_ptz()) _rafraichir_apercu(now, runtime, divert);
    essai.phase = "trajet";
    essai.debut = now;
    essai.fin = essai.libre ? INFINI : now + divert.duree_s;
    etat.divert_debut = now;
    etat.divert_segment = -1;
    if (essai.direct) {
        const auto [entree, sortie] = _realisateur->marges(_fondu_direct());
        essai.montrer_a = now + entree;
        essai.sortir_a = essai.fin - sortie;
        _log("info", guillemets(divert.name) + " prêt — démarrage hors antenne");
    }
    _avancer_une(now, s, essai.camera_id);
}

void Passerelle::_essai_trajet(double now, studio::Studio* s, const std::shared_ptr<studio::CameraRuntime>& runtime,
                               const Divertissement& divert, _EtatCam& etat) {
    _Essai& essai = *_essai;
    if (essai.direct) {
        if (!_utilisable(runtime.get())) {
            _rendre_antenne(essai, now);
            _abandonner_essai(now, "caméra indisponible");
            return;
        }
        if (!essai.diffuse && !essai.arret_demande) {
            if (s->mixer.pgm() != essai.retour_pgm || s->mixer.in_transition()) {
                _abandonner_essai(now, "l'antenne a changé ; envoi annulé");
                return;
            }
            // Before the show time the run goes on off air.
            if (now >= essai.montrer_a) {
                const double sortie = _realisateur->marges(_fondu_direct()).second;
                const auto retour = s->runtime(essai.retour_pgm);
                if (now >= essai.fin - sortie || !_utilisable(retour.get())) {
                    _abandonner_essai(now, "créneau ou caméra de retour indisponible");
                    return;
                }
                s->preview(essai.camera_id);
                if (!s->take()) {
                    _abandonner_essai(now, "transition refusée ; live conservé");
                    return;
                }
                essai.diffuse = true;
                _log("info", guillemets(divert.name) + " à l'antenne");
            }
        }
        // The margins of this moment: the fade may have changed since the start.
        const double sortie = _realisateur->marges(_fondu_direct()).second;
        if (essai.diffuse && !essai.rendu && (essai.arret_demande || now >= std::min(essai.sortir_a, essai.fin - sortie)))
            _rendre_antenne(essai, now);
        // The camera brakes only once it is no longer seen.
        if (essai.arret_demande && !_direct_visible(essai)) {
            _essai_vers_retour(now, essai, runtime, divert, etat, "arrêté");
            return;
        }
    }
    // At its end the run's own stop would only repeat the return's hard stop.
    if (now < essai.fin) {
        _avancer_une(now, s, essai.camera_id);
        return;
    }
    _essai_vers_retour(now, essai, runtime, divert, etat);
}

void Passerelle::_essai_retour(double now, const std::shared_ptr<studio::CameraRuntime>& runtime,
                               const Divertissement& divert, _EtatCam& etat) {
    const _Essai& essai = *_essai;
    // A failure the observation found is acted on at the next pass.
    if (etat.approche && !etat.approche->echec.empty()) {
        _abandonner_essai(now, "retour non confirmé");
        return;
    }
    if (essai.retour_pose && !_arrivee(now, essai, runtime, *essai.retour_pose)) return;
    const bool direct = essai.direct;
    _essai.reset();
    _log("info", guillemets(divert.name) + " — essai terminé, caméra " +
                     (direct ? "en veille" : "sur sa pose de départ"));
}

// ---------------------------------------------------------------------------------------------
// The end of a run, the abandon

void Passerelle::_essai_vers_retour(double now, _Essai& essai, const std::shared_ptr<studio::CameraRuntime>& runtime,
                                    const Divertissement& divert, _EtatCam& etat, const std::string& motif_donne) {
    // Copied: `essai` is the running trial, which the ends below drop.
    const std::string motif = motif_donne;
    const std::string nom = divert.name;
    if (runtime->ptz.load()) _moteur(runtime, "stop", _ordre_stop(runtime));
    // The camera must not travel on air.
    if (essai.direct && _direct_visible(essai)) {
        etat.divert_debut = INFINI;
        _essai.reset();
        _log("warn", "Retour au live indisponible : mouvement arrêté sur place, choisissez une caméra");
        return;
    }
    essai.phase = "retour";
    essai.debut = now;
    std::optional<Pose> pose;
    if (essai.direct) {
        if (const auto plan = _plan_pour(essai.camera_id)) pose = plan->veille;
    } else {
        pose = divert.depart;
    }
    const std::string mot = essai.direct ? "veille" : "pose de départ";
    if (!pose) {
        _essai.reset();
        _log("info", guillemets(nom) + " — " + motif + " (pas de pose de veille : la caméra reste sur place)");
        return;
    }
    essai.retour_pose = pose;
    etat.divert_debut = INFINI;
    if (runtime->est_ptz()) {
        _engager_approche(runtime, etat, *pose);
    } else {
        _poser(now, runtime, etat, _cadre_de_pose(pose), "divertissement", std::nullopt, nom);
    }
    // The normal end says nothing here: the end of the return does.
    if (motif != "essai terminé") _log("info", guillemets(nom) + " — " + motif + ", retour à la " + mot);
}

void Passerelle::_abandonner_essai(double now, std::string motif) {
    if (!_essai) return;
    _Essai essai = *_essai;
    _essai.reset();
    const auto runtime = _runtime(essai.camera_id);
    const auto divert = projet->divertissement(essai.divert_id);
    const std::string nom = divert ? divert->name : "#" + std::to_string(essai.divert_id);
    _EtatCam& etat = _etat(essai.camera_id);
    etat.approche.reset();
    etat.divert_debut = INFINI;
    etat.divert_segment = -1;
    if (runtime && runtime->ptz.load()) _moteur(runtime, "stop", _ordre_stop(runtime));
    if (essai.direct && essai.diffuse && !essai.rendu) _rendre_antenne(essai, now);
    _log("info", guillemets(nom) + " — essai abandonné, " + motif);
}

// ---------------------------------------------------------------------------------------------
// Live play

std::string Passerelle::_refus_direct(const Divertissement* divert) const {
    if (!divert) return "Mouvement introuvable";
    if (!divert->jouable()) return "Mouvement désactivé, à régler ou à mesurer dans Comportement";
    if (studio && studio->videos && studio->videos->occupe()) return "Une vidéo est en cours — utilisez Stop";
    const std::optional<std::int64_t> cid = id_camera(divert->camera_key);
    const auto runtime = _runtime(cid);
    if (!_utilisable(runtime.get())) return "Caméra hors ligne ou en cours d'étalonnage";
    // A fixed camera has no motors to miss.
    if (runtime->est_ptz() && !runtime->ptz.load()) return "Pilotage motorisé indisponible";
    const std::optional<std::int64_t> pgm = studio->mixer.pgm();
    if (pgm && pgm == cid) return "Caméra à l'antenne";
    if (!_utilisable(_runtime(pgm).get())) return "Choisissez d'abord une caméra live disponible";
    if (studio->mixer.in_transition()) return "Transition en cours";
    // A trial on its way back is replaced by the new play.
    if (_essai && _essai->phase != "retour") return "Un mouvement est déjà en cours — utilisez Stop";
    const auto [entree, sortie] = _realisateur->marges(_fondu_direct());
    if (divert->duree_s <= entree + sortie) return "Mouvement trop court pour les marges et la transition choisies";
    return "";
}

bool Passerelle::divert_direct(std::int64_t divert_id) {
    const auto divert = projet->divertissement(divert_id);
    const std::string raison = _refus_direct(divert.get());
    if (!raison.empty()) {
        _log("warn", "Divertissement : " + raison);
        return false;
    }
    if (!_divert_et_camera(divert_id)) return false;
    const std::optional<std::int64_t> pgm = studio ? studio->mixer.pgm() : std::nullopt;
    if (!divert_jouer(divert_id)) return false;
    _essai->direct = true;
    _essai->retour_pgm = pgm;
    // Counted as played from now on, whatever becomes of the play.
    if (!divert->favori) _realisateur->noter_joue(DivertId(divert_id));
    return true;
}

// ---------------------------------------------------------------------------------------------
// What the page shows of the trial

Json Passerelle::_essai_detail() const {
    if (!_essai) return Json();
    const _Essai& e = *_essai;
    std::string etat_live;
    if (e.direct) {
        if (e.phase == "aller") {
            etat_live = "Préparation au départ";
        } else if (e.phase == "retour") {
            etat_live = "Retour en veille";
        } else if (e.rendu) {
            etat_live = "Retour au live";
        } else if (e.diffuse) {
            etat_live = "À l'antenne";
        } else {
            etat_live = "Prêt — démarrage hors antenne";
        }
    }
    Json part, ecoule_s;
    if (e.phase == "trajet" && e.debut != 0.0) {
        const double t = _dernier_now.value_or(e.debut);
        const double ecoule = std::max(0.0, t - e.debut);
        // A free run has no end: its share stays 0 while its time grows.
        if (e.fin > e.debut) part = arrondi(std::max(0.0, std::min(1.0, ecoule / (e.fin - e.debut))), 3);
        ecoule_s = arrondi(ecoule, 1);
    }
    return Json{{"id", e.divert_id},   {"phase", e.phase},         {"requete", e.requete},
                {"direct", e.direct},  {"etat_live", etat_live},   {"libre", e.libre},
                {"part", part},        {"ecoule_s", ecoule_s}};
}

std::optional<std::int64_t> Passerelle::divert_essai_en_cours() const {
    if (!_essai) return std::nullopt;
    return _essai->divert_id;
}

// ---------------------------------------------------------------------------------------------
// Drafts and creation

std::vector<std::string> Passerelle::divert_brouillon(std::int64_t camera_id) const {
    std::vector<std::string> noms;
    const auto it = _brouillon_divert.find(camera_id);
    if (it == _brouillon_divert.end()) return noms;
    for (const auto& [nom, pose] : it->second) noms.push_back(nom);
    std::sort(noms.begin(), noms.end());
    return noms;
}

bool Passerelle::divert_point(std::int64_t camera_id, const std::string& point, bool creer) {
    // "a" is what a page loaded before the single start point still sends.
    if (point != "depart" && point != "a") return false;
    const auto plan = _plan_pour(camera_id);
    if (!plan) return false;
    auto ensuite = [this, camera_id, creer, plan](const std::optional<Pose>& pose) {
        if (!pose) {
            _log("error", plan->nom + " : position illisible, point non pris");
            return;
        }
        // A draft cancelled while the camera answered is never brought back.
        const auto it = _brouillon_divert.find(camera_id);
        if (creer && (it == _brouillon_divert.end() || !it->second.count("depart"))) return;
        _brouillon_divert[camera_id]["depart"] = *pose;
        cv::Mat image = _image_mouvement(camera_id);
        _brouillon_images[camera_id] = image.empty() ? nullptr : std::make_shared<const cv::Mat>(std::move(image));
        _log("info", plan->nom + " : pose de départ du mouvement prise");
        if (creer) divert_creer(camera_id);
    };
    _lire_pose_en_fond(camera_id, ensuite, OptionsLecture{true});
    return true;
}

void Passerelle::divert_annuler(std::int64_t camera_id) {
    _brouillon_divert.erase(camera_id);
    _brouillon_images.erase(camera_id);
}

std::optional<std::int64_t> Passerelle::_creer_mouvement(std::int64_t camera_id) {
    const auto divert = _creer_divert(camera_id);
    if (!divert) return std::nullopt;
    return divert->id;
}

std::shared_ptr<Divertissement> Passerelle::_creer_divert(std::int64_t camera_id, const std::string& nom,
                                                          double duree_s) {
    const auto plan = _plan_pour(camera_id);
    const auto brouillon = _brouillon_divert.find(camera_id);
    if (!plan || brouillon == _brouillon_divert.end() || !brouillon->second.count("depart")) {
        _log("warn", "Mouvement : il manque la pose de départ");
        return nullptr;
    }
    const std::string propre = nettoyer(nom);
    const Json data{{"id", projet->nouvel_id_divertissement()},
                    {"name", propre.empty() ? _nom_libre_divert() : propre},
                    {"camera_key", plan->camera_key},
                    {"depart", brouillon->second.at("depart").to_dict()},
                    {"duree_s", duree_s}};
    // Every other member takes the reader's default: zero speeds, not measured.
    std::optional<Divertissement> lu = Divertissement::from_dict(data, plan->camera_key);
    if (!lu) {
        _log("error", "Mouvement refusé : poses illisibles");
        return nullptr;
    }
    auto divert = std::make_shared<Divertissement>(std::move(*lu));
    plan->divertissements.push_back(divert);
    // The thumbnail is the picture taken with the start pose, never a later one.
    std::shared_ptr<const cv::Mat> image;
    if (const auto it = _brouillon_images.find(camera_id); it != _brouillon_images.end()) {
        image = std::move(it->second);
        _brouillon_images.erase(it);
    }
    _capturer_apercu_mouvement(_runtime(camera_id), *divert, image.get(), true);
    _brouillon_divert.erase(camera_id);
    _log("info", "Mouvement " + guillemets(divert->name) + " créé sur " + plan->nom);
    _sauver_travail();
    return divert;
}

// ---------------------------------------------------------------------------------------------
// The movement orders of the page

Json Passerelle::_executer_mouvement(const Json& commande) {
    const std::string requete = identifiant_requete(commande, REQUETE_MAX);
    const Json* action_recue = membre(commande, "action");
    const std::string action = action_recue && action_recue->is_string() ? action_recue->get<std::string>() : "";
    Json r{{"ok", false}, {"action", action_recue ? *action_recue : Json()}, {"message", ""}};
    try {
        const std::string refus = [&]() -> std::string {
            if (action != "divert_stop" && studio && studio->videos && studio->videos->occupe())
                return "Une vidéo est en cours — utilisez Stop";
            if (const Json* p = membre(commande, "projet"); p && !p->is_null() && texte_de(*p) != projet->nom)
                return "Le projet a changé : commande abandonnée";
            return "";
        }();
        if (!refus.empty()) {
            r["message"] = refus;
            return r;
        }
        std::optional<std::int64_t> divert_id;
        if (const Json* v = membre(commande, "divert_id"); v && !v->is_null()) divert_id = en_entier(*v);
        bool ok = false;
        if (action == "divert_stop") {
            if (!_essai) {
                ok = true;
            } else if (divert_id && *divert_id != _essai->divert_id) {
                r["message"] = "Ce mouvement a été remplacé : arrêt ignoré";
                return r;
            } else {
                // Cut as the play's own id was, so that a long id still names its play.
                const Json* l = membre(commande, "lecture");
                const std::string lecture = identifiant_requete(Json{{"requete", l ? *l : Json()}}, REQUETE_MAX);
                if (!lecture.empty() && lecture != _essai->requete) {
                    r["message"] = "Une nouvelle lecture a commencé : ancien arrêt ignoré";
                    return r;
                }
                ok = divert_arreter();
            }
        } else if (action == "divert_direct") {
            const auto divert = divert_id ? projet->divertissement(*divert_id) : nullptr;
            const std::string raison = _refus_direct(divert.get());
            if (!raison.empty()) {
                r["message"] = raison;
                return r;
            }
            ok = divert_direct(*divert_id);
        } else if (action == "divert_play") {
            const Json* libre = membre(commande, "libre");
            ok = divert_id && divert_jouer(*divert_id, libre && vrai(*libre));
        } else {
            r["message"] = "Commande de mouvement inconnue";
            return r;
        }
        if (!ok) {
            r["message"] = "Mouvement indisponible : consultez le journal";
        } else if (action != "divert_stop" && _essai) {
            // A Stop naming this play by its id matches it; one naming an older play does not.
            _essai->requete = requete;
        }
        r["ok"] = ok;
    } catch (...) {
        r["ok"] = false;
        r["message"] = tronquer(message_erreur(std::current_exception()), 160);
    }
    return r;
}

void Passerelle::_page(const std::string& level, const std::string& texte) { _log(level, texte); }

}  // namespace vistrel::autopilot
