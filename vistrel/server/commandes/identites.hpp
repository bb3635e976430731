#pragma once
// Known people: naming the designated person, recognition modes, references taken on the live
// picture or removed, the two recognition thresholds, forgetting a person. Each handler is a
// translator to one identity action, which does the work and says the outcome.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// The module's six commands, in their fixed order.
void enregistrer_identites(TableCommandes& table);

void _cmd_name_identity(Application& app, const Json& cmd);
void _cmd_identity_mode(Application& app, const Json& cmd);
void _cmd_identity_ref_remove(Application& app, const Json& cmd);
void _cmd_identity_add_live(Application& app, const Json& cmd);
void _cmd_set_reid_seuils(Application& app, const Json& cmd);
void _cmd_forget_identity(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
