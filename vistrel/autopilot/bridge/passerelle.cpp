// The bridge's construction and the operator's switches: arming, disarming, the suspension any
// manual gesture causes, resumption, and the hand on a camera that ends a movement trial.
#include "vistrel/autopilot/bridge/passerelle.hpp"

#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

Passerelle::Passerelle(std::shared_ptr<server::Hub> h, studio::Studio* s, OptionsPasserelle options)
    : hub(std::move(h)),
      studio(s),
      _fond(std::make_shared<FondPasserelle>(
          hub, options.horloge ? std::move(options.horloge) : std::make_shared<HorlogeSysteme>(),
          options.moteurs_en_fond)),
      _verrou_moteurs(_fond->verrou_moteurs),
      _files_moteurs(_fond->files_moteurs),
      _servants(_fond->servants),
      _cameras_retirees(_fond->cameras_retirees),
      _dit(_fond->dit),
      _verrou_dit(_fond->verrou_dit),
      _a_appliquer(_fond->a_appliquer),
      _verrou_boucle(_fond->verrou_boucle),
      _fil_boucle(_fond->fil_boucle),
      projet(options.projet ? options.projet : std::make_shared<Projet>(std::string())),
      table(std::make_shared<TableCibles>(
          projet, [this](const std::string& cle, const Personne& p) { return _monde_du_sujet(cle, p); })),
      _detecteur_pret(options.detecteur_pret ? std::move(options.detecteur_pret) : [] { return true; }),
      _detecteur_indisponible(options.detecteur_indisponible
                                  ? std::move(options.detecteur_indisponible)
                                  : [] { return std::optional<std::string>(); }),
      _moteurs_en_fond(options.moteurs_en_fond),
      horloge_(_fond->horloge),
      _realisateur(std::make_shared<Realisateur>(projet, std::move(options.alea))),
      log_(journal::logger("vistrel.autopilot.bridge")) {
    _publier_projet();
    recharger_projets();
    if (!options.projet) {
        _reprendre_travail();
        nettoyer_orphelines();
    }
}

Passerelle::~Passerelle() {
    _fermer_sauvegardes();
    // An order still waiting belongs to a bridge that is gone; the one in flight finishes.
    _fond->ferme.store(true);
    std::lock_guard l(_verrou_moteurs);
    _files_moteurs.clear();
}

void Passerelle::armer(bool on) {
    if (on) {
        // Arming again is an explicit gesture: it ends a suspension, even when already armed.
        _lacher_suivis_au_clic();
        if (_realisateur->suspendu()) _realisateur->reprendre(_maintenant());
        _publier_suspension();
    }
    if (on == _actif) return;
    _actif = on;
    _raison.clear();
    if (!on) _relacher("Auto pilot désarmé");
    _log("info", on ? "Auto pilot armé" : "Auto pilot désarmé");
}

std::vector<Decision> Passerelle::suspendre_decisions(const std::string& raison_donnee) {
    const std::string raison = raison_donnee.empty() ? "Geste manuel" : raison_donnee;
    const std::vector<Decision> arrets = _realisateur->suspendre(_maintenant(), raison);
    _publier_suspension();
    for (const Decision& d : arrets) _appliquer(_maintenant(), studio, d);
    if (studio) {
        for (const PlanRuntime& pr : _plans_runtimes(studio)) {
            if (!pr.runtime || !pr.runtime->ptz.load()) continue;
            // A camera at rest that follows nobody is left alone.
            if (_etat(pr.camera_id).etat != "veille" || pr.runtime->suivi.load())
                _arreter(pr.runtime, pr.plan->nom + " (geste manuel)");
        }
    }
    _raison = raison;
    _log("warn", "Auto pilot suspendu — " + raison);
    return arrets;
}

void Passerelle::reprendre() {
    _lacher_suivis_au_clic();
    _realisateur->reprendre(_maintenant());
    _publier_suspension();
    _raison.clear();
    _log("info", "Auto pilot repris");
}

void Passerelle::reprendre_manuel(const std::shared_ptr<studio::CameraRuntime>& runtime) {
    if (!runtime || !_essai || _essai->camera_id != runtime->id) return;
    // The camera stays where the hand took it, and the programme where it is.
    _essai.reset();
    _arreter(runtime, "Pilotage manuel");
    _log("info", "Essai interrompu — pilotage manuel");
}

void Passerelle::_lacher_suivis_au_clic() {
    if (!studio) return;
    const auto runtimes = studio->runtimes();
    if (!runtimes) return;
    for (const auto& [id, rt] : *runtimes) {
        const auto suivi = rt ? rt->suivi.load() : nullptr;
        if (!suivi || !suivi->au_clic()) continue;
        // Two authorities on the same motors are not allowed, and the mouse loses.
        rt->suivre_au_clic(std::nullopt);
        _log("info", rt->name + " : suivi au clic relâché (l'Auto pilot reprend)");
    }
}

}  // namespace vistrel::autopilot
