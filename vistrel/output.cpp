#include "vistrel/output.hpp"

#include <cmath>
#include <filesystem>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/output/son.hpp"
#include "vistrel/store.hpp"

namespace fs = std::filesystem;

namespace vistrel::output {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.output"); }

// The member's text form, or `defaut` when absent.
std::string texte_si(const Json& objet, const char* cle, const std::string& defaut = "") {
    const Json* v = membre(objet, cle);
    return v ? texte_de(*v) : defaut;
}

Json valeur_ou(const Json& objet, const char* cle, const Json& defaut) {
    const Json* v = membre(objet, cle);
    return v ? *v : defaut;
}

}  // namespace

Json destinations_of(const Json& cfg) {
    Json r = Json::array();
    const Json* liste = membre(cfg, "destinations");
    if (liste && liste->is_array() && !liste->empty()) {
        for (const auto& d : *liste) {
            if (!d.is_object()) continue;
            const Json* enabled = membre(d, "enabled");
            if (enabled && !vrai(*enabled)) continue;
            r.push_back(d);
        }
        return r;
    }
    Json seule = Json::object();
    seule["target"] = valeur_ou(cfg, "target", Json("youtube"));
    for (const char* cle : {"stream_key", "stream_key_file", "url"}) seule[cle] = valeur_ou(cfg, cle, Json(""));
    r.push_back(std::move(seule));
    return r;
}

std::string _read_key(const Json& dest) {
    const Json fichier = valeur_ou(dest, "stream_key_file", Json(""));
    if (vrai(fichier)) {
        const std::string chemin = texte_de(fichier);
        std::error_code ec;
        if (!fs::exists(chemin, ec)) throw ErreurFichierIntrouvable("stream_key_file introuvable : " + chemin);
        const std::string octets = store::lire_octets(chemin);
        // The content is a secret: the message names the file, never what it holds.
        if (!utf8_valide(octets)) throw ErreurValeur("stream_key_file n'est pas un texte UTF-8 : " + chemin);
        return nettoyer(octets);
    }
    return texte_si(dest, "stream_key");
}

std::int64_t shared_bitrate(const std::vector<std::string>& targets, const Json& wanted) {
    const std::string t = nettoyer(remplacer_tout(minuscules(texte_de(wanted)), "k", ""));
    const std::int64_t kb = t.empty() ? 4500 : en_entier(Json(t));
    std::optional<std::int64_t> cap;
    for (const auto& nom : targets)
        for (const auto& [p, m] : MAX_BITRATE())
            if (p == nom && (!cap || m < *cap)) cap = m;
    if (cap && *cap && kb > *cap) {
        std::string noms;
        for (const auto& nom : targets)
            for (const auto& [p, m] : MAX_BITRATE())
                if (p == nom && m == *cap) noms += (noms.empty() ? "" : ", ") + nom;
        log().info("Débit ramené de %d à %d kb/s (limite de %s)", kb, *cap, noms);
        return *cap;
    }
    return kb;
}

std::shared_ptr<RtmpStreamer> build_streamer(const Json& cfg, std::pair<std::int64_t, std::int64_t> frame_size,
                                             std::shared_ptr<SourceSon> audio, const FabriqueSon& build_audio,
                                             OptionsStreamer options) {
    if (!vrai(cfg) || !cfg.is_object() || !vrai(valeur_ou(cfg, "enabled", Json(false)))) return nullptr;
    std::int64_t width = en_entier(valeur_ou(cfg, "width", Json(0)));
    if (width == 0) width = frame_size.first;
    std::int64_t height = en_entier(valeur_ou(cfg, "height", Json(0)));
    if (height == 0) height = frame_size.second;

    std::vector<std::pair<std::string, std::string>> urls;
    std::vector<std::pair<std::string, std::string>> failures;
    const Json url_commune = valeur_ou(cfg, "url", Json(""));
    for (const auto& entree : destinations_of(cfg)) {
        const std::string target = texte_si(entree, "target", "youtube");
        try {
            const std::string key = target == "file" ? "-" : _read_key(entree);
            const Json* u = membre(entree, "url");
            const std::string url = texte_de(u && vrai(*u) ? *u : url_commune);
            urls.emplace_back(target, build_url(target, key, url));
        } catch (const std::exception& err) {
            auto it = std::find_if(failures.begin(), failures.end(), [&](const auto& f) { return f.first == target; });
            if (it != failures.end())
                it->second = err.what();
            else
                failures.emplace_back(target, err.what());
        }
    }
    if (urls.empty()) {
        std::string raisons;
        for (const auto& [nom, message] : failures)
            raisons += (raisons.empty() ? "" : " ; ") + libelle_destination(nom) + " — " + message;
        throw ErreurValeur("aucune destination utilisable : " + (failures.empty() ? "aucune plateforme sélectionnée" : raisons));
    }
    std::vector<std::string> cibles;
    for (const auto& u : urls) cibles.push_back(u.first);
    const std::int64_t kb = shared_bitrate(cibles, valeur_ou(cfg, "bitrate", Json("4500k")));

    const Json h = valeur_ou(cfg, "hauteur", Json(0));
    const std::int64_t hauteur = (h.is_null() || (h.is_string() && h.get<std::string>().empty())) ? 0 : en_entier(h);
    if (hauteur > 0 && hauteur < height) {
        width = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(width) * static_cast<double>(hauteur) /
                                                         static_cast<double>(height)));
        height = hauteur;
    }
    ReglagesStreamer r;
    r.destinations = std::move(urls);
    r.width = width;
    r.height = height;
    r.fps = en_entier(valeur_ou(cfg, "fps", Json(30)));
    r.video_bitrate = std::to_string(kb) + "k";
    r.preset = texte_si(cfg, "preset", "veryfast");
    r.encoder = texte_si(cfg, "encoder", "libx264");
    r.gop_seconds = en_reel(valeur_ou(cfg, "gop_seconds", Json(2.0)));
    r.buffer_frames = membre(cfg, "synchro_video") ? 0 : en_entier(valeur_ou(cfg, "reserve", Json(3)));
    r.with_audio = true;
    const bool construit = audio == nullptr;
    if (construit) {
        const Json reglages = valeur_ou(cfg, "audio", Json());
        audio = build_audio ? build_audio(reglages) : std::make_shared<SonSource>(audio::construire(reglages));
    }
    r.audio = audio;
    auto streamer = std::make_shared<RtmpStreamer>(std::move(r), std::move(options));
    streamer->possede_audio(construit);
    for (const auto& [nom, message] : failures) streamer->ajouter_erreur(nom, message);
    return streamer;
}

}  // namespace vistrel::output
