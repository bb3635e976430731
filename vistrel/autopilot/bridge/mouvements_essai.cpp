// Movement trials by hand: the rule that lets a movement go on air now, the trial's progress as
// the page shows it, and the camera drafts a movement is created from.
#include <algorithm>
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

void Passerelle::_avancer_essai(double /*now*/, studio::Studio* /*studio*/) {}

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
    return Json{{"id", e.divert_id},         {"phase", e.phase},   {"requete", e.requete},
                {"direct", e.direct},        {"etat_live", etat_live}, {"libre", e.libre},
                {"part", part},              {"ecoule_s", ecoule_s}};
}

std::optional<std::int64_t> Passerelle::divert_essai_en_cours() const {
    if (!_essai) return std::nullopt;
    return _essai->divert_id;
}

std::vector<std::string> Passerelle::divert_brouillon(std::int64_t camera_id) const {
    std::vector<std::string> noms;
    const auto it = _brouillon_divert.find(camera_id);
    if (it == _brouillon_divert.end()) return noms;
    for (const auto& [nom, pose] : it->second) noms.push_back(nom);
    std::sort(noms.begin(), noms.end());
    return noms;
}

}  // namespace vistrel::autopilot
