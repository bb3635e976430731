/*
 * Fills the web state's handler table with the coroutines behind the JSON routes, and holds the
 * small parsers they share. A typical request checks that its provider is set, reads and validates
 * its input on the loop, runs the provider there or on a worker, then wraps the value as JSON.
 * Providers live in EtatWeb, which the handlers reach by plain pointer, so it must outlive them
 * and their running coroutines. One WebAPI object is shared by the handlers that hand work to it.
 * Discovery can also stream: the scan's threads post into a queue that the loop drains to the
 * client line by line.
 */
#include "vistrel/server/api.hpp"

#include <cctype>
#include <cstdint>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/dossiers.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/simulation_groupes.hpp"

namespace vistrel::server {

using http::connexion_perdue;
using http::ErreurHttp;
using http::Reponse;
using http::Requete;
using http::Tache;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.api"); }

// A section of the configuration, or an empty object.
Json section(const Json& cfg, const char* nom) {
    // Only a missing section, or a configuration that is not an object, gives {}. A section that
    // is present is returned as it stands, whatever its type, and as a copy that no longer depends
    // on cfg.
    if (cfg.is_object()) {
        auto it = cfg.find(nom);
        if (it != cfg.end()) return *it;
    }
    return Json::object();
}

// A read route over a provider called on the loop: its value, or `absent` without it.
http::Gestionnaire lecture_directe(const std::function<Json()>* provider, Json absent) {
    // The pointer is followed at each request, so a provider set or replaced after installation is
    // seen. The function it points to must stay at the same address for as long as the handler
    // exists.
    return [provider, absent](Requete&) -> Tache<Reponse> {
        if (!*provider) co_return Reponse::json(absent);
        co_return Reponse::json((*provider)());
    };
}

// The same for a provider that may block: a fast call on a worker.
http::Gestionnaire lecture_executee(std::shared_ptr<WebAPI> api, const std::function<Json()>* provider,
                                    Json absent) {
    return [api, provider, absent](Requete&) -> Tache<Reponse> {
        if (!*provider) co_return Reponse::json(absent);
        // The copy is taken before the wait: the worker calls it even if the provider in the web
        // state is replaced meanwhile.
        const std::function<Json()> appel = *provider;
        Json valeur = co_await api->_executer(appel);
        co_return Reponse::json(valeur);
    };
}

// The result is a view into the argument, so the text behind it must outlive it; passing a
// temporary string and keeping the result would dangle.
std::string_view sans_blancs(std::string_view t) {
    const char* blancs = " \t\r\n\f\v";
    auto d = t.find_first_not_of(blancs);
    // A text of blanks alone has no first character to keep; without this return, d would be npos
    // and substr would throw.
    if (d == std::string_view::npos) return {};
    auto f = t.find_last_not_of(blancs);
    return t.substr(d, f - d + 1);
}

// Anything but false, null, zero, an empty text, array or object.
bool vrai(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    // Integers and floating-point numbers are both compared as double, so 0, 0.0 and -0.0 all
    // count as false.
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Only the remaining kinds of the JSON library, binary and discarded values, get this far.
    return true;
}

// Built at the first call, then shared by reference: the common answer of the actions whose
// provider is not set.
const Json& indisponible_ok() {
    static const Json v = {{"ok", false}, {"raison", "indisponible"}};
    return v;
}

// A photo upload is read in pieces of this size at most.
constexpr std::size_t PHOTO_MORCEAU = 262144;

// The media type of a request: its Content-Type without parameters, in lower case.
std::string type_media(const Requete& r) {
    // Kept in a named string because the views below point into it. Without a ';', find gives npos
    // and substr keeps the whole text. For example "Application/JSON; charset=utf-8" becomes
    // "application/json".
    const std::string brut = r.entete("Content-Type").value_or("");
    std::string t(sans_blancs(std::string_view(brut).substr(0, brut.find(';'))));
    // std::tolower is undefined for negative values other than EOF, hence the passage through
    // unsigned char for bytes above 127.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

using Decouverte = std::function<Json(bool, const std::function<void(Json)>&)>;
using Trouve = std::function<void(Json)>;

// The scan of one streamed answer: its result, or its failure, as the last message.
Tache<> scanner(std::shared_ptr<WebAPI> api, Decouverte provider, Trouve trouve, bool deep,
                std::shared_ptr<http::FileAsync<Json>> file, std::shared_ptr<http::Annulation> annulation) {
    // The key "fin" is what tells the reading loop to stop, so both success and failure must set
    // it.
    Json fin = Json::object();
    try {
        const auto appel = [provider, trouve, deep] { return provider(deep, trouve); };
        // `deep` also serves as the slow-call flag of _executer. The raw pointer stays valid
        // during the wait because this coroutine's frame holds the shared_ptr.
        fin["fin"] = co_await api->_executer(appel, deep, annulation.get());
    } catch (const http::Annulee&) {
        co_return;  // the answer has gone: nothing more to say
    } catch (const std::exception& e) {
        // A failure still sends "fin", with an empty list, and puts the shortened reason beside
        // it: {"fin":[],"erreur":"..."}. The head has already gone out, so an HTTP status can no
        // longer report it.
        fin = Json::object();
        fin["fin"] = Json::array();
        fin["erreur"] = tronquer(e.what(), 200);
    }
    file->pousser(std::move(fin));
}

// One JSON line per device as it is found, then the whole list (or the failure).
Tache<Reponse> _discover_flux(EtatWeb* etat, std::shared_ptr<WebAPI> api, Decouverte provider, Requete& r,
                              bool deep) {
    auto ex = co_await asio::this_coro::executor;
    // Queue and door are shared pointers because the callback below holds copies of them: a scan
    // thread may still report after this coroutine has ended.
    auto file = std::make_shared<http::FileAsync<Json>>(ex);
    auto guichet = std::make_shared<http::Guichet>(ex);
    // Called from the scan's threads: it only posts, so the queue is touched on the loop alone,
    // and a report arriving after the answer has ended is dropped.
    const Trouve trouve = [guichet, file](Json appareil) {
        Json message = Json::object();
        message["appareil"] = std::move(appareil);
        guichet->poster([file, message]() { file->pousser(message); });
    };
    auto annulation = std::make_shared<http::Annulation>();

    Reponse tete;
    tete.fixer("Content-Type", "application/x-ndjson");
    tete.fixer("Cache-Control", "no-store");
    // The head leaves before the scan starts, so the client can begin reading at once. From here
    // on the status is fixed.
    co_await r.connexion->envoyer_tete(r, tete);

    // Launched beside this coroutine rather than awaited, so that devices can be written out while
    // the scan is still running.
    auto tache = http::lancer(ex, scanner(api, provider, trouve, deep, file, annulation));
    // However the loop below is left (client gone, server stopping), the scan's wait goes.
    struct Fin {
        std::shared_ptr<http::EvenementAsync> tache;
        std::shared_ptr<http::Annulation> annulation;
        std::shared_ptr<http::Guichet> guichet;
        ~Fin() {
            // The door closes first, so that late reports are dropped; the wait is then cancelled
            // only if the scan task has not already finished. As a destructor, this also runs when
            // an exception leaves the loop.
            guichet->fermer();
            if (!tache->is_set()) annulation->annuler();
        }
    } fin{tache, annulation, guichet};
    try {
        for (;;) {
            // An empty result means nothing came within the delay. That is the chance to notice a
            // stop or a cut connection; with an unbounded wait, a scan that finds nothing would
            // hide both.
            std::optional<Json> message = co_await file->prendre_pour(0.25);
            if (!message) {
                if (etat->arret.load() || r.connexion->coupee()) break;
                continue;
            }
            // Device messages carry only "appareil", so they cannot be taken for the last one.
            const bool dernier = message->contains("fin");
            // The line break ends the record, as NDJSON requires; the text is held in a local so
            // that it lives through the write.
            const std::string ligne = ecrire_json(*message, FormeJson::ligne) + "\n";
            co_await r.connexion->ecrire(ligne);
            if (dernier) break;
        }
    } catch (...) {
        // A client that leaves is a normal end of the stream; other failures go on to the caller.
        if (!connexion_perdue(std::current_exception())) throw;
    }
    Reponse rep;
    // Marks the answer as already written: its head and lines went out through r.connexion above.
    rep.prise_en_main = true;
    co_return rep;
}

}  // namespace

// Reads "name:number" pairs separated by commas: "a:12, b:7" gives {"a":12,"b":7}. A malformed
// piece is skipped without spoiling the others, so the worst input gives an empty object.
Json lire_curseurs(std::string_view depuis) {
    Json curseurs = Json::object();
    std::size_t debut = 0;
    // The last piece sets debut to size + 1, which ends the loop. debut equal to size is still
    // allowed: it is the empty piece of an empty text or after a trailing comma, and it is skipped
    // below.
    while (debut <= depuis.size()) {
        auto fin = depuis.find(',', debut);
        if (fin == std::string_view::npos) fin = depuis.size();
        std::string_view piece = depuis.substr(debut, fin - debut);
        debut = fin + 1;
        auto deux_points = piece.find(':');
        // The cut is at the first colon: "a:1:2" has the key "a" and the value "1:2", which the
        // digit test then refuses. Without a colon the whole piece is the key and the value stays
        // empty.
        std::string_view cle = sans_blancs(piece.substr(0, deux_points));
        std::string_view valeur =
            deux_points == std::string_view::npos ? std::string_view{} : sans_blancs(piece.substr(deux_points + 1));
        // The largest 64-bit unsigned number has 20 digits, so a longer value is refused outright,
        // even if it only has leading zeros.
        if (cle.empty() || valeur.empty() || valeur.size() > 20) continue;
        std::uint64_t n = 0;
        bool ok = true;
        for (char c : valeur) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            const auto chiffre = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, since unsigned overflow would wrap silently. At n =
            // 1844674407370955161 a further 5 passes and gives UINT64_MAX exactly; a further 6
            // lowers the bound to 1844674407370955160 and is refused.
            if (n > (UINT64_MAX - chiffre) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + chiffre;
        }
        if (!ok) continue;
        // When a name comes twice, the last valid value wins.
        curseurs[std::string(cle)] = n;
    }
    return curseurs;
}

// Reads a signed 64-bit number with optional blanks around it: " -42 " gives -42. A sign alone, a
// blank after the sign, any other character or a value out of range gives nothing.
std::optional<std::int64_t> lire_identifiant(std::string_view texte) {
    std::string_view t = sans_blancs(texte);
    bool negatif = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negatif = t[0] == '-';
        t.remove_prefix(1);
    }
    // Nineteen digits reach at most 9999999999999999999, below UINT64_MAX, so the sum in the loop
    // cannot overflow and needs no test there.
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus.
    const std::uint64_t borne = negatif ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    if (n > borne) return std::nullopt;
    // INT64_MIN is returned by name because its magnitude does not fit in int64_t, so it cannot be
    // made by negating a converted n.
    if (negatif) return n == borne ? INT64_MIN : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

// Names the one action a field-of-view request asks for. The order of the tests is the priority:
// {"courbe":true,"reset":true} is a "courbe". A member that is present but false, null or empty
// does not count.
std::string choix_fov(const Json& corps) {
    auto present = [&](const char* nom) -> const Json* {
        auto it = corps.find(nom);
        return it == corps.end() ? nullptr : &*it;
    };
    if (auto v = present("courbe"); v && vrai(*v)) return "courbe";
    // The target zoom itself: 0, the widest, counts.
    if (auto v = present("aller_zoom"); v && (vrai(*v) || v->is_number())) return "aller_zoom";
    if (auto v = present("recadrage"); v && vrai(*v)) return "recadrage";
    if (auto v = present("reset"); v && vrai(*v)) return "reset";
    // No action named: the handler then turns to the general fov_provider.
    return {};
}

// Created at the first call and kept until the program ends. The journal and version routes use it
// directly, without going through WebAPI.
http::PoolTravail& executeur_api() {
    static http::PoolTravail pool("web-api", API_FILS);
    return pool;
}

Tache<Json> _payload_objet(Requete& requete) {
    // Awaited outside the try, so an error raised while the body is being read keeps its own
    // status instead of becoming "JSON illisible".
    std::string corps = co_await requete.corps();
    Json valeur;
    try {
        valeur = lire_json(corps);
    } catch (const std::exception&) {
        throw ErreurHttp(400, "JSON illisible");
    }
    // Callers look up members by name, so valid JSON such as [] or 12 is refused here, once for
    // them all.
    if (!valeur.is_object()) throw ErreurHttp(400, "Objet JSON attendu");
    co_return valeur;
}

void installer_api(EtatWeb& e) {
    EtatWeb* etat = &e;
    auto api = std::make_shared<WebAPI>();
    // A reference into the web state, not a copy: the read routes below keep the addresses of its
    // members.
    const FournisseursWeb& f = e.fournisseurs;
    auto& g = e.gestionnaires;

    g["_handle_state"] = [etat](Requete&) -> Tache<Reponse> {
        // Before any telemetry exists, the route answers with a default-built one, so the client
        // gets the same kind of object.
        auto t = etat->hub->telemetry();
        co_return Reponse::json(t ? t->to_dict() : Telemetry{}.to_dict());
    };
    g["_handle_config"] = [etat](Requete&) -> Tache<Reponse> {
        Json cfg = etat->fournisseurs.config_provider ? etat->fournisseurs.config_provider() : Json::object();
        Json corps = Json::object();
        // Only these three sections are sent; the rest of the configuration does not leave through
        // this route.
        corps["framing"] = section(cfg, "framing");
        corps["pid"] = section(cfg, "pid");
        corps["target"] = section(cfg, "target");
        co_return Reponse::json(corps);
    };
    Json indisponible = {{"available", false}};
    // These three may block and go to a worker. The three after them run on the loop itself, where
    // a slow provider would hold up the other requests.
    g["_handle_sources"] = lecture_executee(api, &f.sources_provider, Json::array());
    g["_handle_image"] = lecture_executee(api, &f.imaging_provider, indisponible);
    g["_handle_vformat"] = lecture_executee(api, &f.vformat_provider, indisponible);
    g["_handle_cameras"] = lecture_directe(&f.saved_provider, Json::array());
    g["_handle_stream_status"] = lecture_directe(&f.stream_provider, Json{{"active", false}});
    g["_handle_identities"] = lecture_directe(&f.identities_provider, Json::array());

    g["_handle_trace"] = [etat](Requete& r) -> Tache<Reponse> {
        const auto& trace = etat->fournisseurs.trace_provider;
        if (!trace) co_return Reponse::json(Json{{"echanges", Json::array()}});
        Json curseurs = lire_curseurs(r.param("depuis").value_or(""));
        // Set after the parsing, so it replaces a cursor that the client might have sent under the
        // same name.
        if (r.param("lectures") == std::optional<std::string>("1")) curseurs["_lectures"] = 1;
        co_return Reponse::json(trace(curseurs));
    };
    g["_handle_position"] = [etat, api](Requete& r) -> Tache<Reponse> {
        const auto& position = etat->fournisseurs.position_provider;
        if (!position) co_return Reponse::json(Json{{"available", false}});
        // Stays empty when the request names no camera, and the provider receives it so. A
        // camera_id that is present but unreadable is an error, not an absence.
        std::optional<std::int64_t> camera;
        if (auto texte = r.param("camera_id")) {
            camera = lire_identifiant(*texte);
            if (!camera) throw ErreurHttp(400, "Identifiant de caméra invalide");
        }
        const auto lire = [position, camera] { return position(camera); };
        Json valeur = co_await api->_executer(lire, true);
        co_return Reponse::json(valeur);
    };
    g["_handle_fov"] = [etat, api](Requete& r) -> Tache<Reponse> {
        const FournisseursWeb& fw = etat->fournisseurs;
        // fov_provider opens the whole route: without it even a reset is answered as unavailable,
        // and the body is not read.
        if (!fw.fov_provider) co_return Reponse::json(indisponible_ok());
        Json corps = co_await _payload_objet(r);
        const std::string choix = choix_fov(corps);
        // Handled apart because its provider takes no argument, unlike the four below.
        if (choix == "reset") {
            if (!fw.fov_reset_provider) co_return Reponse::json(indisponible_ok());
            const std::function<Json()> remettre = fw.fov_reset_provider;
            Json valeur = co_await api->_executer(remettre);
            co_return Reponse::json(valeur);
        }
        // Binds to the member in the web state without copying it; the copy is made when `appel`
        // captures p, before the wait.
        const std::function<Json(const Json&)>& p = choix == "courbe"       ? fw.fov_courbe_provider
                                                    : choix == "aller_zoom" ? fw.fov_zoom_provider
                                                    : choix == "recadrage"  ? fw.fov_recadrage_provider
                                                                            : fw.fov_provider;
        if (!p) co_return Reponse::json(indisponible_ok());
        const auto appel = [p, corps] { return p(corps); };
        Json valeur = co_await api->_executer(appel);
        co_return Reponse::json(valeur);
    };
    // The calibration panel's door (fast) and the read-only inventory (about twenty SOAP
    // exchanges: slow).
    auto porte = [etat, api](std::function<Json(const Json&)> FournisseursWeb::*membre, bool lent) {
        // The returned handler has its own copies of the captures, so it outlives `porte`. The
        // pointer to member lets the provider be looked up at each request.
        return [etat, api, membre, lent](Requete& r) -> Tache<Reponse> {
            const auto p = etat->fournisseurs.*membre;
            if (!p) co_return Reponse::json(indisponible_ok());
            Json corps = co_await _payload_objet(r);
            const auto appel = [p, corps] { return p(corps); };
            Json valeur = co_await api->_executer(appel, lent);
            co_return Reponse::json(valeur);
        };
    };
    g["_handle_etalonnage"] = porte(&FournisseursWeb::etalonnage_provider, false);
    g["_handle_inventaire"] = porte(&FournisseursWeb::inventaire_provider, true);

    g["_handle_journal_fil"] = [](Requete& r) -> Tache<Reponse> {
        if (!access::WebAccess::is_local_connection(r)) throw ErreurHttp(403, "Le journal complet se lit sur le PC de la régie.");
        // A missing or unreadable position counts as 0 rather than as an error, and the clamp on
        // the next line brings a negative one to 0 too.
        std::int64_t depuis = lire_identifiant(r.param("depuis").value_or("0")).value_or(0);
        Reponse rep = Reponse::json(journal::en_json(journal::FIL()->depuis(std::max<std::int64_t>(depuis, 0))));
        rep.fixer("Cache-Control", "no-store");
        co_return rep;
    };
    g["_handle_journal_vider"] = [](Requete& r) -> Tache<Reponse> {
        if (!access::WebAccess::is_local_connection(r)) throw ErreurHttp(403, "Le journal se vide sur le PC de la régie.");
        // Reached only after the local check above, since what is cleared cannot be given back.
        journal::vider();
        Reponse rep = Reponse::json(Json{{"ok", true}});
        rep.fixer("Cache-Control", "no-store");
        co_return rep;
    };
    g["_handle_journal"] = [etat](Requete& r) -> Tache<Reponse> {
        if (!access::WebAccess::is_local_connection(r)) throw ErreurHttp(403, "Copiez le journal sur le PC de la régie.");
        // Copied here because extrait calls it on the worker, away from the web state.
        const std::function<std::string()> etat_moteur = etat->fournisseurs.journal_etat_provider;
        const auto construire = [etat_moteur] { return journal::extrait({}, etat_moteur); };
        std::string texte = co_await executeur_api().executer(construire);
        Reponse rep = Reponse::texte(200, std::move(texte), "text/plain; charset=utf-8");
        rep.fixer("Cache-Control", "no-store");
        co_return rep;
    };
    g["_handle_version"] = [](Requete&) -> Tache<Reponse> {
        const auto lire = [] { return revision(); };
        Json record = co_await executeur_api().executer(lire);
        // The readable text is added to the record once the worker has returned it.
        record["texte"] = texte(record);
        co_return Reponse::json(record);
    };
    g["_handle_performance"] = [etat, api](Requete&) -> Tache<Reponse> {
        const std::function<Json()> mesures = etat->fournisseurs.performance_provider;
        if (!mesures) co_return Reponse::json(Json{{"raison", "Mesures indisponibles"}});
        Json valeur = co_await api->_executer(mesures);
        Reponse rep = Reponse::json(valeur);
        rep.fixer("Cache-Control", "no-store");
        co_return rep;
    };
    g["_handle_analysis_image"] = [etat, api](Requete& r) -> Tache<Reponse> {
        // The identifier is judged before the provider, so a bad one gives 400 even where no
        // analysed image could be served.
        auto camera = lire_identifiant(r.params["camera_id"]);
        if (!camera) throw ErreurHttp(400, "Caméra invalide");
        const auto image = etat->fournisseurs.analysis_image_provider;
        if (!image) throw ErreurHttp(404, "Image analysée indisponible");
        const std::int64_t id = *camera;
        const auto lire = [image, id] { return image(id); };
        Jpeg jpeg = co_await api->_executer(lire);
        // A null image means this camera has none yet: 404, as when the provider itself is not
        // set.
        if (!jpeg) throw ErreurHttp(404, "Aucune image analysée sur cette caméra");
        Reponse rep = Reponse::texte(200, std::string(jpeg->begin(), jpeg->end()), "image/jpeg");
        rep.fixer("Cache-Control", "no-store");
        co_return rep;
    };
    g["_handle_simulation_groupes"] = [](Requete& r) -> Tache<Reponse> {
        std::string corps = co_await r.corps();
        try {
            Json data = lire_json(corps);
            if (!data.is_object()) throw ErreurValeur("Simulation invalide");
            auto it = data.find("regles");
            // Missing rules, or rules that are not an object, become {}, and from_dict then works
            // from an empty set.
            Json regles = it != data.end() && it->is_object() ? *it : Json::object();
            co_return Reponse::json(simulation_groupes::evaluer(data, vision::ReglesCadrage::from_dict(regles)));
        } catch (const ErreurValeur& e) {
            // Bad values, the library's own type errors below included, become a 400 with the
            // reason under "error". Other exceptions pass through.
            co_return Reponse::json(Json{{"error", e.what()}}, 400);
        } catch (const nlohmann::json::exception& e) {
            co_return Reponse::json(Json{{"error", e.what()}}, 400);
        }
    };
    g["_handle_verifier_dossier"] = [api](Requete& r) -> Tache<Reponse> {
        Json corps = co_await _payload_objet(r);
        auto it = corps.find("dossier");
        // The check receives text in each case: "None" when the member is absent, the JSON form
        // for other types, so 12 becomes "12" and null becomes "null".
        std::string dossier = it == corps.end() ? "None" : it->is_string() ? it->get<std::string>() : it->dump();
        const auto verifier = [dossier] { return dossiers::verifier(dossier); };
        Json valeur = co_await api->_executer(verifier);
        co_return Reponse::json(valeur);
    };

    g["_handle_discover"] = [etat, api](Requete& r) -> Tache<Reponse> {
        const Decouverte provider = etat->fournisseurs.discover_provider;
        if (!provider) co_return Reponse::json(Json::array());
        const bool deep = r.param("deep") == std::optional<std::string>("1");
        if (r.param("flux") == std::optional<std::string>("1")) co_return co_await _discover_flux(etat, api, provider, r, deep);
        // The callback is empty here, so a provider must test it before calling it: calling an
        // empty std::function throws std::bad_function_call.
        const auto appel = [provider, deep] { return provider(deep, Trouve{}); };
        Json appareils = co_await api->_executer(appel, deep);
        co_return Reponse::json(appareils);
    };

    g["_handle_photo"] = [etat, api](Requete& r) -> Tache<Reponse> {
        const auto analyser = etat->fournisseurs.photo_analyser;
        const auto referencer = etat->fournisseurs.photo_referencer;
        // The route works in two steps, an image to analyse and then a JSON choice among what was
        // found, so both providers are needed from the start.
        if (!analyser || !referencer) co_return Reponse::json(indisponible_ok());
        // The media type alone tells the steps apart: whatever is not JSON is taken as the bytes
        // of a photo.
        if (type_media(r) == "application/json") {
            Json choix = co_await _payload_objet(r);
            auto membre = [&choix](const char* nom, Json defaut) {
                auto it = choix.find(nom);
                return it == choix.end() ? defaut : *it;
            };
            if (vrai(membre("abandon", false))) {
                const auto abandonner = [referencer] {
                    // The same arguments as a choice with no members at all; only the answer
                    // differs, since the provider's value is dropped for a plain ok.
                    return referencer(Json(nullptr), Json(""), Json(true), Json(true), Json(nullptr));
                };
                co_await api->_executer(abandonner);
                co_return Reponse::json(Json{{"ok", true}});
            }
            // The members are copied out now, so the worker does not touch `choix`. Missing ones
            // take the defaults given here.
            const auto choisir = [referencer, i = membre("i", nullptr), nom = membre("nom", ""),
                                  corps = membre("corps", true), visage = membre("visage", true),
                                  mode = membre("mode", nullptr)] { return referencer(i, nom, corps, visage, mode); };
            Json valeur = co_await api->_executer(choisir);
            co_return Reponse::json(valeur);
        }
        const Json trop_lourde = {{"ok", false}, {"raison", "image trop lourde (25 Mo maximum)"}};
        // An announced length over the limit is refused before the body is read. A request that
        // announces none counts as 0 here and is measured as it arrives.
        if (r.longueur_annoncee().value_or(0) > WebAPI::PHOTO_MAX) co_return Reponse::json(trop_lourde);
        std::string tampon;
        for (;;) {
            std::string piece;
            bool refuse = false;
            try {
                piece = co_await r.morceau(PHOTO_MORCEAU);
            } catch (const ErreurHttp& e) {
                // Beyond the limit while it arrives, or a chunk that announces more.
                if (e.status() != 413) throw;
                refuse = true;
            }
            if (refuse) co_return Reponse::json(trop_lourde, 413);
            // An empty piece is the end of the body.
            if (piece.empty()) break;
            tampon += piece;
            // Tested after each piece, so the buffer goes past the limit by one piece at most; a
            // photo of exactly PHOTO_MAX is accepted.
            if (tampon.size() > WebAPI::PHOTO_MAX) co_return Reponse::json(trop_lourde, 413);
        }
        if (tampon.empty()) co_return Reponse::json(Json{{"ok", false}, {"raison", "fichier vide"}});
        // Shared, so that copying the call on its way to the worker copies a pointer and not the
        // whole photo.
        auto octets = std::make_shared<const std::string>(std::move(tampon));
        const auto analyse = [analyser, octets] { return analyser(*octets); };
        Json valeur = co_await api->_executer(analyse);
        co_return Reponse::json(valeur);
    };

    g["_handle_shutdown"] = [etat](Requete&) -> Tache<Reponse> {
        log().info("Arrêt demandé par l'hôte");
        Json commande = Json::object();
        commande["action"] = "shutdown";
        // This only queues the command and answers at once; stopping is left to whoever takes
        // commands from the hub.
        etat->hub->push_command(commande);
        co_return Reponse::json(Json{{"ok", true}});
    };
}

}  // namespace vistrel::server
