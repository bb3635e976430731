#pragma once
// The control room's commands: the camera being tuned, the preview and programme buses, takes
// and the default transition, the tuning monitor, the overlays, the analysis rates and width,
// the compute mode, the off-air economy and the interface's video return.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// The module's 18 commands, in their fixed order.
void enregistrer_regie(TableCommandes& table);

void _cmd_studio_select(Application& app, const Json& cmd);
void _cmd_studio_preview(Application& app, const Json& cmd);
void _cmd_studio_take(Application& app, const Json& cmd);
void _cmd_studio_program(Application& app, const Json& cmd);
void _cmd_studio_pin_transition(Application& app, const Json& cmd);
void _cmd_studio_transition(Application& app, const Json& cmd);
void _cmd_camera_detail(Application& app, const Json& cmd);
void _cmd_studio_overlay(Application& app, const Json& cmd);
void _cmd_overlay_deadzone(Application& app, const Json& cmd);
void _cmd_studio_track_all(Application& app, const Json& cmd);
void _cmd_studio_economie_hors_antenne(Application& app, const Json& cmd);
void _cmd_studio_acceleration(Application& app, const Json& cmd);
void _cmd_studio_off_air_fps(Application& app, const Json& cmd);
void _cmd_studio_on_air_fps(Application& app, const Json& cmd);
void _cmd_studio_infer_width(Application& app, const Json& cmd);
void _cmd_studio_retour_une_sur(Application& app, const Json& cmd);
void _cmd_studio_apercu(Application& app, const Json& cmd);
void _cmd_set_skeleton(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
