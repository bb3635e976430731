#pragma once
// Number rules shared by every component: rounding, modulo, text forms.
#include <cstdint>
#include <string>
#include <string_view>

namespace vistrel {

// round(x, n) with exact ties to even on the binary value: printf("%.*f") then back to double.
// NaN and infinities come back unchanged.
double arrondi(double x, int decimales);
// Nearest whole number, ties to even (nearbyint); NaN and infinities unchanged.
double arrondi_entier(double x);
// Nearest whole number as an integer, ties to even. Throws ErreurValeur for NaN,
// ErreurDepassement for an infinity or a value outside int64.
std::int64_t arrondi_int(double x);

// Floored modulo: the result has the sign of b (Python's %). b == 0 throws ErreurValeur.
double modulo(double a, double b);
std::int64_t modulo(std::int64_t a, std::int64_t b);
// Floored division (Python's //).
double division_entiere(double a, double b);
std::int64_t division_entiere(std::int64_t a, std::int64_t b);

// Shortest text that reads back to the same double, in Python's repr form:
// 2.0 -> "2.0", 1.5 -> "1.5", 1e-05 -> "1e-05", 1e16 -> "1e+16", 1e15 -> "1000000000000000.0",
// inf -> "inf", -inf -> "-inf", nan -> "nan", -0.0 -> "-0.0".
std::string repr_reel(double x);

// printf-style formatting of one real as "%.Nf" (the C library's rounding of the binary value).
std::string fixe(double x, int decimales);

// Reads a whole decimal real "[+|-]digits[.digits][(e|E)[+|-]digits]" (".5" and "5." included,
// no blanks, no underscores, no words), correctly rounded and locale-free. A value beyond the
// range becomes an infinity, one below it a zero, as float() does. False when the text is not
// of that form.
bool lire_decimal(std::string_view texte, double& valeur);

}  // namespace vistrel
