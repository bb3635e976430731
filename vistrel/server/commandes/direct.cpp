#include "vistrel/server/commandes/direct.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "vistrel/audio/source.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/output.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::server::commandes {

namespace {

// The headphone output's bound on a device index, the input's too.
constexpr std::int64_t PERIPHERIQUE_MAX = 10000;
// A platform's name ("youtube"…, "custom", "file"): the streamer refuses one it does not know.
constexpr std::size_t CIBLE_MAX = 40;

// A bit rate as sent: a text such as "4500k" or "6000", at most this long.
constexpr std::size_t DEBIT_MAX = 32;
// An interface's address (IPv6 with its zone included).
constexpr std::size_t INTERFACE_MAX = 64;

// The bit rate as the streamer reads it: a whole number of kb/s, or its text with an optional
// "k". An empty text or zero gives no rate (the saved one stays); a negative rate is refused and
// one past DEBIT_MAX_KBS kept as that bound. Anything else is refused rather than kept as it came.
std::optional<std::string> debit_recu(const Json& v) {
    std::string t;
    std::int64_t kbs = 0;
    if (v.is_number()) {
        kbs = en_entier(v);
        t = std::to_string(kbs);
    } else {
        if (!v.is_string()) throw ErreurType("bitrate : un nombre est requis, pas " + nom_genre(v));
        t = texte_exterieur("bitrate", v.get<std::string>(), DEBIT_MAX);
        const std::string chiffres = nettoyer(remplacer_tout(minuscules(t), "k", ""));
        if (chiffres.empty()) return std::nullopt;
        try {
            kbs = en_entier(Json(chiffres));
        } catch (const std::exception&) {
            throw ErreurValeur("bitrate : un débit en kb/s est requis (par exemple 4500k)");
        }
    }
    if (kbs == 0) return std::nullopt;
    if (kbs < 0) throw ErreurValeur("bitrate : un débit positif en kb/s est requis (par exemple 4500k)");
    if (kbs > output::DEBIT_MAX_KBS) return std::to_string(output::DEBIT_MAX_KBS);
    return t;
}

// An interface chosen for the phone remote, as a kept text.
std::optional<std::string> interface_recue(const Json* v, const char* nom) {
    if (!v) return std::nullopt;
    if (v->is_structured()) throw ErreurType(std::string(nom) + " : un texte est requis, pas " + nom_genre(*v));
    return texte_exterieur(nom, texte_de(*v), INTERFACE_MAX);
}

Json forme_plate(const Json& cmd) { return destination_recue(cmd); }

bool a_un_membre_plat(const Json& cmd) {
    for (const char* nom : {"target", "stream_key", "url"})
        if (champ(cmd, nom)) return true;
    return false;
}

}  // namespace

Json destination_recue(const Json& entree) {
    // The target is not trimmed: a platform name with blanks is refused by the streamer as sent.
    // Texts only: a number or a mapping would be saved as its text form and tried as an address.
    // Each is a kept text (streaming.json, the status); the key's refusal never quotes it.
    return Json{{"target", texte_garde(entree, "target", CIBLE_MAX, "youtube")},
                {"stream_key", texte_exterieur("stream_key", nettoyer(texte_seul(entree, "stream_key")), TEXTE_MAX)},
                {"url", texte_exterieur("url", nettoyer(texte_seul(entree, "url")), ADRESSE_MAX)}};
}

Json destinations_recues(const Json& liste) {
    Json r = Json::array();
    if (!liste.is_array()) return r;
    for (const auto& e : liste)
        if (e.is_object()) r.push_back(destination_recue(e));
    return r;
}

void _cmd_start_stream(Application& app, const Json& cmd) {
    Json options = Json::object();
    // A null bitrate means nothing the bitrate reader accepts: taken as absent.
    if (const Json* b = present(cmd, "bitrate"))
        if (const auto debit = debit_recu(*b)) options["bitrate"] = *debit;
    const Json* liste = champ(cmd, "destinations");
    if (liste && liste->is_array() && !liste->empty()) {
        options["destinations"] = destinations_recues(*liste);
    } else if (a_un_membre_plat(cmd)) {
        const Json plate = forme_plate(cmd);
        for (auto it = plate.begin(); it != plate.end(); ++it) options[it.key()] = it.value();
    }
    if (auto* d = app.direct()) d->start_streaming(options);
}

void _cmd_stop_stream(Application& app, const Json&) {
    if (auto* d = app.direct()) d->stop_streaming();
}

void _cmd_save_stream_destinations(Application& app, const Json& cmd) {
    const Json* liste = champ(cmd, "destinations");
    const Json destinations = liste && liste->is_array() ? destinations_recues(*liste) : Json::array();
    std::optional<std::string> bitrate;
    if (const Json* b = champ(cmd, "bitrate"); b && vrai(*b)) bitrate = debit_recu(*b);
    Json qualite = Json::object();
    for (const char* nom : {"hauteur", "fps", "preset", "encoder"})
        if (const Json* v = champ(cmd, nom)) qualite[nom] = *v;
    if (auto* d = app.direct()) d->save_stream_destinations(destinations, bitrate, qualite);
}

namespace {

// The sound settings are saved as they come and read back at every meter message: a value the
// file or a page could not read back is refused here. A camera is one of the book's ids or an open
// camera's: the configuration's camera (-1) is in no book.
void verifier_son(const Application& app, const Json& reglages) {
    for (const auto& [nom, v] : reglages.items())
        if (v.is_number_float() && !std::isfinite(v.get<double>())) throw ErreurValeur(VALEUR_FINIE_REQUISE);
    // Only these sources mean anything; any other text would be saved and sent with every meter.
    if (present(reglages, "source"))
        choix_exterieur("source", texte_seul(reglages, "source"), {"silence", "peripherique", "camera"});
    if (const Json* p = present(reglages, "peripherique"); p && !(p->is_string() && p->get<std::string>().empty())) {
        const std::int64_t index = en_entier(*p);
        if (index < 0 || index > PERIPHERIQUE_MAX)
            throw ErreurValeur("Périphérique audio refusé : index " + std::to_string(index) + " hors de 0 à " +
                               std::to_string(PERIPHERIQUE_MAX));
    }
    if (const Json* c = present(reglages, "camera")) {
        const std::int64_t id = en_entier(*c);
        if ((id < 1 || id > store::CameraStore::ID_MAX) && !app.runtime(id))
            throw ErreurValeur("Caméra du son refusée : identifiant " + std::to_string(id) + " hors limites");
    }
}

// The device name a command picks by, a text: the exact name the engine itself knows that device
// by, whatever its characters (the library names devices as it likes, a TAB included); any other
// under the rule of kept texts. Empty when absent, null or empty: no word on the name.
std::string nom_appareil(Application& app, const Json& cmd, bool entree) {
    const std::string nom = texte_seul(cmd, "nom_peripherique");
    if (nom.empty()) return nom;
    if (const auto* d = app.direct(); d && d->nom_connu(entree, nom)) return nom;
    return texte_exterieur("nom_peripherique", nom, TEXTE_MAX);
}

}  // namespace

void _cmd_set_audio(Application& app, const Json& cmd) {
    // The engine's own word: the input picked was found at another index, or named, the choice
    // follows it.
    if (const Json* avant = champ(cmd, "suivi_de")) {
        const Json* index = champ(cmd, "peripherique");
        const std::string nom = texte_seul(cmd, "nom_peripherique");
        if (auto* d = app.direct(); d && index) d->suivre_entree(en_entier(*avant), en_entier(*index), nom);
        return;
    }
    Json reglages = Json::object();
    for (const char* nom : {"source", "peripherique", "camera"})
        if (const Json* v = champ(cmd, nom)) reglages[nom] = *v;
    // A null gain or delay is no value: the saved one stays.
    for (const char* nom : {"gain", "retard_ms"})
        if (const Json* v = present(cmd, nom)) reglages[nom] = *v;
    verifier_son(app, reglages);
    // Kept as the numbers they read as, never as the texts they came as, within what the sound
    // path can use: no negative gain or delay, no delay longer than the source's ring holds.
    if (const Json* g = present(cmd, "gain")) reglages["gain"] = std::clamp(nombre_seul(*g, "gain"), 0.0, audio::GAIN_MAX);
    if (const Json* r = present(cmd, "retard_ms")) {
        nombre_seul(*r, "retard_ms");
        reglages["retard_ms"] = std::clamp<std::int64_t>(en_entier(*r), 0, audio::RETARD_MAX_MS);
    }
    for (const char* nom : {"peripherique", "camera"})
        if (const Json* v = present(reglages, nom); v && !(v->is_string() && v->get<std::string>().empty()))
            reglages[nom] = en_entier(*v);
    // The input picked by the name the page showed beside its index.
    if (present(cmd, "nom_peripherique")) reglages["nom_peripherique"] = nom_appareil(app, cmd, true);
    if (auto* d = app.direct()) d->set_audio(reglages);
}

void _cmd_audio_monitor(Application& app, const Json& cmd) {
    const bool actif = verite(cmd, "value", false);
    if (auto* d = app.direct()) d->audio_monitor(actif);
}

void _cmd_set_synchro_video(Application& app, const Json& cmd) {
    if (auto* d = app.direct()) d->set_synchro_video(cmd);
}

void _cmd_test_clap(Application& app, const Json& cmd) {
    if (auto* d = app.direct()) d->demarrer_test_clap(cmd);
}

void _cmd_set_casque(Application& app, const Json& cmd) {
    // The engine's own word: the output picked was found at another index, the choice follows it.
    if (const Json* avant = champ(cmd, "suivi_de")) {
        const Json* index = champ(cmd, "peripherique");
        const Json* nom = champ(cmd, "nom_peripherique");
        if (auto* d = app.direct(); d && index)
            d->suivre_sortie(en_entier(*avant), en_entier(*index), nom && nom->is_string() ? nom->get<std::string>() : "");
        return;
    }
    // A null or empty name says nothing of the output: the saved one stays.
    Json champs = cmd;
    if (champ(cmd, "nom_peripherique")) {
        if (const std::string nom = nom_appareil(app, cmd, false); !nom.empty()) champs["nom_peripherique"] = nom;
        else champs.erase("nom_peripherique");
    }
    if (auto* d = app.direct()) d->set_casque(champs);
}

void _cmd_telecommande_reseau(Application& app, const Json& cmd) {
    const bool voulu = verite(cmd, "value", false);
    // Checked before anything changes: a refused interface leaves the setting as it was.
    const std::optional<std::string> interface = interface_recue(present(cmd, "interface"), "interface");
    app.set_telecommande_reseau(voulu);
    app.save_prefs();
    app.ouvrir_reseau(voulu, interface);
}

void _cmd_telecommande_interface(Application& app, const Json& cmd) {
    const Json* v = champ(cmd, "value");
    app.choisir_interface(v && vrai(*v) ? interface_recue(v, "value") : std::nullopt);
}

void enregistrer_direct(TableCommandes& table) {
    commande(table, "start_stream", volets::DIRECT)(&_cmd_start_stream);
    commande(table, "telecommande_reseau", volets::PERFORMANCES)(&_cmd_telecommande_reseau);
    commande(table, "telecommande_interface", volets::PERFORMANCES)(&_cmd_telecommande_interface);
    commande(table, "save_stream_destinations", volets::DIRECT)(&_cmd_save_stream_destinations);
    commande(table, "set_audio", volets::SON)(&_cmd_set_audio);
    commande(table, "audio_monitor", volets::SON)(&_cmd_audio_monitor);
    commande(table, "set_synchro_video", volets::SYNCHRO)(&_cmd_set_synchro_video);
    commande(table, "test_clap", volets::SYNCHRO)(&_cmd_test_clap);
    commande(table, "set_casque", volets::SON)(&_cmd_set_casque);
    commande(table, "stop_stream", volets::DIRECT)(&_cmd_stop_stream);
}

}  // namespace vistrel::server::commandes
