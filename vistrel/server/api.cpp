#include "vistrel/server/api.hpp"

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::server {

using http::ErreurHttp;
using http::Reponse;
using http::Requete;
using http::Tache;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.api"); }

// A section of the configuration, or an empty object.
Json section(const Json& cfg, const char* nom) {
    if (cfg.is_object()) {
        auto it = cfg.find(nom);
        if (it != cfg.end()) return *it;
    }
    return Json::object();
}

// A read route over a provider called on the loop: its value, or `absent` without it.
http::Gestionnaire lecture_directe(const std::function<Json()>* provider, Json absent) {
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
        const std::function<Json()> appel = *provider;
        Json valeur = co_await api->_executer(appel);
        co_return Reponse::json(valeur);
    };
}

}  // namespace

http::PoolTravail& executeur_api() {
    static http::PoolTravail pool("web-api", API_FILS);
    return pool;
}

Tache<Json> _payload_objet(Requete& requete) {
    std::string corps = co_await requete.corps();
    Json valeur;
    try {
        valeur = lire_json(corps);
    } catch (const std::exception&) {
        throw ErreurHttp(400, "JSON illisible");
    }
    if (!valeur.is_object()) throw ErreurHttp(400, "Objet JSON attendu");
    co_return valeur;
}

void installer_api(EtatWeb& e) {
    EtatWeb* etat = &e;
    auto api = std::make_shared<WebAPI>();
    const FournisseursWeb& f = e.fournisseurs;
    auto& g = e.gestionnaires;

    g["_handle_state"] = [etat](Requete&) -> Tache<Reponse> {
        auto t = etat->hub->telemetry();
        co_return Reponse::json(t ? t->to_dict() : Telemetry{}.to_dict());
    };
    g["_handle_config"] = [etat](Requete&) -> Tache<Reponse> {
        Json cfg = etat->fournisseurs.config_provider ? etat->fournisseurs.config_provider() : Json::object();
        Json corps = Json::object();
        corps["framing"] = section(cfg, "framing");
        corps["pid"] = section(cfg, "pid");
        corps["target"] = section(cfg, "target");
        co_return Reponse::json(corps);
    };
    Json indisponible = {{"available", false}};
    g["_handle_sources"] = lecture_executee(api, &f.sources_provider, Json::array());
    g["_handle_image"] = lecture_executee(api, &f.imaging_provider, indisponible);
    g["_handle_vformat"] = lecture_executee(api, &f.vformat_provider, indisponible);
    g["_handle_cameras"] = lecture_directe(&f.saved_provider, Json::array());
    g["_handle_stream_status"] = lecture_directe(&f.stream_provider, Json{{"active", false}});
    g["_handle_identities"] = lecture_directe(&f.identities_provider, Json::array());

    g["_handle_shutdown"] = [etat](Requete&) -> Tache<Reponse> {
        log().info("Arrêt demandé par l'hôte");
        Json commande = Json::object();
        commande["action"] = "shutdown";
        etat->hub->push_command(commande);
        co_return Reponse::json(Json{{"ok", true}});
    };
}

}  // namespace vistrel::server
