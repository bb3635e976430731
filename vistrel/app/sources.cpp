// The source plugged by hand from the Connection tab, on the control room's reserved input, and
// the accessors through which motor control, image settings and video format reach the camera
// being worked on (the selected one, else the programme's).
#include "vistrel/app/sources.hpp"

#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/enumerate.hpp"

namespace vistrel {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.app"); }

// The member as text, or empty when absent or null.
std::string texte_membre(const Json& cfg, const char* cle) {
    const Json* v = membre(cfg, cle);
    return v && !v->is_null() ? texte_de(*v) : std::string();
}

}  // namespace

namespace app {

// Picks the wording by exact kind, with an absent or null "source" read as "usb". For example
// {"source":"usb","index":2} without a label gives "Webcam #2", and with no index either "Webcam
// #0".
std::string _describe_source(const Json& cfg) {
    const Json* genre = membre(cfg, "source");
    const std::string kind = genre && !genre->is_null() ? texte_de(*genre) : std::string("usb");
    if (kind == "usb") {
        std::string label = texte_membre(cfg, "label");
        if (label.empty()) {
            const Json* index = membre(cfg, "index");
            label = "Webcam #" + (index && !index->is_null() ? texte_de(*index) : std::string("0"));
        }
        return store::url_sans_identifiants(label);
    }
    if (kind == "rtsp") return "Caméra réseau (" + store::url_sans_identifiants(texte_membre(cfg, "url")) + ")";
    if (kind == "file") {
        const std::string chemin = texte_membre(cfg, "url");
        // Keeps what follows the last slash: "/srv/clips/intro.mp4" shows as "Fichier intro.mp4".
        // A path without a slash is kept whole.
        const auto fin = chemin.find_last_of('/');
        return "Fichier " + store::url_sans_identifiants(fin == std::string::npos ? chemin : chemin.substr(fin + 1));
    }
    if (kind == "ndi") return "NDI " + store::url_sans_identifiants(texte_membre(cfg, "url"));
    return kind;
}

}  // namespace app

// Creates the streaming actions on first use and returns that same object afterwards, so
// stop_streaming() can go through here even when nothing was started before.
app::StreamingActions& VistrelApp::actions_direct() {
    if (!direct) {
        direct = std::make_shared<app::StreamingActions>(*this);
    }
    return *direct;
}

void VistrelApp::stop_streaming() {
    actions_direct().stop_streaming();
}

// Returns true or throws ErreurExecution; it never returns false. The label is computed once and
// reused for the status, the control room, source_label and the log, so they all name the source
// alike.
bool VistrelApp::open_source(const Json& source_cfg) {
    const std::string label = app::_describe_source(source_cfg);
    // A configuration that is not an object is stored as an empty one, which source_pending()
    // reads as no source.
    _last_source_cfg = source_cfg.is_object() ? source_cfg : Json::object();
    // Published at once: the page shows the opening before it happens.
    _set_status("chargement", "Ouverture de " + label + "…");
    if (!regie->open_adhoc(source_cfg, label)) throw ErreurExecution("Source impossible à ouvrir : " + label);
    // Reached only once the control room has accepted the source: a refusal throws above and
    // leaves source_label and the frame rate as they were.
    source_label = label;
    _fps = 0.0;
    _start_streamer();
    _set_status("actif", "Source : " + label);
    log().info("Source branchée sur la régie : %s", label);
    return true;
}

// Closes only the hand-plugged camera. While the studio still holds other cameras, the stream and
// the status are left alone; with none left, or no studio at all, the stream stops if one exists
// and the status goes back to "attente".
void VistrelApp::close_source() {
    if (studio) studio->close_camera(studio::ADHOC_ID);
    source_label.clear();
    const auto restantes = studio ? studio->runtimes() : nullptr;
    if (restantes && !restantes->empty()) return;
    if (streamer.load()) stop_streaming();
    _set_status("attente");
}

// Needs both a stored configuration and the reserved camera among the runtimes. close_source()
// does not clear the configuration, so after a close it is the runtime lookup that turns this
// false.
bool VistrelApp::source_pending() const {
    if (_last_source_cfg.empty() || !studio) return false;
    const auto r = studio->runtimes();
    return r && r->contient(studio::ADHOC_ID);
}

Json VistrelApp::available_sources() {
    Json liste = Json::array();
    for (const auto& e : video::list_cameras())
        liste.push_back(Json{{"kind", "usb"}, {"index", e.value("index", 0)}, {"label", e.value("name", "")}});
    return liste;
}

// Falls back to _null_ptz when there is no studio, no selected runtime, or no backend on it yet.
std::shared_ptr<ptz::PTZBackend> VistrelApp::ptz() const {
    const auto rt = studio ? studio->selected_runtime() : nullptr;
    if (rt)
        if (auto b = rt->ptz.load()) return b;
    return _null_ptz;
}

std::shared_ptr<ptz::OnvifImaging> VistrelApp::imaging() const {
    const auto rt = studio ? studio->selected_runtime() : nullptr;
    return rt ? rt->imaging() : nullptr;
}

std::shared_ptr<ptz::VideoEncoder> VistrelApp::vencoder() const {
    const auto rt = studio ? studio->selected_runtime() : nullptr;
    return rt ? rt->vencoder() : nullptr;
}

// The size is the mixer's, not the selected camera's; without a studio it is 1280 by 720.
std::pair<int, int> VistrelApp::frame_size() const {
    const cv::Size t = studio ? studio->mixer.size() : cv::Size(1280, 720);
    return {t.width, t.height};
}

}  // namespace vistrel
