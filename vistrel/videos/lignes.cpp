/*
 * Rebuilds one stored clip row from JSON, field by field, and returns nothing as soon as its
 * identity, file name or bounds fail a check. A malformed enabled flag or thumbnail key does not
 * reject the row; it falls back to false or an empty string. What a probe establishes, such as
 * duration and signature, is blanked, so a reloaded row has to be checked against the disk again.
 */
#include "vistrel/videos/lignes.hpp"

#include <cmath>

#include "vistrel/commun/valeur.hpp"
#include "vistrel/videos/fichiers.hpp"

namespace vistrel::videos {

namespace {

bool hexa32(const std::string& t) {
    if (t.size() != 32) return false;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A stored number: JSON number, boolean as 1 or 0, decimal text; none otherwise.
std::optional<double> nombre_relu(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        try {
            return reel_depuis_texte(v.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string nom_affiche(const std::string& fichier) {
    const auto point = fichier.rfind('.');
    return point == std::string::npos ? fichier : fichier.substr(0, point);
}

std::optional<Json> relire_ligne(const Json& ligne) {
    if (!ligne.is_object()) return std::nullopt;
    std::string id;
    if (auto it = ligne.find("id"); it != ligne.end()) {
        if (it->is_string()) {
            id = it->get<std::string>();
        } else if (it->is_number_integer()) {
            id = texte_de(*it);
        } else {
            return std::nullopt;
        }
    }
    // An absent id reaches this test as an empty string and is refused by its length.
    if (!hexa32(id)) return std::nullopt;
    auto it_f = ligne.find("fichier");
    const auto fichier = nom_relu(it_f == ligne.end() ? Json() : *it_f);
    if (!fichier) return std::nullopt;
    double debut = 0.0;
    if (auto it = ligne.find("debut"); it != ligne.end()) {
        const auto d = nombre_relu(*it);
        if (!d) return std::nullopt;
        debut = *d;
    }
    std::optional<double> fin;
    // An absent or null end means the clip runs to the end of its file, whereas an end that is
    // present but unreadable rejects the row.
    if (auto it = ligne.find("fin"); it != ligne.end() && !it->is_null()) {
        fin = nombre_relu(*it);
        if (!fin) return std::nullopt;
    }
    if (!std::isfinite(debut) || debut < 0.0) return std::nullopt;
    // The end must lie strictly after the start: a cut from 5 to 5 is refused.
    if (fin && (!std::isfinite(*fin) || !(*fin > debut))) return std::nullopt;
    Json r;
    r["id"] = ligne["id"];
    r["fichier"] = *fichier;
    r["name"] = nom_affiche(*fichier);
    // Anything but a boolean true reads as disabled, the text "true" included.
    auto en = ligne.find("enabled");
    r["enabled"] = en != ligne.end() && en->is_boolean() && en->get<bool>();
    r["debut"] = debut;
    r["fin"] = fin ? Json(*fin) : Json();
    r["duree"] = nullptr;
    auto ap = ligne.find("apercu");
    r["apercu"] = ap != ligne.end() && ap->is_string() ? ap->get<std::string>() : std::string();
    r["signature"] = nullptr;
    r["disponible"] = false;
    r["statut"] = "Vérification en cours";
    return r;
}

}  // namespace vistrel::videos
