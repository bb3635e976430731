#include "vistrel/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <fstream>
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

// Plain scalars resolved as a YAML 1.1 safe loader does.
Json resoudre_scalaire(const std::string& s) {
    static const Regex nul(R"(^(?:~|null|Null|NULL|)$)");
    static const Regex vrai_(R"(^(?:yes|Yes|YES|true|True|TRUE|on|On|ON)$)");
    static const Regex faux(R"(^(?:no|No|NO|false|False|FALSE|off|Off|OFF)$)");
    static const Regex entier(R"(^[-+]?(?:0|[1-9][0-9_]*)$)");
    static const Regex hexa(R"(^([-+]?)0x([0-9a-fA-F_]+)$)");
    static const Regex octal(R"(^([-+]?)0([0-7_]+)$)");
    static const Regex binaire(R"(^([-+]?)0b([01_]+)$)");
    static const Regex reel(R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?)$)");
    static const Regex infini(R"(^([-+]?)\.(?:inf|Inf|INF)$)");
    static const Regex pas_un_nombre(R"(^\.(?:nan|NaN|NAN)$)");
    if (nul.cherche(s)) return nullptr;
    if (vrai_.cherche(s)) return true;
    if (faux.cherche(s)) return false;
    auto sans_souligne = [](std::string t) {
        std::erase(t, '_');
        return t;
    };
    try {
        if (entier.cherche(s)) return std::stoll(sans_souligne(s));
        int base = 0;
        std::optional<std::vector<std::string>> m;
        if ((m = hexa.premier(s))) base = 16;
        else if ((m = octal.premier(s))) base = 8;
        else if ((m = binaire.premier(s))) base = 2;
        if (base) {
            long long v = std::stoll(sans_souligne((*m)[2]), nullptr, base);
            return (*m)[1] == "-" ? -v : v;
        }
    } catch (const std::out_of_range&) {
        return reel_depuis_texte(sans_souligne(s));
    }
    if (reel.cherche(s)) return reel_depuis_texte(sans_souligne(s));
    if (auto m = infini.premier(s)) return (*m)[1] == "-" ? -INFINITY : INFINITY;
    if (pas_un_nombre.cherche(s)) return NAN;
    return s;
}

std::string position(const YAML::Mark& m) {
    if (m.is_null()) return "";
    return " (ligne " + std::to_string(m.line + 1) + ", colonne " + std::to_string(m.column + 1) + ")";
}

Json convertir(const YAML::Node& n, int profondeur = 0) {
    if (profondeur > 200) throw ErreurValeur("imbrication trop profonde");
    switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& tag = n.Tag();
            const std::string& s = n.Scalar();
            if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
            if (tag == "?" || tag.empty()) return resoudre_scalaire(s);
            if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
                return resoudre_scalaire(s);
            }
            throw ErreurValeur("étiquette non prise en charge « " + tag + " »" + position(n.Mark()));
        }
        case YAML::NodeType::Sequence: {
            Json l = Json::array();
            for (const auto& e : n) l.push_back(convertir(e, profondeur + 1));
            return l;
        }
        case YAML::NodeType::Map: {
            Json o = Json::object();
            for (const auto& kv : n) {
                Json cle = convertir(kv.first, profondeur + 1);
                std::string k = cle.is_string() ? cle.get<std::string>() : texte_de(cle);
                o[k] = convertir(kv.second, profondeur + 1);
            }
            return o;
        }
    }
    return nullptr;
}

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
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(texte);
    } catch (const YAML::Exception& e) {
        throw ErreurValeur(e.what());
    }
    if (documents.size() > 1) throw ErreurValeur("un seul document YAML est attendu (" + std::to_string(documents.size()) + " trouvés)");
    if (document_vide) *document_vide = documents.empty();
    if (documents.empty()) return nullptr;
    return convertir(documents[0]);
}

Json load_config(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ErreurFichierIntrouvable("Config introuvable : " + path);
        lever_errno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) lever_errno(EISDIR, path);
    std::ifstream f(path, std::ios::binary);
    if (!f) lever_errno(errno ? errno : EIO, path);
    std::ostringstream tampon;
    tampon << f.rdbuf();
    std::string texte = tampon.str();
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
    if (!framing.contains("max_speed")) throw ErreurCle("'max_speed'");
    double max_speed = en_reel(framing.at("max_speed"));
    if (!(max_speed > 0 && max_speed <= 1)) {
        throw ErreurValeur("framing.max_speed doit être dans ]0, 1] (=" + repr_reel(max_speed) + ")");
    }
    const Json& video = section(cfg, "video");
    const Json& ptz = section(cfg, "ptz");
    const bool autostart = !video.contains("autostart") || vrai(video.at("autostart"));
    if (autostart) {
        if (!ptz.contains("backend")) throw ErreurCle("'backend'");
        const Json& backend = ptz.at("backend");
        // Compared in lower case, as the backend factory reads it.
        std::string nom = backend.is_string() ? minuscules(backend.get<std::string>()) : std::string();
        if (nom == "visca" || nom == "onvif" || nom == "onvif_soap" || nom == "tessarine") {
            if (!ptz.contains("host") || !vrai(ptz.at("host"))) {
                throw ErreurValeur("ptz.host est requis pour démarrer automatiquement une caméra réseau");
            }
        }
    }
    double latence = ptz.contains("latency_ms") ? en_reel(ptz.at("latency_ms")) : 0.0;
    if (latence > 300) {
        log().warning("ptz.latency_ms = %s ms : c'est beaucoup. Le suivi sera mou. Vérifie la valeur avec tools/measure_latency",
                      fixe(latence, 0));
    }
}

}  // namespace vistrel::config
