#include "vistrel/app/direct.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output.hpp"
#include "vistrel/server/hub.hpp"
#include "vistrel/store/reglages.hpp"

namespace vistrel::app {

namespace {

const std::set<std::string> PRESETS_QUALITE = {"veryfast", "superfast", "ultrafast"};
const std::set<std::string> ENCODEURS = {"auto", "libx264"};

std::string texte_si(const Json& objet, const char* cle, const char* defaut = "") {
    const Json* v = membre(objet, cle);
    return v ? texte_de(*v) : std::string(defaut);
}

// The saved destination of that target, or none.
const Json* sauvee_de(const Json& sauvees, const std::string& target) {
    for (const auto& d : sauvees)
        if (texte_si(d, "target", "youtube") == target) return &d;
    return nullptr;
}

bool desactive(const Json& objet) {
    const Json* e = membre(objet, "enabled");
    return e && e->is_boolean() && !e->get<bool>();
}

}  // namespace

StreamingActions::StreamingActions(Json& cfg, std::shared_ptr<store::StreamStore> store,
                                   std::shared_ptr<server::Hub> hub, std::function<bool()> a_une_camera)
    : cfg_(cfg), store_(std::move(store)), hub_(std::move(hub)), a_une_camera_(std::move(a_une_camera)) {
    if (!cfg_.is_object()) cfg_ = Json::object();
}

void StreamingActions::page(const std::string& level, const std::string& texte) const {
    if (hub_) hub_->log(level, texte);
}

bool StreamingActions::ecrire() const { return store_ && store_->save(cfg_); }

Json StreamingActions::destinations_of(const Json& cfg) { return output::destinations_of(cfg); }

Json StreamingActions::_merge_destinations(const Json& incoming) const {
    const Json sauvees = destinations_of(cfg_);
    Json r = Json::array();
    if (!incoming.is_array()) return r;
    for (const auto& e : incoming) {
        if (!e.is_object()) continue;
        const std::string target = texte_si(e, "target", "youtube");
        std::string cle = nettoyer(texte_si(e, "stream_key"));
        std::string url = nettoyer(texte_si(e, "url"));
        // The page never receives a stored key: an empty one means "keep it".
        if (const Json* s = sauvee_de(sauvees, target)) {
            if (cle.empty()) cle = texte_si(*s, "stream_key");
            if (url.empty()) url = texte_si(*s, "url");
        }
        r.push_back(Json{{"target", target}, {"stream_key", cle}, {"url", url}});
    }
    return r;
}

void StreamingActions::start_streaming(const Json& options) {
    if (a_une_camera_ && !a_une_camera_()) {
        page("error", "Ajoute d'abord une caméra à la régie");
        return;
    }
    const Json o = options.is_object() ? options : Json::object();
    if (const Json* d = membre(o, "destinations"); d && d->is_array() && !d->empty()) {
        cfg_["destinations"] = _merge_destinations(*d);
        cfg_.erase("stream_key");
        cfg_.erase("target");
    }
    for (const char* cle : {"target", "stream_key", "url", "bitrate"})
        if (const Json* v = membre(o, cle)) cfg_[cle] = *v;
    cfg_["enabled"] = true;
    ecrire();
    lancer();
}

void StreamingActions::stop_streaming() {
    if (!desactive(cfg_)) {
        cfg_["enabled"] = false;
        ecrire();
    }
    detacher();
}

void StreamingActions::save_stream_destinations(const Json& incoming, const std::optional<std::string>& bitrate,
                                                const Json& qualite) {
    bool pris = false;
    if (incoming.is_array() && !incoming.empty()) {
        cfg_["destinations"] = _merge_destinations(incoming);
        cfg_.erase("stream_key");
        cfg_.erase("target");
        pris = true;
    }
    if (bitrate && !bitrate->empty()) {
        cfg_["bitrate"] = *bitrate;
        pris = true;
    }
    if (qualite.is_object()) {
        for (auto it = qualite.begin(); it != qualite.end(); ++it) {
            const std::string& cle = it.key();
            const Json& v = it.value();
            if (cle == "preset" || cle == "encoder") {
                const auto& permis = cle == "preset" ? PRESETS_QUALITE : ENCODEURS;
                if (v.is_string() && permis.count(v.get<std::string>())) {
                    cfg_[cle] = v;
                    pris = true;
                }
            } else if (cle == "hauteur" || cle == "fps") {
                std::int64_t n = 0;
                try {
                    n = en_entier(v);
                } catch (const Erreur&) {
                    continue;  // a value that does not convert is skipped
                }
                const auto [bas, haut] = cle == "fps" ? std::pair{FPS_MIN, FPS_MAX} : std::pair{std::int64_t{0}, HAUTEUR_MAX};
                cfg_[cle] = std::clamp(n, bas, haut);
                pris = true;
            }
        }
    }
    if (pris) ecrire();
}

Json StreamingActions::streaming_status() const {
    Json destinations = Json::array();
    for (const auto& d : destinations_of(cfg_)) {
        const std::string target = texte_si(d, "target", "youtube");
        const bool cle = !texte_si(d, "stream_key").empty() || !texte_si(d, "stream_key_file").empty() || target == "file";
        destinations.push_back(Json{{"target", target}, {"url", texte_si(d, "url")}, {"has_key", cle}});
    }
    Json r = {{"enabled", booleen_ou(cfg_, "enabled", false)}, {"destinations", std::move(destinations)}};
    for (const char* cle : {"bitrate", "hauteur", "fps", "preset", "encoder"})
        if (const Json* v = membre(cfg_, cle)) r[cle] = *v;
    return r;
}

}  // namespace vistrel::app
