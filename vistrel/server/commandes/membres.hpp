#pragma once
// How handlers read a command's members and write to the page log (command modules only).
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/server/hub.hpp"

namespace vistrel::server::commandes {

inline void page(Application& app, const std::string& level, const std::string& texte) {
    if (auto h = app.hub()) h->log(level, texte);
}

// The member, or none when absent.
inline const Json* champ(const Json& cmd, const char* nom) {
    if (!cmd.is_object()) return nullptr;
    auto it = cmd.find(nom);
    return it == cmd.end() ? nullptr : &*it;
}

}  // namespace vistrel::server::commandes
