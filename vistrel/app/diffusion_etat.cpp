// The live output's status for the interface, from what the application holds; a stream key
// never leaves through it.
#include "vistrel/app/diffusion_etat.hpp"

#include <algorithm>

#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel {

namespace app {

namespace {

// A saved value that does not convert takes its default: a bad file must not cost the panel.
template <typename F>
Json converti(const Json* v, Json defaut, F conversion) {
    if (!v || v->is_null()) return defaut;
    try {
        return conversion(*v);
    } catch (const std::exception&) {
        return defaut;
    }
}

bool non_vide(const Json* v) { return v && !v->is_null() && vrai(*v); }

}  // namespace

Json audio_config(const Json& stream_cfg) {
    const Json* a = membre(stream_cfg, "audio");
    static const Json vide = Json::object();
    const Json& audio = a && a->is_object() ? *a : vide;
    auto tel_quel = [&audio](const char* cle) {
        const Json* v = membre(audio, cle);
        return v ? *v : Json(nullptr);
    };
    Json r = Json::object();
    r["source"] = converti(membre(audio, "source"), "silence", [](const Json& v) { return Json(texte_de(v)); });
    r["peripherique"] = tel_quel("peripherique");
    r["camera"] = tel_quel("camera");
    r["gain"] = converti(membre(audio, "gain"), 1.0, [](const Json& v) { return Json(en_reel(v)); });
    r["retard_ms"] = converti(membre(audio, "retard_ms"), 120, [](const Json& v) { return Json(en_entier(v)); });
    return r;
}

Json casque_config(const Json& stream_cfg) {
    const Json* c = membre(stream_cfg, "casque");
    static const Json vide = Json::object();
    const Json& casque = c && c->is_object() ? *c : vide;
    Json r = Json::object();
    const Json* active = membre(casque, "active");
    r["active"] = active && active->is_boolean() && active->get<bool>();
    r["volume"] = converti(membre(casque, "volume"), 50, [](const Json& v) {
        return Json(std::clamp<std::int64_t>(en_entier(v), 0, 100));
    });
    Json peripherique = converti(membre(casque, "peripherique"), nullptr, [](const Json& v) {
        return Json(std::clamp<std::int64_t>(en_entier(v), -1, 10000));
    });
    if (peripherique.is_number_integer() && peripherique.get<std::int64_t>() < 0) peripherique = nullptr;
    r["peripherique"] = peripherique;
    return r;
}

}  // namespace app

void VistrelApp::_publier_reglages_diffusion() {
    const auto vu = _stream_cfg_vu.load();
    if (!vu || *vu != _stream_cfg) _stream_cfg_vu.store(std::make_shared<const Json>(_stream_cfg));
}

Json VistrelApp::streaming_status() const {
    // Read once: a stop that clears it meanwhile leaves a coherent answer. The stand-in live
    // output reports no counters, so each takes its value for "no streamer".
    const auto s = streamer.load();
    const auto vu = _stream_cfg_vu.load();
    const Json reglages = vu && vu->is_object() ? *vu : Json::object();
    Json copie = reglages;
    copie.erase("stream_key");

    Json enregistrees = Json::array();
    if (app::non_vide(membre(reglages, "destinations")) || app::non_vide(membre(reglages, "stream_key"))) {
        for (const Json& d : app::StreamingActions::destinations_of(reglages)) {
            const std::string cible = vrai(d.value("target", Json(nullptr))) ? texte_de(d["target"]) : "youtube";
            const std::string url = vrai(d.value("url", Json(nullptr))) ? texte_de(d["url"]) : "";
            const bool cle = app::non_vide(membre(d, "stream_key")) || app::non_vide(membre(d, "stream_key_file")) || cible == "file";
            enregistrees.push_back(Json{{"target", cible}, {"url", url}, {"has_key", cle}});
        }
    }
    copie["destinations"] = enregistrees;
    bool une_cle = false;
    for (const auto& e : enregistrees) une_cle = une_cle || e["has_key"].get<bool>();

    const auto runtimes = studio ? studio->runtimes() : nullptr;
    Json cameras = Json::array();
    if (runtimes) {
        for (const auto& [id, r] : *runtimes) {
            if (!r) continue;
            Json c = Json::object();
            c["id"] = id;
            c["nom"] = r->name;
            const Json tampon = r->tampon_video.decrire(horloge_video());
            for (auto it = tampon.begin(); it != tampon.end(); ++it) c[it.key()] = it.value();
            c["gigue"] = r->gigue ? r->gigue->decrire(horloge_video()) : Json::object();
            cameras.push_back(std::move(c));
        }
    }

    // The sound parts are stand-ins that describe nothing: no live source, no headphone return
    // to add, no machine input listed.
    Json audio = app::audio_config(reglages);
    audio["peripheriques"] = Json::array();
    audio["actif"] = false;
    audio["erreur"] = nullptr;

    Json r = Json::object();
    // As the telemetry tells it: the stand-in live output cannot say more than that it exists.
    r["active"] = s != nullptr;
    r["en_cours"] = s != nullptr;
    r["has_key"] = une_cle;
    r["config"] = std::move(copie);
    r["saved_destinations"] = std::move(enregistrees);
    r["destinations"] = Json::array();
    r["frames_sent"] = 0;
    r["frames_repeated"] = 0;
    r["dropped"] = 0;
    r["reserve"] = 0.0;
    r["reserve_max"] = 0;
    r["audio_s"] = 0;
    r["audio_max"] = -100.0;
    r["encoder_used"] = nullptr;
    r["encoder_fallback"] = "";
    r["effective_bitrate"] = "";
    r["uptime"] = 0.0;
    r["width"] = 0;
    r["height"] = 0;
    r["fps"] = 0;
    r["error"] = nullptr;
    r["source_active"] = runtimes && !runtimes->empty();
    r["audio"] = std::move(audio);
    r["casque"] = app::casque_config(reglages);
    r["synchro_video"] = Json{{"config", studio ? studio->synchro_video : Json::object()}, {"cameras", std::move(cameras)}};
    return r;
}

}  // namespace vistrel
