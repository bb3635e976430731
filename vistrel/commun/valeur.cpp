#include "vistrel/commun/valeur.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel {

namespace {

constexpr double DEUX_63 = 9223372036854775808.0;

// What float() and int() do before reading: every Unicode blank becomes a space and every
// Unicode decimal digit its ASCII digit (so "١٢" reads 12). Other non-ASCII characters make
// the text unreadable: false. The ASCII separators \x1c-\x1f stay as they are and fail later.
bool vers_ascii(std::string_view texte, std::string& sortie) {
    sortie.clear();
    for (std::size_t i = 0; i < texte.size();) {
        const char32_t c = lire_point(texte, i);
        if (c < 0x80) {
            sortie += static_cast<char>(c);
            continue;
        }
        if (c == POINT_INVALIDE) return false;
        const auto u = static_cast<UChar32>(c);
        if (u_isUWhiteSpace(u)) {
            sortie += ' ';
        } else if (u_charType(u) == U_DECIMAL_DIGIT_NUMBER) {
            sortie += static_cast<char>('0' + u_charDigitValue(u));
        } else {
            return false;
        }
    }
    return true;
}

bool blanc_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool est_chiffre(char c) { return c >= '0' && c <= '9'; }

std::string_view sans_blancs(std::string_view s) {
    while (!s.empty() && blanc_ascii(s.front())) s.remove_prefix(1);
    while (!s.empty() && blanc_ascii(s.back())) s.remove_suffix(1);
    return s;
}

// Removes the underscores of a literal, each of which must sit between two digits.
bool sans_soulignes(std::string_view s, std::string& sortie) {
    sortie.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '_') {
            sortie += s[i];
            continue;
        }
        if (i == 0 || i + 1 == s.size() || !est_chiffre(s[i - 1]) || !est_chiffre(s[i + 1])) return false;
    }
    return true;
}

bool egal_sans_casse(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool lire_mot_reel(std::string_view s, double& v) {
    bool negatif = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negatif = s[0] == '-';
        s.remove_prefix(1);
    }
    if (egal_sans_casse(s, "inf") || egal_sans_casse(s, "infinity")) {
        v = negatif ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (egal_sans_casse(s, "nan")) {
        v = negatif ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

[[noreturn]] void refuser_genre(const char* conversion, const Json& v) {
    throw ErreurType(std::string(conversion) + " : texte ou nombre attendu, pas " + nom_genre(v));
}

std::int64_t entier_depuis_texte(std::string_view texte) {
    const auto refuser = [&]() -> std::int64_t {
        throw ErreurValeur("impossible de convertir en entier : " + repr_texte(texte));
    };
    std::string ascii, chiffres;
    if (!vers_ascii(texte, ascii)) return refuser();
    std::string_view s = sans_blancs(ascii);
    bool negatif = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negatif = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !sans_soulignes(s, chiffres)) return refuser();
    for (char c : chiffres) {
        if (!est_chiffre(c)) return refuser();
    }
    // Read as a magnitude so that INT64_MIN fits.
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(chiffres.data(), chiffres.data() + chiffres.size(), magnitude);
    const std::uint64_t limite = negatif ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (r.ec != std::errc() || magnitude > limite) {
        throw ErreurDepassement("entier hors limites d'un entier 64 bits : " + repr_texte(texte));
    }
    return negatif ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

double reel_depuis_texte(std::string_view texte) {
    std::string ascii, propre;
    double v = 0;
    if (vers_ascii(texte, ascii)) {
        const std::string_view s = sans_blancs(ascii);
        if (lire_mot_reel(s, v)) return v;
        if (sans_soulignes(s, propre) && lire_decimal(propre, v)) return v;
    }
    throw ErreurValeur("impossible de convertir en nombre : " + repr_texte(texte));
}

double en_reel(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::string: return reel_depuis_texte(v.get_ref<const std::string&>());
        default: refuser_genre("float()", v);
    }
}

std::int64_t en_entier(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw ErreurDepassement("entier hors limites d'un entier 64 bits : " + std::to_string(n));
            }
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            if (std::isnan(x)) throw ErreurValeur("impossible de convertir NaN en entier");
            if (std::isinf(x)) throw ErreurDepassement("impossible de convertir l'infini en entier");
            const double t = std::trunc(x);
            if (t >= DEUX_63 || t < -DEUX_63) {
                throw ErreurDepassement("entier hors limites d'un entier 64 bits : " + repr_reel(x));
            }
            return static_cast<std::int64_t>(t);
        }
        case Json::value_t::string: return entier_depuis_texte(v.get_ref<const std::string&>());
        default: refuser_genre("int()", v);
    }
}

bool vrai(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return !v.empty();
    }
    return false;
}

namespace {

// Inside a list or a mapping, texts show quoted and escaped, as repr() shows them.
void ajouter_repr(std::string& sortie, const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: sortie += repr_texte(v.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            sortie += '[';
            bool premier = true;
            for (const auto& e : v) {
                if (!premier) sortie += ", ";
                premier = false;
                ajouter_repr(sortie, e);
            }
            sortie += ']';
            return;
        }
        case Json::value_t::object: {
            sortie += '{';
            bool premier = true;
            for (const auto& [cle, e] : v.items()) {
                if (!premier) sortie += ", ";
                premier = false;
                sortie += repr_texte(cle);
                sortie += ": ";
                ajouter_repr(sortie, e);
            }
            sortie += '}';
            return;
        }
        default: sortie += texte_de(v); return;
    }
}

}  // namespace

std::string texte_de(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return repr_reel(v.get<double>());
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::array:
        case Json::value_t::object: {
            std::string sortie;
            ajouter_repr(sortie, v);
            return sortie;
        }
        case Json::value_t::binary: return ecrire_json(v, FormeJson::compacte);
    }
    return "None";
}

std::string nom_genre(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "rien";
        case Json::value_t::boolean: return "booléen";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "entier";
        case Json::value_t::number_float: return "réel";
        case Json::value_t::string: return "texte";
        case Json::value_t::array: return "liste";
        case Json::value_t::object: return "dictionnaire";
        case Json::value_t::binary: return "binaire";
    }
    return "rien";
}

const Json* membre(const Json& objet, std::string_view cle) {
    if (!objet.is_object()) return nullptr;
    const auto it = objet.find(cle);
    return it == objet.end() ? nullptr : &*it;
}

std::string texte_ou(const Json& objet, std::string_view cle, std::string_view defaut) {
    const Json* m = membre(objet, cle);
    return m && m->is_string() ? m->get<std::string>() : std::string(defaut);
}

bool booleen_ou(const Json& objet, std::string_view cle, bool defaut) {
    const Json* m = membre(objet, cle);
    return m && m->is_boolean() ? m->get<bool>() : defaut;
}

}  // namespace vistrel
