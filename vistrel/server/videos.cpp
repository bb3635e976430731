/*
 * Answers the video library's requests: the catalogue's snapshot and actions, a clip's file, and a
 * clip's strip as JPEG. installer_videos registers the handlers in the shared state, and each one
 * takes the service from there, answering 503 when it is absent. The handlers are coroutines on
 * the server's loop: path lookups and strip making go to executeur_api(), while a catalogue action
 * is awaited through its completion. Finished strips go into a mutex-guarded cache. Failures of
 * known kinds become 400 or 404 replies, and others travel on unchanged.
 */
#include "vistrel/server/videos.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/api.hpp"
#include "vistrel/videos/clips.hpp"
#include "vistrel/videos/catalogue.hpp"

namespace vistrel::server {

using http::ErreurHttp;
using http::Reponse;
using http::Requete;
using http::Tache;

namespace {

// Strips made, shared by every server of the process.
struct CacheBandes {
    // Guards both containers, which must change together: ordre holds exactly the keys of bandes,
    // in the order they entered.
    std::mutex m;
    std::deque<WebVideos::CleBande> ordre;
    std::map<WebVideos::CleBande, std::shared_ptr<const std::string>> bandes;

    // Hands out shared ownership, so a strip being sent stays valid even if ranger evicts it
    // meanwhile; a null pointer means a miss.
    std::shared_ptr<const std::string> lire(const WebVideos::CleBande& cle) {
        std::lock_guard l(m);
        auto it = bandes.find(cle);
        return it == bandes.end() ? nullptr : it->second;
    }
    void ranger(const WebVideos::CleBande& cle, std::shared_ptr<const std::string> jpeg) {
        std::lock_guard l(m);
        // Room is made before the insertion, so the map never exceeds BANDES_MAX: with 64 strips
        // held, the oldest goes, 63 remain, and a new one brings it back to 64.
        if (bandes.size() >= WebVideos::BANDES_MAX && !ordre.empty()) {
            bandes.erase(ordre.front());
            ordre.pop_front();
        }
        // A key already held (two misses at once) keeps its place; the later bytes win.
        auto [it, nouvelle] = bandes.insert_or_assign(cle, std::move(jpeg));
        // Only a new key is queued, so ordre never names a key twice.
        if (nouvelle) ordre.push_back(cle);
    }
};

CacheBandes& cache() {
    static CacheBandes c;
    return c;
}

// The message of a failure of the four kinds the library answers itself (invalid value,
// missing key, wrong type, input/output); none for any other.
std::optional<std::string> refus_connu(std::exception_ptr e) {
    // The pointer must not be null; both callers come here only after a catch has filled it.
    try {
        std::rethrow_exception(e);
    } catch (const ErreurValeur& x) {
        return std::string(x.what());
    } catch (const ErreurCle& x) {
        return std::string(x.what());
    } catch (const ErreurType& x) {
        return std::string(x.what());
    } catch (const ErreurOS& x) {
        return std::string(x.what());
    } catch (const nlohmann::json::type_error& x) {
        return std::string(x.what());
    } catch (const nlohmann::json::out_of_range& x) {
        return std::string(x.what());
    } catch (const std::filesystem::filesystem_error& x) {
        return std::string(x.what());
    } catch (...) {
        return std::nullopt;
    }
}

Reponse refus_json(const std::string& message) { return Reponse::json(Json{{"ok", false}, {"message", message}}, 400); }

// Waits on the loop for a request the catalogue's thread completes.
Tache<Json> attendre(std::shared_ptr<videos::Achevement> achevement) {
    auto ex = co_await asio::this_coro::executor;
    auto fini = http::EvenementAsync::creer(ex);
    auto guichet = std::make_shared<http::Guichet>(ex);
    // Closes the guichet on every way out, including an exception or the coroutine's destruction
    // while it is suspended.
    struct Fermer {
        std::shared_ptr<http::Guichet> g;
        ~Fermer() { g->fermer(); }
    } fermer{guichet};
    // The callback holds shared pointers rather than references into this frame, so it stays valid
    // if it is called after the coroutine has gone.
    achevement->quand_fini([guichet, fini] { guichet->poster([fini] { fini->set(); }); });
    co_await fini->attendre();
    co_return achevement->resultat();
}

Tache<Reponse> _handle_videos(EtatWeb& e, Requete& r) {
    const auto service = e.fournisseurs.videos_provider;
    if (!service) throw ErreurHttp(503, "Catalogue vidéo indisponible");
    videos::CatalogueVideos& catalogue = service->catalogue();
    if (r.methode == "GET" || r.methode == "HEAD") co_return Reponse::json(catalogue.snapshot());
    // The request's completion is held until its failure has been read: the exception it carries
    // is then let go after that read in an order ThreadSanitizer sees (an exception_ptr counts its
    // references in the uninstrumented library, the completion's shared_ptr in our code).
    std::shared_ptr<videos::Achevement> achevement;
    std::exception_ptr echec;
    try {
        const std::string texte = co_await r.corps();
        const Json corps = lire_json(texte);
        if (!corps.is_object()) throw ErreurValeur("Requête invalide");
        auto it = corps.find("action");
        // A missing or non-text action becomes an empty string, which is not in the list, so it
        // gets the same refusal as an unknown one.
        const std::string action = it != corps.end() && it->is_string() ? it->get<std::string>() : std::string();
        const auto& actions = WebVideos::ACTIONS();
        if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
            throw ErreurValeur("Action vidéo inconnue");
        }
        // Choosing the folder is reserved for a local connection; the check comes before demander,
        // so a remote request queues nothing.
        if (action == "dossier" && !access::WebAccess::is_local_connection(r)) {
            throw ErreurHttp(403, "Choisissez le dossier depuis l'application sur le PC");
        }
        achevement = catalogue.demander(action, corps);
        Json resultat = co_await attendre(achevement);
        // The service is told only once the catalogue's request has succeeded, on an executor
        // thread so the loop stays free, and the reply waits for it.
        if (action == "dossier") {
            const auto prevenir = [service] { return service->dossier_videos_choisi(); };
            co_await executeur_api().executer(prevenir);
        }
        co_return Reponse::json(resultat);
    } catch (const ErreurHttp&) {
        throw;
    } catch (...) {
        echec = std::current_exception();
    }
    auto message = refus_connu(echec);
    if (!message) std::rethrow_exception(echec);
    co_return refus_json(*message);
}

Tache<Reponse> _handle_video_file(EtatWeb& e, Requete& r) {
    const auto service = e.fournisseurs.videos_provider;
    if (!service) throw ErreurHttp(503, "503: Service Unavailable");
    auto ligne = service->catalogue().trouver(r.params["ident"]);
    if (!ligne) throw ErreurHttp(404, "404: Not Found");
    // Runs on another thread, so it owns a copy of the row and a share of the service.
    const auto situer = [service, ligne = *ligne] { return service->catalogue().chemin(ligne); };
    std::filesystem::path chemin;
    try {
        chemin = co_await executeur_api().executer(situer);
    } catch (const ErreurValeur&) {
        throw ErreurHttp(404, "Vidéo indisponible");
    } catch (const ErreurOS&) {
        throw ErreurHttp(404, "Vidéo indisponible");
    }
    Reponse rep = Reponse::depuis_fichier(chemin);
    rep.fixer("Cache-Control", "no-store");
    co_return rep;
}

Tache<Reponse> _handle_video_strip(EtatWeb& e, Requete& r) {
    const auto service = e.fournisseurs.videos_provider;
    if (!service) throw ErreurHttp(503, "503: Service Unavailable");
    auto ligne = service->catalogue().trouver(r.params["ident"]);
    if (!ligne) throw ErreurHttp(404, "404: Not Found");
    const WebVideos::CleBande cle = WebVideos::cle_bande(*ligne);
    std::shared_ptr<const std::string> jpeg = cache().lire(cle);
    // The cache lock is not held while the strip is made, so two requests missing together both do
    // the work and ranger settles the duplicate.
    if (!jpeg) {
        std::exception_ptr echec;
        try {
            const auto situer = [service, ligne = *ligne] { return service->catalogue().chemin(ligne); };
            const std::filesystem::path chemin = co_await executeur_api().executer(situer);
            const auto faire = [chemin] { return std::make_shared<const std::string>(WebVideos::_frise_jpeg(chemin)); };
            jpeg = co_await executeur_api().executer(faire);
        } catch (...) {
            echec = std::current_exception();
        }
        if (echec) {
            auto message = refus_connu(echec);
            if (!message) std::rethrow_exception(echec);
            // A known failure answers 404 here, where the catalogue's actions answer 400. Nothing
            // was cached, so the next request tries again.
            throw ErreurHttp(404, "Frise indisponible : " + *message);
        }
        cache().ranger(cle, jpeg);
    }
    Reponse rep = Reponse::texte(200, *jpeg, "image/jpeg");
    rep.fixer("Cache-Control", "private, max-age=3600");
    co_return rep;
}

}  // namespace

const std::vector<std::string>& WebVideos::ACTIONS() {
    static const std::vector<std::string> a = {"dossier",  "actualiser", "ordre",    "activer",
                                               "renommer", "decouper",   "supprimer"};
    return a;
}

// Turns a row into its cache key. A row with id "a1" and a null signature gives ("a1", "None"); a
// value that is neither text nor null enters as its JSON text.
WebVideos::CleBande WebVideos::cle_bande(const Json& ligne) {
    auto texte = [&](const char* nom) -> std::string {
        auto it = ligne.find(nom);
        if (it == ligne.end() || it->is_null()) return "None";
        if (it->is_string()) return it->get<std::string>();
        return ecrire_json(*it);
    };
    return {texte("id"), texte("signature")};
}

// Both ways imencode can fail, a false return and a cv::Exception, end in one ErreurValeur, a kind
// refus_connu recognises.
std::string WebVideos::_frise_jpeg(const std::filesystem::path& chemin) {
    const cv::Mat image = videos::bande(chemin);
    std::vector<std::uint8_t> octets;
    bool ok = false;
    try {
        ok = cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, QUALITE_FRISE});
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) throw ErreurValeur("encodage de la frise impossible");
    return std::string(octets.begin(), octets.end());
}

std::vector<WebVideos::CleBande> WebVideos::bandes_en_cache() {
    std::lock_guard l(cache().m);
    return {cache().ordre.begin(), cache().ordre.end()};
}

// The names must match those in web.cpp's TABLE, or the paths are not routed. The handlers keep a
// plain pointer to the state, which must outlive them.
void installer_videos(EtatWeb& e) {
    EtatWeb* etat = &e;
    e.gestionnaires["_handle_videos"] = [etat](Requete& r) { return _handle_videos(*etat, r); };
    e.gestionnaires["_handle_video_file"] = [etat](Requete& r) { return _handle_video_file(*etat, r); };
    e.gestionnaires["_handle_video_strip"] = [etat](Requete& r) { return _handle_video_strip(*etat, r); };
}

}  // namespace vistrel::server
