#pragma once
// The live output, sound and phone-door commands: thin translators that shape what the page
// sent into one call of the live output and sound operations or of the web server's door.
#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel::server::commandes {

// The module's ten commands, in their fixed order.
void enregistrer_direct(TableCommandes& table);

// A destination reduced to {target, stream_key, url}: the target as sent, key and address
// trimmed, every other member dropped.
Json destination_recue(const Json& entree);
// The object entries of a list, each reduced as above, in their order.
Json destinations_recues(const Json& liste);

void _cmd_start_stream(Application& app, const Json& cmd);
void _cmd_telecommande_reseau(Application& app, const Json& cmd);
void _cmd_telecommande_interface(Application& app, const Json& cmd);
void _cmd_save_stream_destinations(Application& app, const Json& cmd);
void _cmd_set_audio(Application& app, const Json& cmd);
void _cmd_audio_monitor(Application& app, const Json& cmd);
void _cmd_set_synchro_video(Application& app, const Json& cmd);
void _cmd_test_clap(Application& app, const Json& cmd);
void _cmd_set_casque(Application& app, const Json& cmd);
void _cmd_stop_stream(Application& app, const Json& cmd);

}  // namespace vistrel::server::commandes
