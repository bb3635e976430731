// Identity commands: each a translator of its members to one identity action.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commandes/essai_regie.hpp"
#include "vistrel/server/commandes/identites.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppEssai;

// Records each action with its arguments.
struct AppIdentites : AppEssai {
    std::vector<std::string> actions;
    // The name is dumped as JSON so that its quotes show: an empty name gives "" and outer spaces
    // stay visible. The mode arrives as raw JSON, which keeps an absent one (null) distinct from
    // an empty text.
    void name_current_identity(const std::string& n, const Json& m) override {
        actions.push_back("nommer " + Json(n).dump() + " " + m.dump());
    }
    bool identity_mode(const std::string& n, const std::string& m) override {
        actions.push_back("mode " + Json(n).dump() + " " + Json(m).dump());
        return true;
    }
    bool identity_ref_remove(const std::string& n, const std::string& k, std::int64_t i) override {
        actions.push_back("retirer " + Json(n).dump() + " " + Json(k).dump() + " " + std::to_string(i));
        return true;
    }
    bool identity_add_live(const std::string& n, const Json& c, const Json& t, bool corps, bool visage,
                           const Json& m) override {
        // The two flags are written as adjacent digits, corps then visage: 10 means body without
        // face, 11 means both.
        actions.push_back("ajouter " + Json(n).dump() + " " + c.dump() + " " + t.dump() + " " + std::to_string(corps) +
                          std::to_string(visage) + " " + m.dump());
        return true;
    }
    void set_reid_seuils(const Json& c, const Json& v) override { actions.push_back("seuils " + c.dump() + " " + v.dump()); }
    void forget_identity(const std::string& n) override { actions.push_back("oublier " + Json(n).dump()); }
};

TEST(Identites, RegisteredInTheirOrder) {
    TableCommandes t;
    enregistrer_identites(t);
    const std::vector<std::string> attendus = {"name_identity",   "identity_mode",   "identity_ref_remove",
                                               "identity_add_live", "set_reid_seuils", "forget_identity"};
    // Comparing whole vectors checks the order as well as the names, and fails on an extra command
    // too.
    EXPECT_EQ(t.noms(), attendus);
    // The shared table must hold the same handler as the freshly filled one, so a name registered
    // there with another handler fails here.
    for (const auto& nom : attendus) EXPECT_EQ(_COMMANDES().trouver(nom), t.trouver(nom)) << nom;
}

TEST(Identites, MembersTranslatedToOneAction) {
    struct Cas {
        Json cmd;
        std::string action;  // empty: refused before any action
    };
    // A missing member and a null one can differ: with no index the action receives -1, while a
    // null index is refused. Numbers may come as text or with a fraction, "0" giving 0 and 1.7
    // giving 1, but "premier" is refused. For the flags, absent counts as true, and both "false"
    // and 0 as false. Names pass through untrimmed.
    const std::vector<Cas> cas = {
        {{{"action", "name_identity"}}, R"(nommer "" null)"},
        {{{"action", "name_identity"}, {"name", " Marie "}, {"mode", "corps"}}, R"(nommer " Marie " "corps")"},
        {{{"action", "name_identity"}, {"name", nullptr}, {"mode", 3}}, R"(nommer "" 3)"},
        {{{"action", "identity_mode"}}, R"(mode "" "")"},
        {{{"action", "identity_mode"}, {"name", "Léa"}, {"mode", "visage"}}, R"(mode "Léa" "visage")"},
        {{{"action", "identity_ref_remove"}}, R"(retirer "" "corps" -1)"},
        {{{"action", "identity_ref_remove"}, {"name", "Léa"}, {"kind", "visage"}, {"index", "0"}},
         R"(retirer "Léa" "visage" 0)"},
        {{{"action", "identity_ref_remove"}, {"index", 1.7}}, R"(retirer "" "corps" 1)"},
        {{{"action", "identity_ref_remove"}, {"index", "premier"}}, ""},
        {{{"action", "identity_ref_remove"}, {"index", nullptr}}, ""},
        {{{"action", "identity_add_live"}}, R"(ajouter "" null null 11 null)"},
        {{{"action", "identity_add_live"}, {"name", "Léa"}, {"camera_id", "2"}, {"track_id", 7}, {"corps", "false"},
          {"visage", 0}, {"mode", "deux"}},
         R"(ajouter "Léa" "2" 7 10 "deux")"},
        {{{"action", "set_reid_seuils"}}, "seuils null null"},
        {{{"action", "set_reid_seuils"}, {"corps", 0.99}, {"visage", "x"}}, R"(seuils 0.99 "x")"},
        {{{"action", "forget_identity"}, {"name", "Léa"}}, R"(oublier "Léa")"},
        {{{"action", "forget_identity"}}, R"(oublier "")"},
    };
    for (const auto& c : cas) {
        // A new application for each case starts with no actions and an empty log, so the counts
        // below belong to this command alone.
        AppIdentites app;
        commandes::apply(app, c.cmd);
        if (c.action.empty()) {
            EXPECT_TRUE(app.actions.empty()) << c.cmd.dump();
            // A refusal must leave exactly one error line. ASSERT ends the whole test here, so the
            // remaining cases are not run after such a failure.
            ASSERT_EQ(app.page("error").size(), 1u) << c.cmd.dump();
        } else {
            // The one-element vector also rules out a second action, and an accepted command must
            // write nothing to the page at any level.
            EXPECT_EQ(app.actions, std::vector<std::string>{c.action}) << c.cmd.dump();
            EXPECT_TRUE(app.page().empty()) << c.cmd.dump();
        }
    }
}

}  // namespace
}  // namespace vistrel::server::commandes
