// The whole command table: the core's commands, then the domain modules in their fixed order,
// every name once with the handler its module registers; 101 names and the engine's own
// "_role_fixe".
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vistrel/server/commandes/autopilot.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/server/commandes/direct.hpp"
#include "vistrel/server/commandes/identites.hpp"
#include "vistrel/server/commandes/image.hpp"
#include "vistrel/server/commandes/regie.hpp"
#include "vistrel/server/commandes/sources.hpp"

namespace vistrel::server::commandes {
namespace {

TEST(TableComplete, TheNamesInRegistrationOrderEachReachable) {
    TableCommandes attendue;
    enregistrer_socle(attendue);
    for (auto enregistrer : {enregistrer_autopilot, enregistrer_direct, enregistrer_identites, enregistrer_image,
                             enregistrer_regie, enregistrer_sources})
        enregistrer(attendue);
    const auto noms = _COMMANDES().noms();
    EXPECT_EQ(noms, attendue.noms());
    EXPECT_EQ(std::set<std::string>(noms.begin(), noms.end()).size(), noms.size());
    ASSERT_EQ(noms.size(), 102u);
    EXPECT_EQ(noms.back(), "cameras_reorder");
    for (const auto& nom : noms) {
        EXPECT_NE(_COMMANDES().trouver(nom), nullptr) << nom;
        EXPECT_EQ(_COMMANDES().trouver(nom), attendue.trouver(nom)) << nom;
    }
    // The domain modules' first and last names mark their places.
    const auto rang = [&](const std::string& nom) {
        return std::find(noms.begin(), noms.end(), nom) - noms.begin();
    };
    EXPECT_EQ(rang("designer_piste"), 0);
    EXPECT_LT(rang("_role_fixe"), rang("autopilot_toggle"));
    EXPECT_LT(rang("autopilot_toggle"), rang("start_stream"));
    EXPECT_LT(rang("start_stream"), rang("name_identity"));
    EXPECT_LT(rang("forget_identity"), rang("set_image"));
    EXPECT_LT(rang("focus_stop"), rang("studio_select"));
    EXPECT_LT(rang("set_skeleton"), rang("set_camera_role"));
    // A few handlers by their names.
    EXPECT_EQ(_COMMANDES().trouver("studio_take"), &_cmd_studio_take);
    EXPECT_EQ(_COMMANDES().trouver("focus_stop"), &_cmd_focus_stop);
    EXPECT_EQ(_COMMANDES().trouver("forget_identity"), &_cmd_forget_identity);
    EXPECT_EQ(_COMMANDES().trouver("set_vformat"), &_cmd_set_vformat);
}

}  // namespace
}  // namespace vistrel::server::commandes
