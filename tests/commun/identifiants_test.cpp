/*
 * Draws 200 identifiers in each of two spellings, dashed and bare hexadecimal, checks the version
 * digit 4 and the variant digit (8, 9, a or b) in both, and expects 400 distinct strings.
 */
#include "vistrel/commun/identifiants.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vistrel/commun/regex.hpp"

using namespace vistrel;

TEST(Identifiants, FormeDUnUuidQuatre) {
    const Regex canonique("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const Regex chiffres("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> vus;
    for (int i = 0; i < 200; ++i) {
        const std::string u = uuid4();
        EXPECT_TRUE(canonique.cherche(u)) << u;
        const std::string h = uuid4_hex();
        EXPECT_TRUE(chiffres.cherche(h)) << h;
        vus.insert(u);
        vus.insert(h);
    }
    EXPECT_EQ(vus.size(), 400u);
}
