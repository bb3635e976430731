// Source and camera-book commands: each reads and converts its members, then makes one call
// of the application, of the camera's settings queue or of the Auto pilot bridge.
#include "vistrel/server/commandes/sources.hpp"

#include <memory>
#include <string>
#include <vector>

#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/server/commandes/membres.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::server::commandes {

namespace {

constexpr std::size_t LABEL_MAX = 80;
constexpr std::size_t DEVICE_MAX = 120;
// "ptz" or "fixe" in any case; the book takes anything else as "fixe".
constexpr std::size_t ROLE_MAX = 40;
// Linux numbers its video devices below 256.
constexpr std::int64_t USB_INDEX_MAX = 255;

// A USB device's name: `device` when it counts as true, else `label` when it does; trimmed and
// cut. A device made only of blanks counts as true and so names nothing. Either is a kept text.
std::string nom_appareil(const Json& cmd) {
    const Json* d = champ(cmd, "device");
    const char* membre = d && vrai(*d) ? "device" : "label";
    const Json* v = champ(cmd, membre);
    if (!v || !vrai(*v)) return "";
    return tronquer(nettoyer(texte_garde(cmd, membre, TEXTE_MAX, "", Longueur::couper)), DEVICE_MAX);
}

// An address or a file path: a kept text, trimmed, of a real address's length.
std::string adresse(const Json& cmd, const char* nom) {
    return texte_exterieur(nom, nettoyer(texte_seul(cmd, nom)), ADRESSE_MAX);
}

// A value of the video format: 0 keeps the camera's current one; a negative one is never sent.
std::int64_t dimension(const Json& cmd, const char* nom, const char* quoi) {
    const std::int64_t v = entier_ou(cmd, nom, 0);
    if (v < 0) throw ErreurValeur(std::string("Format vidéo refusé : ") + quoi + " négative (" + std::to_string(v) + ")");
    return v;
}

}  // namespace

Json _source_config(Application& app, const Json& cmd) {
    const std::string kind = texte_garde(cmd, "kind", TEXTE_MAX, "usb");
    Json source = Json::object();
    if (const auto cfg = app.config())
        if (const Json* video = membre(*cfg, "video"); video && video->is_object()) source = *video;
    source["source"] = kind;
    if (kind == "usb") {
        const std::int64_t index = entier_ou(cmd, "index", 0);
        if (index < 0) throw ErreurValeur("Sélectionnez un périphérique USB");
        if (index > USB_INDEX_MAX)
            throw ErreurValeur("Périphérique USB refusé : index " + std::to_string(index) + " hors de 0 à " +
                               std::to_string(USB_INDEX_MAX));
        source["index"] = index;
        source["label"] = texte_garde(cmd, "label", LABEL_MAX, "", Longueur::couper);
        source["url"] = "";
        const std::string appareil = nom_appareil(cmd);
        if (appareil.empty())
            source.erase("device");
        else
            source["device"] = appareil;
    } else if (kind == "rtsp" || kind == "ndi") {
        const std::string url = adresse(cmd, "url");
        if (url.empty()) throw ErreurValeur("Sélectionnez une source ou saisissez son adresse");
        source["url"] = url;
        source["index"] = 0;
        source["label"] = texte_garde(cmd, "label", LABEL_MAX, "", Longueur::couper);
    } else if (kind == "file") {
        const std::string chemin = adresse(cmd, "path");
        if (chemin.empty()) throw ErreurValeur("Sélectionnez un fichier vidéo");
        source["url"] = chemin;
        source["index"] = 0;
        source["label"] = "";
        source["loop"] = true;
    } else {
        throw ErreurValeur("Type de source inconnu : " + kind);
    }
    return source;
}

// ---- sources --------------------------------------------------------------------------------------

void _cmd_set_source(Application& app, const Json& cmd) { app.open_source(_source_config(app, cmd)); }

void _cmd_add_camera(Application& app, const Json& cmd) {
    const std::string name = nom_membre(cmd, "name");
    const Json source = _source_config(app, cmd);
    const std::string modele = texte_garde(cmd, "modele", TEXTE_MAX);
    app.add_camera(name, source, modele);
}

void _cmd_stop_source(Application& app, const Json& /*cmd*/) {
    app.close_source();
    page(app, "info", "Source fermée");
}

// ---- the camera book ------------------------------------------------------------------------------

void _cmd_save_camera(Application& app, const Json& cmd) { app.save_current_camera(nom_membre(cmd, "name")); }

void _cmd_delete_saved(Application& app, const Json& cmd) { app.delete_saved_camera(entier_requis(cmd, "id")); }

void _cmd_rename_camera(Application& app, const Json& cmd) {
    const std::int64_t id = entier_requis(cmd, "camera_id");
    app.rename_saved_camera(id, Json(nom_membre(cmd, "name")));
}

void _cmd_set_camera_role(Application& app, const Json& cmd) {
    const std::int64_t id = entier_requis(cmd, "camera_id");
    app.set_camera_role(id, Json(texte_garde(cmd, "role", ROLE_MAX, "fixe")));
}

void _cmd_set_camera_autostart(Application& app, const Json& cmd) {
    // camera_id when present, even null; id only when camera_id is absent.
    const Json* c = champ(cmd, "camera_id");
    const std::int64_t id = en_entier(c ? *c : tel_quel(cmd, "id"));
    app.set_camera_autostart(id, verite(cmd, "value", false));
}

void _cmd_set_vformat(Application& app, const Json& cmd) {
    const std::int64_t width = dimension(cmd, "width", "largeur");
    const std::int64_t height = dimension(cmd, "height", "hauteur");
    const std::int64_t fps = dimension(cmd, "fps", "cadence");
    const std::int64_t bitrate = dimension(cmd, "bitrate", "débit");
    const Runtime rt = app.selected_runtime();
    if (!rt) return;
    // The job runs later on the camera's own settings thread: it holds the application as it
    // may be held there, the runtime and the values of now.
    const std::shared_ptr<Application> durable = app.durable();
    if (!durable) return;
    std::weak_ptr<studio::CameraRuntime> camera = rt;
    socle()._imaging_en_fond(
        app, *rt, "format vidéo",
        [durable, camera, width, height, fps, bitrate] {
            if (const Runtime r = camera.lock()) durable->apply_camera_video_format(r, width, height, fps, bitrate);
        },
        false);
}

void _cmd_cameras_reorder(Application& app, const Json& cmd) {
    const Json cles = tel_quel(cmd, "cles", Json::array());
    // Only a list gives camera keys: a text is not read as its characters.
    if (!cles.is_array()) throw ErreurType("cles : une liste de clés de caméras est requise, pas " + nom_genre(cles));
    std::vector<std::string> ordre;
    for (const Json& c : cles) {
        if (!c.is_string()) throw ErreurType("cles : chaque clé de caméra est un texte, pas " + nom_genre(c));
        ordre.push_back(c.get<std::string>());
    }
    if (app::Passerelle* p = socle()._autopilot(app)) p->cameras_reordonner(ordre);
}

void enregistrer_sources(TableCommandes& t) {
    commande(t, "set_camera_role", volets::CAMERA)(_cmd_set_camera_role);
    commande(t, "rename_camera", volets::SOURCES)(_cmd_rename_camera);
    commande(t, "set_source", volets::SOURCES)(_cmd_set_source);
    commande(t, "add_camera", volets::SOURCES)(_cmd_add_camera);
    commande(t, "stop_source", volets::SOURCES)(_cmd_stop_source);
    commande(t, "save_camera", volets::SOURCES)(_cmd_save_camera);
    commande(t, "delete_saved", volets::SOURCES)(_cmd_delete_saved);
    commande(t, "set_camera_autostart", volets::SOURCES)(_cmd_set_camera_autostart);
    commande(t, "set_vformat", volets::CAMERA)(_cmd_set_vformat);
    commande(t, "cameras_reorder", volets::SOURCES)(_cmd_cameras_reorder);
}

}  // namespace vistrel::server::commandes
