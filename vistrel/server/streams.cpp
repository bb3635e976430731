/*
 * Serves the live side of the interface: endless MJPEG answers, single pictures, clap-test
 * results, a /ws socket that pushes telemetry and sound levels and takes commands, and a /video
 * socket that forwards H.264 fragments. Handlers run on the event loop and hand frame waits,
 * captures and sound building to two pools. Each WebSocket handler starts helper tasks that share
 * its socket, so it signals them to stop and waits for them before it returns. Video fragments
 * pass through _FileVideo, a bounded queue filled by the relay's callback and emptied by a
 * coroutine on the loop. installer_flux binds the handlers to the state they share.
 */
#include "vistrel/server/streams.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vistrel/audio/clap.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/server/web_etat.hpp"

namespace vistrel::server {

namespace asio = boost::asio;

namespace fs = std::filesystem;
using http::connexion_perdue;
using http::Reponse;
using http::Requete;
using http::Tache;
using http::WebSocket;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.streams"); }

double monotone() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double murale() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The deadline is in wall-clock seconds, to be compared with murale() and not monotone(). A
// missing or non-numeric value means the connection has no deadline.
std::optional<double> echeance_de(const Requete& r) {
    auto it = r.valeurs.find("auth_expires");
    if (it == r.valeurs.end() || !it->second.is_number()) return std::nullopt;
    return it->second.get<double>();
}

Reponse prise_en_main() {
    Reponse r;
    r.prise_en_main = true;
    return r;
}

// A null picture gives an empty string.
std::string octets_de(const Jpeg& j) { return j ? std::string(j->begin(), j->end()) : std::string(); }

Reponse reponse_jpeg(const std::string& octets, const char* cache) {
    Reponse r = Reponse::texte(200, octets, "image/jpeg");
    r.fixer("Cache-Control", cache);
    return r;
}

// ---------------------------------------------------------------- MJPEG

using Attente = std::function<ImageHub(std::int64_t last_seq, double timeout)>;

// Writes one multipart answer that lasts until the hub stops, the server stops, the deadline
// passes or the peer leaves. `attente` supplies the pictures and `cle` names the view being
// watched. The headers go out first, so a later failure can only end the stream, not change its
// status.
Tache<Reponse> _mjpeg(EtatWeb& e, Requete& requete, const Attente& attente, const CleVue& cle) {
    Reponse tete;
    tete.fixer("Content-Type", std::string("multipart/x-mixed-replace; boundary=") + _BOUNDARY);
    tete.fixer("Cache-Control", "no-store, no-cache, must-revalidate");
    tete.fixer("Pragma", "no-cache");
    co_await requete.connexion->envoyer_tete(requete, tete);
    auto hub = e.hub;
    // Below the sequence numbers that follow, so the first wait does not ask for anything newer
    // than a picture already shown.
    std::int64_t last_seq = -1;
    double muet_depuis = 0.0;
    std::string derniere;
    bool a_derniere = false;
    const double intervalle = intervalle_demande(requete.query);
    const auto echeance = echeance_de(requete);
    try {
        while (hub->running.load() && !e.arret.load() && (!echeance || murale() < *echeance)) {
            // Repeated on every turn, so the hub is told of the viewer for as long as the stream
            // runs and no longer. A camera view also declares the "flux" view of the same camera.
            hub->regarder(cle);
            if (cle.genre == "camera" && cle.camera_id) hub->regarder(CleVue("flux", *cle.camera_id));
            // The wait may block for its timeout of 1 s, so it runs on the pool. last_seq is
            // captured by value: the worker thread never touches this coroutine's variables.
            auto attendre = [attente, last_seq] { return attente(last_seq, 1.0); };
            ImageHub image = co_await executeur_mjpeg().executer(attendre);
            if (image.jpeg) last_seq = image.seq;
            std::string jpeg;
            if (image.jpeg) {
                derniere = octets_de(image.jpeg);
                a_derniere = true;
                jpeg = derniere;
            } else {
                double maintenant = monotone();
                // With no new picture, the last one (or the placeholder if none has come) is
                // repeated, at most once every 2 s. Silent waits in between send nothing and go
                // back to the loop's checks.
                if (maintenant - muet_depuis < 2.0) continue;
                muet_depuis = maintenant;
                jpeg = a_derniere ? derniere : _attente_jpeg();
            }
            // Content-Length gives the picture's size alone; the closing line break belongs to the
            // multipart framing and is not counted in it.
            std::string partie = std::string("--") + _BOUNDARY + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(jpeg.size()) + "\r\n\r\n";
            partie += jpeg;
            partie += "\r\n";
            co_await requete.connexion->ecrire(partie);
            if (e.compter_appareil) e.compter_appareil(requete, jpeg.size());
            // The pause comes on top of the time spent waiting and sending, so the requested rate
            // is an upper limit.
            if (intervalle != 0) co_await http::dormir(intervalle);
        }
    } catch (...) {
        auto err = std::current_exception();
        // A viewer closing the page is the ordinary end of a stream and leaves no line in the log.
        if (!connexion_perdue(err)) log().debug("Flux MJPEG interrompu : %s", message_erreur(err));
    }
    co_return prise_en_main();
}

Tache<Reponse> _handle_stream(EtatWeb& e, Requete& r) {
    auto hub = e.hub;
    const Attente attente = [hub](std::int64_t s, double t) { return hub->wait_frame(s, t); };
    const CleVue cle("programme");
    // _mjpeg takes `attente` and `cle` by reference; awaiting it here keeps both alive until the
    // stream ends.
    co_return co_await _mjpeg(e, r, attente, cle);
}

Tache<Reponse> _handle_camera(EtatWeb& e, Requete& r) {
    auto id = EtatWeb::lire_camera_id(r.params["camera_id"]);
    if (!id) co_return Reponse::texte(404, "caméra inconnue");
    auto hub = e.hub;
    std::int64_t cam = *id;
    const Attente attente = [hub, cam](std::int64_t s, double t) { return hub->wait_camera(cam, s, t); };
    const CleVue cle("camera", cam);
    co_return co_await _mjpeg(e, r, attente, cle);
}

Tache<Reponse> _handle_synchro(EtatWeb& e, Requete& r) {
    auto id = EtatWeb::lire_camera_id(r.params["camera_id"]);
    if (!id) co_return Reponse::texte(404, "caméra inconnue");
    auto fournisseur = e.fournisseurs.synchro_provider;
    if (!fournisseur) co_return Reponse::texte(404, "vue de synchronisation indisponible");
    const double periode = 1.0 / SYNCHRO_FPS;
    std::int64_t cam = *id;
    // This source has no wait of its own, so the sleep sets the pace, on a pool thread and not on
    // the event loop. Sequence numbers are made up by adding one: -1 gives 0, then 1. The timeout
    // argument is ignored.
    const Attente attente = [fournisseur, cam, periode](std::int64_t s, double) {
        std::this_thread::sleep_for(std::chrono::duration<double>(periode));
        return ImageHub{fournisseur(cam), s + 1};
    };
    const CleVue cle("synchro", cam);
    co_return co_await _mjpeg(e, r, attente, cle);
}

// ---------------------------------------------------------------- single pictures

Tache<Reponse> _handle_snapshot(EtatWeb& e, Requete& r) {
    auto id = EtatWeb::lire_camera_id(r.params["camera_id"]);
    if (!id) co_return Reponse::texte(404, "caméra inconnue");
    e.hub->regarder(CleVue("camera", *id));
    // Takes whatever picture the hub holds now, without waiting. The view is declared just before,
    // and a camera with no picture yet gets the placeholder with status 200.
    ImageHub image = e.hub->latest_camera(*id);
    std::string jpeg = image.jpeg ? octets_de(image.jpeg) : _attente_jpeg();
    if (e.compter_appareil) e.compter_appareil(r, jpeg.size());
    co_return reponse_jpeg(jpeg, "no-store, no-cache, must-revalidate");
}

Tache<Reponse> _handle_capture(EtatWeb& e, Requete& r) {
    auto fournisseur = e.fournisseurs.capture_provider;
    if (!fournisseur) co_return Reponse::texte(404, "indisponible");
    auto id = EtatWeb::lire_camera_id(r.params["camera_id"]);
    if (!id) co_return Reponse::texte(404, "caméra inconnue");
    std::int64_t cam = *id;
    // The provider runs on the pool, with its own copy of the function and of the camera number. A
    // null picture becomes a 503, distinct from the 404 of an unknown camera.
    auto capturer = [fournisseur, cam] { return fournisseur(cam); };
    Jpeg jpeg = co_await executeur_web().executer(capturer);
    if (!jpeg) co_return Reponse::texte(503, "aucune image de cette caméra");
    co_return reponse_jpeg(octets_de(jpeg), "no-store");
}

Tache<Reponse> _handle_movement_preview(EtatWeb&, Requete& r) {
    fs::path chemin;
    try {
        // A key that chemin_apercu rejects gets the same 404 as a missing file, so the answer does
        // not tell the two apart.
        chemin = autopilot::chemin_apercu(r.params["cle"]);
    } catch (const ErreurValeur&) {
        co_return Reponse::texte(404, "404: Not Found");
    }
    // The disk is looked at on the pool to keep the event loop free. The error_code form reports a
    // failed lookup as "not a file" instead of throwing.
    auto verifier = [chemin] {
        std::error_code ec;
        return fs::is_regular_file(chemin, ec);
    };
    bool present = co_await executeur_web().executer(verifier);
    if (!present) co_return Reponse::texte(404, "404: Not Found");
    co_return Reponse::depuis_fichier(chemin);
}

// ---------------------------------------------------------------- clap test

std::shared_ptr<audio::TestClap> _test_clap(EtatWeb& e) {
    return e.fournisseurs.clap_provider ? e.fournisseurs.clap_provider() : nullptr;
}

Tache<Reponse> _handle_clap(EtatWeb& e, Requete&) {
    auto test = _test_clap(e);
    Json corps;
    if (test) {
        // With no clap test, the page still gets an object with "etat" and "essai", not an error.
        corps = test->decrire();
    } else {
        corps = Json::object();
        corps["etat"] = "vide";
        corps["essai"] = 0;
    }
    Reponse r = Reponse::json(corps);
    r.fixer("Cache-Control", "no-store");
    co_return r;
}

Tache<Reponse> _handle_clap_image(EtatWeb& e, Requete& r) {
    auto test = _test_clap(e);
    auto i = EtatWeb::lire_camera_id(r.params["i"]);
    if (!i || !test) co_return Reponse::vide(404);
    auto jpeg = test->image(*i);
    if (!jpeg) co_return Reponse::vide(404);
    Reponse rep = Reponse::texte(200, std::move(*jpeg), "image/jpeg");
    rep.fixer("Cache-Control", "no-store");
    co_return rep;
}

Tache<Reponse> _handle_clap_son(EtatWeb& e, Requete&) {
    auto test = _test_clap(e);
    std::optional<std::string> wav;
    // The lambda holds a shared pointer, so the test outlives the build even if it is replaced
    // meanwhile. With no test nothing is built, `wav` stays empty and the answer is 404.
    auto construire = [test] { return test->wav(); };
    if (test) wav = co_await executeur_web().executer(construire);
    if (!wav) co_return Reponse::vide(404);
    Reponse rep = Reponse::texte(200, std::move(*wav), "audio/wav");
    rep.fixer("Cache-Control", "no-store");
    co_return rep;
}

// ---------------------------------------------------------------- /ws

// The shared sound measurement: read at most once per 1/(2·VU_HZ) s for every page together,
// since a reading resets the peaks.
std::optional<Json> _vu_courant(EtatWeb& e) {
    auto op = e.hub->vumetres.load();
    if (!op || !*op) return std::nullopt;
    double maintenant = monotone();
    // If VU_HZ were 10, the window would be 0.05 s: a page asking 0.03 s after another gets the
    // cached measure and leaves the peaks alone.
    if (maintenant - e._vu_stamp < 0.5 / VU_HZ) {
        if (e._vu_present) return e._vu_cache;
        return std::nullopt;
    }
    e._vu_stamp = maintenant;
    Json mesure = (*op)();
    // An empty reading is remembered too, so other pages within the window do not trigger a second
    // one.
    e._vu_present = !mesure.is_null();
    e._vu_cache = mesure;
    if (!e._vu_present) return std::nullopt;
    return mesure;
}

// Reports the failure in both logs, then closes with 1011, the WebSocket code for an internal
// error. Anything thrown while reporting is swallowed, because the close must still be reached.
Tache<> _fermer_sur_panne(EtatWeb& e, const std::shared_ptr<WebSocket>& ws, std::string_view quoi,
                          const std::exception_ptr& err) {
    try {
        log().exception(journal::Niveau::ERROR, err, "%s interrompue : %s", quoi, message_erreur(err));
        e.hub->log("error", std::string(quoi) + " vers l'interface interrompue : " + nom_type(err) + " — reconnexion");
    } catch (...) {
    }
    co_await ws->fermer(1011, quoi);
}

// What each sending task of one page shares with its handler. `annule` is a single event for all
// of them: setting it wakes those that sleep and makes continuer() false.
struct Envoi {
    std::shared_ptr<WebSocket> ws;
    std::shared_ptr<http::EvenementAsync> annule;
    bool continuer(const Hub& hub) const { return hub.running.load() && !ws->ferme() && !annule->is_set(); }
};

// Sends the telemetry record and the new log lines as one message, about twelve times a second at
// most. The position in the log belongs to this connection, so each page gets the lines at its own
// pace, starting from those the hub still holds.
Tache<> _push_telemetry(EtatWeb& e, Envoi envoi) {
    auto hub = e.hub;
    std::int64_t dernier_seq = 0;
    std::shared_ptr<const Telemetry> derniere;
    double dernier_envoi = 0.0;
    while (envoi.continuer(*hub)) {
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block.
        std::exception_ptr err;
        try {
            auto record = hub->telemetry();
            auto paire = e._telemetrie_cache.texte(record);
            auto delta = hub->log_depuis(dernier_seq);
            dernier_seq = delta.dernier;
            double maintenant = monotone();
            // A turn is skipped only when the record is the same object as last time, no line is
            // new and the last message is younger than TELEMETRIE_RAPPEL_S. An idle page therefore
            // still hears from the engine regularly.
            if (!(paire.record == derniere && delta.nouvelles.empty() && maintenant - dernier_envoi < TELEMETRIE_RAPPEL_S)) {
                derniere = paire.record;
                dernier_envoi = maintenant;
                Json entrees = Json::array();
                for (auto& entree : delta.nouvelles) entrees.push_back(entree.to_json());
                const std::string journal_txt = ecrire_json(entrees, FormeJson::compacte);
                const std::string& t = *paire.texte;
                // The log is spliced into the cached text to avoid serialising the record again
                // for each page: {"a":1} becomes {"a":1,"log":[]}. An empty object is treated
                // apart, as the splice would leave a comma right after the brace.
                std::string message = t == "{}" ? "{\"log\":" + journal_txt + "}"
                                                : t.substr(0, t.size() - 1) + ",\"log\":" + journal_txt + "}";
                co_await envoi.ws->envoyer_texte(message);
                hub->telemetrie_envoyee_a.store(monotone());
            }
        } catch (...) {
            err = std::current_exception();
        }
        if (err) {
            if (!connexion_perdue(err) && !envoi.ws->ferme()) co_await _fermer_sur_panne(e, envoi.ws, "Télémétrie", err);
            co_return;
        }
        // Waiting on the event instead of sleeping lets the task end at once when the page leaves.
        co_await envoi.annule->attendre_pour(1.0 / 12.0);
    }
    // The engine stops: the lines written until then, the stop's reason among them, still reach
    // the page; the web server's stop waits for this send before it closes the connections.
    if (hub->running.load() || envoi.ws->ferme() || envoi.annule->is_set()) co_return;
    std::exception_ptr err;
    try {
        auto delta = hub->log_depuis(dernier_seq);
        if (!delta.nouvelles.empty()) {
            Json entrees = Json::array();
            for (auto& entree : delta.nouvelles) entrees.push_back(entree.to_json());
            co_await envoi.ws->envoyer_texte("{\"log\":" + ecrire_json(entrees, FormeJson::compacte) + "}");
        }
    } catch (...) {
        err = std::current_exception();
    }
    if (err && !connexion_perdue(err)) log().debug("Dernières lignes du journal non envoyées : %s", message_erreur(err));
}

// Sends the shared sound measure VU_HZ times a second at most, and nothing on turns where there is
// none. Failures are handled as in _push_telemetry, outside the catch block.
Tache<> _push_vumetres(EtatWeb& e, Envoi envoi) {
    auto hub = e.hub;
    while (envoi.continuer(*hub)) {
        std::exception_ptr err;
        try {
            if (auto mesure = _vu_courant(e)) {
                Json message = Json::object();
                message["vu"] = *mesure;
                const std::string texte = ecrire_json(message, FormeJson::compacte);
                co_await envoi.ws->envoyer_texte(texte);
            }
        } catch (...) {
            err = std::current_exception();
        }
        if (err) {
            if (!connexion_perdue(err) && !envoi.ws->ferme()) co_await _fermer_sur_panne(e, envoi.ws, "Vumètres", err);
            co_return;
        }
        co_await envoi.annule->attendre_pour(1.0 / VU_HZ);
    }
}

// A client may open and close /ws as fast as it likes: the lines of its connections are lines
// a client caused, bounded by kind for every connection together (a new connection has no
// bound of its own).
void journal_connexion(Hub& hub, const char* famille, const std::string& ligne) {
    // borner gives no value when the line is over the limit, and otherwise the number of lines
    // left out, which is added to the text.
    if (const auto omises = hub.borner(famille)) log().info("%s", journal::avec_omises(ligne, *omises));
}

// Runs one page's connection: two tasks send, a third enforces the deadline if there is one, and
// this coroutine reads commands until the socket closes. The steps after the reading loop run even
// when reading fails, and the failure is thrown again only at the end.
Tache<Reponse> _handle_ws(EtatWeb& e, Requete& r) {
    if (!r.websocket()) co_return Reponse::texte(400, "Requête WebSocket attendue");
    http::OptionsWebSocket options;
    options.message_max = WS_COMMANDES_MAX;
    options.battement_s = 20.0;
    auto ws = co_await r.connexion->accepter_websocket(r, options);
    auto ex = co_await asio::this_coro::executor;
    auto hub = e.hub;
    const double debut = monotone();
    // Read and written back in two steps. No co_await stands between them, so no other handler of
    // the event loop can change the count in the meantime.
    std::int64_t pages = hub->pages.load() + 1;
    hub->pages.store(pages);
    hub->page_vue.store(true);
    std::string pair = "?";
    if (auto d = ws->distante()) {
        auto a = d->address().to_string();
        if (!a.empty()) pair = a;
    }
    journal_connexion(*hub, "connexion interface",
                      journal::Logger::formater("Client interface connecté (%s, %d page(s))", pair, pages));
    // Its commands, and the lines they cause, are bounded apart from the other pages'.
    const std::int64_t client = hub->nouveau_client();
    Envoi envoi{ws, http::EvenementAsync::creer(ex)};
    std::shared_ptr<http::EvenementAsync> expiration;
    if (auto echeance = echeance_de(r)) {
        // A deadline already past gives 0 and not a negative wait: with a deadline of 1000 and a
        // clock at 1003, the page is closed straight away.
        double delai = std::max(0.0, *echeance - murale());
        // The values are passed as parameters, which are copied into the coroutine. Captures would
        // live in the temporary lambda and be gone after its first suspension.
        expiration = http::lancer(ex, [](Envoi envoi, double delai) -> Tache<> {
            // True means the page left before the deadline, so there is nothing to close.
            bool annule = co_await envoi.annule->attendre_pour(delai);
            if (!annule) co_await envoi.ws->fermer(1008, "Connexion expiree");
        }(envoi, delai));
    }
    auto telemetrie = http::lancer(ex, _push_telemetry(e, envoi));
    // Entries of finished connections are dropped here, at each new one, which keeps the list from
    // growing with every page ever opened.
    std::erase_if(e._telemetries, [](const auto& t) { return t.expired(); });
    e._telemetries.push_back(telemetrie);
    auto vumetres = http::lancer(ex, _push_vumetres(e, envoi));
    std::exception_ptr echec;
    try {
        for (;;) {
            auto message = co_await ws->lire();
            if (!message) break;
            // Binary messages, text that is not JSON and objects without "action" are ignored
            // without closing the connection.
            if (!message->texte) continue;
            Json valeur;
            try {
                valeur = lire_json(message->donnees);
            } catch (...) {
                continue;
            }
            if (valeur.is_object() && valeur.contains("action")) hub->push_command(valeur, client);
        }
    } catch (...) {
        echec = std::current_exception();
    }
    // The event comes first, so the sending tasks stop by themselves. They are then awaited
    // because they still use the socket and `e`; only after that is the page taken off the count.
    envoi.annule->set();
    if (!ws->ferme()) co_await ws->fermer(1000, "");
    co_await telemetrie->attendre();
    co_await vumetres->attendre();
    if (expiration) co_await expiration->attendre();
    pages = std::max<std::int64_t>(0, hub->pages.load() - 1);
    hub->pages.store(pages);
    auto code = ws->code_fermeture();
    journal_connexion(*hub, "déconnexion interface",
                      journal::Logger::formater("Client interface déconnecté après %.0f s (code %s, %d page(s))",
                                                monotone() - debut, code ? std::to_string(*code) : std::string("None"),
                                                pages));
    if (echec) std::rethrow_exception(echec);
    co_return prise_en_main();
}

// ---------------------------------------------------------------- /video

std::string mime_de(const Json& description) {
    std::string codecs = "avc1.4d0028";
    if (description.is_object() && description.contains("codecs") && description["codecs"].is_string()) {
        codecs = description["codecs"].get<std::string>();
    }
    return "video/mp4; codecs=\"" + codecs + "\"";
}

// Unknown sizes are sent as 0, so "width" and "height" are present in every init message. "marge"
// appears only when it is a number other than 0.
Json message_init(const std::optional<Json>& d) {
    Json desc = d ? *d : Json::object();
    Json m = Json::object();
    m["type"] = "init";
    m["mime"] = mime_de(desc);
    m["width"] = desc.is_object() && desc.contains("width") ? desc["width"] : Json(0);
    m["height"] = desc.is_object() && desc.contains("height") ? desc["height"] : Json(0);
    if (desc.is_object() && desc.contains("marge") && desc["marge"].is_number() && desc["marge"].get<double>() != 0) {
        m["marge"] = desc["marge"];
    }
    return m;
}

std::string repli(const std::string& raison) {
    Json m = Json::object();
    m["type"] = "fallback";
    m["raison"] = raison;
    return ecrire_json(m, FormeJson::compacte);
}

// A page that has not taken one message of its video in this time cannot keep up: it is cut
// rather than left holding its connection; the last word (the fallback) gets less.
constexpr double ENVOI_VIDEO_MAX_S = 10.0;
constexpr double REPLI_MAX_S = 2.0;

// What the loop of one /video connection waits for: the page leaving, or the next message.
struct TourVideo {
    // Set by both the reader and the pending take, so the loop waits on one event and then looks
    // at the flags to see which one came.
    std::shared_ptr<http::EvenementAsync> signal;
    bool lecteur_fini = false;
    // Keeps the number of takes under way to one: a second would compete with it for the next
    // message.
    bool attente_en_cours = false;
    std::optional<_FileVideo::Message> pris;
    // Needed beside `pris`, because an empty `pris` is itself a result: the queue was closed.
    bool pris_pret = false;
};

// Forwards one H.264 relay to one page. Without a usable camera or relay it sends a "fallback"
// message and closes normally. Otherwise it subscribes a queue to the relay and loops over its
// messages while a helper task watches for the page leaving.
Tache<Reponse> _handle_video(EtatWeb& e, Requete& r) {
    if (!r.websocket()) co_return Reponse::texte(400, "Requête WebSocket attendue");
    http::OptionsWebSocket options;
    options.message_max = WS_VIDEO_MAX;
    options.battement_s = 20.0;
    auto ws = co_await r.connexion->accepter_websocket(r, options);
    auto ex = co_await asio::this_coro::executor;
    const std::string segment = r.params["camera_id"];
    CibleVideo cible;
    // `cible` stays empty for the programme; any other segment must read as a camera number.
    if (segment != "programme") {
        auto id = EtatWeb::lire_camera_id(segment);
        if (!id) {
            const std::string message = repli("caméra inconnue");
            try {
                co_await ws->envoyer_texte(message);
            } catch (...) {
            }
            co_await ws->fermer(1000, "");
            co_return prise_en_main();
        }
        cible = *id;
    }
    const std::string nom = cible ? std::to_string(*cible) : std::string("programme");
    auto fournisseur = e.fournisseurs.video_provider;
    std::shared_ptr<video::RelaisH264> relais = fournisseur ? fournisseur(cible) : nullptr;
    if (!relais) {
        const std::string message =
            repli(cible ? "pas de flux H.264 pour cette caméra" : "programme en JPEG (pas d'encodeur matériel)");
        try {
            co_await ws->envoyer_texte(message);
        } catch (...) {
        }
        co_await ws->fermer(1000, "");
        co_return prise_en_main();
    }
    auto file = _FileVideo::creer(ex, VIDEO_FILE_MAX);
    // The callback is handed to the relay itself, so a strong pointer in it could keep the relay
    // alive through its own subscription.
    std::weak_ptr<video::RelaisH264> relais_faible = relais;
    auto recevoir = [file, relais_faible](const std::string& genre, const video::Octets& octets) {
        std::optional<Json> description;
        // The description is read when the init fragment arrives and travels with it, so the page
        // gets the one that was current at that moment.
        if (genre == "init") {
            if (auto rel = relais_faible.lock()) description = rel->description();
        }
        file->recevoir(genre, octets, std::move(description));
    };
    const std::int64_t jeton = relais->abonner(recevoir);
    log().info("Retour H.264 ouvert : caméra %s", nom);

    auto tour = std::make_shared<TourVideo>();
    tour->signal = http::EvenementAsync::creer(ex);
    // What the page sends is discarded. Reading goes on only to notice that the connection has
    // ended, which then wakes the main loop.
    auto lecteur = http::lancer(ex, [](std::shared_ptr<WebSocket> ws, std::shared_ptr<TourVideo> tour) -> Tache<> {
        while (auto m = co_await ws->lire()) {
        }
        tour->lecteur_fini = true;
        tour->signal->set();
    }(ws, tour));
    std::shared_ptr<http::EvenementAsync> attente;
    bool entete_envoye = false;
    const auto echeance = echeance_de(r);
    try {
        while (!ws->ferme()) {
            std::optional<double> reste;
            if (echeance) {
                // Computed afresh on each turn, as it also bounds the wait below: a page with no
                // video coming is still closed on time.
                reste = *echeance - murale();
                if (*reste <= 0) {
                    co_await ws->fermer(1008, "Connexion expiree");
                    break;
                }
            }
            // The take runs as its own task so that the loop can also wake for the page leaving or
            // the deadline. A take that is not finished is kept for the next turn and not started
            // again.
            if (!tour->attente_en_cours && !tour->pris_pret) {
                tour->attente_en_cours = true;
                attente = http::lancer(ex, [](std::shared_ptr<_FileVideo> file, std::shared_ptr<TourVideo> tour) -> Tache<> {
                    auto m = co_await file->prendre();
                    tour->pris = std::move(m);
                    tour->pris_pret = true;
                    tour->attente_en_cours = false;
                    tour->signal->set();
                }(file, tour));
            }
            if (!tour->lecteur_fini && !tour->pris_pret) {
                // Both flags are set before the signal, on this same loop, and nothing suspends
                // between the check above and this clear, so a wake cannot be lost.
                tour->signal->clear();
                co_await tour->signal->attendre_pour(reste);
            }
            if (tour->lecteur_fini) break;
            // The wait ran out with no message: the next turn sees the deadline and closes.
            if (!tour->pris_pret) continue;
            tour->pris_pret = false;
            auto message = std::move(tour->pris);
            tour->pris.reset();
            if (!message) break;  // the queue was closed
            // The provider is asked again for each message. Another relay, or none, means the
            // queued fragments belong to a stream that is over, so the page is told to fall back.
            auto actuel = fournisseur(cible);
            if (actuel != relais) {
                const std::string message_repli = repli("flux H.264 remplacé ou arrêté");
                co_await ws->envoyer_texte(message_repli, REPLI_MAX_S);
                break;
            }
            if (message->genre == "fin") continue;
            if (message->genre == "fallback") {
                const std::string message_repli = repli("retour vidéo saturé");
                co_await ws->envoyer_texte(message_repli, REPLI_MAX_S);
                break;
            }
            // An init is sent in a fixed order: its JSON description first, then its bytes. From
            // the second one on, a "reset" goes before them, so the page learns that a new stream
            // begins.
            if (message->genre == "init") {
                if (entete_envoye) co_await ws->envoyer_texte("{\"type\": \"reset\"}", ENVOI_VIDEO_MAX_S);
                entete_envoye = true;
                const std::string init = ecrire_json(message_init(message->description), FormeJson::compacte);
                co_await ws->envoyer_texte(init, ENVOI_VIDEO_MAX_S);
                const auto octets = message->octets ? message->octets : std::make_shared<const std::string>();
                co_await ws->envoyer_binaire(*octets, ENVOI_VIDEO_MAX_S);
                continue;
            }
            // The shared pointer is held here across the send, because the bytes must stay valid
            // until it completes.
            const auto octets = message->octets ? message->octets : std::make_shared<const std::string>();
            co_await ws->envoyer_binaire(*octets, ENVOI_VIDEO_MAX_S);
        }
    } catch (...) {
        auto err = std::current_exception();
        if (!connexion_perdue(err)) log().warning("Retour H.264 caméra %s interrompu : %s", nom, message_erreur(err));
    }
    // Closing the queue first ends a pending take, and fragments that still arrive before the
    // unsubscription are dropped. Both helper tasks are awaited last, since they use the socket
    // and the queue.
    file->fermer();
    relais->desabonner(jeton);
    // Closing ends the reader; a pending take ends with the queue's closing.
    if (!ws->ferme()) co_await ws->fermer(1000, "");
    co_await lecteur->attendre();
    // Null when the loop ended before it ever started a take.
    if (attente) co_await attente->attendre();
    log().info("Retour H.264 fermé : caméra %s", nom);
    co_return prise_en_main();
}

}  // namespace

// ---------------------------------------------------------------- module functions

double intervalle_demande(const std::vector<std::pair<std::string, std::string>>& query) {
    // Only the first "fps" counts, stripped of surrounding blanks. "fps=5" gives 0.2 s if FPS_MAX
    // is above 5; "abc", "0.05", an infinite value or one at or above FPS_MAX gives 0, which means
    // no added pause.
    std::string texte;
    for (auto& [n, v] : query) {
        if (n == "fps") {
            texte = v;
            break;
        }
    }
    auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t a = 0, b = texte.size();
    while (a < b && blanc(texte[a])) ++a;
    while (b > a && blanc(texte[b - 1])) --b;
    double fps = 0.0;
    if (!lire_decimal(std::string_view(texte).substr(a, b - a), fps)) return 0.0;
    if (std::isfinite(fps) && fps >= 0.1 && fps < FPS_MAX) return 1.0 / fps;
    return 0.0;
}

http::PoolTravail& executeur_mjpeg() {
    // Created at first use and shared by every MJPEG stream. It is separate from executeur_web so
    // that waits for frames do not hold up captures and file checks.
    static http::PoolTravail pool("mjpeg-attente", MJPEG_FILS);
    return pool;
}

http::PoolTravail& executeur_web() {
    static http::PoolTravail pool("web-travail", 4);
    return pool;
}

const std::string& _attente_jpeg() {
    // Encoded once, at first use: a plain dark grey picture 320 wide and 180 high. If encoding
    // fails the string is empty, and it stays so for the life of the process.
    static const std::string attente = [] {
        cv::Mat image(180, 320, CV_8UC3, cv::Scalar(18, 18, 18));
        std::vector<unsigned char> octets;
        try {
            if (!cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, 70})) return std::string();
        } catch (...) {
            return std::string();
        }
        return std::string(octets.begin(), octets.end());
    }();
    return attente;
}

// ---------------------------------------------------------------- _FileVideo

std::shared_ptr<_FileVideo> _FileVideo::creer(asio::any_io_executor loop, std::size_t max_fragments,
                                              std::size_t max_octets) {
    return std::shared_ptr<_FileVideo>(new _FileVideo(std::move(loop), max_fragments, max_octets));
}

_FileVideo::_FileVideo(asio::any_io_executor loop, std::size_t max_fragments, std::size_t max_octets)
    : _loop(loop), _max_fragments(max_fragments), _max_octets(max_octets), _event(http::EvenementAsync::creer(loop)) {}

// Called by the relay's side, it never waits for the reader. A queue that would overflow is
// emptied and left with a single "fallback" message, and everything after that is ignored.
void _FileVideo::recevoir(const std::string& genre, std::shared_ptr<const std::string> octets,
                          std::optional<Json> description) {
    // Measured before the pointer is moved into the queue.
    const std::size_t n = octets ? octets->size() : 0;
    bool reveiller = false;
    {
        std::lock_guard l(_verrou);
        if (_fermee || _saturee) return;
        // With a limit of 1000 bytes and 900 waiting, a fragment of 200 would make 1100, so the
        // queue saturates. Skipping just that fragment would leave a hole in the stream.
        if (_file.size() >= _max_fragments || _octets + n > _max_octets) {
            _file.clear();
            _octets = 0;
            _saturee = true;
            _file.push_back({"fallback", std::make_shared<const std::string>(), std::nullopt});
        } else {
            _file.push_back({genre, std::move(octets), std::move(description)});
            _octets += n;
        }
        // One wake serves every message added until the reader finds the queue empty, so a burst
        // of fragments posts to the event loop once.
        reveiller = !_reveil_prevu;
        _reveil_prevu = true;
        if (reveiller) ++_reveils;
    }
    if (reveiller) {
        // Held while posting, so that once fermer() has set the flag under the same lock, no
        // producer posts to the event loop any more.
        std::lock_guard p(_poste);
        if (!_plus_de_reveil) _event->set_depuis_ailleurs();
    }
}

// Returns the oldest message, waiting if there is none, or nothing once the queue is closed.
// Messages left at closing are not delivered.
Tache<std::optional<_FileVideo::Message>> _FileVideo::prendre() {
    for (;;) {
        {
            std::lock_guard l(_verrou);
            if (_fermee) co_return std::nullopt;
            if (!_file.empty()) {
                Message m = std::move(_file.front());
                _file.pop_front();
                // Counted from `m`, as the queue's own entry has been moved from and removed.
                _octets -= m.octets ? m.octets->size() : 0;
                co_return m;
            }
            // Done under the lock that saw the queue empty: a message added later finds the flag
            // down and posts a new wake. A wake that arrives late only costs one more turn of the
            // loop.
            _reveil_prevu = false;
            _event->clear();
        }
        // Awaited outside the lock, otherwise producers would be blocked for as long as the reader
        // sleeps.
        co_await _event->attendre();
    }
}

// Refuses new messages first, then forbids further wakes, and finally wakes the reader itself so
// that a pending prendre() returns empty.
void _FileVideo::fermer() {
    {
        std::lock_guard l(_verrou);
        _fermee = true;
        _file.clear();
        _octets = 0;
    }
    {
        std::lock_guard p(_poste);
        _plus_de_reveil = true;
    }
    _event->set();
}

std::size_t _FileVideo::taille() const {
    std::lock_guard l(_verrou);
    return _file.size();
}

std::size_t _FileVideo::octets() const {
    std::lock_guard l(_verrou);
    return _octets;
}

bool _FileVideo::saturee() const {
    std::lock_guard l(_verrou);
    return _saturee;
}

std::size_t _FileVideo::reveils() const {
    std::lock_guard l(_verrou);
    return _reveils;
}

// ---------------------------------------------------------------- registration

void installer_flux(EtatWeb& etat) {
    // The handlers are stored in `etat` and keep a plain pointer to it, so it must stay at the
    // same address for as long as they may be called.
    EtatWeb* e = &etat;
    auto& g = etat.gestionnaires;
    g["_handle_stream"] = [e](Requete& r) { return _handle_stream(*e, r); };
    g["_handle_ws"] = [e](Requete& r) { return _handle_ws(*e, r); };
    g["_handle_camera"] = [e](Requete& r) { return _handle_camera(*e, r); };
    g["_handle_video"] = [e](Requete& r) { return _handle_video(*e, r); };
    g["_handle_snapshot"] = [e](Requete& r) { return _handle_snapshot(*e, r); };
    g["_handle_synchro"] = [e](Requete& r) { return _handle_synchro(*e, r); };
    g["_handle_clap"] = [e](Requete& r) { return _handle_clap(*e, r); };
    g["_handle_clap_image"] = [e](Requete& r) { return _handle_clap_image(*e, r); };
    g["_handle_clap_son"] = [e](Requete& r) { return _handle_clap_son(*e, r); };
    g["_handle_movement_preview"] = [e](Requete& r) { return _handle_movement_preview(*e, r); };
    g["_handle_capture"] = [e](Requete& r) { return _handle_capture(*e, r); };
}

}  // namespace vistrel::server
