/*
 * Builds the web server's state and runs it on one thread of its own. The constructor lets each
 * part register named handlers; start() launches _run, where servir builds the application from
 * TABLE, opens the main site and starts the background tasks. stop() and joindre reach the loop
 * under a mutex that _run also takes to withdraw it before destroying it. stop() only raises a
 * flag and posts the close, so joindre must follow to wait for the end. A failed start or loop is
 * logged and sent to the hub as a shutdown command.
 */
#include "vistrel/server/web.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/sortie.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/server/api.hpp"
#include "vistrel/server/web_etat.hpp"

namespace vistrel::server {

namespace asio = boost::asio;

namespace fs = std::filesystem;
using http::Reponse;
using http::Requete;
using http::Tache;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.web"); }

double monotone() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The route table, in registration order: (method, path, handler name). Rows whose handler no
// installed part provides are left out, so their paths answer 404.
struct Ligne {
    const char* methode;
    const char* chemin;
    const char* nom;
};
// The third column must match a key of gestionnaires exactly, as create_app looks handlers up by
// it and silently skips a row that finds none.
const Ligne TABLE[] = {
    {"GET", "/health", "_handle_health"},
    {"GET", "/login", "_handle_login"},
    {"POST", "/auth/login", "access.login"},
    {"GET", "/stream", "_handle_stream"},
    {"GET", "/ws", "_handle_ws"},
    {"GET", "/api/state", "_handle_state"},
    {"GET", "/api/config", "_handle_config"},
    {"POST", "/api/cadrage-simulation", "_handle_simulation_groupes"},
    {"GET", "/api/videos", "_handle_videos"},
    {"POST", "/api/videos", "_handle_videos"},
    {"GET", "/api/videos/file/{ident}", "_handle_video_file"},
    {"GET", "/api/videos/strip/{ident}.jpg", "_handle_video_strip"},
    {"GET", "/api/sources", "_handle_sources"},
    {"GET", "/api/discover", "_handle_discover"},
    {"GET", "/api/image", "_handle_image"},
    {"GET", "/api/vformat", "_handle_vformat"},
    {"GET", "/api/cameras", "_handle_cameras"},
    {"GET", "/api/stream", "_handle_stream_status"},
    {"GET", "/api/identities", "_handle_identities"},
    {"GET", "/api/position", "_handle_position"},
    {"GET", "/api/trace", "_handle_trace"},
    {"GET", "/api/journal", "_handle_journal"},
    {"GET", "/api/version", "_handle_version"},
    {"GET", "/api/journal/fil", "_handle_journal_fil"},
    {"POST", "/api/journal/vider", "_handle_journal_vider"},
    {"GET", "/camera/{camera_id}", "_handle_camera"},
    {"GET", "/video/{camera_id}", "_handle_video"},
    {"GET", "/snapshot/{camera_id}", "_handle_snapshot"},
    {"GET", "/synchro/{camera_id}", "_handle_synchro"},
    {"GET", "/api/synchro/clap", "_handle_clap"},
    {"GET", "/api/synchro/clap/image/{i}.jpg", "_handle_clap_image"},
    {"GET", "/api/synchro/clap/son.wav", "_handle_clap_son"},
    {"GET", "/api/movement-preview/{cle}.jpg", "_handle_movement_preview"},
    {"GET", "/capture/{camera_id}", "_handle_capture"},
    {"POST", "/api/photo", "_handle_photo"},
    {"POST", "/api/verifier-dossier", "_handle_verifier_dossier"},
    {"POST", "/api/shutdown", "_handle_shutdown"},
    {"POST", "/api/fov", "_handle_fov"},
    {"POST", "/api/etalonnage", "_handle_etalonnage"},
    {"POST", "/api/inventaire", "_handle_inventaire"},
    {"GET", "/telecommande", "_handle_telecommande_page"},
    {"GET", "/api/telecommande", "_handle_telecommande_etat"},
    {"POST", "/api/telecommande", "_handle_telecommande_ordre"},
    {"POST", "/api/telecommande/cle", "access.reveal_local_key"},
    {"GET", "/programme.jpg", "_handle_programme_jpeg"},
    {"GET", "/api/reseau", "_handle_reseau"},
    {"GET", "/api/performance", "_handle_performance"},
    {"GET", "/api/analysis-image/{camera_id}", "_handle_analysis_image"},
    {"GET", "/", "_handle_index"},
};

// Every path but the large-body routes accepts at most CORPS_MAX bytes of body.
Tache<Reponse> _limiter_corps(Requete& requete, const http::Gestionnaire& suivant) {
    // The limit is set before the next handler runs, because the body is read there. The
    // comparison is exact, so only /api/photo itself keeps the limit the request arrived with;
    // other paths get 1048576 bytes, which is 1 MiB.
    if (!WebServer::ROUTES_GROS_CORPS.count(requete.chemin)) requete.corps_max = WebServer::CORPS_MAX;
    co_return co_await suivant(requete);
}

// Gives nothing when the file cannot be opened; an empty file gives an empty string, not a
// failure. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> lire_fichier(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// The three pages the server answers itself.
void installer_pages(EtatWeb& e) {
    EtatWeb* etat = &e;
    e.gestionnaires["_handle_health"] = [](Requete&) -> Tache<Reponse> {
        Json corps = Json::object();
        corps["service"] = "vistrel";
        corps["auth"] = true;
        co_return Reponse::json(corps);
    };
    e.gestionnaires["_handle_login"] = [etat](Requete&) -> Tache<Reponse> {
        co_return Reponse::depuis_fichier(etat->ui_dir / "login.html");
    };
    e.gestionnaires["_handle_index"] = [etat](Requete&) -> Tache<Reponse> {
        fs::path page = etat->ui_dir / "index.html";
        std::error_code ec;
        // With an error_code, a failed check counts as an absent page and answers 404 instead of
        // throwing; a page that exists but cannot be opened throws below.
        if (!fs::exists(page, ec)) co_return Reponse::texte(404, "Interface absente (dossier ui/ manquant)");
        auto texte = lire_fichier(page);
        if (!texte) throw std::runtime_error("lecture impossible de " + page.string());
        const std::string tete = "<head>";
        auto pos = texte->find(tete);
        // The meta line goes right after the first exact match of the head tag: found at 15, it is
        // inserted at 15 + 6 = 21. A page without that exact text is served unchanged.
        if (pos != std::string::npos) {
            std::string meta = "\n<meta name=\"ui-date\" content=\"" + fixe(date_interface(etat->ui_dir), 3) + "\">";
            texte->insert(pos + tete.size(), meta);
        }
        co_return Reponse::texte(200, std::move(*texte), "text/html; charset=utf-8");
    };
}

}  // namespace

// Reads a whole path segment as a signed decimal number: "-12" skips the sign, builds 1 then 12,
// and returns -12, while "12a" gives nothing.
std::optional<std::int64_t> EtatWeb::lire_camera_id(const std::string& segment) {
    std::size_t i = 0;
    bool negatif = false;
    if (i < segment.size() && (segment[i] == '+' || segment[i] == '-')) {
        negatif = segment[i] == '-';
        ++i;
    }
    // Requires 1 to 18 digits after the sign. The largest, 999999999999999999, fits in 64 bits, so
    // the loop below cannot overflow; a lone sign or an empty segment is refused.
    if (i >= segment.size() || segment.size() - i > 18) return std::nullopt;
    std::int64_t v = 0;
    for (; i < segment.size(); ++i) {
        if (segment[i] < '0' || segment[i] > '9') return std::nullopt;
        v = v * 10 + (segment[i] - '0');
    }
    return negatif ? -v : v;
}

// ---------------------------------------------------------------- construction and lifecycle

WebServer::WebServer(std::shared_ptr<Hub> hub, std::string host, int port, FournisseursWeb fournisseurs,
                     fs::path ui_dir)
    : d_(std::make_shared<EtatWeb>()) {
    if (!hub) throw std::invalid_argument("WebServer : hub requis");
    d_->hub = std::move(hub);
    d_->host = std::move(host);
    d_->port = port;
    d_->fournisseurs = std::move(fournisseurs);
    d_->ui_dir = ui_dir.empty() ? UI_DIR() : std::move(ui_dir);
    installer_pages(*d_);
    installer_flux(*d_);
    installer_api(*d_);
    installer_videos(*d_);
}

// Can block for about four seconds: joindre waits up to ARRET_MAX_S, then cuts the loop and allows
// one second more.
WebServer::~WebServer() {
    stop();
    if (!joindre(ARRET_MAX_S)) {
        log().error("Serveur web : le fil ne s'arrête pas ; l'état du serveur est abandonné");
        // Leaves the loop and the thread's state to the process end rather than destroy them
        // under a running thread.
        garder_jusqu_a_la_fin(new std::shared_ptr<EtatWeb>(d_));
    }
}

void WebServer::ajouter_partie(std::function<void(EtatWeb&)> installer) {
    // create_app reads handlers and hooks once, on the web thread and without a lock; a part added
    // later would miss the route table and could race with that read.
    if (demarre_.load()) throw std::logic_error("WebServer : partie ajoutée après le démarrage");
    installer(*d_);
}

int WebServer::port() const { return d_->port; }
const std::string& WebServer::host() const { return d_->host; }

void WebServer::start() {
    // The exchange lets exactly one caller through, even with concurrent calls. The flag is never
    // lowered, so a stopped server cannot be started again.
    if (demarre_.exchange(true)) return;
    thread_ = Fil("webserver", [this] { _run(); });
    log().info("Interface web  →  http://%s:%d", d_->host, d_->port);
    log().info("Accès web protégé par la clé d'accès");
}

namespace {

// Each page's telemetry ends by itself once the hub has stopped, after its last send.
Tache<> arreter_apres_dernieres_lignes(std::shared_ptr<http::Serveur> runner,
                                       std::vector<std::weak_ptr<http::EvenementAsync>> telemetries) {
    // One deadline is shared by all pages, not one second each: if the first takes 0.7 s, the next
    // has 0.3 s left, and once it has passed the wait is zero.
    const double fin = monotone_s() + WebServer::DERNIERES_LIGNES_S;
    for (const auto& t : telemetries) {
        if (auto fini = t.lock()) co_await fini->attendre_pour(std::max(0.0, fin - monotone_s()));
    }
    runner->arreter();
}

}  // namespace

void WebServer::stop() {
    auto d = d_;
    // The flag is raised before posting. If the loop does not exist yet, poster drops the request,
    // and _run sees the flag after publishing the loop; in the other order a stop could be lost.
    d->arret.store(true);
    d->poster([d] {
        auto runner = d->runner;
        // No runner yet: servir checks the flag right after creating it and gives up there.
        if (!runner) return;
        if (d->hub->running.load()) runner->arreter();
        else http::lancer(runner->executor(), arreter_apres_dernieres_lignes(runner, d->_telemetries));
    });
}

// Returns false, dropping f, when there is no loop. The mutex is held while posting so that _run
// cannot withdraw and destroy the io_context between the test and the post; asio::post never runs
// f inside the call, so f does not run under the lock.
bool EtatWeb::poster(std::function<void()> f) {
    std::lock_guard verrou(m_loop);
    asio::io_context* boucle = loop.load();
    if (!boucle) return false;
    asio::post(*boucle, std::move(f));
    return true;
}

std::optional<std::string> WebServer::echec() const {
    const auto e = echec_.load();
    if (!e) return std::nullopt;
    return *e;
}

bool WebServer::joindre(double delai_s) {
    if (!thread_.joignable() && !demarre_.load()) return true;
    if (!thread_.joignable()) return true;
    if (!thread_.joindre_pour(delai_s)) {
        {
            // Tasks that do not end by themselves: the loop stops where it is.
            std::lock_guard l(d_->m_loop);
            if (auto* loop = d_->loop.load()) {
                // Tells _run that tasks were cut short, so that it keeps the state instead of
                // destroying the loop under them.
                d_->loop_coupee = true;
                loop->stop();
            }
        }
        if (!thread_.joindre_pour(1.0)) return false;
    }
    thread_.joindre();
    return true;
}

namespace {

Tache<> mesurer_retard(std::shared_ptr<EtatWeb> d) {
    while (d->hub->running.load() && !d->arret.load()) {
        double t0 = monotone();
        co_await http::dormir(WebServer::SONDE_S);
        // Whatever the sleep took beyond SONDE_S is the time the loop was late: waking after 0.13
        // s reports 0.03 s.
        double retard = (monotone() - t0) - WebServer::SONDE_S;
        d->hub->noter_retard_serveur(std::max(0.0, retard));
    }
}

std::shared_ptr<http::Application> create_app(EtatWeb& d) {
    auto app = std::make_shared<http::Application>(WebServer::PHOTO_MAX);
    app->intergiciel(_limiter_corps);
    if (d.intergiciel_acces) app->intergiciel(d.intergiciel_acces);
    for (auto& c : d.crochets) app->crochet(c);
    for (const auto& l : TABLE) {
        auto it = d.gestionnaires.find(l.nom);
        if (it == d.gestionnaires.end()) continue;
        app->route(l.methode, l.chemin, it->second, l.nom);
    }
    std::error_code ec;
    // The folder is tested once, when the application is built; if it is missing then, /static/
    // gets no route for the life of the server.
    if (fs::is_directory(d.ui_dir, ec)) app->statique("/static/", d.ui_dir, "static");
    return app;
}

Tache<> servir(std::shared_ptr<EtatWeb> d, std::atomic<int>* port_ecoute, std::atomic<bool>* en_service) {
    auto ex = co_await asio::this_coro::executor;
    auto app = create_app(*d);
    d->runner = std::make_shared<http::Serveur>(ex, app);
    if (d->arret.load()) throw std::runtime_error("arrêt demandé avant la fin du démarrage");
    d->site_principal = d->runner->ajouter_site(d->host, d->port);
    // Read back from the site because port 0 lets the system choose. It is published before
    // en_service, so a reader that sees the service up also sees the port.
    port_ecoute->store(d->runner->port_du_site(d->site_principal));
    en_service->store(true);
    if (d->apres_site_principal) co_await d->apres_site_principal();
    // The hook may have suspended, giving a posted stop time to run, so the flag is tested again
    // before any task is launched.
    if (d->arret.load()) throw std::runtime_error("arrêt demandé avant la fin du démarrage");
    http::lancer(ex, mesurer_retard(d), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log().warning("Sonde de retard du serveur web arrêtée : %s", x.what());
        }
    });
    for (auto& t : d->taches_de_fond) http::lancer(ex, t());
}

}  // namespace

void WebServer::_run() {
    auto d = d_;
    d->contexte = std::make_unique<asio::io_context>(1);
    d->loop.store(d->contexte.get());
    auto& ioc = *d->contexte;
    asio::co_spawn(ioc, servir(d, &port_ecoute_, &en_service_), [this, d](std::exception_ptr e) {
        if (!e) return;
        en_service_.store(false);
        const std::string texte = message_erreur(e);
        // A start cut short by stop() is the engine's own stop, not a failure.
        if (!d->arret.load()) echec_.store(std::make_shared<const std::string>(texte));
        log().exception(journal::Niveau::ERROR, e, "Serveur web impossible à démarrer (%s) : arrêt du moteur", texte);
        d->hub->log("error", "Interface web impossible (" + texte + ") — arrêt");
        Json arret = Json::object();
        arret["action"] = "shutdown";
        d->hub->push_command(arret);
        // Raised only after echec_ was decided above; raised earlier, it would make this failure
        // look like a requested stop.
        d->arret.store(true);
        if (d->runner) d->runner->arreter();
    });
    // A stop asked before the loop existed.
    if (d->arret.load()) {
        asio::post(ioc, [d] {
            if (d->runner) d->runner->arreter();
        });
    }
    try {
        // Returns when no work is left or joindre has stopped the loop; an exception escaping a
        // handler comes out here and is reported to the hub as a failed start is.
        ioc.run();
    } catch (const std::exception& x) {
        en_service_.store(false);
        if (!d->arret.load()) echec_.store(std::make_shared<const std::string>(x.what()));
        log().error("Serveur web impossible à démarrer (%s) : arrêt du moteur", x.what());
        d->hub->log("error", std::string("Interface web impossible (") + x.what() + ") — arrêt");
        Json arret = Json::object();
        arret["action"] = "shutdown";
        d->hub->push_command(arret);
    }
    en_service_.store(false);
    bool coupee = false;
    {
        // From here on nothing is posted to the loop.
        std::lock_guard l(d->m_loop);
        // Withdrawing the loop and reading loop_coupee under one lock settles the matter: joindre
        // sets the flag only while the loop is published, so no cut can come after this point.
        d->loop.store(nullptr);
        coupee = d->loop_coupee;
    }
    // The loop has ended: its objects go while this thread still runs, before the io_context.
    d->runner.reset();
    if (coupee) {
        // Its tasks were left where they stood, and work handed to other threads may still answer
        // them: the loop stays, with what they hold, until the process ends.
        garder_jusqu_a_la_fin(new std::shared_ptr<EtatWeb>(d));
        return;
    }
    // What was posted to it as it ended goes now, and with it its hold on this state.
    d->contexte.reset();
}

}  // namespace vistrel::server
