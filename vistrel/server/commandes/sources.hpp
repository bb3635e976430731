#pragma once
// Sources and the camera book: a source plugged by hand to try it, a camera added to the book,
// the book's entries saved, renamed, given a role, a start-up flag, an order or deleted, and the
// video format a camera streams.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// The module's ten commands, in their fixed order.
void enregistrer_sources(TableCommandes& table);

// The source configuration of a command: a copy of the configuration's `video` section with
// the members of the command's kind. Refuses a kind it does not know and a source not named.
Json _source_config(Application& app, const Json& cmd);

void _cmd_set_camera_role(Application& app, const Json& cmd);
void _cmd_rename_camera(Application& app, const Json& cmd);
void _cmd_set_source(Application& app, const Json& cmd);
void _cmd_add_camera(Application& app, const Json& cmd);
void _cmd_stop_source(Application& app, const Json& cmd);
void _cmd_save_camera(Application& app, const Json& cmd);
void _cmd_delete_saved(Application& app, const Json& cmd);
void _cmd_set_camera_autostart(Application& app, const Json& cmd);
void _cmd_set_vformat(Application& app, const Json& cmd);
void _cmd_cameras_reorder(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
