#include "vistrel/ptz/modeles.hpp"

#include <algorithm>

namespace vistrel::ptz {

namespace {

Json courbe(std::initializer_list<std::pair<double, double>> points) {
    Json liste = Json::array();
    for (const auto& [v, w] : points) liste.push_back(Json::array({v, w}));
    Json c = Json::object();
    c["points"] = std::move(liste);
    return c;
}

Json construire() {
    Json speed = Json::object();
    speed["mesure_le"] = "2026-09-11";
    speed["points"] = courbe({{0.15, 0.34}, {0.2, 1.1},    {0.25, 2.37},  {0.3, 4.15},  {0.35, 6.39},  {0.4, 9.18},
                              {0.45, 12.41}, {0.5, 16.2},  {0.55, 20.66}, {0.6, 25.18}, {0.65, 30.74}, {0.7, 36.46},
                              {0.75, 42.62}, {0.8, 49.53}, {0.85, 56.51}, {0.9, 65.47}, {0.95, 73.58}, {1.0, 80.87}})["points"];
    speed["tilt"] = courbe({{0.15, 0.37}, {0.2, 1.09},    {0.25, 2.37},  {0.3, 4.14},  {0.35, 6.48},  {0.4, 9.28},
                            {0.45, 12.56}, {0.5, 16.33},  {0.55, 20.67}, {0.6, 25.44}, {0.65, 30.74}, {0.7, 36.27},
                            {0.75, 43.2},  {0.8, 49.49},  {0.85, 56.53}, {0.9, 65.47}, {0.95, 73.58}, {1.0, 80.87}});
    speed["zoom"] = courbe({{0.153, 0.13}, {0.296, 0.171}, {0.439, 0.213}, {0.581, 0.263}, {0.724, 0.307},
                            {0.867, 0.345}, {1.0, 0.392}});

    Json profil = Json::object();
    profil["cree"] = "2026-09-11";
    profil["source"] = "mesuré en atelier — firmware 3.0.36";
    profil["materiel"] = {{"zoom_optique", 10}, {"pan_deg_s_max", 80.9}, {"tilt_deg_s_max", 80.9}};
    profil["tuning"] = {{"pan_min_deg", -168.0}, {"pan_max_deg", 168.0}, {"tilt_min_deg", -30.0}, {"tilt_max_deg", 90.0}};
    profil["speed_calibration"] = std::move(speed);

    Json table = Json::object();
    table["Rivuvuv D420A (usine)"] = std::move(profil);
    return table;
}

}  // namespace

const Json MODELES = construire();

std::vector<std::string> noms() {
    std::vector<std::string> n;
    for (const auto& [nom, _] : MODELES.items()) n.push_back(nom);
    // std::string compares unsigned bytes: the code-point order of UTF-8 names.
    std::sort(n.begin(), n.end());
    return n;
}

std::optional<Json> profil(std::string_view nom) {
    const auto it = MODELES.find(std::string(nom));
    if (it == MODELES.end() || it->is_null() || ((it->is_object() || it->is_array()) && it->empty())) return std::nullopt;
    // A copy: a caller that writes into it must never alter the shipped reference.
    return *it;
}

}  // namespace vistrel::ptz
