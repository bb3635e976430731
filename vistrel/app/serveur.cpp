// The web server's start: the interface comes up first and shows the rest of the start.
#include <shared_mutex>

#include "vistrel/app.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/calibration.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/reseau/reseau.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel {

namespace {

// A section of the configuration: absent reads as empty; present, it must be a mapping.
Json section(const Json& cfg, const char* nom) {
    const Json* s = membre(cfg, nom);
    if (!s) return Json::object();
    if (!s->is_object()) throw ErreurType(std::string("Section ") + nom + " : une table est attendue, pas " + nom_genre(*s));
    return *s;
}

std::int64_t entier(const Json& s, const char* cle, std::int64_t defaut) {
    const Json* v = membre(s, cle);
    return v ? en_entier(*v) : defaut;
}

double reel(const Json& s, const char* cle, double defaut) {
    const Json* v = membre(s, cle);
    return v ? en_reel(*v) : defaut;
}

// A provider runs on the web server's threads: each call keeps the application from going until
// it returns, and a call once it has gone fails instead of reading it.
template <typename R, typename... A>
std::function<R(A...)> tant_que_vivante(const std::shared_ptr<VistrelApp::Presence>& presence,
                                        std::function<R(A...)> f) {
    if (!f) return f;
    std::weak_ptr<VistrelApp::Presence> w = presence;
    return [w, f = std::move(f)](A... a) -> R {
        const auto p = w.lock();
        if (!p) throw ErreurExecution("Application arrêtée");
        std::shared_lock l(p->verrou);
        if (!p->vivante) throw ErreurExecution("Application arrêtée");
        return f(std::forward<A>(a)...);
    };
}

void garder(server::FournisseursWeb& f, const std::shared_ptr<VistrelApp::Presence>& p) {
    const auto g = [&p](auto& fournisseur) { fournisseur = tant_que_vivante(p, std::move(fournisseur)); };
    g(f.capture_provider);
    g(f.video_provider);
    g(f.synchro_provider);
    g(f.clap_provider);
    g(f.config_provider);
    g(f.sources_provider);
    g(f.imaging_provider);
    g(f.vformat_provider);
    g(f.saved_provider);
    g(f.stream_provider);
    g(f.identities_provider);
    g(f.trace_provider);
    g(f.position_provider);
    g(f.fov_provider);
    g(f.fov_courbe_provider);
    g(f.fov_zoom_provider);
    g(f.fov_recadrage_provider);
    g(f.fov_reset_provider);
    g(f.etalonnage_provider);
    g(f.inventaire_provider);
    g(f.performance_provider);
    g(f.analysis_image_provider);
    g(f.journal_etat_provider);
    g(f.discover_provider);
    g(f.photo_analyser);
    g(f.photo_referencer);
}

}  // namespace

void VistrelApp::appliquer_apercu() {
    if (!_apercu_defaut) throw ErreurExecution("appliquer_apercu avant le démarrage du serveur web");
    // The operator's saved settings when set, else the configured defaults.
    const std::int64_t largeur = studio ? studio->apercu_width.load() : 0;
    const std::int64_t qualite = studio ? studio->apercu_quality.load() : 0;
    _stream_width = largeur != 0 ? largeur : _apercu_defaut->first;
    _stream_quality = qualite != 0 ? qualite : _apercu_defaut->second;
    // The loop's own copy, which its pictures and relays read.
    if (const auto b = boucle.load()) b->appliquer_apercu();
}

void VistrelApp::_start_server() {
    const auto c = config();
    // Every value is read and converted before anything starts or listens.
    const Json serveur = section(*c, "server");
    if (const Json* actif = membre(serveur, "enabled"); actif && !vrai(*actif)) return;
    const Json studio_cfg = section(*c, "studio");
    const std::string host = membre(serveur, "host") ? texte_de(serveur["host"]) : std::string("127.0.0.1");
    const std::int64_t port = entier(serveur, "port", 8137);
    const std::int64_t largeur = entier(serveur, "stream_width", 960);
    const std::int64_t qualite = entier(serveur, "stream_quality", 70);
    const double fps = reel(serveur, "stream_fps", 30.0);
    const std::int64_t vignette = entier(studio_cfg, "thumb_width", 480);
    if (port < 0 || port > 65535) throw ErreurValeur("server.port hors de 0 à 65535 : " + std::to_string(port));

    _apercu_defaut = std::make_pair(largeur, qualite);
    appliquer_apercu();
    _stream_fps = fps;
    _thumb_width = vignette;

    server::FournisseursWeb f;
    f.performance_provider = [this] { return performance_snapshot(); };
    f.config_provider = [this] { return *config(); };
    f.stream_provider = [this] { return streaming_status(); };
    f.identities_provider = [this] { return app::IdentityActions(*this).known_identities(); };
    f.photo_analyser = [this](const std::string& octets) { return app::IdentityActions(*this).photo_analyser(octets); };
    f.photo_referencer = [this](const Json& i, const Json& nom, const Json& corps, const Json& visage, const Json& mode) {
        return app::IdentityActions(*this).photo_referencer(i, nom, corps, visage, mode);
    };
    f.clap_provider = [this] { return test_clap.load(); };
    f.synchro_provider = [this](std::int64_t camera_id) { return image_synchro(camera_id); };
    // The loop exists from its start on; until then no relay and no analysed picture.
    f.video_provider = [this](server::CibleVideo cible) -> std::shared_ptr<video::RelaisH264> {
        const auto b = boucle.load();
        if (!b) return nullptr;
        return b->relais_video(cible ? std::to_string(*cible) : std::string("programme"));
    };
    f.analysis_image_provider = [this](std::int64_t camera_id) -> server::Jpeg {
        const auto b = boucle.load();
        if (!b) return nullptr;
        auto octets = b->analysis_image(camera_id);
        return octets ? std::make_shared<const std::vector<unsigned char>>(std::move(*octets)) : nullptr;
    };
    f.sources_provider = [this] { return available_sources(); };
    f.imaging_provider = [this] { return image_settings(); };
    f.vformat_provider = [this] { return video_format(); };
    f.capture_provider = [this](std::int64_t camera_id) { return capture_camera(Json(camera_id)); };
    f.saved_provider = [this] { return saved_cameras(); };
    f.videos_provider = service_videos;
    calibration->fournir(f);
    f.discover_provider = [this](bool deep, const std::function<void(Json)>& trouve) {
        std::function<void(const Json&)> rapport;
        if (trouve) rapport = [&trouve](const Json& appareil) { trouve(appareil); };
        return discover_network(deep, rapport);
    };
    // Given now rather than set later: the web thread reads its providers without a lock.
    f.journal_etat_provider = [this] {
        auto p = pouls;
        return p ? p->etat() : std::string();
    };
    garder(f, _presence);
    // One measure for every sound bar; the web server shares it between its pages.
    hub->vumetres.store(std::make_shared<const server::Vumetres>(
        tant_que_vivante(_presence, server::Vumetres([this] { return actions_direct()._audio_vumetres(); }))));
    auto web = std::make_shared<server::WebServer>(hub, host, static_cast<int>(port), std::move(f));
    auto acces = server::access::installer_acces(*web);
    telecommande = server::telecommande::installer_telecommande(*web, acces);
    server::reseau::installer_reseau(*web);
    server = web;
    // Before the start: the saved wish opens the home-network door with the main address.
    telecommande->ouvrir_reseau(regie->telecommande_reseau());
    // Said before the thread starts: a listening failure, which that thread reports, then always
    // comes after it, however late a loaded machine runs this one.
    _set_status("demarrage", "Serveur prêt");
    server->start();
}

std::optional<std::string> VistrelApp::panne() const {
    const auto web = server;
    if (!web) return std::nullopt;
    const auto echec = web->echec();
    if (!echec) return std::nullopt;
    return "interface web impossible (" + *echec + ")";
}

}  // namespace vistrel
