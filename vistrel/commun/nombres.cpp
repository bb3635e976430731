/*
 * Rounds, divides, prints and parses numbers with Python's results. Decimal rounding goes through
 * text: a value is written with exact digits, rounded there and read back by lire_decimal, so no
 * error comes from multiplying by powers of ten. The remainder and floor division functions adjust
 * the truncating C++ results when the signs of the operands differ. Nothing is kept between calls;
 * bad input is reported by exception, except in lire_decimal, which returns false.
 */
#include "vistrel/commun/nombres.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel {

namespace {

// Beyond these, round(x, n) is x itself or a signed zero (log10(2) bounds on the binary range).
constexpr int DECIMALES_MAX = 323;
// One step lower the multiple would be 10^309, whose half already exceeds the largest double,
// about 1.8e308.
constexpr int DECIMALES_MIN = -308;

// A fixed form with up to 323 decimals of a value up to 1.8e308: well under this.
constexpr std::size_t TAILLE_FIXE = 700;

// 2^63 is exact as a double, whereas the largest int64 is not and would round up to it.
constexpr double DEUX_63 = 9223372036854775808.0;

bool est_chiffre(char c) { return c >= '0' && c <= '9'; }

// to_chars/from_chars behave as printf/strtod in the "C" locale, whatever the process locale.
std::string en_fixe(double x, int decimales) {
    std::array<char, TAILLE_FIXE> tampon;
    const auto r = std::to_chars(tampon.data(), tampon.data() + tampon.size(), x,
                                 std::chars_format::fixed, decimales);
    return std::string(tampon.data(), r.ptr);
}

double relire(std::string_view texte) {
    double v = 0;
    if (!lire_decimal(texte, v)) throw ErreurValeur("nombre illisible : " + std::string(texte));
    return v;
}

// round(x, n) for n < 0: the exact binary value rounded to a multiple of 10^-n, ties to even.
double arrondi_dizaines(double x, int decimales) {
    // Splits the integer digits into those kept and the last k, which are dropped. For 1250 and
    // -2, "12" is kept and "50" is exactly half; 2 is even, so the result is 1200. 1350 gives
    // 1400, and 1250.5 gives 1300 because its fraction breaks the tie.
    const std::size_t k = static_cast<std::size_t>(-decimales);
    const double a = std::fabs(x);
    const double entier = std::trunc(a);
    const bool fraction = a != entier;
    const std::string chiffres = en_fixe(entier, 0);
    std::string garde;
    bool plus = false;
    // With fewer than k digits the value is below half the multiple and rounds to zero.
    if (chiffres.size() >= k) {
        garde = chiffres.substr(0, chiffres.size() - k);
        const std::string tombe = chiffres.substr(chiffres.size() - k);
        const std::string moitie = "5" + std::string(k - 1, '0');
        // Both strings have k digits, so text order is numeric order.
        const int cmp = tombe.compare(moitie);
        if (cmp > 0 || (cmp == 0 && fraction)) {
            plus = true;
        } else if (cmp == 0) {
            plus = !garde.empty() && (garde.back() - '0') % 2 == 1;
        }
    }
    if (plus) {
        // Propagates the carry. 996 rounded to tens keeps "99", which becomes "00" and then "100",
        // read back as 100e1. An empty garde, as for 600 rounded to thousands, becomes "1".
        std::size_t p = garde.size();
        while (p > 0 && garde[p - 1] == '9') garde[--p] = '0';
        if (p == 0) {
            garde.insert(garde.begin(), '1');
        } else {
            ++garde[p - 1];
        }
    }
    if (garde.empty()) garde = "0";
    const std::string texte = (std::signbit(x) ? "-" : "") + garde + "e" + std::to_string(k);
    const double r = relire(texte);
    // Rounding up can leave the range of a double: 1.7e308 with -308 gives 2e308.
    if (std::isinf(r)) throw ErreurDepassement("valeur arrondie trop grande pour un réel");
    return r;
}

void verifier_diviseur(bool nul) {
    if (nul) throw ErreurValeur("division par zéro");
}

}  // namespace

double arrondi(double x, int decimales) {
    if (!std::isfinite(x)) return x;
    if (decimales > DECIMALES_MAX) return x;
    // The product is a zero that keeps the sign of x.
    if (decimales < DECIMALES_MIN) return 0.0 * x;
    if (decimales < 0) return arrondi_dizaines(x, decimales);
    // Rounds the exact binary value, not the decimal one usually shown: 2.675 is stored slightly
    // below and gives 2.67 with two decimals.
    return relire(en_fixe(x, decimales));
}

// In the default rounding mode ties go to even: 2.5 gives 2 and 3.5 gives 4.
double arrondi_entier(double x) { return std::nearbyint(x); }

std::int64_t arrondi_int(double x) {
    if (std::isnan(x)) throw ErreurValeur("impossible de convertir NaN en entier");
    if (std::isinf(x)) throw ErreurDepassement("impossible de convertir l'infini en entier");
    const double r = std::nearbyint(x);
    // The bounds are uneven because -2^63 fits an int64 and 2^63 does not. Without this test the
    // cast would be undefined behaviour.
    if (r >= DEUX_63 || r < -DEUX_63) throw ErreurDepassement("entier hors limites : " + repr_reel(x));
    return static_cast<std::int64_t>(r);
}

// Both follow the C implementation of Python's float % and //, signed zeros included.
double modulo(double a, double b) {
    verifier_diviseur(b == 0.0);
    double m = std::fmod(a, b);
    if (m != 0.0) {
        // fmod takes the sign of a, while the result must take that of b: -7 and 3 give -1, then
        // 2.
        if ((b < 0) != (m < 0)) m += b;
    } else {
        m = std::copysign(0.0, b);
    }
    return m;
}

double division_entiere(double a, double b) {
    verifier_diviseur(b == 0.0);
    const double m = std::fmod(a, b);
    // a - m is an exact multiple of b in theory; the division may still land a hair off.
    double d = (a - m) / b;
    // For -7 and 2, m is -1 and d is -3; the differing signs bring it down to -4.
    if (m != 0.0 && (b < 0) != (m < 0)) d -= 1.0;
    if (d == 0.0) return std::copysign(0.0, a / b);
    double q = std::floor(d);
    if (d - q > 0.5) q += 1.0;
    return q;
}

std::int64_t modulo(std::int64_t a, std::int64_t b) {
    verifier_diviseur(b == 0);
    if (b == -1) return 0;  // INT64_MIN % -1 traps in C++
    std::int64_t m = a % b;
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

std::int64_t division_entiere(std::int64_t a, std::int64_t b) {
    verifier_diviseur(b == 0);
    if (b == -1) {
        // The opposite of the smallest int64 has no int64 representation.
        if (a == std::numeric_limits<std::int64_t>::min()) {
            throw ErreurDepassement("quotient hors limites d'un entier 64 bits");
        }
        return -a;
    }
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string repr_reel(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Shortest digits, read off the scientific form: "d.ddde±XX".
    std::array<char, 64> tampon;
    const auto r = std::to_chars(tampon.data(), tampon.data() + tampon.size(), x,
                                 std::chars_format::scientific);
    const std::string_view sci(tampon.data(), static_cast<std::size_t>(r.ptr - tampon.data()));
    const std::size_t e = sci.find('e');
    std::string signe, chiffres;
    for (char c : sci.substr(0, e)) {
        if (c == '-') {
            signe = "-";
        } else if (c != '.') {
            chiffres += c;
        }
    }
    int exposant = 0;
    const std::string_view texte_exposant = sci.substr(e + 1);
    // from_chars refuses a leading plus sign, so it is skipped.
    std::from_chars(texte_exposant.data() + (texte_exposant[0] == '+' ? 1 : 0),
                    texte_exposant.data() + texte_exposant.size(), exposant);
    const int n = static_cast<int>(chiffres.size());
    std::string sortie = signe;
    // Exponents from -4 to 15 are written plainly: 0.0001 stays as it is and 0.00001 becomes
    // 1e-05, while 1e16 becomes 1e+16.
    if (exposant < -4 || exposant >= 16) {
        sortie += chiffres[0];
        if (n > 1) sortie += "." + chiffres.substr(1);
        sortie += exposant < 0 ? "e-" : "e+";
        const int a = std::abs(exposant);
        if (a < 10) sortie += '0';
        sortie += std::to_string(a);
    } else if (exposant < 0) {
        sortie += "0." + std::string(static_cast<std::size_t>(-exposant - 1), '0') + chiffres;
    } else if (exposant + 1 < n) {
        // For 12.5 the digits are "125" and the exponent 1, so the point goes after two digits.
        const auto point = static_cast<std::size_t>(exposant + 1);
        sortie += chiffres.substr(0, point) + "." + chiffres.substr(point);
    } else {
        // 1200 has digits "12" and exponent 3: two zeros are added, then ".0", which marks it as a
        // real.
        sortie += chiffres + std::string(static_cast<std::size_t>(exposant + 1 - n), '0') + ".0";
    }
    return sortie;
}

std::string fixe(double x, int decimales) {
    if (std::isnan(x)) return "nan";  // printf would write "-nan" for a negative NaN
    // The limit of 353 decimals, with 309 integer digits, a sign and the point, makes 664
    // characters, which fit in TAILLE_FIXE.
    return en_fixe(x, std::clamp(decimales, 0, DECIMALES_MAX + 30));
}

bool lire_decimal(std::string_view texte, double& valeur) {
    std::size_t i = 0;
    const std::size_t n = texte.size();
    bool negatif = false;
    if (i < n && (texte[i] == '+' || texte[i] == '-')) negatif = texte[i++] == '-';
    const std::size_t debut = i;
    // Decimal order of the first significant digit, kept for out-of-range values.
    long ordre = 0;
    bool significatif = false;
    std::size_t chiffres = 0;
    for (; i < n && est_chiffre(texte[i]); ++i, ++chiffres) {
        if (significatif) {
            ++ordre;
        } else if (texte[i] != '0') {
            significatif = true;
        }
    }
    if (i < n && texte[i] == '.') {
        ++i;
        for (; i < n && est_chiffre(texte[i]); ++i, ++chiffres) {
            if (!significatif) {
                --ordre;
                if (texte[i] != '0') significatif = true;
            }
        }
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (chiffres == 0) return false;
    long exposant = 0;
    if (i < n && (texte[i] == 'e' || texte[i] == 'E')) {
        ++i;
        bool exposant_negatif = false;
        if (i < n && (texte[i] == '+' || texte[i] == '-')) exposant_negatif = texte[i++] == '-';
        if (i == n || !est_chiffre(texte[i])) return false;
        for (; i < n && est_chiffre(texte[i]); ++i) {
            // Further digits are consumed but no longer counted, so a very long exponent cannot
            // overflow.
            if (exposant < 100000) exposant = exposant * 10 + (texte[i] - '0');
        }
        if (exposant_negatif) exposant = -exposant;
    }
    if (i != n) return false;
    double v = 0;
    // Starts after the sign, because from_chars would refuse a plus; the sign is applied at the
    // end.
    const auto r = std::from_chars(texte.data() + debut, texte.data() + n, v);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars does not say on which side the value left the range. "1e400" has order 0 and
        // exponent 400, hence infinity; "1e-400" gives zero.
        v = ordre + exposant > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != texte.data() + n) {
        return false;
    }
    valeur = negatif ? -v : v;
    return true;
}

}  // namespace vistrel
