#pragma once
// How handlers read a command's members and write to the page log (command modules only).
//
// An absent member takes its default; a present one keeps its value, null included. The
// conversions never catch: a member that does not convert fails the command through apply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::server::commandes {

inline void page(Application& app, const std::string& level, const std::string& texte) {
    if (auto h = app.hub()) h->log(level, texte);
}

// The member, or none when absent.
inline const Json* champ(const Json& cmd, const char* nom) {
    if (!cmd.is_object()) return nullptr;
    auto it = cmd.find(nom);
    return it == cmd.end() ? nullptr : &*it;
}

// The member, or none when absent or null.
inline const Json* present(const Json& cmd, const char* nom) {
    const Json* v = champ(cmd, nom);
    return v && !v->is_null() ? v : nullptr;
}

// The member as sent, `defaut` when absent.
inline Json tel_quel(const Json& cmd, const char* nom, const Json& defaut = nullptr) {
    const Json* v = champ(cmd, nom);
    return v ? *v : defaut;
}

// A whole number; a missing member refuses the command.
inline std::int64_t entier_requis(const Json& cmd, const char* nom) {
    const Json* v = champ(cmd, nom);
    if (!v) throw ErreurCle(std::string("membre requis absent : ") + nom);
    return en_entier(*v);
}

inline std::optional<std::int64_t> entier_ou_rien(const Json& cmd, const char* nom) {
    const Json* v = present(cmd, nom);
    if (!v) return std::nullopt;
    return en_entier(*v);
}

// The member as an integer, `defaut` when absent (null fails).
inline std::int64_t entier_ou(const Json& cmd, const char* nom, std::int64_t defaut) {
    const Json* v = champ(cmd, nom);
    return v ? en_entier(*v) : defaut;
}

// The member's truth value, `defaut` when absent.
inline bool verite(const Json& cmd, const char* nom, bool defaut) {
    const Json* v = champ(cmd, nom);
    return v ? vrai(*v) : defaut;
}

// Its text form, cut to `coupe` characters (0: not cut); `defaut` when absent.
inline std::string texte_membre(const Json& cmd, const char* nom, std::size_t coupe = 0,
                                const std::string& defaut = {}) {
    const Json* v = champ(cmd, nom);
    const std::string t = v ? texte_de(*v) : defaut;
    return coupe ? tronquer(t, coupe) : t;
}

// Its text form cut to `coupe` characters (0: not cut); `defaut` when absent or null.
inline std::string texte_ou_defaut(const Json& cmd, const char* nom, const std::string& defaut, std::size_t coupe = 0) {
    const Json* v = present(cmd, nom);
    const std::string t = v ? texte_de(*v) : defaut;
    return coupe ? tronquer(t, coupe) : t;
}

// The member as sent when it is a text, `defaut` when absent or null; any other value (a
// number, a list, a mapping) refuses the command rather than being stored as its text form.
inline std::string texte_seul(const Json& cmd, const char* nom, const std::string& defaut = {}) {
    const Json* v = present(cmd, nom);
    if (!v) return defaut;
    if (!v->is_string()) throw ErreurType(std::string(nom) + " : un texte est requis, pas " + nom_genre(*v));
    return v->get<std::string>();
}

// A number the page sends (a gain, a delay, a speed): a JSON number, finite; any other value
// (a text, a boolean, null, a list, a mapping) refuses the command rather than being kept or
// quoted as it came.
inline double nombre_seul(const Json& v, const char* nom) {
    if (!v.is_number()) throw ErreurType(std::string(nom) + " : un nombre est requis, pas " + nom_genre(v));
    return finite_float(v);
}

// A name the page gives (a camera, a zone, a project): the text form of a text or a number,
// under the rule of kept texts (no control characters), cut to `coupe` characters (0: not cut,
// then refused past TEXTE_MAX); `defaut` when absent or null. A list or a mapping refuses the
// command.
inline std::string nom_membre(const Json& cmd, const char* nom, std::size_t coupe = 0, const std::string& defaut = {}) {
    const Json* v = present(cmd, nom);
    if (v && v->is_structured()) throw ErreurType(std::string(nom) + " : un texte est requis, pas " + nom_genre(*v));
    return texte_exterieur(nom, v ? texte_de(*v) : defaut, coupe ? coupe : TEXTE_MAX,
                           coupe ? Longueur::couper : Longueur::refuser, "un nom");
}

// A text the engine keeps from a command (a label, an address, a key, a choice): the member as
// sent when it is a text, `defaut` when absent or null; any other value refuses the command,
// and so does a text that breaks the rule of kept texts (texte_exterieur: no control
// characters, at most `max` characters, or cut to them when `depassement` says so).
inline std::string texte_garde(const Json& cmd, const char* nom, std::size_t max, const std::string& defaut = {},
                               Longueur depassement = Longueur::refuser) {
    return texte_exterieur(nom, texte_seul(cmd, nom, defaut), max, depassement);
}

// A text a page sends for every page to read (a note, a fault of its own): its text form cut to
// `coupe` characters, its control characters written as the engine log writes them (a fault's
// trace comes in lines), so that it reaches the other pages as one clean line, under the rule of
// kept texts.
inline std::string texte_relaye(const Json& cmd, const char* nom, std::size_t coupe) {
    return texte_exterieur(nom, echapper_controles(texte_membre(cmd, nom, coupe)), TEXTE_MAX, Longueur::couper);
}

// The command without its "action": the fields a handler hands over as they came.
inline Json sans_action(const Json& cmd, const char* aussi = nullptr) {
    Json r = Json::object();
    if (!cmd.is_object()) return r;
    for (auto it = cmd.begin(); it != cmd.end(); ++it)
        if (it.key() != "action" && !(aussi && it.key() == aussi)) r[it.key()] = it.value();
    return r;
}

}  // namespace vistrel::server::commandes
