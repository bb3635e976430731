/*
 * Pins the numeric helpers: rounding to decimals and to integers, floored modulo and division, and
 * the passage of reals to and from text. Real results are mostly compared through their shortest
 * text, so those tests lean on repr_reel, which has a table of its own. Refusals come in two
 * kinds, one error type for an argument without meaning, such as a zero divisor, and another for a
 * result that does not fit.
 */
#include "vistrel/commun/nombres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
// The trailing underscores keep these two constants clear of the INT64_MIN and INT64_MAX macros.
constexpr std::int64_t INT64_MIN_ = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t INT64_MAX_ = std::numeric_limits<std::int64_t>::max();

// Compares through repr so that -0.0 and 0.0, and NaN, are told apart as they should be.
#define ATTENDU_REEL(obtenu, attendu) EXPECT_EQ(repr_reel(obtenu), repr_reel(attendu))

TEST(Nombres, ArrondiDecimalesSurLaValeurBinaire) {
    struct Cas {
        double x;
        int n;
        double attendu;
    };
    // The stored binary value decides, not the decimal spelling: 1.005 lies just under its
    // spelling and gives 1.0. A negative count rounds left of the point, so 1234.5 at -2 gives
    // 1200. A result of zero keeps the sign of its input. 5e-324 at 323 decimals gives 0.0 because
    // that double is really about 4.94e-324, less than half of 1e-323.
    const std::vector<Cas> cas = {
        {2.675, 2, 2.67},     // 2.67499999... in binary
        {0.125, 2, 0.12},     // exact tie: to even
        {0.375, 2, 0.38},     // exact tie: to even
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-0.5, 0, -0.0},
        {-0.001, 2, -0.0},
        {1.005, 2, 1.0},
        {0.1 + 0.2, 10, 0.3},
        {123.456, 1, 123.5},
        {1.5, 400, 1.5},       // beyond any double's digits: unchanged
        {5e-324, 323, 0.0},
        {5e-324, -400, 0.0},
        {-7.0, -400, -0.0},
        {1234.5, -2, 1200.0},
        {150.0, -2, 200.0},
        {250.0, -2, 200.0},    // exact tie on hundreds: to even
        {250.0001, -2, 300.0},
        {350.0, -2, 400.0},
        {-250.0, -2, -200.0},
        {49.0, -2, 0.0},
        {-49.0, -2, -0.0},
        {99999.0, -1, 100000.0},
        {INF, 2, INF},
        {-INF, -2, -INF},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_reel(c.x) + " à " + std::to_string(c.n));
        ATTENDU_REEL(arrondi(c.x, c.n), c.attendu);
    }
    EXPECT_TRUE(std::isnan(arrondi(NAN_, 2)));
    // To the nearest multiple of 1e308 this would be 2e308, beyond the largest double: an error,
    // not an infinity. An infinite input, by contrast, passes through unchanged.
    EXPECT_THROW(arrondi(1.7976931348623157e308, -308), ErreurDepassement);
}

TEST(Nombres, ArrondiEntierAuPair) {
    struct Cas {
        double x;
        double attendu;
    };
    // 0.49999999999999994 catches rounding done as floor(x + 0.5): that sum rounds up to 1.0 and
    // would give 1 instead of 0.
    const std::vector<Cas> cas = {
        {2.5, 2.0}, {3.5, 4.0}, {-0.5, -0.0}, {-1.5, -2.0}, {0.49999999999999994, 0.0},
        {2.6, 3.0}, {-2.6, -3.0}, {1e300, 1e300}, {INF, INF}, {-INF, -INF},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_reel(c.x));
        ATTENDU_REEL(arrondi_entier(c.x), c.attendu);
        // Casting 1e300 or an infinity to a 64-bit integer is undefined, so the integer variant is
        // compared only where the expected value fits.
        if (std::isfinite(c.x) && std::fabs(c.x) < 1e18) {
            EXPECT_EQ(arrondi_int(c.x), static_cast<std::int64_t>(c.attendu));
        }
    }
    EXPECT_TRUE(std::isnan(arrondi_entier(NAN_)));
    // The bounds are not symmetric: -2^63 is the lowest 64-bit integer and is accepted, while
    // +2^63 is one past the highest and throws.
    EXPECT_EQ(arrondi_int(-9223372036854775808.0), INT64_MIN_);
    EXPECT_THROW(arrondi_int(NAN_), ErreurValeur);
    EXPECT_THROW(arrondi_int(INF), ErreurDepassement);
    EXPECT_THROW(arrondi_int(-INF), ErreurDepassement);
    EXPECT_THROW(arrondi_int(9223372036854775808.0), ErreurDepassement);
    EXPECT_THROW(arrondi_int(-1e19), ErreurDepassement);
}

TEST(Nombres, ModuloEtDivisionReelsPlanchers) {
    struct Cas {
        double a, b, reste, quotient;
    };
    // The quotient is rounded towards minus infinity and the remainder follows the divisor's sign:
    // -7 = 3 * -3 + 2, where fmod would give -1. With an infinite divisor of opposite sign the
    // quotient is -1 and the remainder is that infinity. 0.7 by 0.1 gives 6, since the stored 0.7
    // is slightly low and the stored 0.1 slightly high.
    const std::vector<Cas> cas = {
        {-7.0, 3.0, 2.0, -3.0},
        {7.0, -3.0, -2.0, -3.0},
        {-7.5, 2.0, 0.5, -4.0},
        {7.5, -2.0, -0.5, -4.0},
        {7.5, 2.0, 1.5, 3.0},
        {5.0, -3.0, -1.0, -2.0},
        {6.0, -3.0, -0.0, -2.0},   // a zero remainder takes the divisor's sign
        {-0.0, 3.0, 0.0, -0.0},
        {0.0, -3.0, -0.0, -0.0},
        {-5.0, INF, INF, -1.0},
        {5.0, INF, 5.0, 0.0},
        {5.0, -INF, -INF, -1.0},
        {0.7, 0.1, 0.09999999999999992, 6.0},
        {360.5, 360.0, 0.5, 1.0},
        {-0.25, 360.0, 359.75, -1.0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_reel(c.a) + " et " + repr_reel(c.b));
        ATTENDU_REEL(modulo(c.a, c.b), c.reste);
        ATTENDU_REEL(division_entiere(c.a, c.b), c.quotient);
    }
    EXPECT_THROW(modulo(1.0, 0.0), ErreurValeur);
    EXPECT_THROW(modulo(1.0, -0.0), ErreurValeur);
    EXPECT_THROW(division_entiere(1.0, 0.0), ErreurValeur);
}

TEST(Nombres, ModuloEtDivisionEntiersPlanchers) {
    struct Cas {
        std::int64_t a, b, reste, quotient;
    };
    // INT64_MIN_ by 3 shows the flooring at the edge: 3 * -3074457345618258603 is one below
    // INT64_MIN_, so that product does not fit in 64 bits although quotient and remainder 1 do.
    const std::vector<Cas> cas = {
        {-7, 3, 2, -3},   {7, -3, -2, -3},  {-7, -3, -1, 2}, {7, 3, 1, 2},
        {6, -3, 0, -2},   {0, 5, 0, 0},     {-1, 5, 4, -1},  {INT64_MIN_, 1, 0, INT64_MIN_},
        {INT64_MIN_, -2, 0, INT64_MIN_ / -2}, {INT64_MAX_, -1, 0, -INT64_MAX_},
        {INT64_MIN_, 3, 1, -3074457345618258603},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.a) + " et " + std::to_string(c.b));
        EXPECT_EQ(modulo(c.a, c.b), c.reste);
        EXPECT_EQ(division_entiere(c.a, c.b), c.quotient);
    }
    // The quotient would be 2^63, which does not fit, and the built-in % is undefined for this
    // pair. The remainder is still 0, so only the division throws.
    EXPECT_EQ(modulo(INT64_MIN_, std::int64_t{-1}), 0);
    EXPECT_THROW(division_entiere(INT64_MIN_, std::int64_t{-1}), ErreurDepassement);
    EXPECT_THROW(modulo(std::int64_t{1}, std::int64_t{0}), ErreurValeur);
    EXPECT_THROW(division_entiere(std::int64_t{1}, std::int64_t{0}), ErreurValeur);
}

TEST(Nombres, ReprLePlusCourt) {
    struct Cas {
        double x;
        const char* attendu;
    };
    // The text has the fewest digits that read back as the same double. The exponent form starts
    // at 1e16 and below 0.0001, with at least two exponent digits; otherwise a whole value ends in
    // ".0". The sign of a NaN is dropped.
    const std::vector<Cas> cas = {
        {2.0, "2.0"},
        {1.5, "1.5"},
        {123.0, "123.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-2.5e-7, "-2.5e-07"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {INF, "inf"},
        {-INF, "-inf"},
        {NAN_, "nan"},
        {-NAN_, "nan"},
    };
    for (const auto& c : cas) EXPECT_EQ(repr_reel(c.x), c.attendu);
}

TEST(Nombres, FixeCommePrintf) {
    struct Cas {
        double x;
        int n;
        const char* attendu;
    };
    // Ties go to even, so 0.5 gives 0 and 1.5 gives 2. A negative count acts as zero decimals, and
    // 1e20 is written out in full.
    const std::vector<Cas> cas = {
        {2.675, 2, "2.67"}, {0.125, 2, "0.12"}, {0.5, 0, "0"},     {1.5, 0, "2"},
        {-0.001, 2, "-0.00"}, {3.0, 3, "3.000"}, {1e20, 1, "100000000000000000000.0"},
        {1.25, -1, "1"},    {INF, 2, "inf"},    {-INF, 1, "-inf"}, {-NAN_, 2, "nan"},
    };
    for (const auto& c : cas) EXPECT_EQ(fixe(c.x, c.n), c.attendu);
}

TEST(Nombres, LireDecimal) {
    struct Cas {
        const char* texte;
        bool lu;
        double attendu;
    };
    // The entire text must be a decimal number: a space at either end, hexadecimal or "inf" is
    // refused, all or part of which strtod would take. Too large or too small is still a success,
    // giving an infinity or a signed zero.
    const std::vector<Cas> cas = {
        {"1", true, 1.0},         {"-1.5", true, -1.5},        {"+2e3", true, 2000.0},
        {".5", true, 0.5},        {"5.", true, 5.0},           {"1E-2", true, 0.01},
        {"-0", true, -0.0},       {"1e400", true, INF},        {"-1e400", true, -INF},
        {"1e-400", true, 0.0},    {"-1e-400", true, -0.0},     {"0.000001e-320", true, 0.0},
        {"5e-324", true, 5e-324}, {"0e99999999999", true, 0.0}, {"", false, 0},
        {".", false, 0},          {"-", false, 0},             {"1e", false, 0},
        {"1e+", false, 0},        {" 1", false, 0},            {"1 ", false, 0},
        {"inf", false, 0},        {"nan", false, 0},           {"0x10", false, 0},
        {"1_0", false, 0},        {"1,5", false, 0},           {"--1", false, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        // 42.0 is no case's expected value, so a success that stores nothing is noticed.
        double v = 42.0;
        EXPECT_EQ(lire_decimal(c.texte, v), c.lu);
        if (c.lu) {
            ATTENDU_REEL(v, c.attendu);
        }
    }
}

}  // namespace
}  // namespace vistrel
