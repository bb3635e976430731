/*
 * Converts between Json values and text by recursive descent in both directions. Ecrivain walks a
 * value and appends to one string, with separators, indentation and escaping fixed at construction
 * by the chosen form. Lecteur first checks the whole input as UTF-8, then parses it with a byte
 * index that its methods pass by reference and leave just after what they consumed. Failures go
 * through one method that turns the byte index into line, column and character position and
 * throws, so no partial value is returned.
 */
#include "vistrel/commun/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel {

namespace {

// ---------------------------------------------------------------- writing

constexpr char HEX[] = "0123456789abcdef";

void ajouter_u(std::string& sortie, unsigned valeur) {
    sortie += "\\u";
    for (int k = 3; k >= 0; --k) sortie += HEX[(valeur >> (4 * k)) & 0xF];
}

class Ecrivain {
public:
    explicit Ecrivain(FormeJson forme)
        : indente_(forme == FormeJson::fichier),
          ascii_(forme != FormeJson::fichier && forme != FormeJson::ligne),
          entre_elements_(forme == FormeJson::compacte || forme == FormeJson::ligne ? ", " : ","),
          apres_cle_(forme == FormeJson::serree ? ":" : ": ") {}

    // Moves the text out, so it is meant to be called once, after valeur has returned.
    std::string resultat() { return std::move(sortie_); }

    // Dispatches on the stored type; liste and dictionnaire call it back for their members. niveau
    // is the nesting depth and serves indentation alone, starting at 0 for the root.
    void valeur(const Json& v, int niveau) {
        switch (v.type()) {
            case Json::value_t::null: sortie_ += "null"; break;
            case Json::value_t::boolean: sortie_ += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: sortie_ += std::to_string(v.get<std::int64_t>()); break;
            // Unsigned integers have their own case because values from 2^63 up do not fit the
            // signed type.
            case Json::value_t::number_unsigned: sortie_ += std::to_string(v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: reel(v.get<double>()); break;
            case Json::value_t::string: texte(v.get_ref<const std::string&>()); break;
            case Json::value_t::array: liste(v, niveau); break;
            case Json::value_t::object: dictionnaire(v, niveau); break;
            case Json::value_t::binary:
            case Json::value_t::discarded: throw ErreurType("valeur binaire non représentable en JSON");
        }
    }

private:
    void reel(double x) {
        if (std::isnan(x)) {
            sortie_ += "NaN";
        } else if (std::isinf(x)) {
            sortie_ += x < 0 ? "-Infinity" : "Infinity";
        } else {
            sortie_ += repr_reel(x);
        }
    }

    void texte(const std::string& s) {
        sortie_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                // lire_point moves i past the whole sequence, so its start is kept both for the
                // error message and for copying the raw bytes.
                const std::size_t debut = i;
                const char32_t point = lire_point(s, i);
                if (point == POINT_INVALIDE) {
                    throw ErreurValeur("texte UTF-8 invalide à l'octet " + std::to_string(debut));
                }
                if (!ascii_) {
                    sortie_.append(s, debut, i - debut);
                } else if (point >= 0x10000) {
                    const char32_t reste = point - 0x10000;
                    ajouter_u(sortie_, 0xD800 | (reste >> 10));
                    ajouter_u(sortie_, 0xDC00 | (reste & 0x3FF));
                } else {
                    ajouter_u(sortie_, point);
                }
                continue;
            }
            ++i;
            switch (c) {
                case '"': sortie_ += "\\\""; break;
                case '\\': sortie_ += "\\\\"; break;
                case '\n': sortie_ += "\\n"; break;
                case '\r': sortie_ += "\\r"; break;
                case '\t': sortie_ += "\\t"; break;
                case '\b': sortie_ += "\\b"; break;
                case '\f': sortie_ += "\\f"; break;
                default:
                    // JSON forbids raw control characters below 0x20, so they are escaped in every
                    // form. DEL (0x7F) is escaped in the ASCII forms alone.
                    if (c < 0x20 || (ascii_ && c == 0x7F)) {
                        ajouter_u(sortie_, c);
                    } else {
                        sortie_ += static_cast<char>(c);
                    }
            }
        }
        sortie_ += '"';
    }

    // Does nothing in the one-line forms. Containers call it with niveau + 1 before each member
    // and with their own niveau before the closing bracket, which therefore lines up with the line
    // that opened it.
    void retour(int niveau) {
        if (!indente_) return;
        sortie_ += '\n';
        sortie_.append(static_cast<std::size_t>(2 * niveau), ' ');
    }

    void liste(const Json& v, int niveau) {
        // Handled apart because the general path would put a line break between the brackets in
        // the indented form.
        if (v.empty()) {
            sortie_ += "[]";
            return;
        }
        sortie_ += '[';
        bool premier = true;
        for (const auto& element : v) {
            if (!premier) sortie_ += entre_elements_;
            premier = false;
            retour(niveau + 1);
            valeur(element, niveau + 1);
        }
        retour(niveau);
        sortie_ += ']';
    }

    void dictionnaire(const Json& v, int niveau) {
        if (v.empty()) {
            sortie_ += "{}";
            return;
        }
        sortie_ += '{';
        bool premier = true;
        for (const auto& [cle, element] : v.items()) {
            if (!premier) sortie_ += entre_elements_;
            premier = false;
            retour(niveau + 1);
            // Keys go through the same escaping and UTF-8 check as text values.
            texte(cle);
            sortie_ += apres_cle_;
            valeur(element, niveau + 1);
        }
        retour(niveau);
        sortie_ += '}';
    }

    std::string sortie_;
    bool indente_;
    bool ascii_;
    const char* entre_elements_;
    const char* apres_cle_;
};

// ---------------------------------------------------------------- reading

// Deeper documents are refused rather than risking the stack (about where json.loads gives up).
constexpr int PROFONDEUR_MAX = 1000;

// JSON allows just these four blanks; isspace would also accept vertical tab and form feed.
bool est_blanc_json(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool est_chiffre(char c) { return c >= '0' && c <= '9'; }

int valeur_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on bytes; positions in messages are converted to code points only when failing.
// The positions reported are the ones Python's json module reports for the same fault.
class Lecteur {
public:
    explicit Lecteur(std::string_view t) : t_(t) {}

    Json document() {
        // Tested before the UTF-8 check, which would let the mark through since it is itself a
        // well-formed character.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") echouer("BOM UTF-8 inattendu", 0);
        std::size_t mauvais = 0;
        // Checking the whole input here lets texte copy bytes without looking at them again. On
        // failure, echouer decodes only what precedes the bad byte.
        if (!utf8_valide(t_, &mauvais)) {
            echouer("UTF-8 invalide à l'octet " + std::to_string(mauvais), mauvais);
        }
        std::size_t i = blancs(0);
        Json v = valeur(i, 0);
        i = blancs(i);
        // One value must fill the document: "1 2" fails here, at the 2.
        if (i != t_.size()) echouer("Données en trop", i);
        return v;
    }

private:
    [[noreturn]] void echouer(const std::string& quoi, std::size_t octet) const {
        std::size_t car = 0, ligne = 1, dernier_saut = 0;
        bool saut = false;
        for (std::size_t i = 0; i < octet && i < t_.size();) {
            if (t_[i] == '\n') {
                ++ligne;
                saut = true;
                dernier_saut = car;
            }
            lire_point(t_, i);
            ++car;
        }
        const std::size_t colonne = saut ? car - dernier_saut : car + 1;
        throw ErreurValeur(quoi + " : ligne " + std::to_string(ligne) + " colonne " +
                           std::to_string(colonne) + " (car. " + std::to_string(car) + ")");
    }

    std::size_t blancs(std::size_t i) const {
        while (i < t_.size() && est_blanc_json(t_[i])) ++i;
        return i;
    }

    // substr shortens at the end of the text, so a truncated word compares unequal instead of
    // reading past the end. It throws if i is beyond the end, which valeur has excluded before
    // calling.
    bool mot(std::size_t i, std::string_view m) const { return t_.substr(i, m.size()) == m; }

    // Picks the parser from the first character, with i on it and no blank before. A word that
    // does not match, such as "nul", falls through to nombre, which rejects it with the general
    // "value expected" error at the same position.
    Json valeur(std::size_t& i, int profondeur) {
        if (i >= t_.size()) echouer("Valeur JSON attendue", i);
        switch (t_[i]) {
            case '"': {
                std::string s = texte(i);
                return Json(std::move(s));
            }
            case '{': return dictionnaire(i, profondeur + 1);
            case '[': return liste(i, profondeur + 1);
            case 'n':
                if (mot(i, "null")) {
                    i += 4;
                    return Json(nullptr);
                }
                break;
            case 't':
                if (mot(i, "true")) {
                    i += 4;
                    return Json(true);
                }
                break;
            case 'f':
                if (mot(i, "false")) {
                    i += 5;
                    return Json(false);
                }
                break;
            case 'N':
                if (mot(i, "NaN")) {
                    i += 3;
                    return Json(std::numeric_limits<double>::quiet_NaN());
                }
                break;
            case 'I':
                if (mot(i, "Infinity")) {
                    i += 8;
                    return Json(std::numeric_limits<double>::infinity());
                }
                break;
            case '-':
                // Must be tried before nombre, which would take the minus sign and then fail on
                // the letter I.
                if (mot(i, "-Infinity")) {
                    i += 9;
                    return Json(-std::numeric_limits<double>::infinity());
                }
                break;
            default: break;
        }
        return nombre(i);
    }

    void verifier_profondeur(std::size_t i, int profondeur) const {
        // The outermost container has depth 1, so 999 nested containers are accepted and the one
        // opened at depth 1000 is refused before its content is read.
        if (profondeur >= PROFONDEUR_MAX) echouer("Imbrication trop profonde", i);
    }

    Json liste(std::size_t& i, int profondeur) {
        verifier_profondeur(i, profondeur);
        Json v = Json::array();
        i = blancs(i + 1);
        if (i < t_.size() && t_[i] == ']') {
            ++i;
            return v;
        }
        while (true) {
            // valeur needs something other than a bracket here, so the trailing comma of "[1,]" is
            // refused at the closing bracket.
            v.push_back(valeur(i, profondeur));
            i = blancs(i);
            if (i < t_.size() && t_[i] == ']') break;
            if (i >= t_.size() || t_[i] != ',') echouer("Délimiteur ',' attendu", i);
            i = blancs(i + 1);
        }
        ++i;
        return v;
    }

    Json dictionnaire(std::size_t& i, int profondeur) {
        verifier_profondeur(i, profondeur);
        Json v = Json::object();
        i = blancs(i + 1);
        if (i < t_.size() && t_[i] == '}') {
            ++i;
            return v;
        }
        while (true) {
            // Reached for the first member and after each comma, so "{\"a\":1,}" fails here on the
            // closing brace.
            if (i >= t_.size() || t_[i] != '"') echouer("Nom de membre entre guillemets attendu", i);
            std::string cle = texte(i);
            i = blancs(i);
            if (i >= t_.size() || t_[i] != ':') echouer("Délimiteur ':' attendu", i);
            i = blancs(i + 1);
            // operator[] keeps a repeated key at its first place and takes the last value.
            v[cle] = valeur(i, profondeur);
            i = blancs(i);
            if (i < t_.size() && t_[i] == '}') break;
            if (i >= t_.size() || t_[i] != ',') echouer("Délimiteur ',' attendu", i);
            i = blancs(i + 1);
        }
        ++i;
        return v;
    }

    // Four hex digits at t_[p..p+3], or -1.
    long quatre_hex(std::size_t p) const {
        long c = 0;
        // There is no bounds check: both calls in texte first make sure that the four positions
        // exist.
        for (std::size_t k = p; k < p + 4; ++k) {
            const int h = valeur_hex(t_[k]);
            if (h < 0) return -1;
            c = (c << 4) | h;
        }
        return c;
    }

    // A text whose opening quote is at t_[i]; i ends after the closing quote.
    std::string texte(std::size_t& i) {
        const std::size_t ouverture = i;
        std::string s;
        std::size_t p = i + 1;
        while (true) {
            std::size_t debut = p;
            // Runs of ordinary bytes are copied in one go. The cast to unsigned matters: where
            // char is signed, bytes of multi-byte characters would be negative and pass for
            // control characters.
            while (p < t_.size() && t_[p] != '"' && t_[p] != '\\' &&
                   static_cast<unsigned char>(t_[p]) >= 0x20) {
                ++p;
            }
            s.append(t_, debut, p - debut);
            // Reported at the opening quote, since the end of the text would not tell which quote
            // is unmatched.
            if (p >= t_.size()) echouer("Texte non terminé commençant à", ouverture);
            const char c = t_[p];
            if (c == '"') break;
            if (c != '\\') echouer("Caractère de contrôle invalide à", p);
            if (p + 1 >= t_.size()) echouer("Texte non terminé commençant à", ouverture);
            const char e = t_[p + 1];
            if (e != 'u') {
                switch (e) {
                    case '"': s += '"'; break;
                    case '\\': s += '\\'; break;
                    case '/': s += '/'; break;
                    case 'b': s += '\b'; break;
                    case 'f': s += '\f'; break;
                    case 'n': s += '\n'; break;
                    case 'r': s += '\r'; break;
                    case 't': s += '\t'; break;
                    default: echouer("Échappement \\ invalide", p);
                }
                p += 2;
                continue;
            }
            // \uXXXX, with at least one character after the four digits (like json.loads).
            const std::size_t u = p + 1;
            // u is on the letter u and the digits lie at u+1 to u+4, so the test asks that u+5
            // exist.
            long point = u + 5 < t_.size() ? quatre_hex(u + 1) : -1;
            if (point < 0) echouer("Échappement \\uXXXX invalide", u);
            p = u + 5;
            if (point >= 0xD800 && point <= 0xDBFF && p + 6 < t_.size() && t_[p] == '\\' &&
                t_[p + 1] == 'u') {
                const long bas = quatre_hex(p + 2);
                if (bas < 0) echouer("Échappement \\uXXXX invalide", p + 1);
                if (bas >= 0xDC00 && bas <= 0xDFFF) {
                    // The reverse of the split done when writing: D83D and DE00 give 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    point = 0x10000 + ((point - 0xD800) << 10) + (bas - 0xDC00);
                    p += 6;
                }
            }
            // A lone surrogate cannot be written in UTF-8: it becomes U+FFFD.
            if (point >= 0xD800 && point <= 0xDFFF) point = 0xFFFD;
            ajouter_utf8(s, static_cast<char32_t>(point));
        }
        i = p + 1;
        return s;
    }

    // The number grammar of Python's scanner: what follows a valid prefix is left for the
    // caller ("1." reads 1 then stops at the point).
    Json nombre(std::size_t& i) {
        const std::size_t debut = i;
        std::size_t p = i;
        const std::size_t n = t_.size();
        if (p < n && t_[p] == '-') ++p;
        if (p < n && t_[p] >= '1' && t_[p] <= '9') {
            while (p < n && est_chiffre(t_[p])) ++p;
        } else if (p < n && t_[p] == '0') {
            // Nothing may follow a leading zero in the integer part: "01" reads 0 and leaves the
            // 1, which document then refuses as trailing data.
            ++p;
        } else {
            echouer("Valeur JSON attendue", debut);
        }
        bool reel = false;
        if (p + 1 < n && t_[p] == '.' && est_chiffre(t_[p + 1])) {
            reel = true;
            p += 2;
            while (p < n && est_chiffre(t_[p])) ++p;
        }
        if (p + 1 < n && (t_[p] == 'e' || t_[p] == 'E')) {
            // The position of the e is kept for going back. In "1e+" no digit follows, so p
            // returns to the e and the number read is the integer 1.
            const std::size_t e = p++;
            if (p + 1 < n && (t_[p] == '-' || t_[p] == '+')) ++p;
            while (p < n && est_chiffre(t_[p])) ++p;
            if (est_chiffre(t_[p - 1])) {
                reel = true;
            } else {
                p = e;
            }
        }
        const std::string_view texte = t_.substr(debut, p - debut);
        i = p;
        if (!reel) {
            std::int64_t entier = 0;
            // 9223372036854775807 still fits the signed type; one more goes to the unsigned
            // attempt. From 2^64 up, or below -2^63, both attempts fail and the value becomes a
            // real. "-0" gives the integer 0, without its sign.
            auto r = std::from_chars(texte.data(), texte.data() + texte.size(), entier);
            if (r.ec == std::errc()) return Json(entier);
            std::uint64_t naturel = 0;
            r = std::from_chars(texte.data(), texte.data() + texte.size(), naturel);
            if (r.ec == std::errc()) return Json(naturel);
        }
        double x = 0;
        // The result needs no test, as the grammar above yields only texts that lire_decimal
        // accepts. An exponent that is too large, as in 1e999, gives infinity rather than an
        // error.
        lire_decimal(texte, x);
        return Json(x);
    }

    // A view on the caller's text, which must outlive the reader. The values built hold their own
    // strings.
    std::string_view t_;
};

}  // namespace

std::string ecrire_json(const Json& valeur, FormeJson forme) {
    Ecrivain e(forme);
    e.valeur(valeur, 0);
    return e.resultat();
}

Json lire_json(std::string_view texte) { return Lecteur(texte).document(); }

}  // namespace vistrel
