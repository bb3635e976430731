// The live output's status for the interface, from what the application holds; a stream key
// never leaves through it.
#include "vistrel/app/diffusion_etat.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/tampon.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output/rtmp.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel {

namespace app {

namespace {

// A saved value that does not convert takes its default: a bad file must not cost the panel.
template <typename F>
Json converti(const Json* v, Json defaut, F conversion) {
    // An absent or null value takes the default without calling the conversion, so the lambdas
    // below need not handle null.
    if (!v || v->is_null()) return defaut;
    try {
        return conversion(*v);
    } catch (const std::exception&) {
        return defaut;
    }
}

bool non_vide(const Json* v) { return v && !v->is_null() && vrai(*v); }

}  // namespace

// Reads the sound settings without changing them: each key is converted on its own, so one bad
// value takes its default and leaves the others as saved.
Json audio_config(const Json& stream_cfg) {
    const Json* a = membre(stream_cfg, "audio");
    static const Json vide = Json::object();
    // An "audio" entry that is missing or not an object reads as an empty one; the static object
    // gives the reference something lasting to bind to.
    const Json& audio = a && a->is_object() ? *a : vide;
    // These two values go out as saved, without conversion; an absent key gives null.
    auto tel_quel = [&audio](const char* cle) {
        const Json* v = membre(audio, cle);
        return v ? *v : Json(nullptr);
    };
    Json r = Json::object();
    r["source"] = converti(membre(audio, "source"), "silence", [](const Json& v) { return Json(texte_de(v)); });
    r["peripherique"] = tel_quel("peripherique");
    r["camera"] = tel_quel("camera");
    // A gain that is not a finite number never reaches the source.
    r["gain"] = converti(membre(audio, "gain"), 1.0, [](const Json& v) {
        const double g = en_reel(v);
        return std::isfinite(g) ? Json(g) : Json(1.0);
    });
    r["retard_ms"] = converti(membre(audio, "retard_ms"), 120, [](const Json& v) { return Json(en_entier(v)); });
    return r;
}

Json casque_config(const Json& stream_cfg) {
    const Json* c = membre(stream_cfg, "casque");
    static const Json vide = Json::object();
    const Json& casque = c && c->is_object() ? *c : vide;
    Json r = Json::object();
    const Json* active = membre(casque, "active");
    // Only a JSON true switches the headphones on: a saved 1 or "true" reads as off.
    r["active"] = active && active->is_boolean() && active->get<bool>();
    // Out-of-range volumes are brought back to the nearest bound, 150 to 100 and -5 to 0, while
    // one that does not convert gives 50.
    r["volume"] = converti(membre(casque, "volume"), 50, [](const Json& v) {
        return Json(std::clamp<std::int64_t>(en_entier(v), 0, 100));
    });
    // Negative indexes are first brought to -1, then turned into null below: -7 becomes -1, then
    // null. A very large index stops at 10000.
    Json peripherique = converti(membre(casque, "peripherique"), nullptr, [](const Json& v) {
        return Json(std::clamp<std::int64_t>(en_entier(v), -1, 10000));
    });
    if (peripherique.is_number_integer() && peripherique.get<std::int64_t>() < 0) peripherique = nullptr;
    r["peripherique"] = peripherique;
    // The output's name beside its index, once known (a file of before has none).
    const Json* nom = membre(casque, "nom_peripherique");
    // The name goes with an index: once the index is null, a saved name is left out.
    if (!peripherique.is_null() && nom && nom->is_string()) r["nom_peripherique"] = *nom;
    return r;
}

// Assembles the whole answer from the settings, the streamer and the studio, where either of the
// last two may be null; their parts then take empty or zero values.
Json statut_diffusion(const Json& reglages, const std::shared_ptr<Diffuseur>& s, const studio::Studio* studio,
                      const Json& audio, const Json& casque) {
    // The masking below works on a copy, since the caller's settings must keep their key and full
    // address.
    Json copie = reglages.is_object() ? reglages : Json::object();
    copie.erase("stream_key");
    // A key may also be pasted inside an address: every address shown is masked.
    if (const Json* u = membre(copie, "url"); u && u->is_string()) {
        const Json* t = membre(copie, "target");
        copie["url"] = output::adresse_montree(t && t->is_string() ? t->get<std::string>() : "youtube",
                                               u->get<std::string>());
    }

    Json enregistrees = Json::array();
    // With neither a destination list nor a single key saved, the list stays empty and
    // destinations_of is not asked.
    if (non_vide(membre(reglages, "destinations")) || non_vide(membre(reglages, "stream_key"))) {
        for (const Json& d : StreamingActions::destinations_of(reglages)) {
            // The value() reading with its null default comes first, because a const JSON object
            // must not be indexed by an absent key.
            const std::string cible = vrai(d.value("target", Json(nullptr))) ? texte_de(d["target"]) : "youtube";
            const std::string url = vrai(d.value("url", Json(nullptr))) ? texte_de(d["url"]) : "";
            // A file target counts as having its key, as it needs none; otherwise a key written
            // directly or one held in a key file will do.
            const bool cle = non_vide(membre(d, "stream_key")) || non_vide(membre(d, "stream_key_file")) || cible == "file";
            enregistrees.push_back(Json{{"target", cible}, {"url", output::adresse_montree(cible, url)}, {"has_key", cle}});
        }
    }
    // The raw list, keys included, is replaced by the rebuilt one, which carries just the target,
    // the shown address and whether a key exists.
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
            // The buffer's own fields are laid flat beside "id" and "nom"; written last, a field
            // of the same name would replace them.
            for (auto it = tampon.begin(); it != tampon.end(); ++it) c[it.key()] = it.value();
            c["gigue"] = r->gigue ? r->gigue->decrire(horloge_video()) : Json::object();
            cameras.push_back(std::move(c));
        }
    }

    // Read once: a stop that clears the streamer meanwhile leaves a coherent answer.
    const EtatDiffuseur e = s ? s->etat() : EtatDiffuseur{};
    Json r = Json::object();
    // "en_cours" is true as soon as a streamer is in place, even while it still connects; "active"
    // also needs it to report itself alive.
    r["active"] = s ? s->alive() : false;
    r["en_cours"] = s != nullptr;
    r["has_key"] = une_cle;
    r["config"] = std::move(copie);
    r["saved_destinations"] = std::move(enregistrees);
    r["destinations"] = s ? s->describe() : Json::array();
    r["frames_sent"] = e.frames_sent;
    r["frames_repeated"] = e.frames_repeated;
    r["dropped"] = e.dropped;
    r["reserve"] = s ? arrondi(e.buffer_moyen, 1) : 0.0;
    r["reserve_max"] = e.buffer_frames;
    // Samples divided by 44100 give seconds: 66150 samples show as 1.5.
    if (s) r["audio_s"] = arrondi(static_cast<double>(e.audio_echantillons) / 44100.0, 1);
    else r["audio_s"] = 0;
    r["audio_max"] = s ? arrondi(audio::db(e.audio_crete), 1) : -100.0;
    r["encoder_used"] = e.encoder_used ? Json(*e.encoder_used) : Json(nullptr);
    r["encoder_fallback"] = e.encoder_fallback;
    r["effective_bitrate"] = s ? s->video_bitrate() : std::string();
    // A start time that is absent or 0 gives an uptime of 0 instead of the whole wall-clock time.
    r["uptime"] = e.started_at && *e.started_at != 0.0 ? murale_s() - *e.started_at : 0.0;
    r["width"] = e.width;
    r["height"] = e.height;
    r["fps"] = e.fps;
    r["error"] = e.last_error ? Json(*e.last_error) : Json(nullptr);
    r["source_active"] = runtimes && !runtimes->empty();
    r["audio"] = audio;
    // The saved headphone settings come first, then the live state passed in overwrites the keys
    // they share and adds its own.
    Json c = casque_config(reglages);
    if (casque.is_object())
        for (auto it = casque.begin(); it != casque.end(); ++it) c[it.key()] = it.value();
    r["casque"] = std::move(c);
    r["synchro_video"] = Json{{"config", studio ? *studio->synchro_video.load() : Json::object()}, {"cameras", std::move(cameras)}};
    return r;
}

}  // namespace app

// Publishes a frozen copy of the settings for streaming_status, which reads that copy and not
// _stream_cfg. Any change to _stream_cfg has to be followed by this call to be seen; equal content
// keeps the copy already published.
void VistrelApp::_publier_reglages_diffusion() {
    const auto vu = _stream_cfg_vu.load();
    if (!vu || *vu != _stream_cfg) _stream_cfg_vu.store(std::make_shared<const Json>(_stream_cfg));
}

Json VistrelApp::streaming_status() const {
    const auto vu = _stream_cfg_vu.load();
    // The two branches yield a temporary, so this is a copy whose life the reference extends to
    // the end of the function.
    const Json& reglages = vu && vu->is_object() ? *vu : Json::object();
    const auto casque = _casque.load();
    // The streamer is loaded once and handed over as a shared pointer, so it lives until the
    // answer is built even if a stop detaches it meanwhile.
    return app::statut_diffusion(reglages, streamer.load(), studio.get(), direct->audio_state(reglages),
                                 casque ? casque->decrire() : Json(nullptr));
}

}  // namespace vistrel
