#include <gtest/gtest.h>

#include "suivi/botsort.hpp"
#include "suivi/bytetrack.hpp"
#include "suivi/ocsort.hpp"
#include "suivi/reid.hpp"

namespace {

std::string error_of(const std::string& name, const suivi::Options& options = {}) {
    try {
        suivi::make_tracker(name, options);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(Factory, KnowsTheNineNamesInOrder) {
    EXPECT_EQ(suivi::tracker_names(),
              (std::vector<std::string>{"boosttrack", "botsort", "bytetrack", "deepocsort", "hybridsort", "occluboost",
                                        "ocsort", "sfsort", "strongsort"}));
}

TEST(Factory, BuildsEveryName) {
    for (const std::string& name : suivi::tracker_names()) {
        EXPECT_TRUE(suivi::tracker_available(name));
        const auto tracker = suivi::make_tracker(name);
        ASSERT_NE(tracker, nullptr);
        EXPECT_EQ(tracker->name(), name);
    }
}

TEST(Factory, RefusesUnknownNamesAsGiven) {
    const std::string message = error_of(" BotSort");
    EXPECT_EQ(message.rfind("Traqueur inconnu : «  BotSort »", 0), 0u) << message;
    EXPECT_NE(message.find("boosttrack, botsort, bytetrack, deepocsort, hybridsort, occluboost, ocsort, sfsort, "
                           "strongsort"),
              std::string::npos);
}

TEST(Factory, RefusesUnknownOptionsAndWrongTypes) {
    EXPECT_EQ(error_of("bytetrack", {{"foo", 1}}), "Option inconnue pour bytetrack : « foo »");
    EXPECT_EQ(error_of("ocsort", {{"frame_rate", 30}}), "Option inconnue pour ocsort : « frame_rate »");
    EXPECT_EQ(error_of("bytetrack", {{"track_thresh", std::string("0.5")}}),
              "Option « track_thresh » de bytetrack : un nombre est attendu");
    EXPECT_EQ(error_of("botsort", {{"track_buffer", 2.5}}),
              "Option « track_buffer » de botsort : un entier est attendu");
    EXPECT_EQ(error_of("botsort", {{"with_reid", 1}}), "Option « with_reid » de botsort : un booléen est attendu");
    EXPECT_NE(error_of("botsort", {{"cmc_method", std::string("orb")}}).find("« orb »"), std::string::npos);
    EXPECT_NE(error_of("ocsort", {{"asso_func", std::string("nope")}}).find("« nope »"), std::string::npos);
}

// Which of the engine's four optional settings each tracker takes.
struct Capability {
    std::string name;
    bool reid_model;
    bool with_reid;
    bool cmc_method;
    bool frame_rate;
};

void PrintTo(const Capability& k, std::ostream* os) { *os << k.name; }

class FactoryCapabilities : public ::testing::TestWithParam<Capability> {};

TEST_P(FactoryCapabilities, AcceptExactlyTheirOptions) {
    const Capability k = GetParam();
    const auto takes = [&](const std::string& key, const suivi::OptionValue& value) {
        return error_of(k.name, {{key, value}}).empty();
    };
    EXPECT_EQ(takes("reid_model", std::shared_ptr<suivi::ReidBackend>()), k.reid_model);
    EXPECT_EQ(takes("with_reid", false), k.with_reid);
    EXPECT_EQ(takes("cmc_method", std::string("ecc")), k.cmc_method);
    EXPECT_EQ(takes("frame_rate", 25), k.frame_rate);
    const std::vector<std::string> names = suivi::tracker_option_names(k.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "cmc_method") == 1, k.cmc_method);
}

INSTANTIATE_TEST_SUITE_P(Trackers, FactoryCapabilities,
                         ::testing::Values(Capability{"botsort", true, true, true, true},
                                           Capability{"bytetrack", false, false, false, true},
                                           Capability{"ocsort", false, false, false, false},
                                           Capability{"deepocsort", true, false, false, false},
                                           Capability{"hybridsort", true, false, false, false},
                                           Capability{"boosttrack", true, true, true, false},
                                           Capability{"occluboost", true, false, false, false},
                                           Capability{"strongsort", true, false, false, false},
                                           Capability{"sfsort", false, false, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(Factory, PassesOptionValues) {
    const auto bot = suivi::make_tracker("botsort", {{"cmc_method", std::string("ecc")},
                                                     {"track_buffer", 60},
                                                     {"appearance_thresh", 0.3},
                                                     {"match_thresh", 1},
                                                     {"with_reid", false}});
    const auto& o = dynamic_cast<const suivi::BotSort&>(*bot).options();
    EXPECT_EQ(o.cmc_method, "ecc");
    EXPECT_EQ(o.track_buffer, 60);
    EXPECT_FLOAT_EQ(o.appearance_thresh, 0.3f);
    EXPECT_FLOAT_EQ(o.match_thresh, 1.f);
    EXPECT_FALSE(o.with_reid);

    const auto oc = suivi::make_tracker("ocsort", {{"delta_t", 2}, {"asso_func", std::string("diou")}, {"use_byte", true}});
    const auto& p = dynamic_cast<const suivi::OcSort&>(*oc).options();
    EXPECT_EQ(p.delta_t, 2);
    EXPECT_EQ(p.asso_func, "diou");
    EXPECT_TRUE(p.use_byte);
}

}  // namespace
