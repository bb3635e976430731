#include "vistrel/commun/regex.hpp"

#include <gtest/gtest.h>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;

TEST(Regex, ChercheGroupesEtRemplacement) {
    Regex r(R"((\w+)=(\d+)?)");
    auto m = r.premier("x a=12 b=");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], "a=12");
    EXPECT_EQ((*m)[1], "a");
    auto tous = r.tous("a=1 b= c=3");
    ASSERT_EQ(tous.size(), 3u);
    EXPECT_EQ(tous[1][2], "") << "un groupe non pris est vide";
    EXPECT_EQ(r.remplacer("a=1 b=2", "$1"), "a b");
}

TEST(Regex, UnicodeEtCasse) {
    Regex r(R"(\bcaméra\b)", Regex::SANS_CASSE);
    EXPECT_TRUE(r.cherche("la CAMÉRA 2"));
    EXPECT_FALSE(r.cherche("caméras"));
    Regex blanc(R"(^\s+$)");
    EXPECT_TRUE(blanc.cherche("\u00a0\u2003"));
}

TEST(Regex, MotifInvalide) { EXPECT_THROW(Regex("(a"), ErreurValeur); }
