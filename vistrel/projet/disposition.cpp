/*
 * Rebuilds a card layout from arbitrary JSON by copying over only what passes the checks. The
 * three members are always present: a wrong or absent mode becomes "grille", and unusable lists or
 * places give empty containers. Bad entries are skipped one by one, so the rest of the layout
 * survives.
 */
#include "vistrel/projet/disposition.hpp"

#include <set>
#include <string>

namespace vistrel::autopilot {

namespace {

// "p" or "m" followed by 1 to 7 digits, the whole text.
bool cle_carte(const std::string& s) {
    if (s.size() < 2 || s.size() > 8 || (s[0] != 'p' && s[0] != 'm')) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

bool entier_dans(const Json& v, std::int64_t max) {
    if (!v.is_number_integer()) return false;
    // Unsigned values are compared as unsigned, so one beyond the int64 range is refused without
    // being converted.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
    auto n = v.get<std::int64_t>();
    return n >= 0 && n <= max;
}

}  // namespace

Json disposition_regie(const Json& data) {
    static const Json vide = Json::object();
    const Json& d = data.is_object() ? data : vide;
    Json r = Json::object();
    auto mode = d.find("mode");
    r["mode"] = (mode != d.end() && mode->is_string() && mode->get<std::string>() == "libre") ? "libre" : "grille";
    Json ordre = Json::array();
    auto o = d.find("ordre");
    if (o != d.end() && o->is_array()) {
        std::set<std::string> vus;
        std::size_t n = 0;
        for (const auto& e : *o) {
            // Counts the entries examined, not those kept: rejected and repeated ones use up the
            // 200 too.
            if (n++ >= 200) break;
            if (!e.is_string()) continue;
            auto s = e.get<std::string>();
            if (cle_carte(s) && vus.insert(s).second) ordre.push_back(s);
        }
    }
    r["ordre"] = std::move(ordre);
    Json positions = Json::object();
    auto p = d.find("positions");
    if (p != d.end() && p->is_object()) {
        std::size_t n = 0;
        for (auto it = p->begin(); it != p->end(); ++it) {
            if (n++ >= 200) break;
            const Json& v = it.value();
            if (!cle_carte(it.key()) || !v.is_array() || v.size() != 2) continue;
            // The first value goes from 0 to 12 - 4 = 8, so a card four columns wide still ends
            // within the twelve; the second goes from 0 to 80 included.
            if (!entier_dans(v[0], REGIE_COLONNES - REGIE_CARTE_COLONNES) || !entier_dans(v[1], REGIE_LIGNES_MAX)) continue;
            positions[it.key()] = Json::array({v[0].get<std::int64_t>(), v[1].get<std::int64_t>()});
        }
    }
    r["positions"] = std::move(positions);
    return r;
}

}  // namespace vistrel::autopilot
