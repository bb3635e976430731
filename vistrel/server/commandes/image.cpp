// Image-setting and focus commands. The jobs run on the settings thread of the image service
// that was selected when the command came (a later change of selection does not move them); a
// slider's job replaces the one still waiting under the same setting's name, and the focus
// moves and stops share one key so that a stop overtakes a move that has not started.
#include "vistrel/server/commandes/image.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/store.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::server::commandes {

namespace {

const char* const REFUS = "Réglage image refusé : ";

// `value` as a finite number: a camera is never sent an infinity or a NaN.
double valeur_finie(const Json& cmd) {
    const Json* v = champ(cmd, "value");
    if (!v) throw ErreurCle("membre requis absent : value");
    return finite_float(en_reel(*v));
}

// The call that matches the setting's name, members read now.
void regler(ptz::OnvifImaging& img, const std::string& nom, const Json& cmd) {
    if (nom == "focus_mode") return img.set_focus_mode(verite(cmd, "auto", true));
    if (nom == "exposure_mode") return img.set_exposure_mode(verite(cmd, "auto", true));
    if (nom == "brightness" || nom == "contrast" || nom == "saturation" || nom == "sharpness")
        return img.set_scalar(nom, valeur_finie(cmd));
    if (nom == "exposure_time" || nom == "gain" || nom == "iris") return img.set_exposure_param(nom, valeur_finie(cmd));
    if (nom == "backlight" || nom == "wdr" || nom == "ircut") return img.set_mode(nom, texte_membre(cmd, "value", 0, "OFF"));
    throw ErreurValeur("Réglage inconnu : " + nom);
}

// "Image : Luminosité réglée": the setting as the Camera panel labels it.
std::string ligne_reglee(const std::string& nom) {
    static const std::map<std::string, std::pair<const char*, bool>, std::less<>> NOMS = {
        {"brightness", {"Luminosité", true}},
        {"contrast", {"Contraste", false}},
        {"saturation", {"Saturation", true}},
        {"sharpness", {"Netteté", true}},
        {"exposure_time", {"Temps de pose", false}},
        {"gain", {"Gain", false}},
        {"iris", {"Iris", false}},
        {"focus_mode", {"Mise au point automatique", true}},
        {"exposure_mode", {"Exposition automatique", true}},
        {"backlight", {"Contre-jour", false}},
        {"wdr", {"Grande dynamique", true}},
        {"ircut", {"Filtre infrarouge", false}},
    };
    const auto i = NOMS.find(nom);
    if (i == NOMS.end()) return "Image : " + nom + " réglé";
    return std::string("Image : ") + i->second.first + (i->second.second ? " réglée" : " réglé");
}

}  // namespace

void _cmd_set_image(Application& app, const Json& cmd) {
    // The name reaches every page's log: a kept text, whatever it names.
    const std::string nom = nom_membre(cmd, "name", 0, "None");
    const std::shared_ptr<ptz::OnvifImaging> img = app.imaging();
    if (!img) return;
    std::weak_ptr<Hub> hub = app.hub();
    std::weak_ptr<ptz::OnvifImaging> cible = img;
    socle()._imaging_en_fond(
        app, *img, nom,
        [hub, cible, nom, cmd] {
            const auto i = cible.lock();
            if (!i) return;
            // This job says its own outcome, failure included, with the failure's whole text.
            std::string ligne, niveau = "info";
            try {
                regler(*i, nom, cmd);
                ligne = ligne_reglee(nom);
            } catch (...) {
                niveau = "error";
                ligne = REFUS + store::url_sans_identifiants(message_erreur(std::current_exception()));
            }
            if (auto h = hub.lock()) h->log(niveau, ligne);
        },
        false);
}

void _cmd_focus_move(Application& app, const Json& cmd) {
    // Read now: a speed that is no number is refused with the command, never quoted by the queue.
    const Json* v = champ(cmd, "speed");
    const double vitesse = v ? nombre_seul(*v, "speed") : 0.0;
    const std::shared_ptr<ptz::OnvifImaging> img = app.imaging();
    if (!img) return;
    std::weak_ptr<ptz::OnvifImaging> cible = img;
    socle()._imaging_en_fond(
        app, *img, "focus",
        [cible, vitesse] {
            const auto i = cible.lock();
            if (!i) return;
            // A continuous focus move acts only in manual focus.
            i->set_focus_mode(false);
            i->focus_move(vitesse);
        },
        false);
}

void _cmd_focus_stop(Application& app, const Json& /*cmd*/) {
    const std::shared_ptr<ptz::OnvifImaging> img = app.imaging();
    if (!img) return;
    std::weak_ptr<ptz::OnvifImaging> cible = img;
    socle()._imaging_en_fond(
        app, *img, "focus",
        [cible] {
            if (const auto i = cible.lock()) i->focus_stop();
        },
        true);
}

void enregistrer_image(TableCommandes& t) {
    commande(t, "set_image", volets::CAMERA)(_cmd_set_image);
    commande(t, "focus_move", volets::CAMERA)(_cmd_focus_move);
    commande(t, "focus_stop", volets::CAMERA)(_cmd_focus_stop);
}

}  // namespace vistrel::server::commandes
