#pragma once
// Image settings and focus of the camera being tuned. No handler talks to the camera: each one
// hands a job to the settings queue of the camera's image-settings service.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// set_image, focus_move, focus_stop.
void enregistrer_image(TableCommandes& table);

void _cmd_set_image(Application& app, const Json& cmd);
void _cmd_focus_move(Application& app, const Json& cmd);
void _cmd_focus_stop(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
