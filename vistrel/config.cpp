#include "vistrel/config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::config {

const char* const _REQUIRED[8] = {"video", "ptz", "detection", "tracking", "framing", "pid", "target", "display"};

namespace {

const journal::Logger& log() { return journal::logger("vistrel.config"); }

// Digits of an integer literal, underscores removed, as a double when they overflow int64.
Json entier_yaml(const std::string& signe, std::string chiffres, int base) {
    std::erase(chiffres, '_');
    if (chiffres.empty()) return nullptr;
    try {
        long long v = std::stoll(chiffres, nullptr, base);
        return signe == "-" ? -v : v;
    } catch (const std::out_of_range&) {
        double v = 0;
        if (base == 10 && lire_decimal(chiffres, v)) return signe == "-" ? -v : v;
        for (char c : chiffres) v = v * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        return signe == "-" ? -v : v;
    }
}

// Plain scalars resolved as a YAML 1.1 safe loader does; a form that looks like a number
// but holds no digits stays a text.
Json resoudre_scalaire(const std::string& s) {
    static const Regex nul(R"(^(?:~|null|Null|NULL|)$)");
    static const Regex vrai_(R"(^(?:yes|Yes|YES|true|True|TRUE|on|On|ON)$)");
    static const Regex faux(R"(^(?:no|No|NO|false|False|FALSE|off|Off|OFF)$)");
    static const Regex decimal(R"(^([-+]?)(0|[1-9][0-9_]*)$)");
    static const Regex hexa(R"(^([-+]?)0x([0-9a-fA-F_]+)$)");
    static const Regex octal(R"(^([-+]?)(0[0-7_]+)$)");
    static const Regex binaire(R"(^([-+]?)0b([01_]+)$)");
    static const Regex reel(R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?)$)");
    static const Regex infini(R"(^([-+]?)\.(?:inf|Inf|INF)$)");
    static const Regex pas_un_nombre(R"(^\.(?:nan|NaN|NAN)$)");
    if (nul.cherche(s)) return nullptr;
    if (vrai_.cherche(s)) return true;
    if (faux.cherche(s)) return false;
    std::optional<std::vector<std::string>> m;
    Json v;
    if ((m = decimal.premier(s))) v = entier_yaml((*m)[1], (*m)[2], 10);
    else if ((m = hexa.premier(s))) v = entier_yaml((*m)[1], (*m)[2], 16);
    else if ((m = octal.premier(s))) v = entier_yaml((*m)[1], (*m)[2], 8);
    else if ((m = binaire.premier(s))) v = entier_yaml((*m)[1], (*m)[2], 2);
    if (!v.is_null()) return v;
    if (reel.cherche(s)) {
        std::string t = s;
        std::erase(t, '_');
        double x = 0;
        if (lire_decimal(t, x)) return x;
        return s;
    }
    if (auto i = infini.premier(s)) return (*i)[1] == "-" ? -INFINITY : INFINITY;
    if (pas_un_nombre.cherche(s)) return NAN;
    return s;
}

std::string position(const YAML::Mark& m) {
    if (m.is_null()) return "";
    return " (ligne " + std::to_string(m.line + 1) + ", colonne " + std::to_string(m.column + 1) + ")";
}

constexpr int PROFONDEUR_MAX = 200;
// A configuration file is a few kilobytes.
constexpr std::uintmax_t TAILLE_MAX = 4u << 20;
// A configuration holds a few hundred values; aliases must not multiply them without end.
constexpr std::size_t VALEURS_MAX = 200000;

// Builds one document's JSON value straight from the reader's events: a safe loader's
// values (mappings, lists, resolved scalars), anchors and aliases, and merge keys ("<<").
class Constructeur : public YAML::EventHandler {
public:
    Json resultat;
    YAML::Mark debut;

    void OnDocumentStart(const YAML::Mark& m) override { debut = m; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& m, YAML::anchor_t ancre) override {
        compter(1, m);
        valeur(nullptr, 1, ancre, m, false);
    }
    void OnAlias(const YAML::Mark& m, YAML::anchor_t ancre) override {
        auto it = ancres_.find(ancre);
        if (it == ancres_.end()) throw ErreurValeur("alias d'un nœud encore ouvert" + position(m));
        compter(it->second.second, m);
        valeur(it->second.first, it->second.second, YAML::NullAnchor, m, false);
    }
    void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t ancre, const std::string& s) override {
        Json v;
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            v = s;
        } else if (tag == "?" || tag.empty() || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                   tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
            v = resoudre_scalaire(s);
        } else {
            throw ErreurValeur("étiquette non prise en charge « " + tag + " »" + position(m));
        }
        compter(1, m);
        valeur(std::move(v), 1, ancre, m, tag == "?" && s == "<<");
    }
    void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t ancre, YAML::EmitterStyle::value) override {
        ouvrir(m, tag, "tag:yaml.org,2002:seq", ancre, Json::array());
    }
    void OnSequenceEnd() override { fermer(); }
    void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t ancre, YAML::EmitterStyle::value) override {
        ouvrir(m, tag, "tag:yaml.org,2002:map", ancre, Json::object());
    }
    void OnMapEnd() override { fermer(); }

private:
    struct Cadre {
        Json v;
        YAML::anchor_t ancre = YAML::NullAnchor;
        YAML::Mark debut;
        std::size_t compte = 1;
        std::optional<Json> cle;  // mapping: the key waiting for its value
        bool cle_fusion = false;
        std::vector<Json> fusions;  // mapping: what "<<" keys bring, in order
    };

    void compter(std::size_t n, const YAML::Mark& m) {
        total_ += n;
        if (total_ > VALEURS_MAX) {
            throw ErreurValeur("trop de valeurs (plus de " + std::to_string(VALEURS_MAX) + ", alias compris)" + position(m));
        }
    }

    void ouvrir(const YAML::Mark& m, const std::string& tag, const char* standard, YAML::anchor_t ancre, Json v) {
        if (!(tag.empty() || tag == "?" || tag == "!" || tag == standard)) {
            throw ErreurValeur("étiquette non prise en charge « " + tag + " »" + position(m));
        }
        if (pile_.size() >= PROFONDEUR_MAX) throw ErreurValeur("imbrication trop profonde" + position(m));
        compter(1, m);
        Cadre c;
        c.v = std::move(v);
        c.ancre = ancre;
        c.debut = m;
        pile_.push_back(std::move(c));
    }

    void fermer() {
        Cadre c = std::move(pile_.back());
        pile_.pop_back();
        if (c.v.is_object() && !c.fusions.empty()) {
            Json fusionne = Json::object();
            for (const Json& source : c.fusions) {
                for (auto& [k, v] : source.items()) fusionne[k] = v;
            }
            for (auto& [k, v] : c.v.items()) fusionne[k] = std::move(v);
            c.v = std::move(fusionne);
        }
        valeur(std::move(c.v), c.compte, c.ancre, c.debut, false);
    }

    // A complete value: into its parent, or the document's result.
    void valeur(Json v, std::size_t compte, YAML::anchor_t ancre, const YAML::Mark& m, bool fusion) {
        if (ancre != YAML::NullAnchor) ancres_[ancre] = {v, compte};
        if (pile_.empty()) {
            resultat = std::move(v);
            return;
        }
        Cadre& p = pile_.back();
        p.compte += compte;
        if (p.v.is_array()) {
            p.v.push_back(std::move(v));
            return;
        }
        if (!p.cle) {
            p.cle = std::move(v);
            p.cle_fusion = fusion;
            return;
        }
        Json cle = std::move(*p.cle);
        p.cle.reset();
        if (p.cle_fusion) {
            if (v.is_object()) {
                p.fusions.push_back(std::move(v));
            } else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); })) {
                // The first mapping of the list wins: applied last.
                for (auto it = v.rbegin(); it != v.rend(); ++it) p.fusions.push_back(std::move(*it));
            } else {
                throw ErreurValeur("« << » attend un dictionnaire ou une liste de dictionnaires" + position(m));
            }
            return;
        }
        p.v[cle.is_string() ? cle.get<std::string>() : texte_de(cle)] = std::move(v);
    }

    std::vector<Cadre> pile_;
    std::map<YAML::anchor_t, std::pair<Json, std::size_t>> ancres_;
    std::size_t total_ = 0;
};

// Second pass of the reader: only tells whether another document begins, and where.
class SondeDocument : public YAML::EventHandler {
public:
    struct Trouve {
        YAML::Mark debut;
    };
    void OnDocumentStart(const YAML::Mark& m) override { throw Trouve{m}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

std::string genre_lu(const Json& v, bool vide) {
    if (vide || v.is_null()) return "document vide";
    if (v.is_array()) return "liste";
    if (v.is_string()) return "texte";
    if (v.is_boolean()) return "booléen";
    if (v.is_number()) return "nombre";
    return nom_genre(v);
}

// Lookup that fails like a mapping access on a missing key or a non-mapping.
const Json& section(const Json& cfg, const char* nom) {
    const Json& s = cfg.at(nom);
    if (!s.is_object()) throw ErreurType("la section « " + std::string(nom) + " » doit être un dictionnaire (lu : " + nom_genre(s) + ")");
    return s;
}

}  // namespace

Json yaml_en_json(const std::string& texte, bool* document_vide) {
    // Documents are read one at a time: the reader is never asked for more than the first
    // and the beginning of a second, which is refused.
    std::istringstream flux(texte);
    Constructeur c;
    try {
        YAML::Parser lecteur(flux);
        if (!lecteur.HandleNextDocument(c)) {
            if (document_vide) *document_vide = true;
            return nullptr;
        }
        SondeDocument sonde;
        try {
            lecteur.HandleNextDocument(sonde);
        } catch (const SondeDocument::Trouve& t) {
            // A "document" that starts where the first one did is a token the reader could not place.
            if (t.debut.pos == c.debut.pos) throw ErreurValeur("élément inattendu" + position(t.debut));
            throw ErreurValeur("un seul document YAML est attendu : un second commence" + position(t.debut));
        }
    } catch (const YAML::Exception& e) {
        throw ErreurValeur(e.what());
    }
    if (document_vide) *document_vide = c.resultat.is_null();
    return c.resultat;
}

Json load_config(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ErreurFichierIntrouvable("Config introuvable : " + path);
        lever_errno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) lever_errno(EISDIR, path);
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > TAILLE_MAX) {
        throw ErreurValeur(path + " est trop volumineux (" + std::to_string(st.st_size) + " octets, " +
                           std::to_string(TAILLE_MAX) + " au plus)");
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) lever_errno(errno ? errno : EIO, path);
    // Read through a bounded buffer: a special file can be endless.
    std::string texte;
    char morceau[65536];
    while (f.read(morceau, sizeof morceau) || f.gcount() > 0) {
        texte.append(morceau, static_cast<std::size_t>(f.gcount()));
        if (texte.size() > TAILLE_MAX) {
            throw ErreurValeur(path + " est trop volumineux (plus de " + std::to_string(TAILLE_MAX) + " octets)");
        }
    }
    if (texte.empty()) throw ErreurValeur(path + " est vide — restaurer le fichier de configuration");
    std::size_t pos = 0;
    if (!utf8_valide(texte, &pos)) {
        throw ErreurValeur("le fichier n'est pas en UTF-8 valide : octet 0x" +
                           fmt::sprintf("%02x", static_cast<unsigned char>(texte[pos])) + " à la position " +
                           std::to_string(pos));
    }
    Json cfg;
    bool vide = false;
    try {
        cfg = yaml_en_json(texte, &vide);
    } catch (const ErreurValeur& e) {
        throw ErreurValeur(path + " est mal formé : " + e.what());
    }
    if (!cfg.is_object()) {
        throw ErreurValeur(path + " ne contient pas de configuration exploitable (lu : " + genre_lu(cfg, vide) + ")");
    }
    std::string manquantes;
    for (const char* nom : _REQUIRED) {
        if (!cfg.contains(nom)) manquantes += (manquantes.empty() ? "" : ", ") + std::string(nom);
    }
    if (!manquantes.empty()) throw ErreurValeur("Sections manquantes dans " + path + " : " + manquantes);
    _validate(cfg);
    return cfg;
}

void _validate(const Json& cfg) {
    const Json& framing = section(cfg, "framing");
    for (const char* cle : {"target_x", "target_y", "deadzone_x", "deadzone_y"}) {
        if (framing.contains(cle)) {
            log().info("framing.target_* / deadzone_* : clés ignorées (le cadrage se règle dans le volet Cadrage)");
            break;
        }
    }
    if (!framing.contains("max_speed")) throw ErreurCle("framing.max_speed est absent");
    double max_speed = en_reel(framing.at("max_speed"));
    if (!(max_speed > 0 && max_speed <= 1)) {
        throw ErreurValeur("framing.max_speed doit être dans ]0, 1] (=" + repr_reel(max_speed) + ")");
    }
    const Json& video = section(cfg, "video");
    const Json& ptz = section(cfg, "ptz");
    const bool autostart = !video.contains("autostart") || vrai(video.at("autostart"));
    if (autostart) {
        if (!ptz.contains("backend")) throw ErreurCle("ptz.backend est absent (requis quand video.autostart est actif)");
        const Json& backend = ptz.at("backend");
        // Compared in lower case, as the backend factory reads it.
        std::string nom = backend.is_string() ? minuscules(backend.get<std::string>()) : std::string();
        if (nom == "visca" || nom == "onvif" || nom == "onvif_soap" || nom == "tessarine") {
            if (!ptz.contains("host") || !vrai(ptz.at("host"))) {
                throw ErreurValeur("ptz.host est requis pour démarrer automatiquement une caméra réseau");
            }
        }
    }
    // The motor path converts these at every order: a value that does not read must stop the
    // start here, not fail later on a camera's sender.
    for (const char* cle : {"pan_min_deg", "pan_max_deg", "pan_range_deg", "pan_zero_deg", "tilt_min_deg",
                            "tilt_max_deg", "tilt_range_deg", "tilt_zero_deg", "fov_wide_deg", "zoom_ratio",
                            "zoom_units_s_max", "fov_per_s_max", "zoom_compensation"}) {
        auto it = ptz.find(cle);
        if (it == ptz.end() || it->is_null()) continue;
        if (std::string_view(cle) == "zoom_ratio" && it->is_string() && nettoyer(it->get<std::string>()).empty()) {
            continue;  // no optical zoom modelled
        }
        bool lisible = false;
        try {
            lisible = std::isfinite(en_reel(*it));
        } catch (...) {
        }
        if (!lisible) throw ErreurValeur("ptz." + std::string(cle) + " doit être un nombre fini (=" + texte_de(*it) + ")");
    }
    double latence = ptz.contains("latency_ms") ? en_reel(ptz.at("latency_ms")) : 0.0;
    if (latence > 300) {
        log().warning("ptz.latency_ms = %s ms : c'est beaucoup. Le suivi sera mou. Vérifie la valeur avec tools/measure_latency",
                      fixe(latence, 0));
    }
}

}  // namespace vistrel::config
