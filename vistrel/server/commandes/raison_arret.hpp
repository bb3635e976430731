#pragma once
// What asked the engine's stop from outside the page (a stop signal, the end of standard input):
// the external stop notes it before it queues its shutdown command, and that command's page
// line says which stop it was. Process-wide, as signals are; any thread.
#include <optional>
#include <string>

namespace vistrel::server::commandes {

// The first reason noted wins.
void noter_raison_arret(const std::string& raison);
// None while no external stop was asked.
std::optional<std::string> raison_arret();

}  // namespace vistrel::server::commandes
