#pragma once
// The Auto pilot's commands: arming and settings, projects, zones and shots, camera movements
// and library clips. Each converts its members, then calls one operation of the bridge (or of
// the clip service); the bridge writes its own page lines.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// A project load, creation or deletion waits no longer for a running save: the control-room
// loop must not hang on a slow disk.
inline constexpr double ATTENTE_SAUVEGARDE_S = 2.0;

// The module's 33 names, in their fixed order.
void enregistrer_autopilot(TableCommandes& table);

void _cmd_autopilot_toggle(Application& app, const Json& cmd);
void _cmd_autopilot_resume(Application& app, const Json& cmd);
void _cmd_overlay_zones(Application& app, const Json& cmd);
void _cmd_zone_add(Application& app, const Json& cmd);
void _cmd_zone_update(Application& app, const Json& cmd);
void _cmd_zone_taille_capturer(Application& app, const Json& cmd);
void _cmd_zone_capture_plan(Application& app, const Json& cmd);
void _cmd_plan_aller(Application& app, const Json& cmd);
void _cmd_plan_ajouter(Application& app, const Json& cmd);
void _cmd_regie_disposition(Application& app, const Json& cmd);
void _cmd_zone_redraw(Application& app, const Json& cmd);
void _cmd_zone_remove(Application& app, const Json& cmd);
// "video_play" and "video_stop".
void _cmd_video(Application& app, const Json& cmd);
void _cmd_divert_historique_reset(Application& app, const Json& cmd);
void _cmd_video_prepare(Application& app, const Json& cmd);
void _cmd_divert_point(Application& app, const Json& cmd);
void _cmd_divert_cancel(Application& app, const Json& cmd);
void _cmd_divert_update(Application& app, const Json& cmd);
void _cmd_divert_remove(Application& app, const Json& cmd);
void _cmd_divert_create(Application& app, const Json& cmd);
void _cmd_divert_direct(Application& app, const Json& cmd);
void _cmd_divert_stop(Application& app, const Json& cmd);
void _cmd_divert_play(Application& app, const Json& cmd);
void _cmd_divert_reorder(Application& app, const Json& cmd);
void _cmd_divert_favori(Application& app, const Json& cmd);
void _cmd_zones_reorder(Application& app, const Json& cmd);
void _cmd_autopilot_settings(Application& app, const Json& cmd);
void _cmd_project_list(Application& app, const Json& cmd);
void _cmd_project_load(Application& app, const Json& cmd);
void _cmd_project_new(Application& app, const Json& cmd);
void _cmd_project_delete(Application& app, const Json& cmd);
void _cmd_project_save(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
