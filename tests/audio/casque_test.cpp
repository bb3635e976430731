#include "vistrel/audio/casque.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vistrel::audio {
namespace {

TEST(ReglagesCasque, Table) {
    struct Cas {
        Json valeur;
        ReglagesCasque attendu;
    };
    const std::nullopt_t aucun = std::nullopt;
    const std::vector<Cas> cas = {
        {nullptr, {false, 50, aucun}},
        {Json::array({1, 2}), {false, 50, aucun}},
        {42, {false, 50, aucun}},
        {"casque", {false, 50, aucun}},
        {Json::object(), {false, 50, aucun}},
        {{{"active", true}}, {true, 50, aucun}},
        {{{"active", 1}}, {false, 50, aucun}},
        {{{"active", "true"}}, {false, 50, aucun}},
        {{{"active", "oui"}}, {false, 50, aucun}},
        {{{"volume", "75"}}, {false, 75, aucun}},
        {{{"volume", 75.9}}, {false, 75, aucun}},
        {{{"volume", 150}}, {false, 100, aucun}},
        {{{"volume", -10}}, {false, 0, aucun}},
        {{{"volume", "fort"}}, {false, 50, aucun}},
        {{{"volume", "75.5"}}, {false, 50, aucun}},
        {{{"volume", nullptr}}, {false, 50, aucun}},
        {{{"volume", std::numeric_limits<double>::infinity()}}, {false, 50, aucun}},
        {{{"peripherique", 3}}, {false, 50, 3}},
        {{{"peripherique", "3"}}, {false, 50, 3}},
        {{{"peripherique", 0}}, {false, 50, 0}},
        {{{"peripherique", -1}}, {false, 50, aucun}},
        {{{"peripherique", -7}}, {false, 50, aucun}},
        {{{"peripherique", 20000}}, {false, 50, 10000}},
        {{{"peripherique", 2.9}}, {false, 50, 2}},
        {{{"peripherique", "sortie"}}, {false, 50, aucun}},
        {{{"peripherique", nullptr}}, {false, 50, aucun}},
        {{{"active", true}, {"volume", 30}, {"peripherique", 4}, {"autre", 1}}, {true, 30, 4}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.valeur.dump());
        EXPECT_EQ(reglages_casque(c.valeur), c.attendu);
    }
    EXPECT_EQ(reglages_casque(), (ReglagesCasque{false, 50, aucun}));
}

TEST(ReglagesCasque, FormeEnregistree) {
    const Json entree = {{"autre", 1}, {"peripherique", 4}, {"volume", 30}, {"active", true}};
    const Json copie = entree;
    EXPECT_EQ(reglages_casque(entree).to_json().dump(), R"({"active":true,"volume":30,"peripherique":4})");
    EXPECT_EQ(entree, copie);  // the argument is left as it was
    EXPECT_EQ(reglages_casque().to_json().dump(), R"({"active":false,"volume":50,"peripherique":null})");
}

}  // namespace
}  // namespace vistrel::audio
